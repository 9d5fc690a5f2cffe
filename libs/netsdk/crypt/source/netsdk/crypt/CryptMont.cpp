/*
 * Multiplies a private scalar by a u-coordinate with the Montgomery ladder on one of two curves
 * and leaves the resulting u in the context's z2. X25519 works on locals and ends within one call.
 * X448 keeps its ladder in the context and goes through two phases, the scalar bits and then an
 * inversion over an allocated table of powers; phase, bit_index and table together say where the
 * next slice resumes. The public value and the shared secret take the same route through Multiply,
 * after CryptMontInit has set the curve constants and the scalar.
 */
#include <netsdk/crypt/CryptMont.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptFe25519.h>
#include <netsdk/crypt/CryptRand.h>

#include "CryptBnWindow.h"
#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

namespace {

using netsdk::crypt::detail::BnFillOddPowers;
using netsdk::crypt::detail::BnWindowStep;
using netsdk::crypt::detail::SecureZero;

constexpr std::int32_t kMemMont = TolmFourCc("mont");
// The 448 ladder bits take 28 calls, each returning 1, before the inversion starts.
constexpr int kLadderSlice = 16;  // X448 ladder steps per call
constexpr int kInvertSlice = 16;  // X448 window steps per call
constexpr int kInvertWindow = 5;  // table of z, z^3, ..., z^31
// A five-bit window that ends in a one bit has 2^4 = 16 possible values, so this count has to
// change together with kInvertWindow.
constexpr int kInvertEntries = 16;

// The numbers that define a curve. CryptMontInit derives the prime, the base point and a24 from
// them, and bytes also bounds the width of a peer value.
struct Curve {
    int bytes;  // key and scalar length
    int bits;   // top ladder bit + 1
    int pow2;   // p = 2^pow2 - 2^mid - low
    int mid;    // 0: none
    uint32_t low;
    uint32_t a;     // Montgomery coefficient A
    uint32_t base;  // u of the base point
};

// RFC 7748: curve25519 p = 2^255 - 19, A = 486662, u = 9; curve448
// p = 2^448 - 2^224 - 1, A = 156326, u = 5.
constexpr Curve kX25519{32, 255, 255, 0, 19, 486662, 9};
constexpr Curve kX448{56, 448, 448, 224, 1, 156326, 5};

const Curve* CurveOf(int group) {
    if (group == kCryptMontGroupX25519) return &kX25519;
    if (group == kCryptMontGroupX448) return &kX448;
    return nullptr;
}

// Clearing the low bits makes the scalar a multiple of the cofactor, 8 or 4, and the fixed top bit
// gives the scalars of a curve one length. Clamping twice changes nothing, so the multiplications
// can clamp a copy of the scalar that CryptMontInit has already clamped.
void Clamp(const Curve& c, uint8_t* k) {
    if (c.bytes == 32) {
        k[0] &= 248;
        k[31] &= 127;
        k[31] |= 64;
    } else {
        k[0] &= 252;
        k[55] |= 128;
    }
}

// The table holds powers of a value derived from the private scalar, hence the wipe before it is
// given back. It goes back under the group saved when it was allocated, and the null pointer makes
// a second call do nothing.
void FreeTable(CryptMontT* ctx) {
    if (ctx->table) {
        SecureZero(ctx->table, sizeof(CryptBnT) * kInvertEntries);
        vel::foundation::sdkMemFree(ctx->table, kMemMont, ctx->mem_group, ctx->mem_group_user_data);
    }
    ctx->table = nullptr;
}

// 0 when every byte is zero, in time independent of the bytes.
uint8_t AnyBit(const uint8_t* p, int n) {
    uint8_t acc = 0;
    for (int i = 0; i < n; ++i) acc |= p[i];
    return acc;
}

// Hands the result out; an all-zero shared value is refused (RFC 7748, section 6).
int Finish(CryptMontT* ctx, const Curve& c, CryptBnT* result, uint32_t* elapsed) {
    uint8_t u[56] = {};
    // The verdict comes from the exported bytes, which are wiped before the branch on it. On
    // refusal neither output is written.
    CryptBnExportLeBytes(&ctx->z2, u, c.bytes);
    const bool zero = AnyBit(u, c.bytes) == 0;
    SecureZero(u, sizeof(u));
    if (zero) return -1;
    if (result) *result = ctx->z2;
    if (elapsed) *elapsed = ctx->elapsed_us;
    return 0;
}

// ---- X25519: the whole ladder in one call on the Curve25519 field.

int X25519(CryptMontT* ctx, const CryptBnT* u, CryptBnT* result, uint32_t* elapsed) {
    const std::int64_t start = TolmGetTickUs();
    uint8_t k[32], bytes[32] = {};
    std::memcpy(k, ctx->scalar, 32);
    Clamp(kX25519, k);
    CryptBnExportLeBytes(u, bytes, 32);

    CryptFe25519T x1, x2, z2, x3, z3, a24, A, AA, B, BB, E, C, D, DA, CB, t;
    CryptFe25519FromBytes(&x1, bytes);
    CryptFe25519SetInt(&x2, 1);
    CryptFe25519SetInt(&z2, 0);
    x3 = x1;
    CryptFe25519SetInt(&z3, 1);
    CryptFe25519SetInt(&a24, int32_t((kX25519.a - 2) / 4));
    uint32_t swap = 0;
    for (int pos = kX25519.bits - 1; pos >= 0; --pos) {
        const uint32_t bit = (k[pos / 8] >> (pos % 8)) & 1;
        // The pairs are exchanged only where a bit differs from the one before it, which saves
        // swapping back after each step. Bits 1, 1, 0 give the swap values 1, 0, 1.
        swap ^= bit;
        CryptFe25519CSwap(&x2, &x3, swap);
        CryptFe25519CSwap(&z2, &z3, swap);
        swap = bit;
        // One step doubles (x2 : z2) and replaces (x3 : z3) by the sum of both points. The sum
        // formula relies on the two points differing by the input x1. A, B, C and D are taken
        // before the coordinates are overwritten, so the writes below cannot move up.
        CryptFe25519Add(&A, &x2, &z2);
        CryptFe25519Sq(&AA, &A);
        CryptFe25519Sub(&B, &x2, &z2);
        CryptFe25519Sq(&BB, &B);
        CryptFe25519Sub(&E, &AA, &BB);
        CryptFe25519Add(&C, &x3, &z3);
        CryptFe25519Sub(&D, &x3, &z3);
        CryptFe25519Mul(&DA, &D, &A);
        CryptFe25519Mul(&CB, &C, &B);
        CryptFe25519Add(&t, &DA, &CB);
        CryptFe25519Sq(&x3, &t);
        CryptFe25519Sub(&t, &DA, &CB);
        CryptFe25519Sq(&t, &t);
        CryptFe25519Mul(&z3, &x1, &t);
        CryptFe25519Mul(&x2, &AA, &BB);
        CryptFe25519Mul(&t, &a24, &E);
        CryptFe25519Add(&t, &AA, &t);
        CryptFe25519Mul(&z2, &E, &t);
    }
    // Settles the exchange still pending from bit 0.
    CryptFe25519CSwap(&x2, &x3, swap);
    CryptFe25519CSwap(&z2, &z3, swap);
    CryptFe25519Invert(&z2, &z2);
    CryptFe25519Mul(&x2, &x2, &z2);
    CryptFe25519ToBytes(bytes, &x2);
    // x2 / z2 is the affine u. It goes to the context's z2, where Finish and an export without a
    // number look for it.
    CryptBnInitFromLeBytes(&ctx->z2, bytes, 32);
    ctx->elapsed_us = uint32_t(TolmGetTickUs() - start);

    SecureZero(k, sizeof(k));
    SecureZero(bytes, sizeof(bytes));
    for (CryptFe25519T* f : {&x2, &z2, &x3, &z3, &A, &AA, &B, &BB, &E, &C, &D, &DA, &CB, &t}) SecureZero(f, sizeof(*f));
    return Finish(ctx, kX25519, result, elapsed);
}

// ---- X448: the ladder and the inversion on big numbers, in slices.

// Swaps a and b when bit is 1, by masking over the field's words and the longer
// operand, so no branch depends on the bit.
void CSwapBn(CryptBnT* a, CryptBnT* b, uint8_t bit, int fieldWords) {
    // 0 - 1 wraps to all ones and 0 - 0 stays zero, so the masked difference is either whole or
    // nothing.
    const uint64_t mask = 0 - uint64_t(bit & 1);
    int n = a->count > b->count ? a->count : b->count;
    if (n < fieldWords) n = fieldWords;
    if (n > kCryptBnWords) n = kCryptBnWords;
    for (int i = 0; i < n; ++i) {
        const uint64_t d = (a->words[i] ^ b->words[i]) & mask;
        a->words[i] ^= d;
        b->words[i] ^= d;
    }
    // The word count is part of the number and has to move under the same mask as the words.
    const int32_t dc = (a->count ^ b->count) & int32_t(mask);
    a->count ^= dc;
    b->count ^= dc;
}

// Field helpers: operands and results in [0, p] (p itself stands for zero).
struct Field {
    const CryptBnT* p;
    void Add(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const { CryptBnAddMod(r, a, b, p); }
    // Subtracts by adding p - b, which is not negative as long as b is at most p. For b = 0 the
    // term is p itself, which the operand range allows.
    void Sub(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const {
        CryptBnT negB;
        CryptBnSubtract(&negB, p, b);
        CryptBnAddMod(r, a, &negB, p);
    }
    void Mul(CryptBnT* r, const CryptBnT* a, const CryptBnT* b) const { CryptBnMulMod(r, a, b, p); }
};

// Temporaries of the X448 ladder, wiped once per call rather than once per step.
struct Ladder448Scratch {
    CryptBnT A, AA, B, BB, E, C, D, DA, CB, t;
};

void LadderStep448(CryptMontT* ctx, Ladder448Scratch* s) {
    const Field f{&ctx->prime};
    CryptBnT &A = s->A, &AA = s->AA, &B = s->B, &BB = s->BB, &E = s->E, &C = s->C, &D = s->D, &DA = s->DA, &CB = s->CB,
             &t = s->t;
    // The same formulas as in the X25519 step, but on coordinates held in the context, so that the
    // ladder can pause between two steps. x3 and z3 are read into C and D before they are written.
    f.Add(&A, &ctx->x2, &ctx->z2);
    f.Mul(&AA, &A, &A);
    f.Sub(&B, &ctx->x2, &ctx->z2);
    f.Mul(&BB, &B, &B);
    f.Sub(&E, &AA, &BB);
    f.Add(&C, &ctx->x3, &ctx->z3);
    f.Sub(&D, &ctx->x3, &ctx->z3);
    f.Mul(&DA, &D, &A);
    f.Mul(&CB, &C, &B);
    f.Add(&t, &DA, &CB);
    f.Mul(&ctx->x3, &t, &t);
    f.Sub(&t, &DA, &CB);
    f.Mul(&t, &t, &t);
    f.Mul(&ctx->z3, &ctx->x1, &t);  // x1 first: the base point's 5 costs three bits
    f.Mul(&ctx->x2, &AA, &BB);
    f.Mul(&t, &ctx->a24, &E);
    f.Add(&t, &AA, &t);
    f.Mul(&ctx->z2, &E, &t);
}

// Back to idle after a finished or failed operation.
void Reset448(CryptMontT* ctx) {
    // Phase 0 with bit_index -1 is what X448 takes as the sign to start a new ladder, so both have
    // to be set together.
    FreeTable(ctx);
    ctx->phase = 0;
    ctx->bit_index = -1;
}

int X448(CryptMontT* ctx, const CryptBnT* u, CryptBnT* result, uint32_t* elapsed) {
    // (448 + 63) / 64 = 7 words.
    const int fieldWords = (kX448.bits + 63) / 64;
    if (ctx->phase == 0) {
        // Idle, so a new ladder starts at scalar bit 447. u is read only here; later slices work
        // from x1.
        if (ctx->bit_index < 0) {
            ctx->x1 = *u;
            ctx->x1.sign = 0;
            // Values from p to 2^448 - 1 fit into 56 bytes and are accepted, so they are reduced
            // to the range the field helpers expect.
            if (CryptBnCompare(&ctx->x1, &ctx->prime) >= 0) CryptBnDivide(&ctx->x1, &ctx->prime, &ctx->x1, nullptr);
            CryptBnInitSet(&ctx->x2, 1);
            CryptBnInitSet(&ctx->z2, 0);
            ctx->x3 = ctx->x1;
            CryptBnInitSet(&ctx->z3, 1);
            ctx->swap = 0;
            ctx->elapsed_us = 0;
            ctx->bit_index = int16_t(kX448.bits - 1);
        }
        // Each ladder slice clamps its own copy of the scalar and wipes it before returning, so
        // that copy does not stay on the stack between calls.
        uint8_t k[56];
        std::memcpy(k, ctx->scalar, 56);
        Clamp(kX448, k);
        Ladder448Scratch scratch;
        for (int i = 0; i < kLadderSlice && ctx->bit_index >= 0; ++i) {
            const std::int64_t start = TolmGetTickUs();
            const int pos = ctx->bit_index;
            const uint8_t bit = (k[pos / 8] >> (pos % 8)) & 1;
            // swap is kept in the context because the next bit may belong to the next call.
            ctx->swap ^= bit;
            CSwapBn(&ctx->x2, &ctx->x3, ctx->swap, fieldWords);
            CSwapBn(&ctx->z2, &ctx->z3, ctx->swap, fieldWords);
            ctx->swap = bit;
            LadderStep448(ctx, &scratch);
            --ctx->bit_index;
            ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
        }
        SecureZero(k, sizeof(k));
        SecureZero(&scratch, sizeof(scratch));
        // bit_index is now -1, the same as when idle. Only the change of phase keeps the next call
        // from starting the ladder again.
        if (ctx->bit_index < 0) {
            CSwapBn(&ctx->x2, &ctx->x3, ctx->swap, fieldWords);
            CSwapBn(&ctx->z2, &ctx->z3, ctx->swap, fieldWords);
            ctx->phase = 1;  // the inversion begins with the next call
        }
        return 1;
    }

    // Phase 1: z2^(p - 2) by sliding windows.
    if (!ctx->table) {
        // A null table marks the first call of the inversion.
        std::int32_t group = 0;
        void* userData = nullptr;
        TolmMemGroupGet(&group, &userData);
        auto* table = static_cast<CryptBnT*>(vel::foundation::sdkMemAlloc(
                std::int32_t(sizeof(CryptBnT) * kInvertEntries), kMemMont, group, userData));
        if (!table) {
            // A failed allocation gives up the finished ladder: the next call starts again from
            // the scalar's top bit.
            Reset448(ctx);
            return -1;
        }
        ctx->mem_group = group;
        ctx->mem_group_user_data = userData;
        ctx->table = table;
        CryptBnT two;
        CryptBnInitSet(&two, 2);
        // p is prime, so z2^(p - 2) is the inverse of z2, and it is 0 when z2 is 0.
        CryptBnSubtract(&ctx->prime_minus_2, &ctx->prime, &two);
        const std::int64_t start = TolmGetTickUs();
        BnFillOddPowers(ctx->table, kInvertEntries, &ctx->z2, &ctx->prime);
        ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
        // From here bit_index counts exponent bits instead of scalar bits, from 447 down.
        ctx->bit_index = int16_t(CryptBnBitLength(&ctx->prime_minus_2) - 1);
        ctx->first_multiply = 1;
    }
    // The loop does not lower bit_index itself: BnWindowStep gets its address and has to move it
    // past the bits it used, or the loop would repeat the same window.
    for (int i = 0; i < kInvertSlice && ctx->bit_index >= 0; ++i) {
        const std::int64_t start = TolmGetTickUs();
        BnWindowStep(&ctx->inverse, ctx->table, kInvertWindow, &ctx->prime_minus_2, &ctx->bit_index,
                     &ctx->first_multiply, &ctx->prime);
        ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    }
    if (ctx->bit_index >= 0) return 1;

    const std::int64_t start = TolmGetTickUs();
    // The affine u = x2 / z2 replaces z2, which is no longer needed once its inverse is known.
    CryptBnMulMod(&ctx->z2, &ctx->x2, &ctx->inverse, &ctx->prime);
    // The product may come out as p instead of 0. Left as p, its bytes would not be zero and
    // Finish would hand out a zero shared value.
    if (CryptBnCompare(&ctx->z2, &ctx->prime) >= 0) CryptBnInitSet(&ctx->z2, 0);  // p is zero
    ctx->elapsed_us += uint32_t(TolmGetTickUs() - start);
    // Resets before Finish, so that the context is idle also when the result is refused.
    Reset448(ctx);
    return Finish(ctx, kX448, result, elapsed);
}

int Multiply(CryptMontT* ctx, const CryptBnT* u, CryptBnT* result, uint32_t* elapsed) {
    if (ctx->group == kCryptMontGroupX25519) return X25519(ctx, u, result, elapsed);
    if (ctx->group == kCryptMontGroupX448) return X448(ctx, u, result, elapsed);
    return -1;
}

}  // namespace

int CryptMontInit(CryptMontT* ctx, int group) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    // Set before the group is checked, so a refused group leaves an idle context whose group is 0,
    // which Multiply turns down. The clearing above drops a table pointer without freeing it, so a
    // context that may hold a table has to be released first.
    ctx->bit_index = -1;
    const Curve* c = CurveOf(group);
    if (!c) return -1;
    ctx->group = group;
    // p from its definition.
    CryptBnT term;
    CryptBnInitSet(&ctx->prime, 0);
    // For X25519 this is bit 255 less 19; for X448 it is bit 448 less 2^224 and then less 1.
    CryptBnBitSet(&ctx->prime, c->pow2);
    if (c->mid) {
        CryptBnInitSet(&term, 0);
        CryptBnBitSet(&term, c->mid);
        CryptBnSubtract(&ctx->prime, &ctx->prime, &term);
    }
    CryptBnInitSet(&term, c->low);
    CryptBnSubtract(&ctx->prime, &ctx->prime, &term);
    CryptBnInitSet(&ctx->base, c->base);
    CryptBnInitSet(&ctx->a24, (c->a - 2) / 4);
    CryptRandGet(ctx->scalar, c->bytes);  // the scalar was zeroed: this fills it
    Clamp(*c, ctx->scalar);
    return 0;
}

void CryptMontRelease(CryptMontT* ctx) {
    FreeTable(ctx);
    // The private scalar is gone after this, so CryptMontInit has to run before another
    // multiplication.
    SecureZero(ctx->scalar, sizeof(ctx->scalar));
    for (CryptBnT* n : {&ctx->x1, &ctx->x2, &ctx->x3, &ctx->z3, &ctx->inverse}) SecureZero(n, sizeof(*n));
    ctx->phase = 0;
    ctx->bit_index = -1;
}

int CryptMontMakePublic(CryptMontT* ctx, CryptBnT* result, uint32_t* elapsed_us) {
    return Multiply(ctx, &ctx->base, result, elapsed_us);
}

int CryptMontMakeSecret(CryptMontT* ctx, const CryptBnT* peer, CryptBnT* result, uint32_t* elapsed_us) {
    const Curve* c = CurveOf(ctx->group);
    if (!c) return -1;
    // 32 or 56 bytes; decoding ignores bit 255 of an X25519 value.
    if (CryptBnBitLength(peer) > 8 * c->bytes) return -1;
    return Multiply(ctx, peer, result, elapsed_us);
}

int CryptMontImportPublic(CryptBnT* peer, const void* bytes, int length) {
    // There is no context here to name the group, so either length passes. CryptMontMakeSecret
    // later turns down a 56-byte value that has more than 256 bits when the group is X25519.
    if (length != kX25519.bytes && length != kX448.bytes) return -1;
    CryptBnInitFromLeBytes(peer, bytes, length);
    return 0;
}

int CryptMontExportPublic(const CryptMontT* ctx, const CryptBnT* number, int, void* output, int length) {
    const CryptBnT* n = number ? number : &ctx->z2;
    if (length > 0) {
        std::memset(output, 0, size_t(length));
        CryptBnExportLeBytes(n, output, length);
    }
    // The group's length comes back whatever was written: with length 16 an X25519 export writes
    // 16 bytes and returns 32. Only a context without a known group falls back to the number's own
    // length.
    const Curve* c = CurveOf(ctx->group);
    return c ? c->bytes : CryptBnByteLength(n);
}
