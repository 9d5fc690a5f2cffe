/*
 * Decrypts Triple-DES in CBC mode with lookup tables that the compiler derives from the standard's
 * definitions and checks with static assertions. CryptDes3Init expands the three keys into
 * schedules, and CryptDes3DecryptCbc then runs each block through the initial permutation, three
 * sets of sixteen rounds and the final permutation. Between the permutations both halves are held
 * rotated left by one bit, and the S-box tables and round key words are laid out for that form, so
 * none of them can change alone. The context carries the chaining value from one call to the next.
 */
#include <netsdk/crypt/CryptDes.h>

#include "CryptUtil.h"

#include <array>
#include <cstring>

namespace {

using namespace netsdk::crypt::detail;

// The definitions of FIPS 46-3, bits numbered from 1 at the most significant end. The
// round function's tables below are computed from them at compile time.
constexpr uint8_t kSbox[8][4][16] = {
        {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
         {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
         {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
         {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
        {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
         {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
         {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
         {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
        {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
         {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
         {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
         {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
        {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
         {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
         {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
         {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
        {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
         {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
         {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
         {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
        {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
         {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
         {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
         {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
        {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
         {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
         {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
         {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
        {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
         {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
         {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
         {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

// In this and the following tables, entry i names the input bit that becomes output bit i + 1.
// Here output bit 1 is input bit 16.
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Used only in the compile-time check; at run time the swap network in InitialPermutation does
// this work.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                             14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                             27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

// Also only for the check: the round function picks these bits straight out of the rotated half.
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

// The multiples of 8 are absent, and that is how the parity bit of each key byte drops out.
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                              35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                              46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries are at most 28 and the rest above it, so S1 to S4 take their key bits from
// c and S5 to S8 from d.
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so c and d are back at their starting position after the last round.
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Table entries count from the most significant bit, hence the shift by inWidth - table[i]. With a
// 32-bit input, entry 16 reads the bit of value 1 << 16, and the first entry read ends up as the
// top bit of the output.
constexpr uint64_t Permute(uint64_t in, int inWidth, const uint8_t* table, int outWidth) {
    uint64_t out = 0;
    for (int i = 0; i < outWidth; ++i) out = (out << 1) | ((in >> (inWidth - table[i])) & 1);
    return out;
}

constexpr uint32_t Rotl1(uint32_t v) { return (v << 1) | (v >> 31); }
constexpr uint32_t Rotr1(uint32_t v) { return (v >> 1) | (v << 31); }

constexpr bool EachSboxRowIsAPermutation() {
    for (const auto& box : kSbox)
        for (const auto& row : box) {
            // One bit per value seen: sixteen entries give 0xffff only if each of 0 to 15 occurs
            // once, so a mistyped duplicate stops the build.
            unsigned seen = 0;
            for (uint8_t v : row) seen |= 1u << v;
            if (seen != 0xffff) return false;
        }
    return true;
}
static_assert(EachSboxRowIsAPermutation());

// Both halves are kept rotated left by one bit between the permutations. Then the six
// bits that E feeds to S-box n sit, in E's order, at bits 24, 16, 8 and 0 of the right
// half rotated right by four (S1, S3, S5, S7) and of the right half itself (S2, S4, S6,
// S8): no expansion is needed, the round key words are laid out to match.
constexpr std::array<std::array<uint32_t, 64>, 8> MakeSpTables() {
    std::array<std::array<uint32_t, 64>, 8> sp{};
    for (int n = 0; n < 8; ++n)
        for (int x = 0; x < 64; ++x) {
            // The outer two bits of x choose the row and the middle four the column. For x = 27
            // (011011) that is row 1, column 13, which in S1 holds 5.
            const int row = ((x >> 4) & 2) | (x & 1);
            const int column = (x >> 1) & 15;
            // S1 lands in the top four bits and S8 in the lowest. P only moves bits, so the eight
            // tables never overlap and their entries can be combined with OR.
            const uint32_t placed = uint32_t(kSbox[n][row][column]) << (28 - 4 * n);
            // The extra rotation puts the output in the same rotated form as the half it is XORed
            // into.
            sp[n][x] = Rotl1(uint32_t(Permute(placed, 32, kP, 32)));
        }
    return sp;
}

constexpr auto kSp = MakeSpTables();

// One exchange of the masked bits of a (shifted by n) with those of b; its own inverse.
constexpr void SwapBits(uint32_t& a, uint32_t& b, int n, uint32_t mask) {
    // With a = 0x10, b = 0, n = 4 and mask 0x0f0f0f0f, t is 1: b becomes 1 and a becomes 0, so the
    // bit has changed places.
    const uint32_t t = ((a >> n) ^ b) & mask;
    b ^= t;
    a ^= t << n;
}

constexpr void InitialPermutation(uint32_t& l, uint32_t& r) {
    SwapBits(l, r, 4, 0x0f0f0f0f);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(r, l, 8, 0x00ff00ff);
    SwapBits(l, r, 1, 0x55555555);
    // This rotation is not part of the standard's permutation; it sets up the form that the rounds
    // expect.
    l = Rotl1(l);
    r = Rotl1(r);
}

// Each swap undoes itself, so the same five in reverse order, after the rotation is taken back,
// restore the input.
constexpr void FinalPermutation(uint32_t& l, uint32_t& r) {
    l = Rotr1(l);
    r = Rotr1(r);
    SwapBits(l, r, 1, 0x55555555);
    SwapBits(r, l, 8, 0x00ff00ff);
    SwapBits(r, l, 2, 0x33333333);
    SwapBits(l, r, 16, 0x0000ffff);
    SwapBits(l, r, 4, 0x0f0f0f0f);
}

// The swap network must be the table's permutation, bit for bit, and the E positions
// must be where the round function takes them from.
constexpr bool PermutationsMatchTheirDefinitions() {
    // Single-bit inputs are enough: shifts, masks and XOR act on each bit independently, so 64
    // cases prove the network for every block.
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t in = uint64_t(1) << bit;
        uint32_t l = uint32_t(in >> 32), r = uint32_t(in);
        InitialPermutation(l, r);
        const uint64_t want = Permute(in, 64, kIp, 64);
        if (Rotr1(l) != uint32_t(want >> 32) || Rotr1(r) != uint32_t(want)) return false;
        FinalPermutation(l, r);
        if (((uint64_t(l) << 32) | r) != in) return false;
    }
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t half = uint32_t(1) << bit;
        const uint64_t e = Permute(half, 32, kE, 48);
        const uint32_t rotated = Rotl1(half);
        const uint32_t odd = (rotated >> 4) | (rotated << 28);
        for (int n = 0; n < 8; ++n) {
            // n counts from 0, so odd n stands for S2, S4, S6 and S8, which read the half without
            // the further rotation by four.
            const uint32_t word = (n & 1) ? rotated : odd;
            const uint32_t taken = (word >> (24 - 8 * (n / 2))) & 63;
            if (taken != ((e >> (42 - 6 * n)) & 63)) return false;
        }
    }
    return true;
}
static_assert(PermutationsMatchTheirDefinitions());

inline uint32_t RoundFunction(uint32_t r, const uint32_t* k) {
    // The key is XORed in before the lookups; the & 63 then drops the two unused bits of each
    // byte.
    uint32_t w = ((r >> 4) | (r << 28)) ^ k[0];
    uint32_t f = kSp[0][(w >> 24) & 63] | kSp[2][(w >> 16) & 63] | kSp[4][(w >> 8) & 63] | kSp[6][w & 63];
    w = r ^ k[1];
    f |= kSp[1][(w >> 24) & 63] | kSp[3][(w >> 16) & 63] | kSp[5][(w >> 8) & 63] | kSp[7][w & 63];
    return f;
}

// Sixteen rounds on the permuted halves, ending with the halves exchanged, so that the
// output of one DES can go straight into the next without the permutations in between.
inline void Rounds(uint32_t& l, uint32_t& r, const CryptDesScheduleT* schedule, bool forward) {
    for (int round = 0; round < 16; ++round) {
        // Decryption is the same network with the round keys taken backwards: the first round
        // reads words 30 and 31.
        const uint32_t* k = schedule->round_keys + 2 * (forward ? round : 15 - round);
        const uint32_t t = l ^ RoundFunction(r, k);
        l = r;
        r = t;
    }
    const uint32_t t = l;
    l = r;
    r = t;
}

}  // namespace

// Reads exactly 8 bytes of key and does not check its pointers; CryptDes3Init does that for its
// callers.
void CryptDesKeySchedule(CryptDesScheduleT* schedule, const void* key) {
    const uint64_t cd = Permute(LoadBe64(static_cast<const uint8_t*>(key)), 64, kPc1, 56);
    uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0x0fffffff);
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // The halves are 28 bits wide in 32-bit words, so the mask must remove what the shift
        // pushes above bit 27.
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        const uint64_t k = Permute((uint64_t(c) << 28) | d, 56, kPc2, 48);
        uint32_t words[2] = {0, 0};
        // Splits the 48 key bits into eight groups of six: n = 0 goes to bit 24 of the first word,
        // n = 7 to bit 0 of the second.
        for (int n = 0; n < 8; ++n) words[n & 1] |= uint32_t((k >> (42 - 6 * n)) & 63) << (24 - 8 * (n / 2));
        schedule->round_keys[2 * round] = words[0];
        schedule->round_keys[2 * round + 1] = words[1];
    }
}

void CryptDesDecryptBlock(const CryptDesScheduleT* schedule, void* block) {
    uint8_t* b = static_cast<uint8_t*>(block);
    uint32_t l = LoadBe32(b), r = LoadBe32(b + 4);
    InitialPermutation(l, r);
    Rounds(l, r, schedule, false);
    FinalPermutation(l, r);
    StoreBe32(b, l);
    StoreBe32(b + 4, r);
}

int CryptDes3Init(CryptDes3CtxT* ctx, const void* key, int key_length, const void* iv) {
    if (!ctx) return -1;
    // Cleared before the arguments are checked, so a failed call can't leave an earlier key in the
    // context.
    std::memset(ctx, 0, sizeof *ctx);
    if (!key || !iv || key_length != 24) return -1;
    const uint8_t* k = static_cast<const uint8_t*>(key);
    for (int n = 0; n < 3; ++n) CryptDesKeySchedule(&ctx->schedules[n], k + 8 * n);
    std::memcpy(ctx->iv, iv, sizeof ctx->iv);
    return 0;
}

int CryptDes3DecryptCbc(CryptDes3CtxT* ctx, void* buffer, int length) {
    // Checked before any block: a failed decryption leaves no plaintext behind.
    if (!ctx || length < 0 || length % 8 != 0 || (length > 0 && !buffer)) return -1;
    uint8_t* b = static_cast<uint8_t*>(buffer);
    for (int off = 0; off < length; off += 8, b += 8) {
        // The ciphertext has to be saved now: the block is overwritten in place, and the next one
        // needs it as chaining value.
        const uint32_t c0 = LoadBe32(b), c1 = LoadBe32(b + 4);
        uint32_t l = c0, r = c1;
        InitialPermutation(l, r);
        // Undoes encrypt, decrypt, encrypt from the outside in, so the third key comes first and
        // the middle pass runs forward. Rounds leaves the halves ready for the next pass.
        Rounds(l, r, &ctx->schedules[2], false);
        Rounds(l, r, &ctx->schedules[1], true);
        Rounds(l, r, &ctx->schedules[0], false);
        FinalPermutation(l, r);
        StoreBe32(b, l ^ LoadBe32(ctx->iv));
        StoreBe32(b + 4, r ^ LoadBe32(ctx->iv + 4));
        // Updated after the XOR above has used the old value. As it stays in the context, a long
        // message can be decrypted in several calls, each a multiple of 8 bytes.
        StoreBe32(ctx->iv, c0);
        StoreBe32(ctx->iv + 4, c1);
    }
    return 0;
}
