#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/SystemConfigMessages.h>
#include <vel/domain/messages/application/VersionMessages.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messages::application {
namespace {

namespace messaging = vel::foundation::messaging;
using messagecore::test::row;
using messagecore::test::Row;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

const std::vector<std::string> kArguments = {"--start", "with space", "", "\"quoted\"", "back\\slash", "-x=\xc3\xa9"};

std::vector<Row> rows() {
    return {
            row("CheckVersion", CheckVersion{}),
            row("BgsVersionInfo", BgsVersionInfo{}),
            row("BgsVersionInfo.filled", BgsVersionInfo{"1.2.3-456-abcdef0", "production", "/opt/Quarn dir/bin"}),
            row("LaunchAppInfo", LaunchAppInfo{}),
            row("LaunchAppInfo.client", LaunchAppInfo{AppId::DesktopClient, kArguments}),
            row("LaunchAppInfo.unknown", LaunchAppInfo{static_cast<AppId>(-1), {""}}),
            row("MachineSettingUpdated", MachineSettingUpdated{}),
            row("MachineSettingUpdated.luna", MachineSettingUpdated{"machine.lunaProtocol", "a=b&c=\"d\""}),
            row("RefreshSystemConfig", RefreshSystemConfig{}),
            row("RefreshSystemConfig.unknown", RefreshSystemConfig{static_cast<SystemConfigType>(-1)}),
            row("SystemConfigRefreshed", SystemConfigRefreshed{true}),
            row("SystemConfigRefreshed.default", SystemConfigRefreshed{}),
            row("ClearAppCache", ClearAppCache{}),
            row("ClearAppCache.logs", ClearAppCache{true}),
    };
}

// The same rows, on the python side.
constexpr const char* kPythonRows = R"PY(
VERSION = [('version', 's'), ('environment', 's'), ('location', 's')]
LAUNCH = [('appId', 'i'), ('cmdArgs', ('list', 's'))]
SETTING = [('key', 's'), ('newValue', 's')]
ARGS = [b'--start', b'with space', b'', b'"quoted"', b'back\\slash', '-x=\u00e9'.encode()]
def version(v, e, l): return (VERSION, {'version': v, 'environment': e, 'location': l})
ROWS = {
    'CheckVersion': ([], {}),
    'BgsVersionInfo': version(b'', b'', b''),
    'BgsVersionInfo.filled': version(b'1.2.3-456-abcdef0', b'production', b'/opt/Quarn dir/bin'),
    'LaunchAppInfo': (LAUNCH, {'appId': 0, 'cmdArgs': []}),
    'LaunchAppInfo.client': (LAUNCH, {'appId': 2, 'cmdArgs': ARGS}),
    'LaunchAppInfo.unknown': (LAUNCH, {'appId': -1, 'cmdArgs': [b'']}),
    'MachineSettingUpdated': (SETTING, {'key': b'', 'newValue': b''}),
    'MachineSettingUpdated.luna': (SETTING, {'key': b'machine.lunaProtocol', 'newValue': b'a=b&c="d"'}),
    'RefreshSystemConfig': ([('configTypesToRefresh', 'i')], {'configTypesToRefresh': 2}),
    'RefreshSystemConfig.unknown': ([('configTypesToRefresh', 'i')], {'configTypesToRefresh': -1}),
    'SystemConfigRefreshed': ([('succeeded', '?')], {'succeeded': True}),
    'SystemConfigRefreshed.default': ([('succeeded', '?')], {'succeeded': False}),
    'ClearAppCache': ([('sendLogs', '?')], {'sendLogs': False}),
    'ClearAppCache.logs': ([('sendLogs', '?')], {'sendLogs': True}),
}
)PY";

TEST(VersionAndConfigMessagesOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), kPythonRows, {DOMAIN_MESSAGECORE_TEST_DIR},
                                          "vel::domain::messages::application::");
}

TEST(VersionAndConfigMessages, PinnedForms) {
    std::map<std::string, Row> byName;
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    const auto hex = [&](const char* name) { return ToHex(byName.at(name).binary); };
    EXPECT_EQ(hex("CheckVersion"), "");
    EXPECT_EQ(byName.at("CheckVersion").json, "{}");
    EXPECT_EQ(hex("BgsVersionInfo"), std::string(48, '0'));
    EXPECT_EQ(byName.at("BgsVersionInfo").json, R"({"version":"","environment":"","location":""})");
    // An unset appId packs as 0, never as whatever the memory held.
    EXPECT_EQ(hex("LaunchAppInfo"),
              "00000000"
              "0000000000000000");
    EXPECT_EQ(byName.at("LaunchAppInfo").json, R"({"appId":0,"cmdArgs":[]})");
    EXPECT_EQ(hex("LaunchAppInfo.unknown").substr(0, 8), "ffffffff");
    EXPECT_EQ(hex("MachineSettingUpdated"), std::string(32, '0'));
    EXPECT_EQ(hex("RefreshSystemConfig"), "02000000");
    EXPECT_EQ(byName.at("RefreshSystemConfig").json, R"({"configTypesToRefresh":2})");
    EXPECT_EQ(hex("RefreshSystemConfig.unknown"), "ffffffff");
    EXPECT_EQ(hex("SystemConfigRefreshed"), "01");
    EXPECT_EQ(hex("ClearAppCache"), "00");
    EXPECT_EQ(byName.at("ClearAppCache").json, R"({"sendLogs":false})");
}

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string&);

struct LoadCase {
    const char* what;
    Factory factory;
    std::string payload;
    std::string error;  // empty: loads
};

std::string frameError(const std::string& what, const char* type) {
    return "[][" + what + "]\nWhile processing <vel::domain::messages::application::" + type + ">";
}

TEST(VersionAndConfigMessages, LoadsTakeWhatTheirKindsAllow) {
    const std::string assertion = "rapidjson internal assertion failure: ";
    const auto json = [](auto type) { return &messaging::makeMessageFromJson<typename decltype(type)::type>; };
    const auto binary = [](auto type) { return &messaging::makeMessageFromBinary<typename decltype(type)::type>; };
    using Launch = std::type_identity<LaunchAppInfo>;
    using Refresh = std::type_identity<RefreshSystemConfig>;
    using Refreshed = std::type_identity<SystemConfigRefreshed>;
    using Setting = std::type_identity<MachineSettingUpdated>;
    using Version = std::type_identity<BgsVersionInfo>;
    using Check = std::type_identity<CheckVersion>;
    const LoadCase cases[] = {
            {"cmdArgs as an object", json(Launch{}), R"({"appId":0,"cmdArgs":{"a":"b"}})",
             frameError(assertion + "IsArray()", "LaunchAppInfo")},
            {"a number among cmdArgs", json(Launch{}), R"({"appId":0,"cmdArgs":["a",1]})",
             frameError(assertion + "IsString()", "LaunchAppInfo")},
            {"cmdArgs missing", json(Launch{}), R"({"appId":0})",
             frameError("JSON Parsing failed - provided NVP (cmdArgs) not found", "LaunchAppInfo")},
            {"appId a fraction", json(Launch{}), R"({"appId":1.5,"cmdArgs":[]})",
             frameError(assertion + "data_.f.flags & kIntFlag", "LaunchAppInfo")},
            {"appId above the signed range", json(Launch{}), R"({"appId":2147483648,"cmdArgs":[]})",
             frameError(assertion + "data_.f.flags & kIntFlag", "LaunchAppInfo")},
            {"members reordered, one unknown", json(Launch{}), R"({"cmdArgs":["x"],"extra":true,"appId":7})", ""},
            {"an argument count beyond the payload", binary(Launch{}),
             FromHexString("02000000 2100000000000000 0000000000000000"),
             frameError("Binary input declares too many container elements", "LaunchAppInfo")},
            {"an argument longer than the payload", binary(Launch{}),
             FromHexString("02000000 0100000000000000 0900000000000000 61"),
             frameError("Binary input declares 9 bytes with only 1 bytes remaining", "LaunchAppInfo")},
            {"configTypesToRefresh as text", json(Refresh{}), R"({"configTypesToRefresh":"2"})",
             frameError(assertion + "data_.f.flags & kIntFlag", "RefreshSystemConfig")},
            {"bytes after the last field", binary(Refresh{}), FromHexString("01000000 ffff"), ""},
            {"three bytes", binary(Refresh{}), FromHexString("010000"),
             frameError("Binary input declares 4 bytes with only 3 bytes remaining", "RefreshSystemConfig")},
            {"succeeded as 1", json(Refreshed{}), R"({"succeeded":1})",
             frameError(assertion + "IsBool()", "SystemConfigRefreshed")},
            {"a key that is a number", json(Setting{}), R"({"key":1,"newValue":""})",
             frameError(assertion + "IsString()", "MachineSettingUpdated")},
            {"newValue missing", json(Setting{}), R"({"key":"machine.x"})",
             frameError("JSON Parsing failed - provided NVP (newValue) not found", "MachineSettingUpdated")},
            {"version cut short", binary(Version{}), FromHexString("0000000000000000 0000000000000000 00000000"),
             frameError("Binary input declares 8 bytes with only 4 bytes remaining", "BgsVersionInfo")},
            {"no fields, any bytes", binary(Check{}), "\x05", ""},
            {"no fields, an array", json(Check{}), "[]", ""},
            {"no fields, the empty text", json(Check{}), "",
             "Failed to unpack vel::domain::messages::application::CheckVersion: [" + assertion + "IsObject()]"},
    };
    for (const LoadCase& c : cases) {
        auto made = c.factory(c.payload);
        if (c.error.empty()) {
            EXPECT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
        } else {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
        }
    }
    auto launch = messaging::makeMessageFromJson<LaunchAppInfo>(R"({"cmdArgs":["x"],"extra":true,"appId":7})");
    EXPECT_EQ(*launch.peekUnchecked()->get<LaunchAppInfo>(), (LaunchAppInfo{static_cast<AppId>(7), {"x"}}));
    auto refresh = messaging::makeMessageFromBinary<RefreshSystemConfig>(FromHexString("01000000 ffff"));
    EXPECT_EQ(refresh.peekUnchecked()->get<RefreshSystemConfig>()->configTypesToRefresh, SystemConfigType::CloudConfig);
}

}  // namespace
}  // namespace vel::domain::messages::application
