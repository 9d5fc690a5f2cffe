#pragma once

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quarn::IO {
class FileStream;
}

namespace vel::fs {

// Where a read failed: the file position and the system error number.
struct ReadError {
    uint64_t position = 0;
    int32_t error = 0;
};

enum class SeekFrom : int32_t { Begin = 0, Current = 1, End = 2 };

// An open file. Used by one thread at a time.
class IFileStream {
public:
    virtual ~IFileStream() = default;

    // The count read (0 at the end of the file); empty on failure, recorded in lastReadError.
    virtual std::optional<uint64_t> read(std::span<uint8_t> buffer) = 0;
    // The rest of the file (at most 64 MiB, else -3); fewer bytes when the file ends early.
    virtual Result<std::vector<uint8_t>, int32_t> readAll() = 0;
    // The rest of the file split at CR LF, CR or LF; a separator at the very end ends the last line.
    virtual Result<std::vector<std::string>, int32_t> readLines() = 0;
    virtual Result<void, int32_t> write(std::span<const uint8_t> bytes) = 0;
    virtual std::optional<ReadError> lastReadError() const = 0;
    virtual int64_t position() const = 0;
    virtual Result<void, int32_t> setPosition(int64_t offset, SeekFrom from) = 0;
    // All bits set when the size cannot be read.
    virtual uint64_t size() const = 0;
};

// readAll and readLines on top of read, lastReadError, position and size.
class BasicFileStream : public IFileStream {
public:
    static constexpr uint64_t kReadAllLimit = 67108864;
    static constexpr int32_t kTooLarge = -3;
    static constexpr int32_t kReadFailed = -1;

    Result<std::vector<uint8_t>, int32_t> readAll() override;
    Result<std::vector<std::string>, int32_t> readLines() override;
};

// A stream over the I/O library's file stream, which it owns and closes when destroyed.
class DefaultFileStream : public BasicFileStream {
public:
    explicit DefaultFileStream(std::unique_ptr<Quarn::IO::FileStream> stream);
    ~DefaultFileStream() override;

    std::optional<uint64_t> read(std::span<uint8_t> buffer) override;
    Result<void, int32_t> write(std::span<const uint8_t> bytes) override;
    std::optional<ReadError> lastReadError() const override;
    int64_t position() const override;
    Result<void, int32_t> setPosition(int64_t offset, SeekFrom from) override;
    uint64_t size() const override;

private:
    std::optional<ReadError> mLastReadError;
    std::unique_ptr<Quarn::IO::FileStream> mStream;
};

}  // namespace vel::fs
