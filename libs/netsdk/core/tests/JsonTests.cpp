// The JSON token reader: its exact cell format, lookups against python's
// json module, malformed documents and the accessors.
#include <netsdk/core/TolmJson.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <quarn/test/TestKit.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A token array of its own, 2-byte aligned.
struct Tokens {
    // The 16-bit element type gives the buffer the 2-byte alignment the token cells need; a plain
    // byte vector would not promise that.
    std::vector<std::uint16_t> cells;
    // What the second tokenize call returned. Tests that build a Tokens assert it is above 0
    // before any lookup, because a refused document leaves nothing to search.
    std::int32_t result = 0;

    // Tokenizes twice: the first call has no buffer and only measures, the second fills a buffer
    // of that size. The byte count is rounded up to whole cells, so 38 bytes become 19 cells. The
    // token array keeps a pointer to the text instead of a copy, so the string passed in must
    // outlive this object; a temporary would leave lookups reading freed memory.
    explicit Tokens(const std::string& text) {
        const std::int32_t needed = TolmJsonTokenize(nullptr, 0, text.c_str(), static_cast<std::int32_t>(text.size()));
        cells.resize(needed > 0 ? static_cast<std::size_t>(needed + 1) / 2 : 8);
        result = TolmJsonTokenize(cells.data(), needed, text.c_str(), static_cast<std::int32_t>(text.size()));
    }
    const void* data() const { return cells.data(); }
};

std::string readString(const char* value) {
    const std::int32_t length = TolmJsonReadString(value, nullptr, 0, nullptr);
    if (length < 0) return "<none>";
    std::string out(static_cast<std::size_t>(length) + 1, '\0');
    EXPECT_EQ(TolmJsonReadString(value, out.data(), length + 1, nullptr), length);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The 38 bytes are an 8-byte pointer to the text, a 4-byte size and 13 cells of 2 bytes. After the
// opening brace's three cells come pairs of offset and length: 1,3 is the quoted key, 4,1 the
// colon, 5,1 the digit, 6,1 the closing brace, and 0,0 ends the array.
TEST(TolmJson, WorkedExampleCells) {
    const char text[] = "{\"a\":1}";
    alignas(2) unsigned char buffer[64] = {};
    // A length of -1 means that the text runs to its NUL. Measuring and filling must give the same
    // 38, or callers that size their buffer by the first call would come up short.
    ASSERT_EQ(TolmJsonTokenize(nullptr, 0, text, -1), 38);
    ASSERT_EQ(TolmJsonTokenize(buffer, sizeof buffer, text, -1), 38);
    const char* stored = nullptr;
    std::int32_t size = 0;
    // The buffer is only 2-byte aligned, so the pointer and the size are copied out bytewise
    // instead of being read through a cast.
    std::memcpy(&stored, buffer, 8);
    std::memcpy(&size, buffer + 8, 4);
    EXPECT_EQ(stored, text);
    // The stored size is the capacity that was passed in, 64, and not the 38 bytes in use.
    EXPECT_EQ(size, 64);
    std::uint16_t cells[13];
    std::memcpy(cells, buffer + 12, sizeof cells);
    const std::vector<std::uint16_t> expected = {0, 0x8009, 0, 1, 3, 4, 1, 5, 1, 6, 1, 0, 0};
    EXPECT_EQ(std::vector<std::uint16_t>(cells, cells + 13), expected);
}

TEST(TolmJson, LargeOffsetsAndSkipsTakeTwoCells) {
    // An array far past 0x8000 bytes, then a member behind it.
    std::string text = "{\"big\":[";
    // 9000 numbers of four digits and 8999 commas make 44999 bytes, so the member behind the array
    // starts past 0x8000 and its offset no longer fits a single cell, whose top bit marks the
    // two-cell form.
    for (int i = 0; i < 9000; ++i) text += i == 0 ? "1234" : ",1234";
    text += "],\"after\":\"x\"}";
    Tokens tokens(text);
    ASSERT_GT(tokens.result, 0);
    const char* after = TolmJsonFind(tokens.data(), "after");
    ASSERT_NE(after, nullptr);
    // The last four characters of the text are the quoted x and the closing brace, so the value
    // must start exactly four before the end. An offset put together wrongly from its two cells
    // would land elsewhere.
    EXPECT_EQ(after - text.c_str(), static_cast<std::ptrdiff_t>(text.size() - 4));
    // Index 8999 is the last element and 9000 is one past it. The pair shows that the walk counts
    // to the very end of the array and then stops, without running on into the next member.
    EXPECT_EQ(TolmJsonReadInt(TolmJsonFindIn(tokens.data(), nullptr, "big[", 8999), 0), 1234);
    EXPECT_EQ(TolmJsonFindIn(tokens.data(), nullptr, "big[", 9000), nullptr);
}

TEST(TolmJson, BufferSizes) {
    const char text[] = "{\"a\":[1,2,3]}";
    const std::int32_t needed = TolmJsonTokenize(nullptr, 0, text, -1);
    alignas(2) unsigned char buffer[128];
    // 11 bytes can't even hold the 12 bytes of pointer and size, and the answer is 0. Too little
    // room is told apart from a malformed document, which gives -1.
    EXPECT_EQ(TolmJsonTokenize(buffer, 11, text, -1), 0);
    EXPECT_EQ(TolmJsonTokenize(buffer, needed, text, -1), needed);
    // Filling with 0xEE first makes the next checks mean something: zeros found afterwards were
    // written by the call, and an untouched 0xEE behind the end shows that it kept to its limit.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(TolmJsonTokenize(buffer, needed - 2, text, -1), 0);
    std::uint16_t last[2];
    // With a capacity of needed - 2, the last two cells start at needed - 6. Both must be 0, so
    // that a lookup in a cut array still finds an end.
    std::memcpy(last, buffer + needed - 6, 4);
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 0) << "a cut array is terminated";
    EXPECT_EQ(buffer[needed - 2], 0xEE) << "nothing written past the buffer";
}

// Covers the path forms: a name followed by "[" takes the element at the given index, a leading
// "." steps into the object passed as reference, and a null reference starts at the root. A failed
// lookup gives null, which the readers take as "use the default", so the calls can be nested
// without checks in between.
TEST(TolmJson, KeySetLookups) {
    const std::string text = R"({"keys":[{"kid":"a","n":1},{"kid":"b","n":2}],"empty":[],"k\"q":5})";
    Tokens tokens(text);
    ASSERT_GT(tokens.result, 0);
    const char* second = TolmJsonFindIn(tokens.data(), nullptr, "keys[", 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, '{');
    const char* kid = TolmJsonFindIn(tokens.data(), second, ".kid", 0);
    ASSERT_NE(kid, nullptr);
    // The pointer found leads into the original text at the opening quote, not to a decoded copy.
    // That is why readString still has to strip the quotes and resolve escapes.
    EXPECT_EQ(std::string(kid, 3), "\"b\"");
    EXPECT_EQ(readString(kid), "b");
    EXPECT_EQ(TolmJsonReadInt(TolmJsonFindIn(tokens.data(), second, ".n", 0), -1), 2);
    EXPECT_EQ(TolmJsonFindIn(tokens.data(), nullptr, "keys[", 2), nullptr);
    EXPECT_EQ(TolmJsonFindIn(tokens.data(), nullptr, "empty[", 0), nullptr);
    EXPECT_EQ(TolmJsonFind(tokens.data(), "kid"), nullptr) << "members of nested objects are not on this level";
    // The key is stored in the document with a backslash before its quote. Searching for the
    // decoded form finds nothing, while the escaped spelling finds 5.
    EXPECT_EQ(TolmJsonFind(tokens.data(), "k\"q"), nullptr);
    EXPECT_EQ(TolmJsonReadInt(TolmJsonFind(tokens.data(), "k\\\"q"), 0), 5) << "keys compare raw";
    EXPECT_EQ(TolmJsonFind(tokens.data(), "keys.kid"), nullptr) << "'.' needs an object";
}

TEST(TolmJson, MalformedDocumentsAreRefused) {
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    // Objects are wrapped 17 deep around a number, one level more than the 16 that the table
    // accepts for arrays. It shows that the depth limit holds for objects as well.
    std::string objects = "1";
    for (int i = 0; i < 17; ++i) objects = "{\"a\":" + objects + "}";
    // The valid rows mark where the reader is laxer than the JSON grammar: a key inside an array
    // passes, and so does text after the closing brace. A surplus closing bracket is still
    // refused. Code that needs strict validation can't rely on this tokenizer for it.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
            {"{\"a\":1", false},
            {"[1,2]]", false},
            {"{\"a\":[1}", false},
            {"{\"a\" 1}", false},
            {"{\"a\":1,}", false},
            {"[1 2]", false},
            {"{\"a\":True}", false},
            {"{\"a\":nul}", false},
            {"{,}", false},
            {nested(16, '[', ']'), true},
            {nested(17, '[', ']'), false},
            {objects, false},
            {"[1,\"k\":2]", true},
            {" {\"a\" : [true, false, null, -1.5e+3]} ", true},
            {"{\"a\":1}#rest is ignored", true},
    };
    for (const auto& c : cases) {
        alignas(2) unsigned char buffer[512];
        const std::int32_t result = TolmJsonTokenize(buffer, sizeof buffer, c.text.c_str(), -1);
        // A valid document must give more than 0, so a 512-byte buffer that turned out too small
        // would fail here too, instead of passing as "not refused".
        if (c.valid) {
            EXPECT_GT(result, 0) << c.text;
        } else {
            // The allocating form has to refuse the same documents by returning null. It is called
            // for the bad rows only, so there is nothing to free.
            EXPECT_EQ(result, -1) << c.text;
            EXPECT_EQ(TolmJsonTokenizeAlloc(c.text.c_str(), -1, 0, 0, nullptr), nullptr) << c.text;
        }
    }
}

TEST(TolmJson, StringDecoding) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
            {R"("a\"b\\c\/d")", "a\"b\\c/d"},
            {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
            {R"("\u0041\u00e9")", "A\xC3\xA9"},
            {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
            {R"("\ud83dx")", "\xEF\xBF\xBDx"},
            {R"("\u00")", "u00"},
            {R"("\x")", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(readString(c.value), c.expected) << c.value;

    char out[8];
    std::memset(out, 'Z', sizeof out);
    // A size of 4 leaves room for three characters and the NUL. The result is the 3 that were
    // stored, not the full length of 6, so a caller can't learn of a cut from this value alone.
    EXPECT_EQ(TolmJsonReadString("\"abcdef\"", out, 4, nullptr), 3);
    EXPECT_STREQ(out, "abc");
    // Of the 3 bytes one goes to the NUL and one to the a. The two-byte character after it needs
    // more than is left, so it is dropped whole.
    EXPECT_EQ(TolmJsonReadString("\"a\\u00e9\"", out, 3, nullptr), 1) << "a character is never split";
    EXPECT_STREQ(out, "a");
    EXPECT_EQ(TolmJsonReadString("\"abc\"", out, 1, nullptr), 0);
    EXPECT_STREQ(out, "");
    std::memset(out, 'Z', sizeof out);
    // A value that isn't a string returns 0 and leaves the buffer untouched, without a NUL. The Z
    // put there beforehand proves it, and a caller must not print the buffer on the strength of
    // that 0.
    EXPECT_EQ(TolmJsonReadString("12", out, sizeof out, nullptr), 0);
    EXPECT_EQ(out[0], 'Z') << "a number is no string";
    // The default is cut by the same rule as a value: size 3 stores "de". Without a buffer its
    // full length of 7 is reported.
    EXPECT_EQ(TolmJsonReadString(nullptr, out, 3, "default"), 2);
    EXPECT_STREQ(out, "de");
    EXPECT_EQ(TolmJsonReadString(nullptr, nullptr, 0, "default"), 7);
    std::uint8_t error = 0;
    EXPECT_EQ(TolmJsonReadStringEx(nullptr, out, sizeof out, nullptr, &error), -1);
    EXPECT_EQ(error, 1);
}

// Every output size from 1 to the decoded length + 1: the longest whole-character prefix that
// fits in size - 1 bytes, terminated, its length returned, nothing written past the NUL.
TEST(TolmJson, ReadStringNeverSplitsACharacter) {
    const struct {
        const char* value;
        std::string decoded;
    } cases[] = {
            {"\"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\"", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
            {"\"\xF0\x9F\x98\x80\xF0\x9F\x98\x81\"", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
            {"\"\xC3\xA9\xC3\xA9\xC3\xA9\"", "\xC3\xA9\xC3\xA9\xC3\xA9"},
            {R"("\u00e9\u20ac\ud83d\ude00\n\"x")", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\"x"},
            {"\"\xF0\x9F\x98\x80\\u00e9\xC3\xA9\\t\xE2\x82\xAC\\u0041\"",
             "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9\t\xE2\x82\xAC"
             "A"},
    };
    // Derives the byte count of a UTF-8 character from its lead byte, so that the loop can tell
    // whether one more character would have fitted.
    auto unitLength = [](unsigned char lead) { return lead >= 0xF0 ? 4u : lead >= 0xE0 ? 3u : lead >= 0xC0 ? 2u : 1u; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto length = static_cast<std::int32_t>(c.decoded.size());
        EXPECT_EQ(TolmJsonReadString(c.value, nullptr, 0, nullptr), length);
        for (std::int32_t size = 1; size <= length + 1; ++size) {
            SCOPED_TRACE(size);
            // Three or more bytes always lie behind the largest size tried, filled with Z, so that
            // a write past the NUL shows up in the search further down.
            std::string out(static_cast<std::size_t>(length) + 4, 'Z');
            const std::int32_t n = TolmJsonReadString(c.value, out.data(), size, nullptr);
            // These two stop the test on failure because n is used as an index just below.
            ASSERT_GE(n, 0);
            ASSERT_LE(n, size - 1);
            const auto at = static_cast<std::size_t>(n);
            EXPECT_EQ(out.substr(0, at), c.decoded.substr(0, at));
            EXPECT_EQ(out[at], '\0');
            EXPECT_EQ(out.find_first_not_of('Z', at + 1), std::string::npos);
            if (at < c.decoded.size()) {
                // Together the two checks pin the cut exactly. The byte after it must not be a
                // continuation byte, and the next character must not have fitted. In the first row
                // a size of 5 leaves 4 bytes: a and the two-byte character make 3, the three-byte
                // one would reach 6, so the result is 3.
                EXPECT_NE(static_cast<unsigned char>(c.decoded[at]) & 0xC0, 0x80) << "split character";
                EXPECT_GT(at + unitLength(static_cast<unsigned char>(c.decoded[at])),
                          static_cast<std::size_t>(size - 1))
                        << "the next character would have fit";
            }
        }
    }

    // A broken sequence goes as far as its continuation bytes reach, still whole.
    const char* broken = "\"\xC3x\xE2\x82\"";
    // The lone C3 counts as one unit since x can't continue it, while E2 82 belongs together. Size
    // 4 leaves 3 bytes, C3 and x take two, and the pair no longer fits, so sizes 3 and 4 give the
    // same text.
    const std::pair<std::int32_t, std::string> sizes[] = {{1, ""},      {2, "\xC3"},          {3, "\xC3x"},
                                                          {4, "\xC3x"}, {5, "\xC3x\xE2\x82"}, {6, "\xC3x\xE2\x82"}};
    for (const auto& [size, expected] : sizes) {
        char out[8];
        EXPECT_EQ(TolmJsonReadString(broken, out, size, nullptr), static_cast<std::int32_t>(expected.size()));
        EXPECT_EQ(std::string(out), expected) << size;
    }
}

TEST(TolmJson, TypedAccessors) {
    std::uint8_t error = 0;
    EXPECT_EQ(TolmJsonReadInt("-9223372036854775808", 0), INT64_MIN);
    EXPECT_EQ(TolmJsonReadInt("99999999999999999999", 0), INT64_MAX);
    EXPECT_EQ(TolmJsonReadInt(nullptr, 42), 42);
    // The upper limit bounds the magnitude: -50 with limits 0 and 10 gives -10, below the lower
    // limit. 3 is raised to 5, and a limit pair of 0 and 0 leaves 50 alone. Clamping isn't an
    // error; only the missing value sets the flag.
    EXPECT_EQ(TolmJsonReadIntRange("-50", 0, 0, 10, &error), -10);
    EXPECT_EQ(TolmJsonReadIntRange("3", 0, 5, 10, &error), 5);
    EXPECT_EQ(TolmJsonReadIntRange("50", 0, 0, 0, &error), 50);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(TolmJsonReadIntRange(nullptr, 7, 0, 10, &error), 7);
    EXPECT_EQ(error, 1);

    float f = 0;
    EXPECT_FLOAT_EQ(TolmJsonReadFloat("2.5e1,", &f, 0), 25.0f);
    EXPECT_FLOAT_EQ(f, 25.0f);
    EXPECT_FLOAT_EQ(TolmJsonReadFloat(nullptr, &f, 1.5f), 1.5f);

    error = 0;
    EXPECT_EQ(TolmJsonReadBool("true}", 5), 1);
    // The default of 5 is neither 0 nor 1, so an answer of 0 shows that the text was read as
    // false, although it isn't the full word. Upper case isn't recognized and gives the default.
    EXPECT_EQ(TolmJsonReadBool("falsy", 5), 0);
    EXPECT_EQ(TolmJsonReadBoolEx("TRUE", 5, &error), 5);
    EXPECT_EQ(error, 1);

    EXPECT_EQ(TolmJsonReadDate("\"2024-03-01T12:00:00Z\"", 0), 1709294400u);
    EXPECT_EQ(TolmJsonReadDate("\"Sun, 06 Nov 1994 08:49:37 GMT\"", 0), 784111777u);
    error = 0;
    EXPECT_EQ(TolmJsonReadDateEx("\"not a date\"", 9, &error), 9u);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(TolmJsonReadDate("1709294400", 9), 9u);

    // The list ends at the null pointer, and the empty string before it is a real entry. A missing
    // value therefore matches index 2 and not the default, whereas "en" matches nothing because
    // names compare whole.
    const char* const names[] = {"sig", "enc", "", nullptr};
    EXPECT_EQ(TolmJsonReadEnum("\"enc\"", names, -1), 1);
    EXPECT_EQ(TolmJsonReadEnum("\"en\"", names, -1), -1);
    EXPECT_EQ(TolmJsonReadEnum(nullptr, names, -1), 2) << "nothing counts as the empty name";

    EXPECT_STREQ(TolmJsonSkipToValue("\"a\" :  \t7"), "7");
    // Blanks and tabs around the colon are skipped, but a line break before it ends the search
    // with null.
    EXPECT_EQ(TolmJsonSkipToValue("\"a\"\n:7"), nullptr);
    // Brackets and commas inside a string don't count, so the end lies behind the closing quote.
    // For the object, the surplus bracket after its own closing brace is where the walk must stop.
    EXPECT_STREQ(TolmJsonValueEnd("\"x,]\", \"y\""), ", \"y\"");
    EXPECT_STREQ(TolmJsonValueEnd("{\"a\":[1,2]}]"), "]");
}

// Documents made by python's json module (keys, escapes, \u forms of
// non-ASCII text and surrogate pairs, nesting, one over 32 kB) give through
// path lookups the values python put in.
TEST(TolmJsonOracle, PythonDocumentsGiveTheirValues) {
    // The walk records one query per leaf. A list directly inside a list is left out, because a
    // step of the path carries one name with one index. The 40000 character padding pushes the
    // list and the tail of the last document past 0x8000, and the random indent adds line breaks
    // between tokens.
    const char* script = R"PY(
import json, random, sys
rng = random.Random(int(sys.argv[1]))
texts = ["plain", "quote\" back\\ slash/", "tab\t nl\n", "caf\u00e9", "\u20ac \U0001F600", "", "ctl\u0001"]
def value(depth):
    kind = rng.randrange(8 if depth < 5 else 5)
    if kind == 0: return rng.randrange(-10**12, 10**12)
    if kind == 1: return rng.choice(texts) + str(rng.randrange(100))
    if kind == 2: return rng.choice([True, False])
    if kind == 3: return None
    if kind == 4: return round(rng.uniform(-1e6, 1e6), 3)
    if kind == 5: return [value(depth + 1) for _ in range(rng.randrange(4))]
    if kind == 6: return [[value(depth + 1)] for _ in range(rng.randrange(3))]
    return obj(depth + 1)
def obj(depth):
    return {"k%d" % i: value(depth) for i in range(rng.randrange(1, 6))}
docs = [obj(0) for _ in range(30)]
big = {"pad": "x" * 40000, "list": [obj(3) for _ in range(200)], "tail": obj(2)}
docs.append(big)
out = []
def walk(v, steps):
    if isinstance(v, dict):
        for k, x in v.items():
            walk(x, steps + [k])
    elif isinstance(v, list):
        for i, x in enumerate(v):
            if steps and isinstance(steps[-1], str) and not isinstance(x, list):
                walk(x, steps + [i])
    else:
        out[-1]["queries"].append({"steps": steps, "value": v})
for d in docs:
    out.append({"doc": json.dumps(d, indent=rng.choice([None, 1])), "queries": []})
    walk(d, [])
print(json.dumps(out))
)PY";
    // Fixed seeds make a failure repeatable.
    for (const char* seed : {"1", "2"}) {
        const auto run = Quarn::Test::RunPython(script, {seed});
        ASSERT_TRUE(run.ok()) << run.err;
        const auto documents = nlohmann::json::parse(run.out);
        std::size_t checked = 0;
        bool sawLarge = false;
        for (const auto& document : documents) {
            // A named copy, since the tokens point into it for as long as the queries run.
            const std::string text = document["doc"];
            sawLarge = sawLarge || text.size() > 0x8000;
            Tokens tokens(text);
            ASSERT_GT(tokens.result, 0) << text.substr(0, 200);
            for (const auto& query : document["queries"]) {
                const auto& steps = query["steps"];
                const char* at = nullptr;
                std::string trace;
                for (std::size_t i = 0; i < steps.size(); ++i) {
                    // The first step starts at the root without a dot; later ones need the dot to
                    // look inside the value found before. A number after a name joins the same
                    // step: "list", 3, "k0" becomes "list[" with index 3 and then ".k0".
                    std::string path = (i > 0 ? "." : "") + steps[i].get<std::string>();
                    std::int32_t index = 0;
                    if (i + 1 < steps.size() && steps[i + 1].is_number()) {
                        index = steps[++i].get<std::int32_t>();
                        path += "[";
                    }
                    trace += path + std::to_string(index) + " ";
                    at = TolmJsonFindIn(tokens.data(), at, path.c_str(), index);
                    if (at == nullptr) break;
                }
                ASSERT_NE(at, nullptr) << trace;
                const auto& expected = query["value"];
                if (expected.is_string()) {
                    EXPECT_EQ(readString(at), expected.get<std::string>()) << trace;
                } else if (expected.is_boolean()) {
                    // The default of 2 can't be mistaken for either answer.
                    EXPECT_EQ(TolmJsonReadBool(at, 2), expected.get<bool>() ? 1 : 0) << trace;
                } else if (expected.is_null()) {
                    EXPECT_EQ(std::string(at, 4), "null") << trace;
                } else if (expected.is_number_integer()) {
                    EXPECT_EQ(TolmJsonReadInt(at, 0), expected.get<std::int64_t>()) << trace;
                } else {
                    const double want = expected.get<double>();
                    // The reader gives a float, about seven digits, while python's value is a
                    // double. The allowance grows with the value, to about 1 at a million, and the
                    // fixed 0.001 covers values near zero.
                    EXPECT_NEAR(TolmJsonReadFloat(at, nullptr, 0), want, std::fabs(want) * 1e-6 + 1e-3) << trace;
                }
                ++checked;
            }
        }
        // Without these two checks the test would also pass if the script produced no large
        // document or hardly any queries.
        EXPECT_TRUE(sawLarge);
        EXPECT_GT(checked, 500u);
    }
}

}  // namespace
