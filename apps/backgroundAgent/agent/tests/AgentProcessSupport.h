#pragma once

// The agent as a process: a machine of the test's own (machine root, home and XDG folders under
// one folder every user can enter, the developer override file, the shared folder of the port
// file), a python3 sink that records what telemetry posts, and a child started with that
// environment, as another user when asked.

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vel::apps::process_test {

using namespace std::chrono_literals;

// Bounds a hang only.
inline constexpr auto kProcessDeadline = 90s;

template <class Predicate>
bool eventually(Predicate done, std::chrono::steady_clock::duration deadline = kProcessDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Every POST body as one JSON line of the log ("/<path> <body>"); answers 200. Stops by itself
// after five minutes.
inline constexpr const char* kSinkScript = R"PY(
import json, signal, sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(300)
log = open(sys.argv[1], 'a', buffering=1)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n) if n > 0 else b''
        log.write(json.dumps({'path': self.path, 'body': body.decode('utf-8', 'replace')}) + '\n')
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

// The events in the posted documents, one line each: the name, then its "app" and "admin"
// ("-" when absent); pin documents carry them at the top of each event, ratt ones under "param".
inline constexpr const char* kEventsScript = R"PY(
import json, sys
def walk(value, out):
    if isinstance(value, dict):
        if isinstance(value.get('core'), dict) and 'en' in value['core']:
            out.append((value['core']['en'], value.get('app', '-'), value.get('admin', '-')))
        elif all(k in value for k in ('m', 'g', 's')) and isinstance(value.get('param'), dict):
            p = value['param']
            out.append(('%s.%s.%s' % (value['m'], value['g'], value['s']), p.get('app', '-'), p.get('admin', '-')))
        else:
            for v in value.values():
                walk(v, out)
    elif isinstance(value, list):
        for v in value:
            walk(v, out)
for line in sys.stdin:
    request = json.loads(line)
    try:
        document = json.loads(request['body'])
    except ValueError:
        continue
    out = []
    walk(document, out)
    for name, app, admin in out:
        if admin in (0, 1):
            admin = bool(admin)
        print(name, app, str(admin).lower())
)PY";

class TelemetrySink {
public:
    TelemetrySink() : TelemetrySink(kSinkScript, {}) {}
    ~TelemetrySink() {
        if (mPid > 0) ::kill(mPid, SIGTERM);
    }
    TelemetrySink(const TelemetrySink&) = delete;
    TelemetrySink& operator=(const TelemetrySink&) = delete;

    int port() const { return mPort; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    // Every posted body as received.
    std::string bodies() const { return Quarn::Test::ReadFile(mLog); }
    // "<event> <app> <admin>" lines, in arrival order.
    std::vector<std::string> events() const {
        return Quarn::Test::Lines(Quarn::Test::RunPython(kEventsScript, {}, bodies()).out);
    }
    bool has(const std::string& line) const {
        for (const auto& event : events())
            if (event == line) return true;
        return false;
    }

protected:
    // A sink running script with its log file, its port file and then the files of its folder
    // named by leaves.
    TelemetrySink(const char* script, const std::vector<std::string>& leaves) {
        ::chmod(mDir.path().c_str(), 0755);
        std::vector<std::string> argv{"sh", "-c", "", Quarn::Test::kPython, script, mLog, mPortFile};
        for (const auto& leaf : leaves) argv.push_back(file(leaf));
        std::string line = "\"$0\" -c \"$1\"";
        for (size_t i = 2; i + 3 < argv.size(); ++i) line += " \"$" + std::to_string(i) + "\"";
        argv[2] = line + " </dev/null >/dev/null 2>&1 & echo $!";
        const auto started = Quarn::Test::RunCommand(argv);
        mPid = std::atoi(started.out.c_str());
        // Until it listens, or is gone.
        (void)eventually([&] {
            const std::string text = Quarn::Test::ReadFile(mPortFile);
            if (!text.empty() && text.back() == '\n') mPort = std::atoi(text.c_str());
            return mPort != 0 || mPid <= 0 || ::kill(mPid, 0) != 0;
        });
    }
    // A file of the sink's folder.
    std::string file(const std::string& leaf) const { return mDir / leaf; }

private:
    Quarn::Test::TempDir mDir{"telemetry-sink", "/tmp"};
    std::string mLog = mDir / "requests.log";
    std::string mPortFile = mDir / "port";
    int mPid = 0;
    int mPort = 0;
};

// The folders of one machine and one user, for this process and the children it starts; they
// come back as they were when it goes.
class Machine {
public:
    Machine() {
        ::chmod(dir.path().c_str(), 0755);
        for (const char* name : {"QUARN_MACHINE_ROOT", "QUARN_INSTALL_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_CACHE_HOME", "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            save(name);
        ::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (dir / "home/.cache").c_str(), 1);
        // The agent chooses its platform itself.
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "machine/var/lib/shared");
        for (const std::string folder : {"machine", "machine/var", "machine/var/lib"})
            ::chmod((dir / folder).c_str(), 0755);
        ::chmod((dir / "machine/var/lib/shared").c_str(), 01777);
        // The shared folder of the port file, as the machine's set-up leaves it.
        const std::string portFolder = std::filesystem::path(agentPortFilePath()).parent_path();
        for (std::string folder = portFolder; folder.size() > (dir / "machine/var/lib/shared").size();
             folder = std::filesystem::path(folder).parent_path()) {
            std::filesystem::create_directories(folder);
            ::chmod(folder.c_str(), 01777);
        }
        Quarn::Test::WriteFile(dir / "ipc.key", "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978\n");
        ::chmod((dir / "ipc.key").c_str(), 0644);
    }
    ~Machine() {
        for (const auto& [name, value] : mSaved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The developer configuration file: owned by this process's user, writable by nobody else.
    void writeOverride(const std::string& text) const {
        const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        Quarn::Test::WriteFile(file, text);
        ::chmod(file.c_str(), 0644);
    }
    std::string portFile() const { return agentPortFilePath(); }
    // The agent's main log, wherever the logs folder is under the two roots.
    std::string log(const std::string& name = "QuarnBackgroundAgent.log") const {
        for (const Quarn::Test::FileBelow& file : Quarn::Test::FilesBelow(dir.path()))
            if (std::filesystem::path(file.path).filename() == name) return Quarn::Test::ReadFile(file.path);
        return {};
    }

    Quarn::Test::TempDir dir{"agent-process", "/tmp"};

private:
    void save(const char* name) {
        const char* value = std::getenv(name);
        mSaved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

// A child with this process's environment, its output in files.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& out) : mOut(out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        if (posix_spawnp(&mPid, args[0], &actions, nullptr, args.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (mPid > 0 && !mStatus) {
            ::kill(mPid, SIGKILL);
            (void)wait(kProcessDeadline);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return mPid; }
    std::string said() const { return Quarn::Test::ReadFile(mOut); }
    // The wait status, or none by the deadline.
    std::optional<int> wait(std::chrono::steady_clock::duration deadline = kProcessDeadline) {
        (void)eventually(
                [&] {
                    int status = 0;
                    if (!mStatus && mPid > 0 && ::waitpid(mPid, &status, WNOHANG) == mPid) mStatus = status;
                    return mStatus.has_value();
                },
                deadline);
        return mStatus;
    }

private:
    std::string mOut;
    pid_t mPid = -1;
    std::optional<int> mStatus;
};

inline int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace vel::apps::process_test
