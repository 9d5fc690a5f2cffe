#include "PlatformMessagesSamples.h"

#include <vel/domain/messagecore/Pack.h>
#include <vel/foundation/utils/Fnv1a.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vel::domain::messages::gls::test {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using Quarn::Test::ToHex;

const std::string kNs = "vel::domain::messages::gls::";
const std::string kAssertion = "rapidjson internal assertion failure: ";

std::string zeros(size_t bytes) { return std::string(bytes * 2, '0'); }
std::string u64le(uint64_t value) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

template <class M>
std::string binaryHex(const M& value) {
    return ToHex(packBinary(value).peekUnchecked());
}

TEST(PlatformMessages, PinnedBinaryAndJsonForms) {
    EXPECT_EQ(binaryHex(GetUserAchievementsRequest{}), zeros(8));
    EXPECT_EQ(packJson(GetUserAchievementsRequest{}).peekUnchecked(), R"({"offerId":""})");
    EXPECT_EQ(binaryHex(GrantXboxAchievement{}), zeros(28));
    EXPECT_EQ(binaryHex(SteamOverlayToStore{}), zeros(21));
    EXPECT_EQ(binaryHex(DoSendPlatformGameInvite{}), zeros(34));
    EXPECT_EQ(packJson(DoSendPlatformGameInvite{}).peekUnchecked(),
              R"({"invitees":[],"connectionString":"","inviteOnly":false,"reqId":0,)"
              R"("deadline":{"time_since_epoch":{"count":0}},"hasCrossNetworkInvitees":false})");
    EXPECT_EQ(binaryHex(SteamGameInviteResult{{1, 2}, true, 7}),
              "0200000000000000"
              "0100000000000000"
              "0200000000000000"
              "01"
              "0700000000000000");
    const std::string oneFriend = packBinary(PlatformFriendsListUpdate{0, {PlatformFriend{}}, false}).peekUnchecked();
    EXPECT_EQ(ToHex(oneFriend), zeros(4) + "01" + zeros(7) + zeros(57) + zeros(1));
    EXPECT_EQ(oneFriend.size(), 70u);
    EXPECT_EQ(binaryHex(PlatformBlockListUpdate{2, {{5, "ab", ""}}, true}),
              "02000000"
              "0100000000000000"
              "0500000000000000"
              "0200000000000000"
              "6162" + zeros(8) +
                      "01");
    EXPECT_EQ(binaryHex(DoPlatformFriendsListUpdate{2, true}), "0200000001");
    EXPECT_EQ(binaryHex(PlatformGameInviteAccepted{2, "abc", 7, true}),
              "02000000"
              "0300000000000000"
              "616263"
              "0700000000000000"
              "01");
    EXPECT_EQ(binaryHex(GetEpicAccessTokenRequest{}), "");
    EXPECT_EQ(packJson(GetEpicAccessTokenRequest{}).peekUnchecked(), "{}");
    EXPECT_EQ(binaryHex(GetEpicAccessTokenResponse{{"tok", SteadyTimePoint(std::chrono::nanoseconds(-2))}}),
              "0300000000000000"
              "746f6b"
              "feffffffffffffff");
}

TEST(PlatformMessages, TimePointsAndTextsTravelWhole) {
    // A token made here expires now; an invite's deadline starts at the clock's epoch.
    const auto before = std::chrono::steady_clock::now();
    const model::EpicAccessToken made;
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(before, made.expiresAt);
    EXPECT_LE(made.expiresAt, after);
    EXPECT_EQ(DoSendPlatformGameInvite{}.deadline.time_since_epoch().count(), 0);

    // The loaded count replaces the clock's reading, in both forms.
    const GetEpicAccessTokenResponse old{{"t", SteadyTimePoint(std::chrono::nanoseconds(3))}};
    EXPECT_EQ(unpackBinary<GetEpicAccessTokenResponse>(packBinary(old).peekUnchecked()).peekUnchecked(), old);
    EXPECT_EQ(unpackJson<GetEpicAccessTokenResponse>(packJson(old).peekUnchecked()).peekUnchecked(), old);

    const SetSteamLocale withNul{std::string("en\0US", 5)};
    const std::string json = packJson(withNul).peekUnchecked();
    EXPECT_EQ(json, R"({"locale":"en\u0000US"})");
    EXPECT_EQ(unpackJson<SetSteamLocale>(json).peekUnchecked(), withNul);

    // The type name, not the payload, tells the look-alike messages apart.
    const GetUserAchievementsResponse list{{{1, "a", 2, 3}}};
    EXPECT_EQ(unpackBinary<GetEgsAchievementsResponse>(packBinary(list).peekUnchecked()).peekUnchecked().achievements,
              list.achievements);
    EXPECT_EQ(foundation::messaging::detail::ConcreteMessage<GetUserAchievementsRequest>::kPayloadTypeHash,
              0xeb5220d363864094ull);
    EXPECT_EQ(foundation::utils::fnv1a64(kNs + "GetUserAchievementsRequest"), 0xeb5220d363864094ull);
}

struct Failure {
    const char* name;
    bool json;
    std::string payload;
    std::string error;
};

TEST(PlatformMessages, FailuresNameTheRecordsInnermostFirst) {
    const auto in = [](const std::string& record) { return "\nWhile processing <" + kNs + record + ">"; };
    const auto then = [](const std::string& message) { return " in <" + kNs + message + "()>"; };
    const std::string achievement = "\nWhile processing <vel::domain::model::proxyCommon::AchievementData>";
    const std::string token = "\nWhile processing <vel::domain::model::EpicAccessToken>";
    const std::string friendOf = R"("userId":1,"state":-1,"name":"","displayName":"","presenceStatus":0,)"
                                 R"("presence":"","avatar":"","playingSameTitleFlag":false)";
    const std::vector<Failure> failures = {
            {"GetUserAchievementsRequest", true, R"({"offer":"x"})",
             "[][JSON Parsing failed - provided NVP (offerId) not found]" + in("GetUserAchievementsRequest")},
            {"GrantXboxAchievement", true,
             R"({"achievement":{"achievementId":"a","progress":1,"totalPointsRequired":2},"offerId":"o"})",
             "[][JSON Parsing failed - provided NVP (awardCount) not found]" + achievement +
                     then("GrantXboxAchievement")},
            {"GrantXboxAchievement", true, R"({"offerId":"o","achievement":[]})",
             "[][JSON Parsing failed - provided NVP (progress) not found]" + achievement +
                     then("GrantXboxAchievement")},
            {"GrantSteamAchievement", true, R"({"achievementId":"a","progress":1.5})",
             "[][" + kAssertion + "data_.f.flags & kUintFlag]" + in("GrantSteamAchievement")},
            {"PlatformFriendsListUpdate", true,
             R"({"platformType":1,"friends":[{"titleId":"t",)" + friendOf + R"(}],"isEvent":false})",
             "[][" + kAssertion + "data_.f.flags & kUintFlag]" + in("PlatformFriend") +
                     then("PlatformFriendsListUpdate")},
            {"PlatformFriendsListUpdate", true, R"({"platformType":1,"friends":[],"isEvent":1})",
             "[][" + kAssertion + "IsBool()]" + in("PlatformFriendsListUpdate")},
            {"PlatformFriendsListUpdate", true, R"({"platformType":4294967296,"friends":[],"isEvent":true})",
             "[][" + kAssertion + "data_.f.flags & kUintFlag]" + in("PlatformFriendsListUpdate")},
            {"PlatformBlockListUpdate", true, R"({"platformType":1,"blockedUsers":["x"],"isEvent":true})",
             "[][" + kAssertion + "IsObject()]" + in("PlatformBlockListUpdate")},
            {"SteamOverlayToStore", true, R"({"appId":"","offerId":"","isBaseGame":false,"flag":2147483648})",
             "[][" + kAssertion + "data_.f.flags & kIntFlag]" + in("SteamOverlayToStore")},
            {"DoCancelPlatformGameInvite", true, R"({"reqId":-1})",
             "[][" + kAssertion + "data_.f.flags & kUint64Flag]" + in("DoCancelPlatformGameInvite")},
            {"DoSendSteamGameInvite", true, R"({"invitees":{},"connectString":"","reqId":1})",
             "[][" + kAssertion + "IsArray()]" + in("DoSendSteamGameInvite")},
            {"GetEpicAccessTokenResponse", true,
             R"({"accessToken":{"value":"","expiresAt":{"time_since_epoch":{"count":9223372036854775808}}}})",
             "[][" + kAssertion + "data_.f.flags & kInt64Flag]" + token + then("GetEpicAccessTokenResponse")},
            {"GetUserAchievementsRequest", true, "5",
             "Failed to unpack " + kNs + "GetUserAchievementsRequest: [" + kAssertion + "IsObject()]"},
            {"GetEpicAccessTokenRequest", true, "",
             "Failed to unpack " + kNs + "GetEpicAccessTokenRequest: [" + kAssertion + "IsObject()]"},
            {"SetSteamLocale", false, "",
             "[][Binary input declares 8 bytes with only 0 bytes remaining]" + in("SetSteamLocale")},
            {"GetXboxAchievementsRequest", false, u64le(17) + "12345678",
             "[][Binary input declares too many container elements]" + in("GetXboxAchievementsRequest")},
            {"GetXboxAchievementsRequest", false, u64le(9) + "12345678",
             "[][Binary input declares 9 bytes with only 8 bytes remaining]" + in("GetXboxAchievementsRequest")},
            {"DoSendPlatformGameInvite", false, u64le(1ull << 40) + std::string(92, '\0'),
             "[][Binary input declares too many container elements]" + in("DoSendPlatformGameInvite")},
            // The invitees are one block of 8 x count bytes, checked before it is read.
            {"SteamGameInviteResult", false, u64le(10) + std::string(12, '\0'),
             "[][Binary input declares 80 bytes with only 12 bytes remaining]" + in("SteamGameInviteResult")},
            {"PlatformFriendsListUpdate", false, std::string(4, '\0') + u64le(1ull << 40) + std::string(88, '\0'),
             "[][Binary input declares too many container elements]" + in("PlatformFriendsListUpdate")},
            {"DoPlatformFriendsListUpdate", false, std::string("\x02\0\0\0", 4),
             "[][Binary input declares 1 bytes with only 0 bytes remaining]" + in("DoPlatformFriendsListUpdate")},
    };
    for (const auto& failure : failures) {
        const Kind& kind = kinds().at(failure.name);
        auto made = (failure.json ? kind.json : kind.binary)(failure.payload);
        ASSERT_TRUE(made.isError()) << failure.name << " " << failure.payload;
        EXPECT_EQ(made.peekErrorUnchecked(), failure.error) << failure.name << " " << failure.payload;
    }
    auto unknown = fixedRows().front().message->serialize(2);
    ASSERT_TRUE(unknown.isError());
    EXPECT_EQ(unknown.peekErrorUnchecked(), "Unknown serialization method");
}

TEST(PlatformMessages, LenientWhereTheFormAllowsIt) {
    // Keys in any order, unknown keys ignored, bytes after the last field ignored.
    const PlatformBlockListUpdate expected{7, {{5, "n", "d"}}, true};
    auto shuffled = unpackJson<PlatformBlockListUpdate>(
            R"({"isEvent":true,"x":[1],"blockedUsers":[{"displayName":"d","name":"n","userId":5}],"platformType":7})");
    ASSERT_TRUE(shuffled.isOk()) << shuffled.peekErrorUnchecked();
    EXPECT_EQ(shuffled.peekUnchecked(), expected);
    auto trailing = unpackBinary<PlatformBlockListUpdate>(packBinary(expected).peekUnchecked() + "junk");
    EXPECT_EQ(trailing.peekUnchecked(), expected);
    for (const std::string payload : {"", "\x01\x02\x03"}) {
        EXPECT_TRUE(kinds().at("GetEpicAccessTokenRequest").binary(payload).isOk());
    }
    for (const std::string payload : {"{}", "[]", R"({"a":1})"}) {
        EXPECT_TRUE(kinds().at("GetEpicAccessTokenRequest").json(payload).isOk()) << payload;
    }
    // A platform number the enumeration does not name passes unchanged.
    const PlatformGameInviteAccepted unnamed{9, "p", 1, false};
    EXPECT_EQ(unpackJson<PlatformGameInviteAccepted>(packJson(unnamed).peekUnchecked()).peekUnchecked(), unnamed);
}

TEST(PlatformMessages, HostileBinaryAndJson) {
    for (const auto& [name, message] : fixedRows()) {
        const Kind& kind = kinds().at(name);
        const std::string binary = message->serialize(0).peekUnchecked().payload;
        const std::string json = message->serialize(1).peekUnchecked().payload;
        for (size_t length = 0; length < binary.size(); ++length) {
            EXPECT_TRUE(kind.binary(binary.substr(0, length)).isError()) << name << " prefix " << length;
        }
        // Any one changed byte gives a message or an error, never a sanitizer report.
        for (const std::string* form : {&binary, &json}) {
            for (size_t at = 0; at < form->size(); ++at) {
                for (const unsigned char value : {0x00, 0x02, 0x7f, 0x80, 0xff}) {
                    std::string changed = *form;
                    changed[at] = static_cast<char>(value);
                    auto made = (form == &binary ? kind.binary : kind.json)(changed);
                    EXPECT_TRUE(made.isOk() || made.isError());
                }
            }
        }
    }
    // Bytes other than 0 and 1 in a flag's place read as true.
    for (const char flag : {'\x02', '\xff'}) {
        EXPECT_TRUE(unpackBinary<SteamOverlayStateChanged>(std::string(1, flag)).peekUnchecked().isActive);
        std::string invite = packBinary(DoSendPlatformGameInvite{}).peekUnchecked();
        invite[16] = flag;
        invite.back() = flag;
        const auto read = unpackBinary<DoSendPlatformGameInvite>(invite).peekUnchecked();
        EXPECT_TRUE(read.inviteOnly && read.hasCrossNetworkInvitees);
        std::string friends = packBinary(PlatformFriendsListUpdate{0, {PlatformFriend{}}, false}).peekUnchecked();
        friends[friends.size() - 2] = flag;
        EXPECT_TRUE(
                unpackBinary<PlatformFriendsListUpdate>(friends).peekUnchecked().friends.at(0).playingSameTitleFlag);
    }
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(PlatformMessages, DeclaredCountsNeverSizeTheList) {
    // 3.5 MiB of zeros that declares as many friends as it has bytes: each default friend takes
    // 57 of them, so the input runs out after a few tens of thousands.
    const size_t length = 3584 * 1024;
    std::string payload(length, '\0');
    const std::string count = u64le(length);
    payload.replace(4, 8, count);
    const long before = peakResidentKiB();
    auto made = kinds().at("PlatformFriendsListUpdate").binary(payload);
    const long grownKiB = peakResidentKiB() - before;
    ASSERT_TRUE(made.isError());
    EXPECT_NE(made.peekErrorUnchecked().find("Binary input declares "), std::string::npos);
    const long presizedKiB = static_cast<long>(length * sizeof(PlatformFriend) / 1024);
    EXPECT_LT(grownKiB, presizedKiB / 4) << "grew " << grownKiB << " KiB";
}

}  // namespace
}  // namespace vel::domain::messages::gls::test
