/*
 * Small value helpers: a shared pseudo-random sequence, CRC-32, a multiplicative hash, and error
 * codes packed into 32 bits and taken apart again. The checksum and the hash give 0 for null or
 * empty input. The random seed and the turn of the error text buffers are atomics shared by all
 * callers.
 */
#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmFormat.h>

#include <array>
#include <atomic>

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Low bit first: entry 128 shifts down to 1 in seven steps, and the eighth turns it into
        // 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

constexpr std::uint32_t kHashMultipliers[16] = {
        0x28A74349, 0x37AAC989, 0x0A1BB3FB, 0x07CF29A1, 0x373FFD6B, 0x061B514D, 0x206BF9D5, 0x2E405531,
        0x07B76BB5, 0x2F478557, 0x33E08817, 0x1B1F6EEF, 0x2C92A617, 0x2B5D8E15, 0x19B34415, 0x1EFBF11F,
};

std::atomic<std::uint32_t> gRandomSeed{0};

}  // namespace

std::uint32_t TolmRandom(std::uint32_t bound) {
    if (bound == 0) return 0;
    std::uint32_t seed = gRandomSeed.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        // Zero means not seeded yet, so the clock supplies the start. A seed of 1 gives 125, which
        // a bound of 10 turns into 5. A failed exchange reloads seed and the step is redone.
        const std::uint32_t base = seed != 0 ? seed : TolmGetTickMs();
        next = (base * 125u) % 2796203u;
    } while (!gRandomSeed.compare_exchange_weak(seed, next, std::memory_order_relaxed));
    return next % bound;
}

std::uint32_t TolmCrc32(const void* data, std::int32_t length, const std::uint32_t* table) {
    if (data == nullptr || length <= 0) return 0;
    const std::uint32_t* t = table ? table : kCrcTable.data();
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::int32_t i = 0; i < length; ++i) crc = t[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t TolmHashData(const void* data, std::int32_t length) {
    if (data == nullptr || length <= 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t h = 0;
    for (std::int32_t i = 0; i < length; ++i) {
        // Weighs the blocks already summed before the 16 multipliers start over; on the first pass
        // h is still 0.
        if (i % 16 == 0) h *= 0x1A042E5Bu;
        h += bytes[i] * kHashMultipliers[i % 16];
    }
    return h;
}

std::uint32_t TolmHashString(const char* text) {
    if (text == nullptr) return 0;
    std::int32_t length = 0;
    while (text[length] != 0) ++length;
    return TolmHashData(text, length);
}

std::uint32_t TolmErrMake(std::int32_t facility, std::int32_t code, std::int32_t failure) {
    // Facility 5, code -2 and failure 1 pack to 0xA005FFFE.
    return (failure & 1 ? 0x80000000u : 0u) | 0x20000000u | (static_cast<std::uint32_t>(facility) & 0x7ffu) << 16 |
           (static_cast<std::uint32_t>(code) & 0xffffu);
}

void TolmErrDecode(std::uint32_t value, std::int32_t* facility, std::int32_t* code, std::int32_t* bit29,
                   std::int32_t* failure) {
    if (facility) *facility = static_cast<std::int32_t>((value >> 16) & 0x7ff);
    // The int16_t step brings the sign back: 0xFFFE reads as -2, and a code packed as 40000 reads
    // as -25536.
    if (code) *code = static_cast<std::int16_t>(value & 0xffff);
    if (bit29) *bit29 = static_cast<std::int32_t>((value >> 29) & 1);
    if (failure) *failure = static_cast<std::int32_t>(value >> 31);
}

const char* TolmErrText(std::uint32_t value, const void*) {
    static char buffers[8][64];
    static std::atomic<std::uint8_t> next{0};
    // Eight buffers take turns, so a returned text lasts until the eighth later call.
    char* buffer = buffers[next.fetch_add(1, std::memory_order_relaxed) % 8];
    TolmSnprintf(buffer, 64, "0x%08x", value);
    return buffer;
}

const char* TolmErrName(std::uint32_t) {
    static const char name[128] = "";
    return name;
}
