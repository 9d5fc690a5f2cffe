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
    if (!S_ISREG(info.st_mode)) return vel::makeError(failure(ReadFileError::CouldNotOpen, EINVAL));
    if (info.st_size == 0) return vel::makeError(failure(ReadFileError::FileIsEmpty, 0));
    if (static_cast<uint64_t>(info.st_size) > maxSize) return vel::makeError(failure(ReadFileError::FileTooLarge, 0));
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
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
    if (::fsync(file.fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failed(ReplaceFileError::Commit, error);
    }
    return vel::makeOk();
}

vel::Result<void, int> copyStateFile(const std::string& from, const std::string& to) {
    // The largest state file the reader accepts.
    constexpr uint64_t kMaxStateFileSize = 64ull << 20;
    auto bytes = readRegularFile(from, kMaxStateFileSize);
    if (!bytes.isOk()) return vel::makeError(int{bytes.peekErrorUnchecked().errorCode});
    auto copied = replaceFile(to, bytes.peekUnchecked());
    if (!copied.isOk()) return vel::makeError(int{copied.peekErrorUnchecked().errorCode});
    return vel::makeOk();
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
    if (errno != ENOENT) return false;
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : parent.substr(0, slash);
    if (!createStateFolder(parent)) return false;
    struct stat owner {};
    if (::stat(parent.c_str(), &owner) != 0) return false;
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
