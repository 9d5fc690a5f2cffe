#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace vel::domain::model::ownership;
using vel::domain::model::content::ExternalType;
using vel::domain::model::content::externalTypeFromString;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

std::string flipCase(std::string text) {
    for (char& c : text) {
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
    }
    return text;
}

// Every text of the table, value i at index i, reads back from itself and from its case-flipped
// form; one value past the table (and -1) is reported once each and gives the default text.
template <class Enum, class ToText, class FromText>
void checkTable(const std::vector<std::string>& texts, ToText toText, FromText fromText, const std::string& whatName,
                const std::string& defaultText) {
    AssertRecorder recorder;
    for (int32_t i = 0; i < static_cast<int32_t>(texts.size()); ++i) {
        const auto value = static_cast<Enum>(i);
        EXPECT_EQ(toText(value), texts[i]);
        for (const auto& text : {texts[i], flipCase(texts[i])}) {
            auto back = fromText(text);
            ASSERT_TRUE(back.isOk()) << text;
            EXPECT_EQ(back.unwrapUnchecked(), value) << text;
        }
    }
    EXPECT_TRUE(recorder.reports().empty());
    for (const int32_t outside : {static_cast<int32_t>(texts.size()), -1}) {
        recorder.clear();
        EXPECT_EQ(toText(static_cast<Enum>(outside)), defaultText);
        ASSERT_EQ(recorder.reports().size(), 1u);
        const auto report = recorder.reports()[0];
        EXPECT_EQ(report.level, AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "kUnconditionalAssert");
        EXPECT_EQ(report.function, "toString");
        EXPECT_EQ(report.message, "Unexpected " + whatName + " [" + std::to_string(outside) + "]");
    }
    auto missing = fromText("no such name");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked(), "invalid name lookup value: no such name");
}

TEST(OwnershipNames, TablesTextsAndFallbacks) {
    checkTable<PlatformType>(
            {"NULL", "QUARN", "STEAM", "EPIC", "MICROSOFT", "LUNA"}, [](PlatformType v) { return toString(v); },
            [](const std::string& t) { return platformTypeFromString(t); }, "platform", "NULL");
    checkTable<RequestSource>(
            {"None", "Client", "RTP", "QuarnConnectMicrosoft", "QuarnLocalHostSvc", "Link2Quarn", "GameSDK",
             "SocialSDK", "ITD", "SteamLauncher", "EgsLauncher", "XboxLauncher"},
            [](RequestSource v) { return toString(v); },
            [](const std::string& t) { return requestSourceFromString(t); }, "request source", "NULL");
    checkTable<RequestTrigger>(
            {"InitialRequest", "RetryAfterTimeout", "RetryAfterContentRefresh"},
            [](RequestTrigger v) { return toString(v); },
            [](const std::string& t) { return requestTriggerFromString(t); }, "request trigger", "NULL");
    checkTable<ExternalType>(
            {"", "SUBSCRIPTION", "STEAM", "STEAM_SUBSCRIPTION", "STEAM_VAULT_GAME", "EPIC", "GIFTING",
             "EXTRA_CONTENT_TRIAL", "XGP_VAULT_GAME", "XGP_SUBSCRIPTION", "EPIC_SUBSCRIPTION", "EPIC_VAULT_GAME",
             "LUNA", "LUNA_VAULT_GAME"},
            [](ExternalType v) { return vel::domain::model::content::toString(v); },
            [](const std::string& t) { return externalTypeFromString(t); }, "external type", "UNKNOWN");
}

TEST(OwnershipNames, DisplayNameIsNotTheText) {
    AssertRecorder recorder;
    EXPECT_EQ(displayName(PlatformType::Microsoft), "Xbox");
    EXPECT_EQ(displayName(PlatformType::Null), "");
    EXPECT_EQ(displayName(PlatformType::Luna), "Luna");
    EXPECT_EQ(displayName(static_cast<PlatformType>(6)), "");
    EXPECT_EQ(displayName(static_cast<PlatformType>(-3)), "");
    auto xbox = platformTypeFromString("Xbox");
    ASSERT_TRUE(xbox.isError());
    EXPECT_EQ(xbox.unwrapErrorUnchecked(), "invalid name lookup value: Xbox");
    EXPECT_TRUE(recorder.reports().empty());
}

TEST(OwnershipPredicates, PlatformsOfExternalTypesAndTheSets) {
    using P = PlatformType;
    const std::vector<P> platformOf = {P::Quarn, P::Quarn,     P::Steam,     P::Steam, P::Steam, P::Epic, P::Quarn,
                                       P::Quarn, P::Microsoft, P::Microsoft, P::Epic,  P::Epic,  P::Luna, P::Luna};
    const std::vector<int32_t> steamTypes = {2, 3, 4};
    const std::vector<int32_t> vaultTypes = {1, 4, 8, 11};
    for (int32_t i = -2; i <= 15; ++i) {
        const auto type = static_cast<ExternalType>(i);
        const bool inTable = i >= 0 && i < static_cast<int32_t>(platformOf.size());
        EXPECT_EQ(platformFromExternalType(type), inTable ? platformOf[i] : P::Null) << i;
        EXPECT_EQ(isSteamExternalType(type), std::count(steamTypes.begin(), steamTypes.end(), i) == 1) << i;
        EXPECT_EQ(isSubscriptionVaultType(type), std::count(vaultTypes.begin(), vaultTypes.end(), i) == 1) << i;
    }
    for (int32_t i = -1; i <= 7; ++i) {
        const auto platform = static_cast<P>(i);
        EXPECT_EQ(isOwnershipPlatform2or4(platform), i == 2 || i == 4) << i;
        EXPECT_EQ(isSteam(platform), i == 2) << i;
        // NULL, QUARN, STEAM and MICROSOFT are the only ones outside the set.
        EXPECT_EQ(isEpicOrLunaPlatform(platform), !(i == 0 || i == 1 || i == 2 || i == 4)) << i;
    }
    RequestData data;
    data.requestOwner = P::Quarn;
    data.requestSource = RequestSource::Rtp;
    EXPECT_TRUE(isQuarnRtpRequest(data));
    data.requestOwner = P::Steam;
    EXPECT_FALSE(isQuarnRtpRequest(data));
}

TEST(RequestDataJson, ReadsNamesIgnoringCaseWithLenientOptionalKeys) {
    auto read = fromJson(nlohmann::json::parse(
            R"({"requestOwner":"steam","requestSource":"client","param1":7,"param2":"","userId":"u"})"));
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    const RequestData data = read.unwrapUnchecked();
    EXPECT_EQ(data.requestOwner, PlatformType::Steam);
    EXPECT_EQ(data.requestSource, RequestSource::Client);
    EXPECT_EQ(data.param1, 7);
    EXPECT_EQ(data.param2, "");
    EXPECT_EQ(data.requestTimestamp, 0u);
    EXPECT_EQ(data.userId, "u");

    auto lenient = fromJson(nlohmann::json::parse(
            R"({"requestOwner":"QUARN","requestSource":"RTP","param1":-2,"param2":"x","requestTimestamp":"123","userId":5})"));
    ASSERT_TRUE(lenient.isOk());
    const RequestData second = lenient.unwrapUnchecked();
    EXPECT_EQ(second.requestTimestamp, 0u);
    EXPECT_EQ(second.userId, "");
    EXPECT_EQ(second.param1, -2);

    auto fractions = fromJson(nlohmann::json::parse(
            R"({"requestOwner":"QUARN","requestSource":"RTP","param1":7.9,"param2":"x","requestTimestamp":-1.5})"));
    ASSERT_TRUE(fractions.isOk());
    const RequestData third = fractions.unwrapUnchecked();
    EXPECT_EQ(third.param1, 7);
    EXPECT_EQ(third.requestTimestamp, 0u);
}

TEST(RequestDataJson, FailuresStopAtTheFirstKey) {
    struct Case {
        const char* text;
        const char* errorHas;
    };
    const Case cases[] = {
            {R"({"requestOwner":"Xbox","requestSource":"Client","param1":1,"param2":""})",
             "invalid name lookup value: Xbox"},
            {R"({"requestOwner":"STEAM","requestSource":"Browser","param1":1,"param2":""})",
             "invalid name lookup value: Browser"},
            {R"({"requestSource":"Client","param1":1,"param2":""})", "requestOwner"},
            {R"({"requestOwner":"STEAM","requestSource":"Client","param1":"1","param2":""})", "param1"},
            {R"({"requestOwner":"STEAM","requestSource":"Client","param1":1})", "param2"},
            // Beyond the signed 64-bit range: refused rather than converted.
            {R"({"requestOwner":"STEAM","requestSource":"Client","param1":1e30,"param2":""})",
             "Value of key [param1] is out of range"},
    };
    for (const auto& c : cases) {
        auto read = fromJson(nlohmann::json::parse(c.text));
        ASSERT_TRUE(read.isError()) << c.text;
        EXPECT_NE(read.peekErrorUnchecked().find(c.errorHas), std::string::npos)
                << c.text << " -> " << read.peekErrorUnchecked();
    }
}

TEST(RequestDataJson, WritesTheTimeStampOnlyWhenSet) {
    RequestData data;
    data.requestOwner = PlatformType::Microsoft;
    data.requestSource = RequestSource::XboxLauncher;
    data.param1 = -9;
    data.param2 = "p";
    data.userId = "id";
    EXPECT_EQ(toJson(data).dump(),
              R"({"param1":-9,"param2":"p","requestOwner":"MICROSOFT","requestSource":"XboxLauncher","userId":"id"})");
    auto back = fromJson(toJson(data));
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.unwrapUnchecked(), data);

    data.requestTimestamp = 18446744073709551615ull;
    EXPECT_EQ(toJson(data)["requestTimestamp"], 18446744073709551615ull);
    auto full = fromJson(toJson(data));
    ASSERT_TRUE(full.isOk());
    EXPECT_EQ(full.unwrapUnchecked(), data);
}

}  // namespace
