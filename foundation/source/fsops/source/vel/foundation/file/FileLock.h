#pragma once

// A lock on a file made of permissions, not of an operating-system lock: the holder keeps the
// file open for appending and leaves it readable by its owner only (0400), so that other
// processes that honour the mode cannot open it for writing; releasing puts the earlier mode
// back and closes the file. The superuser ignores the mode.

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace vel::foundation::file {

// Owned by one thread at a time, the lock's.
class LockedFile {
public:
    // accessFlags: 1 owner read, 2 owner write; the file gets exactly those bits while held.
    // A link at the path is not followed: the holder stays closed.
    LockedFile(std::string path, int32_t accessFlags);
    // Gives the file its earlier mode back and closes it; never throws.
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Open only when the file was opened and its mode replaced.
    bool isOpen() const { return mStream != nullptr; }

private:
    std::string mPath;
    std::FILE* mStream = nullptr;
    uint32_t mSavedPermissions = 0;
};

class FileLock {
public:
    // One attempt; the handle may not hold the lock (see isLocked).
    static FileLock lockReadOnly(const fs::Path& path);
    // A held lock, or "Failed to lock file[<path>]" once the strategy stops.
    static Result<FileLock, std::string> tryLockReadOnly(const fs::Path& path,
                                                         const std::function<void(uint8_t attempt)>& onRetry,
                                                         IRetryStrategy&& strategy);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    bool isLocked() const { return mLocked != nullptr && mLocked->isOpen(); }

private:
    explicit FileLock(std::unique_ptr<LockedFile> locked) : mLocked(std::move(locked)) {}

    std::unique_ptr<LockedFile> mLocked;  // released with the handle; empty once moved from
};

}  // namespace vel::foundation::file
