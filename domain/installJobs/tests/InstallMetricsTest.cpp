/*
 * Checks how install metrics add up, merge and pass through JSON. Timings enter through
 * addStepTiming, which adds to the entry of that step and, for certain steps, to a duration or the
 * byte counter as well; operator+= then joins two records, and toJson and fromJson write and read
 * them. Floats are compared exactly, so a change that rounds, reorders or narrows a value shows up
 * as a failure. The tests share no state.
 */
#include <vel/domain/model/installJobs/InstallMetrics.h>

#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <cfloat>

namespace vel::domain::model {
namespace {

using download::ModifyContentFlowStep;
using nlohmann::json;

InstallMetrics sampleMetrics() {
    InstallMetrics metrics;
    // Has to come before the Downloading step below, which adds its 4096 to bytesDownloaded.
    // Assigning the whole aggregate afterwards would discard that sum.
    metrics.counters = {123456789012ull, 3, 2, 1};
    metrics.clocks.prepareTime = 0.1f;
    metrics.clocks.downloadPhaseTime = 12.5f;
    metrics.clocks.finalizeTime = 1.0f / 3.0f;
    metrics.addStepTiming(ModifyContentFlowStep::Downloading, 4096, 2.25f);
    metrics.addStepTiming(ModifyContentFlowStep::ScanningFiles, 10, 0.7f);
    metrics.addStepTiming(ModifyContentFlowStep::ConvertingPatchPlan, 1, 0.3f);
    metrics.addStepTiming(ModifyContentFlowStep::Rollback, 1, 1e-7f);
    metrics.setDownloadThrottled(true);
    return metrics;
}

TEST(InstallMetrics, StepTimingsFeedTheirDurations) {
    InstallMetrics metrics;
    // Equal steps add up instead of replacing one another: 1000 + 1000 bytes over 2.0 + 2.0 gives
    // a rate of 2000 / 4.0 = 500.
    metrics.addStepTiming(ModifyContentFlowStep::Downloading, 1000, 2.0f);
    metrics.addStepTiming(ModifyContentFlowStep::Downloading, 1000, 2.0f);
    EXPECT_EQ(metrics.counters.bytesDownloaded, 2000u);
    EXPECT_EQ(metrics.clocks.transferTime, 4.0f);
    EXPECT_EQ(metrics.clocks.metrics.at(ModifyContentFlowStep::Downloading), 4.0f);
    EXPECT_EQ(metrics.getDownloadRate(), 500.0f);

    // A step without a duration of its own changes only its entry; its count is not kept.
    InstallMetrics before = metrics;
    metrics.addStepTiming(ModifyContentFlowStep::GetDownloadUrl, 5, 1.0f);
    // The expected entry is set by hand, so comparing the whole record shows that neither the
    // count 5 nor the time reached another member.
    before.clocks.metrics[ModifyContentFlowStep::GetDownloadUrl] = 1.0f;
    EXPECT_EQ(metrics, before);

    // Pointers to members let one loop say which duration a step feeds. Some steps share one, so a
    // new step can be added here without a new duration.
    const struct {
        ModifyContentFlowStep step;
        float InstallClocks::*duration;
    } table[] = {
            {ModifyContentFlowStep::ScanningFiles, &InstallClocks::scanTime},
            {ModifyContentFlowStep::CalculatingBase, &InstallClocks::scanTime},
            {ModifyContentFlowStep::ConvertingPatchPlan, &InstallClocks::patchPlanConversionTime},
            {ModifyContentFlowStep::CalculatingPatch, &InstallClocks::patchBuildTime},
            {ModifyContentFlowStep::MovingLocalDeltas, &InstallClocks::loadingLocalDiffsTime},
            {ModifyContentFlowStep::DistributingDeltas, &InstallClocks::loadingLocalDiffsTime},
            {ModifyContentFlowStep::Verifying, &InstallClocks::validateTime},
            {ModifyContentFlowStep::Destaging, &InstallClocks::validateTime},
            {ModifyContentFlowStep::Cleanup, &InstallClocks::validateTime},
    };
    for (const auto& row : table) {
        InstallMetrics fed;
        // The count 77 must leave no trace. Whole records are compared, so a step that also fed a
        // second duration would fail here too.
        fed.addStepTiming(row.step, 77, 1.5f);
        InstallMetrics expected;
        expected.clocks.*row.duration = 1.5f;
        expected.clocks.metrics[row.step] = 1.5f;
        EXPECT_EQ(fed, expected) << download::toString(row.step);
    }

    // A transfer time of zero or less must not be divided by: a new record would give 0 / 0, and
    // 10 bytes over -1.0 would give -10. Both answer 0.
    InstallMetrics idle;
    EXPECT_EQ(idle.getDownloadRate(), 0.0f);
    idle.counters.bytesDownloaded = 10;
    idle.clocks.transferTime = -1.0f;
    EXPECT_EQ(idle.getDownloadRate(), 0.0f);
}

TEST(InstallMetrics, AddingMergesAndTheFlagOnlyRises) {
    InstallMetrics a;
    a.counters = {10, 1, 2, 3};
    a.clocks.prepareTime = 1.0f;
    a.clocks.addMetric(ModifyContentFlowStep::Downloading, 1.0f);
    InstallMetrics b;
    b.counters = {5, 1, 1, 1};
    b.clocks.prepareTime = 2.0f;
    b.clocks.transferTime = 3.0f;
    b.clocks.addMetric(ModifyContentFlowStep::Downloading, 0.5f);
    b.clocks.addMetric(ModifyContentFlowStep::Verifying, 4.0f);
    b.isDownloadThrottled = true;

    // Map entries are joined by key: Downloading is in both and becomes 1.0 + 0.5 = 1.5, Verifying
    // is in b alone and comes over as 4.0.
    a += b;
    EXPECT_EQ(a.counters, (InstallCounters{15, 2, 3, 4}));
    EXPECT_EQ(a.clocks.prepareTime, 3.0f);
    EXPECT_EQ(a.clocks.transferTime, 3.0f);
    EXPECT_EQ(a.clocks.metrics,
              (StepTimings{{ModifyContentFlowStep::Downloading, 1.5f}, {ModifyContentFlowStep::Verifying, 4.0f}}));
    EXPECT_TRUE(a.isDownloadThrottled);
    a += InstallMetrics{};
    EXPECT_TRUE(a.isDownloadThrottled);

    // The setter can raise the flag but not lower it, so it cannot be used to reset a record.
    a.setDownloadThrottled(false);
    EXPECT_TRUE(a.isDownloadThrottled);
    // The return value is the running total of the step, 4.0 from b plus 1.0, not the amount just
    // added.
    EXPECT_EQ(a.clocks.addMetric(ModifyContentFlowStep::Verifying, 1.0f), 5.0f);

    // Only the three phases count as active time.
    InstallClocks clocks;
    clocks.prepareTime = 1.0f;
    clocks.downloadPhaseTime = 2.0f;
    clocks.finalizeTime = 4.0f;
    // Large values, so that counting even one of them by mistake would move the result far from 1
    // + 2 + 4 = 7.
    clocks.transferTime = 100.0f;
    clocks.scanTime = 100.0f;
    clocks.validateTime = 100.0f;
    EXPECT_EQ(clocks.getActiveTime(), 7.0f);
}

TEST(InstallMetrics, WrittenInKeyOrderAndReadBackEqual) {
    const InstallMetrics metrics = sampleMetrics();
    const json written = toJson(metrics);
    const std::string text = written.dump();
    EXPECT_EQ(text.find("{\"clocks\":{\"downloadPhaseTime\":"), 0u) << text;
    EXPECT_LT(text.find("\"validateTime\""), text.find("\"counters\""));
    EXPECT_LT(text.find("\"counters\""), text.find("\"isDownloadThrottled\":true}"));
    // 0.1f widened to double is not 0.1. The widened digits are written unrounded, which is what
    // lets the float come back exactly.
    EXPECT_EQ(written["clocks"]["prepareTime"].dump(), "0.10000000149011612");
    EXPECT_TRUE(written["counters"]["startCount"].is_number_unsigned());
    // The casts repeat the widening from float, since the double 0.7 differs from 0.7f. 2.25 is
    // exact in both types and needs none.
    EXPECT_EQ(written["clocks"]["metrics"], (json{{"Downloading", 2.25},
                                                  {"ScanningFiles", static_cast<double>(0.7f)},
                                                  {"ConvertingPatchPlan", static_cast<double>(0.3f)},
                                                  {"Rollback", static_cast<double>(1e-7f)}}));
    // An empty map must give an empty object, not the null that a default constructed json holds.
    EXPECT_EQ(metricsToJson({}), json::object());

    // Reads from the printed text instead of the json value, so the digits written by dump are
    // part of the round trip.
    auto back = fromJson<InstallMetrics>(json::parse(text));
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    EXPECT_EQ(back.peekUnchecked(), metrics);
}

TEST(InstallMetrics, LenientMembersTakeTheirDefaults) {
    // true is not a number and gives 0, 2.9 is cut to 2, and -1 and 1e30 are out of range and give
    // 0.
    auto counters = fromJson<InstallCounters>(
            json::parse(R"({"startCount":true,"pauseCount":2.9,"errorCount":-1,"bytesDownloaded":1e30})"));
    ASSERT_TRUE(counters.isOk());
    EXPECT_EQ(counters.peekUnchecked(), (InstallCounters{0, 0, 2, 0}));
    EXPECT_EQ(fromJson<InstallCounters>(json(5)).unwrapUnchecked(), InstallCounters{});

    const json required =
            json::parse(R"({"prepareTime":1,"downloadPhaseTime":2.5,"finalizeTime":3,"transferTime":4,"scanTime":5,)"
                        R"("validateTime":6,"patchBuildTime":7})");
    auto clocks = fromJson<InstallClocks>(required);
    ASSERT_TRUE(clocks.isOk()) << clocks.peekErrorUnchecked();
    EXPECT_EQ(clocks.peekUnchecked().downloadPhaseTime, 2.5f);
    EXPECT_EQ(clocks.peekUnchecked().patchPlanConversionTime, 0.0f);
    EXPECT_EQ(clocks.peekUnchecked().loadingLocalDiffsTime, 0.0f);
    EXPECT_TRUE(clocks.peekUnchecked().metrics.empty());

    // A wrong type in these members counts as absent: the text "1" is not converted, 1e300 exceeds
    // float and an array is no map of steps. None of them fails the read.
    json odd = required;
    odd["patchPlanConversionTime"] = "1";
    odd["loadingLocalDiffsTime"] = 1e300;
    odd["metrics"] = json::array({1, 2});
    clocks = fromJson<InstallClocks>(odd);
    ASSERT_TRUE(clocks.isOk());
    EXPECT_EQ(clocks.peekUnchecked().patchPlanConversionTime, 0.0f);
    EXPECT_EQ(clocks.peekUnchecked().loadingLocalDiffsTime, 0.0f);
    EXPECT_TRUE(clocks.peekUnchecked().metrics.empty());

    // A member that is not a number still makes its entry.
    odd["metrics"] = json{{"Downloading", "fast"}, {"Verifying", 2}};
    clocks = fromJson<InstallClocks>(odd);
    ASSERT_TRUE(clocks.isOk());
    EXPECT_EQ(clocks.peekUnchecked().metrics,
              (StepTimings{{ModifyContentFlowStep::Downloading, 0.0f}, {ModifyContentFlowStep::Verifying, 2.0f}}));

    json metrics = {{"counters", json::object()}, {"clocks", required}};
    EXPECT_FALSE(fromJson<InstallMetrics>(metrics).unwrapUnchecked().isDownloadThrottled);
    metrics["isDownloadThrottled"] = true;
    EXPECT_TRUE(fromJson<InstallMetrics>(metrics).unwrapUnchecked().isDownloadThrottled);
    // float's largest value passes, anything past it is out of range.
    metrics["clocks"]["scanTime"] = static_cast<double>(FLT_MAX);
    EXPECT_EQ(fromJson<InstallMetrics>(metrics).unwrapUnchecked().clocks.scanTime, FLT_MAX);
}

TEST(InstallMetrics, UnknownStepNamesAddUpUnderInvalid) {
    foundation::testing::AssertRecorder asserts;
    // Step names are matched with their letter case, so "downloading" is as unknown as
    // "NoSuchStep". Both land in one entry: 2.0 + 1.0 = 3.0.
    json clocks =
            json::parse(R"({"prepareTime":0,"downloadPhaseTime":0,"finalizeTime":0,"transferTime":0,"scanTime":0,)"
                        R"("validateTime":0,"patchBuildTime":0,"metrics":{"NoSuchStep":2.0,"downloading":1.0}})");
    auto read = fromJson<InstallClocks>(clocks);
    ASSERT_TRUE(read.isOk());
    EXPECT_EQ(read.peekUnchecked().metrics, (StepTimings{{ModifyContentFlowStep::Invalid, 3.0f}}));
    // The json object holds its keys sorted, and a capital N comes before a small d, which fits
    // the order of the reports.
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, foundation::AssertLevel::Error);
    EXPECT_EQ(reports[0].message, "ModifyContentFlowStep map missing str=[NoSuchStep]");
    EXPECT_EQ(reports[1].level, foundation::AssertLevel::Error);
    EXPECT_EQ(reports[1].message, "ModifyContentFlowStep map missing str=[downloading]");
}

}  // namespace
}  // namespace vel::domain::model
