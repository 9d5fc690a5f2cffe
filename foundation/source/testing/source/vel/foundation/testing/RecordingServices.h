/*
 * Stands in for the process logger and telemetry sender and keeps what they are given, so a test
 * can check it afterwards. One object creates both singletons and exposes them by reference; other
 * code reaches them through the singletons, while the test reads copies taken under each
 * recorder's own mutex. Recording may therefore happen on several threads. The object must outlive
 * any use of the references, as its destructor destroys both instances.
 */
#pragma once

#include <vel/foundation/utilities/AppEvent.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vel::foundation::testing {

struct LogLine {
    LogSeverity severity;
    std::string function;
    std::string message;
    std::thread::id thread;  // that logged it
};

class RecordingLogger : public ILogger {
public:
    bool isEnabled() const override { return true; }
    void log(LogSeverity severity, std::string_view function, std::string_view message) override {
        {
            std::lock_guard lock(mMutex);
            // The views are copied into strings, since the caller's text may be gone when the test
            // reads the line.
            mLines.push_back({severity, std::string(function), std::string(message), std::this_thread::get_id()});
        }
        // Called after the lock is released, so the callback may use lines() or clear() without
        // deadlocking on mMutex. A callback that logs to this logger re-enters log() and needs its
        // own way to stop.
        if (onLog) {
            onLog();
        }
    }
    void flush() override {
        std::lock_guard lock(mMutex);
        ++mFlushes;
    }
    // A copy, so that the caller can walk it while other threads go on logging.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mMutex);
        return mLines;
    }
    // Drops the lines only; the flush count keeps running.
    void clear() {
        std::lock_guard lock(mMutex);
        mLines.clear();
    }
    int flushes() const {
        std::lock_guard lock(mMutex);
        return mFlushes;
    }

    // Runs on the logging thread and is read without the mutex, so set it before other threads
    // start logging.
    std::function<void()> onLog;

private:
    mutable std::mutex mMutex;
    std::vector<LogLine> mLines;
    int mFlushes = 0;
};

class RecordingTelemetry : public ITelemetry {
public:
    void doRecordAppEvent(AppEvent event) override {
        std::lock_guard lock(mMutex);
        mAppEvents.push_back(event);
    }
    void logTelemetryEvent(const TelemetryEvent& event) override {
        std::lock_guard lock(mMutex);
        mEvents.push_back(event);
    }
    // Setters with empty bodies leave no trace, so a test can't tell from this class whether they
    // were called.
    void setOptionalOptOut(bool) override {}
    void setCorrelationId(const std::string& id) override {
        std::lock_guard lock(mMutex);
        mCorrelationIds.push_back(id);
    }
    void setSessionId(const std::string& id) override {
        std::lock_guard lock(mMutex);
        mSessionIds.push_back(id);
    }
    void setPersonaeInfo(const PersonaeInfo& info) override {
        std::lock_guard lock(mMutex);
        mPersonaeInfos.push_back(info);
    }
    void setOsVersion(const std::string&) override {}
    void setLocale(const std::string&) override {}
    void setSpaVersion(const std::string&) override {}
    void setEntitlementsInfo(const EntitlementsInfo&) override {}
    void setFriendsInfo(const FriendsInfo&) override {}
    void setAppMode(const std::string&) override {}
    void logMarker(std::string_view name, std::string_view value) override {
        std::lock_guard lock(mMutex);
        mMarkers.push_back({std::string(name), std::string(value), 0.0});
    }
    std::vector<TaxonomyRoute> getEventConfigurations() override { return {}; }
    void flush() override {
        std::lock_guard lock(mMutex);
        ++mFlushes;
    }
    void resumeProcessing() override {}
    std::vector<TelemetryMarker> markers() const {
        std::lock_guard lock(mMutex);
        return mMarkers;
    }
    std::vector<TelemetryEvent> events() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    std::vector<AppEvent> appEvents() const {
        std::lock_guard lock(mMutex);
        return mAppEvents;
    }
    int flushes() const {
        std::lock_guard lock(mMutex);
        return mFlushes;
    }
    // Every value handed to the setters, in order.
    std::vector<std::string> sessionIds() const {
        std::lock_guard lock(mMutex);
        return mSessionIds;
    }
    std::vector<std::string> correlationIds() const {
        std::lock_guard lock(mMutex);
        return mCorrelationIds;
    }
    std::vector<PersonaeInfo> personaeInfos() const {
        std::lock_guard lock(mMutex);
        return mPersonaeInfos;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mSessionIds;
    std::vector<std::string> mCorrelationIds;
    std::vector<PersonaeInfo> mPersonaeInfos;
    std::vector<TelemetryEvent> mEvents;
    std::vector<AppEvent> mAppEvents;
    std::vector<TelemetryMarker> mMarkers;
    int mFlushes = 0;
};

// Installs a recording logger and telemetry sender as the process instances.
class RecordingServices {
public:
    // logger is declared before telemetry, so it is created first; the destructor goes the other
    // way, so the logger is still there while telemetry is torn down.
    RecordingServices()
        : logger(utils::Singleton<ILogger>::createDerived<RecordingLogger>()),
          telemetry(utils::Singleton<ITelemetry>::createDerived<RecordingTelemetry>()) {}
    ~RecordingServices() {
        utils::Singleton<ITelemetry>::destroy();
        utils::Singleton<ILogger>::destroy();
    }
    // A copy would destroy the same singletons a second time.
    RecordingServices(const RecordingServices&) = delete;
    RecordingServices& operator=(const RecordingServices&) = delete;

    RecordingLogger& logger;
    RecordingTelemetry& telemetry;
};

}  // namespace vel::foundation::testing
