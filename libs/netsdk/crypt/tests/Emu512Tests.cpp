// The 512-bit paths on scalar stand-ins of their AVX-512 instructions (Emu512Sources.cpp)
// beside the portable and 64-bit forms, so that they are checked on processors without
// AVX-512 too: random lengths across the step and lane edges, both directions.
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptGcm.h>

#include "CryptPaths.h"
#include "TestTools.h"

#define detail emu512
#include "../source/netsdk/crypt/CryptChaChaVec.h"
#include "../source/netsdk/crypt/CryptGcmNi.h"
#include "../source/netsdk/crypt/CryptPoly1305W64.h"
#undef detail
#include "../source/netsdk/crypt/CryptShaNi.h"

namespace netsdk::crypt::emu512 {
// CryptShaNi.h, once included for the real paths, declares it in their namespace.
void Sha512Avx512Compress(uint64_t* state, const uint8_t* data, size_t blocks);
}  // namespace netsdk::crypt::emu512

#include <cstring>

using namespace cryptest;
namespace emu = netsdk::crypt::emu512;

namespace {

// What the stand-ins and the reference are built for.
bool StandInsRun() {
    const uint32_t need = cpu::kCpuAesNi | cpu::kCpuPclmul | cpu::kCpuAvx2 | cpu::kCpuBmi2;
    return (cpu::CpuFeaturesDetected() & need) == need;
}

size_t Length(std::mt19937_64& rng) {
    switch (rng() % 4) {
    case 0: return 256 * (1 + rng() % 8) + rng() % 3 - 1;  // around whole steps
    case 1: return rng() % 300;
    default: return rng() % 5000;
    }
}

}  // namespace

TEST(CryptStandIns, Gcm512MatchesPortable) {
    if (!StandInsRun()) GTEST_SKIP() << "the processor lacks " << MissingFeatures(cpu::kCpuAll);
    std::mt19937_64 rng(512);
    for (int round = 0; round < 150; ++round) {
        const Bytes key = RandomBytes(rng, std::vector<size_t>{16, 24, 32}[rng() % 3]);
        const Bytes nonce = RandomBytes(rng, 12);
        const Bytes aad = RandomBytes(rng, rng() % 2 ? rng() % 40 : rng() % 700);
        const Bytes in = RandomBytes(rng, Length(rng));
        const int mode = int(rng() % 2);
        SCOPED_TRACE("length " + std::to_string(in.size()) + " aad " + std::to_string(aad.size()));

        alignas(16) CryptGcmCtxT ref;
        Bytes expected(in.size());
        uint8_t refTag[16];
        {
            MaskScope restore;
            cpu::SetCpuFeatureMask(0);
            ASSERT_EQ(CryptGcmInit(&ref, key.data(), int(key.size())), 0);
            ASSERT_EQ(CryptGcmCrypt(&ref, mode, expected.data(), in.data(), int(in.size()), nonce.data(), 12,
                                    aad.data(), int(aad.size()), refTag, 16),
                      0);
        }
        alignas(16) CryptGcmCtxT ctx;
        ASSERT_EQ(CryptGcmInit(&ctx, key.data(), int(key.size())), 0);
        ASSERT_EQ(ctx.aes.hw, 1);
        emu::GcmVaes512Init(&ctx);
        Bytes out(in.size());
        uint8_t tag[16];
        emu::GcmVaes512Crypt(&ctx, mode, out.data(), in.data(), in.size(), nonce.data(), aad.data(), aad.size(), tag);
        EXPECT_EQ(ToHex(out), ToHex(expected));
        EXPECT_EQ(ToHex(tag, 16), ToHex(refTag, 16));
        EXPECT_EQ(ToHex(ctx.counter, 16), ToHex(ref.counter, 16));
        EXPECT_EQ(ToHex(ctx.ghash, 16), ToHex(ref.ghash, 16));
    }
}

TEST(CryptStandIns, ChaCha16LanesMatchPortable) {
    if (!StandInsRun()) GTEST_SKIP() << "the processor lacks " << MissingFeatures(cpu::kCpuAll);
    std::mt19937_64 rng(513);
    for (int round = 0; round < 60; ++round) {
        const Bytes key = RandomBytes(rng, 32);
        const Bytes nonce = RandomBytes(rng, 12);
        // Groups of eight blocks for the lanes, then up to four blocks, the last one often
        // partial, one at a time in rows.
        const size_t rows = rng() % 257;
        const Bytes data = RandomBytes(rng, 64 * 8 * (1 + rng() % 10) + rows);
        CryptChaChaCtxT ctx;
        ASSERT_EQ(CryptChaChaInit(&ctx, key.data(), 32), 0);
        Bytes expected = data;
        {
            MaskScope restore;
            cpu::SetCpuFeatureMask(0);
            ASSERT_EQ(CryptChaChaEncrypt(&ctx, expected.data(), int(expected.size()), nonce.data(), 12, nullptr, 0,
                                         nullptr, 0),
                      int(expected.size()));
        }
        uint32_t state[16];
        std::memcpy(state, ctx.state, sizeof(state));
        state[12] = 1;
        for (int i = 0; i < 3; ++i) std::memcpy(&state[13 + i], nonce.data() + 4 * i, 4);
        Bytes out = data;
        const size_t lanes = (data.size() - rows) / 64;
        emu::ChaChaXorAvx512(state, out.data(), lanes);
        state[12] += uint32_t(lanes);
        emu::ChaChaXorRowsAvx512(state, out.data() + 64 * lanes, rows);
        EXPECT_EQ(ToHex(out), ToHex(expected)) << lanes << " blocks and " << rows << " bytes";
    }
}

TEST(CryptStandIns, Poly1305IfmaMatches64BitLimbs) {
    if (!StandInsRun()) GTEST_SKIP() << "the processor lacks " << MissingFeatures(cpu::kCpuAll);
    std::mt19937_64 rng(514);
    for (int round = 0; round < 200; ++round) {
        // All-ones keys and messages push every limb to its bound.
        const bool ones = round < 5;
        Bytes key = RandomBytes(rng, 32);
        if (ones) std::fill(key.begin(), key.end(), 0xff);
        emu::Poly1305W64State a{};
        std::memcpy(&a.r0, key.data(), 8);
        std::memcpy(&a.r1, key.data() + 8, 8);
        a.r0 &= 0x0ffffffc0fffffffULL;
        a.r1 &= 0x0ffffffc0ffffffcULL;
        a.s1 = a.r1 + (a.r1 >> 2);
        emu::Poly1305W64State b = a;
        const size_t before = 16 * (rng() % 5), groups = 1 + rng() % 6;
        Bytes m = RandomBytes(rng, before + 256 * groups + 32);
        if (ones) std::fill(m.begin(), m.end(), 0xff);
        for (emu::Poly1305W64State* s : {&a, &b}) emu::Poly1305W64Blocks(s, m.data(), before, 1);
        emu::Poly1305Powers44 powers;
        emu::Poly1305IfmaPowersInit(&a, &powers);
        emu::Poly1305IfmaBlocks(&a, &powers, m.data() + before, 256 * groups);
        emu::Poly1305W64Blocks(&b, m.data() + before, 256 * groups, 1);
        // The lanes hand back a state the 64-bit form goes on from.
        for (emu::Poly1305W64State* s : {&a, &b}) emu::Poly1305W64Blocks(s, m.data() + before + 256 * groups, 32, 1);
        uint8_t ta[16], tb[16];
        emu::Poly1305W64Finish(&a, 1, 2, ta);
        emu::Poly1305W64Finish(&b, 1, 2, tb);
        EXPECT_EQ(ToHex(ta, 16), ToHex(tb, 16)) << "round " << round;
    }
}

// One or two blocks at a time (the two-block step and the single-block tail), from random
// states, at random alignments: the same state as the AVX2 form, which the differential
// tests hold to the portable one.
TEST(CryptStandIns, Sha512Avx512VlMatchesAvx2) {
    if (!StandInsRun()) GTEST_SKIP() << "the processor lacks " << MissingFeatures(cpu::kCpuAll);
    std::mt19937_64 rng(515);
    for (int round = 0; round < 100; ++round) {
        const size_t blocks = 1 + rng() % 7, off = rng() % 16;
        Bytes store = RandomBytes(rng, 128 * blocks + 16);
        uint64_t a[8], b[8];
        for (uint64_t& w : a) w = rng();
        std::memcpy(b, a, sizeof(a));
        emu::Sha512Avx512Compress(a, store.data() + off, blocks);
        netsdk::crypt::detail::Sha512Avx2Compress(b, store.data() + off, blocks);
        EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(a), 64), ToHex(reinterpret_cast<uint8_t*>(b), 64))
                << blocks << " blocks";
    }
}
