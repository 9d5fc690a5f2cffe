#include <vel/foundation/platform/PlatformUtils.h>

#include <vel/platform/IoKit.h>
#include <vel/services/logging/Log.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>
#include <vector>

namespace vel::PlatformUtils {

namespace {

constexpr size_t kErrorTextSize = 1024;

// en_US when the system has it; Debian images often do not, and "C" gives the same English texts.
locale_t englishLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return locale;
}

}  // namespace

int32_t getLastError() { return errno; }

void setLastError(int32_t code) { errno = code; }

std::string getLastErrorAsString() {
    const int code = errno;
    char buffer[kErrorTextSize] = {};
    const char* text = strerror_r(code, buffer, sizeof buffer);
    if (text == nullptr || *text == 0) {
        VEL_LOG(ERROR, "Unable to retrieve error string. Error code {}", code);
        return buffer;
    }
    return text;
}

std::string getErrorAsStringEnUs(int32_t code) {
    const int saved = errno;
    const locale_t locale = englishLocale();
    std::string text = locale != static_cast<locale_t>(0) ? strerror_l(code, locale) : strerror(code);
    errno = saved;
    return text;
}

std::string getLastErrorAsStringEnUs() { return getErrorAsStringEnUs(errno); }

std::string getExecutablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string getUserProfilePath() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != 0) return found->pw_dir;
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string getMachineSerialNumber() {
    static const std::string serial = vel::platform::platformSerialNumber();
    return serial;
}

}  // namespace vel::PlatformUtils
