/*
 * Finds a game's save files on disk, groups them by content and derives the ids and side-file
 * paths a sync works with. Paths selected by findFilesToSync go to buildFilesMap, which hashes
 * each file into a record keyed by size and MD5; calculateSnapshotId then reduces that map to one
 * digest, which depends on the contents and how many paths hold each, not on file names. Nothing
 * is cached between calls, so a scan sees the disk as it is at that moment, and a file can still
 * change between selection and hashing. The remaining functions convert paths and keep a small
 * per-user counter file.
 */
#include <vel/services/cloudsync/LocalState.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/utilities/Base64.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/cloudsync/CloudTelemetry.h>
#include <vel/services/cloudsync/RegularFiles.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryIterator.h>
#include <quarn/io/FileOperations.h>
#include <quarn/stdc/StringConvert.h>

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <utility>

namespace vel::services::cloudsync {

namespace {

using vel::domain::model::cloudsync::CloudId;
using vel::domain::model::personae::UserIdStr;

constexpr uint64_t kMaxFilesPerRoot = 1048576;
constexpr uint64_t kMaxSyncCountFileSize = 1 << 20;

// Works in two passes: the first call, with no destination, just measures the UTF-8 length, the
// second converts. The buffer has one byte more for the terminator Strlcpy writes, and the resize
// drops it again: a name of 5 bytes is converted in a buffer of 6 and returned with size 5.
std::string toUtf8(const wchar_t* text) {
    const int needed = Quarn::StdC::Strlcpy(static_cast<char*>(nullptr), text, 0);
    if (needed <= 0) return {};
    std::string converted(static_cast<size_t>(needed) + 1, '\0');
    Quarn::StdC::Strlcpy(converted.data(), text, converted.size());
    converted.resize(static_cast<size_t>(needed));
    return converted;
}

// Every regular file below the root, as the recursive listing gives it (links listed, never
// descended).
std::vector<std::string> listRoot(const std::string& root) {
    Quarn::IO::DirectoryIterator iterator;
    Quarn::IO::DirectoryIterator::EntryList entries;
    iterator.ReadRecursive(root.c_str(), entries, nullptr, Quarn::IO::kEntryKindFile, true, true, kMaxFilesPerRoot);
    std::vector<std::string> found;
    found.reserve(entries.size());
    for (const auto& entry : entries) found.push_back(toUtf8(entry.mName.c_str()));
    return found;
}

// A link in a save folder would send any file of the machine to the user's cloud: below the root
// (which may itself be a link) every folder must be a real one and the file a regular one.
bool isPlainFileBelow(const std::string& root, const std::string& path) {
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    // The walk starts behind the root and its slashes, so the root itself is not examined; that is
    // what lets it be a link.
    size_t at = root.size();
    while (at < path.size() && path[at] == '/') ++at;
    // Checks one path component per turn. For root "/s" and path "/s/a/b.sav" the first turn
    // requires "/s/a" to be a folder; the second finds no further slash and requires the whole
    // path to be a regular file.
    for (;;) {
        const size_t slash = path.find('/', at);
        struct stat info {};
        // lstat describes a link itself instead of its target, so a link fails both the S_ISREG
        // and the S_ISDIR test below. A path that vanished since the listing is refused too.
        if (::lstat(path.substr(0, slash).c_str(), &info) != 0) return false;
        if (slash == std::string::npos) return S_ISREG(info.st_mode);
        if (!S_ISDIR(info.st_mode)) return false;
        at = slash + 1;
    }
}

// The files of a rule's folder that its pattern selects, listed once per scan.
class RuleListings {
public:
    explicit RuleListings(bool recursive) : mRecursive(recursive) {}

    bool matchesAnyRule(const std::string& path, const std::vector<SaveFileCriteria::Rule>& rules) {
        for (const SaveFileCriteria::Rule& rule : rules) {
            // A cheap text test first: a rule's folder is listed from disk only once some path
            // begins with its name.
            if (path.compare(0, rule.folder.size(), rule.folder) != 0) continue;
            if (listing(rule).count(path) != 0) return true;
        }
        return false;
    }

private:
    // The recursion flag is not in the key because it is fixed for the whole object. The returned
    // reference stays valid while other rules are added, since std::map does not move its
    // elements.
    const std::unordered_set<std::string>& listing(const SaveFileCriteria::Rule& rule) {
        const auto key = std::make_pair(rule.folder, rule.pattern);
        if (const auto found = mListings.find(key); found != mListings.end()) return found->second;
        std::unordered_set<std::string> files;
        try {
            for (const std::string& file :
                 vel::foundation::directory::listFiles({rule.folder}, {rule.pattern}, mRecursive)) {
                files.insert(vel::fs::normalizePath(file, false));
            }
        } catch (const std::exception& error) {
            // A failed listing is logged and not passed on. What was gathered so far, possibly
            // nothing, is cached below, so the folder is neither listed nor reported again by this
            // object.
            VEL_LOG(WARN, "[CloudSync] Failed to list [{}]: {}", rule.folder, error.what());
        }
        return mListings.emplace(key, std::move(files)).first->second;
    }

    bool mRecursive;
    std::map<std::pair<std::string, std::string>, std::unordered_set<std::string>> mListings;
};

void sendWarning(const char* reason, const std::string& context) { sendCloudEvent("game.cloud.warn", reason, context); }

// An optional '-' and decimal digits at the start, fitting 32 bits; else none.
std::optional<int32_t> leadingNumber(const std::string& text) {
    size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++at;
    int64_t value = 0;
    const size_t first = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        // Stopping here keeps value far from the int64_t limit however many digits follow.
        // 2147483648 itself is let through, because with a minus sign it is INT32_MIN; without one
        // the range check below refuses it.
        if (value > int64_t{1} << 31) return std::nullopt;
    }
    // Text such as "-" or "abc" has no digits and gives none, while "12abc" gives 12.
    if (at == first) return std::nullopt;
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> syncCountOf(const std::string& path) {
    auto read = readRegularFile(path, kMaxSyncCountFileSize);
    if (!read.isOk()) return std::nullopt;
    const std::string& text = read.peekUnchecked();
    // Without a line break find returns npos, and substr then takes the whole text.
    return leadingNumber(text.substr(0, text.find('\n')));
}

}  // namespace

SnapshotId calculateSnapshotId(const FilesMap& filesMap) {
    // One raw digest for each local path, so a content held by two files counts twice. They are
    // sorted below because an unordered_map has no fixed iteration order; unsorted, the same files
    // could give different ids.
    std::vector<std::string> digests;
    for (const auto& [key, file] : filesMap) {
        for (size_t i = 0; i < file.localPaths.size(); ++i) {
            auto decoded = vel::foundation::base64Decode(file.md5);
            if (!decoded.isOk()) {
                VEL_LOG(ERROR, "Invalid base64 encoding found in content hash: {}", decoded.peekErrorUnchecked());
                continue;
            }
            digests.push_back(decoded.unwrapUnchecked());
        }
    }
    // As unsigned bytes: std::string compares chars, which are signed here.
    std::sort(digests.begin(), digests.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
        });
    });
    std::string joined;
    for (const std::string& digest : digests) joined += digest;
    // With no files this is the digest of no bytes, so an empty map still gets a non-empty id,
    // different from a default SnapshotId.
    const std::vector<uint8_t> md5 = vel::foundation::md5(joined);
    return SnapshotId(vel::foundation::base64Encode(std::span<const uint8_t>(md5)));
}

std::unordered_set<std::string> findFilesToSync(const SaveFileCriteria& criteria, bool recursive) {
    std::unordered_set<std::string> selected;
    RuleListings includes(recursive);
    RuleListings excludes(recursive);
    for (const std::string& root : criteria.rootFolders) {
        for (const std::string& path : listRoot(root)) {
            // Comes before the rules, so a link is dropped even when an include rule names it.
            if (!isPlainFileBelow(root, path)) continue;
            if (!includes.matchesAnyRule(path, criteria.includeRules)) continue;
            if (hasExcludedExtension(criteria.ignoredExtensions, path)) continue;
            if (excludes.matchesAnyRule(path, criteria.excludeRules)) continue;
            // Being a set, the result holds a file once even when two roots overlap.
            selected.insert(path);
        }
    }
    return selected;
}

FilesMap buildFilesMap(const std::unordered_set<std::string>& paths) {
    FilesMap filesMap;
    for (const std::string& path : paths) {
        const std::string digest = vel::foundation::md5File(path);
        const uint64_t size = Quarn::IO::File::GetSize(path.c_str());
        // A file holding the five bytes "hello" gets the key "5-5d41402abc4b2a76b9719d911017c592".
        // Other code splits the key at '-' to get the size back, so the form must not change.
        const std::string key = std::to_string(size) + "-" + vel::foundation::toHexString(std::string_view(digest));
        LocalPath local{vel::fs::normalizePath(path, false), Quarn::IO::File::GetTime(path.c_str(), 1),
                        Quarn::IO::File::GetTime(path.c_str(), 2)};
        // The same size and digest means the same content: the path joins the existing record
        // instead of making a second one.
        if (auto found = filesMap.find(key); found != filesMap.end()) {
            found->second.localPaths.push_back(std::move(local));
            continue;
        }
        // The key holds the digest as hex, the md5 field holds the same digest as base64;
        // calculateSnapshotId and the backup reader decode the latter.
        filesMap.emplace(key, File{static_cast<int64_t>(size),
                                   "content/" + key,
                                   vel::foundation::base64Encode(std::string_view(digest)),
                                   {std::move(local)}});
    }
    return filesMap;
}

void convertFilePaths(File& file, const PathSubstituter& substituter, PathConversion conversion) {
    const bool expanding = conversion == PathConversion::Expand;
    // Paths are converted one by one, so a failure leaves the others of the same file to be
    // converted still.
    for (LocalPath& local : file.localPaths) {
        auto converted = expanding ? substituter.expand(local.path) : substituter.shrink(local.path);
        if (converted.isOk()) {
            local.path = converted.unwrapUnchecked();
            continue;
        }
        const std::string& error = converted.peekErrorUnchecked();
        VEL_LOG(WARN, "{}", error);
        sendWarning(expanding ? "failed to expand remote path" : "failed to shrink path",
                    "error:[" + error + "] path:[" + local.path + "]");
    }
}

bool hasExcludedExtension(const std::unordered_set<std::string>& extensions, const std::string& path) {
    return extensions.count(vel::fs::fileExtension(path, false)) != 0;
}

// Gives 0 for a state without files.
uint64_t newestLastModified(const LocalState& state) {
    uint64_t newest = 0;
    for (const auto& [key, file] : state.filesMap) {
        for (const LocalPath& local : file.localPaths)
            newest = std::max(newest, static_cast<uint64_t>(local.lastModified));
    }
    return newest;
}

std::string createFileId(const std::string& remoteHref) {
    static constexpr const char* kPrefix = "content/";
    if (!vel::foundation::startsWith(remoteHref, kPrefix)) {
        vel::foundation::detail::assertFailed(
                vel::foundation::AssertLevel::Fatal, "foundation::startsWith(remoteHref, kPrefix)", "", 361,
                "createFileId", 0,
                vel::foundation::detail::assertMessage(
                        "Format for remoteHref must be 'content/size-<hex representation of file md5>'"));
    }
    // 8 is the length of "content/", so "content/5-ab" gives "5-ab". The min keeps substr from
    // throwing on a shorter text if the failed assertion above returns.
    return remoteHref.substr(std::min<size_t>(8, remoteHref.size()));
}

std::string getLastSyncPath(const std::string& folder, const CloudId& cloudId) {
    return vel::fs::joinPath(folder, cloudId.get() + ".lastsync");
}

std::string getBackupPath(const std::string& folder, const CloudId& cloudId) {
    return vel::fs::joinPath(folder, cloudId.get() + ".back");
}

// The user id is part of the name, so users of one game have separate counts; the two paths above
// depend on the cloud id alone.
std::string getSyncCountPath(const std::string& folder, const CloudId& cloudId, const UserIdStr& userId) {
    return vel::fs::joinPath(folder, cloudId.get() + "-" + userId.get() + ".syncount");
}

int32_t readSyncCount(const std::string& path) { return syncCountOf(path).value_or(0); }

void incrementSyncCount(const std::string& path) {
    const auto count = syncCountOf(path);
    // Widened before adding, so that INT32_MAX plus one does not overflow. A missing or unreadable
    // count starts at 1.
    const int64_t next = count ? int64_t{*count} + 1 : 1;
    (void)replaceFile(path, std::to_string(next));
}

void removeLocalFile(const std::string& path) { (void)vel::foundation::file::removeFile(path); }

}  // namespace vel::services::cloudsync
