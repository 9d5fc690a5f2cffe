// The QA failure switch (in configurable and release builds) and the ISO date readers, with
// python's calendar.timegm as the oracle of the parsed times.

#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utils/Singleton.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using vel::components::contentLibrary::parseIsoDateTime;
using vel::components::contentLibrary::readIsoDateTime;
using vel::components::contentLibrary::shouldIntentionallyFail;
using vel::components::contentLibrary::tryReadIsoDateTime;
using vel::foundation::utils::Singleton;

// Gives each test its own ConfigSystem singleton, so rates set in one test do not reach the next.
class FailureSwitch : public ::testing::Test {
protected:
    void SetUp() override { config = &Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }

    // Failures among n draws of the key.
    static int failures(const char* key, int n) {
        // Counts instead of stopping at the first failure, so the same helper serves the certain
        // rates, where the count is 0 or n, and the 25% one, where it lies in a range.
        int failed = 0;
        for (int i = 0; i < n; ++i) failed += shouldIntentionallyFail(key) ? 1 : 0;
        return failed;
    }

    // Points into the singleton and dangles once that is destroyed. A test that destroys it must
    // create a new one and assign this again before using it.
    vel::config::ConfigSystem* config = nullptr;
};

TEST_F(FailureSwitch, TheRateDecides) {
    struct Case {
        std::optional<int> rate;  // empty: the key is absent
        bool fails;               // every draw in a configurable build; none otherwise
    };
    // Just rates with a certain outcome, so 1000 draws give exactly 1000 or 0 failures. Values
    // outside 0 to 100 act like the nearer end: 150 fails each time, -5 not at all.
    const std::vector<Case> cases = {{100, true}, {150, true}, {0, false}, {-5, false}, {std::nullopt, false}};
    constexpr int kDraws = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate ? std::to_string(*c.rate) : "absent");
        // A fresh configuration for each case. Without it the absent case, which sets nothing,
        // would still find the -5 of the case before it.
        Singleton<vel::config::ConfigSystem>::destroy();
        config = &Singleton<vel::config::ConfigSystem>::create();
        if (c.rate) config->set("qa.ostrelQueryFailureRate", *c.rate, vel::config::ConfigScope::App);
        const int expected = vel::isConfigurableBuild && c.fails ? kDraws : 0;
        EXPECT_EQ(failures("qa.ostrelQueryFailureRate", kDraws), expected);
    }
}

TEST_F(FailureSwitch, KeysAreComparedLowerCased) {
    // Stored with a capital QA and asked for in lower case, so the rate of 100 is found just when
    // case is ignored. In a release build the expected answer is false all the same.
    config->set("QA.CatalogQueryFailureRate", 100, vel::config::ConfigScope::App);
    EXPECT_EQ(shouldIntentionallyFail("qa.catalogQueryFailureRate"), vel::isConfigurableBuild);
}

TEST_F(FailureSwitch, AQuarterFailsAboutOneInFour) {
    if (!vel::isConfigurableBuild) GTEST_SKIP() << "a release build reads no qa. keys";
    config->set("qa.extEntQueryFailureRate", 25, vel::config::ConfigScope::App);
    const int failed = failures("qa.extEntQueryFailureRate", 10000);
    // 25% of 10,000 with a standard deviation of about 43: 22% and 28% lie beyond 6.9 of them.
    EXPECT_GE(failed, 2200);
    EXPECT_LE(failed, 2800);
}

TEST_F(FailureSwitch, AReleaseBuildNeverFails) {
    // The counterpart of the skip above: of these two tests, one runs in each kind of build. A
    // rate of 100 makes a single key read enough to fail it.
    if (vel::isConfigurableBuild) GTEST_SKIP() << "only a build configured with QUARN_CONFIGURABLE_BUILD=OFF";
    config->set("qa.ostrelQueryFailureRate", 100, vel::config::ConfigScope::App);
    EXPECT_EQ(failures("qa.ostrelQueryFailureRate", 1000), 0);
}

TEST_F(FailureSwitch, NoConfigurationNoFailure) {
    Singleton<vel::config::ConfigSystem>::destroy();
    EXPECT_FALSE(shouldIntentionallyFail("qa.ostrelQueryFailureRate"));
    // Restores the state the fixture expects, since TearDown destroys the singleton again.
    config = &Singleton<vel::config::ConfigSystem>::create();
}

TEST(IsoDates, ParseAsUtc) {
    EXPECT_EQ(parseIsoDateTime("2023-04-05T06:07:08"), 1680674828);
    // The epoch gives 0 and one second later gives 1, so an offset for the machine's local time
    // zone would show at once.
    EXPECT_EQ(parseIsoDateTime("1970-01-01T00:00:00"), 0);
    EXPECT_EQ(parseIsoDateTime("1970-01-01T00:00:01"), 1);
}

TEST(IsoDates, AgreeWithPythonOnRandomTimes) {
    // A fixed seed, so a failing time comes up again on the next run with the same standard
    // library.
    std::mt19937_64 engine(1932);
    std::uniform_int_distribution<int64_t> seconds(-2208988800LL, 32503680000LL);  // 1900 to 3000
    std::vector<int64_t> times;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        times.push_back(seconds(engine));
        input += std::to_string(times.back()) + "\n";
    }
    // Python turns the seconds into text, one line out for each line in, and the parser has to
    // turn them back. Adding a timedelta to the epoch also covers the times before 1970, which are
    // negative.
    const auto python = Quarn::Test::RunPython(R"PY(
import sys, datetime
epoch = datetime.datetime(1970, 1, 1)
for line in sys.stdin:
    print((epoch + datetime.timedelta(seconds=int(line))).strftime('%Y-%m-%dT%H:%M:%S'))
)PY",
                                               {}, input);
    ASSERT_TRUE(python.ok()) << python.err;
    const auto texts = Quarn::Test::Lines(python.out);
    // Must hold before the loop, which pairs text and time by index.
    ASSERT_EQ(texts.size(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(parseIsoDateTime(texts[i]), times[i]);
        // The flag is false for a time of exactly 0, because the reader treats the epoch as no
        // date; any other time, negative ones included, gives true.
        EXPECT_EQ(tryReadIsoDateTime(nlohmann::json{{"d", texts[i]}}, "d"), std::make_pair(times[i] != 0, times[i]));
    }
}

enum class Outcome { Value, OutOfRange, TypeError };

struct ReaderCase {
    const char* name;
    nlohmann::json document;
    std::pair<bool, std::time_t> read;  // when readIsoDateTime gives a value
    Outcome readOutcome;
    std::pair<bool, std::time_t> tryRead;
};

// Turns the strict reader's exceptions into a value the table can hold. On a throw, value keeps
// what the caller put in and id gets the library's error number; on success id is left alone.
Outcome outcomeOf(const nlohmann::json& document, std::pair<bool, std::time_t>& value, int& id) {
    try {
        value = readIsoDateTime(document, "date");
        return Outcome::Value;
    } catch (const nlohmann::json::out_of_range& e) {
        id = e.id;
        return Outcome::OutOfRange;
    } catch (const nlohmann::json::type_error& e) {
        id = e.id;
        return Outcome::TypeError;
    }
}

TEST(IsoDates, BothReaders) {
    const std::pair<bool, std::time_t> none{false, 0};
    // The strict and the lenient reader agree on the first three rows, with null and the epoch
    // both read as no date. They part on the last three: readIsoDateTime throws,
    // tryReadIsoDateTime gives none.
    const std::vector<ReaderCase> cases = {
            {"a time", {{"date", "2023-04-05T06:07:08"}}, {true, 1680674828}, Outcome::Value, {true, 1680674828}},
            {"the epoch", {{"date", "1970-01-01T00:00:00"}}, none, Outcome::Value, none},
            {"null", {{"date", nullptr}}, none, Outcome::Value, none},
            {"missing", {{"other", "2023-04-05T06:07:08"}}, none, Outcome::OutOfRange, none},
            {"a number", {{"date", 1680674828}}, none, Outcome::TypeError, none},
            {"not an object", nlohmann::json::array({"2023-04-05T06:07:08"}), none, Outcome::TypeError, none},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Matches no expected pair, so a reader that returned without a real value could not pass
        // by accident.
        std::pair<bool, std::time_t> value{true, -1};
        int id = 0;
        const Outcome outcome = outcomeOf(c.document, value, id);
        EXPECT_EQ(outcome, c.readOutcome);
        if (outcome == Outcome::Value) {
            EXPECT_EQ(value, c.read);
        }
        if (outcome == Outcome::OutOfRange) {
            // The JSON library's number for a key that was not found, which tells this apart from
            // its other out_of_range errors.
            EXPECT_EQ(id, 403);
        }
        EXPECT_NO_THROW(EXPECT_EQ(tryReadIsoDateTime(c.document, "date"), c.tryRead));
    }
}

}  // namespace
