#include <quarn/mirelock/ReportFile.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Quarn::Mirelock {

ReportFileReader::ReportFileReader(const char* path) {
    if (path != nullptr && path[0] != '\0') mpFile = std::fopen(path, "re");
}

ReportFileReader::~ReportFileReader() { Close(); }

void ReportFileReader::Close() {
    if (mpFile != nullptr) std::fclose(mpFile);
    mpFile = nullptr;
}

bool ReportFileReader::ReadLine(char* buffer, int32_t size) {
    if (mpFile == nullptr || buffer == nullptr || size < 2) return false;
    buffer[0] = '\0';
    return std::fgets(buffer, size, mpFile) != nullptr && buffer[0] != '\0';
}

ReportFileWriter::ReportFileWriter(const char* path, bool append) {
    if (path == nullptr || path[0] == '\0') return;
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    mpFile = ::fdopen(fd, append ? "a+" : "w+");
    if (mpFile == nullptr) ::close(fd);
}

ReportFileWriter::~ReportFileWriter() {
    if (mpFile != nullptr) std::fclose(mpFile);
}

bool ReportFileWriter::Write(const void* data, int32_t length) {
    if (mpFile == nullptr || data == nullptr || length <= 0) return false;
    const size_t written = std::fwrite(data, 1, static_cast<size_t>(length), mpFile);
    mBytesWritten += static_cast<uint32_t>(written);
    return written == static_cast<size_t>(length);
}

}  // namespace Quarn::Mirelock
