#pragma once

// The debug panel's bitmap font: 8 x 16 cells for printable ASCII. A glyph's rows run from the
// top; its lowest inked row is row 14, and the baseline lies under row 14.

#include <cstdint>

namespace ZelInfoFont {

constexpr int kWidth = 8;
constexpr int kHeight = 16;
// Rows of the cell above the baseline.
constexpr int kAscent = 15;
constexpr unsigned char kFirst = 0x20;
constexpr unsigned char kLast = 0x7E;

// The 16 rows of the character's glyph; the space's for a character outside the font.
const uint8_t* glyph(char c);

}  // namespace ZelInfoFont
