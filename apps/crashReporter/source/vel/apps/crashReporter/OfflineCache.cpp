#include <vel/apps/crashReporter/OfflineCache.h>

#include <vel/apps/crashReporter/CrashFiles.h>
#include <vel/apps/crashReporter/CrashReporterClock.h>
#include <vel/apps/crashReporter/CrashReporterUploader.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace vel::apps {

namespace {

constexpr const char kTimestampFormat[] = "%Y-%m-%dT%H-%M-%SZ";
// "YYYY-MM-DDTHH-MM-SSZ": digits, then the joints at their places.
constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd-dd-ddZ";
constexpr size_t kMaxCounterDigits = 6;
// Further reports in one second before the cache gives up on a name.
constexpr int kMaxSameSecondReports = 1000;
constexpr mode_t kPrivateFileMode = 0600;

std::string lastErrorText() { return vel::PlatformUtils::getLastErrorAsString(); }

bool writeAll(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class NewFile { kCreated, kExists, kFailed };

// A file no other report holds: O_EXCL, so a name taken meanwhile is never overwritten. A file
// that cannot be written whole is removed.
NewFile createNewFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        if (errno == EEXIST) return NewFile::kExists;
        VEL_LOG(ERROR, "Failed to create [{}] file. LastError=[{}]", path, lastErrorText());
        return NewFile::kFailed;
    }
    if (!writeAll(fd, bytes) || ::close(std::exchange(fd, -1)) != 0) {
        VEL_LOG(ERROR, "Failed to write [{}] file. LastError=[{}]", path, lastErrorText());
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        return NewFile::kFailed;
    }
    return NewFile::kCreated;
}

bool appendIndexLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        VEL_LOG(ERROR, "Couldn't open file for writing fileName[{}]", path);
        return false;
    }
    const bool written = writeAll(fd, line);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) VEL_LOG(ERROR, "Couldn't write to fileName[{}]", path);
    return written && closed;
}

void removeCachedFile(const std::string& path) {
    if (!path.empty()) (void)vel::foundation::file::removeFile(path);
}

// Why an entry must not be acted on, or "" when it may.
std::string entryRuleBroken(const CacheEntry& entry) {
    if (!isCacheTimestamp(entry.timeStamp)) return "its timeStamp is not a cache timestamp";
    if (!isHandOverFilePlace(entry.tempFile)) return "its tempFile is not a hand-over file";
    return {};
}

// A sent or unusable entry's files; the entry passed entryRuleBroken.
void removeEntryFiles(const CacheEntry& entry) {
    removeHandOverFile(entry.tempFile);
    removeCachedFile(getCachedReportTextPath(entry.timeStamp));
    removeCachedFile(getCachedDumpPath(entry.timeStamp));
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string inCacheFolder(const std::string& name) {
    const std::string folder = getCacheFolderPath();
    return folder.empty() ? std::string() : vel::fs::joinPath(folder, name);
}

}  // namespace

std::string getCacheFolderPath() {
    auto path = vel::PlatformUtils::getOfflineCachePath(kCacheSubfolder, "");
    if (path.isError()) {
        VEL_LOG(ERROR, "Failed to get the crash report cache folder: {}", path.peekErrorUnchecked());
        return {};
    }
    return path.unwrapUnchecked();
}

std::string getCacheIndexPath() { return inCacheFolder(kCacheIndexName); }

std::string getCachedReportTextPath(const std::string& timestamp) {
    return inCacheFolder(timestamp + kCachedTextSuffix);
}

std::string getCachedDumpPath(const std::string& timestamp) { return inCacheFolder(timestamp + kCachedDumpSuffix); }

bool saveDataToFile(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        VEL_LOG(ERROR, "Failed to create [{}] file. LastError=[{}]", path, lastErrorText());
        return false;
    }
    const bool written = writeAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        VEL_LOG(ERROR, "Failed to write [{}] file. LastError=[{}]", path, lastErrorText());
        return false;
    }
    return true;
}

std::string cacheTimestamp(int64_t utcSeconds) {
    return vel::foundation::getDateTime(utcSeconds, false, kTimestampFormat);
}

bool isCacheTimestamp(std::string_view text) {
    if (text.size() < kTimestampShape.size()) return false;
    for (size_t i = 0; i < kTimestampShape.size(); ++i) {
        const char shape = kTimestampShape[i];
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape == 'd' ? !digit : text[i] != shape) return false;
    }
    const std::string_view counter = text.substr(kTimestampShape.size());
    if (counter.empty()) return true;
    if (counter.size() < 2 || counter.size() > kMaxCounterDigits + 1 || counter[0] != '-' || counter[1] == '0')
        return false;
    for (char c : counter.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string cacheIndexLine(const CacheEntry& entry) {
    return "tempFile=" + vel::foundation::urlEncode(entry.tempFile) +
           "&timeStamp=" + vel::foundation::urlEncode(entry.timeStamp);
}

CacheEntry parseCacheIndexLine(std::string_view line) {
    vel::KVPs pairs;
    pairs.addFromString(line, "=", "&", false);
    return {vel::foundation::urlDecode(pairs.get("tempFile", "")),
            vel::foundation::urlDecode(pairs.get("timeStamp", ""))};
}

bool saveToCache(const std::string& crashDataPath, std::string_view text, std::string_view dump) {
    const std::string index = getCacheIndexPath();
    if (index.empty()) return false;
    const std::string base = cacheTimestamp(crashReporterClock().utcSeconds());
    for (int n = 0; n < kMaxSameSecondReports; ++n) {
        const std::string timestamp = n == 0 ? base : base + "-" + std::to_string(n);
        const std::string textPath = getCachedReportTextPath(timestamp);
        const NewFile textFile = createNewFile(textPath, text);
        if (textFile == NewFile::kExists) continue;
        if (textFile == NewFile::kFailed) return false;
        const std::string dumpPath = getCachedDumpPath(timestamp);
        const NewFile dumpFile = createNewFile(dumpPath, dump);
        if (dumpFile != NewFile::kCreated) {
            ::unlink(textPath.c_str());
            if (dumpFile == NewFile::kExists) continue;
            return false;
        }
        if (!appendIndexLine(index, cacheIndexLine({crashDataPath, timestamp}) + "\n")) {
            ::unlink(textPath.c_str());
            ::unlink(dumpPath.c_str());
            return false;
        }
        VEL_LOG(INFO, "Crash report cached as [{}]", timestamp);
        return true;
    }
    VEL_LOG(ERROR, "No free name in the crash report cache for [{}]", base);
    return false;
}

void saveLocalCopy(std::string_view text, std::string_view dump) {
    saveDataToFile(vel::PlatformUtils::getDevConfigFilePath(kDebugTextName), text);
    saveDataToFile(vel::PlatformUtils::getDevConfigFilePath(kDebugDumpName), dump);
}

void loadCacheIndex(CacheQueue& queue, std::vector<std::string>* dropped) {
    const std::string path = getCacheIndexPath();
    if (path.empty()) return;
    auto read = vel::foundation::file::readFile(path, kMaxCacheIndexSize);
    if (read.isError()) return;
    const std::vector<uint8_t>& bytes = read.peekUnchecked();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (dropped != nullptr && queue.size() >= queue.maxSize() && !queue.empty()) dropped->push_back(queue.front());
        queue.add(std::string(line));
    }
}

void saveCacheIndex(const CacheQueue& queue) {
    const std::string path = getCacheIndexPath();
    if (path.empty()) return;
    std::string text;
    for (size_t i = 0; i < queue.size(); ++i) text += queue[i] + "\n";
    if (text.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            VEL_LOG(WARN, "File couldn't be removed. file[{}], errCode=[{}] error[{}]", path, errno, lastErrorText());
        return;
    }
    // Renamed over the old index: a reader never sees half of it, and a link to the old one
    // keeps the old text.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        VEL_LOG(ERROR, "Failed to create [{}] file. LastError=[{}]", temporary, lastErrorText());
        return;
    }
    const bool written = ::fchmod(fd, kPrivateFileMode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        VEL_LOG(ERROR, "Failed to write [{}] file. LastError=[{}]", path, lastErrorText());
        ::unlink(temporary.c_str());
    }
}

void processCachedReports(vel::services::exception::CrashReporterData& data, std::string& crashDataPath) {
    CacheQueue queue(kMaxCachedReports);
    std::vector<std::string> dropped;
    loadCacheIndex(queue, &dropped);
    for (const std::string& line : dropped) {
        const CacheEntry entry = parseCacheIndexLine(line);
        if (const std::string broken = entryRuleBroken(entry); !broken.empty()) {
            VEL_LOG(ERROR, "CrashReporter flow: Ignoring cache index entry [{}]: {}", line, broken);
            continue;
        }
        VEL_LOG(WARN, "CrashReporter flow: Removing cached report [{}] beyond the newest {}", entry.timeStamp,
                kMaxCachedReports);
        removeEntryFiles(entry);
    }
    if (!dropped.empty()) saveCacheIndex(queue);

    while (!queue.empty()) {
        const std::string line = queue.front();
        const CacheEntry entry = parseCacheIndexLine(line);
        if (const std::string broken = entryRuleBroken(entry); !broken.empty()) {
            VEL_LOG(ERROR, "CrashReporter flow: Ignoring cache index entry [{}]: {}", line, broken);
            queue.pop();
            saveCacheIndex(queue);
            continue;
        }
        crashDataPath = entry.tempFile;
        const std::string textPath = getCachedReportTextPath(entry.timeStamp);
        const std::string dumpPath = getCachedDumpPath(entry.timeStamp);
        if (fillCrashReporterData(crashDataPath, data) && isRegularFile(textPath)) {
            vel::CrashReporterUploader uploader(data, crashDataPath);
            uploader.loadCachedReport(textPath, dumpPath);
            if (!uploader.send()) {
                VEL_LOG(INFO, "CrashReporter flow: No Internet, stop processing cached reports");
                return;
            }
        } else {
            VEL_LOG(ERROR, "CrashReporter flow: Failed to find the matching crash report files, ignoring entry.");
        }
        removeEntryFiles(entry);
        queue.pop();
        saveCacheIndex(queue);
    }
}

}  // namespace vel::apps
