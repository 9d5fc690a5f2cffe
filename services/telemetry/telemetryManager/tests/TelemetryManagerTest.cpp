// The telemetry manager: routing over a fixture configuration with recording senders and a test
// clock (throttle, cull, opt-outs, held auth events, masking, the route listing), the queue and
// its processing task, flush and destruction, and the shipped configuration end to end against
// a python3 stand-in of the three collection services.

#include "TelemetryTestSupport.h"

#include <vel/services/config/ConfigLibrary.h>
#include <vel/services/experimentation/StatsigExperimentationSystem.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/telemetry/TelemetryManagerV2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace telemetry_test;
using namespace vel::services::telemetry;
using nlohmann::json;
using vel::config::ConfigScope;
using vel::foundation::TelemetryEvent;

class FakeConnectivity : public vel::services::platform::IFeatureConnectivity {
public:
    bool isNetworkAvailable(vel::domain::model::FeatureArea) override { return true; }
    uint32_t addNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea,
                                             const std::function<void(bool)>& callback) override {
        std::lock_guard lock(mMutex);
        // Incremented before use, so the first id is 1 and 0 is not handed out as the first one.
        // The callbacks are kept for counting and are not called by this class.
        mCallbacks[++mNext] = callback;
        return mNext;
    }
    bool removeNetworkAvailabilityChangedCb(vel::domain::model::FeatureArea, uint32_t id) override {
        std::lock_guard lock(mMutex);
        // True just when the id was registered, so removing the same id twice gives false the
        // second time.
        return mCallbacks.erase(id) == 1;
    }
    bool isNetworkingBlocked(vel::domain::model::FeatureArea) override { return false; }
    // Lets a test see that the manager subscribes when built and unsubscribes when destroyed.
    size_t observers() {
        std::lock_guard lock(mMutex);
        return mCallbacks.size();
    }

private:
    std::mutex mMutex;
    std::map<uint32_t, std::function<void(bool)>> mCallbacks;
    uint32_t mNext = 0;
};

// The taxonomy names are quoted because a bare dot in a TOML header would open nested tables, and
// a colon is not allowed in a bare key. Each route differs from a plain one in the single trait
// its test needs, apart from opt.crit.one, which is both optional and critical so that the two
// rules can be set against each other.
constexpr const char* kFixture = R"(
[default]
enabled = true

[ratt."cull.half.one"]
cull = 0.5
[ratt."thr.one.sec"]
throttle = "1s"
[ratt."crit.evt.one"]
critical = true
[ratt."plain.evt.one"]
[ratt."opt.crit.one"]
optional = true
critical = true
[ratt."off.evt.one"]
enabled = false
[pin."auth.evt.one"]
auth = true
[pin."pin.evt.one"]
[statsig."statsig::gate_exposure"]
)";

// Carries the thread the send ran on as well as the event, which is how a test tells a drain on
// the caller from one on the pool.
struct Delivery {
    std::string endpoint;
    TelemetryEvent event;
    std::thread::id thread;
};

// Takes events from whichever thread is draining while the test thread reads, so each access goes
// through the mutex. Readers get a copy and can inspect it while deliveries go on.
class Recorder {
public:
    void add(std::string endpoint, TelemetryEvent&& event) {
        std::lock_guard lock(mMutex);
        mDeliveries.push_back({std::move(endpoint), std::move(event), std::this_thread::get_id()});
    }
    std::vector<Delivery> deliveries() {
        std::lock_guard lock(mMutex);
        return mDeliveries;
    }
    size_t size() {
        std::lock_guard lock(mMutex);
        return mDeliveries.size();
    }
    // Polls until at least n deliveries are in and gives up after 60 s. It must not hold the mutex
    // itself: size() locks it, and a std::mutex cannot be locked twice by one thread.
    bool waitFor(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (size() < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::mutex mMutex;
    std::vector<Delivery> mDeliveries;
};

// The base fixture goes up first and comes down last, because the URLs set here come from its
// server. The connectivity object and the settings are in place before a test builds its manager.
class TelemetryManagerFixture : public SenderFixture {
protected:
    void SetUp() override {
        SenderFixture::SetUp();
        // The singleton owns the object; the raw pointer is for looking at the observers and is
        // valid until TearDown destroys it.
        connectivity = &Singleton<vel::services::platform::IFeatureConnectivity>::createDerived<FakeConnectivity>();
        config().set("app.mode", "standard", ConfigScope::App);
        config().set("telemetry.ratt.url", sink.url("/ratt"), ConfigScope::App);
        config().set("telemetry.pin.url", sink.url("/pin"), ConfigScope::App);
        config().set("telemetry.ratt.offlineSaveEnabled", false, ConfigScope::App);
        config().set("telemetry.pin.offlineSaveEnabled", false, ConfigScope::App);
    }
    void TearDown() override {
        // The manager goes first. Its destructor delivers what is still queued through lambdas
        // that use the recorder, and it unsubscribes from the connectivity object. Left to member
        // destruction, it would outlive the recorder, which is declared after it and so destroyed
        // earlier.
        manager.reset();
        Singleton<vel::services::platform::IFeatureConnectivity>::destroy();
        SenderFixture::TearDown();
    }
    // A manager over the text whose three endpoints record instead of sending.
    TelemetryManagerV2& make(const char* text = kFixture) {
        // The manager is returned with processing not yet resumed, so a test can queue events
        // first and choose when to call resumeProcessing.
        manager = std::make_unique<TelemetryManagerV2>("QuarnBackgroundService", text);
        for (const char* endpoint : {"ratt", "pin", "statsig"}) {
            // Capturing the bare pointer is fine because the three names are string literals,
            // which live as long as the program.
            manager->setEndpointSendForTesting(
                    endpoint, [this, endpoint](TelemetryEvent&& event) { recorder.add(endpoint, std::move(event)); });
        }
        manager->setSteadyClockForTesting([this] { return std::chrono::steady_clock::time_point(now.load()); });
        return *manager;
    }
    // The seq parameter marks each event, so a test can tell which of several with the same
    // taxonomy came through.
    static TelemetryEvent event(const std::string& taxonomy, int seq = 0) {
        TelemetryEvent e(taxonomy);
        e.setParam("seq", seq);
        return e;
    }

    FakeConnectivity* connectivity = nullptr;
    std::unique_ptr<TelemetryManagerV2> manager;
    Recorder recorder;
    // Atomic because the manager can read it through the clock callback on the draining thread
    // while the test thread sets a new time.
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
};

class TelemetryRouting : public TelemetryManagerFixture {};

// A listener called on the thread that raises the marker.
void onMarker(TelemetryManagerV2& m, std::function<void(const vel::foundation::TelemetryMarker&)> handler) {
    using MarkerEvent = vel::foundation::Event<const vel::foundation::TelemetryMarker&>;
    // The id is not kept, so the listener cannot be removed again and stays for the manager's
    // lifetime.
    m.markerLogged.addListener(MarkerEvent::Listener{std::move(handler), MarkerEvent::nextId(), VEL_SOURCE_LOCATION});
}

// Culling drops events at random, and the survivors carry a weight that makes up for it: with a
// factor of 0.5, about 5000 of 10000 remain at weight 2, which again stands for about 10000.
TEST_F(TelemetryRouting, CullingKeepsAboutHalfAtWeightTwo) {
    auto& m = make();
    m.resumeProcessing();
    constexpr int kEvents = 10000;
    for (int i = 0; i < kEvents; ++i) m.logTelemetryEvent(event("cull.half.one", i));
    m.flush();
    ASSERT_TRUE(recorder.waitFor(1));
    m.flush();
    const auto delivered = recorder.deliveries();
    // The count follows a binomial distribution with mean 5000 and standard deviation sqrt(10000 *
    // 0.5 * 0.5) = 50. The limits lie ten deviations away, so chance practically cannot fail the
    // test.
    EXPECT_GT(delivered.size(), 4500u);
    EXPECT_LT(delivered.size(), 5500u);
    for (const auto& d : delivered) ASSERT_FLOAT_EQ(d.event.weight, 2.0f);

    // disableCulling lets every event through, still weighted.
    const size_t before = recorder.size();
    for (int i = 0; i < 20; ++i) {
        TelemetryEvent e = event("cull.half.one", i);
        e.disableCulling = true;
        m.logTelemetryEvent(e);
    }
    m.flush();
    const auto all = recorder.deliveries();
    // An exact count is possible because chance is out of play here: with culling active, all 20
    // would pass about once in a million runs (2^20).
    ASSERT_EQ(all.size(), before + 20);
    EXPECT_FLOAT_EQ(all.back().event.weight, 2.0f);
}

TEST_F(TelemetryRouting, ThrottleCountsTheDroppedEventsIntoTheWeight) {
    auto& m = make();
    m.resumeProcessing();
    const auto start = now.load();
    // With a throttle of one second, the event at 0 ms passes at weight 1. Those at 200 and 400 ms
    // fall within the window and are dropped but counted. The one at 1100 ms passes and stands for
    // itself and the two dropped: weight 3.
    for (const auto at : {std::chrono::milliseconds(0), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                          std::chrono::milliseconds(1100)}) {
        now = start + at;
        m.logTelemetryEvent(event("thr.one.sec", static_cast<int>(at.count())));
        // Flushed on each round so that the event is handled while the clock still shows its time.
        // A single flush at the end could judge the four events at 1100 ms.
        m.flush();
    }
    const auto delivered = recorder.deliveries();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].event.getParams()["seq"], 0);
    EXPECT_FLOAT_EQ(delivered[0].event.weight, 1.0f);
    EXPECT_EQ(delivered[1].event.getParams()["seq"], 1100);
    EXPECT_FLOAT_EQ(delivered[1].event.weight, 3.0f);
}

// Two switches are played against each other. The general opt-out stops ordinary events but lets
// critical ones through. The optional opt-out stops an optional route even when it is critical.
TEST_F(TelemetryRouting, OptOutsAndDisabledRoutes) {
    // Set before the manager is built, so it applies from the first event on.
    config().set("user.telemetry.optOut", true, ConfigScope::App);
    auto& m = make();
    m.resumeProcessing();
    for (const char* taxonomy : {"crit.evt.one", "plain.evt.one", "off.evt.one", "opt.crit.one"}) {
        m.logTelemetryEvent(event(taxonomy));
    }
    // Handles the first batch while the optional opt-out is still off. Without this flush, the
    // first opt.crit.one could be judged by the later setting.
    m.flush();
    m.setOptionalOptOut(true);
    m.logTelemetryEvent(event("opt.crit.one", 1));
    m.logTelemetryEvent(event("no.such.route"));
    m.flush();
    const auto delivered = recorder.deliveries();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].event.getTaxonomy(), "crit.evt.one");
    // The route's flags are copied onto the event itself: event() sets none of them, so what is
    // seen here comes from the configuration.
    EXPECT_TRUE(delivered[0].event.criticality);
    EXPECT_TRUE(delivered[0].event.criticalOffline);
    EXPECT_TRUE(delivered[0].event.enabled);
    EXPECT_EQ(delivered[1].event.getTaxonomy(), "opt.crit.one");
    // Sequence 0 is the event sent before the optional opt-out. The one with sequence 1 was
    // dropped, critical or not.
    EXPECT_EQ(delivered[1].event.getParams()["seq"], 0);
    EXPECT_EQ(asserts.count("TelemetryManager: event=[no.such.route] could not find a route, ignoring"), 1u);
}

// Follows an auth route through signed out, signed in and signed out again, and on the way checks
// that the user's ids are replaced in delivered values and in the log.
TEST_F(TelemetryRouting, AuthEventsWaitForSignInAndIdsAreMasked) {
    auto& m = make();
    m.resumeProcessing();
    m.logTelemetryEvent(event("auth.evt.one", 1));
    m.logTelemetryEvent(event("pin.evt.one", 2));
    m.flush();
    // The plain pin event overtakes the auth event logged before it: holding one route does not
    // block the others.
    ASSERT_EQ(recorder.size(), 1u);

    // Signing in releases the held event with no new event needed. The first two fields are the
    // ids that must be masked from here on.
    m.setPersonaeInfo({"user-1234", "persona-9", "Premium", "Active", "0"});
    m.flush();
    ASSERT_EQ(recorder.size(), 2u);
    EXPECT_EQ(recorder.deliveries()[1].event.getParams()["seq"], 1);

    TelemetryEvent nested("auth.evt.one");
    // Puts the ids at different depths: inside a longer text, in an object within an array, and as
    // a key. Masking reaches nested values and replaces just the matching part, so "persona-9/x"
    // becomes "####/x", while keys stay as they are. The two folder names after /var/folders
    // collapse into a single mark.
    nested.setParams({{"list", {"a user-1234 b", {{"deep", "persona-9/x"}}}},
                      {"user-1234", "kept key"},
                      {"tmp", "/var/folders/ab/cd/T/file"}});
    m.logTelemetryEvent(nested);
    m.flush();
    const auto delivered = recorder.deliveries();
    ASSERT_EQ(delivered.size(), 3u);
    const json& params = delivered[2].event.getParams();
    EXPECT_EQ(params["list"][0], "a #### b");
    EXPECT_EQ(params["list"][1]["deep"], "####/x");
    EXPECT_EQ(params["user-1234"], "kept key");
    EXPECT_EQ(params["tmp"], "/var/folders/####/T/file");
    bool infoLine = false;
    for (const auto& line : services.logger.lines()) {
        if (line.message.rfind("Telemetry Event [auth.evt.one]", 0) != 0) continue;
        infoLine = true;
        EXPECT_EQ(line.message.find("user-1234\\\""), std::string::npos) << line.message;
        // The object key user-1234 survives masking and may appear in the line, so the id is
        // looked for together with the text that stood before it in the value. The persona id is
        // in no key and can be looked for bare.
        EXPECT_EQ(line.message.find("a user-1234"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("persona-9"), std::string::npos) << line.message;
    }
    // The checks in the loop hold trivially when no line matches, so at least one matching line is
    // required.
    EXPECT_TRUE(infoLine);

    // Signed out: held again.
    m.setPersonaeInfo({});
    m.logTelemetryEvent(event("auth.evt.one", 4));
    m.flush();
    EXPECT_EQ(recorder.size(), 3u);
}

TEST_F(TelemetryRouting, HeldAuthEventsAreBounded) {
    auto& m = make();
    m.resumeProcessing();
    // Five over the limit. With a limit of 1000 the sequences run from 0 to 1004, the oldest five
    // (0 to 4) are dropped, and 5 to 1004 are delivered in their order.
    const int total = static_cast<int>(TelemetryManagerV2::kMaxAuthHeldEvents) + 5;
    for (int i = 0; i < total; ++i) m.logTelemetryEvent(event("auth.evt.one", i));
    m.flush();
    EXPECT_EQ(recorder.size(), 0u);
    // A user id alone is enough to count as signed in; the other fields may be empty.
    m.setPersonaeInfo({"u", "", "", "", ""});
    m.flush();
    const auto delivered = recorder.deliveries();
    ASSERT_EQ(delivered.size(), TelemetryManagerV2::kMaxAuthHeldEvents);
    EXPECT_EQ(delivered.front().event.getParams()["seq"], 5);
    EXPECT_EQ(delivered.back().event.getParams()["seq"], total - 1);
    // Five events were dropped but a single warning is logged, so a long signed-out spell does not
    // flood the log.
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Telemetry events held for sign-in exceed 1000, dropping the oldest"), 1u);
}

TEST_F(TelemetryRouting, RoutesAreListedPinThenRattThenStatsig) {
    auto& m = make();
    std::vector<std::string> listed;
    for (const auto& route : m.getEventConfigurations()) {
        // The endpoints do have sends, installed by make(), but the listed routes must not carry a
        // callable out of the manager.
        EXPECT_FALSE(route.send);
        listed.push_back(route.endpoint + " " + route.taxonomy);
    }
    EXPECT_EQ(listed,
              (std::vector<std::string>{"pin auth.evt.one", "pin pin.evt.one", "ratt crit.evt.one",
                                        "ratt cull.half.one", "ratt off.evt.one", "ratt opt.crit.one",
                                        "ratt plain.evt.one", "ratt thr.one.sec", "statsig statsig::gate_exposure"}));
}

// Every taxonomy the programs send, with its endpoint; python3's tomllib reads the same file.
TEST_F(TelemetryRouting, TheShippedConfigurationRoutesEveryTaxonomy) {
    // Comparing whole maps catches both directions: a taxonomy missing from the configuration and
    // one added there without an entry here.
    const std::map<std::string, std::string> expected = {
            {"boot.sess.strt", "pin"},
            {"game_download", "pin"},
            {"install", "pin"},
            {"message", "pin"},
            {"sendLibraryCountsTelemetry", "pin"},
            {"uninstall", "pin"},
            {"agent.api.error", "ratt"},
            {"agent.install.error", "ratt"},
            {"agent.install.run", "ratt"},
            {"agent.start.error", "ratt"},
            {"agent.start.run", "ratt"},
            {"agent.start.warn", "ratt"},
            {"app.memory.usage", "ratt"},
            {"appintegrity.ambrel.error", "ratt"},
            {"appintegrity.ambrel.removed", "ratt"},
            {"appintegrity.paths.error", "ratt"},
            {"appintegrity.paths.info", "ratt"},
            {"assert.report.debug", "ratt"},
            {"assert.report.error", "ratt"},
            {"assert.report.fatal", "ratt"},
            {"assert.report.warning", "ratt"},
            {"auth.raiser.strt", "ratt"},
            {"boot.sess.error", "ratt"},
            {"boot.sess.ofln", "ratt"},
            {"boot.sess.rcvr", "ratt"},
            {"boot.sess.stop", "ratt"},
            {"browser.allowedSites.warning", "ratt"},
            {"browser.close.timeout", "ratt"},
            {"cef.browser.create", "ratt"},
            {"cef.certificate.error", "ratt"},
            {"cef.gpu.cras", "ratt"},
            {"cef.load.error", "ratt"},
            {"cef.paints.info", "ratt"},
            {"cef.reqctx.ready", "ratt"},
            {"cldcfg.load.erro", "ratt"},
            {"cldcfg.load.succ", "ratt"},
            {"dci.prot.info", "ratt"},
            {"diags.logs.erro", "ratt"},
            {"dlmgr.dnld.erro", "ratt"},
            {"erro.bgs.ipcpf", "ratt"},
            {"erro.crit.cras", "ratt"},
            {"erro.gql.subs", "ratt"},
            {"erro.l10n.miss", "ratt"},
            {"erro.repr.keys", "ratt"},
            {"erro.repr.mode", "ratt"},
            {"expr.flag.erro", "ratt"},
            {"extActHandler.pop.success", "ratt"},
            {"extActHandler.push.success", "ratt"},
            {"game.bkup.erro", "ratt"},
            {"game.bkup.succ", "ratt"},
            {"game.bkup.warn", "ratt"},
            {"game.cloud.erro", "ratt"},
            {"game.cloud.lock", "ratt"},
            {"game.cloud.pushcomplete", "ratt"},
            {"game.cloud.warn", "ratt"},
            {"game.launch.strt", "ratt"},
            {"hwin.qfrm.fail", "ratt"},
            {"hwin.qfrm.redy", "ratt"},
            {"hwin.wfrm.fail", "ratt"},
            {"hwin.wfrm.load", "ratt"},
            {"hwin.wfrm.redy", "ratt"},
            {"ipc.rstr.warn", "ratt"},
            {"ipc.send.erro", "ratt"},
            {"ipc.strt.erro", "ratt"},
            {"ipc.strt.warn", "ratt"},
            {"ipc.sub.erro", "ratt"},
            {"jsbr.call.slow", "ratt"},
            {"lnch.dlg.erro", "ratt"},
            {"lnch.sess.erro", "ratt"},
            {"power.state.resume", "ratt"},
            {"power.state.suspend", "ratt"},
            {"prcs.create.erro", "ratt"},
            {"prcs.create.succ", "ratt"},
            {"prcs.create.warn", "ratt"},
            {"prcs.moni.erro", "ratt"},
            {"recovery.cache.clear", "ratt"},
            {"regkey.qry.error", "ratt"},
            {"service.install.error", "ratt"},
            {"service.install.run", "ratt"},
            {"service.start.error", "ratt"},
            {"service.start.run", "ratt"},
            {"service.stop.error", "ratt"},
            {"service.stop.run", "ratt"},
            {"statsig.load.erro", "ratt"},
            {"statsig.load.succ", "ratt"},
            {"subs.gql.warn", "ratt"},
            {"sys.shutdown.info", "ratt"},
            {"title.control.controlreq", "ratt"},
            {"title.control.error", "ratt"},
            {"title.control.warning", "ratt"},
            {"title.install.canceled", "ratt"},
            {"title.install.downloadStarted", "ratt"},
            {"title.install.error", "ratt"},
            {"title.install.finished", "ratt"},
            {"title.install.paused", "ratt"},
            {"title.install.rejected", "ratt"},
            {"title.install.requested", "ratt"},
            {"title.install.started", "ratt"},
            {"title.install.warning", "ratt"},
            {"title.language.canceled", "ratt"},
            {"title.language.downloadStarted", "ratt"},
            {"title.language.error", "ratt"},
            {"title.language.finished", "ratt"},
            {"title.language.paused", "ratt"},
            {"title.language.requested", "ratt"},
            {"title.language.started", "ratt"},
            {"title.language.warning", "ratt"},
            {"title.repair.canceled", "ratt"},
            {"title.repair.downloadStarted", "ratt"},
            {"title.repair.error", "ratt"},
            {"title.repair.finished", "ratt"},
            {"title.repair.paused", "ratt"},
            {"title.repair.rejected", "ratt"},
            {"title.repair.requested", "ratt"},
            {"title.repair.started", "ratt"},
            {"title.repair.warning", "ratt"},
            {"title.uninst.erro", "ratt"},
            {"title.uninst.succ", "ratt"},
            {"title.uninst.warn", "ratt"},
            {"title.update.canceled", "ratt"},
            {"title.update.downloadStarted", "ratt"},
            {"title.update.error", "ratt"},
            {"title.update.finished", "ratt"},
            {"title.update.paused", "ratt"},
            {"title.update.rejected", "ratt"},
            {"title.update.requested", "ratt"},
            {"title.update.started", "ratt"},
            {"title.update.warning", "ratt"},
            {"tkn.obfsct.erro", "ratt"},
            {"ui.a11y.erro", "ratt"},
            {"ui.a11y.strt", "ratt"},
            {"ulmgr.upld.erro", "ratt"},
            {"updt.dbg.diag", "ratt"},
            {"updt.dnld.canc", "ratt"},
            {"updt.dnld.chck", "ratt"},
            {"updt.dnld.destg", "ratt"},
            {"updt.dnld.erro", "ratt"},
            {"updt.dnld.strt", "ratt"},
            {"updt.dnld.succ", "ratt"},
            {"updt.dstg.erro", "ratt"},
            {"updt.dstg.rslt", "ratt"},
            {"updt.qry.erro", "ratt"},
            {"updt.stg.erro", "ratt"},
            {"updt.stg.succ", "ratt"},
            {"updt.thrs.erro", "ratt"},
            {"updt.upgr.qry", "ratt"},
            {"updt.vers.qry", "ratt"},
            {"user.cache.erro", "ratt"},
            {"statsig::gate_exposure", "statsig"},
    };
    const std::string text = Quarn::Test::ReadFile(TELEMETRY_TOML);
    auto& m = make(text.c_str());
    std::map<std::string, std::string> routed;
    for (const auto& route : m.getEventConfigurations()) {
        // The insertion fails if a taxonomy turns up under two endpoints, which would otherwise
        // hide behind the map's unique keys.
        EXPECT_TRUE(routed.emplace(route.taxonomy, route.endpoint).second) << route.taxonomy;
    }
    EXPECT_EQ(routed.erase("default"), 1u);  // the one endpoint default that is a route
    EXPECT_EQ(routed, expected);
    EXPECT_EQ(asserts.reports().size(), 0u);

    // The script prints how many taxonomies there are without the defaults, how many distinct
    // names they have, and how many endpoints have a default table. Equal first two numbers mean
    // no name is used twice, and the third must be 1. This confirms the table independently of the
    // C++ parser.
    const auto python = Quarn::Test::RunCommand(
            {Quarn::Test::kPython, "-c",
             "import sys, tomllib\n"
             "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
             "keys = sorted((k, e) for e in ('ratt', 'pin', 'statsig') for k in d.get(e, {}) if k != 'default')\n"
             "print(len(keys), len(set(k for k, _ in keys)), sum(1 for e in ('ratt','pin','statsig') if 'default' in "
             "d.get(e, {})))",
             TELEMETRY_TOML});
    EXPECT_EQ(python.out, std::to_string(expected.size()) + " " + std::to_string(expected.size()) + " 1\n");
}

class TelemetryManager : public TelemetryManagerFixture {};

// Events logged from several threads before processing starts must be kept, must not be sent
// early, and must come out with each thread's own order intact.
TEST_F(TelemetryManager, EventsBeforeResumeArriveAfterItInTaskLockOrder) {
    auto& m = make();
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&m, t] {
            // The sequence encodes thread and position: 20007 is event 7 of thread 2. The check
            // below splits it again with / and % by 10000, which works as long as kEach stays
            // below 10000.
            for (int i = 0; i < kEach; ++i) m.logTelemetryEvent(event("plain.evt.one", t * 10000 + i));
        });
    }
    for (auto& thread : threads) thread.join();
    // Lets any task already on the pool finish, so the zero below means that nothing was sent and
    // not that the pool was slow.
    drainGlobalIo();
    EXPECT_EQ(recorder.size(), 0u);
    m.resumeProcessing();
    ASSERT_TRUE(recorder.waitFor(kThreads * kEach));
    std::vector<int> last(kThreads, -1);
    for (const auto& d : recorder.deliveries()) {
        const int seq = d.event.getParams()["seq"].get<int>();
        // Order is checked within one thread alone; the threads may interleave in any way. The
        // start value -1 lets position 0 pass.
        EXPECT_GT(seq % 10000, last[seq / 10000]);
        last[seq / 10000] = seq % 10000;
    }
}

// Aims at the moment when a drain finds the queue empty and is about to end while another thread
// adds an event. If neither side then took responsibility, that event would stay in the queue.
TEST_F(TelemetryManager, WorkQueuedAsADrainEndsIsStillProcessed) {
    auto& m = make();
    m.resumeProcessing();
    constexpr int kEvents = 400;
    std::atomic<int> delivered{0};
    // Replaces the recorder with a send of random length, below 200 microseconds. The producer
    // pauses for less than 300, so the queue keeps running empty just about when the next event
    // arrives, at a different point each time.
    m.setEndpointSendForTesting("ratt", [&](TelemetryEvent&&) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::random_device{}() % 200));
        ++delivered;
    });
    std::thread producer([&] {
        std::mt19937 random(std::random_device{}());
        for (int i = 0; i < kEvents; ++i) {
            m.logTelemetryEvent(event("plain.evt.one", i));
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
    });
    producer.join();
    // No flush and no further event: the processing task alone must take the last one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (delivered.load() < kEvents && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(delivered.load(), kEvents);
}

TEST_F(TelemetryManager, AnIdleFlushDrainsOnTheCaller) {
    auto& m = make();
    m.resumeProcessing();
    // The worker is kept busy, so the posted task cannot start before flush.
    std::promise<void> release;
    // The blocking closure owns a copy of the shared future, so the wait does not depend on the
    // lifetime of the local variable.
    std::shared_future<void> released = release.get_future().share();
    vel::foundation::getGlobalIoQueue().push(
            vel::foundation::WrappedTask<void()>([released] { released.wait(); }, VEL_SOURCE_LOCATION));
    m.logTelemetryEvent(event("pin.evt.one"));
    m.setSessionId("abc");
    std::vector<vel::foundation::TelemetryMarker> markers;
    // Added after setSessionId and still called, because the marker is queued like an event and
    // raised during the drain. The plain vector needs no lock, since flush runs the handler on
    // this thread.
    onMarker(m, [&](const vel::foundation::TelemetryMarker& marker) { markers.push_back(marker); });
    m.flush();
    ASSERT_EQ(recorder.size(), 1u);
    // The same thread id proves that flush did the work itself instead of waiting for the blocked
    // pool.
    EXPECT_EQ(recorder.deliveries()[0].thread, std::this_thread::get_id());
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].name, "SessionId");
    EXPECT_EQ(markers[0].value, "abc");
    // Must come before the drain below, which would otherwise wait for a worker that is itself
    // waiting for this promise.
    release.set_value();
    drainGlobalIo();
}

// Two things happen in the middle of a drain: a send throws, and a marker handler logs and flushes
// again. The drain must survive the first and must not wait for itself on the second.
TEST_F(TelemetryManager, AFlushInsideAClosureAndAThrowingClosureDoNotStall) {
    auto& m = make();
    m.resumeProcessing();
    std::atomic<int> throwsLeft{1};
    m.setEndpointSendForTesting("pin", [&](TelemetryEvent&& e) {
        // fetch_sub returns the value before the subtraction: the first send sees 1 and throws,
        // the later ones see 0 or less and record. Each test run therefore has exactly one failing
        // send, the event with sequence 1.
        if (throwsLeft.fetch_sub(1) > 0) throw std::runtime_error("sender failed");
        recorder.add("pin", std::move(e));
    });
    // As the assertion handler does on a Fatal report met while draining.
    onMarker(m, [&](const vel::foundation::TelemetryMarker&) {
        m.logTelemetryEvent(event("plain.evt.one", 7));
        m.flush();
    });
    m.logTelemetryEvent(event("pin.evt.one", 1));  // throws
    m.logMarker("fatal", "now");
    m.logTelemetryEvent(event("pin.evt.one", 2));
    ASSERT_TRUE(recorder.waitFor(2));
    drainGlobalIo();
    // The exception is caught around the single task and turned into a report with its text. The
    // failed event is lost and not retried, as the set below shows.
    EXPECT_EQ(asserts.count("Telemetry task failed: sender failed"), 1u);
    // A set, because the order of the event logged by the handler relative to the second pin event
    // is not what is tested.
    std::set<std::string> seen;
    for (const auto& d : recorder.deliveries())
        seen.insert(d.endpoint + std::to_string(d.event.getParams()["seq"].get<int>()));
    EXPECT_EQ(seen, (std::set<std::string>{"ratt7", "pin2"}));
}

// Processing is not resumed here, so the two deliveries can come from the destructor alone: events
// logged early are not lost when the program ends before resuming.
TEST_F(TelemetryManager, DestructionDrainsWhatIsQueued) {
    auto& m = make();
    m.logTelemetryEvent(event("pin.evt.one", 1));
    m.logTelemetryEvent(event("plain.evt.one", 2));
    EXPECT_EQ(connectivity->observers(), 1u);
    // The reference m dangles from here on; what follows may use the recorder and the connectivity
    // object, which outlive the manager.
    manager.reset();
    EXPECT_EQ(recorder.size(), 2u);
    EXPECT_EQ(connectivity->observers(), 0u);
}

// Without the fixture's threads: the child's logger is changed before anything else runs.
TEST(TelemetryManagerConfiguration, AConfigurationThatDoesNotParseEndsTheProcess) {
    // In this style the child runs the test binary afresh instead of continuing from a bare fork,
    // so threads left by earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child shows its log lines on stderr: the FATAL line, then the forced crash.
    EXPECT_DEATH(
            {
                vel::foundation::testing::RecordingServices services;
                services.logger.onLog = [&services] {
                    std::fprintf(stderr, "%s\n", services.logger.lines().back().message.c_str());
                };
                TelemetryManagerV2 bad("QuarnBackgroundService", "[ratt\nnot toml");
            },
            "error loading telemetry configuration: \\[");
}

TEST_F(TelemetryManager, LocalesAndTheCorrelationId) {
    auto& m = make();
    m.resumeProcessing();
    // Read with an empty fallback, so an id the manager had not stored in the configuration would
    // fail the length check. The sender must carry the same id.
    const std::string correlation = config().get<std::string>("telemetry.correlationId", "");
    EXPECT_EQ(correlation.size(), 36u);
    EXPECT_EQ(m.rattSender().getParam(RattParam::Correlation), correlation);
    EXPECT_EQ(m.rattSender().getParam(RattParam::Lang), "en");
    // The change is seen after flush. The second call, without a region part, is reported and
    // ignored, so the language remains "fr" and does not fall back to "en".
    m.setLocale("fr-CA");
    m.setLocale("en");
    m.flush();
    EXPECT_EQ(m.rattSender().getParam(RattParam::Lang), "fr");
    EXPECT_EQ(asserts.count("Invalid locale sent to telemetry [en]"), 1u);
    // Returns the language and the full locale with an underscore in place of the hyphen. A text
    // without a region gives no value instead of a guess.
    EXPECT_EQ(parseCulture("en-US"), std::make_pair(std::string("en"), std::string("en_US")));
    EXPECT_FALSE(parseCulture("en").has_value());
    EXPECT_FALSE(parseCulture("").has_value());
}

// Here make() is not used, so no send is replaced: three events travel through routing and the
// real senders, and the requests are read back from the server.
TEST_F(TelemetryManager, TheShippedConfigurationAgainstTheServices) {
    // Written before the refresh that fetches it. Its key equals the client key set below, and
    // rule_id is what the uploaded exposure must show at the end.
    Quarn::Test::WriteFile(
            sink.dir() + "/statsig.json",
            json{{"key", "k"}, {"gates", {{"abc", {{"value", true}, {"rule_id", "r1"}, {"id_type", "userID"}}}}}}
                    .dump());
    config().set("statsig.clientKey", "k", ConfigScope::App);
    config().set("statsig.initializeUrl", sink.url("/statsig/ok"), ConfigScope::App);
    config().set("statsig.eventUrl", sink.url("/statsig/ok"), ConfigScope::App);
    Singleton<vel::services::config::ConfigLibrary>::create().loadFromFile(vel::services::config::UserId{});
    auto& statsig = Singleton<vel::services::experimentation::StatsigExperimentationSystem>::create(
            R"({"features": [{"name": "abc"}]})");
    auto refreshed = statsig.refreshExperiments();
    ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    statsig.setUserId("u1");
    // The refresh is the single request so far. The wait for four further down builds on this: one
    // refresh and one upload for each endpoint.
    ASSERT_EQ(sink.requests().size(), 1u);

    const std::string text = Quarn::Test::ReadFile(TELEMETRY_TOML);
    // Created through the singleton instead of the fixture's pointer, so it has to be destroyed by
    // hand below; TearDown would not do it.
    auto& m = Singleton<vel::foundation::ITelemetry>::createDerived<TelemetryManagerV2>("QuarnBackgroundService", text);
    m.resumeProcessing();
    m.logTelemetryEvent(TelemetryEvent("boot.sess.strt"));
    m.logTelemetryEvent(TelemetryEvent("boot.sess.stop"));
    TelemetryEvent exposure("statsig::gate_exposure");
    exposure.setParam("gate", "abc");
    exposure.setParam("gateValue", "true");
    m.logTelemetryEvent(exposure);
    m.flush();
    ASSERT_TRUE(sink.waitForRequests(4));
    // Destroying the manager delivers anything still queued, so a duplicate or stray upload would
    // show in the counts that follow.
    Singleton<vel::foundation::ITelemetry>::destroy();

    std::map<std::string, std::vector<std::string>> byPath;
    for (const auto& request : sink.requests()) {
        byPath[request["path"].get<std::string>()].push_back(request["body"].get<std::string>());
    }
    // The size is asserted before the first element is used: a path without requests gives an
    // empty list and stops the test here.
    ASSERT_EQ(byPath["/pin"].size(), 1u);
    EXPECT_NE(byPath["/pin"][0].find("boot.sess.strt"), std::string::npos);
    ASSERT_EQ(byPath["/ratt"].size(), 1u);
    const json ratt = json::parse(byPath["/ratt"][0]);
    ASSERT_EQ(ratt.size(), 1u);
    // The last part of boot.sess.stop arrives as a field of its own in the uploaded record.
    EXPECT_EQ(ratt[0]["s"], "stop");
    ASSERT_EQ(byPath["/statsig/ok/v1/log_event"].size(), 1u);
    const json uploaded = json::parse(byPath["/statsig/ok/v1/log_event"][0]);
    EXPECT_EQ(uploaded["events"][0]["eventName"], "statsig::gate_exposure");
    // The event was logged with a gate and a value but no rule. The "r1" must therefore have been
    // looked up in the gates fetched by the refresh.
    EXPECT_EQ(uploaded["events"][0]["metadata"]["ruleID"], "r1");
    EXPECT_EQ(asserts.countContaining("could not find a route"), 0u);
    // Taken down in the reverse order of creation: the manager went first, then this system, then
    // the configuration library that was there before both.
    Singleton<vel::services::experimentation::StatsigExperimentationSystem>::destroy();
    Singleton<vel::services::config::ConfigLibrary>::destroy();
}

}  // namespace
