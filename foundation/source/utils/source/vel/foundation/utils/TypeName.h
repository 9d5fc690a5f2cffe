#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vel::foundation::utils {

namespace detail {

// The compiler's own spelling of T, as __PRETTY_FUNCTION__ gives it.
template <class T>
constexpr std::string_view rawTypeName() {
    constexpr std::string_view text = __PRETTY_FUNCTION__;
    constexpr std::string_view marker = "T = ";
    constexpr size_t begin = text.find(marker) + marker.size();
    constexpr size_t end = text.find_first_of(";]", begin);
    return text.substr(begin, end - begin);
}

// Spellings of the standard string that become "std::string": g++ names the
// ABI namespace, clang leaves it out.
inline constexpr std::string_view kStringSpellings[] = {"std::__cxx11::basic_string<char>", "std::basic_string<char>"};
inline constexpr std::string_view kStringName = "std::string";

// Calls out(char) for each character of the readable form of raw.
template <class Out>
constexpr void rewriteTypeName(std::string_view raw, Out&& out) {
    size_t i = 0;
    while (i < raw.size()) {
        bool replaced = false;
        for (const std::string_view spelling : kStringSpellings) {
            if (raw.substr(i, spelling.size()) == spelling) {
                for (const char c : kStringName) out(c);
                i += spelling.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out(raw[i++]);
    }
}

constexpr size_t readableSize(std::string_view raw) {
    size_t size = 0;
    rewriteTypeName(raw, [&size](char) { ++size; });
    return size;
}

template <class T>
struct ReadableTypeName {
    static constexpr std::string_view kRaw = rawTypeName<T>();
    static constexpr size_t kSize = readableSize(kRaw);
    static constexpr std::array<char, kSize + 1> kText = [] {
        std::array<char, kSize + 1> text{};
        size_t at = 0;
        rewriteTypeName(kRaw, [&](char c) { text[at++] = c; });
        return text;
    }();
};

}  // namespace detail

// The readable qualified name of T ("vel::domain::model::content::InstallStore"); the
// standard string is written "std::string", also inside template arguments.
template <class T>
constexpr std::string_view qualifiedTypeName() {
    return {detail::ReadableTypeName<T>::kText.data(), detail::ReadableTypeName<T>::kSize};
}

}  // namespace vel::foundation::utils
