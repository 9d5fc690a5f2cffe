#pragma once

// The local headers of an archive's entries, which give each entry's data start and must agree
// with its central record. A request per header costs a round trip per entry; headers that lie
// close together are read here with one range, the data between them included, and handed out
// from memory.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vel::services::downloader {

class LocalHeaders {
public:
    // Neighbouring headers share a read while the bytes between them stay below kMaxGap and the
    // read below kMaxRead: for small entries far fewer requests, for large ones a read each.
    static constexpr uint64_t kMaxGap = 65536;
    static constexpr uint64_t kMaxRead = 4 << 20;

    // Reads the fixed part and the name of every entry's local header from archiveUrl. A read
    // that fails is left out: its entries are read one at a time later, where the error is
    // reported for the entry.
    void prefetch(const std::vector<const archive::ZipFileInfo*>& entries, const std::string& archiveUrl);

    // The bytes [offset, offset + size) of the archive when a prefetched read holds them.
    const uint8_t* find(uint64_t offset, uint64_t size) const;

private:
    std::map<uint64_t, archive::ByteVec> mReads;  // by their first offset
};

// The data start of the entry from its local header, taken from headers when they hold it, else
// read from archiveUrl. A header that disagrees with the central record (name, compression method,
// and the CRC-32 and sizes unless a data descriptor is used) is refused with a DataExpectation
// error naming the entry; a header that cannot be read with "Could not obtain local file offsets
// in multi disk cross disk ranges".
Result<int64_t, DownloadError> readDataStart(const archive::ZipFileInfo& entry, const std::string& archiveUrl,
                                             const LocalHeaders* headers);

}  // namespace vel::services::downloader
