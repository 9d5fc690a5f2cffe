/*
 * Moves whole files into and out of gzip form through zlib's gzFile, and converts memory buffers
 * with zlib's one-shot calls. A Gzip object owns at most one gzFile: open sets it, the path-based
 * compress and decompress stream through it in fixed steps, and close releases it. The buffer
 * overloads don't touch that handle and need no open. compressFile and decompressFile run the full
 * sequence of open, transfer and close, and count a failed close as a failed transfer.
 */
#include <vel/archive/Gzip.h>

#include <vel/fs/FileDescriptor.h>
#include <vel/services/logging/Log.h>

#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vel::archive {

namespace {

// Bytes per pass. The decompress loop also takes a read shorter than this as the end of the data.
constexpr size_t kStep = 65536;

// Plain files go through descriptors because zlib's side does: the gzip file is zlib's own.
ssize_t readSome(int fd, uint8_t* into, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        // A read interrupted by a signal is tried again; 0 means end of file and a negative value
        // a real error.
        if (n >= 0 || errno != EINTR) return n;
    }
}

// write may accept fewer bytes than offered, so the loop goes on with the rest. A size of 0
// succeeds at once, which decompress needs when its last read is empty.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Treated as a failure, since a write without progress would otherwise loop forever.
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The result of the close is lost here. Whoever needs to know that the last compressed bytes were
// written has to call close directly.
Gzip::~Gzip() { close(); }

bool Gzip::open(const std::string& path, Mode mode) {
    // The 1 asks for zlib's fastest compression level, which matters only when writing.
    const char* modeText = mode == Mode::Read ? "rb1" : "wb1";
    // A file still open from an earlier call is closed first, or its handle would leak.
    close();
    const int flags = mode == Mode::Read ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, 0644);
    gzFile file = fd >= 0 ? gzdopen(fd, modeText) : nullptr;
    if (file == nullptr) {
        // gzdopen takes over the descriptor only when it succeeds; after a failure it has to be
        // closed here.
        if (fd >= 0) ::close(fd);
        VEL_LOG(ERROR, "Failed to open gzFile. Path=[{}], modeStr=[{}]", path, modeText);
        return false;
    }
    mFile = file;
    return true;
}

// Closing an object that isn't open counts as success, so repeated calls and the destructor are
// harmless.
bool Gzip::close() {
    if (mFile == nullptr) return true;
    gzFile file = mFile;
    // Cleared before gzclose, because the handle must not be used again even when the close
    // reports an error.
    mFile = nullptr;
    if (gzclose(file) != Z_OK) {
        VEL_LOG(ERROR, "Failed to close gzFile");
        return false;
    }
    return true;
}

// Leaves the gzFile open: a second call would append its source to the same stream, and the last
// bytes are written only by close.
ResultCode Gzip::compress(const std::string& sourcePath) {
    if (mFile == nullptr) {
        VEL_LOG(ERROR, "Cannot write to an unopened file");
        return ResultCode::NotOpenForWrite;
    }
    vel::fs::FileDescriptor source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        VEL_LOG(ERROR, "Failed to open source file for compression: '{}'", sourcePath);
        return ResultCode::OpenSourceFailed;
    }
    std::vector<uint8_t> buffer(kStep);
    for (;;) {
        const ssize_t n = readSome(source.get(), buffer.data(), buffer.size());
        // An empty source gets here on the first read and counts as success.
        if (n == 0) return ResultCode::Success;
        // A read error is no end of file: the upload would take a cut file for the whole.
        if (n < 0 || gzwrite(mFile, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            VEL_LOG(ERROR, "Failed to compress file. SourcePath=[{}]", sourcePath);
            return ResultCode::CompressFailed;
        }
    }
}

ResultCode Gzip::decompress(const std::string& destinationPath) {
    if (mFile == nullptr) {
        VEL_LOG(ERROR, "Cannot read from an unopened file");
        return ResultCode::NotOpenForRead;
    }
    // The destination is created or emptied before anything is read, so a failed call can leave it
    // empty or partly written.
    vel::fs::FileDescriptor destination(
            ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (destination.get() < 0) {
        VEL_LOG(ERROR, "Failed to open destination file for decompression: '{}'", destinationPath);
        return ResultCode::OpenDestinationFailed;
    }
    std::vector<uint8_t> buffer(kStep);
    for (;;) {
        const int n = gzread(mFile, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            VEL_LOG(ERROR, "Failed to decompress file. DestPath=[{}]", destinationPath);
            return ResultCode::DecompressFailed;
        }
        // Write errors share the code used for a destination that can't be opened.
        if (!writeAll(destination.get(), buffer.data(), static_cast<size_t>(n))) {
            VEL_LOG(ERROR, "Failed to decompress file. DestPath=[{}]", destinationPath);
            return ResultCode::OpenDestinationFailed;
        }
        // gzread returns less than asked only at the end or on trouble. Data of exactly 131072
        // bytes takes two full reads and a third that returns 0.
        if (static_cast<size_t>(n) < buffer.size()) break;
    }
    // zlib's reader ends a cut file like a whole one; only its error state tells them apart.
    int error = Z_OK;
    gzerror(mFile, &error);
    if (error != Z_OK) {
        VEL_LOG(ERROR, "Failed to decompress file. DestPath=[{}]", destinationPath);
        return ResultCode::DecompressFailed;
    }
    // Closed explicitly, because an error reported by the close would go unnoticed in the
    // destructor.
    if (!destination.close()) {
        VEL_LOG(ERROR, "Failed to decompress file. DestPath=[{}]", destinationPath);
        return ResultCode::OpenDestinationFailed;
    }
    return ResultCode::Success;
}

// Produces zlib's own format, not a gzip file, so its counterpart is the buffer overload of
// decompress. compressBound gives the worst case, so one call is enough. Even empty input yields
// some bytes, so an empty result means failure.
std::vector<uint8_t> Gzip::compress(const uint8_t* data, size_t size) {
    uLongf length = compressBound(size);
    std::vector<uint8_t> out(length, 0);
    const int result = ::compress(out.data(), &length, data, size);
    if (result != Z_OK) {
        VEL_LOG(ERROR, "Gzip compression failed. Result=[{}]", result);
        return {};
    }
    out.resize(length);
    return out;
}

// expected is the capacity on entry and the real length on success: 1000 passed in for 600 bytes
// of data comes back as 600. Data longer than expected fails, returns an empty vector and leaves
// expected as it was.
std::vector<uint8_t> Gzip::decompress(const uint8_t* data, size_t size, uint64_t& expected) {
    std::vector<uint8_t> out(static_cast<size_t>(expected), 0);
    uLongf length = expected;
    const int result = ::uncompress(out.data(), &length, data, size);
    if (result != Z_OK) {
        VEL_LOG(ERROR, "Gzip decompression failed. Result=[{}]", result);
        return {};
    }
    // Only the real length is data.
    expected = length;
    out.resize(length);
    return out;
}

// The first failure decides the code: the result of close counts only when the transfer itself
// succeeded.
ResultCode compressFile(const std::string& sourcePath, const std::string& destinationPath) {
    Gzip gzip;
    if (!gzip.open(destinationPath, Gzip::Mode::Write)) return ResultCode::OpenDestinationFailed;
    const ResultCode code = gzip.compress(sourcePath);
    // The final flush happens in the close: a failure there is a failed compression.
    if (!gzip.close() && code == ResultCode::Success) return ResultCode::CompressFailed;
    return code;
}

ResultCode decompressFile(const std::string& sourcePath, const std::string& destinationPath) {
    Gzip gzip;
    // The source is opened first, so a source that can't be opened leaves an existing destination
    // untouched.
    if (!gzip.open(sourcePath, Gzip::Mode::Read)) return ResultCode::OpenSourceFailed;
    const ResultCode code = gzip.decompress(destinationPath);
    if (!gzip.close() && code == ResultCode::Success) return ResultCode::DecompressFailed;
    return code;
}

}  // namespace vel::archive
