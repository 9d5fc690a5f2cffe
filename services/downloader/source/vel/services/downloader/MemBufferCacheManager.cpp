#include <vel/services/downloader/MemBufferCacheManager.h>

#include <vel/foundation/crypto/Digests.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/downloader/SyncFolder.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/FileStream.h>

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

namespace vel::services::downloader {

namespace {

using Quarn::IO::FileStream;

constexpr std::string_view kTrailerMagic = "QMBCACHE";
// A save writes here first, beside the cache file.
constexpr std::string_view kTempSuffix = ".tmp";

uint64_t trailerSize(size_t bufferCount) { return kTrailerMagic.size() + 8 + 8 + 4 * uint64_t(bufferCount) + 4; }

void putLe(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

uint64_t getLe(std::string_view in, size_t offset, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= uint64_t(static_cast<uint8_t>(in[offset + i])) << (8 * i);
    }
    return value;
}

uint32_t crcOf(const void* data, size_t size) { return foundation::crc32(0, data, size); }

// Read returns what one read(2) gave; a buffer may take several.
bool readFully(FileStream& stream, void* data, uint64_t size) {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        const uint64_t n = stream.Read(out, size);
        if (n == 0 || n == Quarn::IO::kSizeError) {
            return false;
        }
        out += n;
        size -= n;
    }
    return true;
}

void removeFile(const std::string& path) { (void)fs::remove(fs::Path(std::filesystem::path(path))); }

}  // namespace

MemBufferCacheManager::MemBufferCacheManager(const std::string& folder, const MemBufferCacheConfig& config) {
    if (config.bufferCount * config.bufferSize == 0) {
        return;
    }
    mCacheFilePath = fs::joinPath(folder, config.fileName);
    mBuffers.reserve(config.bufferCount);
    for (uint64_t i = 0; i < config.bufferCount; ++i) {
        mBuffers.emplace_back(config.bufferSize);
    }
}

Result<void, std::string> MemBufferCacheManager::saveToDisk() const {
    if (!mCacheFilePath) {
        return makeOk();
    }
    const std::string& path = *mCacheFilePath;
    const std::string tempPath = path + std::string(kTempSuffix);

    Result<void, std::string> written = [&]() -> Result<void, std::string> {
        FileStream stream(tempPath.c_str());
        if (!stream.Open(FileStream::kAccessFlagWrite, FileStream::kCDCreateAlways, 0,
                         FileStream::kUsageHintNoFollow)) {
            return makeError(fmt::format("unable to open the cache file to save [{}]", path));
        }
        std::string trailer(kTrailerMagic);
        putLe(trailer, mBuffers.size(), 8);
        putLe(trailer, mBuffers.front().reservedSize(), 8);
        for (size_t i = 0; i < mBuffers.size(); ++i) {
            const foundation::MemBuffer& buffer = mBuffers[i];
            const uint32_t crc = crcOf(buffer.data(), buffer.reservedSize());
            VEL_LOG(DEBUG, "write buffer[{}] crc {}", i, crc);
            if (!stream.Write(buffer.data(), buffer.reservedSize())) {
                return makeError(fmt::format("unable to write to the cache file [{}] for buffer [{}]", path, i + 1));
            }
            putLe(trailer, crc, 4);
        }
        putLe(trailer, crcOf(trailer.data(), trailer.size()), 4);
        if (!stream.Write(trailer.data(), trailer.size())) {
            return makeError(fmt::format("unable to write the trailer of the cache file [{}]", path));
        }
        if (!stream.Flush()) {
            return makeError(
                    fmt::format("unable to flush the cache file [{}], error code {}", path, stream.GetState()));
        }
        return makeOk();
    }();
    if (written.isError()) {
        removeFile(tempPath);
        return written;
    }

    auto renamed = fs::rename(fs::Path(std::filesystem::path(tempPath)), fs::Path(std::filesystem::path(path)));
    if (renamed.isError()) {
        removeFile(tempPath);
        return makeError(fmt::format("unable to move the cache file into place [{}], error code {}", path,
                                     renamed.peekErrorUnchecked()));
    }
    // The rename itself is only durable once the folder is.
    if (const int error = syncFolder(fs::parentPath(path)); error != 0) {
        return makeError(fmt::format("unable to flush the folder of the cache file [{}], error code {}", path, error));
    }
    return makeOk();
}

Result<void, std::string> MemBufferCacheManager::restoreFromDisk() {
    if (!mCacheFilePath || mBuffers.empty()) {
        return makeOk();
    }
    uint64_t sum = 0;
    for (const foundation::MemBuffer& buffer : mBuffers) {
        sum += buffer.reservedSize();
    }
    if (sum == 0) {
        return makeOk();
    }
    const std::string& path = *mCacheFilePath;

    FileStream stream(path.c_str());
    if (!stream.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintNoFollow)) {
        return makeError(fmt::format("unable to open an existing cache file, error code {}", stream.GetState()));
    }
    const uint64_t expected = sum + trailerSize(mBuffers.size());
    const uint64_t size = stream.GetSize();
    if (size != expected) {
        return makeError(fmt::format("unexpected cache file size, expect {}, actual {}", expected, size));
    }

    std::string trailer(trailerSize(mBuffers.size()), '\0');
    if (!stream.SetPosition(static_cast<int64_t>(sum)) || !readFully(stream, trailer.data(), trailer.size())) {
        return makeError(fmt::format("unable to read the trailer of the cache file [{}]", path));
    }
    const size_t crcAt = trailer.size() - 4;
    if (std::string_view(trailer).substr(0, kTrailerMagic.size()) != kTrailerMagic ||
        getLe(trailer, kTrailerMagic.size(), 8) != mBuffers.size() ||
        getLe(trailer, kTrailerMagic.size() + 8, 8) != mBuffers.front().reservedSize() ||
        getLe(trailer, crcAt, 4) != crcOf(trailer.data(), crcAt)) {
        return makeError(fmt::format("the cache file [{}] is damaged: its trailer does not match", path));
    }

    // Every buffer is checked before the restore counts; a failure takes back what was read.
    auto fail = [this](std::string message) -> Result<void, std::string> {
        for (foundation::MemBuffer& buffer : mBuffers) {
            std::memset(buffer.data(), 0, buffer.reservedSize());
        }
        return makeError(std::move(message));
    };
    if (!stream.SetPosition(0)) {
        return fail(fmt::format("unable to read the cache file [{}] for buffer [{}]", path, 0));
    }
    const size_t firstCrc = kTrailerMagic.size() + 16;
    for (size_t i = 0; i < mBuffers.size(); ++i) {
        foundation::MemBuffer& buffer = mBuffers[i];
        if (!readFully(stream, buffer.data(), buffer.reservedSize())) {
            return fail(fmt::format("unable to read the cache file [{}] for buffer [{}]", path, i));
        }
        const uint32_t crc = crcOf(buffer.data(), buffer.reservedSize());
        VEL_LOG(DEBUG, "read buffer[{}] crc {}", i, crc);
        const auto saved = static_cast<uint32_t>(getLe(trailer, firstCrc + 4 * i, 4));
        if (crc != saved) {
            return fail(fmt::format("the cache file [{}] is damaged: buffer[{}] crc {} differs from the saved crc {}",
                                    path, i, crc, saved));
        }
    }
    stream.Close();
    removeFile(path);
    return makeOk();
}

void MemBufferCacheManager::removeCacheFile() {
    if (mCacheFilePath) {
        removeFile(*mCacheFilePath);
        removeFile(*mCacheFilePath + std::string(kTempSuffix));
    }
}

void removeMemBufferCacheFile(const std::string& folder, const MemBufferCacheConfig& config) {
    // Joined with an empty name the path would be the folder itself.
    if (config.fileName.empty()) {
        return;
    }
    const std::string path = fs::joinPath(folder, config.fileName);
    removeFile(path);
    removeFile(path + std::string(kTempSuffix));
}

Result<foundation::MemBuffer*, std::string> getMemBuffer(
        std::optional<std::reference_wrapper<MemBufferCacheManager>> manager, MemoryBufferId id) {
    if (!manager) {
        return makeError(std::string("no memory buffer is available"));
    }
    std::vector<foundation::MemBuffer>& buffers = manager->get().mBuffers;
    if (id.get() < buffers.size()) {
        return makeOk(&buffers[id.get()]);
    }
    return makeError(
            fmt::format("Memory buffer index out of bounds, size [{}], requesting [{}]", buffers.size(), id.get()));
}

}  // namespace vel::services::downloader
