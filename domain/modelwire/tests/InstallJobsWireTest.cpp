/*
 * Checks the wire forms of the install queue's records: step clocks, the request variant, catalog
 * ids, whole jobs and the ownership data of a request. The table tests put a fragment of JSON into
 * a fixed frame, unpack it and compare the loaded value or the full error chain from the innermost
 * record to the outermost. Binary checks then fix the exact bytes or feed damaged ones. The
 * samples job(), group() and repairRequest() are shared between tests, and several checks rely on
 * the numbers in them.
 */
#include "ModelSamples.h"

#include <vel/foundation/testing/AssertRecorder.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vel::domain::model::test {
namespace {

using foundation::messaging::packBinary;
using foundation::messaging::packJson;
using foundation::messaging::unpackBinary;
using foundation::messaging::unpackJson;
using Quarn::Test::ToHex;

const std::string kStep = "vel::domain::model::download::ModifyContentFlowStep";
const std::string kClocks = "vel::domain::model::InstallClocks";
const std::string kRequest = "vel::domain::model::InstallQueueRequest";
const std::string kJob = "vel::domain::model::InstallQueueJob";
const std::string kAssertion = "rapidjson internal assertion failure: ";
// The step map is tested through the clocks that own it, inside the holder, so a bad step name
// yields a chain of three names.
const std::string kClocksHolder = "vel::domain::model::test::One<vel::domain::model::InstallClocks>";
using Clocks = One<InstallClocks>;

// Both arguments are pasted in as raw JSON, which lets a test supply a value of the wrong kind.
// The other clocks stay 0.
std::string clocksJson(const std::string& steps, const std::string& scanTime = "0") {
    return R"({"v":{"prepareTime":0,"downloadPhaseTime":0,"finalizeTime":0,"transferTime":0,"scanTime":)" + scanTime +
           R"(,"validateTime":0,"patchBuildTime":0,"patchPlanConversionTime":0,"loadingLocalDiffsTime":0,"stepClocks":)" +
           steps + "}}";
}

TEST(StepClocksWire, Table) {
    using Step = download::ModifyContentFlowStep;
    // A filled loaded means that the load must succeed with exactly these timings; readerError is
    // read only when it is nullopt.
    struct Case {
        std::string steps;
        std::optional<StepTimings> loaded;  // nullopt: the load fails
        std::string readerError;            // of a failing step key
    };
    // A member name is parsed as a JSON text of its own and must be an int32. So "1.5" is a number
    // of the wrong kind, "2147483648" is one above the maximum, and "" is an empty document.
    // Values such as 99 and -4 need no named step and load by cast. The loaded timings are exact
    // in binary floating point, so plain equality is enough.
    const std::vector<Case> cases = {
            {"{}", StepTimings{}, ""},
            {R"({"3":1,"3":2})", StepTimings{{Step::GetArchiveInfo, 1.0f}}, ""},
            {R"({"99":1})", StepTimings{{static_cast<Step>(99), 1.0f}}, ""},
            {R"({"-4":0.5,"14":2})", StepTimings{{static_cast<Step>(-4), 0.5f}, {Step::Downloading, 2.0f}}, ""},
            // A step name is one whole number: a second member inside it is refused.
            {R"({"3,\"x\":5":1})", std::nullopt, "The document root must not be followed by other values."},
            {"[]", StepTimings{}, ""},
            {R"({"1.5":1})", std::nullopt, kAssertion + "data_.f.flags & kIntFlag"},
            {R"({"2147483648":1})", std::nullopt, kAssertion + "data_.f.flags & kIntFlag"},
            {R"({"abc":1})", std::nullopt, "Invalid value."},
            {R"({"":1})", std::nullopt, "The document is empty."},
            {"[1]", std::nullopt, "Array elements have no member names"},
    };
    for (const Case& c : cases) {
        auto result = unpackJson<Clocks>(clocksJson(c.steps));
        if (c.loaded) {
            ASSERT_TRUE(result.isOk()) << c.steps << ": " << result.peekErrorUnchecked();
            EXPECT_EQ(result.peekUnchecked().v.metrics, *c.loaded) << c.steps;
        } else {
            // The step type is named twice, in the message itself and as the innermost context,
            // before the clocks and the holder.
            EXPECT_EQ(result.peekErrorUnchecked(),
                      wrapped("Failed to unpack " + kStep + ": [" + c.readerError + "]", kStep) + in(kClocks) +
                              in(kClocksHolder))
                    << c.steps;
        }
    }
    // Not a container at all, and a value that is no number.
    EXPECT_EQ(jsonError<Clocks>(clocksJson("5")), wrapped(kAssertion + "IsObject()", kClocks) + in(kClocksHolder));
    // A bad value, unlike a bad name, is reported straight from the clocks, with no mention of the
    // step type.
    EXPECT_EQ(jsonError<Clocks>(clocksJson(R"({"3":"1"})")),
              wrapped(kAssertion + "IsNumber()", kClocks) + in(kClocksHolder));

    // An integer clock reads as a float.
    auto integer = unpackJson<Clocks>(clocksJson("{}", "3"));
    ASSERT_TRUE(integer.isOk());
    // The value passes through the scanTime argument of clocksJson, one of the nine clocks ahead
    // of the step map.
    EXPECT_EQ(integer.peekUnchecked().v.scanTime, 3.0f);

    // Step 14 at 2.5 s: its int32 and its float32 after the count; a repeated step in binary keeps the first.
    InstallClocks downloading;
    // A single step keeps the bytes predictable, since no order among entries comes into play.
    downloading.metrics = {{Step::Downloading, 2.5f}};
    const std::string bytes = binaryOf(downloading);
    // Behind the 36 bytes of clocks come the count 1, then 0e000000 for step 14 and 00002040 for
    // 2.5f, whose bits are 0x40200000, lowest byte first.
    EXPECT_EQ(ToHex(bytes.substr(9 * 4)), ToHex(le(1, 8)) + "0e00000000002040");
    // Keeps the clocks, raises the count to 2, copies the existing entry from behind the old
    // 8-byte count and appends step 14 again with 0x3f800000, which is 1.0f. The load must still
    // give 2.5.
    std::string twice = bytes.substr(0, 9 * 4) + le(2, 8) + bytes.substr(9 * 4 + 8) + le(14, 4) + le(0x3f800000, 4);
    auto repeated = unpackBinary<Clocks>(twice);
    ASSERT_TRUE(repeated.isOk()) << repeated.peekErrorUnchecked();
    EXPECT_EQ(repeated.peekUnchecked().v.metrics, downloading.metrics);
    // A count beyond the input is refused before anything is read.
    EXPECT_EQ(binaryError<Clocks>(bytes.substr(0, 9 * 4) + le(1ull << 40, 8)),
              wrapped("Binary input declares too many container elements", kClocks) + in(kClocksHolder));
}

// Shows that the index alone selects the alternative: "type" is written but may be missing or
// wrong on loading. The same rules are then checked in binary, followed by replacing a held
// request and by the job's two optional members.
TEST(VariantWire, Table) {
    using Request = One<InstallQueueRequest>;
    const std::string holder = "vel::domain::model::test::One<" + kRequest + ">";
    // An index means success with that alternative, and nullopt means that the load fails with the
    // given error.
    struct Case {
        const char* name;
        std::string json;
        std::optional<size_t> index;  // nullopt: fails with error
        std::string error;
    };
    const std::string invalid = "vel::domain::model::InstallQueueRequest::InvalidContentRequest";
    // The bare record without a holder, since it is pasted in as the "data" of index 3.
    const std::string repair = packJson(repairRequest()).peekUnchecked();
    // There are five alternatives, so 5 is the first index past the end and fails cereal's upper
    // bound check. An index of -1 passes that check, matches no alternative and fails at the end
    // of the traversal, hence the different message.
    const std::vector<Case> cases = {
            {"index 0 as written", R"({"index":0,"type":")" + invalid + R"(","data":{}})", 0, ""},
            {"index 0 data array", R"({"index":0,"data":[1,2]})", 0, ""},
            {"missing type", R"({"index":3,"data":)" + repair + "}", 3, ""},
            {"wrong type", R"({"index":3,"type":"std::monostate","data":)" + repair + "}", 3, ""},
            {"index 5", R"({"index":5,"data":{}})", std::nullopt,
             "Invalid 'index' selector when deserializing std::variant"},
            {"index -1", R"({"index":-1,"data":{}})", std::nullopt, "Error traversing variant during load"},
            {"index 0 data string", R"({"index":0,"data":"x"})", std::nullopt, kAssertion + "IsObject()"},
            {"index 0 data missing", R"({"index":0})", std::nullopt,
             "JSON Parsing failed - provided NVP (data) not found"},
    };
    for (const Case& c : cases) {
        // Adds the two outer layers, the holder's "v" and the request's "value", so that a case
        // holds just the variant.
        auto result = unpackJson<Request>(R"({"v":{"value":)" + c.json + "}}");
        if (c.index) {
            ASSERT_TRUE(result.isOk()) << c.name << ": " << result.peekErrorUnchecked();
            EXPECT_EQ(result.peekUnchecked().v.index(), *c.index) << c.name;
            // The cases with index 3 all carry the repair sample, so their content can be compared
            // too; for index 0 there is nothing to compare.
            if (*c.index == 3) {
                EXPECT_EQ(result.peekUnchecked().v.getAsRepair(), repairRequest()) << c.name;
            }
        } else {
            EXPECT_EQ(result.peekErrorUnchecked(), wrapped(c.error, kRequest) + in(holder)) << c.name;
        }
    }
    // Index 0 as written, both forms; binary indexes out of range fail as JSON ones do.
    EXPECT_EQ(jsonOf(InstallQueueRequest()), R"({"v":{"value":{"index":0,"type":")" + invalid + R"(","data":{}}}})");
    // Only the index is written, as the invalid alternative has no fields.
    EXPECT_EQ(binaryOf(InstallQueueRequest()), le(0, 4));
    // As in JSON, 5 is the first index past the end.
    EXPECT_EQ(binaryError<Request>(le(5, 4)),
              wrapped("Invalid 'index' selector when deserializing std::variant", kRequest) + in(holder));
    // Read as a signed 32-bit number, 0xFFFFFFFF is -1, so it takes the same path as the JSON
    // index -1.
    EXPECT_EQ(binaryError<Request>(le(0xFFFFFFFF, 4)),
              wrapped("Error traversing variant during load", kRequest) + in(holder));

    // A load replaces the held request.
    InstallQueueJob held = job();
    // The archive is driven directly because the load has to land on an existing object, here a
    // request holding the repair alternative. From this line to the end of the test, the stream
    // hides the helper of the same name used in the checks above.
    std::istringstream in(R"({"request":{"value":{"index":0,"data":{}}}})");
    wire::JsonInputArchive ar(in);
    ar(cereal::make_nvp("request", held.request));
    // Nothing of the former repair request may remain, since load assigns a newly built request.
    EXPECT_EQ(held.request, InstallQueueRequest());

    // A job without catalog data or volume: null and null, one byte 1 each at the end.
    const InstallQueueJob bare;
    std::string json = packJson(bare).peekUnchecked();
    // Kept as its own string because it is first expected at the end of the text and later cut off
    // again.
    const std::string tail = R"(,"catalogData":null,"volumeInfo":null})";
    ASSERT_TRUE(json.ends_with(R"("isKvp":false,"request":{"value":{"index":0,"type":")" + invalid +
                               R"(","data":{}}})" + tail))
            << json;
    // The six zero bytes are the two bools and the four-byte index 0. The two ones that follow
    // mark catalog data and volume as absent: cereal writes 1 for an empty optional.
    const std::string binary = packBinary(bare).peekUnchecked();
    EXPECT_EQ(ToHex(binary.substr(binary.size() - 8)), ToHex(std::string("\0\0\0\0\0\0\x01\x01", 8)));
    // Removes both optional members from the text. A missing member must load as an empty one,
    // just as null does.
    auto absent = unpackJson<InstallQueueJob>(json.replace(json.size() - tail.size(), tail.size(), "}"));
    ASSERT_TRUE(absent.isOk()) << absent.peekErrorUnchecked();
    EXPECT_EQ(absent.peekUnchecked(), bare);
}

// Applies the variant rules to catalog ids, which wrap their variant in "mVariant". The ids are
// loaded inside a vector, so the error chain must run from the id to the holder of that vector
// without naming an index.
TEST(AnyCatalogIdWire, VariantTable) {
    using Ids = One<std::vector<AnyCatalogId>>;
    const std::string context = "vel::domain::model::AnyCatalogId";
    const std::string holder = "vel::domain::model::test::One<std::vector<" + context + "> >";
    // A type of -1 marks a case that must fail; otherwise type is the expected kind and text the
    // expected string form.
    struct Case {
        const char* name;
        std::string variant;
        int type;  // -1: fails with error
        std::string text;
        std::string error;
    };
    // Six alternatives exist, so index 6 is the first past the end. In the "wrong type" case index
    // 2 wins over the name std::string, and the id loads as kind 2.
    const std::vector<Case> cases = {
            {"empty as written", R"({"index":0,"type":"std::monostate","data":{}})", 0, "", ""},
            {"empty, data an array", R"({"index":0,"data":[]})", 0, "", ""},
            {"missing type", R"({"index":5,"data":"s"})", 5, "s", ""},
            {"wrong type", R"({"index":2,"type":"std::string","data":"OFR.1"})", 2, "OFR.1", ""},
            {"index 6", R"({"index":6,"data":"x"})", -1, "",
             "Invalid 'index' selector when deserializing std::variant"},
            {"index -1", R"({"index":-1,"data":"x"})", -1, "", "Error traversing variant during load"},
            {"empty, data a string", R"({"index":0,"data":"x"})", -1, "", kAssertion + "IsObject()"},
            {"string, data an object", R"({"index":1,"data":{}})", -1, "", kAssertion + "IsString()"},
    };
    for (const Case& c : cases) {
        auto result = unpackJson<Ids>(R"({"v":[{"mVariant":)" + c.variant + "}]}");
        if (c.type >= 0) {
            ASSERT_TRUE(result.isOk()) << c.name << ": " << result.peekErrorUnchecked();
            ASSERT_EQ(result.peekUnchecked().v.size(), 1u);
            // The kind reported by type() has the same number as the variant index in the
            // document.
            EXPECT_EQ(static_cast<int>(result.peekUnchecked().v[0].type()), c.type) << c.name;
            EXPECT_EQ(result.peekUnchecked().v[0].toString(), c.text) << c.name;
        } else {
            EXPECT_EQ(result.peekErrorUnchecked(), wrapped(c.error, context) + in(holder)) << c.name;
        }
    }
    EXPECT_EQ(jsonOf(AnyCatalogId()), R"({"v":{"mVariant":{"index":0,"type":"std::monostate","data":{}}}})");
    EXPECT_EQ(binaryOf(AnyCatalogId()), le(0, 4));
    // One element is announced, and then its index 6 has no alternative, so the failure comes from
    // the id and not from the vector.
    EXPECT_EQ(binaryError<Ids>(le(1, 8) + le(6, 4)),
              wrapped("Invalid 'index' selector when deserializing std::variant", context) + in(holder));
    EXPECT_EQ(binaryError<Ids>(le(1, 8) + le(0xFFFFFFFF, 4)),
              wrapped("Error traversing variant during load", context) + in(holder));
    // The same text as an offer id and kind-less stays apart.
    auto kinds = unpackBinary<Ids>(
            binaryOf(std::vector<AnyCatalogId>{AnyCatalogId(OfferId("x")), AnyCatalogId(std::string("x"))}));
    ASSERT_TRUE(kinds.isOk());
    // Binary holds the variant index next to the text, which is why two ids that both read "x"
    // keep their kinds, 2 for the offer id and 1 for the plain string.
    EXPECT_EQ(static_cast<int>(kinds.peekUnchecked().v[0].type()), 2);
    EXPECT_EQ(static_cast<int>(kinds.peekUnchecked().v[1].type()), 1);
}

// Works on the full sample job, which is packed without a holder, so the error chains end at the
// job itself.
TEST(InstallJobsWire, RangesAndShortInput) {
    const std::string json = packJson(job()).peekUnchecked();
    // Works on a fresh copy of the packed job for each call, so one edit does not carry over into
    // the next check.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = json;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The time is an unsigned 64-bit number, so -1 is refused.
    EXPECT_EQ(jsonError<InstallQueueJob>(replaced("\"requestedTimeUtc\":1700000000", "\"requestedTimeUtc\":-1")),
              wrapped(kAssertion + "data_.f.flags & kUint64Flag", kJob));
    // The lower end of the range must be accepted.
    auto zero = unpackJson<InstallQueueJob>(replaced("\"requestedTimeUtc\":1700000000", "\"requestedTimeUtc\":0"));
    ASSERT_TRUE(zero.isOk());
    EXPECT_EQ(zero.peekUnchecked().requestedTimeUtc, 0u);
    // Deep in the job: the request's ownership data names every record on the way out.
    EXPECT_EQ(jsonError<InstallQueueJob>(replaced("\"requestTimestamp\":1700000000123", "\"requestTimestamp\":-1")),
              wrapped(kAssertion + "data_.f.flags & kUint64Flag", "vel::domain::model::ownership::RequestData") +
                      in("vel::domain::model::RepairContentRequest") + in(kRequest) + in(kJob));

    // Two bools between the disc numbers and the request's index.
    const std::string bytes = packBinary(job()).peekUnchecked();
    // Looks for disc numbers 1 and 2, the two bools and the repair index 3 as one run of bytes.
    // Searching instead of using an offset keeps the check independent of the length of the fields
    // in front.
    EXPECT_NE(bytes.find(le(1, 4) + le(2, 4) + std::string("\x01\x00", 2) + le(3, 4)), std::string::npos);

    expectEveryPrefixShort<InstallQueueJob>(bytes);
    expectEveryPrefixShort<InstallQueueGroup>(packBinary(group()).peekUnchecked());
    // The uncut bytes must load, which shows that the prefixes fail for being short and not for
    // some other reason.
    auto whole = unpackBinary<InstallQueueGroup>(packBinary(group()).peekUnchecked());
    ASSERT_TRUE(whole.isOk());
    EXPECT_EQ(whole.peekUnchecked(), group());
}

TEST(OwnershipWire, RequestDataRanges) {
    using Data = One<ownership::RequestData>;
    const std::string context = "vel::domain::model::ownership::RequestData";
    const std::string holder = "vel::domain::model::test::One<" + context + ">";
    // The numbers come in as text, so that values beyond the range of their C++ type can be
    // written.
    auto data = [](const std::string& owner, const std::string& stamp = "0", const std::string& param1 = "0") {
        return R"({"v":{"requestOwner":)" + owner + R"(,"requestSource":1,"param1":)" + param1 +
               R"(,"param2":"","requestTimestamp":)" + stamp + R"(,"userId":""}})";
    };
    // The loaded number is cast to the platform type without a range check, so 7 is kept even
    // though its name comes out as "NULL".
    auto seven = unpackJson<Data>(data("7"));
    ASSERT_TRUE(seven.isOk()) << seven.peekErrorUnchecked();
    EXPECT_EQ(static_cast<int32_t>(seven.peekUnchecked().v.requestOwner), 7);
    {
        // The recorder covers just the naming call; the loads before and after run without one.
        foundation::testing::AssertRecorder asserts;
        EXPECT_EQ(ownership::toString(seven.peekUnchecked().v.requestOwner), "NULL");
    }
    // Takes each field to its limit: 2^32-1 for the owner, 2^64-1 for the timestamp and -2^63 for
    // param1.
    auto largest = unpackJson<Data>(data("4294967295", "18446744073709551615", "-9223372036854775808"));
    ASSERT_TRUE(largest.isOk()) << largest.peekErrorUnchecked();
    EXPECT_EQ(static_cast<uint32_t>(largest.peekUnchecked().v.requestOwner), 4294967295u);
    // The owner is the first field in binary and takes four bytes.
    EXPECT_EQ(binaryOf(largest.peekUnchecked().v).substr(0, 4), "\xFF\xFF\xFF\xFF");

    // Shared by -1 and 2^32: neither fits an unsigned 32-bit number, and RapidJSON reports both
    // through the same condition.
    const std::string unsigned32 = wrapped(kAssertion + "data_.f.flags & kUintFlag", context) + in(holder);
    EXPECT_EQ(jsonError<Data>(data("-1")), unsigned32);
    EXPECT_EQ(jsonError<Data>(data("4294967296")), unsigned32);
    EXPECT_EQ(jsonError<Data>(data("1", "-1")),
              wrapped(kAssertion + "data_.f.flags & kUint64Flag", context) + in(holder));
    // 9223372036854775808 is 2^63, one above the int64 maximum.
    EXPECT_EQ(jsonError<Data>(data("1", "0", "9223372036854775808")),
              wrapped(kAssertion + "data_.f.flags & kInt64Flag", context) + in(holder));
}

}  // namespace
}  // namespace vel::domain::model::test
