/*
 * Runs AES in software on single blocks and on CBC buffers, and hands the work to the AES
 * instructions when the context says so. Its S-boxes are computed at compile time. The key
 * schedule comes first: it fills round_keys in the word order and direction that one path expects,
 * records that path in hw, and sets rounds. The block and CBC calls then read rounds to refuse an
 * unkeyed context and hw to pick the path. The CBC calls also rewrite iv, so consecutive calls on
 * one context continue a single chain.
 */
#include <netsdk/crypt/CryptAes.h>

#include "CryptAesNi.h"
#include "CryptCpu.h"
#include "CryptUtil.h"

#include <array>
#include <cstring>

namespace {

using namespace netsdk::crypt::detail;

// Doubles x in GF(2^8) with AES's reduction polynomial: a bit shifted out of the top is folded
// back in as 0x1b. So 0x40 gives 0x80, and 0x80 gives 0x1b.
constexpr uint8_t XTime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication in the same field: a is doubled once per bit of b and XORed into r
// where that bit is set. For b = 3 the result is a ^ XTime(a).
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> MakeSbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse as x^254 (0 maps to 0).
        uint8_t inv = 1;
        for (int i = 0; i < 254; ++i) inv = GfMul(inv, uint8_t(x));
        if (x == 0) inv = 0;
        uint8_t v = inv;
        // The affine step XORs the inverse with its left rotations by 1 to 4. For x = 1 the
        // inverse is 1, the XOR gives 0x1f, and 0x1f ^ 0x63 is 0x7c, as the static_assert below
        // checks.
        for (int r = 1; r <= 4; ++r) v ^= uint8_t((inv << r) | (inv >> (8 - r)));
        s[x] = uint8_t(v ^ 0x63);
    }
    return s;
}

// Inverts the table by swapping index and value. This fills all 256 entries because the S-box is a
// permutation.
constexpr std::array<uint8_t, 256> MakeInvSbox(const std::array<uint8_t, 256>& s) {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[s[x]] = uint8_t(x);
    return inv;
}

constexpr std::array<uint8_t, 256> kSbox = MakeSbox();
constexpr std::array<uint8_t, 256> kInvSbox = MakeInvSbox(kSbox);
static_assert(kSbox[0] == 0x63 && kSbox[1] == 0x7c && kSbox[0x53] == 0xed);

// Byte i of a word counted from the most significant end, which is row i of a state column:
// B(0x11223344, 0) is 0x11.
inline uint8_t B(uint32_t w, int i) { return uint8_t(w >> (24 - 8 * i)); }

inline uint32_t SubWord(uint32_t w) {
    return (uint32_t(kSbox[B(w, 0)]) << 24) | (uint32_t(kSbox[B(w, 1)]) << 16) | (uint32_t(kSbox[B(w, 2)]) << 8) |
           kSbox[B(w, 3)];
}

// Multiplies one column by the AES matrix with rows rotated from 2 3 1 1, where 3a is formed as
// XTime(a) ^ a. The column 01 00 00 00 becomes 02 01 01 03.
inline uint32_t MixColumn(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
    const uint8_t x0 = XTime(a0), x1 = XTime(a1), x2 = XTime(a2), x3 = XTime(a3);
    const uint8_t b0 = uint8_t(x0 ^ x1 ^ a1 ^ a2 ^ a3);
    const uint8_t b1 = uint8_t(a0 ^ x1 ^ x2 ^ a2 ^ a3);
    const uint8_t b2 = uint8_t(a0 ^ a1 ^ x2 ^ x3 ^ a3);
    const uint8_t b3 = uint8_t(x0 ^ a0 ^ a1 ^ a2 ^ x3);
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

inline uint32_t InvMixColumn(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
    // Multiples by 2, 4 and 8 through xtime; 9 = 8+1, 11 = 8+2+1, 13 = 8+4+1, 14 = 8+4+2.
    const uint8_t a[4] = {a0, a1, a2, a3};
    uint8_t m9[4], m11[4], m13[4], m14[4];
    for (int i = 0; i < 4; ++i) {
        const uint8_t x2 = XTime(a[i]), x4 = XTime(x2), x8 = XTime(x4);
        m9[i] = uint8_t(x8 ^ a[i]);
        m11[i] = uint8_t(x8 ^ x2 ^ a[i]);
        m13[i] = uint8_t(x8 ^ x4 ^ a[i]);
        m14[i] = uint8_t(x8 ^ x4 ^ x2);
    }
    // The coefficients 14 11 13 9 move one place right per row; this undoes MixColumn, so 02 01 01
    // 03 returns to 01 00 00 00.
    const uint8_t b0 = uint8_t(m14[0] ^ m11[1] ^ m13[2] ^ m9[3]);
    const uint8_t b1 = uint8_t(m9[0] ^ m14[1] ^ m11[2] ^ m13[3]);
    const uint8_t b2 = uint8_t(m13[0] ^ m9[1] ^ m14[2] ^ m11[3]);
    const uint8_t b3 = uint8_t(m11[0] ^ m13[1] ^ m9[2] ^ m14[3]);
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

inline uint32_t InvMixWord(uint32_t w) { return InvMixColumn(B(w, 0), B(w, 1), B(w, 2), B(w, 3)); }

// Holds the state as four big-endian column words. The whole input is loaded into s before
// anything is stored, which is what lets in and out be the same buffer.
void PortableEncrypt(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = ctx->round_keys;
    const int nr = ctx->rounds;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = LoadBe32(in + 4 * c) ^ rk[c];
    for (int r = 1; r <= nr; ++r) {
        for (int c = 0; c < 4; ++c) {
            // Taking row i from column c + i performs ShiftRows together with the S-box lookup.
            // Results go to t because later columns still need the old s.
            const uint8_t a0 = kSbox[B(s[c], 0)];
            const uint8_t a1 = kSbox[B(s[(c + 1) & 3], 1)];
            const uint8_t a2 = kSbox[B(s[(c + 2) & 3], 2)];
            const uint8_t a3 = kSbox[B(s[(c + 3) & 3], 3)];
            // The last round has no MixColumns.
            if (r < nr) t[c] = MixColumn(a0, a1, a2, a3);
            else t[c] = (uint32_t(a0) << 24) | (uint32_t(a1) << 16) | (uint32_t(a2) << 8) | a3;
        }
        for (int c = 0; c < 4; ++c) s[c] = t[c] ^ rk[4 * r + c];
    }
    for (int c = 0; c < 4; ++c) StoreBe32(out + 4 * c, s[c]);
}

// Uses the equivalent inverse cipher: InvMixColumns runs before the round key is added, so the
// inner round keys must already have been passed through InvMixWord. CryptAesKeySchedule does that
// for CRYPT_AES_DECRYPT; an encryption schedule gives wrong output here.
void PortableDecrypt(const CryptAesKeyT* ctx, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = ctx->round_keys;
    const int nr = ctx->rounds;
    uint32_t s[4], t[4];
    for (int c = 0; c < 4; ++c) s[c] = LoadBe32(in + 4 * c) ^ rk[4 * nr + c];
    for (int r = nr - 1; r >= 0; --r) {
        for (int c = 0; c < 4; ++c) {
            const uint8_t a0 = kInvSbox[B(s[c], 0)];
            // Row i comes from column c - i, written as c + 4 - i to stay non-negative, the
            // opposite rotation to encryption.
            const uint8_t a1 = kInvSbox[B(s[(c + 3) & 3], 1)];
            const uint8_t a2 = kInvSbox[B(s[(c + 2) & 3], 2)];
            const uint8_t a3 = kInvSbox[B(s[(c + 1) & 3], 3)];
            if (r > 0) t[c] = InvMixColumn(a0, a1, a2, a3);
            else t[c] = (uint32_t(a0) << 24) | (uint32_t(a1) << 16) | (uint32_t(a2) << 8) | a3;
        }
        for (int c = 0; c < 4; ++c) s[c] = t[c] ^ rk[4 * r + c];
    }
    for (int c = 0; c < 4; ++c) StoreBe32(out + 4 * c, s[c]);
}

// With rounds at 0 the block and CBC calls return -1. The key words of an earlier schedule are
// wiped too.
void ClearSchedule(CryptAesKeyT* ctx) {
    ctx->rounds = 0;
    ctx->key_words = 0;
    ctx->hw = 0;
    SecureZero(ctx->round_keys, sizeof(ctx->round_keys));
}

}  // namespace

int CryptAesEnableNi(int enable) {
    const uint32_t mask = CpuFeatureMask();
    // A schedule stores its path in hw when it is built, so changing the mask does not disturb
    // existing contexts. The result is read back through CpuFeatures rather than taken from the
    // argument.
    SetCpuFeatureMask(enable ? mask | kCpuAesNi : mask & ~uint32_t(kCpuAesNi));
    return (CpuFeatures() & kCpuAesNi) ? 1 : 0;
}

int CryptAesKeySchedule(CryptAesKeyT* ctx, const void* key, int key_length, int direction) {
    if (key_length != 16 && key_length != 24 && key_length != 32) {
        ClearSchedule(ctx);
        return -1;
    }
    const int nk = key_length / 4;
    // Key lengths 16, 24 and 32 give nk 4, 6 and 8, nr 10, 12 and 14, and total 44, 52 and 60
    // words. The last one fills round_keys exactly.
    const int nr = nk + 6;
    const int total = 4 * (nr + 1);
    const uint8_t* k = static_cast<const uint8_t*>(key);
    uint32_t* w = ctx->round_keys;

    for (int i = 0; i < nk; ++i) w[i] = LoadBe32(k + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // Once per nk words the previous word is rotated by one byte, substituted and XORed
            // with the round constant in its top byte. The constant doubles in the field, so after
            // 0x80 it continues with 0x1b and 0x36.
            temp = SubWord((temp << 8) | (temp >> 24)) ^ (uint32_t(rcon) << 24);
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys get this extra substitution, halfway through each group of eight
            // words.
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    // Clears what a longer earlier key may have left behind the new schedule.
    for (int i = total; i < 60; ++i) w[i] = 0;

    // Converts the inner round keys for the equivalent inverse cipher. The first and last round
    // keys stay as they are, since no InvMixColumns lies next to them. This must come before the
    // byte swap below, because InvMixWord expects big-endian words.
    if (direction == CRYPT_AES_DECRYPT)
        for (int i = 4; i < 4 * nr; ++i) w[i] = InvMixWord(w[i]);

    const uint8_t hw = (CpuFeatures() & kCpuAesNi) ? 1 : 0;
    // The instructions load a round key as 16 bytes in memory order, so the words are swapped on
    // this little-endian processor. The portable path would misread them, which is why hw is
    // stored with the schedule.
    if (hw)
        for (int i = 0; i < total; ++i) w[i] = __builtin_bswap32(w[i]);

    ctx->rounds = uint16_t(nr);
    ctx->key_words = uint16_t(nk);
    ctx->hw = hw;
    return 0;
}

int CryptAesInit(CryptAesCtxT* ctx, const void* key, int key_length, int direction, const void* iv) {
    // Clearing comes first, so key and iv must not lie inside ctx. After a bad key length iv stays
    // zero.
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    const int rc = CryptAesKeySchedule(ctx, key, key_length, direction);
    if (rc == 0) std::memcpy(ctx->iv, iv, 16);
    return rc;
}

// The context does not record its direction, so the caller must pass one scheduled for encryption.
int CryptAesEncryptBlock(const CryptAesKeyT* ctx, const void* input, void* output) {
    if (ctx->rounds == 0) return -1;
    const uint8_t* in = static_cast<const uint8_t*>(input);
    uint8_t* out = static_cast<uint8_t*>(output);
    if (ctx->hw) AesNiEncryptBlock(ctx, in, out);
    else PortableEncrypt(ctx, in, out);
    return 0;
}

// Needs a context scheduled with CRYPT_AES_DECRYPT, on either path.
int CryptAesDecryptBlock(const CryptAesKeyT* ctx, const void* input, void* output) {
    if (ctx->rounds == 0) return -1;
    const uint8_t* in = static_cast<const uint8_t*>(input);
    uint8_t* out = static_cast<uint8_t*>(output);
    if (ctx->hw) AesNiDecryptBlock(ctx, in, out);
    else PortableDecrypt(ctx, in, out);
    return 0;
}

int CryptAesEncrypt(CryptAesCtxT* ctx, void* buffer, int length) {
    if (ctx->rounds == 0) return -1;
    if (length < 16) return 0;
    uint8_t* buf = static_cast<uint8_t*>(buffer);
    // A length of 40 gives two blocks and leaves the last 8 bytes as they were. Negative lengths
    // have already returned 0 above.
    const size_t blocks = size_t(length) / 16;
    if (ctx->hw) {
        AesNiCbcEncrypt(ctx, buf, blocks);
        return 0;
    }
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = buf + 16 * i;
        for (int j = 0; j < 16; ++j) p[j] ^= ctx->iv[j];
        PortableEncrypt(ctx, p, p);
        // The ciphertext just written is the chaining value for the next block and, after the
        // loop, for the next call.
        std::memcpy(ctx->iv, p, 16);
    }
    return 0;
}

int CryptAesDecrypt(CryptAesCtxT* ctx, void* buffer, int length) {
    if (ctx->rounds == 0) return -1;
    if (length < 16) return 0;
    uint8_t* buf = static_cast<uint8_t*>(buffer);
    const size_t blocks = size_t(length) / 16;
    if (ctx->hw) {
        AesNiCbcDecrypt(ctx, buf, blocks);
        return 0;
    }
    uint8_t saved[16];
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t* p = buf + 16 * i;
        // Decryption overwrites the ciphertext in place, but the next block still needs it as its
        // chaining value.
        std::memcpy(saved, p, 16);
        PortableDecrypt(ctx, p, p);
        for (int j = 0; j < 16; ++j) p[j] ^= ctx->iv[j];
        std::memcpy(ctx->iv, saved, 16);
    }
    return 0;
}
