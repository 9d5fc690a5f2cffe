/*
 * Carries out the folder operations by bringing path strings into one form and passing them to the
 * Quarn file calls or to the walkers in fs. Both visitor kinds are adapted to the one callback
 * type the walkers take, and emptyFolder and findFirstSubDirWithPattern are built on those walks.
 * Failures leave in different shapes: creation maps the thread's last error to a CreateError,
 * removal gives an IoResult and walks give an error text. Because the last error is shared state
 * that a later system call can overwrite, it is read straight after the call that failed.
 * listFiles goes its own way with the standard iterators and throws.
 */
#include <vel/foundation/directory/Directory.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/FileOperations.h>
#include <quarn/io/FnMatch.h>
#include <quarn/io/PathString.h>

#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace vel::foundation::directory {

namespace stdfs = std::filesystem;

namespace {

// Unlisted codes, 0 included, become Other; the raw number stays available in CreateError::code.
CreateErrorType createErrorType(int64_t error) {
    switch (error) {
    case EPERM:
    case EACCES: return CreateErrorType::AccessDenied;
    case ENXIO:
    case ENODEV: return CreateErrorType::DeviceMissing;
    case ENOSPC: return CreateErrorType::NoSpace;
    case EROFS: return CreateErrorType::ReadOnly;
    default: return CreateErrorType::Other;
    }
}

// Call it directly after the failed operation, since it reads the last error at that moment.
// message stays empty.
CreateError createError(const std::string& path) {
    const int64_t code = PlatformUtils::getLastError();
    return CreateError{path, createErrorType(code), code, {}};
}

std::string folder(const std::string& path) { return fs::normalizePath(path, true); }

Result<ItrCtrl, std::string> answer(bool stop) { return makeOk(stop ? ItrCtrl::Stop : ItrCtrl::Continue); }

// The callback holds a reference to the visitor, so it must not outlive it. The iterate functions
// use it only within their own call, while the caller's visitor still exists.
fs::DirectoryCallback fromBool(const BoolVisitor& visitor) {
    return [&visitor](const fs::DirectoryEntryView& entry) { return answer(visitor(entry)); };
}

// Success always continues the walk, so a ResultVisitor can end it early only by returning an
// error. The visitor is held by reference here as well.
fs::DirectoryCallback fromResult(const ResultVisitor& visitor) {
    return [&visitor](const fs::DirectoryEntryView& entry) -> Result<ItrCtrl, std::string> {
        auto result = visitor(entry);
        if (result.isError()) return makeError(result.unwrapErrorUnchecked());
        return answer(false);
    };
}

// child lies inside parent, both taken weakly canonical; a failed step only says no.
bool isInside(const std::string& child, const std::string& parent) {
    auto canonicalChild = fs::weaklyCanonical(child);
    auto canonicalParent = fs::weaklyCanonical(parent);
    if (canonicalChild.isError() || canonicalParent.isError()) return false;
    // With parent /a/b, the child /a/b/c gives "c" and is inside, while /a/x gives "../x" and is
    // not. Equal paths give "." and count as inside. An empty result means no relative path could
    // be formed.
    const stdfs::path relative = canonicalChild.peekUnchecked().lexically_relative(canonicalParent.peekUnchecked());
    return !relative.empty() && !relative.native().starts_with("..");
}

// Looks both ways along the tree. With /r/a/b to keep, /r/a/b/c is kept because it lies below, and
// /r/a because removing it would take /r/a/b along; /r/z matches neither way. Trailing separators
// are stripped so that "/r/a/" and "/r/a" compare equal. An empty keep list keeps nothing.
bool isKept(const std::string& entryPath, const std::vector<Entry>& keep) {
    const std::string e = fs::normalizePathNoTrailingSeparator(entryPath);
    for (const auto& entry : keep) {
        const std::string x = fs::normalizePathNoTrailingSeparator(entry.path);
        if (stdfs::path(e) == stdfs::path(x) || isInside(e, x) || isInside(x, e)) return true;
    }
    return false;
}

}  // namespace

bool exists(const std::string& folderPath) {
    VEL_ASSERT(Fatal, !folderPath.empty(), "folderPath string must not be empty");
    // Still gives an answer for an empty path where the assertion lets execution go on.
    if (folderPath.empty()) return false;
    return Quarn::IO::Directory::Exists(folder(folderPath).c_str());
}

void emptyFolder(const std::string& folderPath, const std::vector<Entry>& keep) {
    VEL_ASSERT(Fatal, !folderPath.empty(), "folderPath string must not be empty");
    if (folderPath.empty()) return;
    const std::string path = folder(folderPath);
    if (!Quarn::IO::Directory::Exists(path.c_str())) {
        VEL_LOG(INFO, "Directory to empty doesn't exist. directory[{}]", path);
        return;
    }
    struct Item {
        std::string path;
        bool isDirectory;
    };
    // Removal waits until the walk has ended, so the iteration never runs over folders that are
    // being deleted, and a walk that fails halfway has changed nothing.
    std::vector<Item> items;
    auto walked = iterateRecursive(path, ResultVisitor([&](const fs::DirectoryEntryView& entry) {
                                       if (!isKept(entry.path(), keep)) {
                                           // A link, to a folder or not, goes as a link.
                                           std::error_code error;
                                           // is_directory follows links, so a link to a folder
                                           // needs the second test to be told from a real one. The
                                           // overloads with an error code give false instead of
                                           // throwing, and such an entry is then treated as a
                                           // file.
                                           const bool isDirectory = entry.entry().is_directory(error) &&
                                                                    !entry.entry().is_symlink(error);
                                           items.push_back({entry.path(), isDirectory});
                                       }
                                       return Result<void, std::string>(makeOk());
                                   }));
    if (walked.isError()) {
        VEL_LOG(ERROR, "{}", walked.peekErrorUnchecked());
        return;
    }
    // Items inside a folder removed before them are gone already; their failures say nothing.
    for (const auto& item : items) {
        // Recursive removal relies on isKept having spared the folders above a kept entry. If /r/a
        // and /r/a/f are both listed, removing /r/a takes the file too, and the later unlink of
        // /r/a/f just fails.
        if (item.isDirectory) {
            Quarn::IO::Directory::Remove(item.path.c_str(), true);
        } else {
            ::unlink(item.path.c_str());
        }
    }
}

Result<void, std::string> iterate(const fs::Path& folderPath, const BoolVisitor& visitor) {
    return fs::forEachDirectoryEntry(folderPath, fromBool(visitor));
}

Result<void, std::string> iterate(const fs::Path& folderPath, const ResultVisitor& visitor) {
    return fs::forEachDirectoryEntry(folderPath, fromResult(visitor));
}

Result<void, std::string> iterateRecursive(const fs::Path& folderPath, const BoolVisitor& visitor) {
    return fs::forEachDirectoryEntryRecursive(folderPath, fromBool(visitor));
}

Result<void, std::string> iterateRecursive(const fs::Path& folderPath, const ResultVisitor& visitor) {
    return fs::forEachDirectoryEntryRecursive(folderPath, fromResult(visitor));
}

Result<std::string, std::string> findFirstSubDirWithPattern(const std::string& parentDirPath,
                                                            const std::string& pattern) {
    VEL_ASSERT(Fatal, !parentDirPath.empty(), "parentDirPath string must not be empty");
    std::string found;
    auto walked = iterate(parentDirPath, BoolVisitor([&](const fs::DirectoryEntryView& entry) {
                              std::error_code error;
                              // Follows links, so a link to a folder qualifies. An entry whose
                              // type cannot be read is passed over and the walk goes on.
                              if (!entry.entry().is_directory(error)) return false;
                              const std::string name = fs::pathComponent(entry.path(), -1);
                              // A case-sensitive substring test on the last path component, not a
                              // wildcard match: "app-1" finds "my-app-12", while "*" would need a
                              // literal star in the name.
                              if (!pattern.empty() && name.find(pattern) == std::string::npos) return false;
                              found = fs::normalizePathNoTrailingSeparator(entry.path());
                              return true;
                          }));
    if (walked.isError()) return makeError(walked.unwrapErrorUnchecked());
    // found is still empty when no entry matched, so callers must tell ok("") from a real path.
    return makeOk(std::move(found));
}

bool tryCreateFolder(const std::string& folderPath, const RetryCallback& onRetry, IRetryStrategy&& strategy) {
    // Normalised once before the first attempt, so each retry works on the same text.
    Quarn::IO::Path::PathBuffer8 path(folderPath.c_str());
    Quarn::IO::Path::Normalize(path);
    return tryUntilOk([&] { return Quarn::IO::Directory::Create(path.c_str()); }, onRetry, std::move(strategy));
}

io::IoResult removeDirectory(const std::string& dirPath) {
    VEL_ASSERT(Fatal, not dirPath.empty());
    if (dirPath.empty()) return io::IoResult::NotFound;
    const std::string path = folder(dirPath);
    if (Quarn::IO::Directory::Remove(path.c_str(), true)) return io::IoResult::Success;
    // Taken before the Exists call below, which may replace the last error with its own.
    const std::string reason = PlatformUtils::getLastErrorAsStringEnUs();
    // A failed removal alone does not say why; this test separates a folder that is still there
    // from one that was already missing.
    if (Quarn::IO::Directory::Exists(path.c_str())) {
        VEL_LOG(WARN, "Directory couldn't be removed. directory[{}], errorCode[{}]", path, reason);
        return io::IoResult::Failure;
    }
    VEL_LOG(INFO, "Directory to remove doesn't exist. directory[{}]", path);
    return io::IoResult::NotFound;
}

io::IoResult tryRemoveFolder(const std::string& dirPath, const RetryCallback& onRetry, IRetryStrategy&& strategy) {
    VEL_ASSERT(Fatal, not dirPath.empty());
    if (dirPath.empty()) return io::IoResult::NotFound;
    const std::string path = folder(dirPath);
    // Shared with the lambda by reference and rewritten on each attempt, so the last attempt
    // decides. The boolean from tryUntilOk is not used, because the lambda also returns true for
    // NotFound, which is no success.
    io::IoResult result = io::IoResult::Failure;
    tryUntilOk(
            [&] {
                if (Quarn::IO::Directory::Remove(path.c_str(), true)) {
                    result = io::IoResult::Success;
                    return true;
                }
                // Nothing left to remove ends the loop at once.
                result = Quarn::IO::Directory::Exists(path.c_str()) ? io::IoResult::Failure : io::IoResult::NotFound;
                return result == io::IoResult::NotFound;
            },
            onRetry, std::move(strategy));
    if (result == io::IoResult::NotFound) VEL_LOG(INFO, "Directory to remove doesn't exist. dirPath[{}]", dirPath);
    return result;
}

Result<bool, CreateError> createDirectory(const std::string& folderPath) {
    // Clears an error left by earlier work, so that a stale code is not reported as the reason for
    // this failure.
    PlatformUtils::setLastError(0);
    const std::string path = folder(folderPath);
    if (Quarn::IO::Directory::Exists(path.c_str())) return makeOk(false);
    if (Quarn::IO::Directory::Create(path.c_str())) return makeOk(true);
    // Reports the caller's spelling of the path, not the normalised one used for the calls.
    return makeError(createError(folderPath));
}

Result<void, CreateError> createFile(const std::string& filePath) {
    PlatformUtils::setLastError(0);
    // The path is used as given; folder() would end it in '/', which does not suit a file.
    if (Quarn::IO::File::Create(filePath.c_str(), false)) return makeOk();
    return makeError(createError(filePath));
}

// Every folder is walked once per pattern, so two patterns over three folders make six walks. The
// set folds together files found through several patterns or overlapping folders. With no
// patterns, no folder is opened and the result is empty.
std::unordered_set<std::string> listFiles(const std::vector<std::string>& folders,
                                          const std::vector<std::string>& patterns, bool recursive) {
    std::unordered_set<std::string> files;
    auto visit = [&](const stdfs::directory_entry& entry, const std::string& pattern) {
        // The pattern has to cover the full path: "*.dll" matches /r/a/b.DLL because the star also
        // spans '/', but "b.dll" does not. is_regular_file without an error code is one of the
        // calls that can throw here.
        if (entry.is_regular_file() &&
            Quarn::IO::FnMatch(pattern.c_str(), entry.path().c_str(), Quarn::IO::kFnMatchCaseFold))
            files.insert(entry.path().native());
    };
    for (const auto& pattern : patterns) {
        for (const auto& name : folders) {
            const stdfs::path path = folder(name);
            if (recursive) {
                for (const auto& entry : stdfs::recursive_directory_iterator(path)) visit(entry, pattern);
            } else {
                for (const auto& entry : stdfs::directory_iterator(path)) visit(entry, pattern);
            }
        }
    }
    return files;
}

}  // namespace vel::foundation::directory
