#pragma once

// Streams one entry of a local zip archive into a sink, stored or deflated, never past the size
// the central directory declares. The CRC-32 is the caller's to check.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/fs/FileStream.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vel::archive {

// Called on the caller's thread once per block (at most 64 KiB), in file order; the block is
// valid only during the call. An error aborts the extraction with that text.
using ArchiveSink = std::function<Result<void, std::string>(std::span<const uint8_t>)>;

Result<void, std::string> extractArchiveFile(const std::string& archivePath, const ZipFileInfo& info,
                                             const ArchiveSink& sink);
// The same from the archive at archivePath already open, archiveSize bytes long: a caller that
// extracts many entries opens it once. The stream's position is left anywhere.
Result<void, std::string> extractArchiveFile(const std::string& archivePath, fs::IFileStream& archive,
                                             uint64_t archiveSize, const ZipFileInfo& info, const ArchiveSink& sink);
// The stream stands at the entry's data.
Result<void, std::string> inflateArchiveFile(fs::IFileStream& stream, const ZipFileInfo& info, const ArchiveSink& sink);

}  // namespace vel::archive
