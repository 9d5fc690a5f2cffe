/*
 * Checks the messages that report results: their defaults, what their JSON and binary loads accept
 * or refuse, and the texts made from their error values. Many load cases take a good sample,
 * change one spot in its text or bytes and compare the whole error string, which names the failing
 * record first and then the records around it. The text test runs against a recording logger and
 * an assertion recorder, so it can also tell which lines and reports a conversion leaves behind.
 * Cases sit in tables of functions that a loop calls at the end.
 */
#include "MessageSamples.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace vel::domain::messages::content::test {
namespace {

using foundation::messaging::makeMessageFromBinary;
using foundation::messaging::makeMessageFromJson;
using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackJson;
using foundation::testing::AssertRecorder;
using foundation::testing::RecordingLogger;
using foundation::utils::Singleton;
using samples::in;
using samples::wrapped;

// Start of the texts that a failed RapidJSON check gives. The rest is the condition that did not
// hold, so these expectations depend on the library's internal flag names.
const std::string kAssertion = "rapidjson internal assertion failure: ";
const std::string kNs = "vel::domain::messages::content::";
const std::string kModel = "vel::domain::model::content::";

TEST(OutcomeMessages, Defaults) {
    EXPECT_EQ(ContentUninstallStatus{}.uninstallState, UninstallState::Failed);
    // The JSON form carries this state as a number, so the value is pinned as well as the name;
    // moving it would change what an existing text means.
    EXPECT_EQ(static_cast<int32_t>(UninstallState::FileAccessDenied), 6);
    const InstallCompleted completed;
    EXPECT_TRUE(completed.offerId.get().empty());
    EXPECT_FALSE(completed.groupFinished || completed.groupHasBaseGame || completed.shouldLaunchGame);
    EXPECT_EQ(completed.modifyType, model::content::ModifyType::Install);
    EXPECT_EQ(LoadEntitlementsFailed{}.error, LoadEntitlementsFailed::ErrorType::Unknown);
    EXPECT_EQ(RefreshExternalEntitlementsStatus{}.responseStatus, 0u);
    EXPECT_FALSE(RefreshInstallStateCompleted{}.installStateChanged);
}

// The JSON of a response with one entry whose entitlement JSON is given.
std::string responseWith(const std::string& entitlementJson) {
    // The default info is packed by the message writer, so the response is complete except for
    // what the given entitlement text leaves out. peekUnchecked() counts on the pack having
    // worked.
    const std::string info = packJson(model::content::ContentInstallInfo{}).peekUnchecked();
    return R"({"requestId":1,"statusInfos":[{"entitlement":)" + entitlementJson + R"(,"contentInstallInfo":)" + info +
           R"(,"isGameRunning":true}]})";
}

// The sample as text, for cases to edit before responseWith() puts it into an entry.
std::string entitlementJson() { return packJson(samples::entitlement()).peekUnchecked(); }

// Replaces the first `from` of text with `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // A missing part is recorded as a test failure and the text is returned as it was. Without the
    // second check, replace() at npos would throw std::out_of_range.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Integers are checked for sign and width, flags and strings for their kind, but a number that
// fits an enum's 32 bits is stored as it comes. A missing member is an error that names the member
// and its record.
TEST(OutcomeMessages, JsonLoadsTakeWhatTheirKindsAllow) {
    struct Case {
        const char* name;
        std::function<std::string()> error;  // the load's error text, empty when it loads
        std::function<bool()> loaded;        // what the loaded value must show
        std::string expected;
    };
    // Where a case expects an error there is no value to look at, so this check simply passes.
    const auto none = [] { return true; };
    // The tail of an error inside an entitlement, from the entitlement outwards to the response.
    // Failures deeper down put their own record in front of it.
    const std::string entitlementIn =
            in(kModel + "Entitlement") + in(kNs + "GameStatusInfoEntry") + in(kNs + "GameStatusInfoResponse");
    const std::string maxId = entitlementJson();  // the sample's entId is 2^64-1
    EXPECT_NE(maxId.find(R"("entId":18446744073709551615)"), std::string::npos);
    // Some of the functions hold maxId by reference, so the table must not outlive this test body.
    const std::vector<Case> cases = {
            {"entId 2^64-1", [&] { return samples::jsonError<GameStatusInfoResponse>(responseWith(maxId)); },
             [&] {
                 // The id must come back exact: as a double, 18446744073709551615 would round to
                 // 2^64, so a detour through floating point would lose it.
                 auto r = unpackJson<GameStatusInfoResponse>(responseWith(maxId));
                 return r.isOk() &&
                        r.peekUnchecked().statusInfos.at(0).entitlement.ostrelEntitlement.entId == UINT64_MAX;
             },
             ""},
            {"entId -1",
             [&] {
                 // The id sits in the innermost of four records, so the error starts at
                 // OstrelEntitlement and then lists the entitlement, the entry and the response.
                 return samples::jsonError<GameStatusInfoResponse>(
                         responseWith(replaced(entitlementJson(), R"("entId":18446744073709551615)", R"("entId":-1)")));
             },
             none, wrapped(kAssertion + "data_.f.flags & kUint64Flag", kModel + "OstrelEntitlement") + entitlementIn},
            {"requestId -1",
             [] { return samples::jsonError<LocalHostGameLaunchResponse>(R"({"requestId":-1,"accepted":true})"); },
             none, wrapped(kAssertion + "data_.f.flags & kUint64Flag", kNs + "LocalHostGameLaunchResponse")},
            {"response requestId -1",
             [] { return samples::jsonError<GameStatusInfoResponse>(R"({"requestId":-1,"statusInfos":[]})"); }, none,
             wrapped(kAssertion + "data_.f.flags & kUint64Flag", kNs + "GameStatusInfoResponse")},
            {"responseStatus -1",
             [] {
                 // This status is an unsigned 32-bit field, hence the kUintFlag condition where
                 // the 64-bit request ids give kUint64Flag.
                 return samples::jsonError<RefreshExternalEntitlementsStatus>(
                         R"({"responseBody":"","responseStatus":-1,"entitlementTrigger":0})");
             },
             none, wrapped(kAssertion + "data_.f.flags & kUintFlag", kNs + "RefreshExternalEntitlementsStatus")},
            {"entitlementTrigger -1",
             [] {
                 return samples::jsonError<RefreshExternalEntitlementsStatus>(
                         R"({"responseBody":"b","responseStatus":200,"entitlementTrigger":-1})");
             },
             [] {
                 // The trigger is read as a signed number, so -1 loads here while the status
                 // beside it refuses -1.
                 auto r = unpackJson<RefreshExternalEntitlementsStatus>(
                         R"({"responseBody":"b","responseStatus":200,"entitlementTrigger":-1})");
                 return r.isOk() && static_cast<int32_t>(r.peekUnchecked().entitlementTrigger) == -1;
             },
             ""},
            {"error 9",
             [] { return samples::jsonError<LoadEntitlementsFailed>(R"({"error":9,"entitlementTrigger":40})"); },
             [] {
                 // The members stand in the opposite order to the text above, which shows that
                 // they are found by name.
                 auto r = unpackJson<LoadEntitlementsFailed>(R"({"entitlementTrigger":40,"error":9})");
                 return r.isOk() && static_cast<int32_t>(r.peekUnchecked().error) == 9 &&
                        static_cast<int32_t>(r.peekUnchecked().entitlementTrigger) == 40;
             },
             ""},
            {"error beyond 32 bits",
             [] {
                 // 4294967296 is 2^32. Cut to 32 bits it would be 0, which is Unknown, so without
                 // the width check a bad number would pass as an ordinary error.
                 return samples::jsonError<LoadEntitlementsFailed>(R"({"error":4294967296,"entitlementTrigger":0})");
             },
             none, wrapped(kAssertion + "data_.f.flags & kIntFlag", kNs + "LoadEntitlementsFailed")},
            {"uninstallState 5",
             [] { return samples::jsonError<ContentUninstallStatus>(R"({"offerId":"o","uninstallState":5})"); },
             [] {
                 auto r = unpackJson<ContentUninstallStatus>(R"({"offerId":"o","uninstallState":5})");
                 return r.isOk() && static_cast<int32_t>(r.peekUnchecked().uninstallState) == 5;
             },
             ""},
            {"installStateChanged a number",
             [] {
                 // The number 1 is not taken for true: the member has to be a JSON boolean.
                 return samples::jsonError<RefreshInstallStateCompleted>(
                         R"({"softwareIds":[],"installStateChanged":1})");
             },
             none, wrapped(kAssertion + "IsBool()", kNs + "RefreshInstallStateCompleted")},
            {"serializedContent an object",
             [] { return samples::jsonError<ContentUpdated>(R"({"offerKeys":[],"serializedContent":{}})"); }, none,
             wrapped(kAssertion + "IsString()", kNs + "ContentUpdated")},
            {"status and externalType stored as they come",
             [&] {
                 return samples::jsonError<GameStatusInfoResponse>(
                         responseWith(replaced(entitlementJson(), R"("status":9)", R"("status":-7)")));
             },
             [&] {
                 auto r = unpackJson<GameStatusInfoResponse>(
                         responseWith(replaced(entitlementJson(), R"("status":9)", R"("status":-7)")));
                 // Returning false makes the case fail under its name, before peekUnchecked() is
                 // used on a load that has no value.
                 if (r.isError()) return false;
                 const auto& grant = r.peekUnchecked().statusInfos.at(0).entitlement.ostrelEntitlement;
                 // 20 is the sample's own external type; the text edit touched the status alone.
                 return grant.status == -7 && grant.externalType == 20;
             },
             ""},
            {"entitlement without achievementSetId",
             [&] {
                 // The removed text takes its leading comma with it, so the JSON stays well formed
                 // and the failure is the missing member, not the parse. That works because the
                 // member is not the first of its object.
                 return samples::jsonError<GameStatusInfoResponse>(
                         responseWith(replaced(entitlementJson(), R"(,"achievementSetId":"ach-1")", "")));
             },
             none,
             wrapped("JSON Parsing failed - provided NVP (achievementSetId) not found", kModel + "CatalogIds") +
                     entitlementIn},
            {"entitlement without catalogIds",
             [&] {
                 // The error is about the missing catalogIds and not about anything the two empty
                 // objects lack.
                 return samples::jsonError<GameStatusInfoResponse>(
                         responseWith(R"({"catalogDef":{},"ostrelEntitlement":{}})"));
             },
             none,
             wrapped("JSON Parsing failed - provided NVP (catalogIds) not found", kModel + "Entitlement") +
                     in(kNs + "GameStatusInfoEntry") + in(kNs + "GameStatusInfoResponse")},
            {"bundle without bundlePath",
             [] { return samples::jsonError<VerifyDetectedBundles>(R"({"detectedBundles":[{"softwareId":"a"}]})"); },
             none,
             wrapped("JSON Parsing failed - provided NVP (bundlePath) not found", kModel + "DetectedBundle") +
                     in(kNs + "VerifyDetectedBundles")},
    };
    // Both functions run for each case. A case that loads expects an empty error and then proves
    // the value; one that fails compares the full text.
    for (const Case& c : cases) {
        EXPECT_EQ(c.error(), c.expected) << c.name;
        EXPECT_TRUE(c.loaded()) << c.name;
    }

    // The failing entry gives no message at all.
    auto made = makeMessageFromJson<GameStatusInfoResponse>(
            responseWith(replaced(entitlementJson(), R"(,"achievementSetId":"ach-1")", "")));
    ASSERT_TRUE(made.isError());
    // Making a message passes on the same text as the plain load, with nothing added.
    EXPECT_EQ(made.peekErrorUnchecked(),
              wrapped("JSON Parsing failed - provided NVP (achievementSetId) not found", kModel + "CatalogIds") +
                      entitlementIn);
}

TEST(OutcomeMessages, BinaryEntryCountBeyondTheBudgetFailsBeforeAnyEntry) {
    // Whole entries follow, so a reader that took the count would load them first and fail inside.
    std::string payload = packBinary(statusResponse()).peekUnchecked();
    // Bytes 0 to 7 hold the request id and bytes 8 to 15 the entry count. The count becomes the
    // payload size plus one, more entries than there are bytes, so the load stops at the count and
    // the error names the response and no inner record.
    payload.replace(8, 8, samples::le(payload.size() + 1, 8));
    auto made = makeMessageFromBinary<GameStatusInfoResponse>(payload);
    ASSERT_TRUE(made.isError());
    EXPECT_EQ(made.peekErrorUnchecked(),
              wrapped("Binary input declares too many container elements", kNs + "GameStatusInfoResponse"));
}

// Puts a recording logger in place of the process-wide ILogger for one test, so the lines written
// by the text functions can be read back. The assertion recorder does the same for failed
// assertions. GoogleTest builds a new fixture for each test, so nothing recorded carries over.
class ContentTexts : public ::testing::Test {
protected:
    ContentTexts() : logger(Singleton<ILogger>::createDerived<RecordingLogger>()) {}
    // The singleton has to go with the test, or later code in the process would still find this
    // logger. The logger member refers to that object, so it must not be used after this call.
    ~ContentTexts() override { Singleton<ILogger>::destroy(); }

    RecordingLogger& logger;
    AssertRecorder asserts;
};

TEST_F(ContentTexts, NamesLinesAndTheirReports) {
    using Data = ModifyContentErrorData;
    // A std::variant loses its value when emplace() has destroyed the old one and building the new
    // one throws. That state cannot be assigned directly, so it is provoked here.
    Data valueless;
    struct Throws {
        Throws() = default;
        // The conversion runs inside emplace(), while the new DiskFull is being built, so the
        // throw comes after the old alternative is gone.
        operator Data::DiskFull() const { throw 1; }
    };
    try {
        valueless.value.emplace<Data::DiskFull>(Throws{});
    } catch (int) {}
    // The standard allows emplace() to leave the variant without a value but does not promise it,
    // and the valueless case below needs that state, so it is checked first.
    ASSERT_TRUE(valueless.value.valueless_by_exception());

    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string expected;
        std::string warning;  // the one WARN line, if any
        std::string fatal;    // the one Fatal report, if any
    };
    // The number is captured by value, since the inner function is called after this helper has
    // returned.
    const auto pre = [](int32_t n) { return [n] { return getString(static_cast<GamePreLaunchError>(n)); }; };
    const auto type = [](int32_t n) {
        return [n] { return getString(static_cast<LoadEntitlementsFailed::ErrorType>(n)); };
    };
    // An unnamed pre-launch code gives NULL and one warning; an unnamed error type gives Unknown
    // and one fatal report. Unknown is also the name of type 0, so the text alone cannot tell 8
    // from 0 and the report has to be compared too. Valueless data likewise prints like default
    // data and differs in its report.
    const std::vector<Case> cases = {
            {"pre-launch 0", pre(0), "None", "", ""},
            {"pre-launch 12", pre(12), "ExternalLaunch", "", ""},
            {"pre-launch 48", pre(48), "MinimumClientUpdatePending", "", ""},
            {"pre-launch 2", pre(2), "NULL", "Missing string for gamePreLaunchError enum value [2]", ""},
            {"pre-launch 49", pre(49), "NULL", "Missing string for gamePreLaunchError enum value [49]", ""},
            {"pre-launch -1", pre(-1), "NULL", "Missing string for gamePreLaunchError enum value [-1]", ""},
            {"error type 0", type(0), "Unknown", "", ""},
            {"error type 3", type(3), "OstrelStoreNotFound", "", ""},
            {"error type 7", type(7), "Offline", "", ""},
            {"error type 8", type(8), "Unknown", "", "Unhandled LoadEntitlementsFailed::ErrorType"},
            {"error type -1", type(-1), "Unknown", "", "Unhandled LoadEntitlementsFailed::ErrorType"},
            {"default error data", [] { return toString(Data{}); },
             "readAccess=[true] writeAccess=[true] executeAccess=[true] ", "", ""},
            {"wrong disk, no write access",
             [] {
                 // The access flags come first, in the order read, write, execute, and end in a
                 // space. Default data adds nothing, so its text keeps that trailing space, while
                 // here the disk number follows it.
                 return toString(Data{Data::WrongDiskInserted{2}, true, false, true});
             },
             "readAccess=[true] writeAccess=[false] executeAccess=[true] expectingDiskNo=[2]", "", ""},
            {"disk full",
             [] {
                 // The text leaves out the last member, here C:, and lists the four before it.
                 return toString(Data{Data::DiskFull{5000000000ull, 1, UINT64_MAX, true, "C:"}, false, true, false});
             },
             "readAccess=[false] writeAccess=[true] executeAccess=[false] diskSpaceRequired=[5000000000], "
             "diskSpaceAvailable=[1], diskSpaceAllocated=[18446744073709551615], isInPlaceUpdate=[true]",
             "", ""},
            {"sharing violation",
             [] {
                 return toString(Data{Data::SharingViolation{"/usr/bin/x"}, true, true, true});
             },
             "readAccess=[true] writeAccess=[true] executeAccess=[true] lockingProcess=[/usr/bin/x]", "", ""},
            {"disk full alone",
             [] {
                 // The wording is the same as inside the error data, but without the access flags
                 // in front.
                 return toString(Data::DiskFull{1, 2, 3, false, "D:"});
             },
             "diskSpaceRequired=[1], diskSpaceAvailable=[2], diskSpaceAllocated=[3], isInPlaceUpdate=[false]", "", ""},
            {"valueless", [&] { return toString(valueless); },
             "readAccess=[true] writeAccess=[true] executeAccess=[true] ", "",
             "Missed ModifyContentErrorData toString implementation"},
            {"offer ids a,b,c",
             [] {
                 // The key's second member, 2, is not part of the text. Content ids are joined by
                 // commas without spaces, and an empty list gives empty brackets.
                 return offerIdsToString({OfferId("OFR.k"), 2}, OfferId("OFR.1"),
                                         {ContentId("a"), ContentId("b"), ContentId("c")}, Slug("slug-1"));
             },
             "offerKey.offerId=[OFR.k], offerId=[OFR.1], contentIds=[a,b,c], slug=[slug-1]", "", ""},
            {"no content ids", [] { return offerIdsToString({}, OfferId("OFR.1"), {}, Slug()); },
             "offerKey.offerId=[], offerId=[OFR.1], contentIds=[], slug=[]", "", ""},
    };
    for (const Case& c : cases) {
        // Both recorders gather across calls, so they are emptied first; otherwise a later case
        // would count the lines and reports of an earlier one.
        logger.clear();
        asserts.clear();
        EXPECT_EQ(c.text(), c.expected) << c.name;
        const auto lines = logger.lines();
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            // ASSERT rather than EXPECT, because lines[0] does not exist when nothing was logged.
            // A failure here ends the whole test, not just this case.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].severity, LogSeverity::WARN) << c.name;
            EXPECT_EQ(lines[0].message, c.warning) << c.name;
        }
        const auto reports = asserts.reports();
        if (c.fatal.empty()) {
            EXPECT_TRUE(reports.empty()) << c.name;
        } else {
            ASSERT_EQ(reports.size(), 1u) << c.name;
            EXPECT_EQ(reports[0].level, foundation::AssertLevel::Fatal) << c.name;
            EXPECT_EQ(reports[0].message, c.fatal) << c.name;
        }
    }
}

}  // namespace
}  // namespace vel::domain::messages::content::test
