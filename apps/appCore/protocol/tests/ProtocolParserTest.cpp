#include <vel/apps/protocol/ProtocolParser.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::apps::ActionType;
using vel::apps::convertActionType;
using vel::apps::ProtocolAction;
using vel::apps::ProtocolParser;
using vel::domain::messages::application::ExternalActionType;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// The credentials the rows carry; no log line may show one.
const std::vector<std::string> kSecrets = {"SECRETAUTH1", "SECRETPW2", "SECRETTOK3"};

using Ids = std::vector<std::pair<size_t, std::string>>;

Ids idsOf(const ProtocolAction& action) {
    Ids ids;
    for (const auto& id : action.anyCatalogIds) ids.emplace_back(id.type(), id.toString());
    return ids;
}

struct Line {
    LogSeverity severity;
    std::string message;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
    return out << static_cast<int>(line.severity) << ":" << line.message;
}

struct Row {
    std::string url;
    ActionType type;
    Ids ids;
    std::string platform;
    std::string cmdParams;
    bool isTrial;
    std::string externalAppId;
    uint16_t port;
    std::vector<Line> lines;
    std::string authCode;
};

TEST(ProtocolParser, UrlsOfEverySchemeTable) {
    const std::vector<Row> rows = {
            {"TRUE", ActionType::ResumePreservedAction, {}, "", "", false, "", 0, {}, ""},
            {"true?authCode=SECRETAUTH1",
             ActionType::Invalid,
             {},
             "",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unhandled protocol=[]"}},
             ""},
            {"quarndm://anything?authCode=SECRETAUTH1",
             ActionType::Invalid,
             {},
             "",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unhandled protocol=[quarndm]"}},
             "SECRETAUTH1"},
            {"ambrel2:\\\\game\\launch", ActionType::GameLaunch, {}, "Quarn", "", false, "", 0, {}, ""},
            {"ambrel://LaunchGame/a,,b?CommandParams=-x%20y",
             ActionType::GameLaunch,
             {{1, "a"}, {1, ""}, {1, "b"}},
             "Quarn",
             "-x%20y",
             false,
             "",
             0,
             {},
             ""},
            {"AMBREL://launchgame/", ActionType::GameLaunch, {}, "Quarn", "", false, "", 0, {}, ""},
            {"ambrel://library/", ActionType::LibraryOpen, {{1, ""}}, "Quarn", "", false, "", 0, {}, ""},
            {"ambrel://store/checkout?contextType=bundle&id=1",
             ActionType::StoreCheckout,
             {},
             "Quarn",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unsupported contextType=[bundle] for store/checkout, expected OFFER"}},
             ""},
            {"ambrel://store/checkout?id=1,2&authCode=SECRETAUTH1",
             ActionType::StoreCheckout,
             {{2, "1"}, {2, "2"}},
             "Quarn",
             "",
             false,
             "",
             0,
             {},
             "SECRETAUTH1"},
            {"ambrel://Store/offer1", ActionType::StoreOpen, {{1, "offer1"}}, "Quarn", "", false, "", 0, {}, ""},
            {"ambrel://Bogus?authCode=SECRETAUTH1",
             ActionType::Invalid,
             {},
             "Quarn",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unsupported ambrel protocol command=[Bogus]"}},
             "SECRETAUTH1"},
            {"ambrel2://unknown?id=5&contextType=SLUG&trackingId=t",
             ActionType::Invalid,
             {{5, "5"}},
             "Quarn",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unsupported ambrel2 protocol command=[unknown]"}},
             ""},
            {"ambrel2://store/open?id=5,6&contextType=page",
             ActionType::StoreOpen,
             {},
             "Quarn",
             "",
             false,
             "",
             0,
             {},
             ""},
            {"ambrel2://library/open?id=5&contextType=weird&offerIds=7,8&cmdParams=c",
             ActionType::LibraryOpen,
             {{1, "5"}, {1, "7"}, {1, "8"}},
             "Quarn",
             "c",
             false,
             "",
             0,
             {},
             ""},
            {"ambrel2://store/checkout?id=m1,o&contextType=mastertitle",
             ActionType::StoreCheckout,
             {{4, "m1"}, {4, "o"}},
             "Quarn",
             "",
             false,
             "",
             0,
             {},
             ""},
            {"ambrel2://game/launch?id=o1&contextType=Offer&RtpFile=%2Fnowhere",
             ActionType::GameLaunch,
             {{2, "o1"}},
             "Quarn",
             "",
             false,
             "",
             0,
             {},
             ""},
            {"steam2quarn://launchgame/570?isTrial=FALSE&cmdParamsBase64=a%3D&AUTH_PASSWORD=SECRETPW2&platformToken="
             "SECRETTOK3&authCode=SECRETAUTH1&source=s&locale=de",
             ActionType::GameLaunch,
             {},
             "steam",
             "a%3D",
             true,
             "570",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [a%3D], platform [steam], source [s], entitlementSource "
               "[], locale [de], isTrial [true]"}},
             "SECRETAUTH1"},
            {"Steam2Quarn://LaunchGame?isTrial=false",
             ActionType::GameLaunch,
             {},
             "steam",
             "",
             false,
             "",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [], platform [steam], source [], entitlementSource [], "
               "locale [], isTrial [false]"}},
             ""},
            {"epic2quarn://launchgame/1/2?isTrial=0&entitlement_source=SUBSCRIPTION",
             ActionType::GameLaunch,
             {},
             "epic",
             "",
             false,
             "",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [], platform [epic], source [], entitlementSource "
               "[SUBSCRIPTION], locale [], isTrial [false]"}},
             ""},
            {"epic2quarn://launchgame/?isTrial=x",
             ActionType::GameLaunch,
             {},
             "epic",
             "",
             true,
             "",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [], platform [epic], source [], entitlementSource [], "
               "locale [], isTrial [true]"}},
             ""},
            {"epic2quarn://install/abc?platformToken=SECRETTOK3",
             ActionType::Invalid,
             {},
             "epic",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unsupported epic2quarn protocol command=[install/abc]"},
              {LogSeverity::DEBUG,
               "CLI parameters: cmdParams [], platform [epic], source [], entitlementSource [], "
               "locale [], isTrial [false]"}},
             ""},
            {"link2quarn://launchgame/9?platform=Luna&platformToken=SECRETTOK3",
             ActionType::GameLaunch,
             {},
             "Luna",
             "",
             false,
             "9",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [], platform [Luna], entitlementSource [], locale [], isTrial [false]"},
              {LogSeverity::ERROR, "AccessToken is empty when making a Luna request"}},
             ""},
            {"link2quarn://launchgame/9?platform=LUNA&AUTH_PASSWORD=SECRETPW2&cmdParamsBase64=Yg",
             ActionType::GameLaunch,
             {},
             "LUNA",
             "Yg",
             false,
             "9",
             0,
             {{LogSeverity::DEBUG,
               "CLI parameters: cmdParams [Yg], platform [LUNA], entitlementSource [], locale [], isTrial [false]"}},
             ""},
            {"xbox2quarn://launchgame/x1?platformToken=SECRETTOK3&cmdParamsBase64=c&isTrial=1",
             ActionType::GameLaunch,
             {},
             "xbox",
             "c",
             true,
             "x1",
             0,
             {},
             ""},
            {"xbox2quarn://nothing",
             ActionType::Invalid,
             {},
             "xbox",
             "",
             false,
             "",
             0,
             {{LogSeverity::ERROR, "Unsupported xbox2quarn protocol command=[nothing]"}},
             ""},
            {"quarnconnect.microsoft://launch/?port=5000",
             ActionType::Invalid,
             {},
             "xboxApp",
             "",
             false,
             "",
             5000,
             {},
             ""},
            {"quarnconnect.microsoft://LAUNCH?port=5000&version=2",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             5000,
             {},
             ""},
            {"QuarnConnect.Microsoft://launch?port=70000",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             0,
             {},
             ""},
            {"quarnconnect.microsoft://launch?port=65535",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             65535,
             {},
             ""},
            {"quarnconnect.microsoft://launch?port=12x",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             12,
             {},
             ""},
            {"quarnconnect.microsoft://launch?port=x1",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             0,
             {},
             ""},
            {"quarnconnect.microsoft://launch?port=99999999999999999999999",
             ActionType::LaunchQuarnConnect,
             {},
             "xboxApp",
             "",
             false,
             "",
             0,
             {},
             ""},
    };

    RecordingServices services;
    AssertRecorder asserts;
    std::vector<std::string> allLines;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        services.logger.clear();
        const ProtocolParser parser(row.url);
        const ProtocolAction& action = parser.action();
        EXPECT_EQ(action.type, row.type);
        EXPECT_EQ(idsOf(action), row.ids);
        EXPECT_EQ(action.platform, row.platform);
        EXPECT_EQ(action.cmdParams, row.cmdParams);
        EXPECT_EQ(action.isTrial, row.isTrial);
        EXPECT_EQ(action.externalAppId, row.externalAppId);
        EXPECT_EQ(action.port.value(), row.port);
        EXPECT_EQ(action.authCode, row.authCode);
        EXPECT_EQ(action.protocolUrl, row.url);
        std::vector<Line> lines;
        for (const auto& line : services.logger.lines()) {
            lines.push_back({line.severity, line.message});
            allLines.push_back(line.message);
        }
        EXPECT_EQ(lines, row.lines);
    }
    for (const auto& line : allLines)
        for (const auto& secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    // An out-of-range port is the parser's to refuse, not the port type's.
    EXPECT_TRUE(asserts.reports().empty());
}

TEST(ProtocolParser, StoreRelayAndInvitationFields) {
    RecordingServices services;
    {
        const ProtocolParser parser(
                "steam2quarn://launchgame/570?offerId=Game%3A1&cmdParamsBase64=a%3D&source=src&entitlement_source=e"
                "&locale=fr&AUTH_PASSWORD=pw&platformToken=tok&gameInvitePayload=aGk&gameInviteFromUser=42abc");
        const ProtocolAction& action = parser.action();
        EXPECT_EQ(action.offerId, "Game:1");
        EXPECT_EQ(action.cmdParams, "a%3D");
        EXPECT_EQ(action.source, "src");
        EXPECT_EQ(action.entitlementSource, "e");
        EXPECT_EQ(action.locale, "fr");
        EXPECT_EQ(action.authPassword, "pw");
        EXPECT_EQ(action.platformToken, "tok");
        EXPECT_EQ(action.gameInvitePayload, "hi");
        EXPECT_EQ(action.gameInviteFromUserId, 42u);
        EXPECT_EQ(action.gameInvitePlatform, 2);
        EXPECT_TRUE(action.gameInviteInitial);
    }
    const std::vector<std::pair<std::string, uint64_t>> fromUsers = {
            {"abc", 0}, {"007", 7}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}};
    for (const auto& [text, expected] : fromUsers) {
        const ProtocolParser parser("steam2quarn://launchgame/1?gameInviteFromUser=" + text);
        EXPECT_EQ(parser.action().gameInviteFromUserId, expected) << text;
    }

    services.logger.clear();
    const ProtocolParser bad("link2quarn://launchgame/1?platform=STEAM&gameInvitePayload=%40%40&trackingId=t");
    EXPECT_EQ(bad.action().gameInvitePayload, "");
    EXPECT_EQ(bad.action().gameInvitePlatform, 2);
    EXPECT_TRUE(bad.action().gameInviteInitial);
    EXPECT_EQ(bad.action().trackingId, "");  // only ambrel2 slugs take it
    bool logged = false;
    for (const auto& line : services.logger.lines())
        logged |= line.severity == LogSeverity::ERROR &&
                  line.message == "Failed to decode game invite payload: Invalid base64 character found: [%]";
    EXPECT_TRUE(logged);

    const ProtocolParser epic("link2quarn://launchgame/1?platform=epic");
    EXPECT_EQ(epic.action().gameInvitePlatform, 0);
    EXPECT_TRUE(epic.action().gameInviteInitial);
    const ProtocolParser xbox("xbox2quarn://launchgame/1?source=s&offerId=o&AUTH_PASSWORD=p");
    EXPECT_EQ(xbox.action().source, "");
    EXPECT_EQ(xbox.action().offerId, "");
    EXPECT_EQ(xbox.action().authPassword, "");

    const ProtocolParser slug("ambrel2://store/open?id=s1,s2&contextType=slug&trackingId=track&clientPage=p");
    EXPECT_EQ(slug.action().trackingId, "track");
    EXPECT_EQ(slug.action().clientPage, "p");
    EXPECT_EQ(idsOf(slug.action()), (Ids{{5, "s1"}, {5, "s2"}}));
}

TEST(ProtocolParser, QueryPairsAreReadAsTheyStand) {
    RecordingServices services;
    const ProtocolParser parser("ambrel://store/x?a=1&a=2&b= 1 &c=1#d=2&=3&e&f=%2F+\\x&authCode=z");
    const auto& pairs = parser.queryParameters().pairs;
    const vel::KVPs::Pairs expected = {{"a", "2"}, {"b", "1"},      {"c", "1"},       {"d", "2"},
                                       {"e", ""},  {"f", "%2F+/x"}, {"authCode", "z"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(parser.action().authCode, "z");
}

TEST(ProtocolParser, ConvertActionTypeTable) {
    AssertRecorder asserts;
    const std::vector<std::pair<ActionType, ExternalActionType>> mapped = {
            {ActionType::Invalid, ExternalActionType::None},
            {ActionType::GameLaunch, ExternalActionType::GameLaunch},
            {ActionType::LibraryOpen, ExternalActionType::LibraryOpen},
            {ActionType::StoreOpen, ExternalActionType::StoreOpen},
            {ActionType::StoreCheckout, ExternalActionType::StoreCheckout},
    };
    for (const auto& [from, to] : mapped) EXPECT_EQ(convertActionType(from), to);
    EXPECT_TRUE(asserts.reports().empty());

    for (const int32_t value : {5, 6, 7, -1}) {
        asserts.clear();
        EXPECT_EQ(convertActionType(static_cast<ActionType>(value)), ExternalActionType::None);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u) << value;
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Error);
        EXPECT_EQ(reports[0].message, "Missing ExternalActionType for ActionType [" + std::to_string(value) + "]");
    }
}

}  // namespace
