/*
 * Keeps recently used files open for reading and writing, with the most recent at the front of
 * mOrder and the map pointing into that list. The cache owns the streams: a returned pointer is
 * good only until its entry is evicted or reopened by a later getOrOpen.
 */
#include <vel/services/downloader/OpenFileCache.h>

#include <vel/services/downloader/FileOpenModes.h>

#include <utility>

namespace vel::services::downloader {

using Quarn::IO::FileStream;

Result<FileStream*, int> OpenFileCache::getOrOpen(const std::string& path) {
    auto found = mEntries.find(path);
    if (found != mEntries.end()) {
        mOrder.splice(mOrder.begin(), mOrder, found->second.order);
    } else {
        // A negative capacity counts as 0, and even then one entry is kept, since an empty order
        // has nothing to evict.
        if (mEntries.size() >= static_cast<size_t>(mCapacity < 0 ? 0 : mCapacity) && !mOrder.empty()) {
            // The evicted path's place in the order is reused for the new one.
            auto last = std::prev(mOrder.end());
            // The map entry must go while the node still holds the old path, which is its key.
            mEntries.erase(*last);
            *last = path;
            mOrder.splice(mOrder.begin(), mOrder, last);
        } else {
            mOrder.push_front(path);
        }
        found = mEntries.emplace(path, Entry{nullptr, mOrder.begin()}).first;
    }

    Entry& entry = found->second;
    // A stream in an error state is replaced. A failed open leaves the entry with a null stream,
    // so the next call for that path tries again.
    if (!entry.stream || entry.stream->GetState() != 0) {
        entry.stream = std::make_unique<FileStream>(path.c_str());
        if (!entry.stream->Open(FileStream::kAccessFlagReadWrite, FileStream::kCDOpenExisting, kOpenSharing,
                                kCachedUsage)) {
            const int code = entry.stream->GetState();
            entry.stream.reset();
            return makeError(code);
        }
    }
    return makeOk(entry.stream.get());
}

}  // namespace vel::services::downloader
