#pragma once

// Folders named by path strings: tests, creation and removal (once or under a retry strategy),
// emptying with entries to keep, walks and pattern listings. Folder paths are normalised with
// one trailing '/' before they are tested, created or removed, and log lines show that form.
// Walks never descend into links to folders. Everything runs on the calling thread.

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/IoResult.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::foundation::directory {

// An entry that emptyFolder keeps; kind is not read.
struct Entry {
    int32_t kind = 0;
    std::string path;
};

enum class CreateErrorType : int32_t {
    Other = 0,
    AccessDenied = 1,   // EPERM, EACCES
    DeviceMissing = 4,  // ENXIO, ENODEV
    NoSpace = 5,        // ENOSPC
    ReadOnly = 6,       // EROFS
};

struct CreateError {
    std::string path;  // as the caller passed it
    CreateErrorType type = CreateErrorType::Other;
    int64_t code = 0;  // errno of the failed call
    std::string message;
};

// True stops the walk.
using BoolVisitor = std::function<bool(const fs::DirectoryEntryView& entry)>;
// An error stops the walk and is handed back.
using ResultVisitor = std::function<Result<void, std::string>(const fs::DirectoryEntryView& entry)>;
using RetryCallback = std::function<void(uint8_t attempt)>;

// The patterns of executable files, for listFiles and the file-lock queries.
inline const std::vector<std::string> kExecutableFilePatterns{"*.dll", "*.exe"};

bool exists(const std::string& folderPath);

// Removes everything inside the folder but the kept entries, what lies below them and the
// folders leading to them. Links are removed as links. Nothing goes when the walk fails.
void emptyFolder(const std::string& folderPath, const std::vector<Entry>& keep);

// In the platform's order; a folder comes before its contents. A walk that cannot open or
// advance answers with the system's error text.
Result<void, std::string> iterate(const fs::Path& folder, const BoolVisitor& visitor);
Result<void, std::string> iterate(const fs::Path& folder, const ResultVisitor& visitor);
Result<void, std::string> iterateRecursive(const fs::Path& folder, const BoolVisitor& visitor);
Result<void, std::string> iterateRecursive(const fs::Path& folder, const ResultVisitor& visitor);

// The first subfolder (links to folders count) whose name contains the pattern, without a
// trailing '/'; "" when none does; an empty pattern takes the first.
Result<std::string, std::string> findFirstSubDirWithPattern(const std::string& parentDirPath,
                                                            const std::string& pattern);

// True when the folder exists at the end; missing parents are created too.
bool tryCreateFolder(const std::string& folderPath, const RetryCallback& onRetry, IRetryStrategy&& strategy);

io::IoResult removeDirectory(const std::string& dirPath);
// A missing folder is NotFound at once, without a retry.
io::IoResult tryRemoveFolder(const std::string& dirPath, const RetryCallback& onRetry, IRetryStrategy&& strategy);

// True when created, false when it existed.
Result<bool, CreateError> createDirectory(const std::string& folderPath);
// Creates the file when missing; an existing one is left as it is.
Result<void, CreateError> createFile(const std::string& filePath);

// The regular files (links followed) of the folders whose whole path matches one of the
// patterns, ASCII case ignored ('*' and '?' also match '/'). A folder or an entry that cannot
// be read throws std::filesystem::filesystem_error.
std::unordered_set<std::string> listFiles(const std::vector<std::string>& folders,
                                          const std::vector<std::string>& patterns, bool recursive);

}  // namespace vel::foundation::directory
