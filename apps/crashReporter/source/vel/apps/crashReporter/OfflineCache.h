#pragma once

// The offline cache of crash reports that could not be sent: the folder "OfflineCache/CDC" of
// the user, the index "CrashReportInfo.txt" (one line per report: "tempFile=<hand-over path>&
// timeStamp=<timestamp>", both values percent-encoded) and, per report, "<timestamp>_CrashReport.txt"
// (the prepared text, unmasked) and "<timestamp>_CompressedDumpFile.bin" (the compressed dump, empty
// without one). A timestamp is "%Y-%m-%dT%H-%M-%SZ" in UTC, with "-1", "-2" ... after it for a
// further report in the same second. A new report is written there before its first upload
// attempt with "&state=sending" after its line, and leaves once the service took it, so that a
// reporter killed meanwhile leaves it to the next run; a line without a state is a report that
// waits. Every change of the index is made under a lock on the cache folder (reporters of two
// crashes may run at once) and renamed into place. Also the debug copy of a sent report. Main
// thread only.

#include <vel/foundation/concurrency/SafeQueue.h>
#include <vel/services/exception/CrashReporterData.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

inline constexpr const char kCacheSubfolder[] = "CDC";
inline constexpr const char kCacheIndexName[] = "CrashReportInfo.txt";
inline constexpr const char kCachedTextSuffix[] = "_CrashReport.txt";
inline constexpr const char kCachedDumpSuffix[] = "_CompressedDumpFile.bin";
// The state of a report whose upload has begun.
inline constexpr const char kCacheStateSending[] = "sending";
inline constexpr const char kDebugTextName[] = "_CrashReport_for_Mirelock.txt";
inline constexpr const char kDebugDumpName[] = "_CrashReport_CompressedDumpFile.bin";
// One processing run takes the newest entries up to this many; older ones go with their files.
inline constexpr size_t kMaxCachedReports = 64;
inline constexpr uint64_t kMaxCacheIndexSize = 64ull * 1024 * 1024;

using CacheQueue = vel::foundation::SafeQueue<std::string>;

// The cache folder (made when missing) and paths in it; "" when the folder has no path.
std::string getCacheFolderPath();
std::string getCacheIndexPath();
std::string getCachedReportTextPath(const std::string& timestamp);
std::string getCachedDumpPath(const std::string& timestamp);

// Writes bytes to path, replacing what it held; a link at the path is not followed, a new file
// is 0600. ERROR "Failed to create [..] file. LastError=[..]" when it cannot be opened.
bool saveDataToFile(const std::string& path, std::string_view bytes);

// "%Y-%m-%dT%H-%M-%SZ" of the seconds; and whether a text is such a timestamp, with or without
// a counter suffix ("-1" ... "-999999").
std::string cacheTimestamp(int64_t utcSeconds);
bool isCacheTimestamp(std::string_view text);

struct CacheEntry {
    std::string tempFile;
    std::string timeStamp;
    // Empty for a report that waits; kCacheStateSending while its first upload runs.
    std::string state{};
};
// The index line of an entry, without its line end; "state" only when there is one.
std::string cacheIndexLine(const CacheEntry& entry);
// The entry of an index line; missing keys are empty.
CacheEntry parseCacheIndexLine(std::string_view line);

// Held while one process sends a cached report: a lock on its text file, so that the reporter of
// another crash leaves the report alone meanwhile. The kernel lets it go when the process dies.
class CachedReportLock {
public:
    CachedReportLock() = default;
    // Tries once. Neither held nor busy when the text file is not there.
    explicit CachedReportLock(const std::string& timestamp);
    ~CachedReportLock();
    CachedReportLock(CachedReportLock&& other) noexcept;
    CachedReportLock& operator=(CachedReportLock&& other) noexcept;
    CachedReportLock(const CachedReportLock&) = delete;
    CachedReportLock& operator=(const CachedReportLock&) = delete;
    bool held() const { return mFd >= 0; }
    // Another process holds it.
    bool busy() const { return mBusy; }

private:
    int mFd = -1;
    bool mBusy = false;
};

// Adds one entry: the text and dump files under a timestamp no other report holds (made with
// O_EXCL), then the index line in a rewritten index. False when the report's files or the index
// could not be written; otherwise timestamp (when given) names the entry, and hold (when given)
// holds it from before its index line was written.
bool saveToCache(const std::string& crashDataPath, std::string_view text, std::string_view dump,
                 std::string* timestamp = nullptr, std::string_view state = {}, CachedReportLock* hold = nullptr);
// The entry of the timestamp gets the state (empty: none). False when it is not in the index or
// the index could not be rewritten.
bool setCacheEntryState(const std::string& timestamp, std::string_view state);
// The entry of the timestamp leaves the index, then its text and dump files go; the hand-over
// file stays.
void removeCachedReport(const std::string& timestamp);
// The index's temporary files a killed rewrite left ("CrashReportInfo.txt.XXXXXX").
void removeStaleIndexTemporaries();
// The debug copy of a sent report in the developer-settings folder.
void saveLocalCopy(std::string_view text, std::string_view dump);

// Each index line in file order; a queue full already drops its oldest (one WARN each), and the
// dropped lines are added to dropped when given. An unreadable index adds nothing.
void loadCacheIndex(CacheQueue& queue, std::vector<std::string>* dropped = nullptr);
// The index rewritten from the queue: a temporary file renamed over it (links to the old one
// keep the old text); an empty queue removes it.
void saveCacheIndex(const CacheQueue& queue);
// Where several processes may change the index: the index's lines, changed by change under the
// cache folder's lock and written back when change answers true. False when the lock or the
// write failed.
bool updateCacheIndex(const std::function<bool(std::vector<std::string>& lines)>& change);

// Sends the cached reports, oldest first, while sends succeed. data and crashDataPath are the
// flow's: each entry reads its hand-over file into data and sets crashDataPath. An entry whose
// timestamp or hand-over path breaks the rules is logged and skipped, deleting nothing. Sent
// entries and entries without their files go with their files; the first failed send stops the
// run and its entry stays. Entries whose timestamp is in skip (reports this run has just failed
// to send), and those another process holds (CachedReportLock), are left as they are.
void processCachedReports(vel::services::exception::CrashReporterData& data, std::string& crashDataPath,
                          const std::set<std::string>& skip = {});

}  // namespace vel::apps
