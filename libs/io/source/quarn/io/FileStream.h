// A stream over one POSIX file descriptor.
#pragma once

#include <quarn/io/Stream.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::IO {

class FileStreamImpl : public StreamTmpl<879895296u> {};

class FileStream : public FileStreamImpl {
public:
    enum AccessFlags : uint32_t {
        kAccessFlagNone = 0,
        kAccessFlagRead = 1,
        kAccessFlagWrite = 2,
        kAccessFlagReadWrite = 3,
    };

    enum CreationDisposition : uint32_t {
        kCDCreateNew = 1,
        kCDCreateAlways = 2,
        kCDOpenExisting = 3,
        kCDOpenAlways = 4,
        kCDTruncateExisting = 5,
        kCDDefault = 6,
    };

    enum : int32_t { kStateNotOpen = -2 };

    // Usage hint that selects the concurrent executor kind for asynchronous I/O.
    static constexpr uint32_t kUsageHintConcurrent = 4;
    // Usage hint that refuses to open through a symbolic link (O_NOFOLLOW).
    static constexpr uint32_t kUsageHintNoFollow = 8;
    // Usage hint that opens without blocking (a FIFO without a writer is no wait) and refuses
    // anything but a regular file with EINVAL; the descriptor then blocks as usual.
    static constexpr uint32_t kUsageHintRegularOnly = 16;

    static constexpr size_t kPathCapacity = 1024;

    explicit FileStream(const char* path = nullptr);
    explicit FileStream(const char16_t* path);
    explicit FileStream(const char32_t* path);
    explicit FileStream(const wchar_t* path);
    // A copy is closed and has the other stream's path and usage hints; assignment closes this
    // stream first.
    FileStream(const FileStream& other);
    FileStream& operator=(const FileStream& other);
    ~FileStream() override;

    uint32_t GetAccessFlags() const override;
    int32_t GetState() const override;
    bool Close() override;
    size_type GetSize() const override;
    bool SetSize(size_type size) override;
    int64_t GetPosition(PositionBase base = kPositionBegin) const override;
    bool SetPosition(int64_t offset, PositionBase base = kPositionBegin) override;
    size_type GetAvailable() const override;
    size_type Read(void* buffer, size_type size) override;
    bool Flush() override;
    bool Write(const void* data, size_type size) override;
    AsyncExecutor* GetAsyncExecutor() override;

    // With the concurrent usage hint, positioned forms run as POSIX asynchronous file I/O on the
    // descriptor (the executor must be one of the library's POSIX executors) and the forms without
    // a position complete at once with kAsyncResultError and handle 0; otherwise as every stream.
    using IStream::ReadAsync;
    using IStream::WriteAsync;
    AsyncRequestHandle ReadAsync(AsyncExecutor* executor, void* buffer, size_type size,
                                 const AsyncCompletion& completion) override;
    AsyncRequestHandle ReadAsync(AsyncExecutor* executor, size_type position, void* buffer, size_type size,
                                 const AsyncCompletion& completion) override;
    AsyncRequestHandle WriteAsync(AsyncExecutor* executor, const void* data, size_type size,
                                  const AsyncCompletion& completion) override;
    AsyncRequestHandle WriteAsync(AsyncExecutor* executor, size_type position, const void* data, size_type size,
                                  const AsyncCompletion& completion) override;

    // Only while closed and for a non-null path. A path that does not fit the path field, or does
    // not convert to UTF-8, leaves the field empty and makes the next Open fail.
    virtual size_t SetPath(const char* path);
    virtual int SetPath(const char16_t* path);
    virtual int SetPath(const char32_t* path);
    virtual int SetPath(const wchar_t* path);
    virtual int GetPath(char* path, size_t capacity);
    virtual int GetPath(char16_t* path, size_t capacity);
    virtual int GetPath(char32_t* path, size_t capacity);
    virtual int GetPath(wchar_t* path, size_t capacity);
    virtual bool Open(uint32_t accessFlags = kAccessFlagRead, uint32_t creationDisposition = kCDDefault,
                      uint32_t sharing = 0, uint32_t usageHints = 0);

    int GetFileDescriptor() const { return mnFileDescriptor; }
    uint32_t GetUsageHints() const { return mnUsageHints; }

private:
    template <typename T>
    int StorePath(const T* path);
    void SetPathError(int error);
    AsyncRequestHandle SubmitFileRequest(bool write, AsyncExecutor* executor, size_type position, void* buffer,
                                         size_type size, const AsyncCompletion& completion);

    AsyncExecutor* mpAsyncExecutor = nullptr;
    int mnFileDescriptor = -1;
    char mPath8[kPathCapacity] = {};
    uint32_t mnAccessFlags = 0;
    uint32_t mnCD = 0;
    uint32_t mnSharing = 0;
    uint32_t mnUsageHints = 0;
    int32_t mnLastError = kStateNotOpen;
    int32_t mnPathError = 0;  // why the path field is empty, 0 when it holds the path
};

}  // namespace Quarn::IO
