/*
 * Does the file I/O on raw descriptors, so that the type and size checks apply to the very object
 * that is then read. Both writers fill a mkostemp sibling, sync it and rename it over the target,
 * so a reader of the target sees the old content or the new, not a mixture. Causes travel through
 * errno, which is why it is saved before any cleanup call that could overwrite it. Folder creation
 * works upwards by recursion until it meets a folder that exists, then makes the missing ones on
 * the way back down.
 */
#include <vel/services/cloudsync/RegularFiles.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vel::services::cloudsync {

namespace {

using vel::foundation::file::ReadFileError;

ReadFileError failure(int32_t type, int32_t errorCode) {
    ReadFileError error;
    error.type = type;
    error.errorCode = errorCode;
    return error;
}

// Declared ahead of the first early return in its users, so that each exit closes the descriptor;
// -1 means there is nothing to close.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

vel::Result<std::string, ReadFileError> readRegularFile(const std::string& path, uint64_t maxSize) {
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        const int error = errno;
        return vel::makeError(
                failure(error == ENOENT ? ReadFileError::FileDoesNotExist : ReadFileError::CouldNotOpen, error));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return vel::makeError(failure(ReadFileError::CouldNotOpen, errno));
    // fstat succeeded here and left no errno to pass on, so EINVAL stands for the wrong file type.
    if (!S_ISREG(info.st_mode)) return vel::makeError(failure(ReadFileError::CouldNotOpen, EINVAL));
    if (info.st_size == 0) return vel::makeError(failure(ReadFileError::FileIsEmpty, 0));
    // Checked before the buffer is allocated; a file of exactly maxSize bytes is still accepted.
    if (static_cast<uint64_t>(info.st_size) > maxSize) return vel::makeError(failure(ReadFileError::FileTooLarge, 0));
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 before the buffer is full means the file shrank after fstat, reported with
        // code 0. Bytes appended after fstat are not read.
        if (n <= 0) return vel::makeError(failure(ReadFileError::IncompleteRead, n < 0 ? errno : 0));
        done += static_cast<size_t>(n);
    }
    return vel::makeOk(std::move(bytes));
}

vel::Result<void, ReplaceFileError> replaceFile(const std::string& path, std::string_view bytes) {
    const auto failed = [](ReplaceFileError::Stage stage, int error) {
        return vel::makeError(ReplaceFileError{stage, error});
    };
    std::string temporary = path + ".XXXXXX";
    Descriptor file;
    // mkostemp writes the chosen name into the string, which the later unlink and rename rely on.
    // Being in the target's folder keeps the rename within one file system.
    file.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (file.fd < 0) return failed(ReplaceFileError::Open, errno);
    // mkostemp makes 0600; the state files are as readable as any other file of the user's.
    (void)::fchmod(file.fd, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return failed(ReplaceFileError::Write, error);
        }
        done += static_cast<size_t>(n);
    }
    // Syncing first keeps a crash from leaving the target's name on content that never reached the
    // disk; when fsync fails, the rename is not tried.
    if (::fsync(file.fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(ReplaceFileError::Commit, error);
    }
    return vel::makeOk();
}

vel::Result<void, int> copyStateFile(const std::string& from, const std::string& to) {
    Descriptor source;
    source.fd = openRegularFile(from);
    if (source.fd < 0) return vel::makeError(int{errno});
    std::string temporary = to + ".XXXXXX";
    Descriptor target;
    target.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (target.fd < 0) return vel::makeError(int{errno});
    (void)::fchmod(target.fd, 0644);
    const auto failed = [&](int error) {
        ::unlink(temporary.c_str());
        return vel::makeError(int{error});
    };
    static constexpr size_t kPiece = 65536;
    std::string buffer(kPiece, '\0');
    // A file of 150000 bytes takes reads of 65536, 65536 and 18928, then a read of 0 ends the
    // loop. The inner loop finishes a piece even when write takes only part of it.
    for (;;) {
        const ssize_t n = ::read(source.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t written = ::write(target.fd, buffer.data() + done, static_cast<size_t>(n) - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return failed(written < 0 ? errno : EIO);
            done += static_cast<size_t>(written);
        }
    }
    if (::fsync(target.fd) != 0 || ::rename(temporary.c_str(), to.c_str()) != 0) return failed(errno);
    return vel::makeOk();
}

// The caller owns the returned descriptor and must close it.
int openRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    if (!examined || !S_ISREG(info.st_mode)) {
        const int error = examined ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::optional<int64_t> regularFileTime(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<int64_t>(info.st_mtime);
}

bool createStateFolder(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    // Only a missing entry is created; any other cause, such as a denied search, goes back to the
    // caller in errno.
    if (errno != ENOENT) return false;
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    // The parent of "/a/b/" is "/a", of "/a" is "/" and of "a" is ".".
    parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : parent.substr(0, slash);
    if (!createStateFolder(parent)) return false;
    struct stat owner {};
    if (::stat(parent.c_str(), &owner) != 0) return false;
    // EEXIST is tolerated because another process may make the folder in between; the lstat below
    // then decides whether the entry really is one.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if ((info.st_uid != owner.st_uid || info.st_gid != owner.st_gid) &&
        ::fchownat(AT_FDCWD, path.c_str(), owner.st_uid, owner.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return true;
}

}  // namespace vel::services::cloudsync
