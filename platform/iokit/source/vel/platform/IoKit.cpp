#include <vel/platform/IoKit.h>

#include "SmallFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vel::platform {

namespace {
// The registry property holds at most this many bytes.
constexpr size_t kSerialNumberMax = 255;
}  // namespace

namespace detail {

std::optional<std::string> readFileStart(const char* path, size_t max) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text(max, '\0');
    size_t filled = 0;
    while (filled < max) {
        const ssize_t n = ::read(fd, text.data() + filled, max - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(filled);
    return text;
}

}  // namespace detail

std::string readSerialNumberFile(const char* path) {
    std::string text = detail::readFileStart(path, kSerialNumberMax).value_or(std::string());
    const size_t end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.resize(end);
    return text;
}

const std::string& platformSerialNumber() {
    static const std::string serial = readSerialNumberFile(kMachineIdFile);
    return serial;
}

}  // namespace vel::platform
