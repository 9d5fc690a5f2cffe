// The patch library's file stream: a file stream behind a stream buffer, with a failure that
// closes the file and sticks until the next open.
#pragma once

#include <quarn/io/FileStream.h>
#include <quarn/io/Stream.h>
#include <quarn/io/StreamBuffer.h>
#include <quarn/patch/PatchAllocator.h>

#include <cstdint>

namespace Quarn::Patch {

class BufferedFileStream {
public:
    static constexpr int64_t kDefaultBufferSize = 65536;
    // Buffer size that leaves the buffer's side as it is (unbuffered when never set).
    static constexpr int64_t kBufferSizeKeep = IO::StreamBuffer::kBufferSizeKeep;

    BufferedFileStream();
    ~BufferedFileStream();
    BufferedFileStream(const BufferedFileStream&) = delete;
    BufferedFileStream& operator=(const BufferedFileStream&) = delete;

    // Write access creates the path's missing folders first.
    bool Open(const char* path, uint32_t access, uint32_t creation, uint32_t sharing, uint32_t usageHints,
              int64_t readBufferSize = kDefaultBufferSize, int64_t writeBufferSize = kDefaultBufferSize);
    // The library's two modes: read (open-existing) and write (create-always).
    bool OpenRead(const char* path, int64_t readBufferSize = kDefaultBufferSize,
                  int64_t writeBufferSize = kDefaultBufferSize);
    bool OpenWrite(const char* path, int64_t readBufferSize = kDefaultBufferSize,
                   int64_t writeBufferSize = kDefaultBufferSize);
    // Works on an outside stream (not owned; the caller keeps it alive) in place of the file.
    void Attach(IO::IStream* stream, const char* path, int64_t readBufferSize = kDefaultBufferSize,
                int64_t writeBufferSize = kDefaultBufferSize);

    bool Read(void* buffer, uint64_t size, uint64_t& bytesRead, bool requireAll);
    bool ReadAt(void* buffer, uint64_t size, int64_t offset, uint64_t& bytesRead, bool requireAll);
    bool Write(const void* data, uint64_t size);
    bool WriteAt(const void* data, uint64_t size, int64_t offset);
    bool Seek(int64_t offset, IO::PositionBase base = IO::kPositionBegin);
    bool GetPosition(int64_t& position, IO::PositionBase base = IO::kPositionBegin);
    bool GetSize(uint64_t& size);
    bool Flush();
    bool Close();

    IO::IStream* GetStream() { return &mBuffer; }
    bool HasFailed() const { return !mGood; }
    bool CanRead() const { return true; }
    bool CanSeek() const { return true; }
    const String& GetPath() const { return mPath; }

    // Library streams open now (diagnostics).
    static int GetOpenStreamCount();

private:
    bool Fail();
    void CloseCountedFile();

    IO::FileStream mFileStream;
    IO::StreamBuffer mBuffer;
    IO::IStream* mpStream = nullptr;
    String mPath;
    bool mGood = true;
    bool mCounted = false;  // the embedded file was opened by Open and is in the count
    int64_t mnReadBufferSize = kDefaultBufferSize;
    int64_t mnWriteBufferSize = kDefaultBufferSize;
};

// Describes a stream for diagnostics, looking through buffers and child streams: state gets the
// stream's state, text the file's path, "IStream type 0x%08x" for another type, or "NULL IStream"
// (state 0). Returns the stream type, 0 for no stream.
uint32_t GetStreamDescription(IO::IStream* stream, int32_t& state, String& text);

}  // namespace Quarn::Patch
