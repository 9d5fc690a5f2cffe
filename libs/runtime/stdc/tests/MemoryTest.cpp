/*
 * Checks memory fills, searches, comparisons and 16.16 fixed-point arithmetic against independent
 * answers: a byte-by-byte model, the C library's own functions, or constants that can be worked
 * out by hand. The pattern fill test paints a buffer with 0xEE, fills a shifted range, compares
 * that range with the model and then looks at the bytes beside it. Random inputs come from
 * generators with fixed seeds, and the small helpers at the top make them and keep empty ranges
 * away from calls that do not accept null. The tests share no state, so they can run in any order.
 */
#include <quarn/stdc/Memory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <random>
#include <vector>

using namespace Quarn::StdC;

namespace {

// One spare byte past the end, so data() is never null for the C library's calls.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n, int alphabet = 256) {
    std::vector<uint8_t> v(n + 1);
    // The loop draws n + 1 values, the spare byte's included. Each call therefore moves the shared
    // generator one step more than the returned size, and changing that would shift all later
    // random cases.
    for (auto& b : v) b = uint8_t(rng() % alphabet);
    // pop_back lowers the size but not the capacity, so storage stays allocated even when n is 0.
    v.pop_back();
    v.reserve(n + 1);
    return v;
}

bool Same(const uint8_t* at, const std::vector<uint8_t>& want) {
    // An empty vector may return null from data(), and memcmp must not be given null even for zero
    // bytes, so the empty case is answered first.
    return want.empty() || std::memcmp(at, want.data(), want.size()) == 0;
}

// The fill a pattern anchored at dest must give, byte by byte.
std::vector<uint8_t> Expected(const std::vector<uint8_t>& pattern, size_t count) {
    // The pattern must not be empty once count is above 0, because its size is the divisor. With
    // 11 22 33 and count 5 the result is 11 22 33 11 22.
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = pattern[i % pattern.size()];
    return v;
}

}  // namespace

TEST(Memory, PatternFillsAnchorAtDestAtEveryAlignmentAndLength) {
    std::mt19937 rng(7);
    // The 64-byte alignment makes offset the true misalignment of the destination. The furthest
    // guard byte read is at 8 + 511 = 519, inside the 600 bytes.
    alignas(64) uint8_t buffer[600];
    for (size_t patternSize : {1, 2, 3, 4, 5, 7, 8, 16, 17, 64, 100}) {
        std::vector<uint8_t> pattern = RandomBytes(rng, patternSize);
        for (size_t offset = 0; offset < 9; ++offset) {
            for (size_t count : {0, 1, 2, 3, 5, 15, 16, 63, 64, 65, 200, 511}) {
                // Repainting before each fill keeps bytes of an earlier, longer fill from passing
                // as the result of this one.
                std::memset(buffer, 0xEE, sizeof buffer);
                MemfillAny(buffer + offset, pattern.data(), patternSize, count);
                std::vector<uint8_t> want = Expected(pattern, count);
                ASSERT_TRUE(Same(buffer + offset, want))
                        << "pattern " << patternSize << " offset " << offset << " count " << count;
                ASSERT_EQ(buffer[offset + count], 0xEE) << "wrote past the end";
                // At offset 0 there is no byte in front of the range to look at.
                if (offset) {
                    ASSERT_EQ(buffer[offset - 1], 0xEE);
                }
                std::memset(buffer, 0xEE, sizeof buffer);
                // The count comes before the pattern size here, the reverse of MemfillAny. Both
                // variables are size_t, so the compiler would not notice a swap.
                MemfillSpecific(buffer + offset, pattern.data(), count, patternSize);
                ASSERT_TRUE(Same(buffer + offset, want));
                ASSERT_EQ(buffer[offset + count], 0xEE);
            }
        }
    }
    // The fixed widths: little-endian bytes, except the 24-bit fill, most significant first.
    for (size_t offset = 0; offset < 9; ++offset) {
        for (size_t count : {0, 1, 5, 7, 64, 301}) {
            // One painting serves all four fills. They cover the same range with different bytes,
            // so each comparison sees its own fill, and the guard byte read at the end covers all
            // of them.
            std::memset(buffer, 0xEE, sizeof buffer);
            Memfill16(buffer + offset, uint16_t(0xABCD), count);
            // The count is in bytes, not in units, and may end inside a unit: 5 bytes of 0xABCD
            // are CD AB CD AB CD.
            ASSERT_TRUE(Same(buffer + offset, Expected({0xCD, 0xAB}, count)));
            Memfill24(buffer + offset, 0x112233, count);
            ASSERT_TRUE(Same(buffer + offset, Expected({0x11, 0x22, 0x33}, count)));
            Memfill32(buffer + offset, 0x01020304u, count);
            ASSERT_TRUE(Same(buffer + offset, Expected({4, 3, 2, 1}, count)));
            Memfill64(buffer + offset, 0x0102030405060708ull, count);
            ASSERT_TRUE(Same(buffer + offset, Expected({8, 7, 6, 5, 4, 3, 2, 1}, count)));
            ASSERT_EQ(buffer[offset + count], 0xEE);
        }
    }
    std::memset(buffer, 0xEE, 16);
    // Neither a zero count nor a zero pattern size may write anything. The zero pattern size
    // matters most, since stepping through an empty pattern would never advance.
    MemfillSpecific(buffer, "abcde", size_t(0), size_t(5));
    MemfillSpecific(buffer, "abcde", size_t(12), size_t(0));
    EXPECT_EQ(buffer[0], 0xEE);
    // Twelve bytes of a five-byte pattern are two whole copies and the first two bytes of a third.
    MemfillSpecific(buffer, "abcde", size_t(12), size_t(5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 12), "abcdeabcdeab");
}

TEST(Memory, ElementFills) {
    uint16_t a16[40];
    uint32_t a32[40];
    uint64_t a64[40];
    // Here the count is in elements and the return value is the destination. The furthest fill
    // ends at 3 + 33 = 36, so untouched elements remain behind it in the 40-element arrays.
    for (size_t start : {0, 1, 3}) {
        std::fill(std::begin(a16), std::end(a16), 0);
        std::fill(std::begin(a32), std::end(a32), 0);
        std::fill(std::begin(a64), std::end(a64), 0);
        EXPECT_EQ(Memset16(a16 + start, 0xBEEF, 33), a16 + start);
        EXPECT_EQ(Memset32(a32 + start, 0xDEADBEEF, 33), a32 + start);
        EXPECT_EQ(Memset64(a64 + start, ~0ull, 33), a64 + start);
        for (size_t i = 0; i < 40; ++i) {
            // The whole array is checked, so a write before start or after start + 32 shows up as
            // well as a missed element.
            bool inside = i >= start && i < start + 33;
            EXPECT_EQ(a16[i], inside ? 0xBEEF : 0);
            EXPECT_EQ(a32[i], inside ? 0xDEADBEEFu : 0u);
            EXPECT_EQ(a64[i], inside ? ~0ull : 0ull);
        }
    }
}

// The Memcheck functions return null when the whole range matches, otherwise the address of the
// first differing byte. For the multi-byte forms the expected byte depends on the address itself,
// not on the distance from the start of the range.
TEST(Memory, ChecksAnchorAtAbsoluteAddresses) {
    alignas(16) uint8_t buffer[300];
    // Memfill16 at an odd address puts CD first; Memcheck16 expects AB at odd addresses.
    Memfill16(buffer + 1, uint16_t(0xABCD), size_t(5));
    EXPECT_EQ(std::memcmp(buffer + 1, "\xCD\xAB\xCD\xAB\xCD", 5), 0);
    // buffer is 16-byte aligned, so buffer + 1 is odd: AB is expected there, CD is found, and the
    // very first byte is reported. Swapping the value's bytes, as in the next check, makes the
    // same memory match.
    EXPECT_EQ(Memcheck16(buffer + 1, 0xABCD, 5), buffer + 1);
    EXPECT_EQ(Memcheck16(buffer + 1, 0xCDAB, 5), nullptr);
    Memfill32(buffer, 0x11223344u, sizeof buffer);
    // Offset 40 is a multiple of 8, so the fill's phase and the absolute phase coincide. It
    // overwrites bytes 40 to 239, which is why the 32-bit check below starts at 3 and stops after
    // 37 bytes, at byte 39.
    Memfill64(buffer + 40, 0x1122334455667788ull, size_t(200));
    EXPECT_EQ(Memcheck32(buffer + 3, 0x11223344u, 37), nullptr);
    EXPECT_EQ(Memcheck64(buffer + 40, 0x1122334455667788ull, 200), nullptr);
    // Starting three bytes into a unit still matches, because the phase comes from the address.
    // The range ends at byte 239, where the fill ends.
    EXPECT_EQ(Memcheck64(buffer + 43, 0x1122334455667788ull, 197), nullptr);

    std::mt19937 rng(3);
    for (size_t offset = 0; offset < 9; ++offset) {
        for (size_t count : {0, 1, 7, 8, 9, 100, 250}) {
            std::memset(buffer, 0, sizeof buffer);
            EXPECT_EQ(Memcheck8(buffer + offset, 0, count), nullptr);
            EXPECT_TRUE(MemcheckZero(buffer + offset, count));
            // With an empty range there is no byte to spoil, and rng() % count would divide by
            // zero.
            if (count == 0) continue;
            size_t at = rng() % count;
            // A single nonzero byte at a random place must be reported at its exact address,
            // whether it falls in an unaligned head, the middle or the tail.
            buffer[offset + at] = 1;
            EXPECT_EQ(Memcheck8(buffer + offset, 0, count), buffer + offset + at) << offset << " " << count;
            EXPECT_FALSE(MemcheckZero(buffer + offset, count));
        }
    }
}

TEST(Memory, SearchesMatchGlibcAtOddAlignments) {
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        size_t size = rng() % 300;
        size_t offset = rng() % 8;
        // A small alphabet, so needles are found, also at the end.
        std::vector<uint8_t> storage = RandomBytes(rng, size + offset, 3);
        // The haystack starts up to seven bytes into its storage, so its alignment varies while
        // size bytes still remain behind it.
        const uint8_t* hay = storage.data() + offset;
        size_t needleSize = rng() % 6;
        std::vector<uint8_t> needle = RandomBytes(rng, needleSize, 3);
        const void* ours = Memmem(hay, size, needle.data(), needleSize);
        // memmem finds an empty needle even in an empty haystack, while Memmem returns null for an
        // empty haystack. Size 0 is therefore answered here without asking glibc.
        const void* glibc = size == 0 ? nullptr : memmem(hay, size, needle.data(), needleSize);
        ASSERT_EQ(ours, glibc) << "size " << size << " needle " << needleSize;

        // The text holds only the values 0 to 2, so a drawn 3 tests the search that finds nothing.
        char c = char(rng() % 4);
        const char* text = reinterpret_cast<const char*>(hay);
        ASSERT_EQ(Memchr(text, c, size), static_cast<const char*>(std::memchr(text, c, size)));
    }
    const char hay[] = "abc";
    EXPECT_EQ(Memmem(hay, 3, "", 0), hay);
    EXPECT_EQ(Memmem(hay, 0, "", 0), nullptr);
    // Only the first two characters belong to the haystack, so the needle is longer than it,
    // although the array itself goes on with the matching 'c'.
    EXPECT_EQ(Memmem(hay, 2, "abc", 3), nullptr);

    const uint16_t u16[] = {1, 2, 3, 2};
    // The length counts elements, and the first of the two matching elements is returned.
    EXPECT_EQ(Memchr16(u16, 2, 4), u16 + 1);
    EXPECT_EQ(Memchr16(u16, 9, 4), nullptr);
    const char32_t u32[] = {U'a', U'\U0001F600'};
    EXPECT_EQ(Memchr32(u32, U'\U0001F600', 2), u32 + 1);
}

// The two comparisons order bytes differently. MemcmpConstantTime returns the difference of the
// first unequal bytes taken as unsigned, so its sign agrees with memcmp; Memcmp takes them as
// signed and returns -1, 0 or 1.
TEST(Memory, ComparisonsAgreeWithMemcmpInSign) {
    std::mt19937 rng(5);
    // The C standard fixes only the sign of memcmp's result, so results are reduced to -1, 0 or 1
    // before they are compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (int round = 0; round < 500; ++round) {
        size_t size = rng() % 70;
        std::vector<uint8_t> a = RandomBytes(rng, size), b = a;
        // Copying a vector does not copy its spare capacity. Without this, b could have a null
        // data() when size is 0.
        b.reserve(size + 1);
        if (size && rng() % 4) {
            size_t at = rng() % size;
            b[at] = uint8_t(rng());
            // A second difference right after the first shows that later bytes do not change a
            // result already decided.
            if (rng() % 2 && at + 1 < size) b[at + 1] ^= 0xFF;
        }
        int glibc = std::memcmp(a.data(), b.data(), size);
        int constant = MemcmpConstantTime(a.data(), b.data(), size);
        ASSERT_EQ(sign(constant), sign(glibc));
        if (glibc) {
            // The search needs no bound: memcmp returned nonzero, so a differing byte exists
            // within size.
            size_t k = 0;
            while (a[k] == b[k]) ++k;
            ASSERT_EQ(constant, int(a[k]) - int(b[k]));
            ASSERT_EQ(Memcmp(a.data(), b.data(), size), int8_t(a[k]) < int8_t(b[k]) ? -1 : 1);
        } else {
            ASSERT_EQ(Memcmp(a.data(), b.data(), size), 0);
        }
        ASSERT_EQ(MemequalConstantTime(a.data(), b.data(), size), glibc == 0);
    }
    const uint8_t x = 0x80, y = 0x7F;
    // As signed bytes 0x80 is -128 and sorts below 127; as unsigned it is 128 and gives 128 - 127
    // = 1 on the next line.
    EXPECT_EQ(Memcmp(&x, &y, 1), -1);
    EXPECT_EQ(MemcmpConstantTime(&x, &y, 1), 1);
    EXPECT_TRUE(MemequalConstantTime(&x, &y, 0));
}

TEST(Memory, FixedPoint) {
    // The low 16 bits are the fraction: 1.5 * 2 = 3.
    EXPECT_EQ(FixedMul(0x00018000, 0x00020000), 0x00030000);
    EXPECT_EQ(FixedMul(-0x00018000, 0x00020000), -0x00030000);
    EXPECT_EQ(FixedMul(0x00018000u, 0x00020000u), 0x00030000u);
    // One third is 65536 / 3 = 21845.33, cut to 0x5555. The negative case gives -0x5555, so the
    // quotient is cut toward zero and not rounded down.
    EXPECT_EQ(FixedDiv(0x00010000, 0x00030000), 0x00005555);
    EXPECT_EQ(FixedDiv(-0x00010000, 0x00030000), -0x00005555);
    EXPECT_EQ(FixedDiv(0x00010000u, 0x00030000u), 0x00005555u);
    // For a zero divisor the safe forms return the largest value of the type, for the quotient and
    // the remainder alike.
    EXPECT_EQ(FixedDivSafe(5, 0), 0x7FFFFFFF);
    EXPECT_EQ(FixedDivSafe(5u, 0u), 0xFFFFFFFFu);
    EXPECT_EQ(FixedModSafe(5, 0), 0x7FFFFFFF);
    EXPECT_EQ(FixedModSafe(5u, 0u), 0xFFFFFFFFu);
    // 65536 = 3 * 21845 + 1, and the remainder takes the sign of the dividend.
    EXPECT_EQ(FixedMod(-0x00010000, 3), -1);
    EXPECT_EQ(FixedMod(0x00010000u, 3u), 1u);
    EXPECT_EQ(FixedDivSafe(0x00010000, 0x00030000), 0x00005555);
}
