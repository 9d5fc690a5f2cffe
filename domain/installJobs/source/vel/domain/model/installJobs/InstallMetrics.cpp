/*
 * Collects what an install job measured, merges such records and converts them to and from JSON.
 * Timings enter through addStepTiming, which files a step's seconds under the step and, by way of
 * durationOf, under a named duration too; the three phase times are not touched by it. The JSON
 * nests counters and clocks under their own keys, and reading follows the same nesting. Reading is
 * uneven in strictness: counters fall back to 0, while most clock durations must be present.
 */
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/domain/model/installJobs/MemberReader.h>

#include <vel/foundation/utilities/Json.h>

namespace vel::domain::model {

using download::ModifyContentFlowStep;

namespace {

// The duration besides the step's own entry that a step's seconds also go to, if any.
float* durationOf(InstallClocks& clocks, ModifyContentFlowStep step) {
    // Several steps can share one duration: 2 seconds of ScanningFiles and 3 of CalculatingBase
    // make a scanTime of 5. For a step without a duration the result is null, and its seconds are
    // kept only in metrics. The pointer refers into the given clocks and is valid only as long as
    // they are.
    switch (step) {
    case ModifyContentFlowStep::ScanningFiles:
    case ModifyContentFlowStep::CalculatingBase: return &clocks.scanTime;
    case ModifyContentFlowStep::ConvertingPatchPlan: return &clocks.patchPlanConversionTime;
    case ModifyContentFlowStep::CalculatingPatch: return &clocks.patchBuildTime;
    case ModifyContentFlowStep::MovingLocalDeltas:
    case ModifyContentFlowStep::DistributingDeltas: return &clocks.loadingLocalDiffsTime;
    case ModifyContentFlowStep::Downloading: return &clocks.transferTime;
    case ModifyContentFlowStep::Verifying:
    case ModifyContentFlowStep::Destaging:
    case ModifyContentFlowStep::Cleanup: return &clocks.validateTime;
    default: return nullptr;
    }
}

}  // namespace

InstallClocks& InstallClocks::operator+=(const InstallClocks& other) {
    prepareTime += other.prepareTime;
    downloadPhaseTime += other.downloadPhaseTime;
    finalizeTime += other.finalizeTime;
    transferTime += other.transferTime;
    scanTime += other.scanTime;
    validateTime += other.validateTime;
    patchBuildTime += other.patchBuildTime;
    patchPlanConversionTime += other.patchPlanConversionTime;
    loadingLocalDiffsTime += other.loadingLocalDiffsTime;
    // A step known only to the other side is created at 0 and then added to. Adding an object to
    // itself doubles it, since every key already exists and nothing is inserted during the loop.
    for (const auto& [step, seconds] : other.metrics) metrics[step] += seconds;
    return *this;
}

float InstallClocks::addMetric(ModifyContentFlowStep step, float seconds) { return metrics[step] += seconds; }

// With phases of 2, 10 and 3 seconds this is 15, even if transferTime is 8; adding that as well
// would count the same seconds twice.
float InstallClocks::getActiveTime() const { return prepareTime + downloadPhaseTime + finalizeTime; }

// The download rate is not stored, so after a merge it follows from the sums: 100 bytes in 1
// second and 100 bytes in 3 seconds give 200 / 4 = 50, not the average of the two rates.
InstallMetrics& InstallMetrics::operator+=(const InstallMetrics& other) {
    counters.bytesDownloaded += other.counters.bytesDownloaded;
    counters.startCount += other.counters.startCount;
    counters.pauseCount += other.counters.pauseCount;
    counters.errorCount += other.counters.errorCount;
    clocks += other.clocks;
    isDownloadThrottled = isDownloadThrottled || other.isDownloadThrottled;
    return *this;
}

// Downloading with 1000 processed and 2 seconds adds 2 to its metrics entry, 2 to transferTime and
// 1000 to bytesDownloaded. Verifying with 500 and 1 adds 1 to its entry and to validateTime, and
// the 500 is dropped.
void InstallMetrics::addStepTiming(ModifyContentFlowStep step, uint64_t processed, float seconds) {
    clocks.addMetric(step, seconds);
    if (float* duration = durationOf(clocks, step)) *duration += seconds;
    if (step == ModifyContentFlowStep::Downloading) counters.bytesDownloaded += processed;
}

void InstallMetrics::setDownloadThrottled(bool throttled) { isDownloadThrottled = isDownloadThrottled || throttled; }

float InstallMetrics::getDownloadRate() const {
    // Written as a negation so that a NaN time also gives 0, because every comparison with NaN is
    // false. It also keeps the division below from dividing by zero.
    if (!(clocks.transferTime > 0)) return 0;
    return static_cast<float>(counters.bytesDownloaded) / clocks.transferTime;
}

nlohmann::json metricsToJson(const StepTimings& metrics) {
    // Created as an object explicitly, so that an empty map is written as {} and not as null.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [step, seconds] : metrics) json[download::toString(step)] = static_cast<double>(seconds);
    return json;
}

nlohmann::json toJson(const InstallCounters& counters) {
    nlohmann::json json = nlohmann::json::object();
    json["bytesDownloaded"] = counters.bytesDownloaded;
    json["startCount"] = counters.startCount;
    json["pauseCount"] = counters.pauseCount;
    json["errorCount"] = counters.errorCount;
    return json;
}

nlohmann::json toJson(const InstallClocks& clocks) {
    nlohmann::json json = nlohmann::json::object();
    // These keys must stay equal to the ones fromJson<InstallClocks> looks up. The first seven are
    // required there, so renaming one on this side alone makes the written JSON unreadable.
    json["prepareTime"] = static_cast<double>(clocks.prepareTime);
    json["downloadPhaseTime"] = static_cast<double>(clocks.downloadPhaseTime);
    json["finalizeTime"] = static_cast<double>(clocks.finalizeTime);
    json["transferTime"] = static_cast<double>(clocks.transferTime);
    json["scanTime"] = static_cast<double>(clocks.scanTime);
    json["validateTime"] = static_cast<double>(clocks.validateTime);
    json["patchBuildTime"] = static_cast<double>(clocks.patchBuildTime);
    json["patchPlanConversionTime"] = static_cast<double>(clocks.patchPlanConversionTime);
    json["loadingLocalDiffsTime"] = static_cast<double>(clocks.loadingLocalDiffsTime);
    json["metrics"] = metricsToJson(clocks.metrics);
    return json;
}

nlohmann::json toJson(const InstallMetrics& metrics) {
    nlohmann::json json = nlohmann::json::object();
    json["counters"] = toJson(metrics.counters);
    json["clocks"] = toJson(metrics.clocks);
    json["isDownloadThrottled"] = metrics.isDownloadThrottled;
    return json;
}

template <>
vel::Result<InstallCounters, std::string> fromJson<InstallCounters>(const nlohmann::json& json) {
    const detail::MemberReader reader(json);
    InstallCounters counters;
    // Each counter falls back on its own, so one bad value does not disturb the other three.
    counters.bytesDownloaded = reader.integerOr<uint64_t>("bytesDownloaded", 0);
    counters.startCount = reader.integerOr<uint32_t>("startCount", 0);
    counters.pauseCount = reader.integerOr<uint32_t>("pauseCount", 0);
    counters.errorCount = reader.integerOr<uint32_t>("errorCount", 0);
    return vel::makeOk(counters);
}

template <>
vel::Result<InstallClocks, std::string> fromJson<InstallClocks>(const nlohmann::json& json) {
    detail::MemberReader reader(json);
    InstallClocks clocks;
    // Pairs each key with a pointer to its member, so that one loop reads all seven required
    // durations. The first pair is spelled out to give the list its element type. The first
    // duration that cannot be read ends the whole conversion with the reader's error.
    for (auto [key, field] : {std::pair{"prepareTime", &InstallClocks::prepareTime},
                              {"downloadPhaseTime", &InstallClocks::downloadPhaseTime},
                              {"finalizeTime", &InstallClocks::finalizeTime},
                              {"transferTime", &InstallClocks::transferTime},
                              {"scanTime", &InstallClocks::scanTime},
                              {"validateTime", &InstallClocks::validateTime},
                              {"patchBuildTime", &InstallClocks::patchBuildTime}}) {
        const auto seconds = reader.real(key);
        if (!seconds) return vel::makeError(reader.takeError());
        clocks.*field = *seconds;
    }
    // These two are optional, unlike the seven above: they become 0 where those would fail.
    clocks.patchPlanConversionTime = reader.realOr("patchPlanConversionTime", 0);
    clocks.loadingLocalDiffsTime = reader.realOr("loadingLocalDiffsTime", 0);

    auto metrics = foundation::json::getObject(json, "metrics");
    // If the object cannot be had, metrics stays empty and the clocks are still returned as a
    // success.
    if (metrics.isOk()) {
        for (const auto& [name, value] : metrics.peekUnchecked().items()) {
            // Names that are no step's add up under Invalid, reported by the conversion.
            const auto step = download::toModifyContentFlowStep(name);
            // A value that is no number, or that does not convert to a float, counts as 0 seconds.
            // The step still gets its entry, because the addition below creates it.
            float seconds = 0;
            auto number = foundation::json::expectNumber(value);
            if (number.isOk()) seconds = detail::floatFromNumber(number.peekUnchecked()).value_or(0);
            clocks.metrics[step] += seconds;
        }
    }
    return vel::makeOk(std::move(clocks));
}

// Errors gather in the reader and are looked at once, at the end, so a part that failed to read
// leaves its default in metrics, and that object is then discarded.
template <>
vel::Result<InstallMetrics, std::string> fromJson<InstallMetrics>(const nlohmann::json& json) {
    detail::MemberReader reader(json);
    InstallMetrics metrics;
    if (auto counters = reader.object("counters")) {
        if (auto read = reader.take(fromJson<InstallCounters>(*counters))) metrics.counters = *read;
    }
    if (auto clocks = reader.object("clocks")) {
        if (auto read = reader.take(fromJson<InstallClocks>(*clocks))) metrics.clocks = std::move(*read);
    }
    // The flag is optional and stays false when the key is absent, but a key that is present must
    // hold a boolean. After an earlier failure it is not read at all.
    if (!reader.failed() && reader.has("isDownloadThrottled")) {
        if (auto throttled = reader.boolean("isDownloadThrottled")) metrics.isDownloadThrottled = *throttled;
    }
    if (reader.failed()) return vel::makeError(reader.takeError());
    return vel::makeOk(std::move(metrics));
}

}  // namespace vel::domain::model
