#pragma once

// The memory buffers an in-place update copies through, and the one cache file that keeps their
// contents across an interruption.
//
// The cache file holds the buffers' reserved areas back to back, then a trailer: the magic
// "QMBCACHE", the buffer count and buffer size (u64 each), each buffer's CRC-32 (u32 each) and
// the CRC-32 of the trailer before it (u32), all little-endian. A restore takes nothing from a
// file whose size, trailer or any buffer's CRC-32 does not match.
//
// No locks: save and restore run while no worker uses the buffers.

#include <vel/foundation/memory/MemBuffer.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadTypes.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {

struct MemBufferCacheConfig {
    std::string fileName;  // inside the manager's folder
    uint64_t bufferCount = 0;
    uint64_t bufferSize = 0;
};

inline const MemBufferCacheConfig kInPlaceSourceCacheConfig{"IPSrc_Cache", 2, 104857600};
inline const MemBufferCacheConfig kNoMemBufferCacheConfig{"", 0, 0};

class MemBufferCacheManager {
public:
    // No buffers and no cache file when the config sizes nothing; else zero-filled buffers and the
    // file folder/fileName.
    MemBufferCacheManager(const std::string& folder, const MemBufferCacheConfig& config);
    MemBufferCacheManager(const MemBufferCacheManager&) = delete;
    MemBufferCacheManager& operator=(const MemBufferCacheManager&) = delete;

    size_t bufferCount() const { return mBuffers.size(); }

    // Writes a temporary file beside the cache file, syncs it and renames it over the cache file,
    // so a failed save leaves the previous cache file as it was.
    Result<void, std::string> saveToDisk() const;
    // Fills the buffers from the cache file and deletes it. On any failure the buffers stay
    // zero-filled and the file stays.
    Result<void, std::string> restoreFromDisk();
    // Deletes the cache file (and a temporary one a failed save left), if there is one.
    void removeCacheFile();

private:
    friend Result<foundation::MemBuffer*, std::string> getMemBuffer(
            std::optional<std::reference_wrapper<MemBufferCacheManager>> manager, MemoryBufferId id);

    std::vector<foundation::MemBuffer> mBuffers;
    std::optional<std::string> mCacheFilePath;
};

// Deletes folder/fileName of the config (and its temporary file); nothing for a config without
// a file name.
void removeMemBufferCacheFile(const std::string& folder, const MemBufferCacheConfig& config);

// The buffer with that index; an error without a manager or for an index past the last buffer.
Result<foundation::MemBuffer*, std::string> getMemBuffer(
        std::optional<std::reference_wrapper<MemBufferCacheManager>> manager, MemoryBufferId id);

}  // namespace vel::services::downloader
