#pragma once

// Whole files read, written, appended and removed through the process file system; every
// failure ends in a small record with a fixed text. None of these throws.

#include <vel/foundation/result/Result.h>
#include <vel/fs/IoResult.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vel::foundation::file {

struct ReadFileError {
    enum Type : int32_t {
        None = 0,
        FileDoesNotExist = 1,
        CouldNotOpen = 2,
        FileIsEmpty = 3,
        FileTooLarge = 4,
        IncompleteRead = 5,
    };

    int32_t type = None;
    int32_t errorCode = 0;       // errno behind the failure, 0 where none applies
    int32_t fileAttributes = 0;  // permission bits, 65535 when unreadable, 0 where not looked up
};

struct WriteFileError {
    enum Type : int32_t { OpenFailed = 1, WriteFailed = 2 };

    int32_t type = OpenFailed;
    int32_t errorCode = 0;
    int32_t attr = 0;  // permission bits, 65535 when unreadable
};

struct ReadRangeError {
    std::string message;
    std::optional<int32_t> errorCode;  // only where a system error number is known
};

// The whole file; an empty file or one above maxSize bytes is an error.
Result<std::vector<uint8_t>, ReadFileError> readFile(const std::string& path, uint64_t maxSize);
// Replaces the file atomically: a temporary file in the same folder is written, synced and renamed
// over it, keeping the old file's owner and group (where the writer may give them) and its
// permission bits. A link at the path is replaced, never written through. On failure the old file
// is left whole.
Result<void, WriteFileError> writeFile(const std::string& path, const std::string& content);
// Creates the file when missing; failures are logged.
void appendFile(const std::string& path, const std::string& content);
io::IoResult removeFile(const std::string& filePath);
void removeFiles(const std::set<std::string>& paths);
// Bytes first to last, both included.
Result<std::vector<uint8_t>, ReadRangeError> readFileRange(const std::string& path, uint64_t first, uint64_t last);
// Seconds since the epoch; this platform keeps no creation time, so only the modification time
// changes.
Result<void, int32_t> setFileTimes(const std::string& path, int64_t creationTime, int64_t modificationTime);

std::string toString(const ReadFileError& error);
std::string toString(const WriteFileError& error);

}  // namespace vel::foundation::file
