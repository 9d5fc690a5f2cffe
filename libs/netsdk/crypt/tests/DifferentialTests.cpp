// Each fast path against the portable one, byte for byte: random lengths, random
// splits into updates and random alignments of input and output.
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>
#include <netsdk/crypt/CryptHash.h>

#include "CryptPaths.h"
#include "TestTools.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace cryptest;

namespace {

// Runs the same cipher, digest and HMAC work on each code path the processor offers and requires
// identical bytes. A test draws its message, keys, offsets and cut points first, and then passes
// ExpectSameOnEveryPath a body that keys fresh contexts and returns its output, in some tests with
// internal state such as the iv or counter appended. The first path run supplies the reference; it
// is the portable one, which heads the list and needs no feature. The last test instead checks
// which path a context records when it is keyed.
constexpr size_t kMaxLength = 70000;

// Mostly short messages, where the block and lane edges are, plus long ones.
size_t RandomLength(std::mt19937_64& rng) {
    // Each range is drawn a third of the time: 0 to 299, 0 to 4095, and 0 to 70000, where the + 1
    // makes the maximum itself reachable.
    switch (rng() % 3) {
    case 0: return rng() % 300;
    case 1: return rng() % 4096;
    default: return rng() % (kMaxLength + 1);
    }
}

// Copies data to a buffer at the given offset from 16-byte alignment.
struct Placed {
    // The 64 spare bytes make room for the offset; the tests use offsets below 32, so at least 33
    // bytes remain behind the data.
    Placed(const Bytes& data, size_t offset) : store(data.size() + 64), p(store.data() + offset) {
        // An empty vector may return a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) std::memcpy(p, data.data(), data.size());
    }
    // store must stay declared before p: members are initialised in declaration order, and p is
    // computed from store's buffer.
    Bytes store;
    // Points into store, so a copy of a Placed would still refer to the buffer of the one it was
    // copied from.
    uint8_t* p;
};

// Runs fn on every path and checks each result equals the portable one.
void ExpectSameOnEveryPath(const std::string& what, const std::function<Bytes(const CryptPath&)>& fn) {
    Bytes reference;
    bool first = true;
    ForEachPath([&](const CryptPath& path) {
        // The feature mask is in force only around this call. A context records its path when it
        // is keyed, so fn has to key its contexts itself.
        const Bytes r = fn(path);
        if (first) reference = r;
        else EXPECT_EQ(ToHex(r), ToHex(reference)) << what << " on path " << path.name;
        first = false;
    });
}

}  // namespace

TEST(CryptDifferential, AesGcmSealAndOpen) {
    std::mt19937_64 rng(1401);
    for (int round = 0; round < 40; ++round) {
        const Bytes key = RandomBytes(rng, std::vector<size_t>{16, 24, 32}[rng() % 3]);
        const Bytes nonce = RandomBytes(rng, 12);
        // Half the rounds use at most 39 bytes of additional data, the other half up to 599.
        const Bytes aad = RandomBytes(rng, rng() % 2 ? rng() % 40 : rng() % 600);
        const Bytes plain = RandomBytes(rng, RandomLength(rng));
        const size_t inOff = rng() % 16, outOff = rng() % 16;
        const bool inPlace = rng() % 2;
        const std::string what = "length " + std::to_string(plain.size()) + " aad " + std::to_string(aad.size());
        ExpectSameOnEveryPath(what, [&](const CryptPath&) {
            alignas(16) CryptGcmCtxT ctx;
            EXPECT_EQ(CryptGcmInit(&ctx, key.data(), int(key.size())), 0);
            Placed in(plain, inOff), out(Bytes(plain.size()), outOff);
            // In place, input and output are the same buffer and outOff plays no part; otherwise
            // the two are misaligned independently.
            uint8_t* dst = inPlace ? in.p : out.p;
            uint8_t tag[16];
            EXPECT_EQ(CryptGcmCrypt(&ctx, 0, dst, in.p, int(plain.size()), nonce.data(), 12, aad.data(),
                                    int(aad.size()), tag, 16),
                      0);
            Bytes result(dst, dst + plain.size());
            result.insert(result.end(), tag, tag + 16);
            // Counter and GHASH state are compared too, so the paths must agree on what they leave
            // in the context. They are saved here because the decryption below uses the same
            // context again.
            result.insert(result.end(), ctx.counter, ctx.counter + 16);
            result.insert(result.end(), ctx.ghash, ctx.ghash + 16);

            // Opening in place gives the message back; a changed tag zeroes it.
            Bytes sealed(dst, dst + plain.size());
            EXPECT_EQ(CryptGcmDecrypt(&ctx, sealed.data(), int(sealed.size()), nonce.data(), 12, aad.data(),
                                      int(aad.size()), tag, 16),
                      int(plain.size()));
            EXPECT_EQ(sealed, plain);
            // This draw happens once per path, after result is complete, so the changed byte may
            // differ between paths without affecting the comparison. It does advance the
            // generator, so later rounds depend on how many paths ran.
            tag[rng() % 16] ^= 0x10;
            EXPECT_EQ(CryptGcmDecrypt(&ctx, sealed.data(), int(sealed.size()), nonce.data(), 12, aad.data(),
                                      int(aad.size()), tag, 16),
                      -1);
            EXPECT_EQ(sealed, Bytes(plain.size()));
            return result;
        });
    }
}

TEST(CryptDifferential, AesCbcBothWays) {
    std::mt19937_64 rng(1402);
    for (int round = 0; round < 40; ++round) {
        const Bytes key = RandomBytes(rng, std::vector<size_t>{16, 24, 32}[rng() % 3]);
        const Bytes iv = RandomBytes(rng, 16);
        const Bytes data = RandomBytes(rng, RandomLength(rng));
        const size_t off = rng() % 16;
        // Several calls chain through iv.
        const size_t cut = 16 * (rng() % (data.size() / 16 + 1));
        ExpectSameOnEveryPath("length " + std::to_string(data.size()), [&](const CryptPath&) {
            Bytes result;
            // Both directions start from the same random bytes, each with its own context, since
            // CBC can decrypt any whole blocks.
            for (int dir : {CRYPT_AES_ENCRYPT, CRYPT_AES_DECRYPT}) {
                alignas(16) CryptAesCtxT ctx;
                EXPECT_EQ(CryptAesInit(&ctx, key.data(), int(key.size()), dir, iv.data()), 0);
                Placed buf(data, off);
                auto run = dir == CRYPT_AES_ENCRYPT ? CryptAesEncrypt : CryptAesDecrypt;
                // cut is a multiple of 16: for 100 bytes it is one of 0, 16, and so on up to 96.
                // The first call therefore gets whole blocks and the second the rest, including
                // any tail.
                EXPECT_EQ(run(&ctx, buf.p, int(cut)), 0);
                EXPECT_EQ(run(&ctx, buf.p + cut, int(data.size() - cut)), 0);
                result.insert(result.end(), buf.p, buf.p + data.size());
                // The final iv is part of the result, so a path that produces the right data but
                // chains wrongly is still caught.
                result.insert(result.end(), ctx.iv, ctx.iv + 16);
            }
            return result;
        });
    }
}

TEST(CryptDifferential, ChaCha20Poly1305AndKeyStream) {
    std::mt19937_64 rng(1403);
    for (int round = 0; round < 40; ++round) {
        // One round in four uses the 16-byte key, the others 32 bytes.
        const Bytes key = RandomBytes(rng, rng() % 4 ? 32 : 16);
        const Bytes nonce = RandomBytes(rng, 12);
        const Bytes aad = RandomBytes(rng, rng() % 100);
        const Bytes plain = RandomBytes(rng, RandomLength(rng));
        const size_t off = rng() % 32;
        ExpectSameOnEveryPath("length " + std::to_string(plain.size()), [&](const CryptPath&) {
            CryptChaChaCtxT ctx;
            EXPECT_EQ(CryptChaChaInit(&ctx, key.data(), int(key.size())), 0);
            Placed buf(plain, off);
            uint8_t tag[16];
            EXPECT_EQ(CryptChaChaEncrypt(&ctx, buf.p, int(plain.size()), nonce.data(), 12, aad.data(), int(aad.size()),
                                         tag, 16),
                      int(plain.size()));
            Bytes result(buf.p, buf.p + plain.size());
            result.insert(result.end(), tag, tag + 16);
            Placed raw(plain, off);
            // Encrypts again from the untouched message without additional data or tag. The return
            // value is still the message length.
            EXPECT_EQ(CryptChaChaEncrypt(&ctx, raw.p, int(plain.size()), nonce.data(), 12, nullptr, 0, nullptr, 0),
                      int(plain.size()));
            result.insert(result.end(), raw.p, raw.p + plain.size());
            // Decrypts in place over the ciphertext, so it has to follow the copy into result.
            EXPECT_EQ(CryptChaChaDecrypt(&ctx, buf.p, int(plain.size()), nonce.data(), 12, aad.data(), int(aad.size()),
                                         tag, 16),
                      int(plain.size()));
            EXPECT_EQ(Bytes(buf.p, buf.p + plain.size()), plain);
            return result;
        });
    }
}

TEST(CryptDifferential, DigestsAndHmacInRandomPieces) {
    std::mt19937_64 rng(1404);
    for (int round = 0; round < 30; ++round) {
        const Bytes data = RandomBytes(rng, RandomLength(rng));
        const size_t off = rng() % 16;
        // Random cut points, kept for every path.
        std::vector<size_t> cuts = {0, data.size()};
        // Adds up to five cuts. Repeats and zeros are allowed and give empty pieces: 0, 0, 37, 100
        // splits 100 bytes into 0, 37 and 63. Empty data is handled apart because % 0 is
        // undefined.
        for (size_t n = rng() % 6; n > 0; --n) cuts.push_back(data.empty() ? 0 : rng() % data.size());
        // Without sorting, the difference of two neighbouring cuts could be negative.
        std::sort(cuts.begin(), cuts.end());
        // Keys of 0 to 149 bytes fall on both sides of the 64-byte and 128-byte HMAC blocks; a key
        // longer than the block is hashed first.
        const Bytes key = RandomBytes(rng, rng() % 150);
        ExpectSameOnEveryPath("length " + std::to_string(data.size()), [&](const CryptPath&) {
            Placed buf(data, off);
            Bytes result;
            for (CryptHashType type : {CRYPT_HASH_MD5, CRYPT_HASH_SHA1, CRYPT_HASH_SHA224, CRYPT_HASH_SHA256,
                                       CRYPT_HASH_SHA384, CRYPT_HASH_SHA512}) {
                CryptHashCtxT ctx;
                EXPECT_EQ(CryptHashInit(&ctx, type), 0);
                for (size_t i = 1; i < cuts.size(); ++i)
                    CryptHashUpdate(&ctx, buf.p + cuts[i - 1], int(cuts[i] - cuts[i - 1]));
                CryptHashFinal(&ctx);
                result.insert(result.end(), ctx.digest, ctx.digest + ctx.digest_size);

                uint8_t mac[64];
                EXPECT_EQ(CryptHmacCalc(mac, 64, buf.p, int(data.size()), key.data(), int(key.size()), type), 0);
                // mac starts uninitialised and is longer than most digests, so only the digest's
                // own bytes may enter the result.
                result.insert(result.end(), mac, mac + CryptHashGetSize(type));
                // The same message under a context keyed once, in the random pieces.
                CryptHmacKeyT keyed;
                EXPECT_EQ(CryptHmacKeyInit(&keyed, key.data(), int(key.size()), type), 0);
                // The pieces point into buf and together cover the message once, in order.
                std::vector<CryptHmacBufT> pieces;
                for (size_t i = 1; i < cuts.size(); ++i)
                    pieces.push_back({buf.p + cuts[i - 1], int(cuts[i] - cuts[i - 1])});
                EXPECT_EQ(CryptHmacKeyCalcMulti(&keyed, mac, 64, pieces.data(), int(pieces.size())), 0);
                result.insert(result.end(), mac, mac + CryptHashGetSize(type));
            }
            return result;
        });
    }
}

// Every length up to a few blocks (where the padding moves into a block of its own and the
// vector paths take blocks one or two at a time), cut in two at a random point, at a random
// alignment, with every output length: the digest prefix is written and nothing after it.
TEST(CryptDifferential, ShaAtEveryLengthNearTheBlockEdges) {
    std::mt19937_64 rng(1405);
    const Bytes data = RandomBytes(rng, 700);
    for (CryptHashType type :
         {CRYPT_HASH_SHA1, CRYPT_HASH_SHA224, CRYPT_HASH_SHA256, CRYPT_HASH_SHA384, CRYPT_HASH_SHA512}) {
        const int size = CryptHashGetSize(type);
        // SHA-256 padding still fits the block at 55 bytes and needs another at 56; for SHA-512
        // the step is from 111 to 112. 520 bytes pass eight 64-byte or four 128-byte blocks.
        for (size_t length = 0; length <= 520; ++length) {
            const size_t cut = length ? rng() % (length + 1) : 0;
            const size_t off = rng() % 16;
            // 0 to 65 covers outputs that are empty, shorter than the digest, equal to it and
            // longer than the largest one.
            const int outLength = int(rng() % 66);
            const Bytes message(data.begin(), data.begin() + ptrdiff_t(length));
            ExpectSameOnEveryPath("type " + std::to_string(type) + " length " + std::to_string(length),
                                  [&](const CryptPath&) {
                                      Placed buf(message, off);
                                      CryptHashStateT state;
                                      const CryptHashEntryT* e = CryptHashGet(type);
                                      e->init(&state, size);
                                      e->update(&state, buf.p, int(cut));
                                      e->update(&state, buf.p + cut, int(length - cut));
                                      Bytes out(80, 0xee);
                                      // Output starts at index 1, leaving a guard byte in front.
                                      // Even a 64-byte digest ends at index 64, which leaves 15
                                      // guard bytes behind it.
                                      e->final(&state, out.data() + 1, outLength);
                                      EXPECT_EQ(out[0], 0xee);
                                      // The smaller of the two lengths is what may be written. For
                                      // SHA-1, with 20 bytes, an outLength of 65 has the check
                                      // start at index 21, and an outLength of 10 at index 11.
                                      for (size_t i = 1 + size_t(std::min(outLength, size)); i < out.size(); ++i)
                                          EXPECT_EQ(out[i], 0xee) << "byte " << i << " of output length " << outLength;
                                      return out;
                                  });
        }
    }
}

// Where the processor has AES-NI and PCLMULQDQ, a context keyed on the default path
// uses them: no table lookup indexed by key or data.
TEST(CryptPaths, DefaultGcmPathUsesConstantTimeInstructions) {
    const uint32_t need = cpu::kCpuAesNi | cpu::kCpuPclmul;
    if ((cpu::CpuFeaturesDetected() & need) != need) GTEST_SKIP() << "the processor lacks " << MissingFeatures(need);
    // Must come before the mask is changed, as it saves the current one; its destructor also runs
    // when an ASSERT leaves the test early.
    MaskScope restore;
    cpu::SetCpuFeatureMask(cpu::kCpuAll);
    const uint8_t key[16] = {1};
    alignas(16) CryptGcmCtxT ctx;
    ASSERT_EQ(CryptGcmInit(&ctx, key, 16), 0);
    EXPECT_EQ(ctx.aes.hw, 1);
    const uint32_t f = cpu::CpuFeaturesDetected();
    // Expects 1 without VAES, 2 with it, and 3 when AVX-512BW is there as well. The detected
    // features can be used because the mask allows all of them.
    EXPECT_EQ(ctx.ghash_hw, (f & cpu::kCpuVaes) ? ((f & cpu::kCpuAvx512Bw) ? 3 : 2) : 1);

    // The switch forces the portable path for contexts keyed afterwards.
    EXPECT_EQ(CryptAesEnableNi(0), 0);
    // Keying the same context again must replace both recorded choices.
    ASSERT_EQ(CryptGcmInit(&ctx, key, 16), 0);
    EXPECT_EQ(ctx.aes.hw, 0);
    EXPECT_EQ(ctx.ghash_hw, 0);
}
