/*
 * Converts text between UTF-8, other one-byte encodings and two- or four-byte units, in two
 * families. TranscodeText works on counted text piece by piece: it reports what it consumed and
 * produced and stops where the input is malformed or the output full, and WriteText calls it
 * repeatedly with a small buffer to feed a stream. The Convert functions take text that may end
 * early at a zero, cut the output to the capacity and terminate it, while their count runs on past
 * the cut. No state is kept between calls.
 */
#include <quarn/io/Stream.h>
#include <quarn/stdc/Utf8Encode.h>
#include <quarn/xml/XmlTranscode.h>

#include <cstring>

#include "XmlCharacters.h"

namespace Quarn::XML {
namespace {
size_t Min(size_t a, size_t b) { return a < b ? a : b; }

// Encodes a code point in the original UTF-8 form of up to 6 bytes; 0 when it
// cannot be encoded.
size_t EncodeUTF8Long(uint32_t c, uint8_t* out) {
    // Only values for which StdC::EncodeUTF8 returns 0 go on to five or six bytes. If 0x200000
    // does, n is 5 and the loop, filling from the back, gives F8 88 80 80 80.
    if (const size_t n = StdC::EncodeUTF8(c, out)) return n;
    size_t n;
    if (c < 0x4000000) n = 5;
    else if (c < 0x80000000u) n = 6;
    else return 0;
    static const uint8_t kLead[7] = {0, 0, 0, 0, 0, 0xF8, 0xFC};
    for (size_t i = n - 1; i > 0; --i) {
        out[i] = uint8_t(0x80 | (c & 0x3F));
        c >>= 6;
    }
    out[0] = uint8_t(kLead[n] | c);
    return n;
}

template <typename Unit>
void StoreUnit(void* destination, size_t index, uint32_t value) {
    static_cast<Unit*>(destination)[index] = Unit(value);
}

template <typename Unit>
uint32_t LoadUnit(const void* source, size_t index) {
    return uint32_t(static_cast<const Unit*>(source)[index]);
}

// Sequence length by the lead byte as the UTF-8 readers of this library see
// it: 0 for an invalid lead.
int LeadLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    // C0 and C1 could only begin overlong forms.
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// Stops at a zero byte or after sourceCount bytes. The count excludes the terminator and goes on
// when destination is null or full. A bad lead, a truncated sequence or a wrong continuation byte
// gives 0xFFFFFFFF.
template <typename Unit>
uint32_t ConvertFromUTF8(Unit* destination, const char* source, size_t destinationCapacity, size_t sourceCount) {
    static const uint32_t kOffset[5] = {0, 0, 0x3080, 0xE2080, 0x3C82080};
    static const uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    static const uint32_t kLimit[5] = {0, 0x80, 0x800, 0x10000, 0x110000};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(source);
    size_t remaining = sourceCount;
    uint32_t count = 0;
    while (remaining > 0 && *p) {
        const int length = LeadLength(*p);
        if (length == 0 || size_t(length) > remaining) return 0xFFFFFFFFu;
        uint32_t value = *p;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return 0xFFFFFFFFu;
            value = value * 64 + p[i];
        }
        if (length > 1) {
            // Takes the marker bits of all bytes off at once: E2 82 AC sums to 0xE412C, and less
            // 0xE2080 that is 0x20AC.
            value -= kOffset[length];
            if (value < kMinimum[length] || value >= kLimit[length]) break;
        }
        // One slot stays free for the terminator: with capacity 4, three units are stored and the
        // zero goes to index 3, while count runs on.
        if (destination && count + 1 < destinationCapacity) destination[count] = Unit(value);
        ++count;
        p += length;
        remaining -= size_t(length);
    }
    if (destination && destinationCapacity >= 1)
        destination[count + 1 < destinationCapacity ? count : destinationCapacity - 1] = 0;
    return count;
}

// total counts the bytes of the whole text, written only those stored. With capacity 4, "a" and
// U+20AC need 4 bytes, so only "a" is stored, the zero goes to index 1 and 4 is returned.
template <typename Unit>
uint32_t ConvertToUTF8(char* destination, const Unit* source, size_t destinationCapacity, size_t sourceCount) {
    size_t total = 0;
    size_t written = 0;
    for (size_t i = 0; i < sourceCount && source[i]; ++i) {
        char bytes[6];
        const size_t n = Internal::EncodeUTF8(uint32_t(source[i]), bytes);
        total += n;
        if (destination && total < destinationCapacity && written == total - n) {
            std::memcpy(destination + written, bytes, n);
            written = total;
        }
    }
    if (destination && destinationCapacity >= 1) destination[written] = 0;
    return uint32_t(total);
}
}  // namespace

size_t GetTextUnitSize(int32_t encoding) {
    switch (encoding) {
    case kTextUTF8:
    case kTextLatin1:
    case kTextASCII: return 1;
    case kTextUCS2: return 2;
    case kTextUCS4: return 4;
    default: return 0;
    }
}

// destinationCount goes in as the capacity and comes out as the units produced; the return value
// is the source units consumed. With a null destination the counts are still worked out, within
// that same capacity.
size_t TranscodeText(const void* source, size_t sourceCount, int32_t sourceEncoding, void* destination,
                     size_t& destinationCount, int32_t destinationEncoding) {
    const size_t capacity = destinationCount;
    destinationCount = 0;
    if (sourceCount == 0) return 0;
    const size_t sourceUnit = GetTextUnitSize(sourceEncoding);
    const size_t destinationUnit = GetTextUnitSize(destinationEncoding);
    if (!sourceUnit || !destinationUnit) return 0;

    int32_t kind = sourceEncoding;
    // Latin-1 bytes equal their code points, and UTF-8 without a high byte is plain ASCII, so both
    // can take the one-to-one widening further down.
    if (kind == kTextLatin1) kind = kTextASCII;
    else if (kind == kTextUTF8 || kind == kTextASCII) {
        const uint8_t* bytes = static_cast<const uint8_t*>(source);
        bool high = false;
        for (size_t i = 0; i < sourceCount && !high; ++i) high = (bytes[i] & 0x80) != 0;
        if (!high) kind = kTextASCII;
    }

    if (sourceUnit == destinationUnit) {
        if (source == destination) {
            destinationCount = sourceCount;
            return sourceCount;
        }
        const size_t n = Min(sourceCount, capacity);
        if (destination) std::memmove(destination, source, n * sourceUnit);
        destinationCount = n;
        return n;
    }

    const bool wideSource = kind == kTextUCS2 || kind == kTextUCS4;
    // Keeps the low byte of each unit, so U+20AC becomes AC. This works in place, since byte i is
    // written after unit i is read and later units lie further on; hence its position ahead of the
    // check that refuses equal pointers.
    if (wideSource && destinationEncoding == kTextASCII) {
        const size_t n = Min(sourceCount, capacity);
        if (destination)
            for (size_t i = 0; i < n; ++i)
                static_cast<uint8_t*>(destination)[i] =
                        uint8_t(kind == kTextUCS2 ? LoadUnit<char16_t>(source, i) : LoadUnit<char32_t>(source, i));
        destinationCount = n;
        return n;
    }

    if (source == destination) return 0;

    const bool wideDestination = destinationEncoding == kTextUCS2 || destinationEncoding == kTextUCS4;
    if (kind == kTextUTF8 && wideDestination) {
        const uint8_t* p = static_cast<const uint8_t*>(source);
        size_t consumed = 0, produced = 0;
        while (consumed < sourceCount && produced < capacity) {
            const uint8_t lead = p[consumed];
            size_t length;
            uint32_t value;
            if (lead < 0x80) length = 1, value = lead;
            else if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F;
            else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F;
            else if (lead >= 0xF0 && lead <= 0xF7) length = 4, value = lead & 0x07;
            else break;
            // A sequence cut off by the end stays unconsumed, so the caller can offer it again
            // with more bytes.
            if (consumed + length > sourceCount) break;
            bool valid = true;
            for (size_t i = 1; i < length && valid; ++i) {
                const uint8_t next = p[consumed + i];
                valid = (next & 0xC0) == 0x80;
                // Overlong forms: E0 9F BF would be 0x7FF and F0 8F BF BF would be 0xFFFF, which
                // both have shorter encodings.
                if (i == 1 && lead == 0xE0 && next < 0xA0) valid = false;
                if (i == 1 && lead == 0xF0 && next < 0x90) valid = false;
                value = value << 6 | (next & 0x3F);
            }
            if (!valid) break;
            if (destination) {
                // A two-byte unit keeps the low 16 bits and no surrogate pair is made, so U+1F600
                // is stored as F600.
                if (destinationEncoding == kTextUCS2) StoreUnit<char16_t>(destination, produced, value & 0xFFFF);
                else StoreUnit<char32_t>(destination, produced, value);
            }
            consumed += length;
            ++produced;
        }
        destinationCount = produced;
        return consumed;
    }

    if (wideSource && destinationEncoding == kTextUTF8) {
        uint8_t* out = static_cast<uint8_t*>(destination);
        size_t consumed = 0, produced = 0;
        while (consumed < sourceCount) {
            const uint32_t c =
                    kind == kTextUCS2 ? LoadUnit<char16_t>(source, consumed) : LoadUnit<char32_t>(source, consumed);
            uint8_t bytes[6];
            const size_t n = EncodeUTF8Long(c, bytes);
            // A character goes out whole or not at all. In WriteText's 256 bytes, 85 three-byte
            // characters fill 255, and the 86th waits for the next call.
            if (n == 0 || produced + n > capacity) break;
            if (out) std::memcpy(out + produced, bytes, n);
            produced += n;
            ++consumed;
        }
        destinationCount = produced;
        return consumed;
    }

    if (kind == kTextASCII && wideDestination) {
        const size_t n = Min(sourceCount, capacity);
        if (destination) {
            const uint8_t* bytes = static_cast<const uint8_t*>(source);
            for (size_t i = 0; i < n; ++i) {
                if (destinationEncoding == kTextUCS2) StoreUnit<char16_t>(destination, i, bytes[i]);
                else StoreUnit<char32_t>(destination, i, bytes[i]);
            }
        }
        destinationCount = n;
        return n;
    }
    // Pairs with no branch above, such as kTextUCS2 to kTextUCS4, end here with both counts 0.
    return 0;
}

// An empty text succeeds without a write. False may come after earlier pieces have gone out, so
// the stream can be left with part of the text.
bool WriteText(IO::IStream* stream, const void* source, size_t sourceCount, int32_t sourceEncoding,
               int32_t destinationEncoding) {
    const size_t sourceUnit = GetTextUnitSize(sourceEncoding);
    const size_t destinationUnit = GetTextUnitSize(destinationEncoding);
    if (!stream || !sourceUnit || !destinationUnit) return false;
    alignas(8) uint8_t buffer[256];
    const uint8_t* p = static_cast<const uint8_t*>(source);
    while (sourceCount > 0) {
        // Set anew on each pass, because TranscodeText overwrites it with the units produced.
        size_t produced = sizeof buffer / destinationUnit;
        const size_t consumed = TranscodeText(p, sourceCount, sourceEncoding, buffer, produced, destinationEncoding);
        // No progress means malformed text or an unsupported pair of encodings; without this exit
        // the loop would not end.
        if (consumed == 0) return false;
        if (!stream->Write(buffer, produced * destinationUnit)) return false;
        p += consumed * sourceUnit;
        sourceCount -= consumed;
    }
    return true;
}

bool WriteText16(IO::IStream* stream, const char16_t* source, size_t count, int32_t destinationEncoding) {
    return WriteText(stream, source, count, kTextUCS2, destinationEncoding);
}

bool WriteText32(IO::IStream* stream, const char32_t* source, size_t count, int32_t destinationEncoding) {
    return WriteText(stream, source, count, kTextUCS4, destinationEncoding);
}

// A result of destinationCapacity or more means the text was cut; a buffer one byte larger than
// the result holds it all with its zero.
uint32_t ConvertUCS2ToUTF8(char* destination, const char16_t* source, size_t destinationCapacity, size_t sourceCount) {
    return ConvertToUTF8(destination, source, destinationCapacity, sourceCount);
}

uint32_t ConvertUCS4ToUTF8(char* destination, const char32_t* source, size_t destinationCapacity, size_t sourceCount) {
    return ConvertToUTF8(destination, source, destinationCapacity, sourceCount);
}

// The result counts units without the zero, so a buffer needs one more. Check for 0xFFFFFFFF
// before adding it.
uint32_t ConvertUTF8ToUCS2(char16_t* destination, const char* source, size_t destinationCapacity, size_t sourceCount) {
    return ConvertFromUTF8(destination, source, destinationCapacity, sourceCount);
}

uint32_t ConvertUTF8ToUCS4(char32_t* destination, const char* source, size_t destinationCapacity, size_t sourceCount) {
    return ConvertFromUTF8(destination, source, destinationCapacity, sourceCount);
}
}  // namespace Quarn::XML
