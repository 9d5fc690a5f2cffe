#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using vel::foundation::AppEvent;
using vel::foundation::AssertLevel;
using vel::foundation::ITelemetry;
using vel::foundation::TelemetryEvent;
using nlohmann::json_literals::operator""_json;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

TEST(TelemetryEvent, ParamsReplaceAndRefuseNull) {
    AssertRecorder recorder;
    TelemetryEvent event("assert.report.fatal");
    EXPECT_EQ(event.getWeight(), 1.0f);
    EXPECT_TRUE(event.getParams().is_object());
    EXPECT_TRUE(event.getParams().empty());

    event.setParam("a", 3).setParam("b", std::string("x")).setParam("a", "text");
    EXPECT_EQ(event.getParams()["a"], "text");
    EXPECT_EQ(event.getParams()["b"], "x");
    event.setParam("c", static_cast<const char*>(nullptr));
    EXPECT_FALSE(event.getParams().contains("c"));
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].condition, "value");

    TelemetryEvent empty("");
    EXPECT_EQ(recorder.count("taxonomy may not be empty"), 1u);
}

TEST(TelemetryEvent, SetParamStoresEachKind) {
    const struct {
        const char* name;
        void (*set)(TelemetryEvent&);
        nlohmann::json::value_t type;
        nlohmann::json value;
        const char* assertMessage;
    } cases[] = {
            {"int64", [](TelemetryEvent& e) { e.setParam("k", int64_t{-5}); }, nlohmann::json::value_t::number_integer,
             -5, nullptr},
            {"int32", [](TelemetryEvent& e) { e.setParam("k", int32_t{-7}); }, nlohmann::json::value_t::number_integer,
             -7, nullptr},
            {"uint32", [](TelemetryEvent& e) { e.setParam("k", uint32_t{4294967295u}); },
             nlohmann::json::value_t::number_unsigned, 4294967295u, nullptr},
            {"uint64 at the maximum", [](TelemetryEvent& e) { e.setParam("k", uint64_t{9223372036854775807u}); },
             nlohmann::json::value_t::number_unsigned, 9223372036854775807u, nullptr},
            {"uint64 above the maximum", [](TelemetryEvent& e) { e.setParam("k", uint64_t{1} << 63); },
             nlohmann::json::value_t::number_unsigned, 9223372036854775807u, "value out of range"},
            {"float", [](TelemetryEvent& e) { e.setParam("k", 0.1f); }, nlohmann::json::value_t::number_float,
             static_cast<double>(0.1f), nullptr},
            {"double", [](TelemetryEvent& e) { e.setParam("k", 0.1); }, nlohmann::json::value_t::number_float, 0.1,
             nullptr},
            {"bool", [](TelemetryEvent& e) { e.setParam("k", true); }, nlohmann::json::value_t::boolean, true, nullptr},
            {"text", [](TelemetryEvent& e) { e.setParam("k", "t"); }, nlohmann::json::value_t::string, "t", nullptr},
            {"json", [](TelemetryEvent& e) { e.setParam("k", R"([1,{"a":null}])"_json); },
             nlohmann::json::value_t::array, R"([1,{"a":null}])"_json, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssertRecorder recorder;
        TelemetryEvent event("a.b.c");
        event.setParam("k", "replaced").setParam("other", 1);
        c.set(event);
        EXPECT_EQ(event.getParams()["k"].type(), c.type);
        EXPECT_EQ(event.getParams()["k"], c.value);
        EXPECT_EQ(event.getParams()["other"], 1);
        if (c.assertMessage == nullptr) {
            EXPECT_TRUE(recorder.reports().empty());
        } else {
            ASSERT_EQ(recorder.reports().size(), 1u);
            EXPECT_EQ(recorder.reports()[0].message, c.assertMessage);
            EXPECT_EQ(recorder.reports()[0].condition, "value <= kMaxValue");
            EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Fatal);
        }
    }
}

TEST(TelemetryEvent, SetAndAddParams) {
    const nlohmann::json start = R"({"a":0,"keep":"k"})"_json;
    const struct {
        const char* name;
        bool add;
        nlohmann::json given;
        nlohmann::json expected;
        const char* assertMessage;
    } cases[] = {
            {"add object", true, R"({"a":1,"b":[2]})"_json, R"({"a":1,"b":[2],"keep":"k"})"_json, nullptr},
            {"add array", true, R"(["x","y"])"_json, R"({"a":0,"keep":"k","0":"x","1":"y"})"_json, nullptr},
            {"add string", true, "s", R"({"a":0,"keep":"k","":"s"})"_json, nullptr},
            {"add boolean", true, false, R"({"a":0,"keep":"k","":false})"_json, nullptr},
            {"add null", true, nullptr, start, nullptr},
            {"add integer", true, 5, start, "Telemetry parameters cannot be a number"},
            {"add unsigned", true, 5u, start, "Telemetry parameters cannot be a number"},
            {"add floating", true, 2.5, start, "Telemetry parameters cannot be a number"},
            {"set object", false, R"({"z":1})"_json, R"({"z":1})"_json, nullptr},
            {"set null", false, nullptr, start, nullptr},
            {"set array", false, R"([1])"_json, start, "Telemetry parameters must be a JSON object"},
            {"set string", false, "s", start, "Telemetry parameters must be a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssertRecorder recorder;
        TelemetryEvent event("a.b.c", start);
        if (c.add) {
            event.addParams(c.given);
        } else {
            event.setParams(c.given);
        }
        EXPECT_EQ(event.getParams(), c.expected);
        if (c.assertMessage == nullptr) {
            EXPECT_TRUE(recorder.reports().empty());
        } else {
            ASSERT_EQ(recorder.reports().size(), 1u);
            EXPECT_EQ(recorder.reports()[0].message, c.assertMessage);
            EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
        }
    }
    AssertRecorder recorder;
    TelemetryEvent refused("a.b.c", R"([1])"_json);
    EXPECT_EQ(refused.getParams(), nlohmann::json::object());
    EXPECT_EQ(recorder.count("Telemetry parameters must be a JSON object"), 1u);
}

TEST(TelemetryEvent, NewEventJsonReadByPython) {
    TelemetryEvent event("boot.sess.strt");
    const nlohmann::json json = vel::foundation::toJson(event);
    const auto result = Quarn::Test::RunPython(R"(
import json, sys
got = json.loads(sys.stdin.read())
want = {"taxonomy": "boot.sess.strt", "params": {}, "timestamp": 0, "appUptime": 0.0, "systemUptime": 0.0,
        "timeSinceSystemResume": 0.0, "throttleCount": 0, "weight": 1.0, "enabled": False, "criticality": False,
        "criticalOffline": False, "authenticated": False, "offline": False, "disableCulling": False,
        "optional": False}
assert got == want, got
assert {k: type(v) for k, v in got.items()} == {k: type(v) for k, v in want.items()}, got
print(len(got))
)",
                                               {}, json.dump());
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(result.out, "15\n");
}

TEST(TelemetryEvent, JsonRoundTripOfRandomEvents) {
    std::mt19937_64 random(42);
    auto flag = [&] { return (random() & 1) != 0; };
    auto real = [&] { return std::uniform_real_distribution<double>(-1e9, 1e9)(random); };
    for (int i = 0; i < 200; ++i) {
        TelemetryEvent event("t" + std::to_string(random() % 1000) + ".x.y");
        event.setParam("i", static_cast<int64_t>(random()))
                .setParam("u", random() >> 1)
                .setParam("d", real())
                .setParam("s", std::string(random() % 8, static_cast<char>('a' + random() % 26)))
                .setParam("nested", nlohmann::json{{"b", flag()}, {"a", {real(), nullptr}}});
        event.timestamp = static_cast<int64_t>(random());
        event.systemUptime = real();
        event.appUptime = real();
        event.timeSinceSystemResume = real();
        event.throttleCount = static_cast<uint32_t>(random());
        event.weight = static_cast<float>(real());
        event.enabled = flag();
        event.criticality = flag();
        event.criticalOffline = flag();
        event.authenticated = flag();
        event.offline = flag();
        event.disableCulling = flag();
        event.optional = flag();

        auto back = vel::foundation::fromJson(vel::foundation::toJson(event));
        ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
        EXPECT_EQ(back.peekUnchecked(), event);
        // The offline stores keep the text.
        auto fromText = vel::foundation::fromJson(nlohmann::json::parse(vel::foundation::toJson(event).dump()));
        ASSERT_TRUE(fromText.isOk());
        EXPECT_EQ(fromText.peekUnchecked(), event);
    }
}

TEST(TelemetryEvent, FromJsonRules) {
    const nlohmann::json full = vel::foundation::toJson(TelemetryEvent("a.b.c"));
    auto without = [&](const char* member) {
        nlohmann::json j = full;
        j.erase(member);
        return j;
    };
    auto with = [&](const char* member, const nlohmann::json& value) {
        nlohmann::json j = full;
        j[member] = value;
        return j;
    };
    nlohmann::json twoFailures = with("params", nullptr);
    twoFailures.erase("enabled");
    const struct {
        const char* name;
        nlohmann::json given;
        const char* error;
    } errors[] = {
            {"array", R"([1])"_json, "given json was not an object"},
            {"null", nullptr, "given json was not an object"},
            {"no taxonomy", without("taxonomy"), "failed to find [taxonomy]"},
            {"numeric taxonomy", with("taxonomy", 1), "expected string at key [taxonomy] but found type [number]"},
            {"params array", with("params", R"([])"_json), "expected object at key [params] but found type [array]"},
            {"no timestamp", without("timestamp"), "failed to find [timestamp]"},
            {"text timestamp", with("timestamp", "1"), "expected number at key [timestamp] but found type [string]"},
            {"no throttleCount", without("throttleCount"), "failed to find [throttleCount]"},
            {"boolean weight", with("weight", true), "expected number at key [weight] but found type [boolean]"},
            {"no enabled", without("enabled"), "failed to find [enabled]"},
            {"numeric optional", with("optional", 0), "expected boolean at key [optional] but found type [number]"},
            // The first failure in reading order wins.
            {"two failures", twoFailures, "expected object at key [params] but found type [null]"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        auto result = vel::foundation::fromJson(c.given);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.peekErrorUnchecked(), c.error);
    }

    const struct {
        const char* name;
        nlohmann::json given;
        void (*check)(const TelemetryEvent&);
    } reads[] = {
            {"no uptimes", without("systemUptime"), [](const TelemetryEvent& e) { EXPECT_EQ(e.systemUptime, 0.0); }},
            {"text uptime", with("appUptime", "5"), [](const TelemetryEvent& e) { EXPECT_EQ(e.appUptime, 0.0); }},
            {"integer uptime", with("timeSinceSystemResume", 7),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.timeSinceSystemResume, 7.0); }},
            {"fractional timestamp", with("timestamp", 12.9),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.timestamp, 12); }},
            {"negative fractional timestamp", with("timestamp", -12.9),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.timestamp, -12); }},
            {"huge timestamp", with("timestamp", 1e300),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.timestamp, INT64_MAX); }},
            {"throttleCount low 32 bits", with("throttleCount", 4294967297u),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.throttleCount, 1u); }},
            {"negative throttleCount", with("throttleCount", -1),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.throttleCount, 4294967295u); }},
            {"fractional throttleCount", with("throttleCount", 3.7),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.throttleCount, 3u); }},
            {"integer weight", with("weight", 2), [](const TelemetryEvent& e) { EXPECT_EQ(e.weight, 2.0f); }},
            {"params kept", with("params", R"({"a":[1]})"_json),
             [](const TelemetryEvent& e) { EXPECT_EQ(e.getParams(), R"({"a":[1]})"_json); }},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        auto result = vel::foundation::fromJson(c.given);
        ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked();
        c.check(result.peekUnchecked());
    }
}

TEST(AppEvent, NamesAndInvalidValue) {
    AssertRecorder recorder;
    EXPECT_STREQ(toString(AppEvent::FatalAssert), "FatalAssert");
    EXPECT_STREQ(toString(AppEvent::HasBeenOffline), "HasBeenOffline");
    EXPECT_STREQ(toString(static_cast<AppEvent>(9)), "Invalid");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].message, "Invalid AppEvent value[9]");
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
}

TEST(AppEvent, SendStateEventNeedsAnInstance) {
    ITelemetry::sendStateEvent(AppEvent::HasSlept);  // nothing installed: no effect
    RecordingServices services;
    ITelemetry::sendStateEvent(AppEvent::HasSlept);
    EXPECT_EQ(services.telemetry.appEvents(), std::vector<AppEvent>{AppEvent::HasSlept});
}

}  // namespace
