#pragma once

// The local headers of an archive's entries, which give each entry's data start and must agree
// with its central record. A request per header costs a round trip per entry; headers that lie
// close together are read here with one range, the data between them included, and handed out
// from memory. The entries' data in those reads is handed out from memory too
// (HeldBytesSourceController), so no byte of the archive is asked for twice.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vel::services::downloader {

class LocalHeaders {
public:
    // Neighbouring headers share a read while the bytes between them stay below kMaxGap and the
    // read below kMaxRead: for small entries far fewer requests, for large ones a read each.
    static constexpr uint64_t kMaxGap = 65536;
    static constexpr uint64_t kMaxRead = 4 << 20;
    // What all reads together may hold; past it the headers left are read one at a time.
    static constexpr uint64_t kMaxHeld = 256ull << 20;

    // Reads the fixed part and the name of every entry's local header from archiveUrl. A read
    // that fails is left out: its entries are read one at a time later, where the error is
    // reported for the entry.
    void prefetch(const std::vector<const archive::ZipFileInfo*>& entries, const std::string& archiveUrl);

    // The bytes [offset, offset + size) of the archive when a prefetched read holds them.
    const uint8_t* find(uint64_t offset, uint64_t size) const;
    // The rest of the read that holds offset, from there; empty when none does.
    std::span<const uint8_t> heldFrom(uint64_t offset) const;
    // Whether every span of the job lies in a read.
    bool holds(const DownloadJob& job) const;

private:
    std::map<uint64_t, archive::ByteVec> mReads;  // by their first offset
    uint64_t mHeld = 0;                           // the bytes of mReads
};

// Jobs whose every span a LocalHeaders holds, read from its memory; a job it does not hold is
// refused. The reads are not changed after the prefetch, so any worker may read at once.
class HeldBytesSourceController : public SourceIOController {
public:
    explicit HeldBytesSourceController(std::shared_ptr<const LocalHeaders> held) : mHeld(std::move(held)) {}

    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    void release(int) override {}
    void setMaxSourceRateBps(int64_t) override {}

private:
    std::shared_ptr<const LocalHeaders> mHeld;
};

// The data start of the entry from its local header, taken from headers when they hold it, else
// read from archiveUrl. A header that disagrees with the central record (name, compression method,
// and the CRC-32 and sizes unless a data descriptor is used) is refused with a DataExpectation
// error naming the entry; a header that cannot be read with "Could not obtain local file offsets
// in multi disk cross disk ranges".
Result<int64_t, DownloadError> readDataStart(const archive::ZipFileInfo& entry, const std::string& archiveUrl,
                                             const LocalHeaders* headers);

}  // namespace vel::services::downloader
