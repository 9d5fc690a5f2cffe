/*
 * Turns periodic memory readings into telemetry events. Each sendMemoryUsage call reads the
 * process size, adds it to the history, asks shouldSend whether a report is due and, if so, has
 * sendTelemetry compute the statistics and hand them to the callback built by
 * makeMemoryStatsConfig. The sample must go in first, because shouldSend judges the newest one.
 * mReporting, mReportingStart and mNextDeadline carry the state from call to call. The click and
 * cache-clear senders share only the send helper, which drops an event when no telemetry service
 * is installed.
 */
#include <vel/apps/telemetryUtils/MemoryTelemetry.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>
#include <cmath>

namespace vel::apps::telemetryUtils {

namespace {

constexpr float kDefaultThresholdGiB = 2.0f;
constexpr double kBytesToGiB = 1.0 / (1024.0 * 1024.0 * 1024.0);

void send(const foundation::TelemetryEvent& event) {
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// The clamp keeps the divisor at 1 or more, so an interval of 0 cannot divide by zero, and the
// result stays between 1 and 3600. Division rounds down: 60 s gives 60 samples, 7 s gives 514.
size_t historyCapacity(std::chrono::seconds interval) {
    const auto seconds = std::clamp<int64_t>(interval.count(), 1, 3600);
    return static_cast<size_t>(3600 / seconds);
}

}  // namespace

MemoryStatsAgregator::MemoryStatsAgregator(const MemoryStatsConfig& config, const IClockSource& clock)
    : mConfig(config),
      mClock(clock),
      mThreshold(config.memoryUsageThresholdGiB),
      mNextDeadline(clock.steadyNow() + std::chrono::minutes(config.reportIntervalMinutes)),
      mHistory(historyCapacity(config.sampleInterval)) {}

bool MemoryStatsAgregator::shouldSend() {
    const SteadyTimePoint now = mClock.steadyNow();
    // The comparison is strict, so a call exactly on the deadline still waits for the next one.
    // With the default delays and exact 60 s ticks, reporting that starts at minute 0 sends its
    // first report at minute 6, then at 22, 38, 54 and 70.
    if (mReporting) return mNextDeadline < now;
    if (!mHistory.empty() && mHistory.newest() > mThreshold) {
        mReporting = true;
        mReportingStart = now;
        mNextDeadline = now + std::chrono::minutes(mConfig.firstReportDelayMinutes);
        VEL_LOG(INFO, "Memory usage exceeds threshold [{} GiB], sending telemetry for next [{}] minutes", mThreshold,
                mConfig.reportingWindowMinutes);
    }
    return false;
}

MemoryStatsAgregator::MemoryStats MemoryStatsAgregator::stats() const {
    MemoryStats stats;
    // An empty history returns all zeros, which also keeps the average from dividing by zero.
    if (mHistory.empty()) return stats;
    stats.first = mHistory.oldest();
    stats.last = mHistory.newest();
    stats.min = stats.max = stats.first;
    // Summing in double keeps rounding errors small over as many as 3600 float samples.
    double sum = 0;
    for (const float sample : mHistory) {
        stats.min = std::min(stats.min, sample);
        stats.max = std::max(stats.max, sample);
        sum += sample;
    }
    stats.avg = static_cast<float>(sum / static_cast<double>(mHistory.size()));
    return stats;
}

void MemoryStatsAgregator::sendTelemetry() {
    const MemoryStats current = stats();
    // Calling an empty std::function throws, so a configuration without a callback just skips the
    // send and still advances the state below.
    if (mConfig.send) mConfig.send(current);
    const SteadyTimePoint now = mClock.steadyNow();
    // The window is checked after sending, so the call that finds it expired has already delivered
    // a last report.
    if (now - mReportingStart > std::chrono::minutes(mConfig.reportingWindowMinutes)) {
        mReporting = false;
        // The average covers the whole history, not just this window, and the configured value is
        // the floor. With the defaults, an average of 2.5 gives 3.5, while 0.5 gives 1.5 and so
        // stays at 2.0.
        mThreshold = std::max(mConfig.memoryUsageThresholdGiB, current.avg + mConfig.thresholdStepGiB);
        VEL_LOG(INFO, "Stopped memory usage reporting. New reporting threshold set to [{} GiB]", mThreshold);
    } else {
        mNextDeadline = now + std::chrono::minutes(mConfig.reportIntervalMinutes);
    }
}

namespace detail {

MemoryStatsConfig makeMemoryStatsConfig(std::chrono::seconds sampleInterval, const std::string& appName) {
    MemoryStatsConfig config;
    const auto* store = foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked();
    if (store != nullptr) {
        config.memoryUsageThresholdGiB = store->get<float>("app.memory.usageReportThresholdGb", kDefaultThresholdGiB);
    }
    // A NaN compares unequal to everything, so it is refused with 0.
    if (!VEL_VERIFY(Fatal, config.memoryUsageThresholdGiB != 0 && !std::isnan(config.memoryUsageThresholdGiB),
                    "memoryUsageThresholdGb should have a value greater than 0")) {
        config.memoryUsageThresholdGiB = kDefaultThresholdGiB;
    }
    config.sampleInterval = sampleInterval;
    // appName is captured by value because the callback is kept in the configuration and runs long
    // after this call's reference argument may be gone.
    config.send = [appName](const MemoryStatsAgregator::MemoryStats& stats) {
        foundation::TelemetryEvent event("app.memory.usage");
        event.setParam("app_name", appName);
        event.setParam("mem_usage_gib_avg", static_cast<double>(stats.avg));
        event.setParam("mem_usage_gib_max", static_cast<double>(stats.max));
        event.setParam("mem_usage_gib_min", static_cast<double>(stats.min));
        event.setParam("mem_usage_gib_first", static_cast<double>(stats.first));
        event.setParam("mem_usage_gib_last", static_cast<double>(stats.last));
        send(event);
    };
    return config;
}

std::optional<float> sampleMemoryUsageGiB() {
    const int64_t bytes = foundation::process::getCurrentProcessMemoryUsage();
    if (bytes < 0) return std::nullopt;
    return static_cast<float>(static_cast<double>(bytes) * kBytesToGiB);
}

}  // namespace detail

void sendMemoryUsage(std::chrono::seconds sampleInterval, const std::string& appName) {
    // Both statics are built on the first call, so the arguments of later calls have no effect.
    // sConfig must come before sAggregator, which keeps a reference to it; static destruction runs
    // in reverse and respects that too.
    static const MemoryStatsConfig sConfig = detail::makeMemoryStatsConfig(sampleInterval, appName);
    static MemoryStatsAgregator sAggregator(sConfig);
    const std::optional<float> sample = detail::sampleMemoryUsageGiB();
    if (!sample) return;  // an unreadable size records nothing
    sAggregator.addSample(*sample);
    if (sAggregator.shouldSend()) sAggregator.sendTelemetry();
}

void sendServiceMessageClick(const std::string& msgId, const std::vector<std::pair<std::string, std::string>>& extra) {
    foundation::TelemetryEvent event("message");
    event.setParam("count", int64_t{1});
    event.setParam("service", "pellam");
    event.setParam("status", "click");
    event.setParam("type", "in_service");
    event.setParam("msg_id", msgId);
    event.setParam("destination_name", "");
    event.setParam("format", "");
    event.setParam("item_name", "");
    event.setParam("pgid", "/");
    // The extra pairs are applied after the fixed parameters, in the order the caller gave them.
    for (const auto& [key, value] : extra) event.setParam(key, value);
    send(event);
}

void sendRecoveryCacheClearTelemetry(const std::string& source) {
    sendServiceMessageClick("clear_cache", {});
    foundation::TelemetryEvent event("recovery.cache.clear");
    event.setParam("srce", source);
    send(event);
}

}  // namespace vel::apps::telemetryUtils
