#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>

#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace {

using namespace vel::foundation;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

std::string text(bool value) { return value ? "true" : "false"; }
std::string text(size_t value) { return value == std::string::npos ? "npos" : std::to_string(value); }
std::string text(std::string_view value) { return std::string(value); }
std::string text(const std::vector<uint8_t>& bytes) { return ToHex(bytes); }
std::string text(const std::vector<std::string>& parts) {
    std::string joined = "[";
    for (size_t i = 0; i < parts.size(); ++i) joined += (i ? "|" : "") + parts[i];
    return joined + "]";
}
std::string text(const std::set<std::string>& parts) {
    return text(std::vector<std::string>(parts.begin(), parts.end()));
}

std::string doubleRead(const std::string& input) {
    double value = 0;
    const bool ok = readDouble(input, value);
    return text(ok) + " " + fmt::format("{}", value);
}

// The examples of the string helpers and conversions, each rendered as text.
TEST(StringsAndConversions, Examples) {
    const char* const words[] = {"a", "b", "c"};
    struct Case {
        const char* what;
        std::string actual;
        std::string expected;
    };
    const Case cases[] = {
            {"trim", text(trim(std::string_view(" \t\r\nx y\n"))), "x y"},
            {"trim keeps VT", trim("\vx "), "\vx"},
            {"trim blank", trim(" \t "), ""},
            {"split empty", text(split("", ',')), "[]"},
            {"split comma", text(split(",", ',')), "[|]"},
            {"split keeps empty", text(split("a,,b,", ',')), "[a||b|]"},
            {"split limit", text(split("k=v=w", '=', 1)), "[k|v=w]"},
            {"split none", text(split("abc", ',')), "[abc]"},
            {"splitOnWhitespace", text(splitOnWhitespace("a\tb\vc d", 2)), "[a|b|c d]"},
            {"splitToSet", text(splitToSet(" a , b,a,")), "[|a|b]"},
            {"splitToSet empty", text(splitToSet("")), "[]"},
            {"collapseWhitespace", collapseWhitespace("  a \t b  "), "a b"},
            {"join", join(words, 3, ", "), "a, b, c"},
            {"join none", join(words, 0, ", "), ""},
            {"replaceAll no rescan", replaceAll("aaa", "a", "aa"), "aaaaaa"},
            {"replaceAll", replaceAll("a-b-c", "-", "+-"), "a+-b+-c"},
            {"replaceAllIgnoreCase", replaceAllIgnoreCase("Path /USERS/x", "/users/x", "#"), "Path #"},
            {"replaceAllIgnoreCase twice", replaceAllIgnoreCase("aXbxc", "x", "YY"), "aYYbYYc"},
            {"equalsIgnoreCase differs", text(equalsIgnoreCase("ABC", "abd")), "false"},
            {"equalsIgnoreCase length", text(equalsIgnoreCase("abc", "ab")), "false"},
            {"equalsIgnoreCase", text(equalsIgnoreCase("Paused", "PAUSED")), "true"},
            {"equalsIgnoreCase wide", text(equalsIgnoreCase(std::wstring_view(L"ÀbC"), std::wstring_view(L"Àbc"))),
             "true"},
            {"startsWith shorter", text(startsWith("ab", "abc")), "false"},
            {"startsWithIgnoreCase", text(startsWithIgnoreCase("HTTPS://x", "https://")), "true"},
            {"endsWith case", text(endsWith("file.ZIP", ".zip")), "false"},
            {"endsWithIgnoreCase", text(endsWithIgnoreCase("file.ZIP", ".zip")), "true"},
            {"endsWith shorter", text(endsWithIgnoreCase("ip", ".zip")), "false"},
            {"firstDifference", text(firstDifference("abc", "abd")), "2"},
            {"firstDifference prefix", text(firstDifference("ab", "abc")), "2"},
            {"firstDifference equal", text(firstDifference("ab", "ab")), "npos"},
            {"contains empty", text(contains("abc", "")), "true"},
            {"containsIgnoreCase", text(containsIgnoreCase("Hello World", "WORLD")), "true"},
            {"indexOfIgnoreCase", text(indexOfIgnoreCase("xxABc", "abc")), "2"},
            {"indexOfIgnoreCase absent", text(indexOfIgnoreCase("xx", "y")), "npos"},
            {"between", text(between("x[ab]y]", "[", "]")), "ab"},
            {"between empty", text(between("[]", "[", "]")), ""},
            {"between no open", text(between("ab]", "", "]")), "ab"},
            {"between no close", text(between("[ab", "[", "]")), ""},
            {"betweenIgnoreCase", text(betweenIgnoreCase("<A>Value</a>", "<a>", "</A>")), "Value"},
            {"extractBetween keeps case", extractBetween("epic2quarn://LaunchGame/AbC1?x=1", "launchgame/", "?"),
             "AbC1"},
            {"extractBetween end after start", extractBetween("a?b/LAUNCHGAME/id?x", "launchgame/", "?"), "id"},
            {"extractBetween no end", extractBetween("x://launchgame/abc", "launchgame/", "?"), ""},
            {"extractBetween no start", extractBetween("x://launch/abc?x", "launchgame/", "?"), ""},
            {"unquote mixed", unquote("'abc\""), "abc"},
            {"unquote leading", unquote("\"abc"), "abc"},
            {"unquote lone", unquote("\""), ""},
            {"truncate", vel::foundation::truncate("abcdefgh", 6), "abc..."},
            {"truncate below the dots", vel::foundation::truncate("abcdef", 2), "ab"},
            {"truncate fits", vel::foundation::truncate("abc", 3), "abc"},
            {"toLower", toLower("AbC-1"), "abc-1"},
            {"toUpper", toUpper("AbC-1"), "ABC-1"},
            {"shortFunctionName", text(shortFunctionName("void vel::foundation::Foo::bar(int)")),
             "vel::foundation::Foo::bar"},
            {"shortFunctionName pointer", text(shortFunctionName("char *vel::x::y()")), "vel::x::y"},
            {"shortFunctionName template", text(shortFunctionName("Map<int, int> vel::f()")), "vel::f"},
            {"shortFunctionName anonymous", text(shortFunctionName("void (anonymous namespace)::f(int)")),
             "(anonymous namespace)::f"},
            {"shortFunctionName reference",
             text(shortFunctionName("vel::KVPs &vel::KVPs::addFromJson(const nlohmann::json &)")),
             "&vel::KVPs::addFromJson"},
            {"shortFunctionName no parenthesis", text(shortFunctionName("int main")), "main"},
            {"extractBracketedValue", extractBracketedValue("id = [42] name=[x]", "name"), "x"},
            {"extractBracketedValue lazy", extractBracketedValue("k[a]b]", "k"), "a"},
            {"extractBracketedValue absent", extractBracketedValue("k=1", "k"), ""},
            {"extractBracketedValue line", extractBracketedValue("k=[a\nb]", "k"), ""},

            {"urlEncode", urlEncode("a b/c~"), "a%20b%2fc~"},
            {"urlEncode unreserved", urlEncode("AZaz09-._~"), "AZaz09-._~"},
            {"urlEncode high and percent", urlEncode("\xff%"), "%ff%25"},
            {"urlDecode short", urlDecode("ab%4"), "ab%4"},
            {"urlDecode cases", urlDecode("%4A%4a"), "JJ"},
            {"urlDecode bad", urlDecode("%zz 100%"), "%zz 100%"},
            {"urlDecode zero and plus", ToHex(urlDecode("%00+")), "002b"},
            {"hexStringToBytes", text(hexStringToBytes("0aFF")), "0aff"},
            {"hexStringToBytes not hex", text(hexStringToBytes("1zzz")), "0100"},
            {"toHexString", toHexString(std::vector<uint8_t>{0x00, 0xAB}), "00ab"},
            {"toHex", toHex(300), "12c"},
            {"toHex pad", toHex(5), "05"},
            {"readDouble", doubleRead("1.5"), "true 1.5"},
            {"readDouble trailing", doubleRead("1.5x"), "false 1.5"},
            {"readDouble leading blank", doubleRead(" 2"), "true 2"},
            {"readDouble empty", doubleRead(""), "false 0"},
            {"readLong", std::to_string(readLong("-12x")), "-12"},
            {"readLong none", std::to_string(readLong("x")), "0"},
            {"readHexLong", std::to_string(readHexLong("0x1F")), "31"},
            {"readBool TRUE", text(readBool("TRUE")), "true"},
            {"readBool False", text(readBool("False")), "false"},
            {"formatNamed", formatNamed("{host}/api/{id}", vel::KVPs{{"host", "h"}, {"id", "7"}}), "h/api/7"},
            {"formatNamed spec", formatNamed("[{n:>3}]", vel::KVPs{{"n", "x"}}), "[  x]"},
            {"formatNamed later wins", formatNamed("{k}", vel::KVPs{{"k", "1"}, {"k", "2"}}), "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StringsAndConversions, CaseInsensitiveSetCollapsesNames) {
    std::unordered_set<std::string, CaseInsensitiveHash, CaseInsensitiveEqual> names = {"Steam", "STEAM", "other"};
    EXPECT_EQ(names.size(), 2u);
    EXPECT_TRUE(names.contains("steam"));
    EXPECT_TRUE(CaseInsensitiveLess{}("apple", "BANANA"));
    EXPECT_FALSE(CaseInsensitiveLess{}("APPLE", "apple"));
}

// std::regex recurses per character and would overflow the stack here.
TEST(StringsAndConversions, BracketedValueOfAMegabyte) {
    const std::string value(1 << 20, 'v');
    EXPECT_EQ(extractBracketedValue("token\t=\v[" + value + "] rest", "token"), value);
    // The name is pattern text.
    EXPECT_EQ(extractBracketedValue("key7 [x]", "key[0-9]"), "x");
    EXPECT_EQ(extractBracketedValue("x [y]", "("), "");
}

TEST(StringsAndConversions, ReadBoolLogsWhatItCannotRead) {
    RecordingServices services;
    for (const char* input : {"1", "yes", " true", "on"}) EXPECT_FALSE(readBool(input)) << input;
    EXPECT_TRUE(readBool("true"));
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.severity, vel::LogSeverity::DEBUG);
        EXPECT_EQ(line.message, "Failed to convert string to bool value, returning false by default");
    }
}

TEST(StringsAndConversions, OddHexAssertsAndKeepsTheLastDigit) {
    AssertRecorder recorder;
    EXPECT_EQ(text(hexStringToBytes("abc")), "ab0c");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "(hexLength % kNumberTwo) == 0");
    EXPECT_EQ(recorder.reports()[0].message, "The number of hex characters must be even");
}

TEST(StringsAndConversions, FormatNamedRaisesOnMissingNames) {
    EXPECT_THROW(formatNamed("{missing}", vel::KVPs{{"host", "h"}}), fmt::format_error);
    EXPECT_THROW(formatNamed("{host", vel::KVPs{{"host", "h"}}), fmt::format_error);
}

TEST(UrlEncoding, MatchesPythonQuote) {
    std::mt19937_64 rng(106);
    std::vector<std::string> inputs;
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    inputs.push_back(every);
    for (int i = 0; i < 200; ++i) {
        std::string bytes(rng() % 64, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        inputs.push_back(bytes);
    }
    std::string input;
    for (const auto& bytes : inputs) input += ToHex(bytes) + "\n";
    const auto result = RunPython(
            "import re,sys\nfrom urllib.parse import quote\n"
            "for line in sys.stdin.read().split('\\n')[:-1]:\n"
            "    print(re.sub('%[0-9A-F]{2}', lambda m: m.group().lower(), quote(bytes.fromhex(line), safe='-._~')))\n",
            {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    std::string expected;
    for (const auto& bytes : inputs) {
        const std::string encoded = urlEncode(bytes);
        expected += encoded + "\n";
        EXPECT_EQ(urlDecode(encoded), bytes);
    }
    EXPECT_EQ(result.out, expected);
}

}  // namespace
