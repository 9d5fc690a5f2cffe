#pragma once

// One updater run in this process: the update service stood in by a python3 HTTP server on
// 127.0.0.1 that answers the discovery from a control file and serves the package files from a
// folder; the install folder holds a client with its version; the package holds a destager stub
// that writes its arguments; workers of our own serve "global-io" and "global-compute".

#include "UpdaterSigningKey.h"
#include "../../../services/tolmHttp/tests/TolmHttpTestPeers.h"

#include <vel/apps/quarnupdater/Updater.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>
#include <vel/services/updater/UpdaterPaths.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace updater_run_test {

using vel::foundation::utils::Singleton;
namespace qu = vel::apps::quarnupdater;
namespace stdfs = std::filesystem;

inline constexpr auto kDeadline = std::chrono::seconds(60);

inline constexpr const char* kServerScript = R"PY(
import json, os, signal, sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(600)
folder = sys.argv[1]
log = open(folder + '/requests.log', 'a', buffering=1)
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        log.write(json.dumps({'path': self.path}) + '\n')
        if self.path.startswith('/files/'):
            name = folder + '/files/' + os.path.basename(self.path)
            if not os.path.isfile(name):
                return self.answer(404, b'missing', 'text/plain')
            with open(name, 'rb') as f:
                body = f.read()
            rate = 0
            if os.path.isfile(folder + '/control.json'):
                with open(folder + '/control.json') as f:
                    rate = json.load(f).get('rate', 0)
            if not rate:
                return self.answer(200, body, 'application/octet-stream')
            # "rate" bytes a second, in pieces.
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            for at in range(0, len(body), 16384):
                self.wfile.write(body[at:at + 16384])
                time.sleep(16384 / rate)
            return
        with open(folder + '/control.json') as f:
            control = json.load(f)
        answer = control['upgrade' if self.path.startswith('/rovan/upgrade/') else 'versions']
        self.answer(answer['status'], answer['body'].encode(), 'application/json')
server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(folder + '/port.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(folder + '/port.tmp', folder + '/port')
server.serve_forever()
)PY";

inline bool waitUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The run with the suite's stop and the service's start noted instead of done.
class NotingUpdater : public qu::Updater {
public:
    std::atomic<int> stops{0};
    std::atomic<int> serviceStarts{0};

protected:
    void stopSuite() override { ++stops; }
    void restartBackgroundService() override { ++serviceStarts; }
};

inline std::string plist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

class UpdaterRunFixture : public tolmhttp_test::Connection {
protected:
    void SetUp() override {
        for (const char* tool : {"zip", "openssl"}) {
            if (Quarn::Test::FindTool(tool).empty()) GTEST_SKIP() << tool << " not found";
        }
        Connection::SetUp();
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        stdfs::create_directories(dir / "machine");
        stdfs::create_directories(dir / "files");
        ASSERT_EQ(::setenv("QUARN_MACHINE_ROOT", (dir / "machine").c_str(), 1), 0);
        ASSERT_EQ(::setenv("QUARN_INSTALL_DIR", (dir / "install").c_str(), 1), 0);
        writeInstall("10.1.0.0");

        const auto started =
                Quarn::Test::RunCommand({"sh", "-c", "\"$0\" -c \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                                         Quarn::Test::kPython, kServerScript, dir.path()});
        pid = std::atoi(started.out.c_str());
        ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dir / "port"); }));
        port = std::atoi(Quarn::Test::ReadFile(dir / "port").c_str());
        ASSERT_GT(port, 0);

        vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("global-io"), vel::foundation::WorkQueueParams("global-compute")});
        for (const char* name : {"global-io", "global-io", "global-compute"}) {
            workers.emplace_back([this, name] {
                const vel::foundation::WorkQueueHandle queue(name);
                vel::foundation::WorkItem item;
                while (!stop.load()) {
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        auto& config = Singleton<vel::config::ConfigSystem>::create();
        vel::domain::settings::machine::createMachineSettingsFile();
        config.onChanged().addListener({vel::domain::settings::machine::saveOnMachineScopeChange,
                                        vel::config::ConfigSystem::ChangedEvent::nextId(),
                                        {__FILE__, "test", __LINE__}});
        config.set("updater.url", baseUrl(), vel::config::ConfigScope::App);
        config.set("qa.updateBucket", "37", vel::config::ConfigScope::App);
        Singleton<vel::foundation::ResourceManager>::create();
        key.install();
        Singleton<vel::foundation::localization::StringTranslator>::create("en");
        Singleton<vel::services::IHttpClient>::createDerived<vel::services::tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override {
        if (pid == 0 && workers.empty()) return;
        if (Singleton<vel::services::IHttpClient>::getMutableUnchecked() != nullptr)
            Singleton<vel::services::IHttpClient>::destroy();
        stop.exchange(true);
        for (std::thread& worker : workers) worker.join();
        vel::foundation::termWorkQueueSystem();
        if (Singleton<vel::foundation::localization::StringTranslator>::getMutableUnchecked() != nullptr)
            Singleton<vel::foundation::localization::StringTranslator>::destroy();
        if (Singleton<vel::foundation::ResourceManager>::getMutableUnchecked() != nullptr)
            Singleton<vel::foundation::ResourceManager>::destroy();
        if (Singleton<vel::config::ConfigSystem>::getMutableUnchecked() != nullptr)
            Singleton<vel::config::ConfigSystem>::destroy();
        if (pid > 0) kill(pid, SIGTERM);
        ::unsetenv("QUARN_MACHINE_ROOT");
        ::unsetenv("QUARN_INSTALL_DIR");
        Connection::TearDown();
    }

    vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

    void writeInstall(const std::string& version) {
        stdfs::create_directories(dir / "install/Contents");
        Quarn::Test::WriteFile(dir / "install/Contents/Info.plist", plist(version));
        Quarn::Test::WriteFile(dir / "install/QuarnDesktop", "#!/bin/sh\nexit 0\n");
        ::chmod((dir / "install/QuarnDesktop").c_str(), 0755);
    }
    // What the install folder holds, with each file's digest.
    std::string installedList() const {
        return Quarn::Test::RunShell("cd '" + (dir / "install") + "' && find . -type f | sort | xargs sha256sum").out;
    }

    // The discovery's two answers: an offer of version with the package's URL, or none.
    void offer(const std::string& version, const std::string& url) {
        const nlohmann::json upgrade{{"recommended", {{"version", version}}},
                                     {"minimum", {{"version", "1.0.0.0"}, {"activationDate", "2030-01-02T03:04:05"}}}};
        const nlohmann::json versions{{"downloadURL", url}, {"hash", key.sign(url)}};
        control(200, upgrade.dump(), 200, versions.dump());
    }
    void control(int upgradeStatus, const std::string& upgrade, int versionsStatus = 200,
                 const std::string& versions = "{}") {
        const nlohmann::json member{{"upgrade", {{"status", upgradeStatus}, {"body", upgrade}}},
                                    {"versions", {{"status", versionsStatus}, {"body", versions}}}};
        std::ofstream(dir / "control.json.tmp") << member.dump();
        stdfs::rename(dir / "control.json.tmp", dir / "control.json");
    }

    // The package under files/: a flat client of the version whose destager writes its
    // arguments, one a line, to "destager.args"; signed by the key or another.
    std::string writePackage(const std::string& version, const std::string& signingKey = {}) {
        Quarn::Test::TempDir tree{"quarn-updater-package"};
        stdfs::create_directories(tree / "Contents");
        Quarn::Test::WriteFile(tree / "Contents/Info.plist", plist(version));
        Quarn::Test::WriteFile(tree / "QuarnDesktop", "#!/bin/sh\nexit 0\n");
        Quarn::Test::WriteFile(tree / "QuarnDestager",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "destager.args.tmp") + "'\nmv '" +
                                       (dir / "destager.args.tmp") + "' '" + (dir / "destager.args") + "'\n");
        ::chmod((tree / "QuarnDesktop").c_str(), 0755);
        ::chmod((tree / "QuarnDestager").c_str(), 0755);
        const std::string zip = dir / "files/client.zip";
        const auto made = Quarn::Test::RunShell("cd '" + tree.path() + "' && zip -q -r -y '" + zip +
                                                "' QuarnDestager QuarnDesktop Contents");
        EXPECT_TRUE(made.ok()) << made.err;
        const auto sig = Quarn::Test::RunCommand({"openssl", "dgst", "-sha256", "-sign",
                                                  signingKey.empty() ? key.dir / "key.pem" : signingKey, "-out",
                                                  zip + ".sig", zip});
        EXPECT_TRUE(sig.ok()) << sig.err;
        return baseUrl() + "/files/client.zip";
    }

    std::vector<vel::foundation::TelemetryEvent> events(const std::string& taxonomy) const {
        std::vector<vel::foundation::TelemetryEvent> out;
        const auto all = services.telemetry.events();
        for (size_t i = mark; i < all.size(); ++i) {
            if (all[i].getTaxonomy() == taxonomy) out.push_back(all[i]);
        }
        return out;
    }
    // The run's own events; the discovery and the stager send theirs besides.
    std::vector<vel::foundation::TelemetryEvent> runEvents() const {
        static const std::set<std::string> kOwn{"boot.sess.strt", "updt.dnld.chck", "updt.dnld.strt",
                                                "updt.dnld.succ", "updt.dnld.erro", "updt.stg.succ",
                                                "updt.stg.erro",  "updt.dnld.destg"};
        std::vector<vel::foundation::TelemetryEvent> out;
        const auto all = services.telemetry.events();
        for (size_t i = mark; i < all.size(); ++i) {
            if (kOwn.count(all[i].getTaxonomy()) != 0) out.push_back(all[i]);
        }
        return out;
    }
    std::vector<std::string> taxonomies() const {
        std::vector<std::string> out;
        for (const auto& event : runEvents()) out.push_back(event.getTaxonomy());
        return out;
    }
    size_t requestsFor(const std::string& prefix) const {
        size_t n = 0;
        if (!stdfs::exists(dir / "requests.log")) return 0;
        for (const auto& line : Quarn::Test::Lines(Quarn::Test::ReadFile(dir / "requests.log"))) {
            if (!line.empty() && nlohmann::json::parse(line)["path"].get<std::string>().rfind(prefix, 0) == 0) ++n;
        }
        return n;
    }
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) n += line.severity == severity && line.message == text;
        return n;
    }
    vel::services::updater::backup::UpdaterPaths paths() const {
        return vel::services::updater::backup::UpdaterPaths(dir / "install");
    }

    // The run on "global-io", as the program runs it; its status and its standard output.
    qu::UpdateStatus run(NotingUpdater& updater, std::string& out) {
        auto done = std::make_shared<std::promise<qu::UpdateStatus>>();
        auto future = done->get_future();
        ::testing::internal::CaptureStdout();
        vel::foundation::WorkQueueHandle("global-io")
                .push(vel::foundation::WrappedTask<void()>([&updater, done] { done->set_value(updater.doUpdate()); },
                                                           {__FILE__, "run", __LINE__}));
        const bool finished = future.wait_for(kDeadline) == std::future_status::ready;
        out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(finished);
        return finished ? future.get() : qu::UpdateStatus::Failed;
    }

    Quarn::Test::TempDir dir{"quarn-updater-run"};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    updater_test::SigningKey key;
    size_t mark = 0;  // events before it belong to an earlier run
    int pid = 0;
    int port = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
};

}  // namespace updater_run_test
