#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utilities/Json.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace json = vel::foundation::json;
using nlohmann::json_literals::operator""_json;
using vel::foundation::testing::AssertRecorder;

// The value of an ok result, or the error text.
struct Outcome {
    std::optional<nlohmann::json> value;
    std::string error;
};

Outcome outcomeOf(json::JsonResult result) {
    if (result.isOk()) return {result.unwrapUnchecked(), {}};
    return {std::nullopt, result.unwrapErrorUnchecked()};
}

void expectOutcome(json::JsonResult result, const std::optional<nlohmann::json>& value, const std::string& error) {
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
        expectOutcome(c.object ? json::parseObject(c.text) : json::parseArray(c.text), c.value, c.error);
    }
}

TEST(Json, MembersByKeyAndPointer) {
    const nlohmann::json doc = R"({"a":{"b":[10,20]},"n":1,"/x":true,"x~y":"t","":{"":3},"s":"text"})"_json;
    using Getter = json::JsonResult (*)(const nlohmann::json&, const std::string&);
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
    expectOutcome(json::getValue(nlohmann::json(), "a"), std::nullopt, "failed to find [a]");
    expectOutcome(json::getValueAtPointer(doc, nlohmann::json::json_pointer("/x~1y/~0")), std::nullopt,
                  "failed to find [/x~1y/~0]");
}

TEST(Json, KindChecksAndNames) {
    const nlohmann::json numbers = R"([1, -1, 18446744073709551615, 1.5])"_json;
    for (const auto& n : numbers) {
        expectOutcome(json::expectNumber(n), n, "");
        expectOutcome(json::getNumber(nlohmann::json{{"k", n}}, "k"), n, "");
    }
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
    EXPECT_TRUE(recorder.reports().empty());
    EXPECT_EQ(json::toString(static_cast<T>(200)), "(unknown)");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");
    EXPECT_EQ(recorder.reports()[0].function, "toString");
    EXPECT_EQ(recorder.reports()[0].message, "unknown type");
}

TEST(Json, SerializeIsCompactAndReplacesInvalidUtf8) {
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

}  // namespace
