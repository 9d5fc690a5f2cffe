#include <vel/services/cefUtils/CefValueReaders.h>

#include <cef/CefValues.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vel::services::cefUtils;

CefRefPtr<CefDictionaryValue> dictionary(const std::string& json) {
    CefRefPtr<CefValue> value = cefstandin::valueFromJson(json);
    EXPECT_TRUE(value) << json;
    return value ? value->GetDictionary() : nullptr;
}

TEST(CefValueReaders, NumbersReadFromNumbersAndDecimalStrings) {
    const auto d = dictionary(R"({"i": 7, "s42": "42", "px": "12px", "abc": "abc", "neg": "-3",
                                  "f": 2.25, "s15": "1.5", "fx": "2.5em", "none": ""})");
    struct Case {
        const char* key;
        int asInt;
        double asDouble;
    };
    const Case cases[] = {
            {"i", 7, 0.0},  // an int is no double: the value's own conversion
            {"s42", 42, 42.0}, {"px", 12, 12.0}, {"abc", 0, 0.0}, {"neg", -3, -3.0},
            {"f", 0, 2.25},    {"s15", 1, 1.5},  {"fx", 2, 2.5},  {"none", 0, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readInt(d->GetValue(c.key)), c.asInt) << c.key;
        EXPECT_DOUBLE_EQ(readDouble(d->GetValue(c.key)), c.asDouble) << c.key;
        EXPECT_EQ(getInt(d, c.key, -9), c.asInt) << c.key;
    }
}

TEST(CefValueReaders, MissingKeysGiveTheDefaultOrLeaveTheTarget) {
    const auto d = dictionary(R"({"n": "5", "d": "0.5", "t": "text", "b": true, "zero": 0})");
    EXPECT_EQ(getInt(d, "missing", -1), -1);
    EXPECT_EQ(getInt(d, "zero", -1), 0);
    EXPECT_EQ(getString(d, "missing", "fallback"), "fallback");
    EXPECT_EQ(getString(d, "missing", std::string("other")), "other");
    EXPECT_EQ(getString(d, "t", ""), "text");
    EXPECT_TRUE(getBool(d, "missing", true));
    EXPECT_TRUE(getBool(d, "b", false));

    int i = 77;
    double x = 7.5;
    std::string s = "kept";
    readIntInto(d, "missing", i);
    readDoubleInto(d, "missing", x);
    readString(d, "missing", s);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(x, 7.5);
    EXPECT_EQ(s, "kept");
    readIntInto(d, "n", i);
    readDoubleInto(d, "d", x);
    readString(d, "t", s);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(x, 0.5);
    EXPECT_EQ(s, "text");
}

TEST(CefValueReaders, ListWalksSkipOrBlankTheEntriesOfOtherTypes) {
    const CefRefPtr<CefValue> list = cefstandin::valueFromJson(R"([{"k": 1}, 3, {"k": 2}, "x", null])");
    std::vector<int> seen;
    forEachDictionary(list->GetList(), [&](CefRefPtr<CefDictionaryValue> d) { seen.push_back(d->GetInt("k")); });
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    std::vector<std::string> strings;
    forEachString(cefstandin::valueFromJson(R"(["a", 1, "b"])")->GetList(),
                  [&](const CefString& s) { strings.push_back(s.ToString()); });
    EXPECT_EQ(strings, (std::vector<std::string>{"a", "", "b"}));

    forEachDictionary(nullptr, [&](CefRefPtr<CefDictionaryValue>) { ADD_FAILURE(); });
}

}  // namespace
