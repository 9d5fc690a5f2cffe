#include <netsdk/crypt/CryptRsa.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptRand.h>

#include "CryptBnCt.h"
#include "CryptBnWindow.h"
#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

namespace {

using netsdk::crypt::detail::BnFillOddPowers;
using netsdk::crypt::detail::BnWindowStep;
using netsdk::crypt::detail::SecureZero;
namespace ct = netsdk::crypt::detail;

constexpr std::int32_t kMemRsa = TolmFourCc("crsa");
constexpr int kTableEntries = 32;  // x, x^3, ..., x^63
constexpr int kWideWindow = 6;
constexpr int kShortExponentBits = 512;  // public exponents: one-bit window, no table
constexpr int kFixedWindow = 5;          // private exponents: x^0 ... x^31, every entry read
constexpr int kEntryStride = int(sizeof(CryptBnT) / sizeof(uint64_t));
constexpr int kAttempts = 64;  // random draws before a key is taken as broken

// One exponentiation acc = base^exponent mod modulus.
struct Exponentiation {
    CryptBnT* acc;
    const CryptBnT* base;
    const CryptBnT* exponent;
    const CryptBnT* modulus;
};

void FreeTable(CryptRsaT* ctx) {
    if (ctx->table && ctx->table != &ctx->table_inline) {
        SecureZero(ctx->table, sizeof(CryptBnT) * kTableEntries);
        vel::foundation::sdkMemFree(ctx->table, kMemRsa, ctx->mem_group, ctx->mem_group_user_data);
    }
    ctx->table = nullptr;
}

CryptBnT* AllocTable(CryptRsaT* ctx);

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
        CryptBnT* table = AllocTable(ctx);
        if (!table) return false;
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

CryptBnT* AllocTable(CryptRsaT* ctx) {
    std::int32_t group = 0;
    void* userData = nullptr;
    TolmMemGroupGet(&group, &userData);
    auto* table = static_cast<CryptBnT*>(
            vel::foundation::sdkMemAlloc(std::int32_t(sizeof(CryptBnT) * kTableEntries), kMemRsa, group, userData));
    if (!table) return nullptr;
    ctx->mem_group = group;
    ctx->mem_group_user_data = userData;
    return table;
}

// ---- The private operation: fixed windows over Montgomery forms.

// One exponentiation acc = base^exponent mod m, base and acc in Montgomery form.
struct CtExponentiation {
    CryptBnT* acc;
    const CryptBnT* base;
    const CryptBnT* exponent;
    const CryptBnMontT* mod;
};

// The table x^0 ... x^31 and the top window. false when the table cannot be
// allocated.
bool CtBegin(CryptRsaT* ctx, const CtExponentiation& e) {
    CryptBnT* table = AllocTable(ctx);
    if (!table) return false;
    const int words = e.mod->words;
    std::memset(table, 0, sizeof(CryptBnT) * kTableEntries);
    std::memcpy(table[0].words, e.mod->one, sizeof(uint64_t) * size_t(words));
    for (int i = 1; i < kTableEntries; ++i) ct::CtMontMul(table[i].words, table[i - 1].words, e.base->words, *e.mod);
    ctx->table = table;
    ctx->window_bits = kFixedWindow;
    std::memset(e.acc, 0, sizeof(*e.acc));
    std::memcpy(e.acc->words, e.mod->one, sizeof(uint64_t) * size_t(words));
    e.acc->count = words;
    // Every limb of the modulus' width, whatever the exponent's own length.
    const int windows = (64 * words + kFixedWindow - 1) / kFixedWindow;
    ctx->bit_index = int16_t(windows * kFixedWindow - 1);
    ctx->first_multiply = 0;
    return true;
}

// Five squarings and one multiplication by the entry the window names, read by
// masks from all 32.
void CtWindowStep(CryptRsaT* ctx, const CtExponentiation& e) {
    const int top = ctx->bit_index;
    uint32_t digit = 0;
    for (int bit = top; bit > top - kFixedWindow; --bit)
        digit = (digit << 1) | uint32_t((e.exponent->words[bit / 64] >> (bit % 64)) & 1);
    uint64_t entry[ct::kCtWords];
    ct::CtLookup(entry, ctx->table[0].words, kTableEntries, kEntryStride, e.mod->words, digit);
    for (int i = 0; i < kFixedWindow; ++i) ct::CtMontMul(e.acc->words, e.acc->words, e.acc->words, *e.mod);
    ct::CtMontMul(e.acc->words, e.acc->words, entry, *e.mod);
    SecureZero(entry, sizeof(entry));
    ctx->bit_index = int16_t(top - kFixedWindow);
}

int CtStep(CryptRsaT* ctx, const CtExponentiation& e) {
    const std::int64_t start = TolmGetTickUs();
    if (!ctx->table && !CtBegin(ctx, e)) return -1;
    CtWindowStep(ctx, e);
    ctx->total_us += uint32_t(TolmGetTickUs() - start);
    ++ctx->step_count;
    if (ctx->bit_index >= 0) return 1;
    ctx->elapsed_ms = (ctx->total_us + 500) / 1000;
    FreeTable(ctx);
    return 0;
}

// ---- Public operation.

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

// The result's limbs as modulus-length big-endian bytes at the start of the
// block, every byte written the same way whatever its value.
void CtWriteResult(CryptRsaT* ctx, const uint64_t* limbs, int words) {
    const int k = ctx->modulus_length;
    for (int i = 0; i < k; ++i) {
        const uint64_t limb = i / 8 < words ? limbs[i / 8] : 0;
        ctx->block[k - 1 - i] = uint8_t(limb >> (8 * (i % 8)));
    }
}

// m = m2 + q * ((m1 - m2) * qInv mod p), each half first freed of its blinding
// factor (times r^-1 modulo its prime).
void CtRecombine(CryptRsaT* ctx) {
    const CryptBnMontT &mp = ctx->mont_p, &mq = ctx->mont_q;
    const int lp = mp.words, lq = mq.words;
    uint64_t m1[ct::kCtWords], m2[ct::kCtWords], m2p[ct::kCtWords], qinv[ct::kCtWords], h[ct::kCtWords];
    uint64_t m[2 * ct::kCtWords] = {};
    ct::CtMontMul(m1, ctx->accum_p.words, ctx->unblind_p.words, mp);  // m1 r R * r^-1 / R
    ct::CtMontMul(m2, ctx->accum_q.words, ctx->unblind_q.words, mq);
    ct::CtToMontWide(m2p, m2, lq, mp);
    ct::CtFromMont(m2p, m2p, mp);
    ct::CtToMontWide(qinv, ctx->qinv.words, lp, mp);
    ct::CtModSub(h, m1, m2p, mp);
    ct::CtMontMul(h, h, qinv, mp);
    ct::CtMul(m, h, lp, ctx->q.words, lq);
    uint64_t carry = 0;
    for (int i = 0; i < lp + lq; ++i) {
        const unsigned __int128 sum = (unsigned __int128)m[i] + (i < lq ? m2[i] : 0) + carry;
        m[i] = uint64_t(sum);
        carry = uint64_t(sum >> 64);
    }
    CtWriteResult(ctx, m, lp + lq);  // below n
    for (uint64_t* w : {m1, m2, m2p, qinv, h}) SecureZero(w, sizeof(uint64_t) * ct::kCtWords);
    SecureZero(m, sizeof(m));
}

// count random limbs.
void RandomLimbs(uint64_t* r, int count) {
    uint8_t bytes[8 * (ct::kCtWords + 1)] = {};  // the generator adds its stream to what is there
    CryptRandGet(bytes, 8 * count);
    for (int i = 0; i < count; ++i) r[i] = netsdk::crypt::detail::LoadLe64(bytes + 8 * i);
    SecureZero(bytes, sizeof(bytes));
}

// Blinds the loaded input with a fresh random r, drawn as its residues modulo p
// and q: base_p and base_q get the input times r^e (Montgomery forms),
// unblind_p and unblind_q the inverses of r.
void CtLoadPrivate(CryptRsaT* ctx) {
    CryptBnT value;
    CryptBnInitFromBytes(&value, -1, ctx->block, ctx->modulus_length);
    const struct {
        const CryptBnMontT* mod;
        const CryptBnT* e;
        CryptBnT* base;
        CryptBnT* unblind;
    } halves[] = {{&ctx->mont_p, &ctx->e_p, &ctx->base_p, &ctx->unblind_p},
                  {&ctx->mont_q, &ctx->e_q, &ctx->base_q, &ctx->unblind_q}};
    for (const auto& half : halves) {
        const CryptBnMontT& mod = *half.mod;
        const int words = mod.words;
        uint64_t raw[ct::kCtWords + 1], rm[ct::kCtWords], r[ct::kCtWords], inv[ct::kCtWords];
        uint64_t check[ct::kCtWords], v[ct::kCtWords], re[ct::kCtWords];
        bool found = false;
        for (int attempt = 0; attempt < kAttempts && !found; ++attempt) {
            RandomLimbs(raw, words + 1);
            ct::CtToMontWide(rm, raw, words + 1, mod);  // 64 bits more than the prime: next to uniform
            ct::CtFromMont(r, rm, mod);
            ct::CtModInverse(inv, r, mod);
            ct::CtMontMul(check, rm, inv, mod);
            check[0] ^= 1;
            uint64_t ok = ct::CtIsZero(check, words);
            ct::CtDeclassify(&ok, sizeof(ok));
            found = ok != 0;
        }
        if (!found) {  // only a prime that is none gets here: no blinding
            std::memcpy(rm, mod.one, sizeof(rm));
            std::memset(inv, 0, sizeof(inv));
            inv[0] = 1;
        }
        ct::CtToBn(half.unblind, inv, words);
        ct::CtToMontWide(v, value.words, value.count, mod);
        ct::CtMontPowPublic(re, rm, half.e->words, half.e->count, mod);
        ct::CtMontMul(v, v, re, mod);
        ct::CtToBn(half.base, v, words);
        for (uint64_t* w : {rm, r, inv, check, v, re}) SecureZero(w, sizeof(uint64_t) * ct::kCtWords);
        SecureZero(raw, sizeof(raw));
    }
    SecureZero(&value, sizeof(value));
}

// e modulo prime - 1 from d = e^-1 mod (prime - 1): 65537 when it fits, else
// d^-1 computed as t (d t)^-1 for a random odd t, so that the inversion's
// running time says nothing of d. The value is the public exponent's residue.
bool DeriveExponent(CryptBnT* out, const CryptBnT* d, const CryptBnMontT& prime) {
    const int words = prime.words;
    uint64_t pm1[ct::kCtWords], e[ct::kCtWords] = {}, product[2 * ct::kCtWords + 1], rem[ct::kCtWords];
    std::memcpy(pm1, prime.m, sizeof(pm1));
    pm1[0] &= ~uint64_t(1);
    const uint64_t unit[2 * ct::kCtWords] = {1};
    // e d = 1 mod (prime - 1)?
    auto fits = [&](const uint64_t* candidate) {
        ct::CtMul(product, candidate, words, d->words, words);
        ct::CtSub(product, product, unit, 2 * words);
        ct::CtReduce(rem, product, 2 * words, pm1, words);
        uint64_t ok = ct::CtIsZero(rem, words);
        ct::CtDeclassify(&ok, sizeof(ok));
        return ok != 0;
    };
    e[0] = 65537;
    bool found = fits(e);
    CryptBnT modulus, xb;
    ct::CtToBn(&modulus, pm1, words);
    uint64_t raw[ct::kCtWords + 1], t[ct::kCtWords], x[ct::kCtWords];
    for (int attempt = 0; attempt < kAttempts && !found; ++attempt) {
        RandomLimbs(raw, words + 1);
        ct::CtReduce(t, raw, words + 1, pm1, words);
        t[0] |= 1;  // still below the even prime - 1
        ct::CtMul(product, d->words, words, t, words);
        ct::CtReduce(x, product, 2 * words, pm1, words);
        ct::CtDeclassify(x, sizeof(uint64_t) * size_t(words));
        ct::CtToBn(&xb, x, words);
        CryptBnInverseMod(&xb, &modulus);
        ct::CtMul(product, xb.words, words, t, words);
        ct::CtReduce(e, product, 2 * words, pm1, words);
        found = fits(e);
    }
    ct::CtDeclassify(e, sizeof(uint64_t) * size_t(words));
    ct::CtToBn(out, e, words);
    for (uint64_t* w : {t, x, rem}) SecureZero(w, sizeof(uint64_t) * ct::kCtWords);
    SecureZero(raw, sizeof(raw));
    SecureZero(product, sizeof(product));
    SecureZero(&xb, sizeof(xb));
    return found;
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
        CtLoadPrivate(ctx);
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
    auto refuse = [&] {
        SecureZero(ctx, sizeof(*ctx));
        ctx->bit_index = -1;
        return -2;
    };
    uint64_t odd = ctx->p.words[0] & ctx->q.words[0] & 1;  // every prime of a key is
    ct::CtDeclassify(&odd, sizeof(odd));
    if (!odd) return refuse();
    const int lp = (pBytes + 7) / 8, lq = (qBytes + 7) / 8;
    ct::CtModInit(&ctx->mont_p, ctx->p.words, lp);
    ct::CtModInit(&ctx->mont_q, ctx->q.words, lq);
    uint64_t n[2 * ct::kCtWords] = {};
    ct::CtMul(n, ctx->p.words, lp, ctx->q.words, lq);  // bounds the raw input
    ct::CtDeclassify(n, sizeof(n));
    int ln = lp + lq;
    while (ln > 1 && n[ln - 1] == 0) --ln;
    ct::CtToBn(&ctx->modulus, n, ln);
    if (!DeriveExponent(&ctx->e_p, &ctx->dp, ctx->mont_p) || !DeriveExponent(&ctx->e_q, &ctx->dq, ctx->mont_q))
        return refuse();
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
        else if (ctx->crt_phase == 0) rc = CtStep(ctx, {&ctx->accum_p, &ctx->base_p, &ctx->dp, &ctx->mont_p});
        else rc = CtStep(ctx, {&ctx->accum_q, &ctx->base_q, &ctx->dq, &ctx->mont_q});
        if (rc < 0) return -1;
        if (rc > 0) continue;
        if (ctx->is_private && ctx->crt_phase == 0) {
            ctx->crt_phase = 1;  // m2 next, within this call while budget remains
            ctx->first_multiply = 1;
            continue;
        }
        if (ctx->is_private) CtRecombine(ctx);
        else WriteResult(ctx, &ctx->accum);
        ctx->finished = 1;
        return 0;
    }
}

void CryptRsaRelease(CryptRsaT* ctx) { FreeTable(ctx); }
