// The RATT payload and sender: event objects from the shared header, batches against a python3
// sink, failed batches kept offline and sent again, and shutdown's deadline.

#include "TelemetryTestSupport.h"

#include <vel/services/telemetry/RattPayload.h>
#include <vel/services/telemetry/RattTelemetrySenderV2.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace telemetry_test;
using namespace vel::services::telemetry;
using nlohmann::json;
using vel::foundation::TelemetryEvent;

constexpr const char* kApp = "QuarnLaunchHelper";

TelemetryEvent event(const std::string& taxonomy, const json& params = json::object()) {
    TelemetryEvent e(taxonomy, params);
    e.timestamp = 1709622489012345;  // 2024-03-05T07:08:09.012
    return e;
}

TEST(RattPayload, EventObjectsFromTheSharedHeader) {
    RattParams params;
    params.setParam(RattParam::UpdateBucket, "42");
    const json shared = buildRattSharedHeader(params);
    EXPECT_EQ(shared["build"], "opt");
    EXPECT_EQ(shared["is_internal"], 0);
    EXPECT_FALSE(shared.contains("is_retail_override"));
    EXPECT_FALSE(shared.contains("multiple_instances"));
    EXPECT_FALSE(shared.contains("timezone"));

    auto object = applySharedState(shared, event("boot.sess.stop", {{"a", true}, {"b", {{"c", false}}}}));
    ASSERT_TRUE(object.isOk());
    const json& o = object.peekUnchecked();
    EXPECT_EQ(o["m"], "boot");
    EXPECT_EQ(o["g"], "sess");
    EXPECT_EQ(o["s"], "stop");
    EXPECT_EQ(o["param"],
              (json{{"a", 1}, {"b", {{"c", 0}}}, {"ts_event", "2024-03-05T07:08:09.012"}, {"update_bucket", "42"}}));
    EXPECT_FALSE(o.contains("weight"));
    EXPECT_FALSE(o.contains("offline"));
    EXPECT_FALSE(o.contains("throttle"));

    auto removed = applySharedState(shared, event("a.b.c", {{"update_bucket", nullptr}, {"ts_event", true}}));
    ASSERT_TRUE(removed.isOk());
    EXPECT_EQ(removed.peekUnchecked()["param"], (json{{"ts_event", "2024-03-05T07:08:09.012"}}));

    TelemetryEvent weighted = event("a..c");
    weighted.weight = 1.5f;
    weighted.throttleCount = 2;
    weighted.offline = true;
    auto heavy = applySharedState(shared, weighted);
    ASSERT_TRUE(heavy.isOk());
    EXPECT_EQ(heavy.peekUnchecked()["g"], "");
    EXPECT_EQ(heavy.peekUnchecked()["weight"], 1.5);
    EXPECT_EQ(heavy.peekUnchecked()["throttle"], 2);
    EXPECT_EQ(heavy.peekUnchecked()["offline"], true);
    EXPECT_EQ(heavy.peekUnchecked()["offlineI"], 1);

    for (const char* bad : {"a.b", "a.b.c.d", "abc"}) {
        auto malformed = applySharedState(shared, event(bad));
        ASSERT_TRUE(malformed.isError()) << bad;
        EXPECT_EQ(malformed.peekErrorUnchecked(), std::string("Malformed event taxonomy [") + bad + "]");
    }
}

TEST(RattPayload, OfflineDocumentsThatCannotBeUsed) {
    const json good = vel::foundation::toJson(event("boot.sess.strt"));
    const json shared = {{"param", {{"update_bucket", "1"}}}};
    // A header that is not a text drops the whole document.
    EXPECT_FALSE(readOfflineDocument(json{{"headers", {{"A", 1}}}, {"shared", shared}, {"events", {good}}}.dump(),
                                     "http://x/")
                         .has_value());
    EXPECT_FALSE(readOfflineDocument("[1]", "http://x/").has_value());
    EXPECT_FALSE(
            readOfflineDocument(json{{"headers", json::object()}, {"events", {good}}}.dump(), "http://x/").has_value());
    // One unreadable and one malformed event are skipped; the good one is sent.
    auto request =
            readOfflineDocument(json{{"headers", {{"User-Agent", "ua"}}},
                                     {"shared", shared},
                                     {"events", {json{{"taxonomy", 3}}, vel::foundation::toJson(event("a.b")), good}}}
                                        .dump(),
                                "http://x/");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->headers.get("User-Agent"), "ua");
    EXPECT_EQ(request->url, "http://x/");
    const json body = json::parse(request->body);
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0]["s"], "strt");
}

class RattSender : public SenderFixture {
protected:
    std::unique_ptr<RattTelemetrySenderV2> makeSender(const std::string& path, bool send = true) {
        config().set("telemetry.ratt.url", sink.url(path), vel::config::ConfigScope::App);
        auto sender = std::make_unique<RattTelemetrySenderV2>();
        sender->init({kApp, "1.2.3-4-abcdef012", "corr", "en", "machash", send});
        return sender;
    }
    static TelemetryEvent critical(const std::string& name) {
        TelemetryEvent e = event("boot.sess.strt", {{"name", name}, {"flag", true}});
        e.criticalOffline = true;
        return e;
    }
    static bool waitFor(const std::function<bool()>& test) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!test()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_F(RattSender, EventsQueuedWhileARequestIsOutLeaveTogether) {
    auto sender = makeSender("/slow/500/200");
    sender->sendEvent(critical("first"));
    sender->sendPending();
    ASSERT_TRUE(sink.waitForRequests(1));
    sender->sendEvent(critical("second"));
    sender->sendEvent(event("boot.sess.stop", {{"ok", false}}));
    sender->sendPending();  // a request is out: nothing more starts
    sender->flush();
    ASSERT_TRUE(sink.waitForRequests(2));
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json second = json::parse(requests[1]["body"].get<std::string>());
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["param"]["name"], "second");
    EXPECT_EQ(second[0]["param"]["flag"], 1);
    EXPECT_EQ(second[1]["s"], "stop");
    EXPECT_EQ(second[1]["param"]["ok"], 0);
    EXPECT_EQ(second[1]["user_id"], "unknown");
    EXPECT_EQ(second[1]["vers_spa"], "unknown");
    EXPECT_EQ(second[1]["session"], "");
    EXPECT_EQ(second[1]["correlation"], "corr");
    const auto& headers = requests[1]["headers"];
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["x-ambrel-client-platform"], "mac");
    EXPECT_EQ(headers["x-ambrel-client-version"], second[1]["vers"]);
    EXPECT_EQ(sender->offlineCount(), 0u);
}

TEST_F(RattSender, AFailedBatchIsKeptAndSentAgainWhenTheNetworkReturns) {
    // Three failures store the batch; three more fail its first resend; then it goes through.
    auto sender = makeSender("/script/ratt/500,500,500,500,500,500,200");
    sender->setOsVersion("14.1");
    sender->sendEvent(critical("kept"));
    sender->sendEvent(event("boot.sess.stop"));  // not criticalOffline: not kept
    sender->flush();
    ASSERT_EQ(sink.requests().size(), 3u);
    ASSERT_EQ(sender->offlineCount(), 1u);

    sender->onNetworkChange(false);
    drainGlobalIo();
    EXPECT_EQ(sink.requests().size(), 3u);

    sender->onNetworkChange(true);
    ASSERT_TRUE(sink.waitForRequests(6));
    // (a flush here would send the document again at once)
    ASSERT_TRUE(waitFor([&] { return sender->offlineCount() == 1; }));

    sender->onNetworkChange(true);
    ASSERT_TRUE(sink.waitForRequests(7));
    ASSERT_TRUE(waitFor([&] { return sender->offlineCount() == 0; }));
    const auto requests = sink.requests();
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[6]["body"], requests[3]["body"]);  // the failed resend came back whole
    const json resent = json::parse(requests[6]["body"].get<std::string>());
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0]["param"]["name"], "kept");
    EXPECT_EQ(resent[0]["offline"], true);
    EXPECT_EQ(resent[0]["offlineI"], 1);
    EXPECT_EQ(requests[6]["headers"]["OsVersion"], "14.1");
    EXPECT_EQ(requests[6]["headers"]["x-ambrel-client-platform"], "mac");
    EXPECT_EQ(requests[6]["headers"]["User-Agent"], requests[0]["headers"]["User-Agent"]);
}

TEST_F(RattSender, NothingLeavesWithSendingOff) {
    auto sender = makeSender("/status/500", false);
    sender->sendEvent(critical("off"));
    sender->flush();
    drainGlobalIo();
    EXPECT_EQ(sink.requests().size(), 0u);
    EXPECT_EQ(sender->offlineCount(), 0u);
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG, "Telemetry sending is disabled, ignoring events"), 1u);
}

// No address is a supported set-up: the route is off, said once, and nothing is reported.
TEST_F(RattSender, AnUnconfiguredRouteIsOffWithOneInfoLine) {
    RattTelemetrySenderV2 sender;
    sender.init({kApp, "1.2.3-4-abcdef012", "corr", "en", "machash", true});
    sender.sendEvent(critical("nowhere"));
    sender.flush();
    drainGlobalIo();
    EXPECT_EQ(sink.requests().size(), 0u);
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "No ratt url configured: ratt telemetry is not sent"), 1u);
    for (const auto& report : asserts.reports()) ADD_FAILURE() << report.message;
}

TEST_F(RattSender, ShutdownReturnsAtItsDeadlineWhenTheSinkHangs) {
    auto sender = makeSender("/never");
    sender->sendEvent(critical("hung"));
    sender->shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Ratt shutdown flush timed out abandoning request"), 1u);
    sender->sendEvent(critical("late"));
    EXPECT_EQ(sender->pendingCount(), 0u);
    sender->shutdown(std::chrono::steady_clock::now());  // stopped: nothing more
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Ratt shutdown flush timed out abandoning request"), 1u);
}

TEST_F(RattSender, PersonaeAndAppEventsChangeTheTable) {
    auto sender = makeSender("/status/200");
    sender->setPersonaeInfo({"1234", "p", "premium", "active", "0"});
    EXPECT_EQ(sender->getParam(RattParam::UserId), "1234");
    EXPECT_EQ(sender->getParam(RattParam::OstHash), "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4");
    EXPECT_EQ(sender->getParam(RattParam::Subl), "premium");
    sender->setPersonaeInfo({});
    EXPECT_EQ(sender->getParam(RattParam::UserId), "unknown");
    EXPECT_EQ(sender->getParam(RattParam::OstHash), "unknown");
    sender->recordAppEvent(vel::foundation::AppEvent::HasSlept);
    sender->recordAppEvent(vel::foundation::AppEvent::HasSlept);
    EXPECT_EQ(sender->getParam(RattParam::State), "HasSlept");
}

}  // namespace
