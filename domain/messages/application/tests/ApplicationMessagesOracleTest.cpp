#include "ApplicationSamples.h"

#include <vel/domain/messagecore/Pack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messages::application::test {
namespace {

using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

Quarn::Test::CommandResult runPython(const std::string& body, std::string_view input = {}) {
    return Quarn::Test::RunPython(
            "import sys\nsys.dont_write_bytecode = True\nsys.path[:0] = sys.argv[1:3]\n"
            "import application_messages as a\n" +
                    body,
            {DOMAIN_MESSAGECORE_TEST_DIR, DOMAIN_MESSAGES_APPLICATION_TEST_DIR}, input);
}

std::map<std::string, std::pair<std::string, std::string>> parseForms(const std::string& out) {
    std::map<std::string, std::pair<std::string, std::string>> forms;
    std::istringstream lines(out);
    std::string name, binary, json;
    while (lines >> name >> binary >> json) {
        forms[name] = {binary == "-" ? "" : FromHexString(binary), FromHexString(json)};
    }
    return forms;
}

TEST(ApplicationMessagesOracle, EveryRowAgreesWithThePythonReaderAndWriter) {
    auto run = runPython("a.emit_rows(a.ROWS)\n");
    ASSERT_TRUE(run.ok()) << run.err;
    const auto forms = parseForms(run.out);
    const auto ours = ourForms();
    ASSERT_EQ(forms.size(), ours.size());
    std::string packed;
    for (const auto& [name, mine] : ours) {
        const auto found = forms.find(name);
        ASSERT_NE(found, forms.end()) << name;
        EXPECT_EQ(mine.typeName, "vel::domain::messages::application::" + name.substr(0, name.find('.'))) << name;
        EXPECT_EQ(ToHex(mine.binary), ToHex(found->second.first)) << name;
        EXPECT_EQ(mine.json, found->second.second) << name;
        mine.checkFactories(found->second.first, found->second.second);
        packed += name + " " + (mine.binary.empty() ? "-" : ToHex(mine.binary)) + " " + ToHex(mine.json) + "\n";
    }
    // The reader decodes what we packed, exactly and with nothing left over.
    auto read = runPython("a.check_rows(a.ROWS, sys.stdin)\n", packed);
    ASSERT_TRUE(read.ok()) << read.err;
    EXPECT_EQ(read.out, "");
}

TEST(ApplicationMessagesOracle, RandomActionsAtTheirExtremesTravelUnchanged) {
    auto run = runPython("rows = a.random_actions(60, 20261229)\na.emit_rows(rows)\n");
    ASSERT_TRUE(run.ok()) << run.err;
    const auto forms = parseForms(run.out);
    ASSERT_EQ(forms.size(), 61u);
    std::vector<ExternalAction> all;
    for (const auto& [name, pair] : forms) {
        const auto& [binary, json] = pair;
        auto fromBinary = foundation::messaging::unpackBinary<ExternalAction>(binary);
        auto fromJson = foundation::messaging::unpackJson<ExternalAction>(json);
        ASSERT_TRUE(fromBinary.isOk()) << name << ": " << fromBinary.peekErrorUnchecked();
        ASSERT_TRUE(fromJson.isOk()) << name << ": " << fromJson.peekErrorUnchecked();
        EXPECT_EQ(fromBinary.peekUnchecked(), fromJson.peekUnchecked()) << name;
        EXPECT_EQ(ToHex(foundation::messaging::packBinary(fromBinary.peekUnchecked()).peekUnchecked()), ToHex(binary))
                << name;
        EXPECT_EQ(foundation::messaging::packJson(fromJson.peekUnchecked()).peekUnchecked(), json) << name;
        all.push_back(fromBinary.peekUnchecked());
    }
    // The queue carries them in order.
    const PoppedExternalActions popped{all};
    const Sample queue = sample(popped);
    queue.checkFactories(queue.binary, queue.json);
    std::set<size_t> kinds;
    for (const auto& action : all) {
        for (const auto& id : action.anyCatalogIds) kinds.insert(id.type());
    }
    EXPECT_EQ(kinds.size(), 6u);
}

TEST(ApplicationMessagesOracle, TrustedClockCountsMicrosecondsOfTheSystemClock) {
    using namespace std::chrono;
    const TrustedClockUpdated newYear{time_point_cast<microseconds>(sys_days{year{2024} / January / 1})};
    QUARN_REQUIRE_TOOL("date");
    auto dateOut = Quarn::Test::RunCommand({"date", "-u", "-d", "2024-01-01", "+%s"});
    ASSERT_TRUE(dateOut.ok()) << dateOut.err;
    auto python = Quarn::Test::RunPython(
            "import datetime\nd = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)\n"
            "e = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)\n"
            "print((d - e) // datetime.timedelta(microseconds=1))\n"
            "print((e - datetime.timedelta(seconds=1) - e) // datetime.timedelta(microseconds=1))\n",
            {});
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream fromPython(python.out);
    int64_t newYearCount = 0, beforeCount = 0;
    fromPython >> newYearCount >> beforeCount;
    EXPECT_EQ(newYearCount, std::stoll(dateOut.out) * 1000000);
    EXPECT_EQ(newYear.trustedTime.time_since_epoch().count(), newYearCount);
    const TrustedClockUpdated before{SystemTimePoint(sys_days{year{1970} / January / 1}) - seconds(1)};
    EXPECT_EQ(before.trustedTime.time_since_epoch().count(), beforeCount);
    EXPECT_EQ(beforeCount, -1000000);
    EXPECT_EQ(sample(newYear).json, R"({"trustedTime":{"time_since_epoch":{"count":1704067200000000}}})");
    EXPECT_EQ(ToHex(sample(before).binary), "c0bdf0ffffffffff");
    for (const auto& value : {newYear, before}) {
        const Sample s = sample(value);
        s.checkFactories(s.binary, s.json);
    }
}

}  // namespace
}  // namespace vel::domain::messages::application::test
