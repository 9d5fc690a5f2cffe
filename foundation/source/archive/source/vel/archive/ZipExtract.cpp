/*
 * Turns one central directory record into the entry's bytes. The overload that takes a path opens
 * the archive and hands the stream to the other, which checks the local header against the record
 * and the archive's size, then seeks to the data. From there inflateArchiveFile reads 64 KiB
 * chunks and passes them straight to the sink when stored, or through a ZlibStream when deflated.
 * The stream's position links these steps, so nothing else may move it during a call. Every
 * failure comes back as text that names the entry, and blocks already given to the sink are not
 * taken back.
 */
#include <vel/archive/ZipExtract.h>

#include <vel/archive/ZlibStream.h>
#include <vel/archive/detail/LittleEndian.h>
#include <vel/fs/Filesystem.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace vel::archive {

namespace {

constexpr uint64_t kChunk = 65536;
constexpr uint64_t kLocalHeaderSize = 30;

Err<std::string> fail(std::string text) { return makeError(std::move(text)); }

// Exactly size bytes, by as many reads as it takes.
bool readExactly(fs::IFileStream& stream, uint8_t* into, uint64_t size) {
    // A stream may return fewer bytes than asked, so the loop asks again for the rest. A read of
    // nothing before size is reached counts as failure, while size 0 succeeds without a read.
    for (uint64_t got = 0; got < size;) {
        const auto n = stream.read(std::span<uint8_t>(into + got, size - got));
        if (!n || *n == 0 || *n > size - got) return false;
        got += *n;
    }
    return true;
}

}  // namespace

Result<void, std::string> inflateArchiveFile(fs::IFileStream& stream, const ZipFileInfo& info,
                                             const ArchiveSink& sink) {
    const std::string& name = info.fileName;
    if (info.compressionMethod == 8) {
        uint64_t written = 0;
        ZlibStream inflater(
                CompressionFormat::RawDeflate,
                [&](std::span<const uint8_t> block) -> Result<void, std::string> {
                    // written stays at or below the declared size, so the subtraction cannot wrap.
                    // The test comes before the sink call, so a block that goes too far is not
                    // handed on: with 100000 bytes declared and 65536 written, a block of 40000 is
                    // refused because only 34464 are left.
                    if (info.uncompressedSize - written < block.size())
                        return fail(fmt::format("Invalid uncompressed size for fileName=[{}]", name));
                    // finish() may hand over an empty last block, which the sink is spared.
                    if (!block.empty()) {
                        auto taken = sink(block);
                        if (taken.isError()) return taken;
                    }
                    written += block.size();
                    return makeOk();
                },
                true);
        // Not zeroed: every byte handed on was read first.
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::min(info.compressedSize, kChunk)]);
        // The last chunk is the short one: 150000 compressed bytes are read as 65536, 65536 and
        // 18928.
        for (uint64_t remaining = info.compressedSize; remaining != 0;) {
            const uint64_t chunk = std::min(remaining, kChunk);
            if (!readExactly(stream, buffer.get(), chunk))
                return fail(fmt::format("Failed to read archive fileName=[{}]", name));
            auto fed = inflater.write(buffer.get(), chunk);
            if (fed.isError()) return fed;
            remaining -= chunk;
        }
        // write() passes on full blocks only, so the last part of the output, and the whole of a
        // small entry, reaches the sink here.
        auto finished = inflater.finish();
        if (finished.isError()) return finished;
        // Only a stream that came out too short can get this far; one too long has already failed
        // in the lambda.
        if (written != info.uncompressedSize)
            return fail(fmt::format("Failed to extract fileName=[{}], expectedSize=[{}], actualSize=[{}]", name,
                                    info.uncompressedSize, written));
        return makeOk();
    }
    if (info.compressionMethod == 0) {
        // Stored data is its own output, so equal sizes let the loop below count compressed bytes
        // and still deliver exactly the declared size.
        if (info.compressedSize != info.uncompressedSize)
            return fail(fmt::format("Invalid uncompressed size for fileName=[{}]", name));
        const std::unique_ptr<uint8_t[]> buffer(new uint8_t[std::min(info.compressedSize, kChunk)]);
        for (uint64_t remaining = info.compressedSize; remaining != 0;) {
            const uint64_t chunk = std::min(remaining, kChunk);
            if (!readExactly(stream, buffer.get(), chunk))
                return fail(fmt::format("Failed to read archive fileName=[{}]", name));
            auto taken = sink(std::span<const uint8_t>(buffer.get(), chunk));
            if (taken.isError()) return taken;
            remaining -= chunk;
        }
        return makeOk();
    }
    return fail(fmt::format("Unsupported compression method [{}] for fileName=[{}]", info.compressionMethod, name));
}

Result<void, std::string> extractArchiveFile(const std::string& archivePath, fs::IFileStream& archive,
                                             uint64_t archiveSize, const ZipFileInfo& info, const ArchiveSink& sink) {
    const std::string& name = info.fileName;
    // setPosition takes a signed offset, so values from 2^63 up are refused. That includes the
    // UINT64_MAX a ZipFileInfo starts with, and it keeps first + 29 below from wrapping.
    if (static_cast<int64_t>(info.offsetOfLocalHeader) < 0)
        return fail(fmt::format("Invalid local header offset for fileName=[{}]", name));
    const auto headerFailed = [&](const std::string& error) {
        return fail(fmt::format("Failed to read local header for fileName=[{}], error=[{}]", name, error));
    };
    // last is inclusive: a header at 100 ends at 129 and needs an archive of at least 130 bytes.
    const uint64_t first = info.offsetOfLocalHeader, last = first + kLocalHeaderSize - 1;
    if (first >= archiveSize || last >= archiveSize)
        return headerFailed(
                fmt::format("byte range [{}-{}] exceeds file [{}] size [{}]", first, last, archivePath, archiveSize));
    if (auto seek = archive.setPosition(static_cast<int64_t>(first), fs::SeekFrom::Begin); seek.isError())
        return headerFailed(fmt::format("failed to seek file [{}] to position [{}], errorCode=[{}]", archivePath, first,
                                        seek.peekErrorUnchecked()));
    uint8_t local[kLocalHeaderSize];
    if (!readExactly(archive, local, kLocalHeaderSize))
        return headerFailed(fmt::format("failed to read [{}] bytes from file [{}] at position [{}]", kLocalHeaderSize,
                                        archivePath, first));
    // Offset 6 holds the flags, whose bit 0 marks an encrypted entry, and offset 8 the compression
    // method. The method must match the central record because that record picks the decoder.
    if (detail::le32(local) != kLocalFileHeaderSignature || detail::le16(local + 8) != info.compressionMethod ||
        (detail::le16(local + 6) & 1) != 0)
        return fail(fmt::format("Invalid or encrypted local header for fileName=[{}]", name));
    // Below 2^63 + 30 + 2 * 65535: no overflow.
    const uint64_t dataOffset = first + kLocalHeaderSize + detail::le16(local + 26) + detail::le16(local + 28);
    // The name and extra field lengths come from the local header, as its extra field may differ
    // in length from the central one. dataOffset is compared with archiveSize first, since the
    // subtraction after it would wrap otherwise.
    if (static_cast<int64_t>(dataOffset) < 0 || dataOffset > archiveSize ||
        archiveSize - dataOffset < info.compressedSize)
        return fail(fmt::format("Invalid archive data range for fileName=[{}]", name));
    auto seek = archive.setPosition(static_cast<int64_t>(dataOffset), fs::SeekFrom::Begin);
    if (seek.isError())
        return fail(fmt::format("Failed to seek to fileName=[{}], error=[{}]", name, seek.peekErrorUnchecked()));
    return inflateArchiveFile(archive, info, sink);
}

Result<void, std::string> extractArchiveFile(const std::string& archivePath, const ZipFileInfo& info,
                                             const ArchiveSink& sink) {
    // Tested before the open, so that a bad offset is reported as such even when the file cannot
    // be opened.
    if (static_cast<int64_t>(info.offsetOfLocalHeader) < 0)
        return fail(fmt::format("Invalid local header offset for fileName=[{}]", info.fileName));
    auto opened = fs::openFile(archivePath, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (opened.isError())
        return fail(
                fmt::format("Failed to read local header for fileName=[{}], error=[failed to open file [{}], "
                            "errorCode=[{}]]",
                            info.fileName, archivePath, opened.peekErrorUnchecked()));
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();
    return extractArchiveFile(archivePath, *stream, stream->size(), info, sink);
}

}  // namespace vel::archive
