/*
 * Stores unsent crash reports on disk and sends them in a later run. Each report is a text file
 * and a dump file named by a timestamp, plus one line in an index whose newest line is last. The
 * line is added after the files exist, so a listed report was whole when it was listed. A lock on
 * the cache folder covers every rewrite of the index, and a lock on a report's text file marks
 * that report as in use. processCachedReports reads the index once, then sends the entries one at
 * a time and removes each as it is done.
 */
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vel::apps {

namespace {

// The time has hyphens where colons are usual; isCacheTimestamp checks the same layout, so the two
// must change together.
constexpr const char kTimestampFormat[] = "%Y-%m-%dT%H-%M-%SZ";
// "YYYY-MM-DDTHH-MM-SSZ": digits, then the joints at their places.
constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd-dd-ddZ";
// The longest counter accepted when reading; saveToCache itself stops at 999.
constexpr size_t kMaxCounterDigits = 6;
// Further reports in one second before the cache gives up on a name.
constexpr int kMaxSameSecondReports = 1000;
// Reports are readable and writable by their owner only.
constexpr mode_t kPrivateFileMode = 0600;

std::string lastErrorText() { return vel::PlatformUtils::getLastErrorAsString(); }

// write may take only part of the bytes, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of 0 counts as a failure, or the loop could turn forever.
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

// kExists is kept apart from kFailed because it only means that the caller should try the next
// name.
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
    // When writeAll fails, close is not reached and fd is still open for the branch below. When
    // close itself fails, exchange has already set fd to -1, so the descriptor is not closed
    // twice.
    if (!writeAll(fd, bytes) || ::close(std::exchange(fd, -1)) != 0) {
        VEL_LOG(ERROR, "Failed to write [{}] file. LastError=[{}]", path, lastErrorText());
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        return NewFile::kFailed;
    }
    return NewFile::kCreated;
}

void removeCachedFile(const std::string& path) {
    // The path is empty when the cache folder could not be determined.
    if (!path.empty()) (void)vel::foundation::file::removeFile(path);
}

// Why an entry must not be acted on, or "" when it may.
std::string entryRuleBroken(const CacheEntry& entry) {
    // The timestamp becomes part of file names that are later read and deleted, so a text with a
    // slash or dots must stop here.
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

// lstat looks at the name itself: a symbolic link does not count, even when it leads to a regular
// file.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty result tells callers that there is no cache folder; joining anyway could give a name
// relative to the current directory.
std::string inCacheFolder(const std::string& name) {
    const std::string folder = getCacheFolderPath();
    return folder.empty() ? std::string() : vel::fs::joinPath(folder, name);
}

// An exclusive lock on the cache folder itself, so that it leaves no file behind; released when
// the object goes.
class CacheFolderLock {
public:
    // Waits until the lock is free. A failure leaves mFd at -1, so callers must ask held() before
    // they touch the index.
    CacheFolderLock() {
        const std::string folder = getCacheFolderPath();
        if (folder.empty()) return;
        mFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (mFd < 0) {
            VEL_LOG(ERROR, "Failed to open the crash report cache folder [{}]. LastError=[{}]", folder,
                    lastErrorText());
            return;
        }
        while (::flock(mFd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            VEL_LOG(ERROR, "Failed to lock the crash report cache folder [{}]. LastError=[{}]", folder,
                    lastErrorText());
            ::close(std::exchange(mFd, -1));
            return;
        }
    }
    ~CacheFolderLock() {
        // Closing the descriptor releases the lock, as no other descriptor shares this open.
        if (mFd >= 0) ::close(mFd);
    }
    CacheFolderLock(const CacheFolderLock&) = delete;
    CacheFolderLock& operator=(const CacheFolderLock&) = delete;
    bool held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// Empty lines are skipped and a last line without a newline still counts: "a\n\nb" gives "a" and
// "b". An index that cannot be read gives no lines.
std::vector<std::string> readIndexLines() {
    std::vector<std::string> lines;
    const std::string path = getCacheIndexPath();
    if (path.empty()) return lines;
    auto read = vel::foundation::file::readFile(path, kMaxCacheIndexSize);
    if (read.isError()) return lines;
    const std::vector<uint8_t>& bytes = read.peekUnchecked();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The index holding the lines: a temporary file renamed over it (a reader never sees half of it,
// and a link to the old one keeps the old text); no lines remove it.
bool writeIndexLines(const std::vector<std::string>& lines) {
    const std::string path = getCacheIndexPath();
    if (path.empty()) return false;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    if (text.empty()) {
        // An index that is already gone is the wanted result, so ENOENT is no error.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            VEL_LOG(WARN, "File couldn't be removed. file[{}], errCode=[{}] error[{}]", path, errno, lastErrorText());
            return false;
        }
        return true;
    }
    // The temporary lies beside the index, so the rename stays within one file system. mkostemp
    // replaces the six X in place; isIndexTemporaryName relies on this pattern.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        VEL_LOG(ERROR, "Failed to create [{}] file. LastError=[{}]", temporary, lastErrorText());
        return false;
    }
    // The bytes are flushed before the rename, so that a system crash does not leave the index
    // name on a file whose content never reached the disk.
    const bool written = ::fchmod(fd, kPrivateFileMode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    // Closed in a statement of its own, so the descriptor is released even when writing failed.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        VEL_LOG(ERROR, "Failed to write [{}] file. LastError=[{}]", path, lastErrorText());
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Whether a name is one of the index's temporaries: the index's name, '.', six more characters.
bool isIndexTemporaryName(std::string_view name) {
    // The 7 is the dot and the six characters filled in by mkostemp: the index's name followed by
    // ".aB3xY9" matches, the index's name alone does not.
    const std::string_view prefix = std::string_view(kCacheIndexName);
    return name.size() == prefix.size() + 7 && name.substr(0, prefix.size()) == prefix && name[prefix.size()] == '.';
}

}  // namespace

// A failure is logged here and becomes an empty path, which the index, text and dump paths built
// on it pass on.
std::string getCacheFolderPath() {
    auto path = vel::PlatformUtils::getOfflineCachePath(kCacheSubfolder, "");
    if (path.isError()) {
        VEL_LOG(ERROR, "Failed to get the crash report cache folder: {}", path.peekErrorUnchecked());
        return {};
    }
    return path.unwrapUnchecked();
}

std::string getCacheIndexPath() { return inCacheFolder(kCacheIndexName); }

// The timestamp goes into the name as it is, so one read from the index must pass isCacheTimestamp
// first.
std::string getCachedReportTextPath(const std::string& timestamp) {
    return inCacheFolder(timestamp + kCachedTextSuffix);
}

std::string getCachedDumpPath(const std::string& timestamp) { return inCacheFolder(timestamp + kCachedDumpSuffix); }

// Unlike createNewFile this replaces the content of an existing file. The private mode applies
// only when the file is created; an existing one keeps its own.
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

// Checks the form, not the calendar: "2024-99-99T99-99-99Z" passes. In the shape only 'd' stands
// for a digit, every other character must match itself. A counter may follow, so "...Z-12" passes.
bool isCacheTimestamp(std::string_view text) {
    if (text.size() < kTimestampShape.size()) return false;
    for (size_t i = 0; i < kTimestampShape.size(); ++i) {
        const char shape = kTimestampShape[i];
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape == 'd' ? !digit : text[i] != shape) return false;
    }
    const std::string_view counter = text.substr(kTimestampShape.size());
    if (counter.empty()) return true;
    // The counter is a hyphen and one to six digits without a leading zero: "-", "-0", "-01" and
    // "-1234567" are refused, so a number has only one spelling.
    if (counter.size() < 2 || counter.size() > kMaxCounterDigits + 1 || counter[0] != '-' || counter[1] == '0')
        return false;
    for (char c : counter.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The values are encoded so that a '&', '=' or newline in a path cannot split the pair or the
// line. An entry without a state has no state pair at all.
std::string cacheIndexLine(const CacheEntry& entry) {
    std::string line = "tempFile=" + vel::foundation::urlEncode(entry.tempFile) +
                       "&timeStamp=" + vel::foundation::urlEncode(entry.timeStamp);
    if (!entry.state.empty()) line += "&state=" + vel::foundation::urlEncode(entry.state);
    return line;
}

// A missing key gives an empty field. An empty state is normal; an empty timeStamp makes the entry
// fail entryRuleBroken.
CacheEntry parseCacheIndexLine(std::string_view line) {
    vel::KVPs pairs;
    pairs.addFromString(line, "=", "&", false);
    return {vel::foundation::urlDecode(pairs.get("tempFile", "")),
            vel::foundation::urlDecode(pairs.get("timeStamp", "")), vel::foundation::urlDecode(pairs.get("state", ""))};
}

// Ends in one of three ways: the lock is held, another holder has it (busy), or neither, as when
// the text file is missing. It never waits for the other holder.
CachedReportLock::CachedReportLock(const std::string& timestamp) {
    const std::string path = getCachedReportTextPath(timestamp);
    if (path.empty()) return;
    mFd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (mFd < 0) return;
    int locked = 0;
    while ((locked = ::flock(mFd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked != 0) {
        // errno is read before close, which may change it.
        mBusy = errno == EWOULDBLOCK;
        ::close(std::exchange(mFd, -1));
    }
}

CachedReportLock::~CachedReportLock() {
    if (mFd >= 0) ::close(mFd);
}

// The source gives up its descriptor, so only one object closes it and the lock stays held through
// the move.
CachedReportLock::CachedReportLock(CachedReportLock&& other) noexcept
    : mFd(std::exchange(other.mFd, -1)), mBusy(other.mBusy) {}

// Assigning an empty lock releases the one held, which saveToCache uses when it has to give up.
CachedReportLock& CachedReportLock::operator=(CachedReportLock&& other) noexcept {
    if (this != &other) {
        if (mFd >= 0) ::close(mFd);
        mFd = std::exchange(other.mFd, -1);
        mBusy = other.mBusy;
    }
    return *this;
}

// Takes the first timestamp for which both files can be created, then adds the index line. Each
// way out with false removes the files made by that attempt. The caller's timestampOut is set only
// on success.
bool saveToCache(const std::string& crashDataPath, std::string_view text, std::string_view dump,
                 std::string* timestampOut, std::string_view state, CachedReportLock* hold) {
    const std::string index = getCacheIndexPath();
    if (index.empty()) return false;
    const std::string base = cacheTimestamp(crashReporterClock().utcSeconds());
    for (int n = 0; n < kMaxSameSecondReports; ++n) {
        // The second report in one second gets "-1" after the base name, the third "-2".
        const std::string timestamp = n == 0 ? base : base + "-" + std::to_string(n);
        const std::string textPath = getCachedReportTextPath(timestamp);
        const NewFile textFile = createNewFile(textPath, text);
        if (textFile == NewFile::kExists) continue;
        if (textFile == NewFile::kFailed) return false;
        const std::string dumpPath = getCachedDumpPath(timestamp);
        // An empty dump still makes a file, so the dump's name is taken together with the text's.
        const NewFile dumpFile = createNewFile(dumpPath, dump);
        // A taken dump name also costs the text file just made: both files must share one
        // timestamp, and a leftover text would have no index line to find it by.
        if (dumpFile != NewFile::kCreated) {
            ::unlink(textPath.c_str());
            if (dumpFile == NewFile::kExists) continue;
            return false;
        }
        // Taken before the index line is written, so another reporter that reads the new line
        // finds the report busy instead of sending it as well.
        if (hold != nullptr) *hold = CachedReportLock(timestamp);
        const std::string line = cacheIndexLine({crashDataPath, timestamp, std::string(state)});
        if (!updateCacheIndex([&line](std::vector<std::string>& lines) {
                lines.push_back(line);
                return true;
            })) {
            // The hold is given up first, as the report it stands for is about to be deleted.
            if (hold != nullptr) *hold = CachedReportLock();
            ::unlink(textPath.c_str());
            ::unlink(dumpPath.c_str());
            return false;
        }
        VEL_LOG(INFO, "Crash report cached as [{}]", timestamp);
        if (timestampOut != nullptr) *timestampOut = timestamp;
        return true;
    }
    VEL_LOG(ERROR, "No free name in the crash report cache for [{}]", base);
    return false;
}

// The names are fixed, so each call replaces the copy of the one before. Failures are logged by
// saveDataToFile and change nothing else.
void saveLocalCopy(std::string_view text, std::string_view dump) {
    saveDataToFile(vel::PlatformUtils::getDevConfigFilePath(kDebugTextName), text);
    saveDataToFile(vel::PlatformUtils::getDevConfigFilePath(kDebugDumpName), dump);
}

// Reads without the folder lock: the index is replaced by a rename, so this sees either the old
// text or the new one, whole. A missing index leaves the queue as it was.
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
        // A full queue's oldest line is copied out before add, so the caller can delete the files
        // that go with it.
        if (dropped != nullptr && queue.size() >= queue.maxSize() && !queue.empty()) dropped->push_back(queue.front());
        queue.add(std::string(line));
    }
}

// Replaces the whole index with the queue's lines without merging in what is there; to change
// single lines use updateCacheIndex. An empty queue removes the index.
void saveCacheIndex(const CacheQueue& queue) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < queue.size(); ++i) lines.push_back(queue[i]);
    const CacheFolderLock lock;
    if (lock.held()) (void)writeIndexLines(lines);
}

// Reads, changes and writes under one lock, so that no other reporter's line is lost in between.
// The change must not call a function here that takes the folder lock: each takes it through a new
// descriptor and would wait for this one forever.
bool updateCacheIndex(const std::function<bool(std::vector<std::string>& lines)>& change) {
    const CacheFolderLock lock;
    if (!lock.held()) return false;
    std::vector<std::string> lines = readIndexLines();
    // False from the change means that there is nothing to write, which counts as success; a
    // caller that must know whether it found its line keeps its own flag.
    if (!change(lines)) return true;
    return writeIndexLines(lines);
}

bool setCacheEntryState(const std::string& timestamp, std::string_view state) {
    bool found = false;
    const bool written = updateCacheIndex([&](std::vector<std::string>& lines) {
        for (std::string& line : lines) {
            CacheEntry entry = parseCacheIndexLine(line);
            if (entry.timeStamp != timestamp) continue;
            entry.state = std::string(state);
            line = cacheIndexLine(entry);
            found = true;
        }
        return found;
    });
    // A timestamp without a line leaves written true, so found is needed to report the miss.
    return found && written;
}

// The line goes first, then the files. When no line has this timestamp the files are still
// removed, which clears up a report the index no longer knows.
void removeCachedReport(const std::string& timestamp) {
    if (!isCacheTimestamp(timestamp)) return;
    const bool written = updateCacheIndex([&timestamp](std::vector<std::string>& lines) {
        const auto before = lines.size();
        std::erase_if(lines, [&timestamp](const std::string& line) {
            return parseCacheIndexLine(line).timeStamp == timestamp;
        });
        return lines.size() != before;
    });
    // Files an index line still names stay.
    if (!written) return;
    removeCachedFile(getCachedReportTextPath(timestamp));
    removeCachedFile(getCachedDumpPath(timestamp));
}

void removeStaleIndexTemporaries() {
    const std::string folder = getCacheFolderPath();
    if (folder.empty()) return;
    // Every rewrite makes and renames its temporary under the lock: any one seen under it is a
    // killed rewrite's.
    const CacheFolderLock lock;
    if (!lock.held()) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // is_regular_file follows symbolic links, so links are ruled out separately.
        if (!isIndexTemporaryName(name) || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        VEL_LOG(WARN, "Removing [{}], left by an index rewrite that did not end", name);
        (void)::unlink(entry.path().c_str());
    }
}

// Works on the newest kMaxCachedReports entries, oldest of them first, and clears away the older
// ones. Afterwards data and crashDataPath hold what the last tried entry put there.
void processCachedReports(vel::services::exception::CrashReporterData& data, std::string& crashDataPath,
                          const std::set<std::string>& skip) {
    CacheQueue queue(kMaxCachedReports);
    std::vector<std::string> dropped;
    loadCacheIndex(queue, &dropped);
    // Looks the line up again in the current index, since other reporters may have changed it
    // after it was loaded. The whole text must match and one copy is removed; a line already gone
    // is fine.
    auto removeLine = [](const std::string& gone) {
        (void)updateCacheIndex([&gone](std::vector<std::string>& lines) {
            const auto at = std::find(lines.begin(), lines.end(), gone);
            if (at == lines.end()) return false;
            lines.erase(at);
            return true;
        });
    };
    for (const std::string& line : dropped) {
        const CacheEntry entry = parseCacheIndexLine(line);
        // Only the line of such an entry is removed: its fields must not choose which files are
        // deleted.
        if (const std::string broken = entryRuleBroken(entry); !broken.empty()) {
            VEL_LOG(ERROR, "CrashReporter flow: Ignoring cache index entry [{}]: {}", line, broken);
        } else {
            VEL_LOG(WARN, "CrashReporter flow: Removing cached report [{}] beyond the newest {}", entry.timeStamp,
                    kMaxCachedReports);
            removeEntryFiles(entry);
        }
        removeLine(line);
    }

    // The queue is a copy from the start of the run; removeLine changes only the index file, so
    // the positions stay valid.
    for (size_t i = 0; i < queue.size(); ++i) {
        const std::string line = queue[i];
        const CacheEntry entry = parseCacheIndexLine(line);
        if (const std::string broken = entryRuleBroken(entry); !broken.empty()) {
            VEL_LOG(ERROR, "CrashReporter flow: Ignoring cache index entry [{}]: {}", line, broken);
            removeLine(line);
            continue;
        }
        // These reports already failed in this run; their lines and files stay for a later one.
        if (skip.count(entry.timeStamp) != 0) continue;
        // Held to the end of this turn of the loop, so it also covers the removal of the entry's
        // files and line.
        const CachedReportLock hold(entry.timeStamp);
        // A missing text file is not busy; such an entry goes on to the check below and is cleared
        // away there.
        if (hold.busy()) {
            VEL_LOG(INFO, "CrashReporter flow: Cached report [{}] is being sent by another reporter", entry.timeStamp);
            continue;
        }
        if (entry.state == kCacheStateSending)
            VEL_LOG(INFO, "CrashReporter flow: The upload of cached report [{}] did not end; sending it again",
                    entry.timeStamp);
        crashDataPath = entry.tempFile;
        const std::string textPath = getCachedReportTextPath(entry.timeStamp);
        const std::string dumpPath = getCachedDumpPath(entry.timeStamp);
        // Both parts are needed: the hand-over file fills the crash data, and the text file is the
        // report to send. A missing dump does not stop the entry.
        if (fillCrashReporterData(crashDataPath, data) && isRegularFile(textPath)) {
            vel::CrashReporterUploader uploader(data, crashDataPath);
            uploader.loadCachedReport(textPath, dumpPath);
            // The first failure ends the whole pass instead of repeating the waits for every
            // entry. This entry and the later ones keep their lines and files.
            if (!uploader.send()) {
                VEL_LOG(INFO, "CrashReporter flow: No Internet, stop processing cached reports");
                return;
            }
        } else {
            VEL_LOG(ERROR, "CrashReporter flow: Failed to find the matching crash report files, ignoring entry.");
        }
        // Reached by sent and by unusable entries. The files go before the line: if the program
        // ends in between, the line is still there and the next run finishes the removal.
        removeEntryFiles(entry);
        removeLine(line);
    }
}

}  // namespace vel::apps
