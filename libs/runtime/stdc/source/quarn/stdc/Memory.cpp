#include <quarn/stdc/Memory.h>

#include <cstring>

namespace Quarn::StdC {

namespace {

inline uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }
inline const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Largest run copied at once while doubling: big enough for memcpy's fast path, small enough
// to stay in cache.
constexpr size_t kMaxDoubling = 4096;

// Repeats the first period bytes of dest (already written) over count bytes, by copying what
// is done onto what follows in runs of whole periods.
void RepeatPrefix(uint8_t* dest, size_t period, size_t count) {
    size_t done = period < count ? period : count;
    size_t run = period;
    while (done < count) {
        size_t n = count - done < run ? count - done : run;
        std::memcpy(dest + done, dest, n);
        done += n;
        if (run * 2 <= kMaxDoubling && done >= run * 2) run *= 2;
    }
}

void FillPattern(void* dest, const uint8_t* pattern, size_t patternSize, size_t count) {
    if (!dest || !pattern || patternSize == 0 || count == 0) return;
    uint8_t* d = Bytes(dest);
    if (patternSize == 1) {
        std::memset(d, pattern[0], count);
        return;
    }
    std::memcpy(d, pattern, patternSize < count ? patternSize : count);
    if (count > patternSize) RepeatPrefix(d, patternSize, count);
}

// The first byte at or after p that differs from byte (address % 8) of repeated.
const void* CheckAnchored(const void* p, uint64_t repeated, size_t count) {
    const uint8_t* s = Bytes(p);
    const uint8_t* end = s + count;
    auto expected = [repeated](const uint8_t* at) {
        return static_cast<uint8_t>(repeated >> (8 * (reinterpret_cast<uintptr_t>(at) & 7)));
    };
    while (s < end && (reinterpret_cast<uintptr_t>(s) & 7)) {
        if (*s != expected(s)) return s;
        ++s;
    }
    while (end - s >= 8) {
        uint64_t diff = Load64(s) ^ repeated;
        if (diff) return s + (__builtin_ctzll(diff) >> 3);
        s += 8;
    }
    for (; s < end; ++s)
        if (*s != expected(s)) return s;
    return nullptr;
}

template <typename T>
T* SetElements(T* dest, T value, size_t count) {
    for (size_t i = 0; i < count; ++i) dest[i] = value;
    return dest;
}

template <typename T>
const T* FindElement(const T* p, T value, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (p[i] == value) return p + i;
    return nullptr;
}

// Low 32 bits, as the signed type.
inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

void Memset8(void* dest, int value, size_t count) { std::memset(dest, value, count); }
uint16_t* Memset16(uint16_t* dest, uint16_t value, size_t count) { return SetElements(dest, value, count); }
uint32_t* Memset32(uint32_t* dest, uint32_t value, size_t count) { return SetElements(dest, value, count); }
uint64_t* Memset64(uint64_t* dest, uint64_t value, size_t count) { return SetElements(dest, value, count); }

void Memfill16(void* dest, uint16_t value, size_t count) {
    const uint8_t pattern[2] = {uint8_t(value), uint8_t(value >> 8)};
    FillPattern(dest, pattern, 2, count);
}
void Memfill16(void* dest, uint16_t value, uint32_t count) { Memfill16(dest, value, size_t(count)); }

void Memfill24(void* dest, uint32_t value, size_t count) {
    const uint8_t pattern[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    FillPattern(dest, pattern, 3, count);
}

void Memfill32(void* dest, uint32_t value, size_t count) {
    const uint8_t pattern[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    FillPattern(dest, pattern, 4, count);
}
void Memfill32(void* dest, uint32_t value, uint32_t count) { Memfill32(dest, value, size_t(count)); }

void Memfill64(void* dest, uint64_t value, size_t count) {
    uint8_t pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = uint8_t(value >> (8 * i));
    FillPattern(dest, pattern, 8, count);
}

void MemfillSpecific(void* dest, const void* pattern, size_t destSize, size_t patternSize) {
    FillPattern(dest, Bytes(pattern), patternSize, destSize);
}
void MemfillSpecific(void* dest, const void* pattern, uint32_t destSize, uint32_t patternSize) {
    FillPattern(dest, Bytes(pattern), patternSize, destSize);
}

void* MemfillAny(void* dest, const void* pattern, size_t patternSize, size_t destSize) {
    FillPattern(dest, Bytes(pattern), patternSize, destSize);
    return dest;
}

const void* Memcheck8(const void* p, uint8_t value, size_t count) {
    return CheckAnchored(p, 0x0101010101010101ull * value, count);
}
const void* Memcheck16(const void* p, uint16_t value, size_t count) {
    return CheckAnchored(p, 0x0001000100010001ull * value, count);
}
const void* Memcheck32(const void* p, uint32_t value, size_t count) {
    return CheckAnchored(p, 0x0000000100000001ull * value, count);
}
const void* Memcheck64(const void* p, uint64_t value, size_t count) { return CheckAnchored(p, value, count); }

const char* Memchr(const char* p, char value, size_t count) {
    return count ? static_cast<const char*>(std::memchr(p, static_cast<unsigned char>(value), count)) : nullptr;
}
const uint16_t* Memchr16(const uint16_t* p, uint16_t value, size_t count) { return FindElement(p, value, count); }
const uint32_t* Memchr32(const uint32_t* p, uint32_t value, size_t count) { return FindElement(p, value, count); }
const char32_t* Memchr32(const char32_t* p, char32_t value, size_t count) { return FindElement(p, value, count); }

const void* Memmem(const void* haystack, size_t haystackSize, const void* needle, size_t needleSize) {
    if (haystackSize == 0 || haystackSize < needleSize) return nullptr;
    if (needleSize == 0) return haystack;
    // The C library's search gives the same first match (two-way, linear time); the edge
    // cases above are ours.
    return memmem(haystack, haystackSize, needle, needleSize);
}

int Memcmp(const void* a, const void* b, size_t count) {
    const uint8_t* x = Bytes(a);
    const uint8_t* y = Bytes(b);
    size_t i = 0;
    for (; count - i >= 8; i += 8) {
        uint64_t diff = Load64(x + i) ^ Load64(y + i);
        if (diff) {
            i += __builtin_ctzll(diff) >> 3;
            return static_cast<int8_t>(x[i]) < static_cast<int8_t>(y[i]) ? -1 : 1;
        }
    }
    for (; i < count; ++i)
        if (x[i] != y[i]) return static_cast<int8_t>(x[i]) < static_cast<int8_t>(y[i]) ? -1 : 1;
    return 0;
}

int MemcmpConstantTime(const void* a, const void* b, size_t count) {
    const volatile uint8_t* x = Bytes(a);
    const volatile uint8_t* y = Bytes(b);
    int result = 0;
    // From the last byte to the first, so the lowest differing index is what stays.
    for (size_t i = count; i-- > 0;) {
        int d = int(x[i]) - int(y[i]);
        int differs = -static_cast<int>(static_cast<unsigned>(d | -d) >> 31);  // all ones when d != 0
        result = (result & ~differs) | (d & differs);
    }
    return result;
}

bool MemequalConstantTime(const void* a, const void* b, size_t count) {
    const uint8_t* x = Bytes(a);
    const uint8_t* y = Bytes(b);
    uint64_t acc = 0;
    size_t i = 0;
    for (; count - i >= 16; i += 16) acc |= (Load64(x + i) ^ Load64(y + i)) | (Load64(x + i + 8) ^ Load64(y + i + 8));
    for (; count - i >= 8; i += 8) acc |= Load64(x + i) ^ Load64(y + i);
    for (; i < count; ++i) acc |= uint64_t(x[i] ^ y[i]);
    return acc == 0;
}

bool MemcheckZero(const void* p, size_t count) {
    const uint8_t* x = Bytes(p);
    uint64_t acc = 0;
    size_t i = 0;
    for (; count - i >= 16; i += 16) acc |= Load64(x + i) | Load64(x + i + 8);
    for (; count - i >= 8; i += 8) acc |= Load64(x + i);
    for (; i < count; ++i) acc |= x[i];
    return acc == 0;
}

int32_t FixedMul(int32_t a, int32_t b) { return Low32((int64_t(a) * int64_t(b)) >> 16); }
uint32_t FixedMul(uint32_t a, uint32_t b) { return uint32_t((uint64_t(a) * uint64_t(b)) >> 16); }
int32_t FixedDiv(int32_t a, int32_t b) { return Low32(int64_t(a) * 65536 / int64_t(b)); }
uint32_t FixedDiv(uint32_t a, uint32_t b) { return uint32_t(uint64_t(a) * 65536 / uint64_t(b)); }
int32_t FixedDivSafe(int32_t a, int32_t b) { return b ? FixedDiv(a, b) : 0x7FFFFFFF; }
uint32_t FixedDivSafe(uint32_t a, uint32_t b) { return b ? FixedDiv(a, b) : 0xFFFFFFFFu; }
int32_t FixedMod(int32_t a, int32_t b) { return Low32(int64_t(a) * 65536 % int64_t(b)); }
uint32_t FixedMod(uint32_t a, uint32_t b) { return uint32_t(uint64_t(a) * 65536 % uint64_t(b)); }
int32_t FixedModSafe(int32_t a, int32_t b) { return b ? FixedMod(a, b) : 0x7FFFFFFF; }
uint32_t FixedModSafe(uint32_t a, uint32_t b) { return b ? FixedMod(a, b) : 0xFFFFFFFFu; }

}  // namespace Quarn::StdC
