#pragma once

// The python3 stand-in of the lock service (cloudsync_service.py beside this file) and the
// fixture around it: the SDK's socket and TLS modules, a TolmHttpClient as the process's client,
// the configuration with "app.cloudSyncModernizedService.url" at the stand-in, a fixed clock,
// the completion queue, "global-compute" and "global-io" served by one thread of the test each, and
// the recording logger and telemetry. The stand-in also keeps the storage (see the script).

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/FixedClock.h>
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
#include <nlohmann/json.hpp>

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloudsync_test {

inline constexpr int kStandInLifetimeSeconds = 300;
// 2027-01-01 00:00:00 UTC.
inline constexpr int64_t kNow = 1798761600;

struct StandInReply {
    int status = 200;
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    int delayMs = 0;
    // With status 0: the wait after the storage has done its work, before the answer goes out.
    int delayAfterMs = 0;
};

struct StandInRequest {
    std::string route;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double time = 0;  // of arrival, monotonic seconds of the stand-in

    // Every value of the name, compared without case, in the order sent.
    std::vector<std::string> header(const std::string& name) const {
        std::vector<std::string> found;
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name.c_str()) == 0) found.push_back(value);
        }
        return found;
    }
};

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class LockServiceStandIn {
public:
    // A test process started by another test names that test's stand-in folder here and uses it.
    static constexpr const char* kSharedEnv = "QUARN_CLOUDSYNC_STANDIN";

    LockServiceStandIn() {
        if (const char* shared = std::getenv(kSharedEnv)) {
            mShared = shared;
            mPort = std::atoi(Quarn::Test::ReadFile(dir() + "/port").c_str());
            mToken = Quarn::Test::ReadFile(dir() + "/token");
            return;
        }
        std::filesystem::create_directory(mDir / "routes");
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" \"$1\" \"$2\" \"$3\" </dev/null >/dev/null 2>&1 & echo $!", Quarn::Test::kPython,
                 CLOUDSYNC_TEST_DIR "/cloudsync_service.py", mDir.path(), std::to_string(kStandInLifetimeSeconds)});
        mPid = std::atoi(started.out.c_str());
        const std::string portFile = mDir / "port";
        if (waitUntil([&] { return std::filesystem::exists(portFile); })) {
            mPort = std::atoi(Quarn::Test::ReadFile(portFile).c_str());
            mToken = Quarn::Test::ReadFile(mDir / "token");
        }
    }
    ~LockServiceStandIn() {
        if (mPid > 0) ::kill(mPid, SIGTERM);
    }
    LockServiceStandIn(const LockServiceStandIn&) = delete;
    LockServiceStandIn& operator=(const LockServiceStandIn&) = delete;

    int port() const { return mPort; }
    const std::string& dir() const { return mShared.empty() ? mDir.path() : mShared; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    // The signature token the default authorizations carry.
    const std::string& token() const { return mToken; }

    // Replaces the route's fixture; its requests are counted from 0 again.
    void setRoute(const std::string& route, const std::vector<StandInReply>& replies) {
        nlohmann::json fixture = {{"generation", ++mGeneration}, {"replies", nlohmann::json::array()}};
        for (const StandInReply& reply : replies) {
            nlohmann::json item = {{"status", reply.status},
                                   {"body", reply.body},
                                   {"delayMs", reply.delayMs},
                                   {"delayAfterMs", reply.delayAfterMs},
                                   {"headers", nlohmann::json::array()}};
            for (const auto& [name, value] : reply.headers) item["headers"].push_back({name, value});
            fixture["replies"].push_back(std::move(item));
        }
        const std::string target = dir() + "/routes/" + route + ".json";
        Quarn::Test::WriteFile(target + ".tmp", fixture.dump());
        std::filesystem::rename(target + ".tmp", target);
    }

    std::vector<StandInRequest> requests() const {
        std::vector<StandInRequest> found;
        for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(dir() + "/requests.jsonl"))) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;  // a line still being written
            StandInRequest request{entry["route"].get<std::string>(),
                                   entry["method"].get<std::string>(),
                                   entry["path"].get<std::string>(),
                                   {},
                                   entry["body"].get<std::string>()};
            for (const auto& pair : entry["headers"]) request.headers.emplace_back(pair[0], pair[1]);
            request.time = entry.value("time", 0.0);
            found.push_back(std::move(request));
        }
        return found;
    }
    // The routes of the requests so far, in order of arrival.
    std::vector<std::string> routes() const {
        std::vector<std::string> found;
        for (const StandInRequest& request : requests()) found.push_back(request.route);
        return found;
    }

    // Replaces the storage: the manifest (none: a GET answers 404) and the plain contents by id.
    void seed(const std::optional<std::string>& manifest, const std::map<std::string, std::string>& contents = {}) {
        nlohmann::json body = {{"manifest", nullptr}, {"contents", nlohmann::json::object()}};
        if (manifest) body["manifest"] = *manifest;
        for (const auto& [id, text] : contents) body["contents"][id] = text;
        control("POST", "seed", body.dump());
    }
    // {"manifest": text or null, "contents": {id: base64 of the plain content}}.
    nlohmann::json state() const { return nlohmann::json::parse(control("GET", "state", "")); }

private:
    std::string control(const std::string& method, const std::string& name, const std::string& body) const {
        const auto result = Quarn::Test::RunPython(
                "import sys, urllib.request\n"
                "data = sys.stdin.buffer.read() if sys.argv[2] == 'POST' else None\n"
                "r = urllib.request.Request(sys.argv[1], data=data, method=sys.argv[2])\n"
                "sys.stdout.write(urllib.request.urlopen(r).read().decode())\n",
                {origin() + "/control/" + name, method}, body);
        EXPECT_TRUE(result.ok()) << result.err;
        return result.out;
    }

public:
private:
    Quarn::Test::TempDir mDir{"quarn-cloudsync-standin"};
    std::string mShared;  // the folder of another process's stand-in
    int mPid = 0;
    int mPort = 0;
    int mGeneration = 0;
    std::string mToken;
};

// The process's client: a TolmHttpClient that keeps a copy of every request as it was handed over,
// before the transport drops or adds anything.
class RecordingHttpClient : public vel::services::IHttpClient {
public:
    RecordingHttpClient() : mClient(4) {}

    bool isReady() override { return mClient.isReady(); }
    void preconnect(const std::string& url, vel::domain::model::FeatureArea area) override {
        mClient.preconnect(url, area);
    }
    uint32_t sendRequest(vel::services::HttpRequest&& request, Completion&& onComplete,
                         Dispatcher&& dispatcher) override {
        const std::string method = vel::services::getString(request.method);
        {
            std::lock_guard lock(mMutex);
            mSent.push_back(request);
            int& current = mInFlight[method];
            ++current;
            mMaxInFlight[method] = std::max(mMaxInFlight[method], current);
        }
        // The answer is in once the client hands its completion over.
        Dispatcher counted = [this, method,
                              dispatcher = std::move(dispatcher)](vel::foundation::UniqueFunction<void()>&& task) {
            {
                std::lock_guard lock(mMutex);
                --mInFlight[method];
            }
            dispatcher(std::move(task));
        };
        return mClient.sendRequest(std::move(request), std::move(onComplete), std::move(counted));
    }
    std::unique_ptr<vel::services::HttpStreamingResponse> sendStreamingRequest(
            const vel::services::HttpRequest& request, size_t maxBufferedBytes,
            std::function<void(vel::services::HttpStreamingError)>&& onError) override {
        return mClient.sendStreamingRequest(request, maxBufferedBytes, std::move(onError));
    }
    void cancelRequest(uint32_t requestId) override { mClient.cancelRequest(requestId); }
    void clearConnectionPool() override { mClient.clearConnectionPool(); }

    std::vector<vel::services::HttpRequest> sent() const {
        std::lock_guard lock(mMutex);
        return mSent;
    }
    // The most requests of the method handed over at once and not yet answered.
    int maxInFlight(const std::string& method) const {
        std::lock_guard lock(mMutex);
        const auto found = mMaxInFlight.find(method);
        return found == mMaxInFlight.end() ? 0 : found->second;
    }
    void resetInFlight() {
        std::lock_guard lock(mMutex);
        mMaxInFlight.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<vel::services::HttpRequest> mSent;  // guarded by mMutex
    std::map<std::string, int> mInFlight;           // guarded by mMutex
    std::map<std::string, int> mMaxInFlight;        // guarded by mMutex
    // Last: it goes first, and its shut-down still reports through the counters.
    vel::services::tolmHttp::TolmHttpClient mClient;
};

class LockServiceFixture : public ::testing::Test {
protected:
    static constexpr const char* kCallbackQueue = "cloudsync-test";

    void SetUp() override {
        ASSERT_NE(standIn.port(), 0) << "the python3 stand-in did not start";
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
        mConfig = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        setBase(standIn.origin() + "/svc");
        vel::foundation::utils::Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(kNow *
                                                                                                            1000000);
        std::vector<vel::foundation::WorkQueueParams> queues{vel::foundation::WorkQueueParams("global-compute"),
                                                             vel::foundation::WorkQueueParams(kCallbackQueue),
                                                             vel::foundation::WorkQueueParams("global-io")};
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem(queues));
        for (const auto& params : queues) {
            mQueueThreads.emplace_back([this, name = params.name] {
                const vel::foundation::WorkQueueHandle queue{name};
                while (mRunning.load()) {
                    vel::foundation::WorkItem item;
                    if (queue.pop(item, std::chrono::milliseconds(20))) item.execute();
                }
            });
        }
        mHttp = &vel::foundation::utils::Singleton<vel::services::IHttpClient>::createDerived<RecordingHttpClient>();
    }

    void TearDown() override {
        if (mConfig == nullptr) return;
        vel::foundation::utils::Singleton<vel::services::IHttpClient>::destroy();
        mRunning.store(false);
        for (std::thread& thread : mQueueThreads) thread.join();
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::IClock>::destroy();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    void setBase(const std::string& base) {
        mConfig->set("app.cloudSyncModernizedService.url", base, vel::config::ConfigScope::App);
    }
    vel::config::ConfigSystem& config() { return *mConfig; }
    static vel::foundation::WorkQueueHandle callbackQueue() { return vel::foundation::WorkQueueHandle(kCallbackQueue); }
    std::thread::id callbackThread() const { return mQueueThreads.at(1).get_id(); }
    // The last request handed to the HTTP client.
    vel::services::HttpRequest lastHandedOver() const {
        const auto sent = mHttp->sent();
        return sent.empty() ? vel::services::HttpRequest{} : sent.back();
    }
    RecordingHttpClient& http() { return *mHttp; }

    vel::foundation::testing::RecordingServices services;
    LockServiceStandIn standIn;

private:
    vel::config::ConfigSystem* mConfig = nullptr;
    RecordingHttpClient* mHttp = nullptr;
    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mQueueThreads;
};

}  // namespace cloudsync_test
