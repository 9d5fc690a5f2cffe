/*
 * Computes checksums and hashes over byte buffers and zero-terminated strings, with no state kept
 * between calls. The CRC tables are built at compile time, and the CRC loops then spend one lookup
 * per byte. A reflected table belongs to a loop that shifts right and indexes by the low byte, a
 * normal table to one that shifts left and indexes by the top byte; mixing the two gives wrong
 * sums. The string hashes share one loop and borrow the step functions of the buffer hashes.
 */
#include <quarn/stdc/CharTable.h>
#include <quarn/stdc/Hash.h>

#include <array>
#include <type_traits>
#include <cstring>

namespace Quarn::StdC {

namespace {

// Entry i: the register after shifting the 8 bits of i through it.
template <typename T>
constexpr std::array<T, 256> ReflectedTable(T reflectedPolynomial) {
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T c = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? static_cast<T>((c >> 1) ^ reflectedPolynomial) : static_cast<T>(c >> 1);
        table[i] = c;
    }
    return table;
}

// The mirror of the table above: the index starts in the top byte and bits leave at the top. Entry
// 1 is the polynomial itself, since its single bit reaches the top after seven shifts and the
// eighth replaces it with the polynomial.
template <typename T>
constexpr std::array<T, 256> NormalTable(T polynomial) {
    constexpr int kWidth = sizeof(T) * 8;
    constexpr T kTop = static_cast<T>(T(1) << (kWidth - 1));
    std::array<T, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        T c = static_cast<T>(static_cast<T>(i) << (kWidth - 8));
        for (int bit = 0; bit < 8; ++bit)
            c = (c & kTop) ? static_cast<T>((c << 1) ^ polynomial) : static_cast<T>(c << 1);
        table[i] = c;
    }
    return table;
}

constexpr auto kTable16 = ReflectedTable<uint16_t>(0xA001);
constexpr auto kTable24 = ReflectedTable<uint32_t>(0xAD85DD);
constexpr auto kTable32Normal = NormalTable<uint32_t>(0x04C11DB7);
constexpr auto kTable32Reflected = ReflectedTable<uint32_t>(0xEDB88320);
constexpr auto kTable64 = NormalTable<uint64_t>(0x42F0E1EBA9EA3693ull);

// Pins table entries at build time, so a mistyped polynomial or a wrong shift direction stops the
// build. For the normal tables entry 2 is the polynomial shifted left once.
static_assert(kTable16[1] == 0xC0C1 && kTable16[3] == 0x0140);
static_assert(kTable24[1] == 0xD6A776 && kTable24[3] == 0x20E221);
static_assert(kTable32Normal[2] == 0x09823B6E && kTable32Reflected[2] == 0xEE0E612C);
static_assert(kTable64[2] == 0x85E1C3D753D46D26ull);

inline const uint8_t* Bytes(const void* data) { return static_cast<const uint8_t*>(data); }

// The unit a string hash combines: as it is in mode 0; folded in modes 1 and 2, a char as a
// signed byte (0x80-0xFF sign-extend) and a wider unit of 255 or less as an unsigned byte.
template <typename H, typename T>
inline H Unit(T c, CaseMode mode) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(c);
    if (mode == kCaseModeNone) return static_cast<H>(u);
    if (u > 255) return static_cast<H>(u);
    // Lower-case entries are read from 256 up and upper-case ones from 512 up; the check above
    // keeps wider units from indexing past their block.
    uint8_t folded = CharTable[(mode == kCaseModeLower ? 256 : 512) + u];
    // The width of the text's unit matters here: a folded byte of 0xE9 counts as 0xFFFFFFE9 in a
    // 32-bit hash of char text, but as 0xE9 in one of char16_t text.
    if constexpr (sizeof(T) == 1) return static_cast<H>(static_cast<int64_t>(static_cast<int8_t>(folded)));
    else return static_cast<H>(folded);
}

template <typename H, typename T, typename Step>
H HashString(const T* text, H h, CaseMode mode, Step step) {
    // Has to come before the loop, because Unit would treat an unknown mode as upper case.
    if (mode != kCaseModeNone && mode != kCaseModeLower && mode != kCaseModeUpper) return h;
    if (!text) return h;
    for (; *text; ++text) h = step(h, Unit<H>(*text, mode));
    return h;
}

constexpr uint32_t kFnv32Prime = 16777619u;
constexpr uint64_t kFnv64Prime = 1099511628211ull;

// Wraps modulo 2^32. From a start of 5381 the byte 97 gives 5381 * 33 + 97 = 177670.
inline uint32_t Djb2Step(uint32_t h, uint32_t u) { return h * 33u + u; }
// FNV-1 multiplies before the XOR; swapping the two gives FNV-1a and different values.
inline uint32_t Fnv32Step(uint32_t h, uint32_t u) { return (h * kFnv32Prime) ^ u; }
inline uint64_t Fnv64Step(uint64_t h, uint64_t u) { return (h * kFnv64Prime) ^ u; }

}  // namespace

uint16_t CRC16(const void* data, size_t length, uint16_t initialValue, bool finish) {
    const uint8_t* p = Bytes(data);
    uint16_t c = initialValue;
    for (size_t i = 0; i < length; ++i) c = static_cast<uint16_t>(kTable16[(c ^ p[i]) & 0xFF] ^ (c >> 8));
    return finish ? static_cast<uint16_t>(c ^ 0xFFFF) : c;
}

uint32_t CRC24(const void* data, size_t length, uint32_t initialValue, bool finish) {
    const uint8_t* p = Bytes(data);
    uint32_t c = initialValue;
    // The table entries have 24 bits, so the register stays within 24 bits as long as the initial
    // value does.
    for (size_t i = 0; i < length; ++i) c = (c >> 8) ^ kTable24[(c ^ p[i]) & 0xFF];
    // The complement sets the unused top byte of the 32-bit word, and the mask clears it again.
    return finish ? (~c & 0xFFFFFF) : c;
}

uint32_t CRC32(const void* data, size_t length, uint32_t initialValue, bool finish) {
    const uint8_t* p = Bytes(data);
    uint32_t c = initialValue;
#define QUARN_CRC32_STEP c = kTable32Reflected[(c ^ *p++) & 0xFF] ^ (c >> 8)
    // Eight bytes a round only saves loop checks; the result equals that of the single-byte loop
    // below, which takes the last 0 to 7 bytes.
    for (; length >= 8; length -= 8) {
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
        QUARN_CRC32_STEP;
    }
    for (; length; --length) QUARN_CRC32_STEP;
#undef QUARN_CRC32_STEP
    return finish ? ~c : c;
}

uint32_t CRC32MsbFirst(const void* data, size_t length, uint32_t initialValue, bool finish) {
    const uint8_t* p = Bytes(data);
    uint32_t c = initialValue;
    for (size_t i = 0; i < length; ++i) c = (c << 8) ^ kTable32Normal[p[i] ^ (c >> 24)];
    return finish ? ~c : c;
}

uint32_t CRC32MsbFirstAugmented(const void* data, size_t length) {
    const uint8_t* p = Bytes(data);
    size_t head = length < 4 ? length : 4;
    uint32_t r = 0;
    for (size_t i = 0; i < head; ++i) r = (r << 8) | p[i];
    // Inverting the first four bytes has the effect of a start value of 0xFFFFFFFF. With four
    // bytes or fewer the loop below doesn't run and the two complements cancel: bytes 01 02 give
    // 0x0102, and no data gives 0.
    r = ~r;
    // Data enters at the bottom of the register, not at the lookup, so a byte affects the index
    // only after four more steps. The lookup uses the top byte from before the shift.
    for (size_t i = head; i < length; ++i) r = ((r << 8) | p[i]) ^ kTable32Normal[r >> 24];
    return ~r;
}

uint64_t CRC64(const void* data, size_t length, uint64_t initialValue, bool finish) {
    const uint8_t* p = Bytes(data);
    uint64_t c = initialValue;
    for (size_t i = 0; i < length; ++i) c = (c << 8) ^ kTable64[p[i] ^ (c >> 56)];
    return finish ? ~c : c;
}

uint32_t DJB2Hash(const void* data, size_t length, uint32_t h) {
    const uint8_t* p = Bytes(data);
    for (size_t i = 0; i < length; ++i) h = Djb2Step(h, p[i]);
    return h;
}

uint32_t FNV1Hash(const void* data, size_t length, uint32_t h) {
    const uint8_t* p = Bytes(data);
    for (size_t i = 0; i < length; ++i) h = Fnv32Step(h, p[i]);
    return h;
}

uint64_t FNV64Hash(const void* data, size_t length, uint64_t h) {
    const uint8_t* p = Bytes(data);
    for (size_t i = 0; i < length; ++i) h = Fnv64Step(h, p[i]);
    return h;
}

// Without folding, char text hashes to the same value as DJB2Hash over its bytes without the
// terminator. The wider overloads step once per unit, not per byte.
uint32_t DJB2HashString(const char* text, uint32_t h, CaseMode mode) { return HashString(text, h, mode, Djb2Step); }
uint32_t DJB2HashString(const char16_t* text, uint32_t h, CaseMode mode) { return HashString(text, h, mode, Djb2Step); }
uint32_t FNV1HashString(const char* text, uint32_t h, CaseMode mode) { return HashString(text, h, mode, Fnv32Step); }
uint32_t FNV1HashString(const char16_t* text, uint32_t h, CaseMode mode) {
    return HashString(text, h, mode, Fnv32Step);
}
uint32_t FNV1HashString(const char32_t* text, uint32_t h, CaseMode mode) {
    return HashString(text, h, mode, Fnv32Step);
}
uint64_t FNV64HashString(const char* text, uint64_t h, CaseMode mode) { return HashString(text, h, mode, Fnv64Step); }
uint64_t FNV64HashString(const char16_t* text, uint64_t h, CaseMode mode) {
    return HashString(text, h, mode, Fnv64Step);
}
uint64_t FNV64HashString(const char32_t* text, uint64_t h, CaseMode mode) {
    return HashString(text, h, mode, Fnv64Step);
}

}  // namespace Quarn::StdC
