#pragma once

// The central directory of a zip archive, read through a byte-range reader so that local files
// and files on a content server (HTTP range requests) share the code. All integers little-endian.

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vel::archive {

using ByteVec = std::vector<uint8_t>;

// Inclusive: a 30-byte read at p is {p, p + 29}.
struct FileOffsets {
    uint64_t first = 0;
    uint64_t last = 0;
};

struct FileRangeError {
    enum Kind : int32_t { LocalFile = 1, RemoteRange = 2 };

    int32_t kind = LocalFile;
    std::string message;
    std::optional<int32_t> code;  // the file error number or the HTTP status, when known
};

// Called with (location, range); on success holds exactly the bytes of the range. May block; runs
// on the caller's thread, and must be safe to share when several directories are read at once.
using IORangeFn = std::function<Result<ByteVec, FileRangeError>(const std::string&, FileOffsets)>;

struct ZipDirectoryParams {
    std::string location;
    uint64_t fileSize = 0;
    uint64_t eocdSearchSize = 0;  // below 77 counts as 76
};

struct EndOfCentralDir {
    uint32_t diskWithCentralDirectory = 0;
    uint64_t entriesOnDisk = 0;
    uint64_t totalEntries = 0;
    uint64_t centralDirectorySize = 0;
    uint64_t centralDirectoryOffset = 0;
    std::string comment;
    // Directory offset + size + the bytes from the record used (plain or Zip64) to the comment's end.
    uint64_t archiveEnd = 0;
    // Window bytes after the comment.
    uint64_t trailingBytes = 0;
};

struct ZipCentralDirectoryBuffer {
    ByteVec bytes;  // a tail of the file holding the whole directory
    EndOfCentralDir endOfCentralDir;
    uint64_t centralDirectoryStart = 0;  // in bytes
};

struct ZipCentralDirectoryError {
    enum Code : int32_t { IoFailure = 1, ParseError = 2, EmptyZipFile = 3 };

    std::string message;
    int32_t code = 0;
};

struct ZipFileInfo {
    uint16_t compressionMethod = 0;
    uint16_t versionMadeBy = 0;
    uint16_t flags = 0;
    uint16_t diskNo = 0;
    uint32_t crc32 = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t internalAttributes = 0;
    uint32_t externalAttributes = 0;
    uint64_t offsetOfLocalHeader = UINT64_MAX;
    // Estimated from the neighbour's local header; exact only without data descriptors.
    uint64_t offsetOfFileData = UINT64_MAX;
    std::string fileName;  // bytes as stored
    std::string comment;
    ByteVec extraField;
};

// The fixed part of an entry's local header, with its name and extra field as far as they were
// read. The sizes are the Zip64 extra field's where the fixed fields hold 0xFFFFFFFF and the extra
// field was read.
struct LocalFileHeader {
    uint16_t flags = 0;
    uint16_t compressionMethod = 0;
    uint32_t crc32 = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    std::string fileName;    // empty unless the whole name was read
    bool sizesKnown = true;  // false: Zip64 sizes whose extra field was not read
};

struct ZipDirectoryResult {
    std::vector<ZipFileInfo> entries;
    uint16_t maxDiskNumber = 0;
    int32_t status = 0;  // 0, 2 (scan failed) or the buffer error's code
};

inline constexpr uint32_t kCentralDirectorySignature = 0x02014b50;
inline constexpr uint32_t kEndOfCentralDirSignature = 0x06054b50;
inline constexpr uint32_t kZip64EndOfCentralDirSignature = 0x06064b50;
inline constexpr uint32_t kLocalFileHeaderSignature = 0x04034b50;

// At most two reads: the tail window, then the front of the directory the window lacks.
Result<ZipCentralDirectoryBuffer, ZipCentralDirectoryError> getCentralDirectoryBuffer(const IORangeFn& read,
                                                                                      const ZipDirectoryParams& params);
ZipDirectoryResult parseCentralDirectory(const ByteVec& buffer, const EndOfCentralDir& endOfCentralDir, uint64_t start);
ZipDirectoryResult getCentralDirectory(const IORangeFn& read, const ZipDirectoryParams& params);
// params.location is a local path.
ZipDirectoryResult getCentralDirectory(const ZipDirectoryParams& params);

Result<ByteVec, FileRangeError> readLocalFileRange(const std::string& path, FileOffsets range);

Result<EndOfCentralDir, ZipCentralDirectoryError> parseEndOfCentralDir(const ByteVec& window);
// The record whose signature sits at offset; offset moves past it. The caller makes sure that the
// 46 fixed bytes lie inside the buffer.
ZipFileInfo extractZipFileInfo(const ByteVec& buffer, uint64_t& offset);
void applyZip64ExtraField(ZipFileInfo& entry);
void computeDataOffsets(std::vector<ZipFileInfo>& entries, uint64_t centralDirectoryOffset);

inline constexpr uint64_t kLocalFileHeaderSize = 30;
// Bit 3 of the flags: the CRC and sizes follow the data, the local header's fields may be 0.
inline constexpr uint16_t kDataDescriptorFlag = 0x0008;

// The local header at the start of bytes: its 30 fixed bytes, then as much of the name and extra
// field as bytes holds. Fails without the signature or with fewer than 30 bytes.
Result<LocalFileHeader, std::string> parseLocalFileHeader(const uint8_t* bytes, uint64_t size);
// Empty when the local header (its whole name read) agrees with the entry's central record: the name, the compression
// method and, unless a data descriptor is used, the CRC-32 and both sizes. Else the first field
// that differs, with both values.
std::optional<std::string> localHeaderMismatch(const LocalFileHeader& local, const ZipFileInfo& central);

bool isDirectory(const ZipFileInfo& entry);
bool isSymlink(const ZipFileInfo& entry);
// The mode an unpacked entry gets: the Unix mode of an archive made on a Unix host (the upper
// 16 bits of the external attributes, 0 included); else 0x41FF for an MS-DOS folder and 0x81FF
// for anything other.
uint32_t fileModeFromZipInfo(const ZipFileInfo& entry);

// "IoFailure", "ParseError", "EmptyZipFile"; empty for other codes.
std::string toString(int32_t code);

}  // namespace vel::archive
