// The session's own telemetry in process: connectivity reports, the start event and the relay of
// telemetry events as messages.

#include <vel/apps/backgroundService/BootSessionTelemetry.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ApplicationStateChanged.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace vel::apps {
namespace {

using vel::domain::messages::application::ApplicationStateChanged;
using vel::foundation::messaging::Mailbox;
using vel::foundation::messaging::MessagePtr;
using vel::foundation::messaging::detail::ConcreteMessage;
using vel::foundation::utils::Singleton;
using RelayedEvent = vel::domain::messages::telemetry::TelemetryEvent;

// Runs its handlers at once on the broadcasting thread.
class Probe {
public:
    // The listener calls processMessage from inside the inbox event, so states and relayed are
    // already filled when a broadcast returns and a test can read them without waiting. The
    // lambdas hold this, so a Probe has to stay where it was built.
    Probe() : mMailbox("Probe Inbox") {
        mMailbox.inbox().addListener({[this](const MessagePtr& m) { mMailbox.processMessage(m); },
                                      vel::foundation::Event<const MessagePtr&>::nextId(),
                                      {}});
        mMailbox.subscribe(
                ConcreteMessage<ApplicationStateChanged>::kPayloadTypeHash,
                vel::foundation::messaging::MessageHandler(
                        [this](const MessagePtr& m) { states.push_back(m->get<ApplicationStateChanged>()->state); },
                        VEL_SOURCE_LOCATION),
                vel::foundation::messaging::SubscriptionType::Shared);
        mMailbox.subscribe(ConcreteMessage<RelayedEvent>::kPayloadTypeHash,
                           vel::foundation::messaging::MessageHandler(
                                   [this](const MessagePtr& m) { relayed.push_back(m->get<RelayedEvent>()->data); },
                                   VEL_SOURCE_LOCATION),
                           vel::foundation::messaging::SubscriptionType::Shared);
        // Registration comes after the listener and both subscriptions, so the mailbox cannot
        // receive a message before its handlers are in place.
        mMailbox.registerMailbox();
    }

    // Both vectors keep order of arrival and have no lock: handlers must run on the test's thread,
    // or on one that is joined before the vectors are read.
    std::vector<int32_t> states;
    std::vector<std::string> relayed;

private:
    // Declared last, so it is destroyed first, while the vectors its handlers write to still
    // exist.
    Mailbox mMailbox;
};

class BootSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting before the start gives a test an empty post office whatever ran earlier in the
        // process.
        vel::foundation::messaging::PostOffice::detail::resetForTests();
        vel::foundation::messaging::PostOffice::start();
        Singleton<vel::config::ConfigSystem>::create();
    }
    void TearDown() override {
        Singleton<vel::config::ConfigSystem>::destroy();
        vel::foundation::messaging::PostOffice::detail::resetForTests();
    }
    // Valid between SetUp and TearDown only; outside them there is no ConfigSystem to point to.
    vel::config::ConfigSystem& config() { return *Singleton<vel::config::ConfigSystem>::getMutableUnchecked(); }

    // Copies the recorded events whose taxonomy begins with the prefix, in recorded order. It
    // reads through services, so it may not be called after services.reset().
    std::vector<vel::foundation::TelemetryEvent> sent(const std::string& prefix) const {
        std::vector<vel::foundation::TelemetryEvent> found;
        for (const auto& event : services->telemetry.events()) {
            // rfind with position 0 can match at the start only: "boot.sess." finds
            // boot.sess.ofln, while "sess." finds nothing.
            if (event.getTaxonomy().rfind(prefix, 0) == 0) found.push_back(event);
        }
        return found;
    }

    vel::foundation::testing::AssertRecorder asserts;
    // Optional so that a test can drop the telemetry manager early with reset().
    std::optional<vel::foundation::testing::RecordingServices> services{std::in_place};
};

TEST_F(BootSession, EveryReportSendsItsEventAndState) {
    struct Step {
        bool online;
        bool manualOffline;
        nlohmann::json params;
        const char* taxonomy;
        int32_t state;
    };
    // Offline, online, offline under manual offline, then a repeat of each kind.
    const Step steps[] = {
            {false, false, {{"state", 2}, {"trigger", "server_timeout"}, {"error_count", 1}}, "boot.sess.ofln", 2},
            {true, false, {{"error_count", 1}}, "boot.sess.rcvr", 1},
            {false, true, {{"state", 2}, {"trigger", "manual_offline"}, {"error_count", 2}}, "boot.sess.ofln", 2},
            {false, false, {{"state", 2}, {"trigger", "server_timeout"}, {"error_count", 3}}, "boot.sess.ofln", 2},
            {true, false, {{"error_count", 3}}, "boot.sess.rcvr", 1},
            {true, false, {{"error_count", 3}}, "boot.sess.rcvr", 1},
    };
    Probe probe;
    // The counter belongs to the caller and is passed by reference. An offline report raises it,
    // even when the report before was offline too, and an online report sends it unchanged: the
    // six steps give 1, 1, 2, 3, 3, 3.
    uint64_t offlineCount = 0;
    std::vector<int32_t> states;
    for (const Step& step : steps) {
        // Set before the report, because the setting in force picks the trigger. Step 3 sets it
        // and expects manual_offline; step 4 clears it again and expects server_timeout.
        config().set("app.manualOffline", step.manualOffline, vel::config::ConfigScope::App, true);
        onAppConnectivityChanged(step.online, offlineCount);
        states.push_back(step.state);
    }
    const auto events = sent("boot.sess.");
    // Has to stop the test on a mismatch, since the loop below uses the same index for events and
    // steps.
    ASSERT_EQ(events.size(), std::size(steps));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].getTaxonomy(), steps[i].taxonomy);
        EXPECT_EQ(events[i].getParams(), steps[i].params);
        // Counts go out unsigned.
        for (const char* key : {"state", "error_count"}) {
            // Recovery events carry no "state", and operator[] on a const json needs the key to
            // exist.
            if (events[i].getParams().contains(key)) {
                // nlohmann compares signed and unsigned numbers by value, so the comparison of
                // params above would accept a signed 2 as well.
                EXPECT_TRUE(events[i].getParams()[key].is_number_unsigned());
            }
        }
    }
    EXPECT_EQ(probe.states, states);
    EXPECT_EQ(offlineCount, 3u);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(BootSession, WithoutTelemetryTheStateIsStillBroadcastAndCounted) {
    // From here on there is no telemetry manager, so sent() is off limits and the broadcast states
    // and the counter are what is left to check.
    services.reset();
    Probe probe;
    uint64_t offlineCount = 0;
    onAppConnectivityChanged(false, offlineCount);
    onAppConnectivityChanged(true, offlineCount);
    onAppConnectivityChanged(false, offlineCount);
    EXPECT_EQ(probe.states, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(offlineCount, 2u);
    // Nothing comes back to compare; the start event must simply be passed over without an
    // assertion report.
    sendBootSessionStart();
    EXPECT_TRUE(asserts.reports().empty());
}

// The platform's current value first, then its changes from its own thread: each only posted, and
// handled in order on the queue.
TEST_F(BootSession, ConnectivityReportsArePostedAndHandledOnTheQueueInOrder) {
    std::mutex mutex;
    std::deque<vel::foundation::WorkItem> items;
    // The sink for "kernel0" stores the items without running them, so the test decides when a
    // posted report is handled.
    ASSERT_TRUE(vel::foundation::initWorkQueueSystem(
            {vel::foundation::WorkQueueParams("kernel0", [&](vel::foundation::WorkItem&& item) {
                std::lock_guard lock(mutex);
                items.push_back(std::move(item));
            })}));
    // Takes the whole batch under the lock and runs it after releasing it. An item that posts
    // again would otherwise lock a mutex its own thread holds; what it posts waits for the next
    // call. The result is the number of items run.
    const auto runQueued = [&] {
        std::deque<vel::foundation::WorkItem> now;
        {
            std::lock_guard lock(mutex);
            now.swap(items);
        }
        for (auto& item : now) item.execute();
        return now.size();
    };

    std::function<void(bool)> platformCallback;
    // The first function gives the current value, here offline. The second keeps the callback for
    // the test to call later and returns 7, the id that startAppConnectivityReports must hand
    // back.
    const AppConnectivitySource source{[] { return false; },
                                       [&](std::function<void(bool)> callback) {
                                           platformCallback = std::move(callback);
                                           return 7u;
                                       }};
    Probe probe;
    uint64_t offlineCount = 0;
    const uint32_t id =
            startAppConnectivityReports(source, vel::foundation::WorkQueueHandle("kernel0"),
                                        [&](bool online) { onAppConnectivityChanged(online, offlineCount); });
    EXPECT_EQ(id, 7u);
    ASSERT_TRUE(platformCallback);
    // Nothing runs on the reporting thread.
    EXPECT_TRUE(sent("boot.sess.").empty());
    // The initial offline value is waiting in the queue at this point, so neither an event nor a
    // state may exist yet.
    EXPECT_TRUE(probe.states.empty());

    EXPECT_EQ(runQueued(), 1u);
    // Joined before the queue is run, so the item is certain to be in the deque and the count of 1
    // does not depend on timing.
    std::thread([&] { platformCallback(true); }).join();
    EXPECT_EQ(runQueued(), 1u);
    config().set("app.manualOffline", true, vel::config::ConfigScope::App);
    std::thread([&] { platformCallback(false); }).join();
    EXPECT_EQ(runQueued(), 1u);
    const auto events = sent("boot.sess.");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"state", 2}, {"trigger", "server_timeout"}, {"error_count", 1}}));
    EXPECT_EQ(events[1].getTaxonomy(), "boot.sess.rcvr");
    EXPECT_EQ(events[1].getParams(), (nlohmann::json{{"error_count", 1}}));
    EXPECT_EQ(events[2].getParams(), (nlohmann::json{{"state", 2}, {"trigger", "manual_offline"}, {"error_count", 2}}));
    EXPECT_EQ(probe.states, (std::vector<int32_t>{2, 1, 2}));
    // The sink refers to the local mutex and deque, so the queue system has to end before they go
    // out of scope.
    vel::foundation::termWorkQueueSystem();
}

TEST_F(BootSession, TheStartEventSaysWhetherTheServiceRunsAsRoot) {
    sendBootSessionStart();
    const auto events = sent("boot.sess.strt");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"app", "QuarnBackgroundService"}, {"admin", ::geteuid() == 0}}));
    // Skipping here still leaves the check above done for an ordinary user.
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the run as user 65534 needs setresuid";
    // The same as user 65534, in a child.
    const int status = Quarn::Test::RunInChild([&] {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group. Exit code 2 means the switch failed, 1 a wrong event, 0 success.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
        sendBootSessionStart();
        const auto events = sent("boot.sess.strt");
        // The child starts with the event its parent recorded, so its own is the second, at index
        // 1.
        return events.size() == 2 && events[1].getParams()["admin"] == false ? 0 : 1;
    });
    // The exit code has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BootSession, TheRelayMirrorsEachSentEventAsCompactJson) {
    Probe probe;
    // Off by default: no listener.
    EXPECT_EQ(addTelemetryRelay(), 0u);
    // The setting is read when the relay is added, so it must be set before the second call.
    config().set("telemetry.sendBGSTelemetryToClient", true, vel::config::ConfigScope::App);
    const uint32_t id = addTelemetryRelay();
    ASSERT_NE(id, 0u);

    vel::foundation::TelemetryEvent event("boot.sess.ofln");
    // "é" stays as it is; the lone continuation byte and the cut sequence become U+FFFD.
    event.setParam("text", std::string("caf\xc3\xa9 \x80 \xe2\x82"));
    event.setParam("error_count", static_cast<uint32_t>(1));
    // A fixed time, so that the parsed output can be compared exactly.
    event.timestamp = 1767000000123;
    services->telemetry.eventLogged.notify(event);
    ASSERT_EQ(probe.relayed.size(), 1u);
    const std::string& data = probe.relayed[0];
    EXPECT_EQ(data.find('\n'), std::string::npos);
    // Indented JSON would put a space after the colon. The event's own text contains no ": ", so a
    // match could come only from the formatting.
    EXPECT_EQ(data.find(": "), std::string::npos);
    // The cut sequence of two bytes gives one U+FFFD, not one for each byte.
    EXPECT_NE(data.find("caf\xc3\xa9 \xef\xbf\xbd \xef\xbf\xbd"), std::string::npos) << data;

    // Python decodes strictly, so invalid UTF-8 would fail here. unicode_escape keeps the printed
    // line plain ASCII.
    const auto parsed = Quarn::Test::RunPython(
            "import json, sys\nd = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
            "print(' '.join(sorted(d)))\nprint(d['taxonomy'], d['params']['text'].encode('unicode_escape').decode(), "
            "d['params']['error_count'], d['timestamp'])\n",
            {}, data);
    ASSERT_TRUE(parsed.ok()) << parsed.err;
    // The first line pins the full set of keys; a field added to the JSON has to be added here
    // too.
    EXPECT_EQ(parsed.out,
              "appUptime authenticated criticalOffline criticality disableCulling enabled offline optional params "
              "systemUptime taxonomy throttleCount timeSinceSystemResume timestamp weight\n"
              "boot.sess.ofln caf\\xe9 \\ufffd \\ufffd 1 1767000000123\n");

    // Gone once removed; the other listeners of the event still run.
    removeTelemetryRelay(id);
    int others = 0;
    services->telemetry.eventLogged.addListener(
            {[&](const vel::foundation::TelemetryEvent&) { ++others; },
             vel::foundation::Event<const vel::foundation::TelemetryEvent&>::nextId(),
             {}});
    // The same event again: relayed stays at 1, while the new listener counts it.
    services->telemetry.eventLogged.notify(event);
    EXPECT_EQ(probe.relayed.size(), 1u);
    EXPECT_EQ(others, 1);
}

// Asked for with no telemetry manager, the relay is skipped with a warning: no assertion, no throw.
TEST_F(BootSession, TheRelayWithoutATelemetryManagerIsSkippedWithAWarning) {
    config().set("telemetry.sendBGSTelemetryToClient", true, vel::config::ConfigScope::App);
    vel::foundation::testing::RecordingLogger* logger = nullptr;
    services.reset();
    auto& recording = Singleton<vel::ILogger>::createDerived<vel::foundation::testing::RecordingLogger>();
    logger = &recording;
    // Starts at 1, so the 0 checked below must come from the call.
    uint32_t id = 1;
    EXPECT_NO_THROW(id = addTelemetryRelay());
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(asserts.reports().empty());
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].severity, vel::LogSeverity::WARN);
    EXPECT_EQ(logger->lines()[0].message, "No telemetry manager: telemetry events are not relayed to the IPC clients");
    // The test created this logger itself and destroys it after the last use of the pointer.
    Singleton<vel::ILogger>::destroy();
}

}  // namespace
}  // namespace vel::apps
