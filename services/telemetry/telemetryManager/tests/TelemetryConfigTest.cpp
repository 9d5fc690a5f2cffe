// The telemetry configuration readers over a fixture document that python's tomllib reads first,
// so that the document means what the expectations assume.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/telemetry/TelemetryConfig.h>

#include <quarn/test/TestKit.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>

namespace {

using namespace vel::services::telemetry;
using std::chrono::nanoseconds;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

// Checks how a TOML document becomes routes: endpoint defaults are layered over the global ones,
// and each taxonomy's own table is laid over both. One fixture text goes first through Python and
// then through the readers, so a wrong expectation about TOML itself shows up apart from a reader
// error. The routesOf helper does the layering, and an AssertRecorder collects the reports that
// bad values raise. The shared rule is that a bad value is reported and does not stop the load:
// the reader keeps the inherited value or, for a culling factor, a bounded one. Smaller documents
// cover float limits and missing tables.
constexpr const char* kFixture = R"TOML(
[default]
enabled = true
throttle = "500ms"

[ratt.default]
critical = true
throttle = "1.5h"

[ratt."auth.only.set"]
auth = true

[ratt."thr.five.min"]
throttle = "5m"

[ratt."thr.two.mon"]
throttle = "2mon"

[ratt."thr.with.space"]
throttle = "10 s"

[ratt."thr.as.int"]
throttle = 10

[ratt."cull.int.zero"]
cull = 0

[ratt."cull.quarter"]
cull = 0.25

[ratt."cull.one"]
cull = 1.0

[ratt."cull.above"]
cull = 1.5

[ratt."cull.negative"]
cull = -0.5

[ratt."cull.nan"]
cull = nan

[ratt."enabled.text"]
enabled = "yes"

[pin]
"pin.empty.table" = {}

[statsig]
)TOML";

// Each taxonomy of the endpoint table, over the endpoint's defaults, as the router builds them.
std::map<std::string, TaxonomyRoute> routesOf(const toml::table& root, const std::string& endpoint) {
    std::map<std::string, TaxonomyRoute> routes;
    // Read once and copied for each taxonomy, so what one table overrides cannot leak into the
    // next.
    const TaxonomyRoute base = readEndpointDefaults(root, endpoint);
    if (const toml::table* table = findTable(root, endpoint)) {
        // The key "default" is not skipped: an endpoint's own defaults also come out as a route of
        // that name, which the expectations below count on.
        for (const auto& [key, value] : *table) {
            TaxonomyRoute route = base;
            route.taxonomy = std::string(key.str());
            // An entry that is not a table still gets a route, made of the defaults alone.
            if (const toml::table* own = value.as_table()) readEventFlags(*own, route);
            routes[route.taxonomy] = route;
        }
    }
    return routes;
}

// Guards the fixture itself. The distinctions the readers are tested on, such as integer 0 against
// float 1.0 or 10 against "10 s", must really be in the document and not be an accident of one
// parser.
TEST(TelemetryConfig, PythonReadsTheFixtureAsExpected) {
    // What tomllib makes of the values the readers are tested on: types and texts.
    const auto read = Quarn::Test::RunPython(R"(
import json, math, sys, tomllib
doc = tomllib.loads(sys.stdin.read())
out = {}
for name, table in doc['ratt'].items():
    for key, value in table.items():
        kind = type(value).__name__
        out[name + '/' + key] = [kind, 'nan' if kind == 'float' and math.isnan(value) else value]
out['tables'] = sorted(doc.keys())
print(json.dumps(out))
)",
                                             {}, kFixture);
    // Stops here with Python's error text, since parsing the output of a failed run would throw
    // and hide the cause.
    ASSERT_TRUE(read.ok()) << read.err;
    const auto doc = nlohmann::json::parse(read.out);
    EXPECT_EQ(doc["tables"], nlohmann::json({"default", "pin", "ratt", "statsig"}));
    EXPECT_EQ(doc["thr.with.space/throttle"], nlohmann::json({"str", "10 s"}));
    EXPECT_EQ(doc["thr.as.int/throttle"], nlohmann::json({"int", 10}));
    EXPECT_EQ(doc["cull.int.zero/cull"], nlohmann::json({"int", 0}));
    EXPECT_EQ(doc["cull.one/cull"], nlohmann::json({"float", 1.0}));
    EXPECT_EQ(doc["cull.nan/cull"], nlohmann::json({"float", "nan"}));
    EXPECT_EQ(doc["enabled.text/enabled"], nlohmann::json({"str", "yes"}));
    EXPECT_EQ(doc["default/throttle"], nlohmann::json({"str", "1.5h"}));
}

// Each row holds the finished route for one ratt table along with the reports that reading it must
// raise. The second half pins down the level and condition of those reports and their total
// number.
TEST(TelemetryConfig, RoutesLayerDefaultsAndReportEachBadValue) {
    // Must exist before the first read, because the reports are raised while the routes are built.
    AssertRecorder asserts;
    const toml::table root = toml::parse(kFixture);
    const auto ratt = routesOf(root, "ratt");
    // 1.5 h is 5400 s, or 5.4e12 ns. It is the throttle of ratt.default, so it also turns up
    // wherever a table's own throttle is refused.
    const nanoseconds hourAndHalf(5'400'000'000'000);

    // A month counts as 2,629,746 s, a twelfth of the mean Gregorian year, so "2mon" gives
    // 5,259,492 s. A culling factor outside the range is moved to its nearer end: 1.5 becomes 1
    // and -0.5 becomes 0. NaN has no nearer end and becomes 0, which culls nothing. A throttle or
    // flag of the wrong type leaves the inherited value.
    const struct {
        const char* taxonomy;
        bool auth, critical, enabled;
        nanoseconds throttle;
        float cull;
        std::vector<std::string> messages;  // the reports raised for this table
    } cases[] = {
            // Only "auth" of its own: the rest from ratt.default, then from default.
            {"auth.only.set", true, true, true, hourAndHalf, 0.0f, {}},
            {"default", false, true, true, hourAndHalf, 0.0f, {}},
            {"thr.five.min", false, true, true, nanoseconds(300'000'000'000), 0.0f, {}},
            {"thr.two.mon", false, true, true, nanoseconds(5'259'492'000'000'000), 0.0f, {}},
            {"thr.with.space",
             false,
             true,
             true,
             hourAndHalf,
             0.0f,
             {"unable to parse duration [10 s]: invalid duration suffix:  s"}},
            {"thr.as.int", false, true, true, hourAndHalf, 0.0f, {"expected empty or string type for key [throttle]"}},
            {"cull.int.zero", false, true, true, hourAndHalf, 0.0f, {}},
            {"cull.quarter", false, true, true, hourAndHalf, 0.25f, {}},
            {"cull.one",
             false,
             true,
             true,
             hourAndHalf,
             1.0f,
             {"Culling factor may not be equal to 1.0 (favor disabling the taxonomy instead). Must be within the "
              "range [0.0, 1.0)",
              "Culling factor [1] must be within the range [0.0, 1.0)"}},
            {"cull.above",
             false,
             true,
             true,
             hourAndHalf,
             1.0f,
             {"Culling factor [1.5] must be within the range [0.0, 1.0)"}},
            {"cull.negative",
             false,
             true,
             true,
             hourAndHalf,
             0.0f,
             {"Culling factor [-0.5] must be within the range [0.0, 1.0)"}},
            {"cull.nan",
             false,
             true,
             true,
             hourAndHalf,
             0.0f,
             {"Culling factor may not be equal to 1.0 (favor disabling the taxonomy instead). Must be within the "
              "range [0.0, 1.0)",
              "Culling factor [nan] must be within the range [0.0, 1.0)"}},
            {"enabled.text",
             false,
             true,
             true,
             hourAndHalf,
             0.0f,
             {"expected empty or boolean type for key [enabled]"}},
    };
    // Equal sizes together with at() below mean the routes and the rows match one to one, so a
    // table added to the fixture needs a row here.
    ASSERT_EQ(ratt.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taxonomy);
        const TaxonomyRoute& route = ratt.at(c.taxonomy);
        EXPECT_EQ(route.endpoint, "ratt");
        EXPECT_EQ(route.auth, c.auth);
        EXPECT_EQ(route.critical, c.critical);
        EXPECT_EQ(route.enabled, c.enabled);
        EXPECT_FALSE(route.offline);
        EXPECT_FALSE(route.optional);
        EXPECT_EQ(route.throttle, c.throttle);
        EXPECT_EQ(route.cull, c.cull);
        EXPECT_FALSE(std::isnan(route.cull));
        // At least once and not exactly once, because cull.one and cull.nan both raise the "may
        // not be equal" text. The exact totals are checked after the loop.
        for (const auto& message : c.messages) EXPECT_GE(asserts.count(message), 1u) << message;
    }

    const auto reports = asserts.reports();
    // Reports with the same text collapse into one entry. Looking up a text that was not raised
    // yields an empty entry, which makes the comparison fail instead of crashing.
    std::map<std::string, std::pair<AssertLevel, std::string>> byMessage;
    for (const auto& report : reports) byMessage[report.message] = {report.level, report.condition};
    EXPECT_EQ(byMessage["expected empty or string type for key [throttle]"],
              std::make_pair(AssertLevel::Fatal, std::string("!table[name].is_value() || table[name].is_string()")));
    EXPECT_EQ(byMessage["expected empty or boolean type for key [enabled]"],
              std::make_pair(AssertLevel::Fatal, std::string("!table[name].is_value() || table[name].is_boolean()")));
    EXPECT_EQ(byMessage["unable to parse duration [10 s]: invalid duration suffix:  s"],
              std::make_pair(AssertLevel::Error, std::string("kUnconditionalAssert")));
    EXPECT_EQ(byMessage["Culling factor [1.5] must be within the range [0.0, 1.0)"].second,
              "(0.0f <= factor) && (factor < 1.0f)");
    EXPECT_EQ(byMessage["Culling factor may not be equal to 1.0 (favor disabling the taxonomy instead). Must be "
                        "within the range [0.0, 1.0)"]
                      .second,
              "factor != 1.0f");
    // Nothing else: the cull reports of cull.one and cull.nan (two each), one each for the rest.
    EXPECT_EQ(reports.size(), 9u);
    EXPECT_EQ(asserts.countContaining("may not be equal to 1.0"), 2u);

    // An endpoint without its own defaults takes "default" alone, with no report.
    asserts.clear();
    const auto pin = routesOf(root, "pin");
    ASSERT_EQ(pin.size(), 1u);
    const TaxonomyRoute& plain = pin.at("pin.empty.table");
    EXPECT_TRUE(plain.enabled);
    EXPECT_FALSE(plain.critical || plain.auth || plain.offline || plain.optional);
    // The 500 ms come from the global table. The 1.5 h of ratt.default must not reach another
    // endpoint.
    EXPECT_EQ(plain.throttle, nanoseconds(500'000'000));
    EXPECT_EQ(plain.endpoint, "pin");
    // A table that is present but empty gives no routes and no report, unlike a missing one, which
    // is reported.
    EXPECT_TRUE(routesOf(root, "statsig").empty());
    EXPECT_TRUE(asserts.reports().empty());
}

// The reader refuses a number that would change its value on the way into a float, and a refusal
// leaves the caller's variable as it was.
TEST(TelemetryConfig, NumbersAFloatCannotHoldAreRefused) {
    AssertRecorder asserts;
    // A float has 24 bits of precision, so 16777216, which is 2^24, is exact while 16777217 would
    // turn into 16777216. 1e300 lies far above the largest float, about 3.4e38. Infinity exists in
    // both types and is therefore accepted.
    const toml::table table = toml::parse(R"(
edge = 16777216
past = 16777217
low = -16777217
huge = 1e300
tiny = -inf
text = "0.5"
nested = { a = 1 }
)");
    float value = 0.5f;
    EXPECT_TRUE(tryRead(table, "edge", value));
    EXPECT_EQ(value, 16777216.0f);
    for (const char* key : {"past", "low", "huge", "text"}) {
        // Set again on each round, so a value written by one refused read cannot pass for the
        // start value of the next.
        value = 0.5f;
        EXPECT_FALSE(tryRead(table, key, value)) << key;
        EXPECT_EQ(value, 0.5f) << key;
    }
    EXPECT_TRUE(tryRead(table, "tiny", value));
    EXPECT_TRUE(std::isinf(value));
    // A table or an absent key: false, silently.
    EXPECT_FALSE(tryRead(table, "nested", value));
    EXPECT_FALSE(tryRead(table, "absent", value));
    const auto reports = asserts.reports();
    // One report for each of past, low, huge and text. The nested table and the absent key add
    // none.
    ASSERT_EQ(reports.size(), 4u);
    for (const auto& report : reports) EXPECT_EQ(report.level, AssertLevel::Fatal) << report.message;
    EXPECT_EQ(asserts.count("expected empty or numeric type for key [text]"), 1u);
}

// Without a [default] table the route keeps its built-in start values, and those are disabled with
// no throttle: a document lacking its defaults sends nothing by accident.
TEST(TelemetryConfig, MissingTablesAreReportedAndLeaveTheStartValues) {
    AssertRecorder asserts;
    const toml::table root = toml::parse("[ratt]\n\"a.b.c\" = {}\n[pin]\n");
    const TaxonomyRoute statsig = readEndpointDefaults(root, "statsig");
    EXPECT_EQ(statsig.endpoint, "statsig");
    EXPECT_FALSE(statsig.enabled);
    EXPECT_EQ(statsig.throttle, nanoseconds(0));
    EXPECT_EQ(findTable(root, "statsig"), nullptr);
    EXPECT_EQ(asserts.count("expected table type for key [default]"), 1u);
    // One report comes from readEndpointDefaults and the second from the direct findTable call
    // above. The missing [default] is looked up once and so reported once.
    EXPECT_EQ(asserts.count("expected table type for key [statsig]"), 2u);
    for (const auto& report : asserts.reports()) {
        EXPECT_EQ(report.level, AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "table[name].is_table()");
        EXPECT_EQ(report.function, "findTable");
    }
    // A taxonomy that is not a table is not a sub-table either.
    const toml::table flat = toml::parse("[pin]\nvalue = 3\n");
    // The lookup yields null for the integer 3 just as for a missing key, so callers need a single
    // check before using the table.
    EXPECT_EQ(findTable(*flat["pin"].as_table(), "value"), nullptr);
}

}  // namespace
