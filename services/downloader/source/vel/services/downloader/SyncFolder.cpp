/*
 * Opens the folder itself read-only and fsyncs that descriptor, handing back the errno as a value.
 */
#include <vel/services/downloader/SyncFolder.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vel::services::downloader {

int syncFolder(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return errno;
    }
    // Taken before close, which may overwrite errno.
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace vel::services::downloader
