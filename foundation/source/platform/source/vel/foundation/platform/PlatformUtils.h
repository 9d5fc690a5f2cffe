#pragma once

#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::PlatformUtils {

// Names the calling thread for the system, which keeps the first 15 bytes of the name; the
// rest is dropped.
void setCurrentThreadName(std::string_view name);

// The calling thread's system error number (errno) and its text. None of the texts changes
// errno or any process-wide locale state.
int32_t getLastError();
void setLastError(int32_t code);
std::string getLastErrorAsString();
// The text in the current locale; an unknown code gives the system's own text, after an ERROR
// line with strerror_r's result.
std::string getErrorAsString(int32_t code);
// The text in the named locale; "" (after an ERROR line) when the locale cannot be made.
std::string getErrorAsString(int32_t code, const char* locale);
// The same texts as the en_US locale gives them, whatever the process locale.
std::string getLastErrorAsStringEnUs();
std::string getErrorAsStringEnUs(int32_t code);

// ENXIO: what a failed download or install step records when its cause has no error number.
constexpr int32_t getDefaultFileErrorCode() { return 6; }
constexpr bool isRunningUnderWine() { return false; }
// Always the error "unimplemented".
Result<std::string, std::string> getUnimplementedValue();

// Constructed at the start of main, the service's run function and every worker loop; it has
// nothing to do on this platform.
class PlatformThreadScope {
public:
    PlatformThreadScope() = default;
    ~PlatformThreadScope() = default;
    PlatformThreadScope(const PlatformThreadScope&) = delete;
    PlatformThreadScope& operator=(const PlatformThreadScope&) = delete;
};

// The executable, bundle, home, serial-number and application queries are forwarders of the Korvo classes
// (vel/foundation/platform/KorvoUtils.h, module foundation_korvo).

}  // namespace vel::PlatformUtils
