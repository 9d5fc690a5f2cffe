// The PIN document: its keys and text as python's json module reads and writes them, the
// diagnostics of authenticated events, and the setters' entries.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/FixedClock.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/PinTelemetrySenderV2.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace vel::services::telemetry;
using vel::foundation::TelemetryEvent;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::utils::Singleton;

// 2024-03-05 07:08:09.987654 UTC, in microseconds.
constexpr int64_t kStamp = 1709622489987654;

// Reads the document with json.loads and writes it back the way the sender must have.
constexpr const char* kPythonCheck = R"(
import json, sys
text = sys.stdin.read()
o = json.loads(text)
same = text == json.dumps(o, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
ctx = o['contexts'][0]
ev = ctx['events'][0]
print(json.dumps({'same': same, 'top': sorted(o), 'context': sorted(ctx), 'event': sorted(ev),
                  'core': sorted(ev['core']), 'custom': ev['core']['custom'], 'doc': o}))
)";

class PinPayload : public ::testing::Test {
protected:
    void SetUp() override {
        Singleton<vel::config::ConfigSystem>::create();
        Singleton<vel::IClock>::createDerived<vel::foundation::testing::FixedClock>(kStamp);
        // No network and no files: the table and the document only.
        config().set("telemetry.pin.url", "http://127.0.0.1:9/pin", vel::config::ConfigScope::App);
        config().set("telemetry.pin.offlineSaveEnabled", false, vel::config::ConfigScope::App);
        sender.init({"1.2.3-4-abcdef012", "QuarnBackgroundService", "en_US", false});
    }
    void TearDown() override {
        Singleton<vel::IClock>::destroy();
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    static vel::config::ConfigSystem& config() { return Singleton<vel::config::ConfigSystem>::getMutable(); }

    PinParams params() const {
        PinParams copy;
        for (int32_t i = 0; i < static_cast<int32_t>(kPinParamCount); ++i) {
            copy.setParam(static_cast<Param>(i), sender.getParam(static_cast<Param>(i)));
        }
        return copy;
    }

    static TelemetryEvent bootEvent(bool authenticated) {
        TelemetryEvent event("boot.sess.strt");
        event.setParam("reason", "user");
        event.timestamp = kStamp;
        event.authenticated = authenticated;
        return event;
    }

    nlohmann::json checked(const TelemetryEvent& event, uint64_t sequence) const {
        auto text = serializePinDocument(params(), event, sequence);
        EXPECT_TRUE(text.isOk());
        const auto python = Quarn::Test::RunPython(kPythonCheck, {}, text.peekUnchecked());
        EXPECT_TRUE(python.ok()) << python.err;
        return nlohmann::json::parse(python.out);
    }

    vel::foundation::testing::RecordingServices services;
    AssertRecorder asserts;
    PinTelemetrySenderV2 sender;
};

TEST_F(PinPayload, TheDocumentRightAfterInit) {
    const auto seen = checked(bootEvent(false), 1);
    EXPECT_TRUE(seen["same"].get<bool>());
    EXPECT_EQ(seen["top"], nlohmann::json({"contexts", "entity_type", "et", "loc", "plat", "rel", "taxv", "tid", "tidt",
                                           "ts_post", "v"}));
    EXPECT_EQ(seen["context"], nlohmann::json({"c_delta", "events"}));
    EXPECT_EQ(seen["event"], nlohmann::json({"core", "reason"}));
    EXPECT_EQ(seen["core"], nlohmann::json({"custom", "en", "offline", "s", "ts_event"}));
    EXPECT_EQ(seen["custom"], nlohmann::json({{"base", 0},
                                              {"base_installed", 0},
                                              {"entitled", 0},
                                              {"installed", 0},
                                              {"pdlc", 0},
                                              {"pdlc_installed", 0},
                                              {"spa_version", "unknown"}}));
    const auto& doc = seen["doc"];
    EXPECT_EQ(doc["ts_post"], "2024-03-05T07:08:09");
    EXPECT_EQ(doc["entity_type"], "player");
    EXPECT_EQ(doc["et"], "client_desktop");
    EXPECT_EQ(doc["plat"], "mac");
    EXPECT_EQ(doc["rel"], "prod");
    EXPECT_EQ(doc["taxv"], "2.0");
    EXPECT_EQ(doc["tid"], "korvo_tessil");
    EXPECT_EQ(doc["tidt"], "service");
    EXPECT_EQ(doc["v"], "1.2.3-4-abcdef012");
    EXPECT_EQ(doc["loc"], "en_US");
    const auto& event = doc["contexts"][0]["events"][0];
    EXPECT_EQ(doc["contexts"][0]["c_delta"], false);
    EXPECT_EQ(event["reason"], "user");
    EXPECT_EQ(event["core"]["en"], "boot.sess.strt");
    EXPECT_EQ(event["core"]["ts_event"], "2024-03-05T07:08:09.987");
    EXPECT_EQ(event["core"]["s"], 1);
    EXPECT_EQ(event["core"]["offline"], false);
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(PinPayload, AnAuthenticatedEventReportsWhatIsMissing) {
    const auto seen = checked(bootEvent(true), 2);
    EXPECT_TRUE(seen["same"].get<bool>());
    EXPECT_FALSE(seen["doc"]["contexts"][0].contains("pidm"));
    const struct {
        vel::foundation::AssertLevel level;
        const char* condition;
        std::string message;
    } expected[] = {
            {vel::foundation::AssertLevel::Warning, "kUnconditionalAssert",
             "Missing custom header on Pinv2 Event, Param=[22] event=[boot.sess.strt]"},
            {vel::foundation::AssertLevel::Error,
             "(not telemetryEvent.isAuthenticated) || (not params.getParam(Param::UserId).is<std::monostate>())",
             "PinV2 userId is missing on an authenticated event=[boot.sess.strt]"},
            {vel::foundation::AssertLevel::Warning, "(not telemetryEvent.isAuthenticated)",
             "PinV2 missing required session header param=[4] event=[boot.sess.strt]"},
            {vel::foundation::AssertLevel::Warning, "(not telemetryEvent.isAuthenticated)",
             "PinV2 missing required session header param=[10] event=[boot.sess.strt]"},
    };
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), std::size(expected));
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].level, expected[i].level) << i;
        EXPECT_EQ(reports[i].condition, expected[i].condition) << i;
        EXPECT_EQ(reports[i].message, expected[i].message) << i;
    }
}

TEST_F(PinPayload, TheSettersFillTheirEntries) {
    sender.setEntitlementsInfo({1, 2, 3, 4, 5, 6});
    sender.setFriendsInfo({-1, 7});
    sender.setSessionId("session-1");
    sender.setAppMode("service");
    sender.setSpaVersion("spa-9");
    sender.setPersonaeInfo({"user-1", "persona-1", "premium", "active", "1700000000"});
    TelemetryEvent event = bootEvent(true);
    event.setParam("core", "refused");
    event.setParam("custom", "kept");
    event.setParam("ts_post", "kept too");
    event.offline = true;
    const auto seen = checked(event, 3);
    EXPECT_TRUE(seen["same"].get<bool>());
    EXPECT_EQ(seen["custom"], nlohmann::json({{"entitled", 1},
                                              {"installed", 2},
                                              {"base", 3},
                                              {"pdlc", 4},
                                              {"base_installed", 5},
                                              {"pdlc_installed", 6},
                                              {"friend_total", 4294967295u},
                                              {"friends_online", 7},
                                              {"spa_version", "spa-9"},
                                              {"app_mode", "service"}}));
    const auto& doc = seen["doc"];
    EXPECT_EQ(doc["sid"], "session-1");
    EXPECT_EQ(doc["subs"], "premier");
    const auto& context = doc["contexts"][0];
    EXPECT_EQ(context["pidt"], "uid");
    EXPECT_EQ(context["pid"], "persona-1");
    EXPECT_EQ(context["pidm"], nlohmann::json({{"ostrel", "user-1"}}));
    const auto& out = context["events"][0];
    EXPECT_EQ(out["custom"], "kept");
    EXPECT_EQ(out["ts_post"], "kept too");
    EXPECT_EQ(out["core"]["offline"], true);
    EXPECT_EQ(out["core"]["s"], 3);
    // Nothing is missing now; only the reserved key is reported.
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "PinV2 event parameter uses a reserved key [core]");

    const struct {
        const char* status;
        const char* level;
        const char* subs;
    } subscriptions[] = {{"active", "premium", "premier"},
                         {"active", "standard", "basic"},
                         {"expired", "premium", "non-subscriber"},
                         {"Active", "premium", "non-subscriber"},
                         {"", "", "non-subscriber"}};
    for (const auto& s : subscriptions) {
        sender.setPersonaeInfo({"u", "p", s.level, s.status, ""});
        EXPECT_EQ(sender.getParam(Param::Subs), ParamValue(std::string(s.subs))) << s.status << "/" << s.level;
    }
    // An empty user id is a text: "pidm" stays, with an empty "ostrel", and no user-id report.
    asserts.clear();
    sender.setPersonaeInfo({"", "", "", "", ""});
    EXPECT_EQ(createPinDocument(params(), bootEvent(true), 4)["contexts"][0]["pidm"], nlohmann::json({{"ostrel", ""}}));
    EXPECT_EQ(asserts.countContaining("userId is missing"), 0u);
    // An empty value removes it.
    sender.setParam(Param::UserId, ParamValue());
    EXPECT_FALSE(createPinDocument(params(), bootEvent(false), 5)["contexts"][0].contains("pidm"));
}

TEST_F(PinPayload, EmptyCustomIsNullAndOutOfRangeParametersAreReported) {
    for (Param param : {Param::Entitled, Param::Installed, Param::Base, Param::BaseInstalled, Param::Pdlc,
                        Param::PdlcInstalled, Param::SpaVersion}) {
        sender.setParam(param, ParamValue());
    }
    EXPECT_TRUE(
            createPinDocument(params(), bootEvent(false), 1)["contexts"][0]["events"][0]["core"]["custom"].is_null());

    EXPECT_EQ(convertToParameterName(static_cast<Param>(23)), "custom_unknown");
    EXPECT_EQ(convertToParameterName(Param::UserId), "ostrel");
    sender.setParam(static_cast<Param>(23), "x");
    EXPECT_EQ(sender.getParam(static_cast<Param>(-1)), ParamValue());
    EXPECT_EQ(asserts.count("The pin telemetry v2 parameter could not be found, param value: 23"), 1u);
    EXPECT_EQ(asserts.count("Attempted to set a param out of range [23]"), 1u);
    EXPECT_EQ(asserts.count("Attempted to get a param out of range [-1]"), 1u);
}

TEST_F(PinPayload, EveryDocumentGoesToThePrivateAutomationLog) {
    Quarn::Test::TempDir dir;
    vel::PlatformUtils::setSpecialPathOverrides({{vel::foundation::SpecialDirectory::Shared, dir.path()}});
    const std::string path = vel::PlatformUtils::getDevConfigFilePath("telemetry_pin_QuarnBackgroundService.txt");
    ASSERT_FALSE(path.empty());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    config().set("telemetry.pin.log", true, vel::config::ConfigScope::App);
    PinTelemetrySenderV2 logging;
    logging.init({"1.2.3-4-abcdef012", "QuarnBackgroundService", "en_US", false});
    logging.sendEvent(bootEvent(false));
    logging.sendEvent(bootEvent(false));
    vel::PlatformUtils::setSpecialPathOverrides({});
    EXPECT_EQ(logging.eventCount(), 2u);
    const std::string text = Quarn::Test::ReadFile(path);
    ASSERT_EQ(text.substr(0, 1), "\n");
    const size_t second = text.find('\n', 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text.substr(1, second - 1))["contexts"][0]["events"][0]["core"]["s"], 1);
    EXPECT_EQ(nlohmann::json::parse(text.substr(second + 1))["contexts"][0]["events"][0]["core"]["s"], 2);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Sending is off: each event says so and nothing is kept.
    size_t disabled = 0;
    for (const auto& line : services.logger.lines()) disabled += line.message == "PinV2 send disabled, ignoring events";
    EXPECT_EQ(disabled, 2u);
    EXPECT_EQ(logging.sharedState()->offlineStore.size(), 0u);
}

}  // namespace
