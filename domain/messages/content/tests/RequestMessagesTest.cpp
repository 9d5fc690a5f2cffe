/*
 * Checks the loads of the request messages: what they tolerate, which failure they name for
 * spoiled input, and how fieldless messages and an optional member behave. JSON is read by member
 * name and binary by position, so JSON cases rename, drop or mistype members while binary cases
 * cut bytes or declare wrong lengths. Many inputs are packed from the shared samples and then
 * edited at places found by search or counted from the samples' lengths, so they depend on the
 * layout of the packed form.
 */
#include "MessageSamples.h"

#include <vel/domain/messagecore/ConcreteMessage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vel::domain::messages::content::test {
namespace {

using foundation::messaging::makeMessageFromBinary;
using foundation::messaging::makeMessageFromJson;
using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using samples::binaryError;
using samples::in;
using samples::jsonError;
using samples::le;
using samples::wrapped;

const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kNs = "vel::domain::messages::content::";

std::string missing(const std::string& key) { return "JSON Parsing failed - provided NVP (" + key + ") not found"; }
// The first number is the size of the single read that failed, not of the whole message, and the
// second is what remained at that point.
std::string shortInput(int wanted, int left) {
    return "Binary input declares " + std::to_string(wanted) + " bytes with only " + std::to_string(left) +
           " bytes remaining";
}
// Given when a declared count or length is larger than the whole payload. A length that is not,
// but still runs past the end, gets the shortInput() text instead.
const std::string kTooMany = "Binary input declares too many container elements";

TEST(RequestMessages, LoadsByNameAndKeepWhatHandlersJudge) {
    auto config =
            unpackJson<InstallConfigUpdated>(R"({"pauseDownloadsWhenInGame":false,"x":[1],"throttleBandwidthKbps":-5,)"
                                             R"("continuedContentInstalls":true,"automaticContentUpdates":true})");
    ASSERT_TRUE(config.isOk()) << config.peekErrorUnchecked();
    // The values stand in the order automatic updates, continued installs, throttle, in-game
    // pause. The unknown member x was skipped, and the negative throttle is kept rather than
    // refused.
    EXPECT_EQ(config.peekUnchecked(), (InstallConfigUpdated{true, true, -5, false}));
    const InstallConfigUpdated fresh;
    // The default is true, so the false loaded above must have come from the text.
    EXPECT_TRUE(fresh.pauseDownloadsWhenInGame);

    // 11 bytes make the settings; a twelfth is ignored.
    const std::string eleven = packBinary(InstallConfigUpdated{}).peekUnchecked();
    // Three flags of one byte and a throttle of eight make 11. The in-game pause is the last flag,
    // which is why ten bytes fail in the table further down with 1 byte wanted and 0 left.
    ASSERT_EQ(eleven.size(), 11u);
    auto longer = unpackBinary<InstallConfigUpdated>(eleven + "\x07");
    ASSERT_TRUE(longer.isOk());
    EXPECT_EQ(longer.peekUnchecked(), InstallConfigUpdated{});

    auto control = unpackJson<ContentControlRequest>(R"({"controlType":7,"offerIds":[],"slug":""})");
    ASSERT_TRUE(control.isOk());
    EXPECT_EQ(static_cast<int32_t>(control.peekUnchecked().controlType), 7);

    // The request's members may come in any order inside "data", with members of their own.
    auto update = unpackJson<UpdateContentRequestMsg>(
            R"({"extra":1,"data":{"trigger":"auto","requestData":{"requestOwner":0,"requestSource":0,"param1":0,)"
            R"("param2":"","requestTimestamp":0,"userId":""},"skipDlcDiscovery":false,"autoUpdate":true,)"
            R"("slug":"slug-u","offerIds":["OFR.3"],"more":null}})");
    ASSERT_TRUE(update.isOk()) << update.peekErrorUnchecked();
    EXPECT_EQ(update.peekUnchecked().data, samples::updateRequest());

    // 2^64-1 does not survive a conversion to double, so an exact match shows that the id is read
    // as an integer.
    auto changed =
            unpackJson<BaseGameInstallStateChanged>(R"({"installStoreCacheId":18446744073709551615,"softwareIds":[]})");
    ASSERT_TRUE(changed.isOk());
    EXPECT_EQ(changed.peekUnchecked().installStoreCacheId, UINT64_MAX);
}

// The innermost failing record comes first with the reason, and the records that enclose it
// follow. When the message itself is the failing record, nothing follows.
TEST(RequestMessages, FailuresNameTheMemberAndTheRecords) {
    const std::string uninstallJson = packJson(uninstallRequest()).peekUnchecked();
    std::string capitalised = uninstallJson;
    // The member's name is all lower case and the lookup heeds case, so the capitalised spelling
    // counts as missing. Both spellings have 22 letters, so the rest of the text stays in place.
    capitalised.replace(capitalised.find("skipgameisrunningcheck"), 22, "skipGameIsRunningCheck");
    // One case cuts this at 8 + 6 + 8 + 5 + 2 + 6 = 35 bytes: length and text of slug-u, length
    // and text of OFR.1, two flags, then six bytes of request data. Four of those six satisfy its
    // first read and the next read of four finds two, hence shortInput(4, 2).
    const std::string uninstallBinary = packBinary(uninstallRequest()).peekUnchecked();
    // This is the bare request, without the data member that the message puts around it, so
    // loading it as the message finds no data.
    const std::string installJson = packJson(samples::installRequest()).peekUnchecked();
    std::string updateJson = packJson(UpdateContentRequestMsg{samples::updateRequest()}).peekUnchecked();
    // The 17 characters include the leading comma, so the rest stays valid JSON. If the sample's
    // trigger changed, find() would return npos and replace() would throw.
    updateJson.replace(updateJson.find(R"(,"trigger":"auto")"), 17, "");
    const std::string statusJson = packJson(statusResponse()).peekUnchecked();
    std::string entryWithoutRunning = statusJson;
    // The search meets the first entry, whose flag is true; the second entry, with false, is left
    // whole.
    entryWithoutRunning.replace(entryWithoutRunning.find(R"(,"isGameRunning":true)"), 21, "");
    // One case cuts this at 8 + 8 + 5 = 21 bytes: the key count, the length of the first offer id
    // and its five bytes. Nothing is left for the four-byte external type, hence shortInput(4, 0).
    const std::string updated = packBinary(installUpdated()).peekUnchecked();
    const std::string requestData = "vel::domain::model::ownership::RequestData";

    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // The offer id cases show both limits. With 10 bytes in all, a declared length of 5 is within
    // the payload, so the read goes ahead and finds 2 bytes; a declared 11 exceeds the payload and
    // is refused at once. List counts meet the same limit, as with 9 software ids declared and
    // none behind the count. The loads run while the table is built, so the loop below just
    // compares.
    const std::vector<Case> cases = {
            {"uninstall flag capitalised", jsonError<ContentUninstallRequest>(capitalised),
             wrapped(missing("skipgameisrunningcheck"), kNs + "ContentUninstallRequest")},
            {"request data cut short",
             binaryError<ContentUninstallRequest>(uninstallBinary.substr(0, 8 + 6 + 8 + 5 + 2 + 6)),
             wrapped(shortInput(4, 2), requestData) + in(kNs + "ContentUninstallRequest")},
            {"control type beyond 32 bits",
             jsonError<ContentControlRequest>(R"({"controlType":3000000000,"offerIds":[],"slug":""})"),
             wrapped(kAssertion + "data_.f.flags & kIntFlag", kNs + "ContentControlRequest")},
            {"offer ids over-declared", binaryError<ContentControlRequest>(std::string(4, '\0') + le(100, 8)),
             wrapped(kTooMany, kNs + "ContentControlRequest")},
            {"throttle not an integer",
             jsonError<InstallConfigUpdated>(R"({"automaticContentUpdates":false,"continuedContentInstalls":false,)"
                                             R"("throttleBandwidthKbps":1.5,"pauseDownloadsWhenInGame":true})"),
             wrapped(kAssertion + "data_.f.flags & kInt64Flag", kNs + "InstallConfigUpdated")},
            {"settings without the in-game pause",
             jsonError<InstallConfigUpdated>(R"({"automaticContentUpdates":false,"continuedContentInstalls":false,)"
                                             R"("throttleBandwidthKbps":0})"),
             wrapped(missing("pauseDownloadsWhenInGame"), kNs + "InstallConfigUpdated")},
            {"settings of 10 bytes", binaryError<InstallConfigUpdated>(std::string(10, '\0')),
             wrapped(shortInput(1, 0), kNs + "InstallConfigUpdated")},
            {"install request without its wrapper", jsonError<InstallContentRequestMsg>(installJson),
             wrapped(missing("data"), kNs + "InstallContentRequestMsg")},
            {"update request without trigger", jsonError<UpdateContentRequestMsg>(updateJson),
             wrapped(missing("trigger"), "vel::domain::model::UpdateContentRequest") +
                     in(kNs + "UpdateContentRequestMsg")},
            {"offer id of 5 bytes in 10", binaryError<CheckGameInstalledRequest>(le(5, 8) + "ab"),
             wrapped(shortInput(5, 2), kNs + "CheckGameInstalledRequest")},
            {"offer id longer than the payload", binaryError<CheckGameInstalledRequest>(le(11, 8) + "ab"),
             wrapped(kTooMany, kNs + "CheckGameInstalledRequest")},
            {"file name of 5 bytes in 11", binaryError<CheckBgsFileAccess>(le(5, 8) + "abc"),
             wrapped(shortInput(5, 3), kNs + "CheckBgsFileAccess")},
            {"file access answer empty", binaryError<CheckBgsFileAccessCompleted>(""),
             wrapped(shortInput(1, 0), kNs + "CheckBgsFileAccessCompleted")},
            {"file access answer a string", jsonError<CheckBgsFileAccessCompleted>(R"({"hasAccess":"yes"})"),
             wrapped(kAssertion + "IsBool()", kNs + "CheckBgsFileAccessCompleted")},
            {"software id a number", jsonError<RefreshInstallStateRequest>(R"({"softwareIds":["a",1]})"),
             wrapped(kAssertion + "IsString()", kNs + "RefreshInstallStateRequest")},
            {"software ids over-declared", binaryError<RefreshInstallStateRequest>(le(9, 8)),
             wrapped(kTooMany, kNs + "RefreshInstallStateRequest")},
            {"locale ids over-declared", binaryError<RefreshInstallLocaleRequest>(le(9, 8)),
             wrapped(kTooMany, kNs + "RefreshInstallLocaleRequest")},
            {"locale change without contentId", jsonError<ChangeInstalledLocale>(R"({"locale":"fr_FR","offerId":""})"),
             wrapped(missing("contentId"), kNs + "ChangeInstalledLocale")},
            {"cache id negative",
             jsonError<BaseGameInstallStateChanged>(R"({"installStoreCacheId":-1,"softwareIds":[]})"),
             wrapped(kAssertion + "data_.f.flags & kUint64Flag", kNs + "BaseGameInstallStateChanged")},
            {"entry without isGameRunning", jsonError<GameStatusInfoResponse>(entryWithoutRunning),
             wrapped(missing("isGameRunning"), kNs + "GameStatusInfoEntry") + in(kNs + "GameStatusInfoResponse")},
            {"install update cut before its first externalType",
             binaryError<InstallUpdated>(updated.substr(0, 8 + 8 + 5)),
             wrapped(shortInput(4, 0), "vel::domain::model::content::OfferKey") + in(kNs + "InstallUpdated")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

// The fieldless messages: any JSON object or array and any binary payload make one.
template <class M>
void expectFieldless() {
    // The error text gives the type with its namespaces, so the expected text is built from the
    // type itself.
    const std::string name(foundation::utils::qualifiedTypeName<M>());
    for (const char* payload : {"{}", R"({"x":1})", "[]"}) {
        EXPECT_TRUE(makeMessageFromJson<M>(payload).isOk()) << name << " " << payload;
    }
    // Empty text, a cut-off array and a bare number give the same error: text that does not parse
    // is reported as not being an object, with no parse error of its own.
    for (const char* payload : {"", "[", "7"}) {
        auto made = makeMessageFromJson<M>(payload);
        // ASSERT returns from this helper alone, so the calling test goes on with its next message
        // type.
        ASSERT_TRUE(made.isError()) << name << " " << payload;
        EXPECT_EQ(made.peekErrorUnchecked(), "Failed to unpack " + name + ": [" + kAssertion + "IsObject()]");
    }
    // The length 7 is passed because the bytes start with a zero; without it the constructor would
    // stop there and give an empty string, the same as the first payload.
    for (const std::string& payload : {std::string(), std::string("\x00\xff\x01\x80zz\x07", 7)}) {
        EXPECT_TRUE(makeMessageFromBinary<M>(payload).isOk()) << name << " " << payload.size();
    }
}

TEST(RequestMessages, FieldlessMessagesTakeAnyObjectOrArrayAndAnyBytes) {
    expectFieldless<ClearInstallFinishList>();
    expectFieldless<GetCatalogStoreReq>();
    expectFieldless<GetInstallQueue>();
}

TEST(PreLaunchError, LifecycleTypeIsOptional) {
    const PreLaunchError absent = preLaunchErrorWith(std::nullopt, GamePreLaunchError::None);
    const PreLaunchError zero = preLaunchErrorWith(0, GamePreLaunchError::None);
    const std::string absentJson = packJson(absent).peekUnchecked();
    const std::string zeroJson = packJson(zero).peekUnchecked();
    const std::string absentBinary = packBinary(absent).peekUnchecked();
    const std::string zeroBinary = packBinary(zero).peekUnchecked();
    EXPECT_NE(absentJson, zeroJson);
    // Both forms have a flag byte, and a present value adds its four bytes. So 0 takes four bytes
    // more than no value, and the two stay distinct in binary as they do in JSON.
    EXPECT_EQ(zeroBinary.size(), absentBinary.size() + 4);
    // Absent must not turn into 0, nor 0 into absent, in either format.
    for (const auto& [json, binary, expected] :
         {std::tuple{absentJson, absentBinary, absent}, std::tuple{zeroJson, zeroBinary, zero}}) {
        auto fromJson = unpackJson<PreLaunchError>(json);
        auto fromBinary = unpackBinary<PreLaunchError>(binary);
        ASSERT_TRUE(fromJson.isOk() && fromBinary.isOk());
        EXPECT_EQ(fromJson.peekUnchecked().lifecycleType, expected.lifecycleType);
        EXPECT_EQ(fromBinary.peekUnchecked().lifecycleType, expected.lifecycleType);
    }

    // null and a missing member read absent; both write null again.
    std::string withoutMember = absentJson;
    // The 21 characters include the trailing comma, which works because another member follows
    // this one.
    withoutMember.replace(withoutMember.find(R"("lifecycleType":null,)"), 21, "");
    for (const std::string& json : {absentJson, withoutMember}) {
        auto loaded = unpackJson<PreLaunchError>(json);
        ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
        EXPECT_FALSE(loaded.peekUnchecked().lifecycleType.has_value());
        EXPECT_EQ(packJson(loaded.peekUnchecked()).peekUnchecked(), absentJson);
    }
    std::string text = absentJson;
    // Puts a JSON string where the number belongs; digits in quotes are not converted.
    text.replace(text.find("null"), 4, R"("3")");
    EXPECT_EQ(jsonError<PreLaunchError>(text),
              wrapped(kAssertion + "data_.f.flags & kIntFlag", kNs + "PreLaunchError"));
    std::string withoutClose = absentJson;
    // Unlike the lifecycle type, this member has to be there: leaving it out is an error even
    // though its value was the default false. The 30 characters include the comma in front.
    withoutClose.replace(withoutClose.find(R"(,"closeExternalLauncher":false)"), 30, "");
    EXPECT_EQ(jsonError<PreLaunchError>(withoutClose),
              wrapped(missing("closeExternalLauncher"), kNs + "PreLaunchError"));

    // A flag byte other than 0 is absent, and the next byte starts the child offer id.
    PreLaunchError child = absent;
    child.childOfferId = model::OfferId("OFR.c");
    child.closeExternalLauncher = true;
    std::string binary = packBinary(child).peekUnchecked();
    // Counted from the end: the flag, eight bytes of length, the five of OFR.c and the closing
    // boolean make 15. This holds while the lifecycle type is absent and these two members stay
    // last.
    const size_t flagAt = binary.size() - (1 + 8 + 5 + 1);
    ASSERT_EQ(binary[flagAt], '\x01');
    // Absent is written as 1 and becomes 2 here. A reader that took 2 for present would consume
    // four bytes of the id's length as the value and lose its place.
    binary[flagAt] = '\x02';
    auto loaded = unpackBinary<PreLaunchError>(binary);
    ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
    EXPECT_EQ(loaded.peekUnchecked(), child);

    // Any error code travels unchanged.
    for (const int32_t code : {-1, 1000}) {
        // Neither the negative nor the large code is refused or mapped to another one on the way,
        // in JSON or in binary.
        const PreLaunchError odd = preLaunchErrorWith(std::nullopt, static_cast<GamePreLaunchError>(code));
        auto fromJson = unpackJson<PreLaunchError>(packJson(odd).peekUnchecked());
        auto fromBinary = unpackBinary<PreLaunchError>(packBinary(odd).peekUnchecked());
        ASSERT_TRUE(fromJson.isOk() && fromBinary.isOk());
        EXPECT_EQ(static_cast<int32_t>(fromJson.peekUnchecked().errorCode), code);
        EXPECT_EQ(static_cast<int32_t>(fromBinary.peekUnchecked().errorCode), code);
    }
}

}  // namespace
}  // namespace vel::domain::messages::content::test
