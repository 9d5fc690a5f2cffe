#pragma once

// Peers and fixture of the download and upload manager tests: nginx serving a folder over
// plain HTTP on 127.0.0.1 (its access log gives each request's Range, status and bytes sent),
// scripted python3 servers, the SDK modules, the process's HTTP client, the work queues and
// the configuration.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace transfertest {

// Bytes that are the same for a seed, so a failed comparison can be repeated.
inline std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(engine());
    return bytes;
}

// Up to the kit's bound for an event for the condition; false when it never held.
inline bool waitUntil(const std::function<bool()>& condition) { return Quarn::Test::WaitUntil(condition); }

// A program started in the background through sh; killed when the object goes.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv) {
        std::vector<std::string> command{"sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1 & echo $!", "sh"};
        command.insert(command.end(), argv.begin(), argv.end());
        mPid = std::atoi(Quarn::Test::RunCommand(command).out.c_str());
    }
    ~Background() {
        if (mPid > 0) ::kill(mPid, SIGKILL);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    int pid() const { return mPid; }
    // Not yet ended (a zombie has ended: nobody may reap the orphan).
    bool running() const {
        if (mPid <= 0 || ::kill(mPid, 0) != 0) return false;
        const std::string stat = Quarn::Test::ReadFile("/proc/" + std::to_string(mPid) + "/stat");
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
    }

private:
    int mPid = 0;
};

// nginx serving root; the log holds "<uri> <range> <status> <bytes sent>".
class Nginx : public Quarn::Test::Nginx {
public:
    explicit Nginx(const std::string& root)
        : Quarn::Test::Nginx(root, {"", "", "$request_uri $http_range $status $bytes_sent",
                                    "  default_type application/octet-stream;\n  types { }\n", ""}) {}
};

// A python3 script run as a server: it gets the port, a folder and its log file, and writes
// lines to the log; it stops by itself after five minutes, the longest a test may run.
class PythonServer {
public:
    PythonServer(const std::string& script, const std::string& folder) {
        const std::string file = mDir / "server.py";
        Quarn::Test::WriteFile(file, script);
        for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
            const int port = Quarn::Test::FreeLoopbackPort();
            auto process = std::make_unique<Background>(
                    std::vector<std::string>{Quarn::Test::kPython, file, std::to_string(port), folder, log()});
            // A server that lost the port to another program ends at once: the next port then.
            const auto listening = [&] { return Quarn::Test::ListensOnLoopback(process->pid(), port); };
            if (waitUntil([&] { return listening() || !process->running(); }) && listening()) {
                mPort = port;
                mProcess = std::move(process);
            }
        }
    }
    int port() const { return mPort; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    std::string log() const { return mDir / "server.log"; }
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> matching;
        const std::string text = Quarn::Test::ReadFile(log());
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) matching.push_back(line);
            at = end + 1;
        }
        return matching;
    }

private:
    Quarn::Test::TempDir mDir{"quarn-transfer-py"};
    std::unique_ptr<Background> mProcess;
    int mPort = 0;
};

// The SDK modules, a TolmHttpClient as the process's client, the queues "global-compute" and
// "transfer-done" each served by a thread of the test, the configuration and recording
// logger and telemetry.
class TransferFixture : public ::testing::Test {
protected:
    static constexpr const char* kDoneQueue = "transfer-done";

    void SetUp() override {
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(
                {vel::foundation::WorkQueueParams("global-compute"), vel::foundation::WorkQueueParams(kDoneQueue)}));
        for (const char* name : {"global-compute", kDoneQueue}) {
            mQueueThreads.emplace_back([this, name] {
                const vel::foundation::WorkQueueHandle queue{std::string(name)};
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item, std::chrono::milliseconds(50))) item.execute();
                }
            });
        }
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<
                vel::services::tolmHttp::TolmHttpClient>(4);
    }

    void TearDown() override {
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy();
        mRunning.store(false);
        for (std::thread& thread : mQueueThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    vel::config::ConfigSystem& config() { return *mConfig; }

    // Runs a task on the queue and waits for it: everything posted there before has run.
    static bool drainQueue(const std::string& name) {
        auto done = std::make_shared<std::promise<void>>();
        vel::foundation::WorkQueueHandle(name).push(
                vel::foundation::WrappedTask<void()>([done] { done->set_value(); }, VEL_SOURCE_LOCATION));
        return done->get_future().wait_for(Quarn::Test::kEventWait) == std::future_status::ready;
    }

    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir temp{"quarn-transfer"};

private:
    vel::config::ConfigSystem* mConfig = nullptr;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mQueueThreads;
};

}  // namespace transfertest
