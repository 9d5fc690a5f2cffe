#include <vel/ExpandFormatToStr.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>
#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::messages::auth {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using model::auth::AuthInfo;
using personae::PersonaeInfo;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

const std::string kAssertion = "rapidjson internal assertion failure: ";

// The same record as the python side's below.
AuthInfo signedIn() {
    AuthInfo info;
    info.authenticated = true;
    info.isInvisible = false;
    info.accessToken = model::auth::AccessToken("eyJ.token\"x");
    info.expiresAt = AuthInfo::SteadyTime(std::chrono::nanoseconds(-5));
    info.expiresIn = std::chrono::hours(1);
    info.systemClock = AuthInfo::SystemTime(std::chrono::microseconds(1700000000123456));
    info.trustedClock = AuthInfo::SystemTime(std::chrono::microseconds(0));
    info.tokenDataHash = UINT64_MAX;
    info.userId = "1000123";
    info.sessionId = "session-1";
    info.ageGroup = model::auth::AgeGroup::Teen;
    info.ageVerified = true;
    info.geoCountry = "fr";
    info.accountCountry = "DE";
    info.loginSource = 4000000000u;
    info.networkOnline = true;
    info.reMe = model::auth::ReMeState::Valid;
    info.needsTosAcceptance = false;
    return info;
}

AccountAuthUpdate update() { return {3, signedIn(), true, false, "login", 2, true}; }

PersonaeInfo personaeInfo() {
    return {"1000123", "persona-9", -2,
            model::personae::SubscriptionInfo{
                    2, 7, model::personae::SubscriptionInfo::SystemTime(std::chrono::microseconds(-1)), true},
            "corr-1"};
}

constexpr const char* kPython = R"PY(
import sys
sys.dont_write_bytecode = True
sys.path[:0] = sys.argv[1:3]
from model_wire import *
info = auth_info(True, False, b'eyJ.token"x', -5, 3600000, 1700000000123456, 0, 18446744073709551615, b'1000123',
                 b'session-1', 2, True, b'fr', b'DE', True, 3, 4000000000, False)
update = record([(b'reason', u32(3)), (b'authInfo', info), (b'isFirstTimeAccountLink', boolean(True)),
                 (b'ignoreFailure', boolean(False)), (b'flow', string(b'login')), (b'requestOwner', u32(2)),
                 (b'goOffline', boolean(True))])
replay = record([(b'authUpdate', update)])
persona = record([(b'userId', string(b'1000123')), (b'quarnPersonaId', string(b'persona-9')), (b'reason', i32(-2)),
                  (b'subscriptionInfo', subscription_info(2, 7, -1, True)), (b'correlationId', string(b'corr-1'))])
emit_named([('update', update), ('replay', replay), ('personae', persona)])
)PY";

TEST(AuthMessagesOracle, BothFormsAgreeWithThePythonEncoder) {
    auto run = Quarn::Test::RunPython(kPython, {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MODELWIRE_TEST_DIR});
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string name, binary, json;
    std::map<std::string, std::pair<std::string, std::string>> forms;
    while (lines >> name >> binary >> json) forms[name] = {FromHexString(binary), FromHexString(json)};
    ASSERT_EQ(forms.size(), 3u);

    const auto check = [&](const auto& value, const char* key) {
        using M = std::decay_t<decltype(value)>;
        const auto& [pyBinary, pyJson] = forms.at(key);
        EXPECT_EQ(ToHex(packBinary(value).peekUnchecked()), ToHex(pyBinary)) << key;
        EXPECT_EQ(packJson(value).peekUnchecked(), pyJson) << key;
        for (auto* factory :
             {&foundation::messaging::makeMessageFromBinary<M>, &foundation::messaging::makeMessageFromJson<M>}) {
            auto made = factory(factory == &foundation::messaging::makeMessageFromBinary<M> ? pyBinary : pyJson);
            ASSERT_TRUE(made.isOk()) << key << ": " << made.peekErrorUnchecked();
            EXPECT_TRUE(*made.peekUnchecked()->template get<M>() == value) << key;
        }
    };
    check(update(), "update");
    check(AccountAuthUpdateReplay{update()}, "replay");
    check(personaeInfo(), "personae");
}

TEST(AuthMessages, WidthsDefaultsAndOrder) {
    EXPECT_EQ(packBinary(AuthInfo{}).peekUnchecked().size(), 97u);
    const std::string empty = packBinary(AccountAuthUpdate{}).peekUnchecked();
    EXPECT_EQ(empty.size(), 116u);
    EXPECT_EQ(ToHex(empty.substr(0, 4)), "07000000");
    const std::string persona = packBinary(PersonaeInfo{}).peekUnchecked();
    EXPECT_EQ(persona.size(), 45u);
    // level 1, status 0, end 0, no trial, after the two empty strings and the reason.
    EXPECT_EQ(ToHex(persona.substr(20, 17)),
              "01000000"
              "00000000"
              "0000000000000000"
              "00");
    EXPECT_EQ(packJson(PersonaeInfo{}).peekUnchecked(),
              R"({"userId":"","quarnPersonaId":"","reason":0,"subscriptionInfo":{"level":1,"status":0,)"
              R"("end":{"time_since_epoch":{"count":0}},"isTrial":false},"correlationId":""})");

    // A replay is its update's bytes.
    EXPECT_EQ(packBinary(AccountAuthUpdateReplay{update()}).peekUnchecked(), packBinary(update()).peekUnchecked());
    EXPECT_EQ(packBinary(AccountAuthUpdateReplay{}).peekUnchecked(), empty);

    const std::string json = packJson(signedIn()).peekUnchecked();
    EXPECT_NE(json.find(R"("expiresIn":{"count":3600000})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("systemClock":{"time_since_epoch":{"count":1700000000123456}})"), std::string::npos);
    EXPECT_NE(json.find(R"("expiresAt":{"time_since_epoch":{"count":-5}})"), std::string::npos);
    EXPECT_NE(json.find(R"("networkOnline":true,"reMe":3,"loginSource":4000000000,"needsTosAcceptance":false})"),
              std::string::npos);
    // In binary "reMe" follows "networkOnline" at once: ... 01 | 03000000 | 00286bee | 00.
    const std::string binary = packBinary(signedIn()).peekUnchecked();
    EXPECT_EQ(ToHex(binary.substr(binary.size() - 10)),
              "01"
              "03000000"
              "00286bee"
              "00");
}

TEST(AuthMessages, LoadsTakeWhatTheirKindsAllow) {
    std::string json = packJson(AccountAuthUpdate{}).peekUnchecked();
    const auto withReason = [&](const char* reason) {
        std::string changed = json;
        changed.replace(changed.find("\"reason\":7"), 10, std::string("\"reason\":") + reason);
        return changed;
    };
    EXPECT_EQ(unpackJson<AccountAuthUpdate>(withReason("-1")).peekErrorUnchecked(),
              "[][" + kAssertion +
                      "data_.f.flags & kUintFlag]\nWhile processing "
                      "<vel::domain::messages::auth::AccountAuthUpdate>");
    auto nine = unpackJson<AccountAuthUpdate>(withReason("9"));
    ASSERT_TRUE(nine.isOk()) << nine.peekErrorUnchecked();
    EXPECT_EQ(nine.peekUnchecked().reason, 9u);
    auto largest = unpackJson<AccountAuthUpdate>(withReason("4294967295"));
    ASSERT_TRUE(largest.isOk());
    EXPECT_EQ(largest.peekUnchecked().reason, 4294967295u);

    std::string persona = packJson(personaeInfo()).peekUnchecked();
    std::string trial = persona;
    trial.replace(trial.find("\"isTrial\":true"), 14, "\"isTrial\":1");
    EXPECT_EQ(unpackJson<PersonaeInfo>(trial).peekErrorUnchecked(),
              "[][" + kAssertion +
                      "IsBool()]\nWhile processing <vel::domain::model::personae::SubscriptionInfo> in "
                      "<vel::domain::messages::personae::PersonaeInfo()>");
    std::string noEnd = persona;
    const std::string end = R"("end":{"time_since_epoch":{"count":-1}},)";
    noEnd.replace(noEnd.find(end), end.size(), "");
    EXPECT_EQ(unpackJson<PersonaeInfo>(noEnd).peekErrorUnchecked(),
              "[][JSON Parsing failed - provided NVP (end) not found]\nWhile processing "
              "<vel::domain::model::personae::SubscriptionInfo> in <vel::domain::messages::personae::PersonaeInfo()>");

    const std::string noUpdate = R"({"other":{}})";
    EXPECT_EQ(unpackJson<AccountAuthUpdateReplay>(noUpdate).peekErrorUnchecked(),
              "[][JSON Parsing failed - provided NVP (authUpdate) not found]\nWhile processing "
              "<vel::domain::messages::auth::AccountAuthUpdateReplay>");

    // Cut inside the token: the chain names the record, then the update, then the replay.
    const std::string bytes = packBinary(update()).peekUnchecked();
    EXPECT_EQ(unpackBinary<AccountAuthUpdateReplay>(bytes.substr(0, 4 + 2 + 8 + 3)).peekErrorUnchecked(),
              "[][Binary input declares 11 bytes with only 3 bytes remaining]\nWhile processing "
              "<vel::domain::model::auth::AuthInfo> in <vel::domain::messages::auth::AccountAuthUpdate()> in "
              "<vel::domain::messages::auth::AccountAuthUpdateReplay()>");
    for (size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_TRUE(unpackBinary<AccountAuthUpdate>(bytes.substr(0, length)).isError()) << length;
    }
}

// The members of every object reversed, by python's JSON reader and writer.
constexpr const char* kReverseMembers = R"PY(
import json, sys
def reverse(pairs): return dict(reversed(pairs))
print(json.dumps(json.loads(sys.stdin.read(), object_pairs_hook=reverse), separators=(',', ':')))
)PY";

TEST(AuthMessages, MembersInAnyOrderAndSignedPersonaNumbers) {
    const auto reversed = [](const std::string& json) {
        auto run = Quarn::Test::RunPython(kReverseMembers, {}, json);
        EXPECT_TRUE(run.ok()) << run.err;
        return run.out.substr(0, run.out.find('\n'));
    };
    const std::string backwards = reversed(packJson(update()).peekUnchecked());
    EXPECT_EQ(backwards.rfind(R"({"goOffline":true,"requestOwner":2,)", 0), 0u) << backwards;
    EXPECT_NE(backwards.find(R"("needsTosAcceptance":false,"loginSource":4000000000,)"), std::string::npos);
    auto fromUpdate = unpackJson<AccountAuthUpdate>(backwards);
    ASSERT_TRUE(fromUpdate.isOk()) << fromUpdate.peekErrorUnchecked();
    EXPECT_TRUE(fromUpdate.peekUnchecked() == update());
    auto fromReplay =
            unpackJson<AccountAuthUpdateReplay>(reversed(packJson(AccountAuthUpdateReplay{update()}).peekUnchecked()));
    ASSERT_TRUE(fromReplay.isOk()) << fromReplay.peekErrorUnchecked();
    EXPECT_TRUE(fromReplay.peekUnchecked() == AccountAuthUpdateReplay{update()});

    std::string persona = packJson(personaeInfo()).peekUnchecked();
    persona.replace(persona.find("\"reason\":-2,"), 12, "\"reason\":-2147483648,");
    persona.replace(persona.find("\"level\":2,"), 10, "\"level\":-1,");
    auto negative = unpackJson<PersonaeInfo>(persona);
    ASSERT_TRUE(negative.isOk()) << negative.peekErrorUnchecked();
    EXPECT_EQ(negative.peekUnchecked().reason, INT32_MIN);
    EXPECT_EQ(negative.peekUnchecked().subscriptionInfo.level, -1);
    EXPECT_EQ(packJson(negative.peekUnchecked()).peekUnchecked(), persona);
    // The binary form carries them as two's complement.
    EXPECT_EQ(ToHex(packBinary(negative.peekUnchecked()).peekUnchecked().substr(8 + 7 + 8 + 9, 8)),
              "00000080"
              "ffffffff");
}

TEST(AuthMessages, LogLinesNeverCarryTheToken) {
    const AuthInfo info = signedIn();
    for (const std::string& line :
         {vel::expandFormatToStr("auth {}", info), vel::expandFormatToStr("token [{}]", info.accessToken)}) {
        EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;
        EXPECT_NE(line.find("####"), std::string::npos) << line;
    }
    // The wire carries it: the peer needs the text.
    EXPECT_NE(packJson(info).peekUnchecked().find(R"("accessToken":"eyJ.token\"x")"), std::string::npos);
}

}  // namespace
}  // namespace vel::domain::messages::auth
