#include "ApplicationSamples.h"

#include <vel/domain/messagecore/Pack.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::domain::messages::application::test {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using Quarn::Test::ToHex;

const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kNs = "vel::domain::messages::application::";

std::string zeros(size_t bytes) { return std::string(bytes * 2, '0'); }

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(ApplicationMessages, PinnedForms) {
    const auto ours = ourForms();
    const auto hex = [&](const char* name) { return ToHex(ours.at(name).binary); };
    EXPECT_EQ(hex("ExternalAction"), zeros(201));
    EXPECT_EQ(hex("ExternalGameLaunchRequest"), zeros(117));
    EXPECT_EQ(hex("PoppedExternalActions"), zeros(8));
    EXPECT_EQ(ours.at("PoppedExternalActions").json, R"({"actions":[]})");
    EXPECT_EQ(hex("PoppedExternalActions.one"), "01" + zeros(7 + 201));
    EXPECT_EQ(ours.at("PoppedExternalActions.one").json, R"({"actions":[)" + ours.at("ExternalAction").json + "]}");
    EXPECT_EQ(hex("ShutdownAppSuite"), "01000000");
    EXPECT_EQ(ours.at("ShutdownAppSuite").json, R"({"requestSource":1})");
    EXPECT_EQ(hex("ShutdownClient.uri").substr(0, 8), "06000000");
    EXPECT_EQ(packBinary(ShutdownClient{ShutdownOption::ShutdownAndOpenUri, "", ""}).peekUnchecked().size(), 20u);
    EXPECT_EQ(hex("IpcClientConnectionChanged"), "0c00000000000000" + ToHex("QuarnDesktop") + "01");
    EXPECT_EQ(ours.at("IpcClientConnectionChanged").binary.size(), 21u);
    EXPECT_EQ(hex("IpcClientConnectionChanged.empty"), zeros(9));
    EXPECT_EQ(hex("ManualOfflineStatusChanged"), "010300000000");
    EXPECT_EQ(hex("SimulateNoNetwork"), "01");
    EXPECT_EQ(ours.at("SimulateNoNetwork").json, R"({"disableNetwork":true})");
    EXPECT_EQ(hex("ClientPemxPort"), "900c0000");
    EXPECT_EQ(hex("ClientProcessId"), "ffffffff");
    EXPECT_EQ(hex("UserActivity.odd"), "ffffffff");
    EXPECT_EQ(hex("CheckClientRunning"), "00");
    EXPECT_EQ(ours.at("TrustedClockUpdated").json, R"({"trustedTime":{"time_since_epoch":{"count":0}}})");
    // A request built without a status packs 0, never whatever the memory held.
    EXPECT_EQ(hex("ChangeComServerStatusRequest"), "00000000");
    EXPECT_EQ(ours.at("ChangeComServerStatusRequest").json, R"({"status":0})");

    for (const char* name :
         {"ClearLink2QuarnPending", "ExternalActionQueued", "ExternalActionHeldForUpdate", "PopExternalActions",
          "ShutdownBgs", "CrashBgs", "ClientConnected", "ClientDisconnected"}) {
        const Sample& s = ours.at(name);
        EXPECT_EQ(s.binary, "") << name;
        EXPECT_EQ(s.json, "{}") << name;
        // Any payload in binary; any object or array in JSON; never a text without one.
        for (const std::string& payload : {std::string(), std::string("\x01"), std::string(300, '\xff')}) {
            EXPECT_TRUE(s.fromBinary(payload).isOk()) << name;
        }
        for (const std::string payload : {"{}", "[]", R"({"x":[1,{"y":null}]})", "[1,2]"}) {
            EXPECT_TRUE(s.fromJson(payload).isOk()) << name << " " << payload;
        }
        for (const std::string payload : {"", "1", "\"x\""}) {
            auto refused = s.fromJson(payload);
            ASSERT_TRUE(refused.isError()) << name << " " << payload;
            EXPECT_EQ(refused.peekErrorUnchecked(),
                      "Failed to unpack " + kNs + name + ": [" + kAssertion + "IsObject()]");
        }
    }
}

TEST(ApplicationMessages, TextsAndTheirReports) {
    const std::vector<std::string> actionNames = {"None",
                                                  "ClientLaunch",
                                                  "ClientLaunchMigration",
                                                  "GameLaunch",
                                                  "GameInstall",
                                                  "LibraryOpen",
                                                  "StoreOpen",
                                                  "GameUninstall",
                                                  "GameCancelInstall",
                                                  "GamePauseInstall",
                                                  "GameResumeInstall",
                                                  "Link2QuarnRequest",
                                                  "PendingLink2QuarnRequest",
                                                  "InstallThroughDisk",
                                                  "InsertDisk",
                                                  "ProtocolReplay",
                                                  "StoreCheckout"};
    // Each text is taken under a recorder of its own, made before the call.
    const auto check = [](const foundation::testing::AssertRecorder& recorder, std::string_view text,
                          const std::string& expected, const std::string& report, const std::string& label) {
        const auto reports = recorder.reports();
        EXPECT_EQ(text, expected) << label;
        if (report.empty()) {
            EXPECT_TRUE(reports.empty()) << label;
        } else {
            ASSERT_EQ(reports.size(), 1u) << label;
            EXPECT_EQ(reports[0].level, foundation::AssertLevel::Error) << label;
            EXPECT_EQ(reports[0].condition, "kUnconditionalAssert") << label;
            EXPECT_EQ(reports[0].message, report) << label;
        }
    };
    for (int32_t value = -1; value <= 17; ++value) {
        const std::string expected = value >= 0 && value < 17 ? actionNames[static_cast<size_t>(value)] : "Unknown";
        foundation::testing::AssertRecorder fresh;
        check(fresh, toString(static_cast<ExternalActionType>(value)), expected, "", "action " + std::to_string(value));
    }
    struct Case {
        int32_t value;
        const char* expected;
    };
    using Source = ShutdownAppSuite::RequestSource;
    for (const Case& c : std::initializer_list<Case>{{0, "AppRecovery"},
                                                     {1, "ClientUpdateDestaging"},
                                                     {2, "LocalHostService"},
                                                     {3, "TamberMigration"},
                                                     {4, "Invalid"},
                                                     {7, "Invalid"},
                                                     {-1, "Invalid"},
                                                     {INT32_MIN, "Invalid"}}) {
        foundation::testing::AssertRecorder fresh;
        const bool bad = std::string(c.expected) == "Invalid";
        check(fresh, toString(static_cast<Source>(c.value)), c.expected,
              bad ? "Invalid `ShutdownAppSuite::RequestSource` value[" + std::to_string(c.value) + "]" : "",
              "source " + std::to_string(c.value));
    }
    for (const Case& c : std::initializer_list<Case>{{0, "Shutdown"},
                                                     {1, "RestartClient"},
                                                     {2, "RestartClientAndBgs"},
                                                     {3, "RestartAndApplyUpdate"},
                                                     {4, "LaunchBackupUpdater"},
                                                     {5, "GoOffline"},
                                                     {6, "ShutdownAndOpenUri"},
                                                     {7, "Unknown"},
                                                     {-1, "Unknown"}}) {
        foundation::testing::AssertRecorder fresh;
        const bool bad = std::string(c.expected) == "Unknown";
        check(fresh, toString(static_cast<ShutdownOption>(c.value)), c.expected,
              bad ? "Invalid or unhandled ShutdownOption value[" + std::to_string(c.value) + "]" : "",
              "option " + std::to_string(c.value));
    }
}

// The factory's error for each bad input, naming the innermost record and every enclosing one.
TEST(ApplicationMessages, BadInputsFailNamingTheirRecords) {
    const auto ours = ourForms();
    const std::string action = ours.at("ExternalAction").json;
    const std::string popped = R"({"actions":[)" + action + "]}";
    const std::string within = "]\nWhile processing <" + kNs;
    struct Case {
        const char* label;
        Factory factory;
        std::string payload;
        std::string error;
    };
    const auto json = [&](const char* name) { return ours.at(name).fromJson; };
    const auto binary = [&](const char* name) { return ours.at(name).fromBinary; };
    const std::vector<Case> cases = {
            {"action without requiresPreservation", json("ExternalAction"),
             replaced(action, R"(,"requiresPreservation":false)", ""),
             "[][JSON Parsing failed - provided NVP (requiresPreservation) not found" + within + "ExternalAction>"},
            {"action type 3.0", json("ExternalAction"), replaced(action, R"("type":0)", R"("type":3.0)"),
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "ExternalAction>"},
            {"action type past int32", json("ExternalAction"), replaced(action, R"("type":0)", R"("type":2147483648)"),
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "ExternalAction>"},
            {"action platform -1", json("ExternalAction"),
             replaced(action, R"("platformType":0)", R"("platformType":-1)"),
             "[][" + kAssertion + "data_.f.flags & kUintFlag" + within + "ExternalAction>"},
            {"action owner -1", json("ExternalAction"), replaced(action, R"("requestOwner":0)", R"("requestOwner":-1)"),
             "[][" + kAssertion +
                     "data_.f.flags & kUintFlag]\nWhile processing <vel::domain::model::ownership::RequestData> in <" +
                     kNs + "ExternalAction()>"},
            {"catalog id index 6", json("ExternalAction"),
             replaced(action, R"("anyCatalogIds":[])",
                      R"("anyCatalogIds":[{"mVariant":{"index":6,"type":"x","data":"y"}}])"),
             "[][Invalid 'index' selector when deserializing std::variant]\nWhile processing "
             "<vel::domain::model::AnyCatalogId> in <" +
                     kNs + "ExternalAction()>"},
            {"catalog id index -1", json("ExternalAction"),
             replaced(action, R"("anyCatalogIds":[])",
                      R"("anyCatalogIds":[{"mVariant":{"index":-1,"type":"x","data":"y"}}])"),
             "[][Error traversing variant during load]\nWhile processing <vel::domain::model::AnyCatalogId> in <" +
                     kNs + "ExternalAction()>"},
            {"actions missing", json("PoppedExternalActions"), R"({"other":[]})",
             "[][JSON Parsing failed - provided NVP (actions) not found" + within + "PoppedExternalActions>"},
            {"actions an object", json("PoppedExternalActions"), R"({"actions":{}})",
             "[][" + kAssertion + "IsArray()" + within + "PoppedExternalActions>"},
            {"actions a number", json("PoppedExternalActions"), R"({"actions":1})",
             "[][" + kAssertion + "IsObject()" + within + "PoppedExternalActions>"},
            {"popped element without a member", json("PoppedExternalActions"),
             replaced(popped, R"("protocolUrl":"",)", ""),
             "[][JSON Parsing failed - provided NVP (protocolUrl) not found" + within + "ExternalAction> in <" + kNs +
                     "PoppedExternalActions()>"},
            {"popped count 2^64-1", binary("PoppedExternalActions"), std::string(8, '\xff') + std::string(201, '\0'),
             "[][Binary input declares too many container elements" + within + "PoppedExternalActions>"},
            {"launch request offer key", json("ExternalGameLaunchRequest"),
             replaced(ours.at("ExternalGameLaunchRequest").json, R"("externalType":0)", R"("externalType":"0")"),
             "[][" + kAssertion + "data_.f.flags & kIntFlag]\nWhile processing " +
                     "<vel::domain::model::content::OfferKey> in <" + kNs + "ExternalGameLaunchRequest()>"},
            {"clear request empty", binary("ClearLink2QuarnPendingRequest"), "",
             "[][Binary input declares 1 bytes with only 0 bytes remaining" + within +
                     "ClearLink2QuarnPendingRequest>"},
            {"clear request 1", json("ClearLink2QuarnPendingRequest"), R"({"requestCameFromLink2Quarn":1})",
             "[][" + kAssertion + "IsBool()" + within + "ClearLink2QuarnPendingRequest>"},
            {"suite source text", json("ShutdownAppSuite"), R"({"requestSource":"1"})",
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "ShutdownAppSuite>"},
            {"client without uri", json("ShutdownClient"), R"({"option":0,"requestSource":""})",
             "[][JSON Parsing failed - provided NVP (postShutdownUri) not found" + within + "ShutdownClient>"},
            {"client option 2.0", json("ShutdownClient"), R"({"option":2.0,"requestSource":"","postShutdownUri":""})",
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "ShutdownClient>"},
            {"client source a number", json("ShutdownClient"), R"({"option":2,"requestSource":1,"postShutdownUri":""})",
             "[][" + kAssertion + "IsString()" + within + "ShutdownClient>"},
            {"client name too long", binary("IpcClientConnectionChanged"), std::string("\x0c\0\0\0\0\0\0\0", 8) + "abc",
             "[][Binary input declares too many container elements" + within + "IpcClientConnectionChanged>"},
            {"client name past the bytes left", binary("IpcClientConnectionChanged"),
             std::string("\x05\0\0\0\0\0\0\0", 8) + "abc",
             "[][Binary input declares 5 bytes with only 3 bytes remaining" + within + "IpcClientConnectionChanged>"},
            {"process id -1", json("ClientProcessId"), R"({"processId":-1})",
             "[][" + kAssertion + "data_.f.flags & kUintFlag" + within + "ClientProcessId>"},
            {"running 0", json("ClientRunningStatus"), R"({"running":0})",
             "[][" + kAssertion + "IsBool()" + within + "ClientRunningStatus>"},
            {"running empty", binary("ClientRunningStatus"), "",
             "[][Binary input declares 1 bytes with only 0 bytes remaining" + within + "ClientRunningStatus>"},
            {"activity past int32", json("UserActivity"), R"({"status":2147483648})",
             "[][" + kAssertion + "data_.f.flags & kIntFlag" + within + "UserActivity>"},
            {"com status -1", json("ChangeComServerStatusRequest"), R"({"status":-1})",
             "[][" + kAssertion + "data_.f.flags & kUintFlag" + within + "ChangeComServerStatusRequest>"},
            {"offline five bytes", binary("ManualOfflineStatusChanged"), std::string("\x01\x03\0\0\0", 5),
             "[][Binary input declares 1 bytes with only 0 bytes remaining" + within + "ManualOfflineStatusChanged>"},
            {"simulate 1", json("SimulateNoNetwork"), R"({"disableNetwork":1})",
             "[][" + kAssertion + "IsBool()" + within + "SimulateNoNetwork>"},
            {"clock count 1.5", json("TrustedClockUpdated"), R"({"trustedTime":{"time_since_epoch":{"count":1.5}}})",
             "[][" + kAssertion + "data_.f.flags & kInt64Flag" + within + "TrustedClockUpdated>"},
            {"clock not an object", json("TrustedClockUpdated"), R"({"trustedTime":1})",
             "[][" + kAssertion + "IsObject()" + within + "TrustedClockUpdated>"},
            {"clock without count", json("TrustedClockUpdated"), R"({"trustedTime":{"time_since_epoch":{}}})",
             "[][JSON Parsing failed - provided NVP (count) not found" + within + "TrustedClockUpdated>"},
    };
    for (const Case& c : cases) {
        auto made = c.factory(c.payload);
        ASSERT_TRUE(made.isError()) << c.label;
        EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.label;
    }
}

TEST(ApplicationMessages, ReadersTakeAnyOrderExtraMembersAndTrailingBytes) {
    auto reversed = unpackJson<ManualOfflineStatusChanged>(R"({"x":1,"forced":true,"cause":-7,"goOffline":false})");
    ASSERT_TRUE(reversed.isOk()) << reversed.peekErrorUnchecked();
    EXPECT_EQ(reversed.peekUnchecked(), (ManualOfflineStatusChanged{false, static_cast<OfflineCause>(-7), true}));
    auto seven = unpackBinary<ManualOfflineStatusChanged>(std::string("\x00\x05\0\0\0\x01\xff", 7));
    ASSERT_TRUE(seven.isOk()) << seven.peekErrorUnchecked();
    EXPECT_EQ(seven.peekUnchecked(), (ManualOfflineStatusChanged{false, static_cast<OfflineCause>(5), true}));
    auto visible = unpackBinary<ClientVisibilityChanged>(std::string("\x01\x00", 2));
    ASSERT_TRUE(visible.isOk());
    EXPECT_TRUE(visible.peekUnchecked().isVisible);

    // An action's members in reverse order, with one unknown, read the same.
    const ExternalAction full = fullAction();
    const std::string json = packJson(full).peekUnchecked();
    auto parsed = Quarn::Test::RunPython(
            "import json, sys\nd = json.loads(sys.stdin.read())\nd['unknown'] = [1]\n"
            "print(json.dumps(dict(reversed(list(d.items()))), separators=(',', ':')))\n",
            {}, json);
    ASSERT_TRUE(parsed.ok()) << parsed.err;
    auto fromReversed = unpackJson<ExternalAction>(parsed.out);
    ASSERT_TRUE(fromReversed.isOk()) << fromReversed.peekErrorUnchecked();
    EXPECT_EQ(fromReversed.peekUnchecked(), full);
    // An odd kind and platform travel unchanged.
    EXPECT_EQ(toString(full.type), "StoreCheckout");
    auto odd = unpackBinary<ExternalAction>(packBinary(oddAction()).peekUnchecked());
    ASSERT_TRUE(odd.isOk());
    EXPECT_EQ(static_cast<int32_t>(odd.peekUnchecked().type), -1);
    EXPECT_EQ(static_cast<uint32_t>(odd.peekUnchecked().platformType), 6u);
    EXPECT_EQ(toString(odd.peekUnchecked().type), "Unknown");
}

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ApplicationMessages, AQueueDeclaringAnActionPerByteFailsWithoutMakingThem) {
    // 3.5 MiB of zeros whose count claims as many actions as there are bytes: the count passes the
    // element budget, each zero-filled action reads, and the bytes end long before the count.
    const size_t size = 3.5 * 1024 * 1024;
    std::string payload(size, '\0');
    for (size_t i = 0; i < 8; ++i) payload[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    const long before = peakKilobytes();
    auto made = foundation::messaging::makeMessageFromBinary<PoppedExternalActions>(payload);
    const long grown = peakKilobytes() - before;
    ASSERT_TRUE(made.isError());
    EXPECT_NE(made.peekErrorUnchecked().find("Binary input declares "), std::string::npos) << made.peekErrorUnchecked();
    EXPECT_NE(made.peekErrorUnchecked().find("PoppedExternalActions"), std::string::npos);
    // Made all at once, that many actions would take this much; the sanitizers' shadow memory
    // multiplies what the few thousand real ones take.
    const long declared = static_cast<long>(size * sizeof(ExternalAction) / 1024);
    EXPECT_LT(grown, declared / 4) << grown << " KiB grown; " << declared << " KiB declared";
}

TEST(ApplicationMessages, EveryPrefixOfAGoldenPayloadIsAnError) {
    for (const auto& [name, s] : ourForms()) {
        for (size_t length = 0; length < s.binary.size(); ++length) {
            auto made = s.fromBinary(s.binary.substr(0, length));
            ASSERT_TRUE(made.isError()) << name << " binary " << length;
        }
        for (size_t length = 0; length < s.json.size(); ++length) {
            auto made = s.fromJson(s.json.substr(0, length));
            ASSERT_TRUE(made.isError()) << name << " json " << length;
        }
    }
}

}  // namespace
}  // namespace vel::domain::messages::application::test
