#pragma once

// Keeps the most recently used files of one owner open, read-write, so a file written or read by
// many jobs is opened once. Used by one thread at a time; no lock.

#include <vel/foundation/result/Result.h>

#include <quarn/io/FileStream.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

namespace vel::services::downloader {

class OpenFileCache {
public:
    explicit OpenFileCache(int capacity) : mCapacity(capacity) {}
    OpenFileCache(const OpenFileCache&) = delete;
    OpenFileCache& operator=(const OpenFileCache&) = delete;

    // The open stream of the path (opened when missing or failed, never through a link at the
    // last component), or the open's errno. The stream stays open in the cache after the caller
    // is done; the least recently used path is closed once capacity paths are held.
    Result<Quarn::IO::FileStream*, int> getOrOpen(const std::string& path);

    size_t size() const { return mEntries.size(); }

private:
    struct Entry {
        std::unique_ptr<Quarn::IO::FileStream> stream;
        std::list<std::string>::iterator order;
    };

    std::unordered_map<std::string, Entry> mEntries;
    std::list<std::string> mOrder;  // most recently used first
    int mCapacity;
};

}  // namespace vel::services::downloader
