#pragma once

// The launch helper as a process, on the agent tests' machine of its own (machine root, home and
// XDG folders, the developer override file) with a telemetry sink that can hold its answer to
// "boot.sess.stop" and notes the helper's folder while the helper waits for that answer.

#include "AgentProcessSupport.h"

#include <vel/apps/BuildVersion.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/platform/launchd/JobFile.h>
#include <vel/platform/Folders.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <quarn/test/TestKit.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vel::apps::process_test {

// Every POST body as one JSON line of the log; a body naming "boot.sess.stop" (a pin event's
// "core"."en", a ratt event's "m"."g"."s") is answered only once the hold file is gone. Before
// holding, it writes the working folder of the process named by the pid file to the cwd file
// ("!" and the error if it could not be read). Stops by itself after five minutes.
inline constexpr const char* kHoldingSinkScript = R"PY(
import json, os, signal, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(300)
log = open(sys.argv[1], 'a', buffering=1)
hold, pid_file, cwd_file = sys.argv[3], sys.argv[4], sys.argv[5]
def names_stop(value):
    if isinstance(value, dict):
        core = value.get('core')
        if isinstance(core, dict) and core.get('en') == 'boot.sess.stop':
            return True
        if (value.get('m'), value.get('g'), value.get('s')) == ('boot', 'sess', 'stop'):
            return True
        return any(names_stop(v) for v in value.values())
    if isinstance(value, list):
        return any(names_stop(v) for v in value)
    return False
def note_cwd():
    while not os.path.exists(pid_file):
        time.sleep(0.02)
    with open(pid_file) as f:
        pid = f.read().strip()
    try:
        text = os.readlink('/proc/%s/cwd' % pid)
    except OSError as error:
        text = '!' + str(error)
    with open(cwd_file + '.new', 'w') as f:
        f.write(text)
    os.replace(cwd_file + '.new', cwd_file)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n) if n > 0 else b''
        text = body.decode('utf-8', 'replace')
        log.write(json.dumps({'path': self.path, 'body': text}) + '\n')
        try:
            stop = names_stop(json.loads(text))
        except ValueError:
            stop = False
        if stop and os.path.exists(hold):
            note_cwd()
            while os.path.exists(hold):
                time.sleep(0.02)
        self.send_response(200)
        self.send_header('Content-Length', '2')
        self.end_headers()
        self.wfile.write(b'ok')
class Server(ThreadingHTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
with open(sys.argv[2], 'w') as f:
    f.write('%d\n' % server.server_address[1])
server.serve_forever()
)PY";

class HoldingSink : public TelemetrySink {
public:
    HoldingSink() : TelemetrySink(kHoldingSinkScript, {"hold", "pid", "cwd"}) {}

    void hold() const { Quarn::Test::WriteFile(file("hold"), "hold"); }
    void release() const { std::filesystem::remove(file("hold")); }
    // The process whose folder a held answer notes.
    void watch(pid_t pid) const {
        Quarn::Test::WriteFile(file("pid.new"), std::to_string(pid));
        std::filesystem::rename(file("pid.new"), file("pid"));
    }
    // That folder, "!" and why when it could not be read, or empty before a held answer.
    std::string heldFolder() const { return Quarn::Test::ReadFile(file("cwd")); }
};

inline std::string helperOverride(const Machine& machine, const HoldingSink& sink, const std::string& extra = {}) {
    return "app.ipc.pipeKeyFile=" + (machine.dir / "ipc.key") + "\ntelemetry.pin.url=" + sink.url("/pin") +
           "\ntelemetry.ratt.url=" + sink.url("/ratt") +
           "\ntelemetry.pin.offlineSaveEnabled=false\ntelemetry.ratt.offlineSaveEnabled=false\n"
           "app.connectivity.reachabilityHost=127.0.0.1\n" +
           extra;
}

// The service's job file as an install leaves it, root's own, so that the helper's check of it
// passes and nothing is reinstalled or stopped. Empty on success, else why not.
inline std::string installServiceJob() {
    using vel::services::platform::ServiceControlManager;
    const std::string label = "com.quarn.app.backgroundservice";
    // The program itself, where the flat install folder has it.
    const std::string program = vel::platform::installedExecutable(
            getAppDirectoryFor("backgroundService", "QuarnBackgroundService") + "/QuarnBackgroundService");
    const std::string path = ServiceControlManager::getDaemonPlistPath(label);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    vel::platform::plist::Dictionary values;
    values["KeepAlive"] = false;
    values["Label"] = label;
    values["Program"] = program;
    values["ProgramVersion"] = std::string(getBuildVersionString());
    values["RunAtLoad"] = true;
    std::string error;
    if (!vel::platform::launchd::writeJobFile(path, values, vel::platform::launchd::JobDomain::System, error))
        return error;
    auto verified = vel::services::platform::verifyLaunchdProgram(path, program, getBuildVersionString(), {});
    if (verified.isOk()) verified = vel::services::platform::checkDaemonPlistOwner(path);
    return verified.isOk() ? std::string() : verified.peekErrorUnchecked();
}

// The helper's main log, wherever the logs folder is under the machine's folders.
inline std::string helperLog(const Machine& machine) { return machine.log("QuarnLaunchHelper.log"); }

}  // namespace vel::apps::process_test
