#include <vel/platform/IoKit.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vel::platform {

namespace {
// The registry property holds at most this many bytes.
constexpr size_t kSerialNumberMax = 255;
}  // namespace

std::string readSerialNumberFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[kSerialNumberMax];
    size_t filled = 0;
    while (filled < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + filled, sizeof buffer - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    std::string text(buffer, filled);
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

const std::string& platformSerialNumber() {
    static const std::string serial = readSerialNumberFile(kMachineIdFile);
    return serial;
}

}  // namespace vel::platform
