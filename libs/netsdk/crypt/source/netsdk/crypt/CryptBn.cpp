/*
 * Does big-integer arithmetic on fixed-size records that hold a sign, a word count and 64-bit
 * words, least significant first. The general functions rely on the words above count being zero,
 * and mostly build results in local storage so that outputs may alias inputs. Modular
 * multiplication and division sit on shared word-array helpers and in turn serve inversion and
 * sliding-window exponentiation. The last part works on bare limb arrays of a given width, chiefly
 * in Montgomery form, and replaces decisions on operand values by masks, except for the public
 * exponent of CtMontPowPublic.
 */
#include <netsdk/crypt/CryptBn.h>

#include "CryptBnCt.h"
#include "CryptBnWindow.h"
#include "CryptUtil.h"

#include <cstring>
#include <initializer_list>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Defined when the Valgrind header is available at build time; CtDeclassify has no effect
// otherwise.
#define NETSDK_HAVE_MEMCHECK 1
#endif

namespace {

using netsdk::crypt::detail::StoreBe64;

constexpr int kW = kCryptBnWords;
// Working registers of the modular loops hold one word more than the record, so a
// doubled value below twice a 65-word modulus never loses its carry.
constexpr int kWork = kW + 1;

// Clamps the count to 0..kW, so loops over it stay inside the words array whatever the field
// holds.
int Used(const CryptBnT* n) {
    const int c = n->count;
    return c < 0 ? 0 : (c > kW ? kW : c);
}

// Lowers count past leading zero words but never below 1. It does not look above the given count,
// so the caller must have cleared those words.
void Normalise(CryptBnT* n, int count) {
    while (count > 1 && n->words[count - 1] == 0) --count;
    n->count = count < 1 ? 1 : count;
}

// Zero is stored with count 1 and sign 0. Initialising or importing can also give count 0, and the
// helpers accept both.
void SetZero(CryptBnT* n) {
    std::memset(n, 0, sizeof(*n));
    n->count = 1;
}

// Significant words of a magnitude (0 for zero).
int SigWords(const uint64_t* w, int n) {
    while (n > 0 && w[n - 1] == 0) --n;
    return n;
}

// Compares two word arrays of n words each.
int CmpWords(const uint64_t* a, const uint64_t* b, int n) {
    // The highest differing word decides.
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    return 0;
}

// Compares magnitudes; the signs play no part.
int CmpMag(const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    const int n = na > nb ? na : nb;
    // Words at and above count are zero, so comparing over the larger count is exact.
    return CmpWords(a->words, b->words, n);
}

// Returns the carry out of word n - 1, 0 or 1. r may be a or b, since both words are read before
// the result is written.
uint64_t AddWords(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
    uint64_t carry = 0;
    for (int i = 0; i < n; ++i) {
        const unsigned __int128 s = (unsigned __int128)a[i] + b[i] + carry;
        r[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    return carry;
}

uint64_t SubWords(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
    uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
        // Copies are taken because r may be the same array as a or b, and the borrow test still
        // needs the old values.
        const uint64_t ai = a[i], bi = b[i];
        const uint64_t d = ai - bi - borrow;
        // Equal words borrow only if a borrow came in: 5 - 5 - 1 wraps to 2^64 - 1 and must borrow
        // from the next word.
        borrow = (ai < bi) || (ai == bi && borrow) ? 1 : 0;
        r[i] = d;
    }
    return borrow;
}

// Goes from the top down so that each word still sees its lower neighbour unshifted. The top bit
// is lost, so callers keep a spare word or save that bit first.
void Shl1Words(uint64_t* w, int n) {
    for (int i = n - 1; i > 0; --i) w[i] = (w[i] << 1) | (w[i - 1] >> 63);
    w[0] <<= 1;
}

// Stores the n words of a magnitude into result, every word above them zero (the
// result may be an uninitialised record), with a zero sign. One pass over the
// record: the binary inversion runs the magnitude helpers thousands of times.
void StoreMag(CryptBnT* result, const uint64_t* w, int n) {
    std::memcpy(result->words, w, sizeof(uint64_t) * size_t(n));
    std::memset(result->words + n, 0, sizeof(uint64_t) * size_t(kW - n));
    result->sign = 0;
    Normalise(result, n);
}

void AddMag(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    int n = na > nb ? na : nb;
    uint64_t t[kW];
    const uint64_t carry = AddWords(t, a->words, b->words, n);
    // The carry becomes a new top word while there is room; with all kW words in use it is dropped
    // and the sum wraps.
    if (carry && n < kW) t[n++] = 1;
    StoreMag(result, t, n);
}

// |a| - |b| for |a| >= |b|.
void SubMag(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    const int n = na > nb ? na : nb;
    uint64_t t[kW];
    // No borrow can remain because |a| >= |b|, so the return value is not needed.
    SubWords(t, a->words, b->words, n);
    StoreMag(result, t, n);
}

bool IsZero(const CryptBnT* n) { return SigWords(n->words, Used(n)) == 0; }

// Remainder of u (nu words) by v (nv significant words, nv >= 1) into r (nv words),
// by long division on whole words (Knuth, algorithm D). u is not changed.
void RemWords(uint64_t* r, const uint64_t* u, int nu, const uint64_t* v, int nv) {
    using U128 = unsigned __int128;
    nu = SigWords(u, nu);
    // r is cleared before u and v are read, so it must not overlap either.
    for (int i = 0; i < nv; ++i) r[i] = 0;
    // A value below the divisor is its own remainder.
    if (nu < nv || (nu == nv && CmpWords(u, v, nv) < 0)) {
        for (int i = 0; i < nu; ++i) r[i] = u[i];
        return;
    }
    // The general method below needs two divisor words, so a single word is handled by carrying
    // the remainder down. For u = 2^64 + 5 and v = 10 the remainder goes 1, then (2^64 + 5) % 10 =
    // 1.
    if (nv == 1) {
        U128 rem = 0;
        for (int i = nu - 1; i >= 0; --i) rem = ((rem << 64) | u[i]) % v[0];
        r[0] = uint64_t(rem);
        return;
    }
    // Shifting both numbers left until the divisor's top bit is set keeps the quotient estimates
    // close. The tests on s below avoid a shift by 64, which is undefined.
    const int s = __builtin_clzll(v[nv - 1]);
    uint64_t vn[2 * kW], un[2 * kW + 2];
    for (int i = nv - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
    vn[0] = v[0] << s;
    // The shifted dividend needs one word more than u for the bits pushed out of its top.
    un[nu] = s ? u[nu - 1] >> (64 - s) : 0;
    for (int i = nu - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
    un[0] = u[0] << s;
    const uint64_t top = vn[nv - 1], next = vn[nv - 2];
    for (int j = nu - nv; j >= 0; --j) {
        const U128 num = (U128(un[j + nv]) << 64) | un[j + nv - 1];
        // Estimates one quotient word from the top two dividend words. The second divisor word
        // then corrects it, leaving it at most one too large.
        U128 qhat = num / top, rhat = num % top;
        while ((qhat >> 64) != 0 || qhat * next > ((rhat << 64) | un[j + nv - 2])) {
            --qhat;
            rhat += top;
            // Once rhat exceeds one word the comparison can no longer succeed, and shifting rhat
            // further would overflow.
            if ((rhat >> 64) != 0) break;
        }
        // un[j .. j + nv] -= qhat * vn.
        uint64_t mulCarry = 0, borrow = 0;
        for (int i = 0; i < nv; ++i) {
            const U128 p = qhat * vn[i] + mulCarry;
            mulCarry = uint64_t(p >> 64);
            const uint64_t low = uint64_t(p);
            const uint64_t x = un[i + j];
            const uint64_t d = x - low - borrow;
            // A borrow can arise in either of the two subtractions, from low or from the incoming
            // borrow, so both are tested.
            borrow = (x < low) || (x - low < borrow) ? 1 : 0;
            un[i + j] = d;
        }
        const uint64_t x = un[j + nv];
        un[j + nv] = x - mulCarry - borrow;
        if (x < mulCarry || x - mulCarry < borrow) {  // qhat was one too large: add back
            uint64_t carry = 0;
            for (int i = 0; i < nv; ++i) {
                const U128 t = U128(un[i + j]) + vn[i] + carry;
                un[i + j] = uint64_t(t);
                carry = uint64_t(t >> 64);
            }
            // This carry cancels the wrap left in the top word by the subtraction that went too
            // far.
            un[j + nv] += carry;
        }
    }
    // Undoes the normalising shift. The quotient words were never stored, as only the remainder is
    // wanted.
    for (int i = 0; i < nv; ++i) r[i] = (un[i] >> s) | (s && i + 1 <= nv ? un[i + 1] << (64 - s) : 0);
}

}  // namespace

// ---- Construction and import.

void CryptBnInit(CryptBnT* n, int words) {
    std::memset(n, 0, sizeof(*n));
    // The requested width is kept as count although the value is zero, so CryptBnByteLength
    // reports that width.
    n->count = words > kW - 1 ? kW : (words < 0 ? 0 : words);
}

void CryptBnInitSet(CryptBnT* n, uint32_t value) {
    std::memset(n, 0, sizeof(*n));
    n->count = 1;
    n->words[0] = value;
}

// Reads big-endian bytes: 01 02 03 gives word 0 = 0x010203 and count 1. The count follows the
// length, so leading zero bytes may leave leading zero words. Input past kCryptBnBytes is not
// read, and the second argument is ignored.
int CryptBnInitFromBytes(CryptBnT* n, int, const void* bytes, int length) {
    std::memset(n, 0, sizeof(*n));
    const int len = length < 0 ? 0 : (length > kCryptBnBytes ? kCryptBnBytes : length);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int i = 0; i < len; ++i) {
        const int j = len - 1 - i;
        n->words[j / 8] |= uint64_t(p[i]) << (8 * (j % 8));
    }
    n->count = (len + 7) / 8;
    return n->count;
}

// The little-endian counterpart: 01 02 03 gives 0x030201.
int CryptBnInitFromLeBytes(CryptBnT* n, const void* bytes, int length) {
    std::memset(n, 0, sizeof(*n));
    const int len = length < 0 ? 0 : (length > kCryptBnBytes ? kCryptBnBytes : length);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int j = 0; j < len; ++j) n->words[j / 8] |= uint64_t(p[j]) << (8 * (j % 8));
    n->count = (len + 7) / 8;
    return n->count;
}

void CryptBnCopy(CryptBnT* destination, const CryptBnT* source) {
    // The whole record is copied, sign and count included. Copying onto itself is skipped because
    // memcpy must not be given overlapping ranges.
    if (destination != source) std::memcpy(destination, source, sizeof(*source));
}

// ---- Export.

void CryptBnExportBytes(const CryptBnT* n, void* output, int length) {
    // Writes whole words only, so a length of 20 produces 16 bytes. Words above the count are zero
    // and appear as leading zero bytes.
    const int words = (length > kCryptBnBytes ? kCryptBnBytes : length) / 8;
    uint8_t* out = static_cast<uint8_t*>(output);
    for (int i = 0; i < words; ++i) StoreBe64(out + 8 * i, n->words[words - 1 - i]);
}

// Writes the low byteCount bytes, big-endian, with zeros in front of a shorter value. 0x010203
// exported to 2 bytes gives 02 03.
void CryptBnExportMinBytes(const CryptBnT* n, void* output, int byteCount) {
    const int len = byteCount < 0 ? 0 : (byteCount > kCryptBnBytes ? kCryptBnBytes : byteCount);
    uint8_t* out = static_cast<uint8_t*>(output);
    for (int i = 0; i < len; ++i) {
        const int j = len - 1 - i;
        out[i] = uint8_t(n->words[j / 8] >> (8 * (j % 8)));
    }
}

void CryptBnExportLeBytes(const CryptBnT* n, void* output, int length) {
    // Stops at the words in use; output beyond them is not written, so a caller wanting padding
    // must clear it first.
    const int avail = 8 * Used(n);
    const int len = length < 0 ? 0 : (length > avail ? avail : length);
    uint8_t* out = static_cast<uint8_t*>(output);
    for (int j = 0; j < len; ++j) out[j] = uint8_t(n->words[j / 8] >> (8 * (j % 8)));
}

// ---- Measures and bits.

int CryptBnByteLength(const CryptBnT* n) { return 8 * n->count; }

// Rounds bits up to bytes: 9 bits need 2 bytes, and zero needs none.
int CryptBnSignificantBytes(const CryptBnT* n) { return (CryptBnBitLength(n) + 7) / 8; }

int CryptBnBitLength(const CryptBnT* n) {
    const int w = SigWords(n->words, Used(n));
    // Zero returns early because counting leading zeros of a zero word is undefined. The words {0,
    // 1} give 64 + 1 = 65 bits.
    if (w == 0) return 0;
    return 64 * (w - 1) + (64 - __builtin_clzll(n->words[w - 1]));
}

int CryptBnBitTest(const CryptBnT* n, int bit) {
    // Positions outside the record read as 0.
    if (bit < 0 || bit >= kCryptBnBits) return 0;
    return int((n->words[bit / 64] >> (bit % 64)) & 1);
}

void CryptBnBitSet(CryptBnT* n, int bit) {
    if (bit < 0 || bit >= kCryptBnBits) return;
    const int w = bit / 64;
    // Raising count exposes just zero words between the old top and the new bit.
    if (n->count < w + 1) n->count = w + 1;
    n->words[w] |= uint64_t(1) << (bit % 64);
}

void CryptBnBitAnd(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    const int n = na > nb ? na : nb;
    // Built in a local record, so result may be a or b. Its sign is 0.
    CryptBnT t;
    std::memset(&t, 0, sizeof(t));
    for (int i = 0; i < n; ++i) t.words[i] = a->words[i] & b->words[i];
    Normalise(&t, n);
    *result = t;
}

void CryptBnBitXor(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    const int n = na > nb ? na : nb;
    CryptBnT t;
    std::memset(&t, 0, sizeof(t));
    for (int i = 0; i < n; ++i) t.words[i] = a->words[i] ^ b->words[i];
    Normalise(&t, n);
    *result = t;
}

// ---- Shifts.

void CryptBnLeftShift1(CryptBnT* n) {
    const int c = Used(n);
    if (c == 0) return;
    // The top bit is saved before the shift and becomes a new word if there is room.
    const uint64_t carry = n->words[c - 1] >> 63;
    Shl1Words(n->words, c);
    if (carry && c < kW) {
        n->words[c] = 1;
        n->count = c + 1;
    }
}

void CryptBnLeftShift(CryptBnT* n, int bits) {
    if (bits <= 0) return;
    const int length = CryptBnBitLength(n);
    // A shift that would push bits out of the record leaves n unchanged.
    if (length + bits > kCryptBnBits) return;
    const int wordShift = bits / 64, bitShift = bits % 64;
    const int c = Used(n);
    uint64_t w[kW] = {};
    for (int i = c - 1; i >= 0; --i) {
        const uint64_t v = n->words[i];
        // Each word spreads over two destinations: a shift by 70 moves it up one word and 6 bits,
        // with its top 6 bits going to the word above. A bit shift of 0 is kept apart, as shifting
        // by 64 is undefined.
        if (i + wordShift < kW) w[i + wordShift] |= bitShift ? v << bitShift : v;
        if (bitShift && i + wordShift + 1 < kW) w[i + wordShift + 1] |= v >> (64 - bitShift);
    }
    std::memcpy(n->words, w, sizeof(w));
    Normalise(n, kW);
}

// Shifts the magnitude and keeps the sign unless the result is zero, so -3 shifted by 1 is -1.
void CryptBnRightShift(CryptBnT* n, int bits) {
    if (bits <= 0) return;
    if (bits >= CryptBnBitLength(n)) {
        SetZero(n);
        return;
    }
    const int wordShift = bits / 64, bitShift = bits % 64;
    const int c = Used(n);
    // In place, upwards: each word reads only words at or above its own index.
    for (int i = 0; i + wordShift < c; ++i) {
        uint64_t v = bitShift ? n->words[i + wordShift] >> bitShift : n->words[i + wordShift];
        if (bitShift && i + wordShift + 1 < c) v |= n->words[i + wordShift + 1] << (64 - bitShift);
        n->words[i] = v;
    }
    // Clears the vacated words before count drops, to keep the words above count zero.
    for (int i = c - wordShift; i < c; ++i) n->words[i] = 0;
    Normalise(n, c);
}

// ---- Arithmetic.

int CryptBnCompare(const CryptBnT* a, const CryptBnT* b) { return CmpMag(a, b); }

void CryptBnSubtract(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    // Read before result is written, because result may be a.
    const int32_t aSign = a->sign ? -1 : 0;
    if ((a->sign != 0) == (b->sign != 0)) {
        const int cmp = CmpMag(a, b);
        if (cmp == 0) {
            SetZero(result);
        } else if (cmp > 0) {
            SubMag(result, a, b);
            result->sign = aSign;
        } else {
            // The smaller magnitude is taken from the larger and the sign flipped: 3 - 5 gives
            // magnitude 2 with sign -1.
            SubMag(result, b, a);
            result->sign = aSign ? 0 : -1;
        }
    } else {
        // With different signs the magnitudes add and a's sign stays: -3 - 5 is -8.
        AddMag(result, a, b);
        result->sign = aSign;
    }
}

// Adds the magnitude of b to a, ignoring b's sign. A negative a is handled as |b| - |a|: -7 with 5
// gives -2, and -3 with 5 gives 2.
void CryptBnAccumulate(CryptBnT* a, const CryptBnT* b) {
    if (a->sign) {
        CryptBnT positive = *b;
        positive.sign = 0;
        a->sign = 0;
        CryptBnSubtract(a, &positive, a);
    } else {
        AddMag(a, a, b);
        a->sign = 0;
    }
}

void CryptBnIncrement(CryptBnT* n) {
    int c = Used(n);
    // An empty number must first count word 0, or the loop would have nothing to increment.
    if (c == 0) c = n->count = 1;
    // Stops at the first word that does not wrap to zero. The sign is not considered.
    for (int i = 0; i < c; ++i)
        if (++n->words[i] != 0) return;
    if (c < kW) {
        n->words[c] = 1;
        n->count = c + 1;
    }
}

void CryptBnDecrement(CryptBnT* n) {
    // Zero stays zero instead of wrapping round.
    if (IsZero(n)) return;
    const int c = Used(n);
    // A word that was 0 wraps to all ones and borrows from the next. count is not lowered, so 2^64
    // minus 1 still has count 2.
    for (int i = 0; i < c; ++i)
        if (n->words[i]-- != 0) return;
}

void CryptBnAddMod(CryptBnT* result, const CryptBnT* a, const CryptBnT* b, const CryptBnT* modulus) {
    const int na = Used(a), nb = Used(b), nm = Used(modulus);
    int n = na > nb ? na : nb;
    if (nm > n) n = nm;
    uint64_t sum[kWork] = {};
    // The carry gets its own word, so the comparison with the modulus sees the full sum.
    sum[n] = AddWords(sum, a->words, b->words, n);
    uint64_t m[kWork] = {};
    std::memcpy(m, modulus->words, sizeof(uint64_t) * size_t(nm));
    // One subtraction is made, so the sum should not exceed twice the modulus. A sum equal to the
    // modulus is kept: modulo 7, 5 + 4 gives 2 but 3 + 4 gives 7.
    if (CmpWords(sum, m, n + 1) > 0) SubWords(sum, sum, m, n + 1);
    CryptBnT t;
    std::memset(&t, 0, sizeof(t));
    const int keep = n + 1 > kW ? kW : n + 1;  // a carry out of word 64 is dropped
    std::memcpy(t.words, sum, sizeof(uint64_t) * size_t(keep));
    Normalise(&t, keep);
    *result = t;
}

void CryptBnMultiply(CryptBnT* result, const CryptBnT* a, const CryptBnT* b) {
    const int na = Used(a), nb = Used(b);
    uint64_t p[2 * kW] = {};
    for (int i = 0; i < na; ++i) {
        const uint64_t ai = a->words[i];
        if (ai == 0) continue;
        uint64_t carry = 0;
        for (int j = 0; j < nb; ++j) {
            // Cannot overflow 128 bits: the largest product of two words plus two more words is
            // exactly 2^128 - 1.
            const unsigned __int128 s = (unsigned __int128)ai * b->words[j] + p[i + j] + carry;
            p[i + j] = uint64_t(s);
            carry = uint64_t(s >> 64);
        }
        // Earlier rows have not reached this word yet, so plain assignment is enough.
        p[i + nb] = carry;
    }
    CryptBnT t;
    std::memset(&t, 0, sizeof(t));
    std::memcpy(t.words, p, sizeof(t.words));  // words above 64 are lost
    Normalise(&t, kW);
    t.sign = (a->sign ? -1 : 0) ^ (b->sign ? -1 : 0);
    *result = t;
}

void CryptBnMulMod(CryptBnT* result, const CryptBnT* a, const CryptBnT* b, const CryptBnT* modulus) {
    int mw = SigWords(modulus->words, Used(modulus));
    if (mw == 0) mw = 1;
    // The spare word takes the bit that doubling acc pushes out of the modulus's own words.
    const int n = mw + 1;
    // Only the n working words are set up: this runs in every ladder and exponent step.
    uint64_t m[kWork], bw[kWork], acc[kWork];
    std::memcpy(m, modulus->words, sizeof(uint64_t) * size_t(mw));
    m[mw] = 0;
    bw[mw] = 0;
    std::memset(acc, 0, sizeof(uint64_t) * size_t(n));

    // b must be below the modulus to fit in mw words and to keep one subtraction per step
    // sufficient in the loop.
    if (CmpMag(b, modulus) >= 0) {
        CryptBnT reduced = *b;
        reduced.sign = 0;
        CryptBnDivide(&reduced, modulus, &reduced, nullptr);
        std::memcpy(bw, reduced.words, sizeof(uint64_t) * size_t(mw));
    } else {
        std::memcpy(bw, b->words, sizeof(uint64_t) * size_t(mw));
    }

    const bool negate = (a->sign != 0) != (b->sign != 0);
    // The partial results of the interleaved loop stay in [0, modulus] and congruent
    // to the product, so unless the product is congruent to zero the loop ends at
    // the one residue below the modulus: the word product and a division give it
    // much faster. Only a zero residue runs the loop, which decides between 0 and
    // the modulus itself.
    const int na = Used(a), nb = SigWords(bw, mw);
    uint64_t product[2 * kW];
    std::memset(product, 0, sizeof(uint64_t) * size_t(na + nb));
    for (int i = 0; i < na; ++i) {
        const uint64_t ai = a->words[i];
        if (ai == 0) continue;
        uint64_t carry = 0;
        for (int j = 0; j < nb; ++j) {
            const unsigned __int128 t = (unsigned __int128)ai * bw[j] + product[i + j] + carry;
            product[i + j] = uint64_t(t);
            carry = uint64_t(t >> 64);
        }
        product[i + nb] = carry;
    }
    const int mSig = SigWords(m, mw);
    if (mSig > 0) RemWords(acc, product, na + nb, m, mSig);  // a zero modulus takes the loop
    const bool zeroResidue = SigWords(acc, mw) == 0;
    for (int i = zeroResidue ? CryptBnBitLength(a) - 1 : -1; i >= 0; --i) {
        Shl1Words(acc, n);
        // The strict comparison lets acc rest at the modulus itself. For 2 * 3 modulo 6 it goes 3,
        // then 6, and stays 6, whereas b = 0 leaves it at 0.
        if (CmpWords(acc, m, n) > 0) SubWords(acc, acc, m, n);
        if ((a->words[i / 64] >> (i % 64)) & 1) {
            AddWords(acc, acc, bw, n);
            if (CmpWords(acc, m, n) > 0) SubWords(acc, acc, m, n);
        }
    }
    // Operands of different sign give modulus - acc. acc never exceeds the modulus, so nothing
    // borrows.
    if (negate) SubWords(acc, m, acc, n);

    CryptBnT t;
    std::memset(&t, 0, sizeof(t));
    std::memcpy(t.words, acc, sizeof(uint64_t) * size_t(mw));  // acc <= modulus: word mw is zero
    Normalise(&t, mw);
    *result = t;
}

// Divides magnitudes and returns the remainder in 0..modulus - 1. Either output may be null, and
// both are written at the end, so they may alias the inputs.
void CryptBnDivide(const CryptBnT* a, const CryptBnT* modulus, CryptBnT* remainder, CryptBnT* quotient) {
    const bool negative = a->sign != 0;
    CryptBnT rem, quot;
    SetZero(&rem);
    SetZero(&quot);
    const int cmp = CmpMag(a, modulus);
    if (cmp == 0) {
        quot.words[0] = 1;
    } else if (cmp < 0) {
        rem = *a;
        rem.sign = 0;
        Normalise(&rem, Used(&rem));
    } else {
        int mw = SigWords(modulus->words, Used(modulus));
        if (mw == 0) mw = 1;
        const int n = mw + 1;
        uint64_t m[kWork] = {};
        std::memcpy(m, modulus->words, sizeof(uint64_t) * size_t(mw));
        uint64_t r[kWork] = {};
        const int top = CryptBnBitLength(a);
        // Binary long division: bring down one bit of a, subtract the modulus if it fits, and set
        // that quotient bit. 13 by 4 runs r through 1, 3, 6 - 4 = 2 and 5 - 4 = 1, for quotient 3
        // and remainder 1.
        for (int i = top - 1; i >= 0; --i) {
            Shl1Words(r, n);
            r[0] |= (a->words[i / 64] >> (i % 64)) & 1;
            if (CmpWords(r, m, n) >= 0) {
                SubWords(r, r, m, n);
                quot.words[i / 64] |= uint64_t(1) << (i % 64);
            }
        }
        std::memcpy(rem.words, r, sizeof(uint64_t) * size_t(mw));
        Normalise(&rem, mw);
        Normalise(&quot, (top + 63) / 64);
    }
    // Adjusts the remainder of a negative a to the non-negative residue: -13 modulo 4 gives 4 - 1
    // = 3. The quotient stays that of the magnitudes.
    if (negative && !IsZero(&rem)) SubMag(&rem, modulus, &rem);
    rem.sign = 0;
    if (quotient) *quotient = quot;
    if (remainder) *remainder = rem;
}

// Replaces a by its inverse. The caller must ensure that a and the modulus have no common factor;
// a zero input or two even values give 0.
void CryptBnInverseMod(CryptBnT* a, const CryptBnT* modulus) {
    const bool negative = a->sign != 0;
    CryptBnT x = *a, y = *modulus;
    x.sign = y.sign = 0;
    if (IsZero(&x) || IsZero(&y) || ((x.words[0] | y.words[0]) & 1) == 0) {
        SetZero(a);  // no inverse exists
        return;
    }
    // Binary extended Euclid with signed coefficients: A*x + B*y = u, C*x + D*y = v.
    CryptBnT u = x, v = y, A, B, C, D;
    CryptBnInitSet(&A, 1);
    CryptBnInitSet(&B, 0);
    CryptBnInitSet(&C, 0);
    CryptBnInitSet(&D, 1);
    // Halves an even w while keeping p*x + q*y = w. If a coefficient is odd, adding y to p and
    // subtracting x from q leaves the sum unchanged and makes both even, so the shifts are exact
    // even for negative values.
    auto halve = [&](CryptBnT* w, CryptBnT* p, CryptBnT* q) {
        CryptBnRightShift(w, 1);
        if ((p->words[0] | q->words[0]) & 1) {
            CryptBnAccumulate(p, &y);
            CryptBnSubtract(q, q, &x);
        }
        CryptBnRightShift(p, 1);
        CryptBnRightShift(q, 1);
    };
    // Each pass removes factors of two until u and v are odd, then subtracts the smaller from the
    // larger, which makes an even number again. When u reaches zero, v is the greatest common
    // divisor and C is its coefficient for x.
    for (;;) {
        while ((u.words[0] & 1) == 0) halve(&u, &A, &B);
        while ((v.words[0] & 1) == 0) halve(&v, &C, &D);
        // Equal values go this way so that u, not v, becomes zero and the loop ends.
        if (CmpMag(&u, &v) >= 0) {
            SubMag(&u, &u, &v);
            CryptBnSubtract(&A, &A, &C);
            CryptBnSubtract(&B, &B, &D);
        } else {
            SubMag(&v, &v, &u);
            CryptBnSubtract(&C, &C, &A);
            CryptBnSubtract(&D, &D, &B);
        }
        if (IsZero(&u)) break;
    }
    // C may be negative or too large; the division brings it into 0..y - 1.
    CryptBnDivide(&C, &y, &C, nullptr);
    // The inverse of -a is the negated inverse of a: modulo 7, 3 has inverse 5 and -3 has 7 - 5 =
    // 2.
    if (negative) CryptBnSubtract(&C, &y, &C);
    *a = C;
}

// ---- Sliding-window exponentiation.

namespace netsdk::crypt::detail {

// Fills table[i] with x^(2i + 1) by repeated multiplication with x^2, so four entries hold x, x^3,
// x^5 and x^7. The sign of x is ignored.
void BnFillOddPowers(CryptBnT* table, int count, const CryptBnT* x, const CryptBnT* m) {
    CryptBnT base = *x;
    base.sign = 0;
    if (CmpMag(&base, m) >= 0) CryptBnDivide(&base, m, &base, nullptr);
    CryptBnT square;
    CryptBnMulMod(&square, &base, &base, m);
    table[0] = base;
    for (int i = 1; i < count; ++i) CryptBnMulMod(&table[i], &table[i - 1], &square, m);
}

// Handles one zero bit or one window of the exponent, from the top down, and moves bitIndex below
// it; the caller repeats until it is negative. The table needs 2^(windowBits - 1) odd powers.
// While firstMultiply is nonzero, acc has not been written.
void BnWindowStep(CryptBnT* acc, const CryptBnT* table, int windowBits, const CryptBnT* exponent, int16_t* bitIndex,
                  uint8_t* firstMultiply, const CryptBnT* m) {
    const int index = *bitIndex;
    if (index < 0) return;
    if (!CryptBnBitTest(exponent, index)) {
        // Before the first window acc stands for 1, so squaring is skipped.
        if (!*firstMultiply) CryptBnMulMod(acc, acc, acc, m);
        *bitIndex = int16_t(index - 1);
        return;
    }
    // The window is shortened until it ends at a set bit, which makes its value odd. For exponent
    // 52 (110100), index 5 and four window bits, low is 2 and the value is 1101 = 13.
    int low = index - windowBits + 1;
    if (low < 0) low = 0;
    while (!CryptBnBitTest(exponent, low)) ++low;  // ends at a set bit; the top one is set
    uint32_t value = 0;
    for (int i = index; i >= low; --i) value = (value << 1) | uint32_t(CryptBnBitTest(exponent, i));
    // Only odd powers are stored, so 13 is found at entry 6.
    const CryptBnT* entry = &table[(value - 1) / 2];
    if (*firstMultiply) {
        *acc = *entry;
        *firstMultiply = 0;
    } else {
        // One squaring per window bit makes room for the value before the table entry is
        // multiplied in.
        for (int i = index; i >= low; --i) CryptBnMulMod(acc, acc, acc, m);
        CryptBnMulMod(acc, acc, entry, m);
    }
    *bitIndex = int16_t(low - 1);
}

}  // namespace netsdk::crypt::detail

// ---- Constant-time limb arithmetic.

namespace netsdk::crypt::detail {

namespace {

using U128 = unsigned __int128;

// All ones when a == b (32-bit values), else zero.
uint64_t EqualMask32(uint32_t a, uint32_t b) { return 0 - ((uint64_t(a ^ b) - 1) >> 63); }

}  // namespace

// Marks the bytes as defined for memcheck, which reports branches on undefined ones. Meant for
// values that may be branched on from here.
void CtDeclassify(const void* p, size_t n) {
#ifdef NETSDK_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

uint64_t CtIsZero(const uint64_t* a, int words) {
    uint64_t acc = 0;
    for (int i = 0; i < words; ++i) acc |= a[i];
    // acc | -acc has its top bit set exactly when acc is nonzero, so the result is 0 for nonzero
    // input and all ones for zero.
    return ((acc | (0 - acc)) >> 63) - 1;
}

// Takes a where mask is all ones and b where it is zero; other masks would mix the two.
void CtSelect(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t mask, int words) {
    for (int i = 0; i < words; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

// Reads every entry and keeps the one whose mask is set, so the memory access pattern does not
// depend on index. An index outside the table gives zero.
void CtLookup(uint64_t* r, const uint64_t* table, int entries, int stride, int words, uint32_t index) {
    for (int j = 0; j < words; ++j) r[j] = 0;
    for (int i = 0; i < entries; ++i) {
        const uint64_t mask = EqualMask32(uint32_t(i), index);
        const uint64_t* entry = table + size_t(i) * size_t(stride);
        for (int j = 0; j < words; ++j) r[j] |= entry[j] & mask;
    }
}

uint64_t CtSub(uint64_t* r, const uint64_t* a, const uint64_t* b, int words) {
    uint64_t borrow = 0;
    for (int i = 0; i < words; ++i) {
        const U128 d = U128(a[i]) - b[i] - borrow;
        r[i] = uint64_t(d);
        // A negative difference fills the high half with ones, so its lowest bit is the borrow.
        borrow = uint64_t(d >> 64) & 1;
    }
    return borrow;
}

uint64_t CtAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, int words) {
    uint64_t carry = 0;
    for (int i = 0; i < words; ++i) {
        const U128 s = U128(a[i]) + b[i] + carry;
        r[i] = uint64_t(s);
        carry = uint64_t(s >> 64);
    }
    return carry;
}

void CtReduce(uint64_t* r, const uint64_t* x, int xWords, const uint64_t* m, int words) {
    // The extra limb holds the doubled remainder, which can outgrow the modulus's own limbs.
    uint64_t acc[kCtWords + 1] = {}, t[kCtWords + 1], mm[kCtWords + 1] = {};
    for (int i = 0; i < words; ++i) mm[i] = m[i];
    // Runs over all bits of x whatever its value. acc is below m before each pass, so 2 * acc + 1
    // is below 2m and one trial subtraction suffices.
    for (int i = 64 * xWords - 1; i >= 0; --i) {
        for (int j = words; j > 0; --j) acc[j] = (acc[j] << 1) | (acc[j - 1] >> 63);
        acc[0] = (acc[0] << 1) | ((x[i / 64] >> (i % 64)) & 1);
        const uint64_t borrow = CtSub(t, acc, mm, words + 1);
        // A borrow means m did not fit, so the mask keeps acc; otherwise t is taken.
        CtSelect(acc, acc, t, 0 - borrow, words + 1);
    }
    for (int i = 0; i < words; ++i) r[i] = acc[i];
    SecureZero(acc, sizeof(acc));
    SecureZero(t, sizeof(t));
}

void CtMul(uint64_t* r, const uint64_t* a, int aWords, const uint64_t* b, int bWords) {
    // r receives aWords + bWords limbs and is cleared first, so it must not overlap a or b.
    for (int i = 0; i < aWords + bWords; ++i) r[i] = 0;
    for (int i = 0; i < aWords; ++i) {
        U128 c = 0;
        for (int j = 0; j < bWords; ++j) {
            c += U128(a[i]) * b[j] + r[i + j];
            r[i + j] = uint64_t(c);
            c >>= 64;
        }
        r[i + bWords] = uint64_t(c);
    }
}

namespace {

// r = a + b mod m for a, b below m.
void CtModAddRaw(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, int words) {
    uint64_t s[kCtWords], d[kCtWords];
    const uint64_t carry = CtAdd(s, a, b, words);
    const uint64_t borrow = CtSub(d, s, m, words);
    // Keeps the plain sum only if it neither carried nor reached m. After a carry the borrow
    // merely cancels it, and d is the right result.
    CtSelect(r, s, d, 0 - ((carry ^ 1) & borrow), words);
}

// a = a / 2 with the carry bit shifted in at the top.
void CtHalve(uint64_t* a, uint64_t carry, int words) {
    for (int i = 0; i < words - 1; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 63);
    a[words - 1] = (a[words - 1] >> 1) | (carry << 63);
}

void CtSwap(uint64_t* a, uint64_t* b, uint64_t mask, int words) {
    // With a zero mask t is zero and both arrays are rewritten unchanged, so the accesses are the
    // same either way.
    for (int i = 0; i < words; ++i) {
        const uint64_t t = (a[i] ^ b[i]) & mask;
        a[i] ^= t;
        b[i] ^= t;
    }
}

}  // namespace

// Prepares the constants for Montgomery work with R = 2^(64 * words). m must be odd, as it needs
// an inverse modulo 2^64, and words must not exceed kCtWords.
void CtModInit(CtModulus* mod, const uint64_t* m, int words) {
    std::memset(mod, 0, sizeof(*mod));
    mod->words = words;
    for (int i = 0; i < words; ++i) mod->m[i] = m[i];
    uint64_t inv = m[0];  // right to 3 bits for an odd m; each round doubles that
    // Correct bits grow 3, 6, 12, 24, 48, 96, so five rounds cover a 64-bit limb.
    for (int i = 0; i < 5; ++i) inv *= 2 - m[0] * inv;
    mod->m0inv = 0 - inv;
    uint64_t power[kCtWords + 1] = {};
    // This is R itself; reduced modulo m it is the Montgomery form of 1.
    power[words] = 1;
    CtReduce(mod->one, power, words + 1, m, words);
    // R^2 as the Montgomery form of 2^(64 words): 2 R, raised to 64 words.
    uint64_t two[kCtWords], exponent[1] = {uint64_t(64 * words)};
    CtModAddRaw(two, mod->one, mod->one, m, words);
    // Must come last, since the power routine already reads words, m, m0inv and one from mod.
    CtMontPowPublic(mod->rr, two, exponent, 1, *mod);
}

// Computes a * b / R mod m, interleaving one limb of b with one reduction step. The result is
// built in t, so r may be a or b.
void CtMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod) {
    const int n = mod.words;
    const uint64_t* m = mod.m;
    uint64_t t[kCtWords + 2] = {};
    for (int i = 0; i < n; ++i) {
        U128 c = 0;
        const uint64_t bi = b[i];
        for (int j = 0; j < n; ++j) {
            c += U128(a[j]) * bi + t[j];
            t[j] = uint64_t(c);
            c >>= 64;
        }
        c += t[n];
        t[n] = uint64_t(c);
        t[n + 1] = uint64_t(c >> 64);
        // q is chosen so that adding q * m makes the lowest limb zero. That limb can then be
        // dropped, which divides by 2^64.
        const uint64_t q = t[0] * mod.m0inv;
        c = (U128(q) * m[0] + t[0]) >> 64;
        for (int j = 1; j < n; ++j) {
            c += U128(q) * m[j] + t[j];
            // Storing one place lower performs that division as the sum is formed.
            t[j - 1] = uint64_t(c);
            c >>= 64;
        }
        c += t[n];
        t[n - 1] = uint64_t(c);
        t[n] = t[n + 1] + uint64_t(c >> 64);
    }
    // t is below 2m: one subtraction, kept when it does not borrow past t[n].
    uint64_t d[kCtWords];
    const uint64_t borrow = CtSub(d, t, m, n);
    // t is kept when it has no overflow limb and the subtraction borrowed, that is when t is below
    // m.
    CtSelect(r, t, d, 0 - (borrow & (t[n] ^ 1)), n);
}

// a * R^2 / R leaves a * R, the Montgomery form.
void CtToMont(uint64_t* r, const uint64_t* a, const CtModulus& mod) { CtMontMul(r, a, mod.rr, mod); }

void CtFromMont(uint64_t* r, const uint64_t* a, const CtModulus& mod) {
    // Multiplying by plain 1 leaves just the division by R.
    uint64_t unit[kCtWords] = {1};
    CtMontMul(r, a, unit, mod);
}

void CtModAdd(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod) {
    CtModAddRaw(r, a, b, mod.m, mod.words);
}

void CtToMontWide(uint64_t* r, const uint64_t* x, int xWords, const CtModulus& mod) {
    // Horner over words-limb chunks from the top: acc = acc R + chunk, each term
    // brought into Montgomery form by a product with R^2 (a chunk is below R, so
    // the product stays below 2m before its last subtraction).
    const int n = mod.words;
    uint64_t acc[kCtWords] = {}, chunk[kCtWords];
    const int chunks = (xWords + n - 1) / n;
    for (int c = chunks - 1; c >= 0; --c) {
        // Missing limbs of the top chunk are filled with zero: 7 limbs with n = 4 give x[4..6]
        // plus a zero, then x[0..3].
        for (int i = 0; i < n; ++i) chunk[i] = c * n + i < xWords ? x[c * n + i] : 0;
        CtMontMul(acc, acc, mod.rr, mod);
        CtMontMul(chunk, chunk, mod.rr, mod);
        CtModAdd(acc, acc, chunk, mod);
    }
    for (int i = 0; i < n; ++i) r[i] = acc[i];
    SecureZero(acc, sizeof(acc));
    SecureZero(chunk, sizeof(chunk));
}

// Inverts a as it stands, without converting to or from Montgomery form. a must be below the
// modulus and the modulus odd.
void CtModInverse(uint64_t* r, const uint64_t* a, const CtModulus& mod) {
    // x1 a = u and x2 a = v (mod m) throughout; v stays odd. A round makes u even
    // (subtracting v, after a swap when u is odd and the smaller) and halves it, so
    // the bit lengths of u and v lose one a round until u is zero and v = gcd.
    const int n = mod.words;
    uint64_t u[kCtWords] = {}, v[kCtWords] = {}, x1[kCtWords] = {1}, x2[kCtWords] = {}, d[kCtWords], t[kCtWords];
    uint64_t mMasked[kCtWords];
    for (int i = 0; i < n; ++i) {
        u[i] = a[i];
        v[i] = mod.m[i];
    }
    // u and v have at most 128 * n bits together, so this fixed count is enough for every input
    // and does not reveal when u reached zero.
    for (int round = 0; round < 128 * n; ++round) {
        const uint64_t odd = 0 - (u[0] & 1);
        const uint64_t less = 0 - CtSub(d, u, v, n);
        // The coefficients are swapped under the same mask, or x1 and x2 would no longer belong to
        // u and v.
        CtSwap(u, v, odd & less, n);
        CtSwap(x1, x2, odd & less, n);
        CtSub(d, u, v, n);
        CtSelect(u, d, u, odd, n);
        CtModSub(t, x1, x2, mod);
        CtSelect(x1, t, x1, odd, n);
        CtHalve(u, 0, n);
        const uint64_t x1Odd = 0 - (x1[0] & 1);
        for (int i = 0; i < n; ++i) mMasked[i] = mod.m[i] & x1Odd;
        // Halves x1 modulo m: an odd x1 first gets the odd m added, which makes it even. The sum
        // may exceed n limbs, so CtAdd's carry goes back in as the top bit.
        CtHalve(x1, CtAdd(x1, x1, mMasked, n), n);
    }
    // v = 1 when an inverse exists.
    v[0] ^= 1;
    // If the greatest common divisor is not 1, the mask is zero and so is the result.
    const uint64_t ok = CtIsZero(v, n);
    for (int i = 0; i < n; ++i) r[i] = x2[i] & ok;
    for (uint64_t* w : {u, v, x1, x2, d, t}) SecureZero(w, sizeof(uint64_t) * kCtWords);
}

void CtModSub(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& mod) {
    uint64_t d[kCtWords], masked[kCtWords];
    const uint64_t mask = 0 - CtSub(d, a, b, mod.words);
    // After a borrow, m is added back; otherwise zero is added by the same steps. Modulo 7, 3 - 5
    // wraps and returns to 5.
    for (int i = 0; i < mod.words; ++i) masked[i] = mod.m[i] & mask;
    CtAdd(r, d, masked, mod.words);
}

// Left-to-right square and multiply on Montgomery values. Both the loop length and the
// multiplications follow the bits of e, so e must be public; a need not be.
void CtMontPowPublic(uint64_t* r, const uint64_t* a, const uint64_t* e, int eWords, const CtModulus& mod) {
    uint64_t acc[kCtWords], base[kCtWords];
    for (int i = 0; i < mod.words; ++i) {
        // Starting from the Montgomery form of 1 makes a zero exponent return exactly that.
        acc[i] = mod.one[i];
        base[i] = a[i];
    }
    int top = 64 * eWords - 1;
    while (top >= 0 && ((e[top / 64] >> (top % 64)) & 1) == 0) --top;
    for (int i = top; i >= 0; --i) {
        CtMontMul(acc, acc, acc, mod);
        if ((e[i / 64] >> (i % 64)) & 1) CtMontMul(acc, acc, base, mod);
    }
    for (int i = 0; i < mod.words; ++i) r[i] = acc[i];
    SecureZero(acc, sizeof(acc));
    SecureZero(base, sizeof(base));
}

void CtFromBn(uint64_t* r, const CryptBnT* n, int words) {
    // Takes a fixed number of limbs whatever count says, with zeros past the record. The sign is
    // not carried over, and higher words of n are left out.
    for (int i = 0; i < words; ++i) r[i] = i < kCryptBnWords ? n->words[i] : 0;
}

void CtToBn(CryptBnT* n, const uint64_t* a, int words) {
    std::memset(n, 0, sizeof(*n));
    if (words > kCryptBnWords) words = kCryptBnWords;
    for (int i = 0; i < words; ++i) n->words[i] = a[i];
    // The count follows the given width, not the value, so leading zero words may be included.
    n->count = words < 1 ? 1 : words;
}

}  // namespace netsdk::crypt::detail
