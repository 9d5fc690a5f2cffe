#include <vel/archive/ZipExtract.h>

#include <vel/archive/ZlibStream.h>
#include <vel/archive/detail/LittleEndian.h>
#include <vel/fs/Filesystem.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vel::archive {

namespace {

constexpr uint64_t kChunk = 65536;
constexpr uint64_t kLocalHeaderSize = 30;

Err<std::string> fail(std::string text) { return makeError(std::move(text)); }

// Exactly size bytes, by as many reads as it takes.
bool readExactly(fs::IFileStream& stream, uint8_t* into, uint64_t size) {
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
                    if (info.uncompressedSize - written < block.size())
                        return fail(fmt::format("Invalid uncompressed size for fileName=[{}]", name));
                    if (!block.empty()) {
                        auto taken = sink(block);
                        if (taken.isError()) return taken;
                    }
                    written += block.size();
                    return makeOk();
                },
                true);
        std::vector<uint8_t> buffer(kChunk);
        for (uint64_t remaining = info.compressedSize; remaining != 0;) {
            const uint64_t chunk = std::min(remaining, kChunk);
            if (!readExactly(stream, buffer.data(), chunk))
                return fail(fmt::format("Failed to read archive fileName=[{}]", name));
            auto fed = inflater.write(buffer.data(), chunk);
            if (fed.isError()) return fed;
            remaining -= chunk;
        }
        auto finished = inflater.finish();
        if (finished.isError()) return finished;
        if (written != info.uncompressedSize)
            return fail(fmt::format("Failed to extract fileName=[{}], expectedSize=[{}], actualSize=[{}]", name,
                                    info.uncompressedSize, written));
        return makeOk();
    }
    if (info.compressionMethod == 0) {
        if (info.compressedSize != info.uncompressedSize)
            return fail(fmt::format("Invalid uncompressed size for fileName=[{}]", name));
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min(info.compressedSize, kChunk)));
        for (uint64_t remaining = info.compressedSize; remaining != 0;) {
            const uint64_t chunk = std::min(remaining, kChunk);
            if (!readExactly(stream, buffer.data(), chunk))
                return fail(fmt::format("Failed to read archive fileName=[{}]", name));
            auto taken = sink(std::span<const uint8_t>(buffer.data(), chunk));
            if (taken.isError()) return taken;
            remaining -= chunk;
        }
        return makeOk();
    }
    return fail(fmt::format("Unsupported compression method [{}] for fileName=[{}]", info.compressionMethod, name));
}

Result<void, std::string> extractArchiveFile(const std::string& archivePath, const ZipFileInfo& info,
                                             const ArchiveSink& sink) {
    const std::string& name = info.fileName;
    if (static_cast<int64_t>(info.offsetOfLocalHeader) < 0)
        return fail(fmt::format("Invalid local header offset for fileName=[{}]", name));
    auto header = readLocalFileRange(
            archivePath, FileOffsets{info.offsetOfLocalHeader, info.offsetOfLocalHeader + kLocalHeaderSize - 1});
    if (header.isError())
        return fail(fmt::format("Failed to read local header for fileName=[{}], error=[{}]", name,
                                header.peekErrorUnchecked().message));
    const ByteVec& local = header.peekUnchecked();
    if (detail::le32(local.data()) != kLocalFileHeaderSignature ||
        detail::le16(local.data() + 8) != info.compressionMethod || (detail::le16(local.data() + 6) & 1) != 0)
        return fail(fmt::format("Invalid or encrypted local header for fileName=[{}]", name));
    // Below 2^63 + 30 + 2 * 65535: no overflow.
    const uint64_t dataOffset = info.offsetOfLocalHeader + kLocalHeaderSize + detail::le16(local.data() + 26) +
                                detail::le16(local.data() + 28);

    auto opened = fs::openFile(archivePath, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (opened.isError())
        return fail(fmt::format("Failed to open archive fileName=[{}], error=[{}]", name, opened.peekErrorUnchecked()));
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();
    const uint64_t size = stream->size();
    if (static_cast<int64_t>(dataOffset) < 0 || dataOffset > size || size - dataOffset < info.compressedSize)
        return fail(fmt::format("Invalid archive data range for fileName=[{}]", name));
    auto seek = stream->setPosition(static_cast<int64_t>(dataOffset), fs::SeekFrom::Begin);
    if (seek.isError())
        return fail(fmt::format("Failed to seek to fileName=[{}], error=[{}]", name, seek.peekErrorUnchecked()));
    return inflateArchiveFile(*stream, info, sink);
}

}  // namespace vel::archive
