#include <netsdk/crypt/CryptRsa.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptRand.h>

#include "CryptBnWindow.h"
#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

namespace {

using netsdk::crypt::detail::BnFillOddPowers;
using netsdk::crypt::detail::BnWindowStep;
using netsdk::crypt::detail::SecureZero;

constexpr std::int32_t kMemRsa = TolmFourCc("crsa");
constexpr int kTableEntries = 32;  // x, x^3, ..., x^63
constexpr int kWideWindow = 6;
constexpr int kShortExponentBits = 512;  // public exponents: one-bit window, no table

// One exponentiation acc = base^exponent mod modulus.
struct Exponentiation {
    CryptBnT* acc;
    const CryptBnT* base;
    const CryptBnT* exponent;
    const CryptBnT* modulus;
};

void FreeTable(CryptRsaT* ctx) {
    if (ctx->table && ctx->table != &ctx->table_inline)
        vel::foundation::sdkMemFree(ctx->table, kMemRsa, ctx->mem_group, ctx->mem_group_user_data);
    ctx->table = nullptr;
}

void Reduce(CryptBnT* n, const CryptBnT* modulus) {
    if (CryptBnCompare(n, modulus) >= 0) CryptBnDivide(n, modulus, n, nullptr);
}

// Sets up the window and its table on the first step of an exponentiation.
// false when the table cannot be allocated.
bool Begin(CryptRsaT* ctx, const Exponentiation& e) {
    const int bits = CryptBnBitLength(e.exponent);
    if (bits <= kShortExponentBits) {
        ctx->table_inline = *e.base;
        ctx->table_inline.sign = 0;
        Reduce(&ctx->table_inline, e.modulus);
        ctx->table = &ctx->table_inline;
        ctx->window_bits = 1;
    } else {
        std::int32_t group = 0;
        void* userData = nullptr;
        TolmMemGroupGet(&group, &userData);
        auto* table = static_cast<CryptBnT*>(
                vel::foundation::sdkMemAlloc(std::int32_t(sizeof(CryptBnT) * kTableEntries), kMemRsa, group, userData));
        if (!table) return false;
        ctx->mem_group = group;
        ctx->mem_group_user_data = userData;
        BnFillOddPowers(table, kTableEntries, e.base, e.modulus);
        ctx->table = table;
        ctx->window_bits = kWideWindow;
    }
    ctx->bit_index = int16_t(bits - 1);
    if (bits == 0) {  // x^0
        CryptBnInitSet(e.acc, 1);
        ctx->first_multiply = 0;
    }
    return true;
}

// One window step: 1 when bits remain, 0 when the exponentiation is finished, -1
// when its table cannot be allocated.
int Step(CryptRsaT* ctx, const Exponentiation& e) {
    const std::int64_t start = TolmGetTickUs();
    if (!ctx->table && !Begin(ctx, e)) return -1;
    BnWindowStep(e.acc, ctx->table, ctx->window_bits, e.exponent, &ctx->bit_index, &ctx->first_multiply, e.modulus);
    ctx->total_us += uint32_t(TolmGetTickUs() - start);
    ++ctx->step_count;
    if (ctx->bit_index >= 0) return 1;
    Reduce(e.acc, e.modulus);  // modular products may stop at the modulus itself
    ctx->elapsed_ms = (ctx->total_us + 500) / 1000;
    FreeTable(ctx);
    return 0;
}

// Writes value as modulus-length big-endian bytes at the start of the block.
void WriteResult(CryptRsaT* ctx, const CryptBnT* value) {
    const int k = ctx->modulus_length;
    uint8_t bytes[kCryptBnBytes];
    const int n = CryptBnSignificantBytes(value);
    CryptBnExportMinBytes(value, bytes, n);
    std::memset(ctx->block, 0, size_t(k));
    if (n <= k) std::memcpy(ctx->block + (k - n), bytes, size_t(n));
    else std::memcpy(ctx->block, bytes + (n - k), size_t(k));
    SecureZero(bytes, sizeof(bytes));
}

// m = m2 + q * ((m1 - m2) * qInv mod p).
void Recombine(CryptRsaT* ctx) {
    CryptBnT h, m;
    CryptBnSubtract(&h, &ctx->accum_p, &ctx->accum_q);
    CryptBnMulMod(&h, &h, &ctx->qinv, &ctx->p);
    CryptBnMultiply(&m, &h, &ctx->q);
    CryptBnAccumulate(&m, &ctx->accum_q);
    WriteResult(ctx, &m);
    SecureZero(&h, sizeof(h));
    SecureZero(&m, sizeof(m));
}

// Turns the first modulus-length bytes of the block into the operation's input.
void Load(CryptRsaT* ctx) {
    FreeTable(ctx);
    ctx->first_multiply = 1;
    ctx->finished = 0;
    ctx->crt_phase = 0;
    ctx->bit_index = -1;
    ctx->total_us = 0;
    ctx->step_count = 0;
    ctx->elapsed_ms = 0;
    if (ctx->is_private) {
        CryptBnT value;
        CryptBnInitFromBytes(&value, -1, ctx->block, ctx->modulus_length);
        CryptBnDivide(&value, &ctx->p, &ctx->base_p, nullptr);
        CryptBnDivide(&value, &ctx->q, &ctx->base_q, nullptr);
        SecureZero(&value, sizeof(value));
    } else {
        CryptBnInitFromBytes(&ctx->base, -1, ctx->block, ctx->modulus_length);
    }
}

// Both block types: 00 type padding 00 data. The padding must be at least 8 bytes.
bool FitsBlock(const CryptRsaT* ctx, int length) {
    return length >= 0 && ctx->modulus_length >= 11 && length <= ctx->modulus_length - 11;
}

}  // namespace

int CryptRsaSetPublicKey(CryptRsaT* ctx, const void* modulus, int modulus_length, const void* exponent,
                         int exponent_length) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    ctx->bit_index = -1;
    if (modulus_length < kCryptRsaMinModulusBytes || modulus_length > kCryptRsaMaxModulusBytes) return -1;
    if (exponent_length < 1 || exponent_length > kCryptBnBytes) return -2;
    CryptBnInitFromBytes(&ctx->modulus, -1, modulus, modulus_length);
    CryptBnInitFromBytes(&ctx->exponent, -1, exponent, exponent_length);
    ctx->modulus_length = modulus_length;
    return 0;
}

int CryptRsaSetPrivateKey(CryptRsaT* ctx, int modulus_length, const void* p, int p_length, const void* q, int q_length,
                          const void* dp, int dp_length, const void* dq, int dq_length, const void* qinv,
                          int qinv_length) {
    std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
    ctx->bit_index = -1;
    if (modulus_length < kCryptRsaMinModulusBytes || modulus_length > kCryptRsaMaxModulusBytes) return -1;
    for (const int length : {p_length, q_length, dp_length, dq_length, qinv_length})
        if (length < 1 || length > kCryptBnBytes) return -2;
    CryptBnInitFromBytes(&ctx->p, -1, p, p_length);
    CryptBnInitFromBytes(&ctx->q, -1, q, q_length);
    CryptBnInitFromBytes(&ctx->dp, -1, dp, dp_length);
    CryptBnInitFromBytes(&ctx->dq, -1, dq, dq_length);
    CryptBnInitFromBytes(&ctx->qinv, -1, qinv, qinv_length);
    const int pBytes = CryptBnSignificantBytes(&ctx->p), qBytes = CryptBnSignificantBytes(&ctx->q);
    // Lengths are measured without leading zero bytes: DER integers carry one.
    if (pBytes == 0 || qBytes == 0 || pBytes + qBytes > modulus_length + 1 ||
        CryptBnSignificantBytes(&ctx->dp) > pBytes || CryptBnSignificantBytes(&ctx->qinv) > pBytes ||
        CryptBnSignificantBytes(&ctx->dq) > qBytes) {
        SecureZero(ctx, sizeof(*ctx));
        ctx->bit_index = -1;
        return -2;
    }
    CryptBnMultiply(&ctx->modulus, &ctx->p, &ctx->q);  // bounds the raw input
    ctx->modulus_length = modulus_length;
    ctx->is_private = 1;
    return 0;
}

int CryptRsaPadEncrypt(CryptRsaT* ctx, const void* message, int message_length) {
    if (!FitsBlock(ctx, message_length)) return -1;
    const int k = ctx->modulus_length, m = message_length;
    uint8_t* b = ctx->block;
    std::memset(b, 0, size_t(k));
    CryptRandGet(b, k);
    uint32_t state = 0;
    CryptRandGet(&state, sizeof(state));
    for (int i = 0; i < k; ++i) {
        if (b[i] != 0) continue;
        do state = state * 69069u + 69069u;
        while ((state & 0xff) == 0);
        b[i] = uint8_t(state);
    }
    b[0] = 0x00;
    b[1] = 0x02;
    b[k - m - 1] = 0x00;
    if (m > 0) std::memcpy(b + (k - m), message, size_t(m));
    Load(ctx);
    return 0;
}

int CryptRsaPadSign(CryptRsaT* ctx, const void* data, int data_length) {
    if (!FitsBlock(ctx, data_length)) return -1;
    const int k = ctx->modulus_length, m = data_length;
    uint8_t* b = ctx->block;
    b[0] = 0x00;
    b[1] = 0x01;
    std::memset(b + 2, 0xff, size_t(k - m - 3));
    b[k - m - 1] = 0x00;
    if (m > 0) std::memcpy(b + (k - m), data, size_t(m));
    Load(ctx);
    return 0;
}

int CryptRsaSetRawBlock(CryptRsaT* ctx, const void* data, int length) {
    const int n = length < 0 ? 0 : (length > kCryptRsaBlockBytes ? kCryptRsaBlockBytes : length);
    const int k = ctx->modulus_length;
    // A representative at or above the modulus is refused, not reduced: another
    // value would verify or decrypt to the same result.
    uint8_t input[kCryptRsaBlockBytes] = {};
    std::memcpy(input, ctx->block, sizeof(input));
    if (n > 0) std::memcpy(input, data, size_t(n));
    CryptBnT value;
    CryptBnInitFromBytes(&value, -1, input, k);
    const bool inRange = CryptBnCompare(&value, &ctx->modulus) < 0;
    SecureZero(&value, sizeof(value));
    if (!inRange) {
        SecureZero(input, sizeof(input));
        return -1;
    }
    std::memcpy(ctx->block, input, sizeof(input));
    SecureZero(input, sizeof(input));
    Load(ctx);
    return 0;
}

int CryptRsaCompute(CryptRsaT* ctx, int budget) {
    if (budget < 0) return 1;
    if (ctx->finished) return 0;
    for (int steps = 0;; ++steps) {
        if (budget > 0 && steps >= budget) return 1;
        int rc;
        if (!ctx->is_private) rc = Step(ctx, {&ctx->accum, &ctx->base, &ctx->exponent, &ctx->modulus});
        else if (ctx->crt_phase == 0) rc = Step(ctx, {&ctx->accum_p, &ctx->base_p, &ctx->dp, &ctx->p});
        else rc = Step(ctx, {&ctx->accum_q, &ctx->base_q, &ctx->dq, &ctx->q});
        if (rc < 0) return -1;
        if (rc > 0) continue;
        if (ctx->is_private && ctx->crt_phase == 0) {
            ctx->crt_phase = 1;  // m2 next, within this call while budget remains
            ctx->first_multiply = 1;
            continue;
        }
        if (ctx->is_private) Recombine(ctx);
        else WriteResult(ctx, &ctx->accum);
        ctx->finished = 1;
        return 0;
    }
}

void CryptRsaRelease(CryptRsaT* ctx) { FreeTable(ctx); }
