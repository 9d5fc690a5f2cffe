#include "GlsSamples.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/content/ContentMessages.h>

#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::gls::test {
namespace {

namespace messaging = vel::foundation::messaging;
using messaging::packBinary;
using messaging::packJson;
using Quarn::Test::ToHex;

template <class M>
std::string binaryOf(const M& value) {
    return packBinary(value).peekUnchecked();
}

template <class M>
std::string jsonOf(const M& value) {
    return packJson(value).peekUnchecked();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(GameLaunchMessages, PinnedForms) {
    const std::string status = binaryOf(GameRunStatus{});
    ASSERT_EQ(status.size(), 74u);
    EXPECT_EQ(ToHex(status.substr(28, 4)), "01000000");
    EXPECT_EQ(ToHex(status), std::string(56, '0') + "01000000" + std::string(84, '0'));
    EXPECT_EQ(jsonOf(GameRunStatus{}),
              R"({"masterTitleId":"","offerKey":{"offerId":"","externalType":0},"slug":"","state":1,"errorCode":0,)"
              R"("processHandle":0,"processId":0,"threadId":0,"exitCode":0,"runElevated":false,"requestSource":0,)"
              R"("rtssInjectedInLauncher":false,"launchErrorTelemetrySent":0,"extraContext":""})");

    EXPECT_EQ(binaryOf(model::gls::LaunchGameInfo{}).size(), 346u);
    const auto launch = nlohmann::ordered_json::parse(jsonOf(model::gls::LaunchGameInfo{}));
    ASSERT_EQ(launch.size(), 49u);
    EXPECT_EQ(launch.begin().key(), "userId");
    EXPECT_EQ((--launch.end()).key(), "launcherCommandLine");
    for (const auto& [key, value] : launch.items()) {
        if (key == "isZelEnabled") {
            EXPECT_EQ(value, true);
        } else if (key == "pemxPort") {
            EXPECT_EQ(value, 3216);
        } else if (value.is_boolean()) {
            EXPECT_EQ(value, false) << key;
        } else if (value.is_number()) {
            EXPECT_EQ(value, 0) << key;
        } else if (value.is_string()) {
            EXPECT_EQ(value, "") << key;
        }
    }

    const std::string request = binaryOf(GepLaunchGameRequest{{}, 0x01020304, 0x05060708});
    ASSERT_EQ(request.size(), 354u);
    EXPECT_EQ(request.substr(0, 346), binaryOf(model::gls::LaunchGameInfo{}));
    EXPECT_EQ(ToHex(request.substr(346)), "0403020108070605");
    EXPECT_EQ(jsonOf(GepLaunchGameRequest{}), R"({"launchGameInfo":)" + jsonOf(model::gls::LaunchGameInfo{}) +
                                                      R"(,"steamProxyIpcPort":0,"egsProxyIpcPort":0})");

    EXPECT_EQ(ToHex(binaryOf(ElevatedGameLaunchToken{"abc", 0, model::gls::GameErrorCode{16}})),
              "0300000000000000"
              "616263"
              "0000000000000000"
              "10000000");
    EXPECT_EQ(ToHex(binaryOf(GepLaunchGameResponse{})), std::string(40, '0'));
    // The error code before the token, unlike in ElevatedGameLaunchToken.
    EXPECT_EQ(ToHex(binaryOf(GepLaunchGameResponse{"", 1, 2})),
              "0000000000000000"
              "01000000"
              "0200000000000000");
    EXPECT_EQ(ToHex(binaryOf(GameLaunchProgressUpdate{})), std::string(24, '0'));
    EXPECT_EQ(ToHex(binaryOf(GameLaunchProgressUpdate{"", 0.5f})), std::string(16, '0') + "0000003f");
    EXPECT_EQ(jsonOf(GameLaunchProgressUpdate{}), R"({"statusText":"","progress":0.0})");
    EXPECT_EQ(ToHex(binaryOf(ResumeGameRequest{})), "01");
    EXPECT_EQ(jsonOf(ResumeGameRequest{}), R"({"isZelEnabled":true})");
    EXPECT_EQ(ToHex(binaryOf(GameLaunchPending{})), std::string(96, '0'));
    EXPECT_EQ(ToHex(binaryOf(RequestExternalLauncherElevatedRelaunch{})), std::string(24, '0'));
    EXPECT_EQ(ToHex(binaryOf(ElevatedLaunchInfoRequest{})), "00000000");
    EXPECT_EQ(ToHex(binaryOf(GepResumeGameRequest{0x0102030405060708ull})), "0807060504030201");
    EXPECT_EQ(binaryOf(GameLaunchPreparing{launchGameInfo()}), binaryOf(launchGameInfo()));
}

// The run status and its six carriers under their own names.
template <class... M>
struct Twins {
    static std::vector<std::string> payloads(const GameRunStatus& status) { return {binaryOf(wrap<M>(status))...}; }
    template <class X>
    static X wrap(const GameRunStatus& status) {
        if constexpr (std::is_same_v<X, GameRunStatus>) {
            return status;
        } else {
            return X{status};
        }
    }
    template <class X>
    static const GameRunStatus& unwrap(const X& record) {
        if constexpr (std::is_same_v<X, GameRunStatus>) {
            return record;
        } else {
            return record.gameRunStatus;
        }
    }
    // Each binary factory reads the payload back to the same status.
    static void decodeEverywhere(const std::string& payload, const GameRunStatus& status) {
        (
                [&] {
                    auto made = messaging::makeMessageFromBinary<M>(payload);
                    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
                    EXPECT_EQ(unwrap(*made.peekUnchecked()->template get<M>()), status)
                            << messaging::detail::ConcreteMessage<M>::kTypeName;
                }(),
                ...);
    }
};

using RunStatusTwins =
        Twins<GameRunStatus, GameStartedSuspendedNotification, GameResumedNotification, ExternalLauncherResult,
              GepGameRunStatus, GepGameStartedSuspendedNotification, GepGameResumedNotification>;

TEST(GameLaunchMessages, RunStatusTwinsShareTheirBytes) {
    for (const GameRunStatus& status : {GameRunStatus{}, runStatus()}) {
        const auto payloads = RunStatusTwins::payloads(status);
        ASSERT_EQ(payloads.size(), 7u);
        for (const std::string& payload : payloads) {
            EXPECT_EQ(ToHex(payload), ToHex(payloads.front()));
            RunStatusTwins::decodeEverywhere(payload, status);
        }
    }
    const std::string flat = jsonOf(runStatus());
    EXPECT_EQ(jsonOf(GepGameRunStatus{runStatus()}), R"({"gameRunStatus":)" + flat + "}");
    const auto notFound = [](std::string_view type) {
        return "[][JSON Parsing failed - provided NVP (gameRunStatus) not found]\nWhile processing <" +
               std::string(type) + ">";
    };
    auto resumed = messaging::makeMessageFromJson<GameResumedNotification>(flat);
    ASSERT_TRUE(resumed.isError());
    EXPECT_EQ(resumed.peekErrorUnchecked(), notFound("vel::domain::messages::gls::GameResumedNotification"));
    auto gep = messaging::makeMessageFromJson<GepGameRunStatus>(flat);
    ASSERT_TRUE(gep.isError());
    EXPECT_EQ(gep.peekErrorUnchecked(), notFound("vel::domain::messages::gls::GepGameRunStatus"));
}

struct Case {
    std::string what;
    std::function<vel::Result<messaging::MessagePtr, std::string>()> decode;
    std::string error;  // empty: decodes
    std::function<void(const messaging::Message&)> check = {};
};

template <class M>
std::function<vel::Result<messaging::MessagePtr, std::string>()> fromJson(std::string json) {
    return [json] { return messaging::makeMessageFromJson<M>(json); };
}

template <class M>
std::function<vel::Result<messaging::MessagePtr, std::string>()> fromBinary(std::string binary) {
    return [binary] { return messaging::makeMessageFromBinary<M>(binary); };
}

std::string assertion(std::string_view what, std::string_view type) {
    return fmt::format("[][rapidjson internal assertion failure: {}]\nWhile processing <{}>", what, type);
}

constexpr std::string_view kLaunchInfoName = "vel::domain::model::gls::LaunchGameInfo";
constexpr std::string_view kOfferKeyName = "vel::domain::model::content::OfferKey";

TEST(GameLaunchMessages, RangesKindsAndErrorChains) {
    const ElevatedLaunchInfo info{"c", offerKey(), "MT", "/x", "", UINT64_MAX, false};
    const std::string infoJson = jsonOf(info);
    const std::string launchJson = jsonOf(model::gls::LaunchGameInfo{});
    const std::string tokenJson = jsonOf(ElevatedGameLaunchToken{});
    const std::string progressJson = jsonOf(GameLaunchProgressUpdate{});
    const std::string statusJson = jsonOf(GameRunStatus{});
    const std::string tokenName = "vel::domain::messages::gls::ElevatedGameLaunchToken";
    const std::string infoName = "vel::domain::messages::gls::ElevatedLaunchInfo";
    const auto tokenIs = [](uint64_t want) {
        return [want](const messaging::Message& m) { EXPECT_EQ(m.get<ElevatedLaunchInfo>()->token, want); };
    };

    const std::vector<Case> cases = {
            {"token 2^64-1 in JSON", fromJson<ElevatedLaunchInfo>(infoJson), "", tokenIs(UINT64_MAX)},
            {"token 2^64-1 in binary", fromBinary<ElevatedLaunchInfo>(binaryOf(info)), "", tokenIs(UINT64_MAX)},
            {"token -1", fromJson<ElevatedLaunchInfo>(replaced(infoJson, "18446744073709551615", "-1")),
             assertion("data_.f.flags & kUint64Flag", infoName)},
            {"token 1.5", fromJson<ElevatedLaunchInfo>(replaced(infoJson, "18446744073709551615", "1.5")),
             assertion("data_.f.flags & kUint64Flag", infoName)},
            {"pemxPort 4294967295",
             fromJson<model::gls::LaunchGameInfo>(
                     replaced(launchJson, R"("pemxPort":3216)", R"("pemxPort":4294967295)")),
             "",
             [](const messaging::Message& m) { EXPECT_EQ(m.get<model::gls::LaunchGameInfo>()->pemxPort, UINT32_MAX); }},
            {"pemxPort 4294967296",
             fromJson<model::gls::LaunchGameInfo>(
                     replaced(launchJson, R"("pemxPort":3216)", R"("pemxPort":4294967296)")),
             assertion("data_.f.flags & kUintFlag", kLaunchInfoName)},
            {"pemxPort -1",
             fromJson<model::gls::LaunchGameInfo>(replaced(launchJson, R"("pemxPort":3216)", R"("pemxPort":-1)")),
             assertion("data_.f.flags & kUintFlag", kLaunchInfoName)},
            {"userId -1", fromJson<model::gls::LaunchGameInfo>(replaced(launchJson, R"("userId":0)", R"("userId":-1)")),
             assertion("data_.f.flags & kUint64Flag", kLaunchInfoName)},
            {"errorCode -2147483648",
             fromJson<ElevatedGameLaunchToken>(replaced(tokenJson, R"("errorCode":0)", R"("errorCode":-2147483648)")),
             "",
             [](const messaging::Message& m) {
                 EXPECT_EQ(m.get<ElevatedGameLaunchToken>()->errorCode, model::gls::GameErrorCode{INT32_MIN});
             }},
            {"errorCode 2147483648",
             fromJson<ElevatedGameLaunchToken>(replaced(tokenJson, R"("errorCode":0)", R"("errorCode":2147483648)")),
             assertion("data_.f.flags & kIntFlag", tokenName)},
            {"runElevated 1",
             fromJson<GameRunStatus>(replaced(statusJson, R"("runElevated":false)", R"("runElevated":1)")),
             assertion("IsBool()", "vel::domain::messages::gls::GameRunStatus")},
            {"state 2.0", fromJson<GameRunStatus>(replaced(statusJson, R"("state":1)", R"("state":2.0)")),
             assertion("data_.f.flags & kIntFlag", "vel::domain::messages::gls::GameRunStatus")},
            {"isZelEnabled 0", fromJson<ResumeGameRequest>(R"({"isZelEnabled":0})"),
             assertion("IsBool()", "vel::domain::messages::gls::ResumeGameRequest")},
            {"empty ResumeGameRequest", fromBinary<ResumeGameRequest>(""),
             "[][Binary input declares 1 bytes with only 0 bytes remaining]\nWhile processing "
             "<vel::domain::messages::gls::ResumeGameRequest>"},
            {"requestSource as a name",
             fromJson<RequestExternalLauncherElevatedRelaunch>(R"({"commandLine":"","requestSource":"SteamLauncher"})"),
             assertion("data_.f.flags & kIntFlag",
                       "vel::domain::messages::gls::RequestExternalLauncherElevatedRelaunch")},
            {"progress 1", fromJson<GameLaunchProgressUpdate>(replaced(progressJson, "0.0", "1")), "",
             [](const messaging::Message& m) { EXPECT_EQ(m.get<GameLaunchProgressUpdate>()->progress, 1.0f); }},
            {"progress \"0.5\"", fromJson<GameLaunchProgressUpdate>(replaced(progressJson, "0.0", "\"0.5\"")),
             assertion("IsNumber()", "vel::domain::messages::gls::GameLaunchProgressUpdate")},
            {"offerKey without externalType",
             fromJson<ElevatedLaunchInfo>(replaced(infoJson, R"(,"externalType":-3)", "")),
             fmt::format("[][JSON Parsing failed - provided NVP (externalType) not found]\nWhile processing <{}> in "
                         "<{}()>",
                         kOfferKeyName, infoName)},
            {"no offerKey", fromJson<ElevatedLaunchInfo>(replaced(infoJson, R"("offerKey":)", R"("offerKeys":)")),
             "[][JSON Parsing failed - provided NVP (offerKey) not found]\nWhile processing <" + infoName + ">"},
            {"nested launch record without a key",
             fromJson<GepLaunchGameRequest>(replaced(jsonOf(GepLaunchGameRequest{}), R"("rtpCode":"",)", "")),
             fmt::format("[][JSON Parsing failed - provided NVP (rtpCode) not found]\nWhile processing <{}> in "
                         "<vel::domain::messages::gls::GepLaunchGameRequest()>",
                         kLaunchInfoName)},
            {"request data of a pending launch without a key",
             fromJson<GameLaunchPending>(replaced(jsonOf(GameLaunchPending{}), R"("param2":"",)", "")),
             "[][JSON Parsing failed - provided NVP (param2) not found]\nWhile processing "
             "<vel::domain::model::ownership::RequestData> in <vel::domain::messages::gls::GameLaunchPending()>"},
            {"not an object", fromJson<GepReady>("7"),
             "Failed to unpack vel::domain::messages::gls::GepReady: [rapidjson internal assertion failure: "
             "IsObject()]"},
    };
    for (const Case& c : cases) {
        auto made = c.decode();
        if (c.error.empty()) {
            ASSERT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
            if (c.check) c.check(*made.peekUnchecked());
        } else {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
        }
    }
}

template <class M>
void everyPrefixIsShort(const M& value) {
    const std::string full = binaryOf(value);
    for (size_t length = 0; length < full.size(); ++length) {
        auto made = messaging::makeMessageFromBinary<M>(full.substr(0, length));
        ASSERT_TRUE(made.isError()) << messaging::detail::ConcreteMessage<M>::kTypeName << " " << length;
        EXPECT_NE(made.peekErrorUnchecked().find("Binary input declares "), std::string::npos)
                << made.peekErrorUnchecked();
    }
    // Bytes after the last member are left unread.
    auto made = messaging::makeMessageFromBinary<M>(full + std::string(8, '\xff'));
    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
}

TEST(GameLaunchMessages, EveryPrefixOfAPayloadIsShortInput) {
    everyPrefixIsShort(runStatus());
    everyPrefixIsShort(GameResumedNotification{runStatus()});
    everyPrefixIsShort(ResumeGameRequest{});
    everyPrefixIsShort(launchGameInfo());
    everyPrefixIsShort(ElevatedLaunchInfoRequest{7});
    everyPrefixIsShort(ElevatedLaunchInfo{"c", offerKey(), "MT", "/x", "-y", 5, true});
    everyPrefixIsShort(ElevatedGameLaunchToken{"abc", 0, model::gls::GameErrorCode{16}});
    everyPrefixIsShort(GepReady{"MT", 1, 2, model::gls::GameErrorCode{3}});
    everyPrefixIsShort(RequestElevatedGameLaunch{"MT", offerKey(), "-x"});
    everyPrefixIsShort(RequestExternalLauncherElevatedRelaunch{"cmd", ownership::RequestSource::EgsLauncher});
    everyPrefixIsShort(GepLaunchGameRequest{launchGameInfo(), 1, 2});
    everyPrefixIsShort(GepResumeGameRequest{9});
    everyPrefixIsShort(GepLaunchGameResponse{"MT", -1, 2});
    everyPrefixIsShort(GameLaunchProgressUpdate{"x", 0.25f});
    everyPrefixIsShort(GameLaunchPending{"arg", requestData()});
    everyPrefixIsShort(GameLaunchPreparing{launchGameInfo()});

    // A text length larger than what is left fails without reading past the payload.
    std::string token = binaryOf(ElevatedGameLaunchToken{"abc", 0, {}});
    token[0] = '\x40';
    auto made = messaging::makeMessageFromBinary<ElevatedGameLaunchToken>(token);
    ASSERT_TRUE(made.isError());
    EXPECT_NE(made.peekErrorUnchecked().find("Binary input declares too many container elements"), std::string::npos)
            << made.peekErrorUnchecked();
}

// Every carrier writes the one offer key form at the place of its member.
TEST(GameLaunchMessages, OneOfferKeyFormInEveryCarrier) {
    const model::content::OfferKey key{model::OfferId("OFR.77"), 13};
    const std::string form = binaryOf(content::InstallUpdated{{key}, {}, {}}).substr(8, 12 + 6);
    EXPECT_EQ(ToHex(form),
              "0600000000000000"
              "4f46522e3737"
              "0d000000");
    GameRunStatus status;
    status.offerKey = key;
    model::gls::LaunchGameInfo launch;
    launch.offerKey = key;
    const std::vector<std::pair<std::string, size_t>> carriers = {
            {binaryOf(status), 8},
            {binaryOf(launch), 8 + 15 * 8},
            {binaryOf(ElevatedLaunchInfo{"", key, "", "", "", 0, false}), 8},
            {binaryOf(RequestElevatedGameLaunch{"", key, ""}), 8},
    };
    for (const auto& [payload, at] : carriers) EXPECT_EQ(ToHex(payload.substr(at, form.size())), ToHex(form));
    EXPECT_EQ(jsonOf(RequestElevatedGameLaunch{"", key, ""}),
              R"({"masterTitleId":"","offerKey":{"offerId":"OFR.77","externalType":13},"cmdParams":""})");
}

TEST(GameLaunchMessages, AuthCodeIsASecretButTravelsAsItsText) {
    const model::gls::LaunchGameInfo launch = launchGameInfo();
    std::ostringstream streamed;
    streamed << launch.authCode;
    for (const std::string& line : {fmt::format("launch code=[{}]", launch.authCode), streamed.str()}) {
        EXPECT_EQ(line.find("auth-code"), std::string::npos) << line;
        EXPECT_NE(line.find(foundation::kRedactionMask), std::string::npos) << line;
    }
    EXPECT_NE(jsonOf(launch).find(R"("authCode":"auth-code-secret")"), std::string::npos);
    EXPECT_NE(binaryOf(launch).find("auth-code-secret"), std::string::npos);
}

}  // namespace
}  // namespace vel::domain::messages::gls::test
