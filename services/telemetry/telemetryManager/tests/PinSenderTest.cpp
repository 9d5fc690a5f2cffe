// The PIN sender against a python3 sink: posts with their headers and sequence numbers, failed
// bodies kept offline and resent when the network comes back, and flush's bounded wait.

#include "TelemetryTestSupport.h"

#include <vel/services/telemetry/PinTelemetrySenderV2.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace telemetry_test;
using namespace vel::services::telemetry;
using vel::foundation::TelemetryEvent;

constexpr const char* kApp = "QuarnLaunchHelper";

class PinSender : public SenderFixture {
protected:
    std::unique_ptr<PinTelemetrySenderV2> makeSender(const std::string& path, bool sendEnabled = true) {
        config().set("telemetry.pin.url", sink.url(path), vel::config::ConfigScope::App);
        auto sender = std::make_unique<PinTelemetrySenderV2>();
        sender->init({"1.2.3-4-abcdef012", kApp, "en_US", sendEnabled});
        return sender;
    }
    std::string storePath() const {
        return root / "user/Quarnworks/Quarn app/OfflineCache/Telemetry/QuarnLaunchHelperpin_Telemetry";
    }
    static TelemetryEvent event(const std::string& name) {
        TelemetryEvent e("boot.sess.strt");
        e.setParam("name", name);
        return e;
    }
    static std::string nameOf(const std::string& body) {
        return nlohmann::json::parse(body)["contexts"][0]["events"][0]["name"].get<std::string>();
    }
    // Waits (up to 60 s) until the store holds n records.
    static bool waitForRecords(PinTelemetrySenderV2& sender, size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sender.sharedState()->offlineStore.size() != n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_F(PinSender, PostsEachEventWithItsHeadersAndSequence) {
    auto sender = makeSender("/status/200");
    for (const char* name : {"one", "two", "three"}) sender->sendEvent(event(name));
    sender->flush();
    ASSERT_TRUE(sink.waitForRequests(3));
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<uint64_t> sequences;
    for (const auto& request : requests) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["path"], "/status/200");
        EXPECT_EQ(request["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(request["headers"]["x-quarn-taxv"], "2.0");
        sequences.insert(
                nlohmann::json::parse(request["body"].get<std::string>())["contexts"][0]["events"][0]["core"]["s"]
                        .get<uint64_t>());
    }
    EXPECT_EQ(sequences, (std::set<uint64_t>{1, 2, 3}));
    EXPECT_TRUE(sender->sharedState()->ongoingRequests.lock()->empty());
    EXPECT_EQ(sender->sharedState()->offlineStore.size(), 0u);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "PinV2 flushing requests"), 1u);
}

// No address is a supported set-up: the route is off, said once, and nothing is reported.
TEST_F(PinSender, AnUnconfiguredRouteIsOffWithOneInfoLine) {
    PinTelemetrySenderV2 sender;
    sender.init({"1.2.3-4-abcdef012", kApp, "en_US", true});
    sender.sendEvent(event("nowhere"));
    sender.flush();
    EXPECT_EQ(sink.requests().size(), 0u);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "No pin url configured: pin telemetry is not sent"), 1u);
    for (const auto& report : asserts.reports()) ADD_FAILURE() << report.message;
}

TEST_F(PinSender, FailedPostsGoOfflineAndComeBackNewestFirst) {
    {
        auto failing = makeSender("/status/500");
        failing->sendEvent(event("older"));
        failing->sendEvent(event("newer"));
        ASSERT_TRUE(waitForRecords(*failing, 2));
        failing->flush();
    }
    // Three attempts each.
    EXPECT_EQ(sink.requests().size(), 6u);
    // Stored in the order the two failures completed.
    const std::string stored = Quarn::Test::ReadFile(storePath());
    ASSERT_EQ(std::count(stored.begin(), stored.end(), '\x1e'), 2);
    const std::string first = stored.substr(0, stored.find('\x1e'));
    const std::string second = stored.substr(first.size() + 1, stored.size() - first.size() - 2);
    struct stat st {};
    ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The next run loads them and resends them when the network is reported up.
    auto sender = makeSender("/status/200");
    EXPECT_EQ(sender->sharedState()->offlineStore.size(), 2u);
    sender->onNetworkChange(false);
    drainGlobalIo();
    EXPECT_EQ(sink.requests().size(), 6u);
    sender->onNetworkChange(true);
    ASSERT_TRUE(sink.waitForRequests(8));
    sender->flush();
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests[6]["headers"]["x-quarn-taxv"], "2.0");
    EXPECT_EQ(requests[7]["headers"]["x-quarn-taxv"], "2.0");
    // Handed to the client newest first (the wire may reorder two connections).
    const auto bodies = client->bodies();
    ASSERT_EQ(bodies.size(), 8u);
    EXPECT_EQ(bodies[6], second);
    EXPECT_EQ(bodies[7], first);
    EXPECT_EQ(std::set<std::string>({nameOf(first), nameOf(second)}), std::set<std::string>({"older", "newer"}));
    EXPECT_EQ(sender->sharedState()->offlineStore.size(), 0u);
    struct stat gone {};
    EXPECT_NE(::stat(storePath().c_str(), &gone), 0);
}

TEST_F(PinSender, AFailedResendIsKeptAndNothingIsSentWhileSendingIsOff) {
    {
        auto failing = makeSender("/status/503");
        failing->sendEvent(event("kept"));
        ASSERT_TRUE(waitForRecords(*failing, 1));
        failing->flush();
    }
    const size_t before = sink.requests().size();
    {
        // Sending off: the records stay where they are.
        auto off = makeSender("/status/200", false);
        off->onNetworkChange(true);
        drainGlobalIo();
        EXPECT_EQ(sink.requests().size(), before);
        EXPECT_EQ(off->sharedState()->offlineStore.size(), 1u);
    }
    auto again = makeSender("/status/503");
    again->onNetworkChange(true);
    ASSERT_TRUE(sink.waitForRequests(before + 3));
    again->flush();
    // One run sends the record once (three attempts) and keeps it again.
    EXPECT_EQ(sink.requests().size(), before + 3);
    EXPECT_EQ(again->sharedState()->offlineStore.size(), 1u);
    EXPECT_EQ(nameOf(*again->sharedState()->offlineStore.takeLatestEvent()), "kept");
}

TEST_F(PinSender, FlushGivesUpOnASilentSinkAfterFiveSeconds) {
    auto sender = makeSender("/never");
    sender->sendEvent(event("lost"));
    ASSERT_TRUE(sink.waitForRequests(1));
    const auto start = std::chrono::steady_clock::now();
    sender->flush();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(32));
    EXPECT_EQ(asserts.count("PinV2 flush future timed out abandoning request"), 1u);
    EXPECT_TRUE(sender->sharedState()->ongoingRequests.lock()->empty());
    // The abandoned request's completion never runs: nothing is stored.
    drainGlobalIo();
    EXPECT_EQ(sender->sharedState()->offlineStore.size(), 0u);
}

}  // namespace

namespace {

// Takes requests and never completes them, so that no client time-out ends a wait.
class HoldingHttpClient : public vel::services::IHttpClient {
public:
    bool isReady() override { return true; }
    void preconnect(const std::string&, vel::domain::model::FeatureArea) override {}
    uint32_t sendRequest(vel::services::HttpRequest&&, Completion&& onComplete, Dispatcher&& dispatcher) override {
        std::lock_guard lock(mMutex);
        mHeld.emplace_back(std::move(onComplete), std::move(dispatcher));
        return static_cast<uint32_t>(mHeld.size());
    }
    std::unique_ptr<vel::services::HttpStreamingResponse> sendStreamingRequest(
            const vel::services::HttpRequest&, size_t,
            std::function<void(vel::services::HttpStreamingError)>&&) override {
        return nullptr;
    }
    void cancelRequest(uint32_t) override {}
    void clearConnectionPool() override {}

private:
    std::mutex mMutex;
    std::vector<std::pair<Completion, Dispatcher>> mHeld;
};

TEST_F(PinSender, ABackupIsReportedAndALongFlushAbandonsTheRest) {
    Singleton<vel::services::IHttpClient>::destroy();
    Singleton<vel::services::IHttpClient>::createDerived<HoldingHttpClient>();
    auto sender = makeSender("/never");
    for (int i = 0; i < 31; ++i) sender->sendEvent(event("stuck-" + std::to_string(i)));
    // The 30th and the 31st in flight; all of them still sent.
    EXPECT_EQ(asserts.count("Pin ongoingRequest backup detected"), 2u);
    EXPECT_EQ(sender->sharedState()->ongoingRequests.lock()->size(), 31u);
    const auto start = std::chrono::steady_clock::now();
    sender->flush();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GT(waited, std::chrono::seconds(32));
    EXPECT_LT(waited, std::chrono::seconds(60));
    // One wait of 5 s each until 32 s have passed, then the rest at once.
    EXPECT_EQ(asserts.count("PinV2 flush future timed out abandoning request"), 7u);
    EXPECT_EQ(asserts.count("PinV2 flush has timed out abandoning all remaining requests"), 1u);
    EXPECT_TRUE(sender->sharedState()->ongoingRequests.lock()->empty());
}

}  // namespace
