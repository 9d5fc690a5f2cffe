#include <quarn/patch/BufferedFileStream.h>

#include <quarn/io/DirectoryOperations.h>
#include <quarn/io/PathString.h>
#include <quarn/io/StreamChild.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace Quarn::Patch {

namespace {
// Atomic: streams open and close on the builder's reader threads at once.
std::atomic<int> gOpenStreams{0};

// Creates the folder part of path when it is missing.
bool MakeParentFolder(const char* path) {
    const char* name = IO::Path::GetFileName(path);
    if (name == path) return true;
    String folder(path, name, MakeContainerAllocator());
    while (folder.size() > 1 && folder.back() == '/') folder.resize(folder.size() - 1);
    if (IO::Directory::Exists(folder.c_str())) return true;
    return IO::Directory::Create(folder.c_str());
}
}  // namespace

BufferedFileStream::BufferedFileStream()
    : mBuffer(IO::StreamBuffer::kBufferSizeKeep, IO::StreamBuffer::kBufferSizeKeep), mPath(MakeContainerAllocator()) {
    // Our own references, so the buffer's releases never delete the members.
    mFileStream.AddRef();
    mBuffer.AddRef();
}

BufferedFileStream::~BufferedFileStream() {
    if (mpStream) {
        if (mpStream->GetAccessFlags() != 0) Close();
        mBuffer.SetStream(nullptr);
    }
    CloseCountedFile();
}

int BufferedFileStream::GetOpenStreamCount() { return gOpenStreams.load(std::memory_order_relaxed); }

void BufferedFileStream::CloseCountedFile() {
    if (mFileStream.GetAccessFlags() != 0) mFileStream.Close();
    if (mCounted) {
        mCounted = false;
        gOpenStreams.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool BufferedFileStream::Fail() {
    if (mpStream == &mFileStream) {
        mBuffer.SetStream(nullptr);
        CloseCountedFile();
    }
    mGood = false;
    return false;
}

bool BufferedFileStream::Open(const char* path, uint32_t access, uint32_t creation, uint32_t sharing,
                              uint32_t usageHints, int64_t readBufferSize, int64_t writeBufferSize) {
    if (mpStream) {
        mBuffer.SetStream(nullptr);
        if (mpStream == &mFileStream) CloseCountedFile();
        mpStream = nullptr;
    }
    mGood = false;
    if (!path) return false;
    mPath.assign(path);
    if ((access & IO::FileStream::kAccessFlagWrite) && !MakeParentFolder(path)) return false;

    mFileStream.SetPath(path);
    mnReadBufferSize = readBufferSize;
    mnWriteBufferSize = writeBufferSize;
    if (!mFileStream.Open(access, creation, sharing, usageHints)) {
        mFileStream.Close();
        return false;
    }
    mBuffer.SetBufferSizes(readBufferSize, writeBufferSize);
    mBuffer.SetStream(&mFileStream);
    mpStream = &mFileStream;
    mCounted = true;
    gOpenStreams.fetch_add(1, std::memory_order_relaxed);
    mGood = true;
    return true;
}

bool BufferedFileStream::OpenRead(const char* path, int64_t readBufferSize, int64_t writeBufferSize) {
    return Open(path, IO::FileStream::kAccessFlagRead, IO::FileStream::kCDOpenExisting, 1, 1, readBufferSize,
                writeBufferSize);
}

bool BufferedFileStream::OpenWrite(const char* path, int64_t readBufferSize, int64_t writeBufferSize) {
    return Open(path, IO::FileStream::kAccessFlagWrite, IO::FileStream::kCDCreateAlways, 0, 0, readBufferSize,
                writeBufferSize);
}

void BufferedFileStream::Attach(IO::IStream* stream, const char* path, int64_t readBufferSize,
                                int64_t writeBufferSize) {
    if (mpStream) {
        mBuffer.SetStream(nullptr);
        if (mpStream == &mFileStream) CloseCountedFile();
    }
    mpStream = stream;
    mGood = stream != nullptr;
    mPath.assign(path ? path : "");
    mnReadBufferSize = readBufferSize;
    mnWriteBufferSize = writeBufferSize;
    mBuffer.SetBufferSizes(readBufferSize, writeBufferSize);
    mBuffer.SetStream(stream);
}

bool BufferedFileStream::Read(void* buffer, uint64_t size, uint64_t& bytesRead, bool requireAll) {
    bytesRead = 0;
    if (!mGood || !mpStream) return false;
    IO::size_type n = mBuffer.Read(buffer, size);
    if (n == IO::kSizeError) return Fail();
    bytesRead = n;
    if (requireAll && n != size) return Fail();
    return true;
}

bool BufferedFileStream::ReadAt(void* buffer, uint64_t size, int64_t offset, uint64_t& bytesRead, bool requireAll) {
    bytesRead = 0;
    if (!Seek(offset, IO::kPositionBegin)) return false;
    return Read(buffer, size, bytesRead, requireAll);
}

bool BufferedFileStream::Write(const void* data, uint64_t size) {
    if (!mGood || !mpStream) return false;
    if (!mBuffer.Write(data, size)) return Fail();
    return true;
}

bool BufferedFileStream::WriteAt(const void* data, uint64_t size, int64_t offset) {
    if (!Seek(offset, IO::kPositionBegin)) return false;
    return Write(data, size);
}

bool BufferedFileStream::Seek(int64_t offset, IO::PositionBase base) {
    if (!mGood || !mpStream) return false;
    if (!mBuffer.SetPosition(offset, base)) return Fail();
    return true;
}

bool BufferedFileStream::GetPosition(int64_t& position, IO::PositionBase base) {
    if (!mGood || !mpStream) return false;
    position = mBuffer.GetPosition(base);
    return true;
}

bool BufferedFileStream::GetSize(uint64_t& size) {
    if (!mGood || !mpStream) return false;
    size = mBuffer.GetSize();
    if (size == IO::kSizeError) return Fail();
    return true;
}

bool BufferedFileStream::Flush() {
    if (!mGood || !mpStream) return false;
    if (!mBuffer.Flush()) return Fail();
    return true;
}

bool BufferedFileStream::Close() {
    if (mpStream && mpStream->GetAccessFlags() != 0) {
        if (!mBuffer.Close()) mGood = false;
    }
    if (mpStream == &mFileStream) CloseCountedFile();
    mBuffer.SetStream(nullptr);
    mpStream = nullptr;
    return mGood;
}

uint32_t GetStreamDescription(IO::IStream* stream, int32_t& state, String& text) {
    for (;;) {
        if (stream && stream->GetType() == IO::StreamBuffer::kTypeStream) {
            stream = static_cast<IO::StreamBuffer*>(stream)->GetStream();
        } else if (stream && stream->GetType() == IO::StreamChild::kTypeStream) {
            stream = static_cast<IO::StreamChild*>(stream)->GetStream();
        } else {
            break;
        }
    }
    if (!stream) {
        state = 0;
        text.assign("NULL IStream");
        return 0;
    }
    state = stream->GetState();
    const uint32_t type = stream->GetType();
    if (type == IO::FileStream::kTypeStream) {
        char path[IO::FileStream::kPathCapacity] = {};
        static_cast<IO::FileStream*>(stream)->GetPath(path, sizeof path);
        text.assign(path);
    } else {
        char line[32];
        std::snprintf(line, sizeof line, "IStream type 0x%08x", type);
        text.assign(line);
    }
    return type;
}

}  // namespace Quarn::Patch
