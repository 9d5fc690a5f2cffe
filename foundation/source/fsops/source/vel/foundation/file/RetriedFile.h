#pragma once

// Removing, renaming and copying one file under a retry strategy. onRetry (may be empty)
// hears of every failed attempt, the last included. They log nothing and sleep the calling
// thread between attempts.

#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/fs/Path.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel::foundation::file {

using RetryCallback = std::function<void(uint8_t attempt)>;

// A missing file counts as removed.
bool tryRemoveFile(const fs::Path& path, const RetryCallback& onRetry, IRetryStrategy&& strategy);
bool tryRenameFile(const std::string& from, const std::string& to, const RetryCallback& onRetry,
                   IRetryStrategy&& strategy);
// Copies (mode bits kept) into a temporary file beside the destination and renames it over
// the destination: a failed attempt leaves an existing destination whole.
bool tryCopyFile(const std::string& from, const std::string& to, const RetryCallback& onRetry,
                 IRetryStrategy&& strategy);

}  // namespace vel::foundation::file
