#pragma once

// What an install job counted and timed: bytes, starts, pauses and failures, the phases' and flow
// steps' seconds, and whether its download was throttled. Plain values owned by their job.

#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/domain/model/installJobs/JsonForm.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <unordered_map>

namespace vel::domain::model {

using StepTimings = std::unordered_map<download::ModifyContentFlowStep, float>;

struct InstallCounters {
    uint64_t bytesDownloaded = 0;
    uint32_t startCount = 0;
    uint32_t pauseCount = 0;
    uint32_t errorCount = 0;

    bool operator==(const InstallCounters&) const = default;
};

// Seconds.
struct InstallClocks {
    float prepareTime = 0;
    float downloadPhaseTime = 0;
    float finalizeTime = 0;
    float transferTime = 0;             // Downloading
    float scanTime = 0;                 // ScanningFiles, CalculatingBase
    float validateTime = 0;             // Verifying, Destaging, Cleanup
    float patchBuildTime = 0;           // CalculatingPatch
    float patchPlanConversionTime = 0;  // ConvertingPatchPlan
    float loadingLocalDiffsTime = 0;    // MovingLocalDeltas, DistributingDeltas
    StepTimings metrics;                // every step that reported a time

    InstallClocks& operator+=(const InstallClocks& other);
    // The step's new total.
    float addMetric(download::ModifyContentFlowStep step, float seconds);
    // The three phases; the step-fed durations lie inside them.
    float getActiveTime() const;

    bool operator==(const InstallClocks&) const = default;
};

struct InstallMetrics {
    InstallCounters counters;
    InstallClocks clocks;
    bool isDownloadThrottled = false;  // once set, stays set

    InstallMetrics& operator+=(const InstallMetrics& other);
    // processed counts bytes only for Downloading; other steps' counts are not kept.
    void addStepTiming(download::ModifyContentFlowStep step, uint64_t processed, float seconds);
    void setDownloadThrottled(bool throttled);
    // Bytes per second of transfer time; 0 while there is none.
    float getDownloadRate() const;

    bool operator==(const InstallMetrics&) const = default;
};

// Keys are the steps' texts.
nlohmann::json metricsToJson(const StepTimings& metrics);
nlohmann::json toJson(const InstallCounters& counters);
nlohmann::json toJson(const InstallClocks& clocks);
nlohmann::json toJson(const InstallMetrics& metrics);

// Never fails: each counter is 0 when missing, not a number or out of range.
template <>
vel::Result<InstallCounters, std::string> fromJson<InstallCounters>(const nlohmann::json& json);
template <>
vel::Result<InstallClocks, std::string> fromJson<InstallClocks>(const nlohmann::json& json);
template <>
vel::Result<InstallMetrics, std::string> fromJson<InstallMetrics>(const nlohmann::json& json);

}  // namespace vel::domain::model
