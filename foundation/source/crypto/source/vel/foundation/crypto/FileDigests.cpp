#include <vel/foundation/crypto/FileDigests.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>
#include <vel/fs/Filesystem.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace vel::foundation {

namespace {

constexpr size_t kChunkSize = 65536;

}  // namespace

Result<void, std::string> readContentFile(const fs::Path& path, const ContentChunkFn& onChunk) {
    auto opened = fs::openFile(path, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (opened.isError()) return makeError(std::string("Failed to open content file"));
    const std::unique_ptr<fs::IFileStream> stream = opened.unwrapUnchecked();

    // Not zeroed: a file of a few bytes pays for no more than it reads.
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunkSize]);
    for (;;) {
        const std::optional<uint64_t> got = stream->read(std::span<uint8_t>(buffer.get(), kChunkSize));
        // A failed read counts as all bits set, as the stream's own failure value does.
        const uint64_t count = got.value_or(~uint64_t{0});
        if (count == 0) return makeOk();
        if (count > kChunkSize) return makeError(fmt::format("Failed to read content file[{}]", count));
        Result<void, std::string> handled = onChunk(std::span<const uint8_t>(buffer.get(), count));
        if (handled.isError()) return handled;
    }
}

Result<uint32_t, std::string> crc32File(const fs::Path& path, const std::function<bool()>& shouldContinue) {
    uint32_t crc = 0;
    auto read = readContentFile(path, [&](std::span<const uint8_t> chunk) -> Result<void, std::string> {
        crc = crc32(crc, chunk.data(), chunk.size());
        if (!shouldContinue()) return makeError(std::string("Canceled"));
        return makeOk();
    });
    if (read.isError()) return makeError(read.unwrapErrorUnchecked());
    return makeOk(crc);
}

std::string md5File(const std::string& path) {
    TolmPiecewiseHasher hasher(HashType::MD5);
    auto read = readContentFile(fs::Path(path), [&](std::span<const uint8_t> chunk) -> Result<void, std::string> {
        hasher.update(chunk.data(), chunk.size());
        return makeOk();
    });
    if (read.isError()) return {};
    const std::vector<uint8_t> digest = hasher.finalize();
    return std::string(digest.begin(), digest.end());
}

}  // namespace vel::foundation
