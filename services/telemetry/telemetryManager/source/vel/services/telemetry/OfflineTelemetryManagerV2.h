#pragma once

// A sender's offline store: the payloads it failed to deliver, kept in memory and mirrored in one
// file so that they survive a restart. The file holds the records oldest first, each followed by
// the byte 0x1E; there is no header and no escaping, so a record holding 0x1E is refused. The
// store keeps at most a maximum count of records and drops the oldest beyond it. Any thread.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vel::services::telemetry {

class OfflineTelemetryManagerV2 {
public:
    static constexpr char kRecordSeparator = '\x1e';
    static constexpr size_t kDefaultMaxEvents = 20;
    // A larger file is not read.
    static constexpr size_t kMaxFileSize = 64 * 1024 * 1024;

    // Sets the file (empty: memory only) and the maximum; touches no file.
    void configure(const char* path, size_t pathLength, size_t maxEvents);
    // Reads the file's records behind those held; false only when there is no file path. The
    // file is not rewritten.
    bool load();
    // Appends one record (dropping the oldest beyond the maximum) and rewrites the file.
    void addEvent(const char* data, size_t length);
    void addEvent(std::string_view record) { addEvent(record.data(), record.size()); }
    // Removes and returns the newest record, rewriting the file; empty when there is none.
    std::optional<std::string> takeLatestEvent();
    // Writes the records to the file, or removes it when there are none. A failed write keeps
    // the file as it was.
    void flush();

    size_t size();
    const std::string& path() const { return mPath; }

private:
    // Set before the store is shared.
    std::string mPath;
    // Guarded by its own mutex; file writes happen with it held, so they are serialised.
    vel::foundation::LockedValue<std::deque<std::string>, std::mutex> mRecords;
    size_t mMaxEvents = kDefaultMaxEvents;
};

// "<appName><endpoint>_Telemetry": machine-wide in "Telemetry" for the background service, else
// in the user's "OfflineCache/Telemetry"; the folders are made.
vel::Result<std::string, std::string> getOfflineTelemetryFilePath(std::string_view appName, std::string_view endpoint);

}  // namespace vel::services::telemetry
