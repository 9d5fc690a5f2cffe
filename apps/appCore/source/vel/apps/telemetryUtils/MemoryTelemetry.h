#pragma once

// Memory-usage telemetry: the process samples its resident memory on a timer, keeps an hour of
// samples and, once a sample passes the threshold, reports summary statistics ("app.memory.usage")
// for an hour, then raises the threshold above the average it saw.

#include <vel/apps/telemetryUtils/RingBuffer.h>
#include <vel/foundation/utilities/Clock.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vel::apps::telemetryUtils {

struct MemoryStatsConfig;

class MemoryStatsAgregator {
public:
    // GiB over the whole history.
    struct MemoryStats {
        float min = 0;
        float max = 0;
        float first = 0;  // the oldest sample
        float last = 0;   // the newest sample
        float avg = 0;
    };

    // config and clock must outlive the aggregator; the history holds 3600 / sampleInterval samples.
    explicit MemoryStatsAgregator(const MemoryStatsConfig& config,
                                  const IClockSource& clock = IClockSource::platform());

    void addSample(float gib) { mHistory.push(gib); }
    // Starts reporting when the newest sample passes the threshold (the first report waits);
    // while reporting, true once the next report is due.
    bool shouldSend();
    void sendTelemetry();

    float threshold() const { return mThreshold; }
    bool reporting() const { return mReporting; }
    const RingBuffer<float>& history() const { return mHistory; }
    MemoryStats stats() const;

private:
    const MemoryStatsConfig& mConfig;
    const IClockSource& mClock;
    float mThreshold;
    bool mReporting = false;
    SteadyTimePoint mReportingStart{};
    SteadyTimePoint mNextDeadline;
    RingBuffer<float> mHistory;
};

struct MemoryStatsConfig {
    float memoryUsageThresholdGiB = 2.0f;  // "app.memory.usageReportThresholdGb"
    float thresholdStepGiB = 1.0f;
    int firstReportDelayMinutes = 5;
    int reportIntervalMinutes = 15;
    int reportingWindowMinutes = 60;  // also the span of the history
    std::chrono::seconds sampleInterval{60};
    std::function<void(const MemoryStatsAgregator::MemoryStats&)> send;
};

// Takes one sample of this process and reports when due. Called from one repeating timer with its
// interval (1 to 3600 seconds, never changing) and the executable's name.
void sendMemoryUsage(std::chrono::seconds sampleInterval, const std::string& appName);

// The event "message" of a click in the service UI, through the process's ITelemetry when one is
// installed.
void sendServiceMessageClick(const std::string& msgId, const std::vector<std::pair<std::string, std::string>>& extra);
// "message" for "clear_cache", then "recovery.cache.clear" with the source.
void sendRecoveryCacheClearTelemetry(const std::string& source);

namespace detail {

// The configuration from "app.memory.usageReportThresholdGb"; a threshold of 0 or not a number
// asserts (Fatal) and uses 2.0. send sends "app.memory.usage" for appName.
MemoryStatsConfig makeMemoryStatsConfig(std::chrono::seconds sampleInterval, const std::string& appName);
// The resident memory of this process in GiB; empty when it cannot be read.
std::optional<float> sampleMemoryUsageGiB();

}  // namespace detail

}  // namespace vel::apps::telemetryUtils
