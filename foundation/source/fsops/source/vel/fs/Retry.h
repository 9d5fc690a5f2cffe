#pragma once

// Operations of the process file system run again until they succeed or the strategy stops.
// Each attempt reads the current file system afresh; every error is retried alike. onRetry
// (may be empty) hears of every failed attempt, the last included, with its error. The
// result is the last attempt's. They run on the calling thread and sleep it between attempts;
// they log nothing.

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <functional>

namespace vel::fs {

using RetryErrorCallback = std::function<void(uint8_t attempt, const int32_t& error)>;

Result<bool, int32_t> tryCreateDirectories(const Path& path, const RetryErrorCallback& onRetry,
                                           foundation::IRetryStrategy&& strategy);
Result<void, int32_t> tryRename(const Path& from, const Path& to, const RetryErrorCallback& onRetry,
                                foundation::IRetryStrategy&& strategy);
// A missing file is a success with false.
Result<bool, int32_t> tryRemoveFile(const Path& path, const RetryErrorCallback& onRetry,
                                    foundation::IRetryStrategy&& strategy);
Result<bool, int32_t> tryRemoveDirectory(const Path& path, bool recursive, const RetryErrorCallback& onRetry,
                                         foundation::IRetryStrategy&& strategy);
Result<Path, int32_t> tryReadSymlink(const Path& path, const RetryErrorCallback& onRetry,
                                     foundation::IRetryStrategy&& strategy);
Result<SymlinkTarget, int32_t> tryResolveSymlinkTarget(const Path& path, const RetryErrorCallback& onRetry,
                                                       foundation::IRetryStrategy&& strategy);
Result<void, int32_t> tryCreateFileSymlink(const Path& target, const Path& link, const RetryErrorCallback& onRetry,
                                           foundation::IRetryStrategy&& strategy);
Result<void, int32_t> tryCreateDirectorySymlink(const Path& target, const Path& link, const RetryErrorCallback& onRetry,
                                                foundation::IRetryStrategy&& strategy);

}  // namespace vel::fs
