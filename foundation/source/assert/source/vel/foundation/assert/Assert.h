#pragma once

// The one entry point of every assertion and misuse check. An assertion is a
// diagnostic: assertFailed always returns to the asserting code.

#include <vel/ExpandFormatToStr.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vel::foundation {

enum class AssertLevel : int32_t { Fatal = 0, Error = 1, Warning = 2, Debug = 3 };

// "Fatal", "Error", "Warning", "Debug"; nullptr for any other value.
const char* assertLevelName(AssertLevel level);

using AssertFailureFn = void (*)(AssertLevel level, const char* condition, const char* file, int32_t line,
                                 const char* function, uint64_t skipFrames, std::string_view message);

namespace detail {

// Calls the installed handler unless this thread is already inside it; without
// one (see vel/foundation/assert/AssertHandler.h) nothing happens.
void assertFailed(AssertLevel level, const char* condition, const char* file, int32_t line, const char* function,
                  uint64_t skipFrames, std::string_view message);

// The installed handler, or null; installAssertFailureFn replaces it.
AssertFailureFn installedAssertFailureFn();
void installAssertFailureFn(AssertFailureFn handler);

inline std::string assertMessage() { return {}; }

template <class... Args>
std::string assertMessage(const char* format, const Args&... args) {
    return ::vel::expandFormatToStr(format, args...);
}

}  // namespace detail
}  // namespace vel::foundation

// VEL_ASSERT(Fatal, condition, "message {}", args...): the message is built only
// when the condition fails. Sites pass an empty file text and skip count 0.
#define VEL_ASSERT(level, cond, ...)                                                                            \
    do {                                                                                                        \
        if (!(cond)) [[unlikely]] {                                                                             \
            ::vel::foundation::detail::assertFailed(::vel::foundation::AssertLevel::level, #cond, "", __LINE__, \
                                                    __func__, 0,                                                \
                                                    ::vel::foundation::detail::assertMessage(__VA_ARGS__));     \
        }                                                                                                       \
    } while (0)

// VEL_VERIFY(Error, condition, "message {}", args...): asserts like VEL_ASSERT and gives the
// condition back, for the check that reports a misuse and then refuses it:
//     if (!VEL_VERIFY(Fatal, ready, "not ready")) return false;
// The condition is evaluated once.
#define VEL_VERIFY(level, cond, ...)                                                                             \
    (static_cast<bool>(cond) ? true                                                                              \
                             : (::vel::foundation::detail::assertFailed(                                         \
                                        ::vel::foundation::AssertLevel::level, #cond, "", __LINE__, __func__, 0, \
                                        ::vel::foundation::detail::assertMessage(__VA_ARGS__)),                  \
                                false))

#define VEL_ASSERT_UNCONDITIONAL(level, ...)                                                                   \
    ::vel::foundation::detail::assertFailed(::vel::foundation::AssertLevel::level, "kUnconditionalAssert", "", \
                                            __LINE__, __func__, 0,                                             \
                                            ::vel::foundation::detail::assertMessage(__VA_ARGS__))
