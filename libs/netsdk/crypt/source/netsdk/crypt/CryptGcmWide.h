#pragma once
// AES-GCM on VAES and VPCLMULQDQ (private), included by the files built for 256- and
// 512-bit registers; internal linkage keeps each file's copy apart. Sixteen blocks a
// step, GHASH over H^16..H^1 with one reduction per step. V supplies the register type T
// holding kBlocks blocks and its operations.

#include "CryptGcmClmul.h"
#include "CryptUtil.h"

#include <netsdk/crypt/CryptGcm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace netsdk::crypt::detail {
namespace {

template <typename V>
struct GcmWide {
    using T = typename V::T;
    static constexpr int kPowers = 16;
    static constexpr int kRegs = kPowers / V::kBlocks;  // registers per step
    static constexpr size_t kStep = 16 * kPowers;       // bytes per step

    // Slot i of the power table holds H^(16 - i).
    static const uint8_t* Slots(const CryptGcmCtxT* ctx) { return reinterpret_cast<const uint8_t*>(ctx->hl); }

    static void MulAdd(T a, T h, T& lo, T& mid, T& hi) {
        lo = V::Xor(lo, V::template Clmul<0x00>(a, h));
        hi = V::Xor(hi, V::template Clmul<0x11>(a, h));
        mid = V::Xor3(mid, V::template Clmul<0x10>(a, h), V::template Clmul<0x01>(a, h));
    }

    // x = (x ^ b[0]) * H^m ^ ... ^ b[m-1] * H for the m = N * kBlocks blocks at d (memory
    // order), pw the registers of their powers.
    template <int N = kRegs>
    static __m128i Hash(__m128i x, const uint8_t* d, const T* pw) {
        T lo = V::Zero(), mid = lo, hi = lo;
        MulAdd(V::Xor(V::Reflect(V::Load(d)), V::Zext(x)), pw[0], lo, mid, hi);
#pragma GCC unroll 8
        for (int j = 1; j < N; ++j) MulAdd(V::Reflect(V::Load(d + 16 * V::kBlocks * j)), pw[j], lo, mid, hi);
        return Reduce(V::Fold(lo), V::Fold(mid), V::Fold(hi));
    }

    static __m128i HashRegs(__m128i x, const T* d, const T* pw) {
        T lo = V::Zero(), mid = lo, hi = lo;
        MulAdd(V::Xor(V::Reflect(d[0]), V::Zext(x)), pw[0], lo, mid, hi);
#pragma GCC unroll 8
        for (int j = 1; j < kRegs; ++j) MulAdd(V::Reflect(d[j]), pw[j], lo, mid, hi);
        return Reduce(V::Fold(lo), V::Fold(mid), V::Fold(hi));
    }

    // Fewer than 256 bytes in N registers: zero-padded to whole blocks and placed at the
    // end of the registers, so the last N registers of powers give the last block H and
    // the leading zeros nothing.
    template <int N>
    static __m128i HashTail(__m128i x, const uint8_t* data, size_t n, const T* pw) {
        constexpr size_t kBytes = 16 * V::kBlocks * N;
        alignas(64) uint8_t window[kBytes] = {};
        uint8_t* first = window + kBytes - 16 * ((n + 15) / 16);
        std::memcpy(first, data, n);
        __m128i* b = reinterpret_cast<__m128i*>(first);
        _mm_store_si128(b, _mm_xor_si128(_mm_load_si128(b), Reflect(x)));
        return Hash<N>(_mm_setzero_si128(), window, pw + kRegs - N);
    }

    // The registers that n bytes (below 256) take.
    static int RegsFor(size_t n) { return int((n + 16 * V::kBlocks - 1) / (16 * V::kBlocks)); }

    // Runs f.template operator()<N>() for the register count N = regs (1..kRegs).
    template <int N = kRegs, typename F>
    static void WithRegs(int regs, F&& f) {
        if constexpr (N > 1) {
            if (regs < N) return WithRegs<N - 1>(regs, f);
        }
        f.template operator()<N>();
    }

    static __m128i HashAnyTail(__m128i x, const uint8_t* data, size_t n, const T* pw) {
        if (n == 0) return x;
        WithRegs(RegsFor(n), [&]<int N>() { x = HashTail<N>(x, data, n, pw); });
        return x;
    }

    struct Schedule {
        T rk[15];
        int rounds;
    };

    template <int N = kRegs>
    static void KeyStream(const Schedule& s, const T* c, T* ks) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) ks[j] = V::Xor(V::Reflect(c[j]), s.rk[0]);
        for (int r = 1; r < s.rounds; ++r) {
            const T rk = s.rk[r];
#pragma GCC unroll 8
            for (int j = 0; j < N; ++j) ks[j] = V::AesEnc(ks[j], rk);
        }
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) ks[j] = V::AesEncLast(ks[j], s.rk[s.rounds]);
    }

    // Counter blocks of the next step from ctr, which moves on by sixteen.
    static void Counters(T& ctr, T* c) {
        const T step = V::CounterStep();
        c[0] = ctr;
#pragma GCC unroll 8
        for (int j = 1; j < kRegs; ++j) c[j] = V::Add32(c[j - 1], step);
        ctr = V::Add32(c[kRegs - 1], step);
    }

    static void Init(CryptGcmCtxT* ctx) {
        static_assert(sizeof(CryptGcmCtxT::hl) + sizeof(CryptGcmCtxT::hh) == 16 * kPowers);
        const __m128i h = Reflect(Encrypt(&ctx->aes, _mm_setzero_si128()));
        __m128i* slots = reinterpret_cast<__m128i*>(ctx->hl);
        __m128i p = h;
        for (int i = kPowers - 1; i >= 0; --i) {
            _mm_store_si128(slots + i, p);
            p = Mul(p, h);
        }
    }

    static void Crypt(CryptGcmCtxT* ctx, int mode, uint8_t* out, const uint8_t* in, size_t length, const uint8_t* nonce,
                      const uint8_t* aad, size_t aadLength, uint8_t* tag) {
        const CryptAesKeyT* k = &ctx->aes;
        Schedule s;
        s.rounds = k->rounds;
        for (int r = 0; r <= s.rounds; ++r) s.rk[r] = V::Broadcast(RoundKey(k, r));
        T pw[kRegs];
        for (int j = 0; j < kRegs; ++j) pw[j] = V::Load(Slots(ctx) + 16 * V::kBlocks * j);

        alignas(16) uint8_t j0[16] = {};
        std::memcpy(j0, nonce, 12);
        j0[15] = 1;
        const __m128i j0v = _mm_load_si128(reinterpret_cast<const __m128i*>(j0));
        const __m128i mask = Encrypt(k, j0v);
        _mm_store_si128(reinterpret_cast<__m128i*>(ctx->tag_mask), mask);
        // Reflected counter blocks hold the 32-bit counter in their low word.
        const __m128i ctr0 = _mm_andnot_si128(_mm_cvtsi32_si128(-1), Reflect(j0v));

        __m128i x = _mm_setzero_si128();
        size_t off = 0;
        for (; off + kStep <= aadLength; off += kStep) x = Hash(x, aad + off, pw);
        x = HashAnyTail(x, aad + off, aadLength - off, pw);

        T ctr = V::CounterStart(ctr0);  // lane j: the counter of block j, from 2
        uint32_t counter = 1;
        off = 0;
        // Encrypting, each step hashes the ciphertext of the step before, so the
        // multiplications overlap the next rounds.
        T pending[kRegs]{};  // read only once havePending is set
        bool havePending = false;
        for (; off + kStep <= length; off += kStep) {
            T c[kRegs], ks[kRegs];
            Counters(ctr, c);
            counter += 16;
            KeyStream(s, c, ks);
            if (mode == 1) x = Hash(x, in + off, pw);
#pragma GCC unroll 8
            for (int j = 0; j < kRegs; ++j) {
                ks[j] = V::Xor(ks[j], V::Load(in + off + 16 * V::kBlocks * j));
                V::Store(out + off + 16 * V::kBlocks * j, ks[j]);
            }
            if (mode != 1) {
                if (havePending) x = HashRegs(x, pending, pw);
#pragma GCC unroll 8
                for (int j = 0; j < kRegs; ++j) pending[j] = ks[j];
                havePending = true;
            }
        }
        if (havePending) x = HashRegs(x, pending, pw);

        if (const size_t rest = length - off) {
            counter += uint32_t((rest + 15) / 16);
            WithRegs(RegsFor(rest), [&]<int N>() {
                T c[kRegs], ks[N];
                Counters(ctr, c);
                KeyStream<N>(s, c, ks);
                alignas(64) uint8_t buf[16 * V::kBlocks * N] = {};
                std::memcpy(buf, in + off, rest);
                if (mode == 1) x = HashTail<N>(x, buf, rest, pw);  // before out (maybe in) is written
#pragma GCC unroll 8
                for (int j = 0; j < N; ++j) {
                    uint8_t* p = buf + 16 * V::kBlocks * j;
                    V::Store(p, V::Xor(ks[j], V::Load(p)));
                }
                std::memcpy(out + off, buf, rest);
                if (mode != 1) x = HashTail<N>(x, buf, rest, pw);
                SecureZero(buf, sizeof(buf));
            });
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(ctx->counter),
                        Reflect(_mm_add_epi32(ctr0, _mm_cvtsi32_si128(int(counter)))));

        ctx->length = length;
        ctx->aad_length = aadLength;
        __m128i t = mask;
        if (length || aadLength) {
            const __m128i lens = _mm_set_epi64x(int64_t(uint64_t(aadLength) * 8), int64_t(uint64_t(length) * 8));
            const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(Slots(ctx)) + kPowers - 1);
            x = Mul(_mm_xor_si128(x, lens), h1);
            t = _mm_xor_si128(t, Reflect(x));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(ctx->ghash), Reflect(x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
        _mm256_zeroupper();
    }
};

}  // namespace
}  // namespace netsdk::crypt::detail
