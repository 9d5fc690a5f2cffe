#include <quarn/mirelock/MirelockLog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace Quarn::Mirelock {

void LogError(const char* format, ...) {
    char line[1024];
    static constexpr char kPrefix[] = "Mirelock ERROR: ";
    std::memcpy(line, kPrefix, sizeof kPrefix - 1);
    size_t length = sizeof kPrefix - 1;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(line + length, sizeof line - length - 1, format, arguments);
    va_end(arguments);
    if (written > 0)
        length += static_cast<size_t>(written) < sizeof line - length - 1 ? static_cast<size_t>(written)
                                                                          : sizeof line - length - 2;
    line[length++] = '\n';
    std::fflush(stderr);
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace Quarn::Mirelock
