#include <vel/foundation/platform/PlatformUtils.h>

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

// The XSI form: an int result, the text always in the buffer (g++ defines _GNU_SOURCE).
extern "C" int __xpg_strerror_r(int code, char* buffer, size_t size) noexcept;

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

std::string getErrorAsString(int32_t code) {
    const int saved = errno;
    char buffer[kErrorTextSize] = {};
    const int result = __xpg_strerror_r(code, buffer, sizeof buffer);
    if (result != 0) VEL_LOG(ERROR, "Unable to retrieve error string. Error code {}", result);
    errno = saved;
    return buffer;
}

// A locale object of its own, so neither the process locale nor another thread's text changes.
std::string getErrorAsString(int32_t code, const char* locale) {
    const int saved = errno;
    const locale_t messages = locale != nullptr ? newlocale(LC_MESSAGES_MASK, locale, static_cast<locale_t>(0))
                                                : static_cast<locale_t>(0);
    if (messages == static_cast<locale_t>(0)) {
        VEL_LOG(ERROR, "Failed to establish locale [{}]", locale != nullptr ? locale : "");
        errno = saved;
        return {};
    }
    std::string text = strerror_l(code, messages);
    freelocale(messages);
    errno = saved;
    return text;
}

std::string getLastErrorAsString() { return getErrorAsString(errno); }

std::string getErrorAsStringEnUs(int32_t code) {
    const int saved = errno;
    const locale_t locale = englishLocale();
    std::string text = locale != static_cast<locale_t>(0) ? strerror_l(code, locale) : getErrorAsString(code);
    errno = saved;
    return text;
}

std::string getLastErrorAsStringEnUs() { return getErrorAsStringEnUs(errno); }

Result<std::string, std::string> getUnimplementedValue() { return makeError(std::string("unimplemented")); }

}  // namespace vel::PlatformUtils
