/*
 * Wraps one POSIX file descriptor as a stream with a stored UTF-8 path, blocking reads and writes,
 * and asynchronous requests. A path is set first and opened later; a path that cannot be stored is
 * remembered as an error that Open then reports. The descriptor is -1 while the stream is closed,
 * and the other methods test it before they touch the file. mnLastError carries the last recorded
 * error. With kUsageHintConcurrent, asynchronous calls must name a position and go straight to the
 * descriptor; otherwise they are left to IStream.
 */
#include <quarn/io/FileStream.h>

#include <quarn/io/Async.h>
#include <quarn/stdc/String.h>
#include <quarn/stdc/StringConvert.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quarn::IO {

// Only stores the path; nothing is opened, and a path that does not fit shows up when Open is
// called.
FileStream::FileStream(const char* path) {
    if (path) SetPath(path);
}

FileStream::FileStream(const char16_t* path) {
    if (path) SetPath(path);
}

FileStream::FileStream(const char32_t* path) {
    if (path) SetPath(path);
}

FileStream::FileStream(const wchar_t* path) {
    if (path) SetPath(path);
}

FileStream::FileStream(const FileStream& other)
    : FileStreamImpl(other), mnUsageHints(other.mnUsageHints), mnPathError(other.mnPathError) {
    // The buffer is copied whole, and mnPathError goes with it, so a copy made from a refused path
    // fails in Open with the same error.
    std::memcpy(mPath8, other.mPath8, kPathCapacity);
}

// Takes over the path and the hints but not the open file: the result is a closed stream, whatever
// state other is in.
FileStream& FileStream::operator=(const FileStream& other) {
    // Without this test, assigning a stream to itself would close it.
    if (this == &other) return *this;
    // Must come before the copies below, because closing an open stream resets mnUsageHints.
    Close();
    std::memcpy(mPath8, other.mPath8, kPathCapacity);
    mnPathError = other.mnPathError;
    mnUsageHints = other.mnUsageHints;
    mnLastError = kStateNotOpen;
    return *this;
}

FileStream::~FileStream() { FileStream::Close(); }

void FileStream::SetPathError(int error) {
    // An empty path cannot be opened, so a cut or half-converted text never names some other file.
    mPath8[0] = 0;
    mnPathError = error;
}

template <typename T>
int FileStream::StorePath(const T* path) {
    // The result is the length of the converted text, or negative if it does not convert. A length
    // equal to kPathCapacity is already too long, since the terminating zero would not fit.
    int n = StdC::Strlcpy(mPath8, path, kPathCapacity);
    mnPathError = 0;
    if (n < 0) SetPathError(EILSEQ);
    else if (static_cast<size_t>(n) >= kPathCapacity) SetPathError(ENAMETOOLONG);
    return n;
}

// The path cannot change while the stream is open; such a call returns 0 and does nothing. A path
// that is too long still returns its full length, so a non-zero result does not mean that it was
// stored.
size_t FileStream::SetPath(const char* path) {
    if (mnFileDescriptor >= 0 || !path) return 0;
    size_t n = StdC::Strlcpy(mPath8, path, kPathCapacity);
    mnPathError = 0;
    if (n >= kPathCapacity) SetPathError(ENAMETOOLONG);
    return n;
}

// 0 when the call is ignored, negative when the text does not convert, otherwise the length in
// UTF-8 bytes.
int FileStream::SetPath(const char16_t* path) { return mnFileDescriptor >= 0 || !path ? 0 : StorePath(path); }
int FileStream::SetPath(const char32_t* path) { return mnFileDescriptor >= 0 || !path ? 0 : StorePath(path); }
int FileStream::SetPath(const wchar_t* path) { return mnFileDescriptor >= 0 || !path ? 0 : StorePath(path); }

int FileStream::GetPath(char* path, size_t capacity) { return StdC::Strlcpy(path, mPath8, capacity, (size_t)-1); }
int FileStream::GetPath(char16_t* path, size_t capacity) { return StdC::Strlcpy(path, mPath8, capacity); }
int FileStream::GetPath(char32_t* path, size_t capacity) { return StdC::Strlcpy(path, mPath8, capacity); }
int FileStream::GetPath(wchar_t* path, size_t capacity) { return StdC::Strlcpy(path, mPath8, capacity); }

bool FileStream::Open(uint32_t accessFlags, uint32_t cd, uint32_t sharing, uint32_t usageHints) {
    // Opening an open stream returns true and keeps the first file and its flags; the new
    // arguments are ignored. No access flags on a closed stream gives false.
    if (mnFileDescriptor >= 0 || accessFlags == 0) return mnFileDescriptor >= 0;

    if (mnPathError) {
        mnLastError = mnPathError;
        return false;
    }
    // By default a stream that may write creates a missing file, while a read-only one needs the
    // file to exist.
    if (cd == kCDDefault) cd = (accessFlags & kAccessFlagWrite) ? kCDOpenAlways : kCDOpenExisting;

    int flags = accessFlags == kAccessFlagReadWrite ? O_RDWR : accessFlags == kAccessFlagWrite ? O_WRONLY : O_RDONLY;
    // O_EXCL makes kCDCreateNew fail if the file exists, while kCDCreateAlways empties it.
    // kCDOpenExisting needs no extra flag and takes the default branch.
    switch (cd) {
    case kCDCreateNew: flags |= O_CREAT | O_EXCL; break;
    case kCDCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case kCDOpenAlways: flags |= O_CREAT; break;
    case kCDTruncateExisting: flags |= O_TRUNC; break;
    default: break;
    }
    if (usageHints & kUsageHintNoFollow) flags |= O_NOFOLLOW;
    // Opening a FIFO for reading would otherwise wait for a writer, before the type could be
    // checked. The flag is taken off again below.
    if (usageHints & kUsageHintRegularOnly) flags |= O_NONBLOCK;

    size_t len = StdC::Strlen(mPath8);
    if (len == 0 || mPath8[len - 1] == '/') return false;
    struct stat st;
    // A folder can be opened with O_RDONLY, so it has to be refused here explicitly.
    if (stat(mPath8, &st) == 0 && S_ISDIR(st.st_mode)) return false;

    int fd;
    do {
        fd = ::open(mPath8, flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        mnLastError = errno;
        return false;
    }
    // The type is checked on the open descriptor, then O_NONBLOCK is cleared so that later reads
    // and writes behave as on any other stream.
    if (usageHints & kUsageHintRegularOnly) {
        int error = 0;
        if (fstat(fd, &st) != 0) error = errno;
        else if (!S_ISREG(st.st_mode)) error = EINVAL;
        else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
        if (error) {
            ::close(fd);
            // Taken from the saved copy, because close may have changed errno.
            mnLastError = error;
            return false;
        }
    }
    // The members change only once every check has passed, so a failed Open leaves the stream
    // closed and free to be tried again.
    mnFileDescriptor = fd;
    mnAccessFlags = accessFlags;
    mnCD = cd;
    mnSharing = sharing;
    mnUsageHints = usageHints;
    mnLastError = 0;
    return true;
}

// Can be called repeatedly. The path and its error are kept, so the same file can be opened again
// without SetPath.
bool FileStream::Close() {
    // Only the pointer is dropped, so that the next Open can choose an executor by its own hints.
    mpAsyncExecutor = nullptr;
    if (mnFileDescriptor >= 0) {
        ::close(mnFileDescriptor);
        mnFileDescriptor = -1;
        mnAccessFlags = 0;
        mnCD = 0;
        mnSharing = 0;
        mnUsageHints = 0;
        mnLastError = kStateNotOpen;
    }
    return true;
}

uint32_t FileStream::GetAccessFlags() const { return mnAccessFlags; }

// 0 after a successful Open or Write, kStateNotOpen after an open stream is closed, otherwise the
// last recorded error code.
int32_t FileStream::GetState() const { return mnLastError; }

// Finds the size by seeking to the end and then back, so the stream's position is the same
// afterwards. A file that cannot seek, such as a pipe, gives kSizeError.
size_type FileStream::GetSize() const {
    auto* self = const_cast<FileStream*>(this);
    if (mnFileDescriptor < 0) return kSizeError;
    off_t pos = ::lseek(mnFileDescriptor, 0, SEEK_CUR);
    // When the first seek fails the others are skipped, so errno below still belongs to that
    // failure.
    off_t end = pos < 0 ? -1 : ::lseek(mnFileDescriptor, 0, SEEK_END);
    if (end < 0 || ::lseek(mnFileDescriptor, pos, SEEK_SET) < 0) {
        self->mnLastError = errno;
        return kSizeError;
    }
    return static_cast<size_type>(end);
}

bool FileStream::SetSize(size_type size) {
    if (mnFileDescriptor < 0) return false;
    // A size above INT64_MAX would turn negative as an off_t, so it is refused with EINVAL before
    // the call. Growing a file fills it with zeros, and the position does not move.
    if (size > static_cast<size_type>(INT64_MAX) || ::ftruncate(mnFileDescriptor, static_cast<off_t>(size)) != 0) {
        mnLastError = size > static_cast<size_type>(INT64_MAX) ? EINVAL : errno;
        return false;
    }
    return true;
}

// The result is relative to base: at byte 30 of a 100-byte file it is 30 from the start, 0 from
// the current position and -70 from the end.
int64_t FileStream::GetPosition(PositionBase base) const {
    if (base == kPositionCurrent) return 0;
    if (mnFileDescriptor < 0) return -1;
    off_t pos = ::lseek(mnFileDescriptor, 0, SEEK_CUR);
    if (pos < 0) return -1;
    if (base == kPositionEnd) {
        size_type size = GetSize();
        return static_cast<int64_t>(pos) - (size == kSizeError ? 0 : static_cast<int64_t>(size));
    }
    return static_cast<int64_t>(pos);
}

bool FileStream::SetPosition(int64_t offset, PositionBase base) {
    if (mnFileDescriptor < 0) return false;
    int whence = base == kPositionCurrent ? SEEK_CUR : base == kPositionEnd ? SEEK_END : SEEK_SET;
    if (::lseek(mnFileDescriptor, static_cast<off_t>(offset), whence) < 0) {
        mnLastError = errno;
        return false;
    }
    return true;
}

size_type FileStream::GetAvailable() const {
    if (mnFileDescriptor < 0) return kSizeError;
    // A failing position must not pass for a count: -1 from the end would read as one byte.
    off_t pos = ::lseek(mnFileDescriptor, 0, SEEK_CUR);
    size_type size = pos < 0 ? kSizeError : GetSize();
    // A position past the end counts as an error rather than wrapping to a huge unsigned number:
    // with size 100, position 30 leaves 70, position 100 leaves 0 and position 120 gives
    // kSizeError.
    if (size == kSizeError || static_cast<size_type>(pos) > size) return kSizeError;
    return size - static_cast<size_type>(pos);
}

// Makes one successful read at most, so fewer bytes than asked may arrive, and 0 means the end of
// the file. The request is capped at SSIZE_MAX, the largest count that read can report.
size_type FileStream::Read(void* buffer, size_type size) {
    if (mnFileDescriptor < 0) return kSizeError;
    ssize_t n;
    do {
        n = ::read(mnFileDescriptor, buffer, static_cast<size_t>(size > SSIZE_MAX ? SSIZE_MAX : size));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? kSizeError : static_cast<size_type>(n);
}

bool FileStream::Flush() {
    // A failed sync means the data may not be on the disk; descriptors that cannot be synced
    // (pipes, some special files) have nothing to flush.
    if (mnFileDescriptor >= 0 && ::fsync(mnFileDescriptor) != 0 && errno != EINVAL && errno != EROFS) {
        mnLastError = errno;
        return false;
    }
    return true;
}

bool FileStream::Write(const void* data, size_type size) {
    if (mnFileDescriptor < 0) return mnLastError == 0;
    const char* p = static_cast<const char*>(data);
    // Goes on until everything is written. On failure part of the data may already be in the file,
    // and the position has moved past that part.
    while (size > 0) {
        ssize_t n = ::write(mnFileDescriptor, p, static_cast<size_t>(size > SSIZE_MAX ? SSIZE_MAX : size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno and would make the loop spin, so it is reported as
            // EIO.
            mnLastError = n < 0 ? errno : EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_type>(n);
    }
    mnLastError = 0;
    return true;
}

// Looked up on first use and kept until Close. The hints given to Open decide the kind, so there
// is none for a closed stream.
AsyncExecutor* FileStream::GetAsyncExecutor() {
    if (mnFileDescriptor < 0) return nullptr;
    if (!mpAsyncExecutor) {
        int32_t kind =
                (mnUsageHints & kUsageHintConcurrent) ? kAsyncExecutorKindConcurrent : kAsyncExecutorKindSequential;
        mpAsyncExecutor = IO::GetAsyncExecutor(kind, 0, nullptr);
    }
    return mpAsyncExecutor;
}

AsyncRequestHandle FileStream::SubmitFileRequest(bool write, AsyncExecutor* executor, size_type position, void* buffer,
                                                 size_type size, const AsyncCompletion& completion) {
    auto* unix = dynamic_cast<Internal::UnixAsyncExecutorImpl*>(executor);
    if (!unix || mnFileDescriptor < 0) {
        // A closed stream is reported as EBADF, an executor of another kind or a null one as
        // EINVAL. The completion runs right here, before the 0 handle is returned.
        const AsyncErrorCode error = mnFileDescriptor < 0 ? EBADF : EINVAL;
        if (completion) completion(kAsyncResultError, error, 0);
        return 0;
    }
    Internal::AsyncUnixFileStreamIoRequest* request;
    if (write)
        request = NewAsyncRequest<Internal::AsyncWriteUnixFileStreamIoRequest>(executor, unix, this, mnFileDescriptor,
                                                                               position, buffer, size, completion);
    else
        request = NewAsyncRequest<Internal::AsyncReadUnixFileStreamIoRequest>(executor, unix, this, mnFileDescriptor,
                                                                              position, buffer, size, completion);
    if (!request) return 0;
    // The id is read before the request is handed over; after SubmitRequest the request is not
    // touched here.
    const AsyncRequestHandle handle = request->mnId;
    executor->SubmitRequest(request);
    return handle;
}

namespace {
// Concurrent requests have no common order, so a shared file position would mean nothing to them.
// The completion gets an error result with code 0, and the caller the handle 0.
AsyncRequestHandle RefuseUnpositioned(const AsyncCompletion& completion) {
    const AsyncErrorCode none = 0;
    if (completion) completion(kAsyncResultError, none, 0);
    return 0;
}
}  // namespace

AsyncRequestHandle FileStream::ReadAsync(AsyncExecutor* executor, void* buffer, size_type size,
                                         const AsyncCompletion& completion) {
    // The hints are those of the last successful Open, and closing an open stream clears them.
    if (mnUsageHints & kUsageHintConcurrent) return RefuseUnpositioned(completion);
    return IStream::ReadAsync(executor, buffer, size, completion);
}

AsyncRequestHandle FileStream::ReadAsync(AsyncExecutor* executor, size_type position, void* buffer, size_type size,
                                         const AsyncCompletion& completion) {
    if (mnUsageHints & kUsageHintConcurrent)
        return SubmitFileRequest(false, executor, position, buffer, size, completion);
    return IStream::ReadAsync(executor, position, buffer, size, completion);
}

AsyncRequestHandle FileStream::WriteAsync(AsyncExecutor* executor, const void* data, size_type size,
                                          const AsyncCompletion& completion) {
    if (mnUsageHints & kUsageHintConcurrent) return RefuseUnpositioned(completion);
    return IStream::WriteAsync(executor, data, size, completion);
}

AsyncRequestHandle FileStream::WriteAsync(AsyncExecutor* executor, size_type position, const void* data, size_type size,
                                          const AsyncCompletion& completion) {
    if (mnUsageHints & kUsageHintConcurrent)
        return SubmitFileRequest(true, executor, position, const_cast<void*>(data), size, completion);
    return IStream::WriteAsync(executor, position, data, size, completion);
}

}  // namespace Quarn::IO
