/*
 * Runs real update discoveries end to end inside a test process. SetUp builds the parts in
 * dependency order: the server, the response queue with its thread, the configuration holding the
 * server's port, the signing key, the HTTP client. A test then writes its answers with control()
 * and calls discover(); the completions arrive as work items on the queue, the serving thread runs
 * them, and the handler from recorder() stores the info for the waiting test. Server and test
 * share only the files in dir; serving thread and test share the gate, the flags and Delivered.
 * TearDown starts with the client.
 */
#pragma once

// The update-discovery service stood in by a python3 HTTP server on 127.0.0.1 that answers the
// two queries from a control file (status, body, delay) and logs each request's path and
// headers; a response queue served by a named thread of the test; machine.ini kept as the
// service keeps it.

#include "../../tolmHttp/tests/TolmHttpTestPeers.h"
#include "UpdaterSigningKey.h"

#include <vel/config/ConfigSystem.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>
#include <vel/services/updater/UpdaterErrorAccumulator.h>
#include <vel/services/updater/discovery/UpdateDiscoverer.h>

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace discovery_test {

using vel::foundation::utils::Singleton;
using namespace vel::services::updater;

inline constexpr const char* kQueue = "updater-answers";
// Linux allows a thread name 15 characters, so a longer one would not be set and the handler's
// thread could not be recognised.
inline constexpr const char* kQueueThread = "upd-answers";
inline constexpr auto kDeadline = std::chrono::seconds(30);

// Each request logs one JSON line {"path", "headers": [[name, value], ...]}; the answer is the
// control file's "upgrade" or "versions" member: {"status", "body", "delay_ms"}.
inline constexpr const char* kServerScript = R"PY(
import json, signal, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(300)
folder = sys.argv[1]
log = open(folder + '/requests.log', 'a', buffering=1)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_GET(self):
        log.write(json.dumps({'path': self.path, 'headers': [[k, v] for k, v in self.headers.items()]}) + '\n')
        with open(folder + '/control.json') as f:
            control = json.load(f)
        answer = control['upgrade' if self.path.startswith('/rovan/upgrade/') else 'versions']
        time.sleep(answer.get('delay_ms', 0) / 1000.0)
        body = answer['body'].encode()
        self.send_response(answer['status'])
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(folder + '/port.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
import os
os.rename(folder + '/port.tmp', folder + '/port')
server.serve_forever()
)PY";

// The defaults make a 200 with an empty body, which is what control() writes for the versions
// query when a test gives none.
struct Answer {
    int status = 200;
    std::string body;
    int delayMs = 0;
};

// What the handler got, and on which thread.
struct Delivered {
    std::mutex mutex;
    std::vector<NewUpdateInfo> infos;
    std::vector<std::string> threads;
    // Takes the mutex itself, so it must not be called by code that already holds it.
    size_t count() {
        std::lock_guard lock(mutex);
        return infos.size();
    }
};

// Tests the condition before the clock, so one that already holds succeeds at once. On a timeout
// it returns false and leaves the failure to the caller's ASSERT or EXPECT.
inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class DiscoveryFixture : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        Connection::SetUp();
        ASSERT_EQ(::setenv("QUARN_MACHINE_ROOT", dir.path().c_str(), 1), 0);
        // The shell gets the interpreter as $0, the script as $1 and the folder as $2, starts the
        // server in the background and prints its process id. The redirections keep the long-lived
        // server from holding open the output that RunCommand reads.
        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kServerScript, dir.path()});
        pid = std::atoi(started.out.c_str());
        // The server binds a port chosen by the system, writes it to port.tmp and renames that, so
        // the file is complete as soon as it exists.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "port"); }));
        port = std::atoi(Quarn::Test::ReadFile(dir / "port").c_str());
        ASSERT_GT(port, 0);
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kQueue)}));
        serving = std::thread([this] {
            pthread_setname_np(pthread_self(), kQueueThread);
            const vel::foundation::WorkQueueHandle queue(kQueue);
            vel::foundation::WorkItem item;
            while (!stop.load()) {
                // A mutex is not fair: without this the loop could take the gate back at once,
                // forever, while the test waits for it.
                if (holdRequested.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                // Covers both the pop and the run, so whoever holds the gate knows that no
                // completion is running on this thread.
                std::lock_guard hold(gate);
                if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
            }
        });
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        vel::domain::settings::machine::createMachineSettingsFile();
        // Registered before the settings below, so that changes in the Machine scope are saved
        // from the first one on.
        config.onChanged().addListener({vel::domain::settings::machine::saveOnMachineScopeChange,
                                        vel::config::ConfigSystem::ChangedEvent::nextId(),
                                        {__FILE__, "test", __LINE__}});
        config.set("updater.url", "http://127.0.0.1:" + std::to_string(port), vel::config::ConfigScope::App);
        config.set("machine.updateBucket", "37", vel::config::ConfigScope::Machine);
        config.set("qa.updateBucket", "37", vel::config::ConfigScope::App);
        Singleton<vel::foundation::ResourceManager>::create();
        key.install();
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
        accumulator.notificationCallback() = [] {};
    }
    void TearDown() override {
        // The client goes first, while the queue is still served. The thread is joined before the
        // queue system ends, as it works on a handle to that queue.
        Singleton<vel::services::IHttpClient>::destroy();
        stop.exchange(true);
        // A failed ASSERT in SetUp can return before the thread or the server was started, hence
        // the checks here and on pid; kill with 0 would signal the whole process group of the
        // test.
        if (serving.joinable()) serving.join();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::foundation::ResourceManager>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
        if (pid > 0) kill(pid, SIGTERM);
        ::unsetenv("QUARN_MACHINE_ROOT");
        Connection::TearDown();
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

    void control(const Answer& upgrade, const Answer& versions = {}) {
        const auto member = [](const Answer& a) {
            return nlohmann::json{{"status", a.status}, {"body", a.body}, {"delay_ms", a.delayMs}};
        };
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the rename. The server opens control.json for each request and thus sees the old
        // answers or the new, never half of them.
        std::ofstream(dir / "control.json.tmp")
                << nlohmann::json{{"upgrade", member(upgrade)}, {"versions", member(versions)}}.dump();
        std::filesystem::rename(dir / "control.json.tmp", dir / "control.json");
    }
    // The date belongs to the minimum entry, and an empty one leaves the member out.
    static std::string upgradeBody(const std::string& minimum, const std::string& recommended,
                                   const std::string& activation = "2030-01-02T03:04:05") {
        nlohmann::json body{{"recommended", {{"version", recommended}}}, {"minimum", {{"version", minimum}}}};
        if (!activation.empty()) body["minimum"]["activationDate"] = activation;
        return body.dump();
    }
    std::string versionsBody(const std::string& url, bool urlSafe = false) const {
        return nlohmann::json{{"downloadURL", url}, {"hash", key.sign(url, urlSafe)}}.dump();
    }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        if (!std::filesystem::exists(dir / "requests.log")) return out;
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(dir / "requests.log"))) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }
    // The index from counts in the list of all events, not in those of this taxonomy.
    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy, size_t from = 0) const {
        std::vector<vel::foundation::TelemetryEvent> out;
        const auto all = services.telemetry.events();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].getTaxonomy() == taxonomy) out.push_back(all[i]);
        }
        return out;
    }

    std::unique_ptr<UpdateDiscoverer> make(const vel::foundation::file::VersionInfo& current, bool repair = false) {
        UpdateDiscoverer::Params params;
        params.currentVersion = current;
        params.locale = "en_US";
        params.repair = repair;
        // The fixture owns the accumulator and the discoverer gets a plain pointer, so a
        // discoverer must not outlive the fixture.
        return std::make_unique<UpdateDiscoverer>(params, &accumulator, vel::foundation::WorkQueueHandle(kQueue));
    }
    NewUpdateInfoHandler recorder(const std::shared_ptr<Delivered>& delivered) {
        // The closure holds its own reference, so Delivered stays alive even if the call comes
        // after the test has let go of it.
        return [delivered](const NewUpdateInfo& info) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard lock(delivered->mutex);
            delivered->infos.push_back(info);
            delivered->threads.emplace_back(name);
        };
    }
    // One whole discovery: the info the handler got.
    NewUpdateInfo discover(const vel::foundation::file::VersionInfo& current, bool repair = false) {
        auto delivered = std::make_shared<Delivered>();
        auto discoverer = make(current, repair);
        discoverer->sendGrUpgradeQuery(recorder(delivered));
        EXPECT_TRUE(waitUntil([&] { return delivered->count() > 0; }));
        discoverer.reset();
        std::lock_guard lock(delivered->mutex);
        EXPECT_EQ(delivered->infos.size(), 1u);
        // EXPECT lets the function go on after a failure, so an empty list needs a fallback:
        // back() on it would be undefined.
        return delivered->infos.empty() ? NewUpdateInfo() : delivered->infos.back();
    }
    std::string machineIni() const { return Quarn::Test::ReadFile(vel::PlatformUtils::getMachineIniPath()); }

    Quarn::Test::TempDir dir{"quarn-discovery"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    updater_test::SigningKey key;
    UpdaterErrorAccumulator accumulator;
    int pid = 0;
    int port = 0;
    std::atomic<bool> stop{false};
    // Held by a test, the response queue is not served.
    std::mutex gate;
    // Set before the test takes the gate, so that the serving loop lets go of it.
    std::atomic<bool> holdRequested{false};
    std::thread serving;
};

}  // namespace discovery_test
