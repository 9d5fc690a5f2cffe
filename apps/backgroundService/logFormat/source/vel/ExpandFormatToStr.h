#pragma once

// Builds the text of log lines and assertion messages from a format and its
// arguments. A format holding '%' is printf style; any other is "{}" style.
// Formatting errors never escape: they give a fixed error text instead.

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace vel {

namespace detail {

inline constexpr const char* kFormatErrorText =
        "[ERROR] LOG or ASSERT may have an invalid format or arguments: fmt[{}], exception[{}]";

inline std::string formatErrorText(const char* format, const char* what) {
    return fmt::format(kFormatErrorText, format, what);
}

// Types that can be handed to a C variadic function as they are (string views
// are copied into a terminated string first).
template <class T>
inline constexpr bool kPrintfCapable = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                                       std::is_null_pointer_v<T> || std::is_same_v<T, std::string_view> ||
                                       (std::is_array_v<T> &&
                                        std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
struct PrintfArg {
    explicit PrintfArg(const T& v) : value(v) {}
    auto get() const {
        if constexpr (std::is_enum_v<T>) {
            return static_cast<std::underlying_type_t<T>>(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            return static_cast<int>(value);
        } else if constexpr (std::is_same_v<T, float>) {
            return static_cast<double>(value);
        } else if constexpr (std::is_integral_v<T> && sizeof(T) < sizeof(int)) {
            return static_cast<int>(value);
        } else if constexpr (std::is_array_v<T>) {
            return static_cast<const char*>(value);
        } else {
            return value;
        }
    }
    const T& value;
};

template <>
struct PrintfArg<std::string_view> {
    explicit PrintfArg(std::string_view v) : text(v) {}
    const char* get() const { return text.c_str(); }
    std::string text;
};

template <class T>
decltype(auto) fmtArg(const T& v) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(v);
    } else {
        return (v);
    }
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
template <class... Args>
std::string expandPrintf(const char* format, const Args&... args) {
    char buffer[4096];
    std::memset(buffer, 0, sizeof(buffer));
    if constexpr (sizeof...(Args) == 0) {
        // Nothing to substitute: the format is the text, with "%%" as "%".
        size_t out = 0;
        for (const char* p = format; *p != '\0' && out < sizeof(buffer) - 2; ++p) {
            if (p[0] == '%' && p[1] == '%') {
                ++p;
            }
            buffer[out++] = *p;
        }
    } else {
        std::snprintf(buffer, sizeof(buffer) - 1, format, PrintfArg<Args>(args).get()...);
    }
    std::string result(buffer);
    const auto newline = result.rfind('\n');
    if (newline != std::string::npos) {
        result.erase(newline, 1);
    }
    return result;
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail

// One instance per argument list. printf style is used only when the format
// holds '%' and every argument can go through a C variadic call; a '%' format
// with other arguments gives the error text.
template <class... Args>
std::string expandFormatToStr(const char* format, const Args&... args) {
    if (format == nullptr) {
        format = "";
    }
    try {
        if (std::strchr(format, '%') != nullptr) {
            if constexpr ((detail::kPrintfCapable<Args> && ...)) {
                return detail::expandPrintf(format, args...);
            } else {
                return detail::formatErrorText(format, "printf format with arguments it cannot take");
            }
        }
        return fmt::format(fmt::runtime(format), detail::fmtArg(args)...);
    } catch (const std::exception& e) {
        try {
            return detail::formatErrorText(format, e.what());
        } catch (const std::exception&) {
            return {};
        }
    }
}

}  // namespace vel
