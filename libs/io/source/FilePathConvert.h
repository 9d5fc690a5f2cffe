// Paths on their way to the system calls, which take UTF-8.
#pragma once

#include <quarn/io/PathString.h>
#include <quarn/stdc/StringConvert.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Quarn::IO::Internal {

// 32-bit text holds only Unicode scalar values: anything else would reach the system as U+FFFD
// and name another file, so such a path does not convert.
template <typename S>
bool HasOnlyScalarValues(const S* text) {
    if constexpr (sizeof(S) == 4) {
        for (; *text; ++text) {
            auto v = static_cast<uint32_t>(*text);
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        }
    }
    return true;
}

// The UTF-8 form of a zero-terminated path. ok() is false for a null path, a path that does not
// convert, or (with a limit) one that needs limit bytes or more: such a path is refused, never cut.
class Utf8Path {
public:
    Utf8Path(const char* path, size_t limit = 0) : mpText(path), mbOk(path != nullptr) {
        if (mbOk && limit && std::strlen(path) >= limit) mbOk = false;
    }

    template <typename S, typename = std::enable_if_t<!std::is_same_v<S, char>>>
    Utf8Path(const S* path, size_t limit = 0) : mpText(nullptr), mbOk(false) {
        if (!path || !HasOnlyScalarValues(path)) return;
        int needed = Quarn::StdC::Strlcpy(static_cast<char*>(nullptr), path, 0);
        if (needed < 0 || (limit && static_cast<size_t>(needed) >= limit)) return;
        mText.resize(static_cast<size_t>(needed));
        Quarn::StdC::Strlcpy(mText.data(), path, static_cast<size_t>(needed) + 1);
        mpText = mText.c_str();
        mbOk = true;
    }

    bool ok() const { return mbOk; }
    bool empty() const { return !mbOk || !*mpText; }
    const char* c_str() const { return mpText; }

private:
    const char* mpText;
    bool mbOk;
    Path::PathBuffer8 mText;
};

// Converts a zero-terminated text into a string of another width; false (string emptied) when
// the text is null or does not convert.
template <typename D, typename A, size_t N, typename S>
bool Convert(quarnstl::basic_string<D, A, N>& out, const S* text) {
    out.clear();
    if (!text) return false;
    if constexpr (std::is_same_v<D, S>) {
        out.assign(text);
        return true;
    } else {
        if (!HasOnlyScalarValues(text)) return false;
        return quarnstl::assign_converted(out, text) >= 0;
    }
}

}  // namespace Quarn::IO::Internal
