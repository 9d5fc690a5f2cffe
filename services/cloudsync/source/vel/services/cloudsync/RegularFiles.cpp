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

}  // namespace vel::services::cloudsync
