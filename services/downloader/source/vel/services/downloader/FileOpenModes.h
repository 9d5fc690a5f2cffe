#pragma once

// The sharing and usage values the file sink and sources open their streams with. Sharing and
// the low usage bit are recorded by the stream and change nothing here; a file that outside input
// names is never opened through a link at its last component.

#include <quarn/io/FileStream.h>

#include <cstdint>

namespace vel::services::downloader {

inline constexpr uint32_t kOpenSharing = 2;
// Sink without a cache.
inline constexpr uint32_t kOwnedSinkUsage = Quarn::IO::FileStream::kUsageHintNoFollow;
// Open-file caches and the directory source without one.
inline constexpr uint32_t kCachedUsage = 1 | Quarn::IO::FileStream::kUsageHintNoFollow;
// The single archive file the caller names; it may well be a link.
inline constexpr uint32_t kArchiveUsage = 1;

}  // namespace vel::services::downloader
