/*
 * Builds the 768-byte table behind the character functions at compile time: ClassBits gives each
 * byte its class flags, BuildTable adds the two case maps, and CharTable publishes the result.
 */
#include <quarn/stdc/CharTable.h>

#include <array>

namespace Quarn::StdC {
namespace {

// Classes cover Latin-1, with tab to carriage return as white space and not control.
constexpr uint8_t ClassBits(unsigned c) {
    uint8_t bits = 0;
    if (c <= 0x08 || (c >= 0x0E && c <= 0x1F) || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xAD)
        bits |= kCharControl;
    if (c >= 0x09 && c <= 0x0D) bits |= kCharWhiteSpace;
    if (c == 0x20 || c == 0xA0) bits |= kCharBlank;
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
        (c >= 0xA1 && c <= 0xBF && c != 0xAD) || c == 0xF7)
        bits |= kCharPunct;
    if (c >= 0x30 && c <= 0x39) bits |= kCharDigit | kCharHexDigit;
    if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66)) bits |= kCharHexDigit;
    if ((c >= 0x61 && c <= 0x7A) || (c >= 0xE0 && c != 0xF7)) bits |= kCharLower;
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xDF)) bits |= kCharUpper;
    return bits;
}

constexpr std::array<uint8_t, 768> BuildTable() {
    std::array<uint8_t, 768> t{};
    for (unsigned c = 0; c < 256; ++c) {
        t[c] = ClassBits(c);
        // The maps change ASCII letters alone: 0x41 maps to 0x61, while 0xC0 has the upper-case
        // bit but maps to itself.
        t[256 + c] = static_cast<uint8_t>(c >= 0x41 && c <= 0x5A ? c + 0x20 : c);
        t[512 + c] = static_cast<uint8_t>(c >= 0x61 && c <= 0x7A ? c - 0x20 : c);
    }
    return t;
}

constexpr std::array<uint8_t, 768> kTable = BuildTable();

}  // namespace

// The macros spell out kTable element by element, since an array can't be initialised from
// std::array; the constant values are there before any dynamic initialisation runs.
alignas(64) const uint8_t CharTable[768] = {
#define Q(i)    kTable[i]
#define Q8(i)   Q(i), Q(i + 1), Q(i + 2), Q(i + 3), Q(i + 4), Q(i + 5), Q(i + 6), Q(i + 7)
#define Q64(i)  Q8(i), Q8(i + 8), Q8(i + 16), Q8(i + 24), Q8(i + 32), Q8(i + 40), Q8(i + 48), Q8(i + 56)
#define Q256(i) Q64(i), Q64(i + 64), Q64(i + 128), Q64(i + 192)
        Q256(0), Q256(256), Q256(512)
#undef Q256
#undef Q64
#undef Q8
#undef Q
};

}  // namespace Quarn::StdC
