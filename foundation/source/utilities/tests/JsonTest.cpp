/*
 * Checks JSON parsing, member lookup, kind checks and serialising, mostly through tables whose
 * rows name the expected value or the exact error text. The first helpers reduce each result to
 * such a pair, so one comparison covers success and failure. A second group builds deeply nested
 * texts and takes them through the whole set of operations, once on the main thread and once on a
 * thread with a small stack. The last test uses python's json module as the reference for which
 * texts are a whole document.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Json.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = vel::foundation::json;
using nlohmann::json_literals::operator""_json;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;
using vel::foundation::testing::AssertRecorder;

// The value of an ok result, or the error text.
struct Outcome {
    std::optional<nlohmann::json> value;
    std::string error;
};

// Splits a result into value and error so that both can be compared without asking for its state
// first. The part that does not apply stays empty, which is why the rows pair a value with "" and
// an error with nullopt.
Outcome outcomeOf(json::JsonResult result) {
    if (result.isOk()) return {result.unwrapUnchecked(), {}};
    return {std::nullopt, result.unwrapErrorUnchecked()};
}

void expectOutcome(json::JsonResult result, const std::optional<nlohmann::json>& value, const std::string& error) {
    // The result is taken by value and moved on, so it is consumed here and no longer usable after
    // this line.
    const Outcome got = outcomeOf(std::move(result));
    EXPECT_EQ(got.value, value);
    EXPECT_EQ(got.error, error);
}

TEST(Json, Parsing) {
    const struct {
        const char* text;
        bool object;
        std::optional<nlohmann::json> value;
        const char* error;
    } cases[] = {
            {"{}", true, nlohmann::json::object(), ""},
            {" {\"a\": [1]} ", true, R"({"a":[1]})"_json, ""},
            {"[]", true, std::nullopt, "Failed to parse object"},
            {"{", true, std::nullopt, "Failed to parse object"},
            {"/* c */ {}", true, std::nullopt, "Failed to parse object"},
            {"{} trailing", true, std::nullopt, "Failed to parse object"},
            {"", true, std::nullopt, "Failed to parse object"},
            {"[1,\"x\"]", false, R"([1,"x"])"_json, ""},
            {"{}", false, std::nullopt, "Failed to parse array"},
            {"[1,", false, std::nullopt, "Failed to parse array"},
            {"\"\xff\"", false, std::nullopt, "Failed to parse array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The flag picks the parser, so the same text can be tried as both kinds: "{}" is a value
        // for parseObject and an error for parseArray.
        expectOutcome(c.object ? json::parseObject(c.text) : json::parseArray(c.text), c.value, c.error);
    }
}

TEST(Json, MembersByKeyAndPointer) {
    // The odd member names are there for the key rules: "/x" and "x~y" contain the two characters
    // a JSON pointer must escape, as ~1 and ~0, and the empty name makes both "" and "//"
    // meaningful keys.
    const nlohmann::json doc = R"({"a":{"b":[10,20]},"n":1,"/x":true,"x~y":"t","":{"":3},"s":"text"})"_json;
    using Getter = json::JsonResult (*)(const nlohmann::json&, const std::string&);
    // A key with a leading slash is read as a pointer, any other as one plain name. So "/a/b/1"
    // walks down to 20, while "a/b" looks for a member of just that name and fails. The empty key
    // is a plain name and yields {"":3}, whereas "//" is a pointer with two empty steps and
    // reaches the 3 inside it. An error repeats the key as the caller wrote it.
    const struct {
        Getter get;
        const char* key;
        std::optional<nlohmann::json> value;
        const char* error;
    } cases[] = {
            {json::getValue, "n", 1, ""},
            {json::getValue, "/a/b/1", 20, ""},
            {json::getValue, "/a/b/2", std::nullopt, "failed to find [/a/b/2]"},
            {json::getValue, "/a/b/-", std::nullopt, "failed to find [/a/b/-]"},
            {json::getValue, "/a/b/01", std::nullopt, "failed to find [/a/b/01]"},
            {json::getValue, "/a/b/99999999999999999999999", std::nullopt,
             "failed to find [/a/b/99999999999999999999999]"},
            {json::getValue, "/n/0", std::nullopt, "failed to find [/n/0]"},
            {json::getValue, "a/b", std::nullopt, "failed to find [a/b]"},
            {json::getValue, "/x", std::nullopt, "failed to find [/x]"},  // read as a pointer
            {json::getValue, "/~1x", true, ""},
            {json::getValue, "/x~0y", "t", ""},
            {json::getValue, "/x~2y", std::nullopt, "failed to find [/x~2y]"},  // malformed pointer
            {json::getValue, "/a~", std::nullopt, "failed to find [/a~]"},
            {json::getValue, "//", 3, ""},
            {json::getValue, "", R"({"":3})"_json, ""},
            {json::getValue, "N", std::nullopt, "failed to find [N]"},
            {json::getString, "n", std::nullopt, "expected string at key [n] but found type [number]"},
            {json::getString, "b", std::nullopt, "failed to find [b]"},
            {json::getString, "s", "text", ""},
            {json::getObject, "/a/b", std::nullopt, "expected object at key [/a/b] but found type [array]"},
            {json::getObject, "a", R"({"b":[10,20]})"_json, ""},
            {json::getArray, "/a/b", R"([10,20])"_json, ""},
            {json::getArray, "s", std::nullopt, "expected array at key [s] but found type [string]"},
            {json::getBool, "/~1x", true, ""},
            {json::getBool, "", std::nullopt, "expected boolean at key [] but found type [object]"},
            {json::getNumber, "/a/b/0", 10, ""},
            {json::getNumber, "/~1x", std::nullopt, "expected number at key [/~1x] but found type [boolean]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        expectOutcome(c.get(doc, c.key), c.value, c.error);
    }
    // Plain keys on values that have no members.
    expectOutcome(json::getValue(R"([1])"_json, "0"), std::nullopt, "failed to find [0]");
    // A null value is no object to search either; the lookup reports the key as missing, not a
    // wrong kind.
    expectOutcome(json::getValue(nlohmann::json(), "a"), std::nullopt, "failed to find [a]");
    // A pointer that is already parsed is escaped again for the message: its steps are "/x" and
    // "~", and the error shows /x~1y/~0 style text, not the bare names.
    expectOutcome(json::getValueAtPointer(doc, nlohmann::json::json_pointer("/x~1y/~0")), std::nullopt,
                  "failed to find [/x~1y/~0]");
}

TEST(Json, KindChecksAndNames) {
    // The library stores these as unsigned, signed, unsigned and floating point. All of them must
    // count as "number", and the one past the signed 64-bit range must come back unchanged.
    const nlohmann::json numbers = R"([1, -1, 18446744073709551615, 1.5])"_json;
    for (const auto& n : numbers) {
        expectOutcome(json::expectNumber(n), n, "");
        expectOutcome(json::getNumber(nlohmann::json{{"k", n}}, "k"), n, "");
    }
    // With exceptions turned off, the library answers a failed parse with a value of the kind
    // "discarded", which is how such a value gets into the table below.
    const nlohmann::json discarded = nlohmann::json::parse("{", nullptr, false);
    const nlohmann::json binary = nlohmann::json::binary({1, 2});
    using Check = json::JsonResult (*)(const nlohmann::json&);
    const struct {
        Check check;
        nlohmann::json value;
        const char* error;
    } cases[] = {
            {json::expectNumber, true, "expected number but found type [boolean]"},
            {json::expectObject, nullptr, "expected object but found type [null]"},
            {json::expectObject, nlohmann::json::object(), ""},
            {json::expectArray, discarded, "expected array but found type [discarded]"},
            {json::expectArray, nlohmann::json::array(), ""},
            {json::expectString, binary, "expected string but found type [binary]"},
            {json::expectString, "", ""},
            {json::expectBool, 0, "expected boolean but found type [number]"},
            {json::expectBool, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const Outcome got = outcomeOf(c.check(c.value));
        // Only the presence of a value is compared here: an empty error text must go with a value,
        // a filled one with none.
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.value.has_value(), std::string(c.error).empty());
    }

    using T = nlohmann::json::value_t;
    const std::pair<T, const char*> names[] = {
            {T::null, "null"},
            {T::object, "object"},
            {T::array, "array"},
            {T::string, "string"},
            {T::boolean, "boolean"},
            {T::number_integer, "number"},
            {T::number_unsigned, "number"},
            {T::number_float, "number"},
            {T::binary, "binary"},
            {T::discarded, "discarded"},
    };
    AssertRecorder recorder;
    for (const auto& [type, name] : names) EXPECT_EQ(json::toString(type), name);
    // The named kinds must leave the recorder empty, so the single report checked below can only
    // come from the unknown one.
    EXPECT_TRUE(recorder.reports().empty());
    // No enumerator has the value 200, so the cast reaches the fallback. It still returns a text,
    // and it also raises an assert report.
    EXPECT_EQ(json::toString(static_cast<T>(200)), "(unknown)");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(recorder.reports()[0].function, "toString");
    EXPECT_EQ(recorder.reports()[0].message, "unknown type");
}

TEST(Json, SerializeIsCompactAndReplacesInvalidUtf8) {
    // Blanks between tokens vanish, as in "[1, 2]" becoming "[1,2]". The byte ff can never occur
    // in UTF-8 and turns into the three bytes EF BF BD, the replacement character, where the
    // library's default dump would throw.
    const struct {
        nlohmann::json value;
        const char* text;
    } cases[] = {
            {R"({"a":[1, 2], "b": {"c": null}})"_json, R"({"a":[1,2],"b":{"c":null}})"},
            {nlohmann::json{{"s", "bad \xff end"}}, "{\"s\":\"bad \xEF\xBF\xBD end\"}"},
            {"\xC3\xA9", "\"\xC3\xA9\""},  // not escaped to ASCII
            {1.5, "1.5"},
    };
    for (const auto& c : cases) {
        auto text = json::serialize(c.value);
        ASSERT_TRUE(text.isOk());
        EXPECT_EQ(text.peekUnchecked(), c.text);
    }
}

// A text of depth nested containers, the kinds taken in turn from pattern ('a' array, 'o' object
// with the member "k"), around the number 1; compact, so it is also its own serialised form.
std::string nested(std::size_t depth, const std::string& pattern) {
    std::string text;
    // The modulo repeats the pattern for as long as the depth needs. For example depth 3 with "ao"
    // opens [, {"k": and [ and ends up as [{"k":[1]}].
    for (std::size_t i = 0; i < depth; ++i) text += pattern[i % pattern.size()] == 'a' ? "[" : "{\"k\":";
    text += "1";
    // Closes from the inside out, so the kinds are taken in reverse. The index is unsigned, hence
    // the test before the decrement: the body still runs for 0 and the loop then stops.
    for (std::size_t i = depth; i-- > 0;) text += pattern[i % pattern.size()] == 'a' ? "]" : "}";
    return text;
}

// Runs fn on a thread with the smallest stack a thread gets here: the default of new threads
// (what std::thread and the thread factories use), and at most 2 MB, glibc's default when the
// stack limit is unlimited.
void onSmallestStack(const std::function<void()>& fn) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_default_np(&attributes), 0);
    std::size_t size = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, &size), 0);
    // Takes the smaller of the two sizes: a default of 8 MB is cut to 2 MB, while a default of 1
    // MB stays as it is.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::min<std::size_t>(size, 2u << 20)), 0);
    pthread_t thread;
    // Without captures the lambda converts to the plain function pointer that pthread_create
    // wants; the function to run travels through the void pointer instead.
    auto body = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    // The const_cast is needed only because the argument is a void pointer to non-const. The body
    // casts it back to const before the call.
    ASSERT_EQ(pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&fn)), 0);
    // The thread works on fn by address, so it has to end before this function returns and the
    // caller's object goes away. Joining also makes the checks finish within the running test.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Every operation on a parsed deep document: within the limit all of them work at full depth,
// past it the parse fails with its own text; nothing runs out of stack.
void checkDeepDocuments() {
    // The values next to kMaxDepth catch a limit that is off by one in either direction, and
    // 100000 shows that a much longer run of brackets is refused in the same orderly way.
    const std::size_t depths[] = {1, 10, 1000, json::kMaxDepth - 1, json::kMaxDepth, json::kMaxDepth + 1, 100000};
    // The first letter decides the outermost kind and with it the parser that has to accept the
    // text. The mixed patterns make sure that arrays and objects count towards the same limit.
    for (const std::string pattern : {"a", "o", "ao", "oa", "aoo"}) {
        for (const std::size_t depth : depths) {
            const std::string text = nested(depth, pattern);
            const bool array = pattern[0] == 'a';
            SCOPED_TRACE(pattern + " " + std::to_string(depth));
            const json::JsonResult parsed = array ? json::parseArray(text) : json::parseObject(text);
            if (depth > json::kMaxDepth) {
                ASSERT_TRUE(parsed.isError());
                EXPECT_EQ(parsed.peekErrorUnchecked(), array ? "Failed to parse array" : "Failed to parse object");
                // Nor does the other kind's parse take it.
                EXPECT_TRUE((array ? json::parseObject(text) : json::parseArray(text)).isError());
                // There is no document to work on past the limit, so the rest of the body applies
                // to accepted depths alone.
                continue;
            }
            ASSERT_TRUE(parsed.isOk());
            const nlohmann::json& doc = parsed.peekUnchecked();
            const json::JsonResult copy = parsed;  // a whole copy, as callers keep one
            auto text1 = json::serialize(copy.peekUnchecked());
            ASSERT_TRUE(text1.isOk());
            // The comparison can be byte for byte because nested builds its text without blanks.
            EXPECT_EQ(text1.peekUnchecked(), text);
            EXPECT_TRUE((array ? json::expectArray(doc) : json::expectObject(doc)).isOk());
            EXPECT_TRUE((array ? json::expectObject(doc) : json::expectArray(doc)).isError());
            EXPECT_TRUE(json::expectString(doc).isError());

            // The member one level down, by name and by pointer, through every getter.
            const std::string key = array ? "/0" : "k";
            const json::JsonResult member = json::getValue(doc, key);
            ASSERT_TRUE(member.isOk());
            // Cuts the outer container off the text. An array loses one character at each end; an
            // object loses the five of {"k": in front and one brace behind, so {"k":[1]}, nine
            // characters long, leaves the three of [1].
            const std::string inner = depth == 1 ? "1" : text.substr(array ? 1 : 5, text.size() - (array ? 2 : 6));
            auto memberText = json::serialize(member.peekUnchecked());
            ASSERT_TRUE(memberText.isOk());
            EXPECT_EQ(memberText.peekUnchecked(), inner);
            // The kind one level down: the second letter of the pattern, wrapping round for
            // one-letter patterns, or 'n' for the number itself at depth 1. Exactly one of the
            // three getters below may then succeed.
            const char innerKind = depth == 1 ? 'n' : pattern[1 % pattern.size()];
            EXPECT_EQ(json::getArray(doc, key).isOk(), innerKind == 'a');
            EXPECT_EQ(json::getObject(doc, key).isOk(), innerKind == 'o');
            EXPECT_EQ(json::getNumber(doc, key).isOk(), innerKind == 'n');
            EXPECT_TRUE(json::getString(doc, key).isError());
            EXPECT_TRUE(json::getBool(doc, key).isError());

            // The innermost value through one pointer down the whole depth.
            std::string pointer;
            // Builds one step per level, so depth 3 with "ao" gives /0/k/0.
            for (std::size_t i = 0; i < depth; ++i) pointer += pattern[i % pattern.size()] == 'a' ? "/0" : "/k";
            const json::JsonResult deepest = json::getNumber(doc, pointer);
            ASSERT_TRUE(deepest.isOk());
            EXPECT_EQ(deepest.peekUnchecked(), 1);
        }
    }
    // Brackets inside strings are no nesting.
    const std::string brackets = "[\"" + std::string(100000, '[') + "\\\"" + std::string(100000, '{') + "\"]";
    EXPECT_TRUE(json::parseArray(brackets).isOk());
    // Two siblings one level short of the limit, inside one more array, reach kMaxDepth exactly.
    // This passes only if the count falls again after the first sibling instead of adding up both.
    EXPECT_TRUE(json::parseArray("[" + nested(json::kMaxDepth - 1, "a") + ",\"]]]\"," +
                                 nested(json::kMaxDepth - 1, "o") + "]")
                        .isOk());
}

TEST(Json, DeepDocumentsOnTheMainThread) { checkDeepDocuments(); }

// The main thread can have a larger stack than new threads do, so a pass there alone would not
// show that kMaxDepth is low enough for them.
TEST(Json, DeepDocumentsOnTheSmallestThreadStack) { onSmallestStack(checkDeepDocuments); }

// The text's length is the input: a NUL or anything but blanks after the value is refused, as
// python's json.loads refuses it; what python takes, the parse takes with the same value.
TEST(Json, WholeTextIsTheDocumentLikePython) {
    using namespace std::string_literals;
    // The s suffix keeps the full length of each literal. As a plain C string "[1]\0garbage" would
    // end at the NUL and look like a valid "[1]".
    const std::string texts[] = {
            "[1]\0garbage"s,
            "{\"a\":1}\0{"s,
            "[1]\0"s,
            "\0[1]"s,
            "{}\0"s,
            "[\"a\0b\"]"s,
            "[1] 2"s,
            "[1]]"s,
            "{}{}"s,
            "[1],"s,
            "{\"a\":1}}"s,
            "[1]\x1a"s,
            "[1] // c"s,
            "[1]\xc2\xa0"s,
            "[1]x"s,
            "[1]\n\t \r"s,
            " {\"a\":[1]}\r\n"s,
            "[\"\\u0000\"]"s,
            "{\"a\\u0000b\":true}"s,
    };
    std::string input;
    // Hex keeps NULs, blanks and line ends inside a text from being taken for the line structure
    // of the input. The script splits at white space, so an empty text would disappear and shift
    // all answers after it; no row may be empty.
    for (const std::string& text : texts) input += ToHex(text) + "\n";
    // Prints one line per text, in the same order. json.dumps escapes line ends within strings, so
    // an answer cannot span lines, and the bare word refused cannot be mistaken for a value,
    // because a JSON string would carry quotes.
    const auto python = RunPython(R"(
import json, sys
for line in sys.stdin.read().split()[:]:
    try:
        print(json.dumps(json.loads(bytes.fromhex(line).decode("utf-8")), separators=(",", ":")))
    except ValueError:
        print("refused")
)",
                                  {}, input);
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream lines(python.out);
    for (const std::string& text : texts) {
        SCOPED_TRACE(ToHex(text));
        std::string expected;
        // Answers are matched to texts by position alone, so a missing line must stop the test.
        ASSERT_TRUE(std::getline(lines, expected));
        const json::JsonResult object = json::parseObject(text);
        const json::JsonResult array = json::parseArray(text);
        if (expected == "refused") {
            // An ok result is replaced by "" instead of being peeked for an error it does not
            // hold; the comparison then fails as it should.
            EXPECT_EQ(object.isError() ? object.peekErrorUnchecked() : "", "Failed to parse object");
            EXPECT_EQ(array.isError() ? array.peekErrorUnchecked() : "", "Failed to parse array");
            continue;
        }
        // The texts python accepts here are objects or arrays, so one of the two parsers has to
        // take each of them. If neither does, the array result is an error and the assert below
        // stops the test.
        const json::JsonResult& taken = object.isOk() ? object : array;
        ASSERT_TRUE(taken.isOk());
        // Python's answer is parsed again so that values are compared, not spellings: blanks and
        // escapes may differ between the two.
        EXPECT_EQ(taken.peekUnchecked(), nlohmann::json::parse(expected));
    }
}

}  // namespace
