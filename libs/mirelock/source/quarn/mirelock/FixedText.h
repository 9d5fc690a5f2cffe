#pragma once
// A text kept inside its record: N bytes, at most N - 1 characters, always
// terminated. Records that hold them stay plain data and copy whole.
#include <cstddef>
#include <cstring>

namespace Quarn::Mirelock {

template <size_t N>
class FixedText {
public:
    static_assert(N >= 1);
    static constexpr size_t kCapacity = N;

    FixedText() { std::memset(mText, 0, N); }
    explicit FixedText(const char* text) : FixedText() { Set(text); }

    // Copies at most N - 1 characters; a null text leaves the text as it is.
    void Set(const char* text) {
        if (text == nullptr) return;
        const size_t length = strnlen(text, N - 1);
        std::memmove(mText, text, length);
        mText[length] = '\0';
    }
    void Clear() { std::memset(mText, 0, N); }

    const char* Get() const { return mText; }
    size_t Length() const { return strnlen(mText, N); }
    bool Empty() const { return mText[0] == '\0'; }

private:
    char mText[N];
};

}  // namespace Quarn::Mirelock
