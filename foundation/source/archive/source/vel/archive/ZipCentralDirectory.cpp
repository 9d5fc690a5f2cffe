/*
 * Builds the entry list of a zip archive from its end, fetching byte ranges through a
 * caller-supplied reader, with at most two reads per archive. getCentralDirectoryBuffer reads a
 * tail window, has parseEndOfCentralDir locate the directory from it, and fetches the missing
 * front if the directory starts earlier. parseCentralDirectory then walks the records and, once
 * all are known, derives where each entry's data starts. getCentralDirectory joins these steps and
 * turns an error into a status code, with 0 for success. Separate helpers check an entry's local
 * header against its central record and interpret its attributes.
 */
#include <vel/archive/ZipCentralDirectory.h>

#include <vel/archive/detail/LittleEndian.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>

namespace vel::archive {

namespace {

using detail::le16;
using detail::le32;
using detail::le64;

constexpr uint64_t kMinimumWindow = 76;
// This and the two sizes below count only the fixed part of a record; names, extra fields and
// comments come on top.
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kZip64EndRecordSize = 56;
constexpr uint64_t kCentralRecordSize = 46;
// A Zip64 end record and its locator may sit between the directory and the window.
constexpr uint64_t kZip64Trailer = 76;

Err<ZipCentralDirectoryError> parseError(std::string message) {
    return makeError(ZipCentralDirectoryError{std::move(message), ZipCentralDirectoryError::ParseError});
}

Err<ZipCentralDirectoryError> ioError(std::string message) {
    return makeError(ZipCentralDirectoryError{std::move(message), ZipCentralDirectoryError::IoFailure});
}

// The highest position holding the signature, the window's first byte included: an archive that
// is nothing but its end record must still be found.
std::optional<uint64_t> findBackwards(const ByteVec& window, uint32_t signature) {
    // Keeps the unsigned size() - 4 below from wrapping to a huge position.
    if (window.size() < 4) return std::nullopt;
    for (uint64_t pos = window.size() - 4;; --pos) {
        if (le32(window.data() + pos) == signature) return pos;
        if (pos == 0) return std::nullopt;
    }
}

// Subtracting from the size instead of adding to the offset keeps a huge offset from wrapping
// round and passing the bounds test.
bool signatureAt(const ByteVec& buffer, uint64_t offset, uint32_t signature) {
    return offset <= buffer.size() && buffer.size() - offset >= 4 && le32(buffer.data() + offset) == signature;
}

}  // namespace

// The window must reach to the end of the file, and positions in here are relative to its start.
// The directory's offset and size are only reported; whether they fit the file is checked by
// getCentralDirectoryBuffer, which knows the file size.
Result<EndOfCentralDir, ZipCentralDirectoryError> parseEndOfCentralDir(const ByteVec& window) {
    constexpr const char* kNotFound = "Zip eocd signature not found in buffer";
    const uint64_t size = window.size();
    if (size < 5) return parseError(kNotFound);
    const auto hit = findBackwards(window, kEndOfCentralDirSignature);
    if (!hit) return parseError(kNotFound);
    const uint64_t plain = *hit;
    if (size - plain < 20) return parseError(kNotFound);
    // With 20 or 21 bytes left the two-byte comment length at offset 20 is incomplete, so it must
    // not be read.
    if (size - plain < kEndRecordSize) return parseError("Zip eocd comment size invalid");
    const uint8_t* record = window.data() + plain;
    const uint64_t commentLength = le16(record + 20);
    // The comment has to fit, but it need not reach the end of the window; what follows it is
    // counted in trailingBytes.
    if (size - plain - kEndRecordSize < commentLength) return parseError("Zip eocd comment size invalid");

    EndOfCentralDir end;
    end.diskWithCentralDirectory = le16(record + 6);
    end.entriesOnDisk = le16(record + 8);
    end.totalEntries = le16(record + 10);
    end.centralDirectorySize = le32(record + 12);
    end.centralDirectoryOffset = le32(record + 16);
    end.comment.assign(reinterpret_cast<const char*>(record + kEndRecordSize), commentLength);

    uint64_t used = plain;
    if (end.centralDirectoryOffset == 0xFFFFFFFF) {
        const auto zip64 = findBackwards(window, kZip64EndOfCentralDirSignature);
        // A hit after the plain record (inside its comment) is no Zip64 record: the distance to the
        // comment's end would be negative.
        if (!zip64 || size - *zip64 < kZip64EndRecordSize || *zip64 + kZip64EndRecordSize > plain)
            return parseError("Zip64 eocd Signature not found in buffer");
        // The disk number, counts, size and offset are all replaced by the wider Zip64 values,
        // while the comment still comes from the plain record.
        const uint8_t* record64 = window.data() + *zip64;
        end.diskWithCentralDirectory = le32(record64 + 20);
        end.entriesOnDisk = le64(record64 + 24);
        end.totalEntries = le64(record64 + 32);
        end.centralDirectorySize = le64(record64 + 40);
        end.centralDirectoryOffset = le64(record64 + 48);
        used = *zip64;
    }

    // The distance runs from the start of the record used to the end of the comment. Without Zip64
    // and comment it is 22, so a directory at 1000 of size 200 gives an archiveEnd of 1222. With a
    // Zip64 record of 56 bytes and its 20-byte locator in front it is 98, giving 1298.
    const uint64_t commentEnd = plain + kEndRecordSize + commentLength;
    const uint64_t distance = commentEnd - used;
    uint64_t directoryEnd = 0;
    // Both values come from the file and may be any 64-bit number. Rejecting overflow here is what
    // lets getCentralDirectoryBuffer add offset and size without wrapping.
    if (__builtin_add_overflow(end.centralDirectoryOffset, end.centralDirectorySize, &directoryEnd) ||
        __builtin_add_overflow(directoryEnd, distance, &end.archiveEnd))
        return parseError(fmt::format("Zip eocd directory offset [{}] and size [{}] overflow",
                                      end.centralDirectoryOffset, end.centralDirectorySize));
    end.trailingBytes = size - commentEnd;
    return makeOk(std::move(end));
}

Result<ZipCentralDirectoryBuffer, ZipCentralDirectoryError> getCentralDirectoryBuffer(
        const IORangeFn& read, const ZipDirectoryParams& params) {
    const uint64_t fileSize = params.fileSize;
    if (fileSize == 0) return ioError("Empty file");
    // Sizes up to 76 are raised to 76; from 77 on the caller's value is used.
    const uint64_t window = params.eocdSearchSize < 77 ? kMinimumWindow : params.eocdSearchSize;
    const uint64_t first = fileSize > window ? fileSize - window : 0;
    // Both ends of a range are inclusive. A file of 1000 bytes with a window of 76 is read from
    // 924 to 999.
    auto tail = read(params.location, FileOffsets{first, fileSize - 1});
    if (tail.isError()) return ioError(fmt::format("Zip Io failure. {}", tail.peekErrorUnchecked().message));
    ByteVec bytes = tail.unwrapUnchecked();
    const uint64_t n = bytes.size();
    // Later positions are computed as fileSize - n, so a short read would shift every one of them.
    if (n != fileSize - first)
        return ioError(fmt::format("Zip Io failure. {} bytes read for a range of {}", n, fileSize - first));

    auto parsed = parseEndOfCentralDir(bytes);
    if (parsed.isError()) return makeError(parsed.unwrapErrorUnchecked());
    EndOfCentralDir end = parsed.unwrapUnchecked();
    const uint64_t offset = end.centralDirectoryOffset;
    const uint64_t directorySize = end.centralDirectorySize;

    if (offset > fileSize) {
        std::string message =
                fmt::format("Zip signature location [{}] greater than file size = [{}]", offset, fileSize);
        VEL_LOG(ERROR, "{}", message);
        return parseError(std::move(message));
    }
    // The directory ends where the record we used begins, or earlier (bytes before the archive).
    const uint64_t recordPosition = fileSize - end.trailingBytes - (end.archiveEnd - offset - directorySize);
    // recordPosition turns the distance inside archiveEnd back into a file position. For a
    // 1222-byte file with the directory at 1000 and size 200 it is 1222 - 0 - 22 = 1200, and the
    // directory ending at exactly 1200 is accepted.
    if (offset + directorySize > recordPosition) {
        std::string message =
                fmt::format("Zip central directory [offset {}, size {}] does not end before its end record at [{}]",
                            offset, directorySize, recordPosition);
        VEL_LOG(ERROR, "{}", message);
        return parseError(std::move(message));
    }

    // The tail already holds the whole directory, so no second read is needed. With a 1222-byte
    // file, a window of 300 and the directory at 1000, the window begins at 922 and start is 78.
    if (offset >= fileSize - n) {
        const uint64_t start = offset + n - fileSize;
        return makeOk(ZipCentralDirectoryBuffer{std::move(bytes), std::move(end), start});
    }

    // A small bogus offset would otherwise fetch most of a remote archive.
    const uint64_t missing = fileSize - n - offset;
    // The end record lies in the window, so the part in front of it can hold no more than the
    // directory and a Zip64 trailer. A directory of 200 bytes allows up to 276 missing bytes.
    if (missing > directorySize + kZip64Trailer) {
        std::string message = fmt::format(
                "Zip central directory at [{}] lies [{}] bytes before the search window, more than its size [{}]",
                offset, missing, directorySize);
        VEL_LOG(ERROR, "{}", message);
        return parseError(std::move(message));
    }
    // The range stops one byte before the window, so the two pieces join without gap or overlap:
    // with a 1222-byte file, a 76-byte window and the directory at 1000, it covers 1000 to 1145,
    // which is 146 bytes.
    auto front = read(params.location, FileOffsets{offset, fileSize - n - 1});
    if (front.isError())
        return ioError(fmt::format("Zip IO could not obtain extended central directory buffer. {}",
                                   front.peekErrorUnchecked().message));
    ByteVec all = front.unwrapUnchecked();
    if (all.size() != missing)
        return ioError(
                fmt::format("Zip IO could not obtain extended central directory buffer. {} bytes read "
                            "for a range of {}",
                            all.size(), missing));
    // The joined buffer begins with the directory itself, hence the start of 0 returned with it.
    all.insert(all.end(), bytes.begin(), bytes.end());
    return makeOk(ZipCentralDirectoryBuffer{std::move(all), std::move(end), 0});
}

// The caller must have made sure that a whole fixed record of 46 bytes lies at offset, as these
// reads are not checked. On return offset is the position after the record, where the next one is
// expected.
ZipFileInfo extractZipFileInfo(const ByteVec& buffer, uint64_t& offset) {
    const uint8_t* r = buffer.data() + offset;
    ZipFileInfo info;
    info.versionMadeBy = le16(r + 4);
    info.flags = le16(r + 8);
    info.compressionMethod = le16(r + 10);
    info.crc32 = le32(r + 16);
    info.compressedSize = le32(r + 20);
    info.uncompressedSize = le32(r + 24);
    const uint64_t nameLength = le16(r + 28);
    const uint64_t extraLength = le16(r + 30);
    const uint64_t commentLength = le16(r + 32);
    info.diskNo = le16(r + 34);
    info.internalAttributes = le16(r + 36);
    info.externalAttributes = le32(r + 38);
    info.offsetOfLocalHeader = le32(r + 42);

    const uint64_t strings = offset + kCentralRecordSize;
    // The three lengths are 16-bit, so the sum cannot overflow. Reaching the buffer's end exactly
    // is refused as well, because an end record still has to follow the directory.
    if (strings + nameLength + extraLength + commentLength >= buffer.size()) {
        VEL_LOG(ERROR, "Attempted to scan zip info strings outside the range of the buffer size at offset: {}",
                strings);
        // The entry goes back with its fixed fields but without name, extra field or comment, and
        // the offset leaves nothing more to scan in the buffer.
        offset = buffer.size();
        return info;
    }
    const char* text = reinterpret_cast<const char*>(buffer.data() + strings);
    info.fileName.assign(text, nameLength);
    info.extraField.assign(buffer.begin() + static_cast<ptrdiff_t>(strings + nameLength),
                           buffer.begin() + static_cast<ptrdiff_t>(strings + nameLength + extraLength));
    info.comment.assign(text + nameLength + extraLength, commentLength);
    offset = strings + nameLength + extraLength + commentLength;
    // Has to come after extraField is filled, since the wide values are read from there.
    applyZip64ExtraField(info);
    return info;
}

// The extra field is a chain of blocks, each with a two-byte id, a two-byte length and its
// payload. Blocks with other ids are stepped over, and the first one with id 1 ends the search.
void applyZip64ExtraField(ZipFileInfo& entry) {
    const ByteVec& extra = entry.extraField;
    const uint64_t size = extra.size();
    uint64_t block = 0;
    while (block + 4 <= size) {
        const uint16_t id = le16(extra.data() + block);
        const uint16_t length = le16(extra.data() + block + 2);
        if (id != 0x0001) {
            block += 4 + static_cast<uint64_t>(length);
            continue;
        }
        uint64_t cursor = block + 4;
        // A wide value is present only for a field that is saturated in the record, so the cursor
        // moves only when one is taken. If just compressedSize is 0xFFFFFFFF, the first eight
        // bytes of the payload belong to it and not to uncompressedSize. The order of the three
        // calls below is therefore fixed.
        auto take = [&](uint64_t& field) {
            if (field != 0xFFFFFFFF || cursor + 8 > size) return;
            field = le64(extra.data() + cursor);
            cursor += 8;
        };
        take(entry.uncompressedSize);
        take(entry.compressedSize);
        take(entry.offsetOfLocalHeader);
        return;
    }
}

// Works backwards from what follows an entry, which avoids reading its local header: with the next
// header at 500 and a compressed size of 120, the data starts at 380. This relies on entries being
// listed in file order with nothing between the data and the next header. Neighbours on different
// disks are left alone, as their offsets do not count from the same place. For the last entry the
// directory takes the place of the next header.
void computeDataOffsets(std::vector<ZipFileInfo>& entries, uint64_t centralDirectoryOffset) {
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        if (entries[i].diskNo == entries[i + 1].diskNo)
            entries[i].offsetOfFileData = entries[i + 1].offsetOfLocalHeader - entries[i].compressedSize;
    }
    if (!entries.empty() && centralDirectoryOffset != 0)
        entries.back().offsetOfFileData = centralDirectoryOffset - entries.back().compressedSize;
}

ZipDirectoryResult parseCentralDirectory(const ByteVec& buffer, const EndOfCentralDir& endOfCentralDir,
                                         uint64_t start) {
    ZipDirectoryResult result;
    // The count is a hint from the file: never reserve more than the buffer could hold.
    result.entries.reserve(
            static_cast<size_t>(std::min<uint64_t>(endOfCentralDir.totalEntries, buffer.size() / kCentralRecordSize)));
    // The last offset at which a fixed record still fits into the directory: start 0 and size 200
    // give 154. The walk is bounded by this and not by the entry count the file claims.
    const uint64_t limit = start + endOfCentralDir.centralDirectorySize - kCentralRecordSize;
    uint64_t offset = start;
    // A directory too small for one record has none, also when start is 0 and the limit wraps.
    if (endOfCentralDir.centralDirectorySize >= kCentralRecordSize && limit >= start) {
        while (offset <= limit) {
            if (!signatureAt(buffer, offset, kCentralDirectorySignature)) {
                std::optional<uint64_t> found;
                if (offset >= 8 && offset + 8 <= buffer.size()) {
                    // Looks for a signature a few bytes off, forwards first and then back: at 300
                    // it tries 304 down to 301, then 299 down to 293. Offsets below 8 are excluded
                    // so that going back 7 cannot pass zero. A record is at least 46 bytes long,
                    // so stepping back never returns to the one just read.
                    for (const int shift : {4, 3, 2, 1, -1, -2, -3, -4, -5, -6, -7}) {
                        const uint64_t candidate = offset + static_cast<uint64_t>(static_cast<int64_t>(shift));
                        if (signatureAt(buffer, candidate, kCentralDirectorySignature)) {
                            found = candidate;
                            break;
                        }
                    }
                }
                if (!found) {
                    VEL_LOG(ERROR,
                            "The zip directory scanner got a bad offset at [{}] and did not recover, this may "
                            "indicate a corrupt file",
                            offset);
                    // Entries gathered so far are dropped, so the caller never gets a partial list
                    // from a failed scan.
                    return ZipDirectoryResult{{}, 0, 2};
                }
                offset = *found;
                VEL_LOG(WARN, "Zip directory scanner was off signature but recovered at offset: {}", offset);
            }
            // The signature test vouches for four bytes only, while extractZipFileInfo reads 46.
            // The subtraction cannot wrap, because that test also placed offset inside the buffer.
            if (buffer.size() - offset < kCentralRecordSize) {
                VEL_LOG(ERROR,
                        "The zip directory scanner got a bad offset at [{}] and did not recover, this may indicate a "
                        "corrupt file",
                        offset);
                return ZipDirectoryResult{{}, 0, 2};
            }
            ZipFileInfo info = extractZipFileInfo(buffer, offset);
            result.maxDiskNumber = std::max(result.maxDiskNumber, info.diskNo);
            result.entries.push_back(std::move(info));
        }
    }
    // Must wait for the full list, because each entry's data offset depends on the entry after it.
    computeDataOffsets(result.entries, endOfCentralDir.centralDirectoryOffset);
    result.status = 0;
    return result;
}

ZipDirectoryResult getCentralDirectory(const IORangeFn& read, const ZipDirectoryParams& params) {
    auto buffer = getCentralDirectoryBuffer(read, params);
    if (buffer.isError()) return ZipDirectoryResult{{}, 0, buffer.peekErrorUnchecked().code};
    const ZipCentralDirectoryBuffer& found = buffer.peekUnchecked();
    return parseCentralDirectory(found.bytes, found.endOfCentralDir, found.centralDirectoryStart);
}

ZipDirectoryResult getCentralDirectory(const ZipDirectoryParams& params) {
    return getCentralDirectory(readLocalFileRange, params);
}

Result<ByteVec, FileRangeError> readLocalFileRange(const std::string& path, FileOffsets range) {
    auto bytes = foundation::file::readFileRange(path, range.first, range.last);
    if (bytes.isOk()) return makeOk(bytes.unwrapUnchecked());
    foundation::file::ReadRangeError error = bytes.unwrapErrorUnchecked();
    return makeError(FileRangeError{FileRangeError::LocalFile, std::move(error.message), error.errorCode});
}

// Accepts a buffer that ends before the name or the extra field. The name then stays empty while
// nameLength is still set, and saturated sizes are reported through sizesKnown.
Result<LocalFileHeader, std::string> parseLocalFileHeader(const uint8_t* bytes, uint64_t size) {
    if (size < kLocalFileHeaderSize) {
        return makeError(fmt::format("{} bytes are too few for a local header", size));
    }
    if (le32(bytes) != kLocalFileHeaderSignature) {
        return makeError(std::string("no local header signature"));
    }
    LocalFileHeader header;
    header.flags = le16(bytes + 6);
    header.compressionMethod = le16(bytes + 8);
    header.crc32 = le32(bytes + 14);
    header.compressedSize = le32(bytes + 18);
    header.uncompressedSize = le32(bytes + 22);
    header.nameLength = le16(bytes + 26);
    header.extraLength = le16(bytes + 28);
    const uint64_t nameEnd = kLocalFileHeaderSize + header.nameLength;
    if (size >= nameEnd) {
        header.fileName.assign(reinterpret_cast<const char*>(bytes + kLocalFileHeaderSize), header.nameLength);
    }
    if (header.compressedSize != 0xFFFFFFFF && header.uncompressedSize != 0xFFFFFFFF) {
        return makeOk(std::move(header));
    }
    // A local Zip64 field holds both sizes, the uncompressed one first.
    header.sizesKnown = false;
    const uint64_t extraEnd = nameEnd + header.extraLength;
    if (size < extraEnd) {
        return makeOk(std::move(header));
    }
    for (uint64_t block = nameEnd; block + 4 <= extraEnd;) {
        const uint16_t id = le16(bytes + block);
        const uint64_t length = le16(bytes + block + 2);
        // Unlike in the central directory, both sizes are taken together, so a block with fewer
        // than 16 bytes is skipped and the search goes on.
        if (id == 0x0001 && length >= 16 && block + 4 + 16 <= extraEnd) {
            header.uncompressedSize = le64(bytes + block + 4);
            header.compressedSize = le64(bytes + block + 12);
            header.sizesKnown = true;
            break;
        }
        block += 4 + length;
    }
    return makeOk(std::move(header));
}

// Returns the first difference as text, or nothing when the headers agree.
std::optional<std::string> localHeaderMismatch(const LocalFileHeader& local, const ZipFileInfo& central) {
    // The length is compared too, because a cut buffer leaves the local name empty, which would
    // otherwise match an empty central name.
    if (local.nameLength != central.fileName.size() || local.fileName != central.fileName) {
        return fmt::format("the name is [{}] in the local header", local.fileName);
    }
    if (local.compressionMethod != central.compressionMethod) {
        return fmt::format("the compression method is {} in the local header and {} in the central directory",
                           local.compressionMethod, central.compressionMethod);
    }
    // With this flag the CRC and sizes may follow the data instead of standing in the local
    // header, so there is nothing reliable to compare below.
    if ((local.flags & kDataDescriptorFlag) != 0) {
        return std::nullopt;
    }
    if (local.crc32 != central.crc32) {
        return fmt::format("the CRC-32 is {:08x} in the local header and {:08x} in the central directory", local.crc32,
                           central.crc32);
    }
    // Must precede the size comparisons, as at least one size is still the 0xFFFFFFFF marker.
    if (!local.sizesKnown) {
        return std::string("the local header's Zip64 sizes are missing");
    }
    if (local.compressedSize != central.compressedSize) {
        return fmt::format("the compressed size is {} in the local header and {} in the central directory",
                           local.compressedSize, central.compressedSize);
    }
    if (local.uncompressedSize != central.uncompressedSize) {
        return fmt::format("the uncompressed size is {} in the local header and {} in the central directory",
                           local.uncompressedSize, central.uncompressedSize);
    }
    return std::nullopt;
}

// Any one sign is enough: a trailing slash, the DOS directory bit, or the Unix file type in the
// top four bits. Mode 0755 on a directory is stored as 0x41ED0000, which masks to 0x40000000.
bool isDirectory(const ZipFileInfo& entry) {
    return (!entry.fileName.empty() && entry.fileName.back() == '/') || (entry.externalAttributes & 0x10) != 0 ||
           (entry.externalAttributes & 0xF0000000u) == 0x40000000u;
}

bool isSymlink(const ZipFileInfo& entry) { return (entry.externalAttributes & 0xF0000000u) == 0xA0000000u; }

// The high byte of versionMadeBy names the host system. For Unix the mode is the upper half of the
// attributes: 0x81A40000 gives 0x81A4, a regular file with 0644. Below 256 the host is DOS, where
// the directory bit selects a directory with 0777; whatever remains becomes a regular file with
// 0777.
uint32_t fileModeFromZipInfo(const ZipFileInfo& entry) {
    constexpr uint16_t kHostUnix = 3;
    if ((entry.versionMadeBy >> 8) == kHostUnix) return entry.externalAttributes >> 16;
    if (entry.versionMadeBy < 256 && (entry.externalAttributes & 0x10) != 0) return 0x41FF;
    return 0x81FF;
}

std::string toString(int32_t code) {
    switch (code) {
    case ZipCentralDirectoryError::IoFailure: return "IoFailure";
    case ZipCentralDirectoryError::ParseError: return "ParseError";
    case ZipCentralDirectoryError::EmptyZipFile: return "EmptyZipFile";
    default: return {};
    }
}

}  // namespace vel::archive
