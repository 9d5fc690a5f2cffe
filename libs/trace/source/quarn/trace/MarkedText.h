// Texts stored marked (content between "**OB_START**" and a 12-character end marker) or
// scrambled (the same layout, the content exclusive-or a running key that starts as the first
// character and advances after every character).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace Quarn::Trace {

constexpr size_t kMarkerLength = 12;

// The key's next value: a rotation left by one bit within the character's width. Whatever makes
// scrambled texts must advance its key with this.
template <typename T>
constexpr T AdvanceMarkedTextKey(T key) {
    using U = std::make_unsigned_t<T>;
    constexpr unsigned kBits = sizeof(T) * 8;
    U value = static_cast<U>(key);
    return static_cast<T>(static_cast<U>((value << 1) | (value >> (kBits - 1))));
}

// 23 characters or fewer come back unchanged; a marked text gives its content; any other text is
// unscrambled (characters equal to 0 stay 0 and still advance the key).
std::string UnwrapMarkedText(const std::string& text);
std::u16string UnwrapMarkedText(const std::u16string& text);
std::wstring UnwrapMarkedText(const std::wstring& text);

}  // namespace Quarn::Trace
