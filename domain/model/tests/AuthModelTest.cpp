#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/auth/AuthEnums.h>
#include <vel/domain/model/auth/AuthInfo.h>
#include <vel/domain/model/auth/UserSession.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vel::domain::model::auth {
namespace {

using foundation::AssertLevel;

TEST(AuthVocabulary, TextsAndFallbacksWithTheirReports) {
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string result;
        std::optional<AssertLevel> level;  // none: no report
        std::string condition;
        std::string message;
    };
    const std::string unconditional = "kUnconditionalAssert";
    const std::vector<Case> cases = {
            {"failure 0", [] { return getString(AuthFailureType::None); }, "None", {}, "", ""},
            {"failure 15",
             [] { return getString(AuthFailureType::OfflineAllowedNetworkError); },
             "OfflineAllowedNetworkError",
             {},
             "",
             ""},
            {"failure 16", [] { return getString(static_cast<AuthFailureType>(16)); }, "Unknown", {}, "", ""},
            {"failure 8", [] { return getString(static_cast<AuthFailureType>(8)); }, "NotFound", AssertLevel::Fatal,
             "result != kAuthFailureMap.end()", "Missing string for AuthFailureType enum value [8]"},
            {"failure 14", [] { return getString(static_cast<AuthFailureType>(14)); }, "NotFound", AssertLevel::Fatal,
             "result != kAuthFailureMap.end()", "Missing string for AuthFailureType enum value [14]"},
            {"remember-me 0", [] { return std::string(toString(ReMeState::NotApplicable)); }, "na", {}, "", ""},
            {"remember-me 6", [] { return std::string(toString(ReMeState::Renewed)); }, "renewed", {}, "", ""},
            {"remember-me 7", [] { return std::string(toString(static_cast<ReMeState>(7))); }, "unrecognizedReMeState",
             AssertLevel::Fatal, unconditional, "Invalid or unhandled ReMeState value[7]"},
            {"remember-me -1", [] { return std::string(toString(static_cast<ReMeState>(-1))); },
             "unrecognizedReMeState", AssertLevel::Fatal, unconditional, "Invalid or unhandled ReMeState value[-1]"},
            {"parse empty", [] { return toString(parseAgeGroup("")); }, "", {}, "", ""},
            {"parse TEEN", [] { return std::to_string(static_cast<int>(parseAgeGroup("TEEN"))); }, "2", {}, "", ""},
            {"parse Teen", [] { return std::to_string(static_cast<int>(parseAgeGroup("Teen"))); }, "0",
             AssertLevel::Error, unconditional, "Missing AgeGroup map for [Teen]"},
            {"parse child", [] { return std::to_string(static_cast<int>(parseAgeGroup("child"))); }, "0",
             AssertLevel::Error, unconditional, "Missing AgeGroup map for [child]"},
            {"age group 3", [] { return toString(AgeGroup::Adult); }, "ADULT", {}, "", ""},
            {"age group 0", [] { return toString(AgeGroup::None); }, "", {}, "", ""},
            {"age group 4", [] { return toString(static_cast<AgeGroup>(4)); }, "", AssertLevel::Error, unconditional,
             "Could not find string for ageGroup=[4]"},
            {"linking steam",
             [] { return std::to_string(static_cast<int>(getDefaultLinkingOptimization(2))); },
             "1",
             {},
             "",
             ""},
            {"linking microsoft",
             [] { return std::to_string(static_cast<int>(getDefaultLinkingOptimization(4))); },
             "1",
             {},
             "",
             ""},
            {"linking luna",
             [] { return std::to_string(static_cast<int>(getDefaultLinkingOptimization(5))); },
             "0",
             {},
             "",
             ""},
            {"linking -1", [] { return std::to_string(static_cast<int>(getDefaultLinkingOptimization(-1))); }, "0",
             AssertLevel::Fatal, unconditional, "Invalid or unhandled platform for account linking [-1]"},
            {"linking 6", [] { return std::to_string(static_cast<int>(getDefaultLinkingOptimization(6))); }, "0",
             AssertLevel::Fatal, unconditional, "Invalid or unhandled platform for account linking [6]"},
    };
    for (const Case& c : cases) {
        foundation::testing::AssertRecorder asserts;
        EXPECT_EQ(c.call(), c.result) << c.name;
        const auto reports = asserts.reports();
        if (!c.level) {
            EXPECT_TRUE(reports.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].level, *c.level) << c.name;
        EXPECT_EQ(reports[0].condition, c.condition) << c.name;
        EXPECT_EQ(reports[0].message, c.message) << c.name;
        EXPECT_FALSE(reports[0].function.empty()) << c.name;
    }
}

AuthInfo::SteadyTime gNow{std::chrono::seconds(1000)};
AuthInfo::SteadyTime fixedNow() { return gNow; }

class UserSession : public ::testing::Test {
protected:
    void SetUp() override { detail::setSteadyNowForTesting(&fixedNow); }
    void TearDown() override { detail::setSteadyNowForTesting(nullptr); }

    static AuthInfo online() {
        AuthInfo info;
        info.authenticated = true;
        info.accessToken = AccessToken("token-1");
        info.expiresAt = gNow + std::chrono::seconds(60);
        info.userId = "1000123";
        info.sessionId = "session-1";
        return info;
    }
};

TEST_F(UserSession, ChecksInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(AuthInfo&)> change;
        std::optional<UserSessionError> plain;   // none: passes
        std::optional<UserSessionError> online;  // none: passes
    };
    using E = UserSessionError;
    const std::vector<Case> cases = {
            {"online session", [](AuthInfo&) {}, {}, {}},
            {"no user id and no token", [](AuthInfo& i) { i.userId.clear(), i.accessToken = AccessToken(); },
             E::NoUserId, E::NoUserId},
            {"no user id and no session id", [](AuthInfo& i) { i.userId.clear(), i.sessionId.clear(); }, E::NoUserId,
             E::NoUserId},
            {"no session id", [](AuthInfo& i) { i.sessionId.clear(); }, E::NoSessionId, E::NoSessionId},
            {"signed out", [](AuthInfo& i) { i.authenticated = false; }, {}, E::NotAuthenticated},
            {"no token", [](AuthInfo& i) { i.accessToken = AccessToken(); }, {}, E::NoAccessToken},
            {"offline and expired",
             [](AuthInfo& i) { i.accessToken = AccessToken("offline"), i.expiresAt = gNow - std::chrono::hours(1); },
             {},
             E::OfflineToken},
            {"Offline is a token", [](AuthInfo& i) { i.accessToken = AccessToken("Offline"); }, {}, {}},
            {"expired", [](AuthInfo& i) { i.expiresAt = gNow - std::chrono::nanoseconds(1); }, {}, E::TokenExpired},
            {"expiring now", [](AuthInfo& i) { i.expiresAt = gNow; }, {}, {}},
    };
    for (const Case& c : cases) {
        AuthInfo info = online();
        c.change(info);
        const auto shared = std::make_shared<const AuthInfo>(info);
        const std::weak_ptr<const AuthInfo> weak = shared;
        auto plain = validateUserSession(shared);
        auto onlineCheck = validateOnlineUserSession(shared);
        auto locked = getUserSession(weak);
        auto lockedOnline = getOnlineUserSession(weak);
        ASSERT_EQ(plain.isError(), c.plain.has_value()) << c.name;
        ASSERT_EQ(onlineCheck.isError(), c.online.has_value()) << c.name;
        ASSERT_EQ(locked.isError(), c.plain.has_value()) << c.name;
        ASSERT_EQ(lockedOnline.isError(), c.online.has_value()) << c.name;
        if (c.plain) {
            EXPECT_EQ(plain.peekErrorUnchecked(), *c.plain) << c.name;
            EXPECT_EQ(locked.peekErrorUnchecked(), *c.plain) << c.name;
        } else {
            EXPECT_EQ(locked.peekUnchecked(), shared) << c.name;
        }
        if (c.online) {
            EXPECT_EQ(onlineCheck.peekErrorUnchecked(), *c.online) << c.name;
            EXPECT_EQ(lockedOnline.peekErrorUnchecked(), *c.online) << c.name;
        } else {
            EXPECT_EQ(lockedOnline.peekUnchecked(), shared) << c.name;
        }
    }

    EXPECT_EQ(validateUserSession(nullptr).peekErrorUnchecked(), E::NoAuthInfo);
    EXPECT_EQ(validateOnlineUserSession(nullptr).peekErrorUnchecked(), E::NoAuthInfo);
    std::weak_ptr<const AuthInfo> gone;
    {
        auto shared = std::make_shared<const AuthInfo>(online());
        gone = shared;
    }
    EXPECT_EQ(getUserSession(gone).peekErrorUnchecked(), E::NoAuthInfo);
    EXPECT_EQ(getOnlineUserSession(gone).peekErrorUnchecked(), E::NoAuthInfo);
}

TEST_F(UserSession, AgeGateByGroupAndConfiguredCountries) {
    const auto user = [](AgeGroup group, const char* country) {
        AuthInfo info;
        info.ageGroup = group;
        info.geoCountry = country;
        return info;
    };
    // Without a configuration store, or without the key, no teen is gated.
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Teen, "fr")));
    auto& config = foundation::utils::Singleton<config::ConfigSystem>::create();
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Teen, "fr")));
    config.set("title.ageGateCountries", " de, FR ,at\t", config::ConfigScope::App);
    EXPECT_TRUE(isAgeGated(user(AgeGroup::Teen, "fr")));
    EXPECT_TRUE(isAgeGated(user(AgeGroup::Teen, "AT")));
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Teen, "us")));
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Teen, "f")));
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Teen, "")));
    for (const AgeGroup group : {AgeGroup::None, AgeGroup::Child, static_cast<AgeGroup>(7)}) {
        EXPECT_TRUE(isAgeGated(user(group, "us")));
        EXPECT_TRUE(isChildOrUnknownAge(user(group, "us")));
    }
    EXPECT_FALSE(isAgeGated(user(AgeGroup::Adult, "fr")));
    EXPECT_FALSE(isChildOrUnknownAge(user(AgeGroup::Teen, "fr")));
    EXPECT_FALSE(isChildOrUnknownAge(user(AgeGroup::Adult, "fr")));
    foundation::utils::Singleton<config::ConfigSystem>::destroy();
}

TEST(AccessTokenText, NeverFormattedAsItsText) {
    AuthInfo info;
    info.accessToken = AccessToken("eyJsecret.token");
    info.userId = "1000123";
    std::ostringstream streamed;
    streamed << info.accessToken;
    for (const std::string& line :
         {fmt::format("{}", info), fmt::format("token=[{}]", info.accessToken), streamed.str()}) {
        EXPECT_EQ(line.find("eyJsecret"), std::string::npos) << line;
        EXPECT_NE(line.find(std::string(foundation::kRedactionMask)), std::string::npos) << line;
    }
    EXPECT_NE(fmt::format("{}", info).find("userId=[1000123]"), std::string::npos);
    EXPECT_EQ(info.accessToken.get(), "eyJsecret.token");
}

}  // namespace
}  // namespace vel::domain::model::auth
