/*
 * Checks the packed binary and JSON forms of the three debug messages and the texts of their
 * decoding errors. One set of samples, rows(), feeds a comparison with Python, a comparison with
 * forms written out by hand, and a run over damaged payloads. The other tests build their own
 * input: a table of hand-made payloads to decode, and messages packed with an unknown method
 * number. Row names link the samples to the pinned forms, so the two must be renamed together.
 */
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/debug/DebugMessages.h>

#include <WireLayoutCheck.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messages::debug {
namespace {

namespace messaging = vel::foundation::messaging;
using messagecore::test::row;
using messagecore::test::Row;
using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;
using namespace std::string_literals;

// The same rows as debug_messages.py.
std::vector<Row> rows() {
    // The s suffix on the last text gives a std::string of full length; a plain literal would end
    // at the embedded NUL and leave the 0x1f after it untested. The offers row mixes an empty id
    // with one made of a two-byte UTF-8 character.
    return {
            row("ReloadOverridesCfg", ReloadOverridesCfg{}),
            row("ReloadOverridesCfg.offers",
                ReloadOverridesCfg{{model::OfferId("a"), model::OfferId(""), model::OfferId("Origin.OFR.50.0001234"),
                                    model::OfferId("\xc3\xa9")}}),
            row("ProfilerControlRequest", ProfilerControlRequest{}),
            row("ProfilerControlRequest.on", ProfilerControlRequest{true}),
            row("TriggerAssert", TriggerAssert{}),
            row("TriggerAssert.text", TriggerAssert{"assert \"x\" \\ \0 \x1f end"s}),
    };
}

TEST(DebugMessagesOracle, EveryRowAgreesWithThePythonReaderAndEncoder) {
    messagecore::test::checkAgainstPython(rows(), "from debug_messages import ROWS",
                                          {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_DEBUG_TEST_DIR},
                                          "vel::domain::messages::debug::");
}

TEST(DebugMessages, PinnedForms) {
    std::map<std::string, Row> byName;
    // The key is copied before the row is moved from, so r.name is still whole when it is read.
    // at() below throws for a name that has no row.
    for (Row& r : rows()) byName.emplace(r.name, std::move(r));
    const auto hex = [&](const char* name) { return ToHex(byName.at(name).binary); };
    const auto json = [&](const char* name) { return byName.at(name).json; };
    // Sixteen hex digits are eight zero bytes: a list packs its element count in eight bytes
    // before the elements. The empty text further down looks the same because a text starts with
    // an eight-byte length.
    EXPECT_EQ(hex("ReloadOverridesCfg"), std::string(16, '0'));
    EXPECT_EQ(json("ReloadOverridesCfg"), R"({"offerIds":[]})");
    EXPECT_EQ(json("ReloadOverridesCfg.offers"), "{\"offerIds\":[\"a\",\"\",\"Origin.OFR.50.0001234\",\"\xc3\xa9\"]}");
    EXPECT_EQ(hex("ProfilerControlRequest.on"), "01");
    EXPECT_EQ(json("ProfilerControlRequest.on"), R"({"setActive":true})");
    EXPECT_EQ(hex("ProfilerControlRequest"), "00");
    EXPECT_EQ(hex("TriggerAssert"), std::string(16, '0'));
    EXPECT_EQ(json("TriggerAssert"), R"({"message":""})");
    EXPECT_EQ(json("TriggerAssert.text"), R"({"message":"assert \"x\" \\ \u0000 \u001F end"})");
}

using messagecore::test::Decode;
using messagecore::test::frame;
using messagecore::test::fromBinary;
using messagecore::test::fromJson;

// Ends in "::" so that adding a bare type name gives the full name that the error texts contain.
const std::string kNs = "vel::domain::messages::debug::";

struct Case {
    const char* what;
    Decode decode;
    std::string error;     // empty: it decodes
    std::string repacked;  // then: its JSON form
};

TEST(DebugMessages, DecodingFailuresAndTheCasesThatPass) {
    // Counts and lengths are little-endian, so 0900000000000000 declares nine elements with no
    // bytes behind them. In the next binary case one id claims two bytes and only 61 is left.
    // Bytes after the last member are ignored, as the ffff case shows. The top-level string fails
    // as a whole value and not at a member, so its error text has a different shape from the one
    // frame() builds.
    const Case cases[] = {
            {"no setActive", fromJson<ProfilerControlRequest>(R"({"active":true})"),
             frame("JSON Parsing failed - provided NVP (setActive) not found", kNs + "ProfilerControlRequest"), ""},
            {"setActive a number", fromJson<ProfilerControlRequest>(R"({"setActive":1})"),
             frame("rapidjson internal assertion failure: IsBool()", kNs + "ProfilerControlRequest"), ""},
            {"setActive false among others", fromJson<ProfilerControlRequest>(R"({"x":1,"setActive":false})"), "",
             R"({"setActive":false})"},
            {"offer ids not a list", fromJson<ReloadOverridesCfg>(R"({"offerIds":"a"})"),
             frame("rapidjson internal assertion failure: IsObject()", kNs + "ReloadOverridesCfg"), ""},
            {"an offer id a number", fromJson<ReloadOverridesCfg>(R"({"offerIds":["a",1]})"),
             frame("rapidjson internal assertion failure: IsString()", kNs + "ReloadOverridesCfg"), ""},
            {"message null", fromJson<TriggerAssert>(R"({"message":null})"),
             frame("rapidjson internal assertion failure: IsString()", kNs + "TriggerAssert"), ""},
            {"a top-level string", fromJson<TriggerAssert>(R"("message")"),
             "Failed to unpack " + kNs + "TriggerAssert: [rapidjson internal assertion failure: IsObject()]", ""},
            {"more elements than bytes", fromBinary<ReloadOverridesCfg>(FromHexString("0900000000000000")),
             frame("Binary input declares too many container elements", kNs + "ReloadOverridesCfg"), ""},
            {"an id longer than what remains",
             fromBinary<ReloadOverridesCfg>(FromHexString("0100000000000000 0200000000000000 61")),
             frame("Binary input declares 2 bytes with only 1 bytes remaining", kNs + "ReloadOverridesCfg"), ""},
            {"a list with bytes after it",
             fromBinary<ReloadOverridesCfg>(FromHexString("0100000000000000 0100000000000000 61 ffff")), "",
             R"({"offerIds":["a"]})"},
            {"no profiler byte", fromBinary<ProfilerControlRequest>(""),
             frame("Binary input declares 1 bytes with only 0 bytes remaining", kNs + "ProfilerControlRequest"), ""},
            {"a text with bytes after it", fromBinary<TriggerAssert>(FromHexString("0100000000000000 78 00")), "",
             R"({"message":"x"})"},
    };
    for (const Case& c : cases) {
        auto made = c.decode();
        if (c.error.empty()) {
            // ASSERT leaves the test at once on failure, so the unchecked peek below is reached
            // only when there is a message.
            ASSERT_TRUE(made.isOk()) << c.what << ": " << made.peekErrorUnchecked();
            // Method 1 packs as JSON. The repacked text shows what decoding kept: the unknown
            // member x is gone from it.
            auto repacked = made.peekUnchecked()->serialize(1);
            ASSERT_TRUE(repacked.isOk()) << c.what;
            EXPECT_EQ(repacked.peekUnchecked().payload, c.repacked) << c.what;
        } else {
            ASSERT_TRUE(made.isError()) << c.what;
            EXPECT_EQ(made.peekErrorUnchecked(), c.error) << c.what;
        }
    }
}

TEST(DebugMessages, UnknownSerializationMethod) {
    const std::vector<messaging::MessagePtr> messages = {
            std::make_shared<const messaging::detail::ConcreteMessage<ReloadOverridesCfg>>(ReloadOverridesCfg{}),
            std::make_shared<const messaging::detail::ConcreteMessage<ProfilerControlRequest>>(
                    ProfilerControlRequest{}),
            std::make_shared<const messaging::detail::ConcreteMessage<TriggerAssert>>(TriggerAssert{}),
    };
    for (const auto& message : messages) {
        // One value on each side of the accepted methods; both must come back as an error result
        // with the same text for each message type.
        for (const int method : {2, -1}) {
            auto packed = message->serialize(method);
            ASSERT_TRUE(packed.isError()) << message->getTypeName();
            EXPECT_EQ(packed.peekErrorUnchecked(), "Unknown serialization method");
        }
    }
}

// Every prefix of a golden payload is an error; under the sanitizers every changed byte gives an
// error or a message, never a report.
TEST(DebugMessages, PrefixesAndChangedBytesOfTheGoldenPayloads) {
    // The vector that rows() returns lives until the loop ends, so r stays valid. A row added
    // there is covered here too.
    for (const Row& r : rows()) messagecore::test::checkDamagedPayloads(r, r.name);
}

}  // namespace
}  // namespace vel::domain::messages::debug
