/*
 * Converts between UTF-8 and the UTF-16 of binary property lists, using library routines for
 * single code points and handling surrogate pairs here. UTF-8 input goes through one decoder, so
 * the validity check and the conversion to UTF-16 agree on what is malformed. Callers check text
 * with isValidUtf8 first, because utf8ToUtf16 has no way to report a failure.
 */
#include "Unicode.h"

#include <vel/platform/plist/Plist.h>

#include <quarn/stdc/Utf8Encode.h>
#include <quarnstl/utf.h>

namespace vel::platform::plist {

namespace {

void appendUtf8(uint32_t c, std::string& out) {
    char bytes[Quarn::StdC::kUtf8MaxBytes];
    out.append(bytes, Quarn::StdC::EncodeUTF8(c, bytes));
}

// The code point at i, advancing i; -1 on a malformed sequence (overlong, surrogate, beyond U+10FFFF).
int64_t decodeUtf8(std::string_view text, size_t& i) {
    const char* p = text.data() + i;
    uint32_t c = 0;
    if (!quarnstl::UTF8ToUCS4(p, text.data() + text.size(), c)) return -1;
    i = static_cast<size_t>(p - text.data());
    return c;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    // No step in the header: decodeUtf8 moves i past each sequence it accepts.
    for (size_t i = 0; i < text.size();)
        if (decodeUtf8(text, i) < 0) return false;
    return true;
}

bool utf16BeToUtf8(const uint8_t* units, uint64_t count, std::string& out) {
    out.clear();
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t c = (uint32_t(units[2 * i]) << 8) | units[2 * i + 1];
        if (c >= 0xDC00 && c <= 0xDFFF) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate in the last unit has no partner, and reading one would run past
            // count.
            if (i + 1 >= count) return false;
            const uint32_t low = (uint32_t(units[2 * i + 2]) << 8) | units[2 * i + 3];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        appendUtf8(c, out);
    }
    return true;
}

void utf8ToUtf16(std::string_view text, std::vector<uint16_t>& out) {
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const int64_t c = decodeUtf8(text, i);
        // Valid text never gets here; otherwise out keeps just the units before the bad sequence.
        if (c < 0) return;
        if (c >= 0x10000) {
            out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(c));
        }
    }
}

}  // namespace vel::platform::plist
