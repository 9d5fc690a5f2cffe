#pragma once

// Gzip files through zlib's gzip file functions, and whole buffers in the zlib format.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct gzFile_s;

namespace vel::archive {

enum class ResultCode : int32_t {
    Success = 0,
    OpenDestinationFailed = 1,  // also: the plain destination of decompress could not be written
    NotOpenForWrite = 2,
    OpenSourceFailed = 3,
    NotOpenForRead = 4,
    CompressFailed = 5,    // writing or finishing the gzip file failed, or reading the source
    DecompressFailed = 6,  // the gzip file is corrupt or cut short
};

// One open gzip file; used by one thread at a time. Opened once: use a new object for another file.
class Gzip {
public:
    enum class Mode : int32_t { Read = 0, Write = 1 };

    Gzip() = default;
    ~Gzip();
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    bool open(const std::string& path, Mode mode);
    // True without a file; false when zlib's close (the final flush when writing) failed.
    bool close();
    bool isOpen() const { return mFile != nullptr; }

    // The plain file at sourcePath into the open gzip file.
    ResultCode compress(const std::string& sourcePath);
    // The open gzip file into a plain file at destinationPath (created or truncated).
    ResultCode decompress(const std::string& destinationPath);

    // zlib format (not gzip), default level; empty on failure.
    static std::vector<uint8_t> compress(const uint8_t* data, size_t size);
    // At most expected bytes; on success expected becomes the real length, which the result has.
    static std::vector<uint8_t> decompress(const uint8_t* data, size_t size, uint64_t& expected);

private:
    gzFile_s* mFile = nullptr;  // zlib's gzFile
};

ResultCode compressFile(const std::string& sourcePath, const std::string& destinationPath);
ResultCode decompressFile(const std::string& sourcePath, const std::string& destinationPath);

}  // namespace vel::archive
