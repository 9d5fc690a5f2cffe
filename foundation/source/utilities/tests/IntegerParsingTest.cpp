/*
 * Pins down the parsers of unsigned and signed integers through tables of texts, each row holding
 * the expected number or an empty optional for an error. A loop parses every row and checks both
 * the state of the result and its content, with the exact error text on failure. The state is
 * asserted before the unchecked peeks, so a result in the wrong state ends the test before it is
 * read. Single calls after the loops cover what the rows cannot express.
 */
#include <vel/foundation/utilities/IntegerParsing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using vel::foundation::parseInteger;
using vel::foundation::parseSignedInteger;

TEST(IntegerParsing, UnsignedRules) {
    struct Case {
        std::string text;
        bool requireWhole;
        std::optional<uint64_t> value;  // empty: an error
    };
    // The largest value passes even behind leading zeros, while one more fails in both modes:
    // leniency forgives trailing characters, not overflow.
    const Case cases[] = {
            {"0", true, 0},
            {"000", true, 0},
            {"007", true, 7},
            {"", false, std::nullopt},
            {"", true, std::nullopt},
            // Skipped zeros before another character count as 0 only in the lenient mode.
            {"00x", false, 0},
            {"00x", true, std::nullopt},
            {"x", false, std::nullopt},
            {"12ab", false, 12},
            {"12ab", true, std::nullopt},
            {"18446744073709551615", true, UINT64_MAX},
            {"000018446744073709551615", true, UINT64_MAX},
            {"18446744073709551616", true, std::nullopt},
            {"18446744073709551616", false, std::nullopt},
            {"184467440737095516150", false, std::nullopt},
            {"99999999999999999999", true, std::nullopt},
            {"+1", false, std::nullopt},
            {"-1", false, std::nullopt},
            {" 1", false, std::nullopt},
            {"1 ", false, 1},
            {"1 ", true, std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = parseInteger(c.text, c.requireWhole);
        // Tests whether a value is present, not the number itself, so a row expecting 0 still
        // takes the ok branch.
        if (c.value) {
            ASSERT_TRUE(result.isOk()) << c.text;
            EXPECT_EQ(result.peekUnchecked(), *c.value) << c.text;
        } else {
            ASSERT_TRUE(result.isError()) << c.text;
            EXPECT_EQ(result.peekErrorUnchecked(), "Failed to parse " + c.text);
        }
    }
    // The length bounds the text: digits past it are not read.
    const char digits[] = "12345";
    auto part = parseInteger(digits, 3, true);
    ASSERT_TRUE(part.isOk());
    EXPECT_EQ(part.peekUnchecked(), 123u);
}

TEST(IntegerParsing, SignedRules) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    };
    // The negative side reaches one further: 9223372036854775808 is an error, but with a minus it
    // is INT64_MIN.
    const Case cases[] = {
            {"-0", 0},
            {"-5", -5},
            {"007", 7},
            {"9223372036854775807", INT64_MAX},
            {"9223372036854775808", std::nullopt},
            {"-9223372036854775808", INT64_MIN},
            {"-9223372036854775809", std::nullopt},
            {"-", std::nullopt},
            {"--1", std::nullopt},
            {"5a", std::nullopt},
            {"", std::nullopt},
    };
    for (const Case& c : cases) {
        auto result = parseSignedInteger(c.text, true);
        if (c.value) {
            ASSERT_TRUE(result.isOk()) << c.text;
            EXPECT_EQ(result.peekUnchecked(), *c.value) << c.text;
        } else {
            ASSERT_TRUE(result.isError()) << c.text;
            EXPECT_EQ(result.peekErrorUnchecked(), "Failed to parse " + c.text);
        }
    }
    // The blank ends the number, and the sign still applies to the digits before it.
    auto lenient = parseSignedInteger("-12 bytes", false);
    ASSERT_TRUE(lenient.isOk());
    EXPECT_EQ(lenient.peekUnchecked(), -12);
}

}  // namespace
