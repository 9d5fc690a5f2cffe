/*
 * Steps through, counts, checks, decodes and encodes UTF-8 text. Lead bytes are read in two ways:
 * SixByteStep serves the stepping functions, TableLength the two that cut or repair text. Only
 * IsValidUtf8 checks continuation bytes in full; the others go by the lead or skip over
 * continuation bytes. A buffer must be sized with the length function that fits the encoder, as
 * they differ on surrogates and large values.
 */
#include <quarn/stdc/Utf8.h>

#include <quarn/stdc/StringConvert.h>
#include <quarn/stdc/Utf8Encode.h>

namespace Quarn::StdC {
namespace {

uint8_t Byte(const char* p) { return static_cast<uint8_t>(*p); }

// The step of the six-byte scheme by the lead alone.
int SixByteStep(uint8_t lead) {
    // Continuation bytes, and 0xC0 and 0xC1, which could start only overlong forms, count as
    // single bytes.
    if (lead < 0xC2) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    if (lead < 0xFE) return 6;
    return 1;
}

// The lead-byte table of the converting copies: 0 for a byte that starts no sequence.
int TableLength(uint8_t lead) { return Utf8LeadLength(lead); }

template <typename T>
size_t LengthOf32(const T* text) {
    size_t n = 0;
    for (; *text; ++text) {
        const auto v = static_cast<uint32_t>(*text);
        // Stops at 4 bytes, as Utf8EncodeChar does for 32-bit values, while Utf8EncodedSize goes
        // on to 5 and 6.
        n += v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    }
    return n;
}

}  // namespace

bool IsValidUtf8(const char* text, int64_t length) {
    if (length < 0) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    int64_t i = 0;
    while (i < length) {
        const uint8_t lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int n;
        // The smallest second byte that is not overlong. E0 9F BF would give 0x7FF, which fits in
        // two bytes, so after 0xE0 the first allowed is 0xA0.
        uint8_t minSecond = 0x80;
        if (lead < 0xC2) return false;
        if (lead < 0xE0) n = 2;
        else if (lead < 0xF0) n = 3, minSecond = lead == 0xE0 ? 0xA0 : 0x80;
        else if (lead < 0xF8) n = 4, minSecond = lead == 0xF0 ? 0x90 : 0x80;
        else if (lead < 0xFC) n = 5, minSecond = lead == 0xF8 ? 0x88 : 0x80;
        else if (lead < 0xFE) n = 6, minSecond = lead == 0xFC ? 0x84 : 0x80;
        else return false;
        // A sequence cut off by the end fails before its missing bytes are read.
        if (length - i < n) return false;
        for (int k = 1; k < n; ++k) {
            const uint8_t b = p[i + k];
            if (b < 0x80 || b > 0xBF) return false;
            if (k == 1 && b < minSecond) return false;
        }
        i += n;
    }
    return true;
}

const char* Utf8Advance(const char* position, size_t n) {
    for (; n > 0 && *position; --n) {
        const int step = SixByteStep(Byte(position));
        ++position;
        for (int k = 1; k < step && *position; ++k) ++position;
    }
    return position;
}

const char* Utf8Retreat(const char* position, size_t n) {
    while (n > 0) {
        // There is no lower bound, so the caller must have n characters before the position. From
        // inside a character, its own lead is the first one counted.
        --position;
        const uint8_t b = Byte(position);
        if (b < 0x80 || b > 0xBF) --n;
    }
    return position;
}

int Utf8SequenceLength(const char* position) { return SixByteStep(Byte(position)); }

size_t Utf8CharCount(const char* text) {
    size_t n = 0;
    for (; *text; ++text) {
        const uint8_t b = Byte(text);
        if (b < 0x80 || b > 0xBF) ++n;
    }
    return n;
}

size_t Utf8LengthOf(const char16_t* text) {
    size_t n = 0;
    for (; *text; ++text) {
        const char16_t u = *text;
        // A pair counts 2 + 2 = 4, the size of the combined character. Encoding the units one at a
        // time takes 3 each, which Utf8LengthOfUnits counts.
        n += u < 0x80 ? 1 : (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF)) ? 2 : 3;
    }
    return n;
}

size_t Utf8LengthOf(const char32_t* text) { return LengthOf32(text); }
size_t Utf8LengthOf(const wchar_t* text) { return LengthOf32(text); }

size_t Utf8LengthOfUnits(const char16_t* text) {
    size_t n = 0;
    for (; *text; ++text) n += size_t(Utf8EncodedSize(*text));
    return n;
}

size_t Utf8LengthOfUnits(const char32_t* text) {
    size_t n = 0;
    for (; *text; ++text) n += size_t(Utf8EncodedSize(*text));
    return n;
}

int Utf8EncodedSize(char16_t unit) { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

int Utf8EncodedSize(char32_t value) {
    const auto v = static_cast<uint32_t>(value);
    if (v < 0x80) return 1;
    if (v < 0x800) return 2;
    if (v < 0x10000) return 3;
    if (v < 0x200000) return 4;
    if (v < 0x4000000) return 5;
    if (v < 0x80000000u) return 6;
    return 1;
}

char16_t Utf8DecodeChar(const char* position, const char** next) {
    const uint8_t lead = Byte(position);
    const int length = lead < 0x80 ? 1 : lead >= 0xC0 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : 4;
    // The bytes of the sequence, up to a terminator: what follows it is not ours to read.
    uint8_t b[4] = {lead, 0, 0, 0};
    int taken = 1;
    while (taken < length && position[taken]) {
        b[taken] = Byte(position + taken);
        ++taken;
    }
    // At a terminator this is the byte after it, so a loop has to test for the end first.
    if (next) *next = position + taken;
    uint32_t c;
    switch (length) {
    case 1: c = lead; break;
    case 2: c = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu); break;
    // The lead needs no mask, since the final cast drops all above 16 bits: E2 82 AC gives
    // 0xE20AC, then 0x20AC.
    case 3: c = (uint32_t(b[0]) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu); break;
    default: c = ((b[1] & 0x0Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu); break;
    }
    return static_cast<char16_t>(c & 0xFFFF);
}

char* Utf8EncodeChar(char* output, char16_t unit) { return output + EncodeUTF8(uint32_t(unit), output); }

char* Utf8EncodeChar(char* output, char32_t value) {
    const auto v = static_cast<uint32_t>(value);
    if (v < kUtf8FourByteLimit) return output + EncodeUTF8(v, output);
    // Larger values keep the four-byte shape with the lead cut to a byte.
    output[0] = static_cast<char>(static_cast<uint8_t>(0xF0 | (v >> 18)));
    output[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    output[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    output[3] = static_cast<char>(0x80 | (v & 0x3F));
    return output + 4;
}

size_t Utf8TruncateWhole(char* text, size_t length) {
    size_t pos = 0;
    while (pos < length) {
        const int n = TableLength(Byte(text + pos));
        // The bytes 61 C3 A9 with length 2 are cut to 1, as the second sequence would end at 3. A
        // byte that starts no sequence ends the text as well.
        if (n == 0 || pos + size_t(n) > length) break;
        pos += size_t(n);
    }
    text[pos] = 0;
    return pos;
}

char* Utf8ReplaceInvalid(const char* source, size_t length, char* destination, char replacement) {
    size_t pos = 0;
    while (pos < length) {
        const int n = TableLength(Byte(source + pos));
        if (n == 0 || pos + size_t(n) > length) {
            // One byte replaces one byte, so offsets agree in both buffers and the destination
            // needs length + 1 bytes.
            destination[pos++] = replacement;
            continue;
        }
        for (int k = 0; k < n; ++k) destination[pos + size_t(k)] = source[pos + size_t(k)];
        pos += size_t(n);
    }
    destination[length] = 0;
    return destination + length;
}

}  // namespace Quarn::StdC
