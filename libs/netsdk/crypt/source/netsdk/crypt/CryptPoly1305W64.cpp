// Built with -mbmi2; reached only when the processor has it.
#include "CryptPoly1305W64.h"

#include <cstring>

namespace netsdk::crypt::detail {

namespace {

struct Poly1305W64Regs {
    uint64_t r0, r1, s1, h0, h1, h2;
};

inline uint64_t PolyLe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// h = (h + m + hibit * 2^128) * r, partly reduced, for each 16-byte block of m.
inline void PolyBlocksInline(Poly1305W64Regs& s, const uint8_t* m, size_t blocks, uint64_t hibit) {
    typedef unsigned __int128 U128;
    uint64_t h0 = s.h0, h1 = s.h1, h2 = s.h2;
    const uint64_t r0 = s.r0, r1 = s.r1, s1 = s.s1;
    for (; blocks > 0; --blocks, m += 16) {
        U128 t = U128(h0) + PolyLe64(m);
        h0 = uint64_t(t);
        t = U128(h1) + PolyLe64(m + 8) + uint64_t(t >> 64);
        h1 = uint64_t(t);
        h2 += uint64_t(t >> 64) + hibit;

        // h * r, with 2^130 = 5 folding r1 * 2^128 into s1.
        const U128 d0 = U128(h0) * r0 + U128(h1) * s1;
        U128 d1 = U128(h0) * r1 + U128(h1) * r0 + U128(h2 * s1);
        uint64_t d2 = h2 * r0;
        h0 = uint64_t(d0);
        d1 += uint64_t(d0 >> 64);
        h1 = uint64_t(d1);
        d2 += uint64_t(d1 >> 64);

        // Partial reduction: the bits from 2^130 up come back times 5.
        h2 = d2 & 3;
        const uint64_t c = (d2 & ~uint64_t(3)) + (d2 >> 2);
        t = U128(h0) + c;
        h0 = uint64_t(t);
        t = U128(h1) + uint64_t(t >> 64);
        h1 = uint64_t(t);
        h2 += uint64_t(t >> 64);
    }
    s.h0 = h0;
    s.h1 = h1;
    s.h2 = h2;
}

}  // namespace

void Poly1305W64Blocks(Poly1305W64State* st, const uint8_t* m, size_t len, uint64_t hibit) {
    Poly1305W64Regs r{st->r0, st->r1, st->s1, st->h0, st->h1, st->h2};
    PolyBlocksInline(r, m, len / 16, hibit);
    st->h0 = r.h0;
    st->h1 = r.h1;
    st->h2 = r.h2;
}

void Poly1305W64Finish(Poly1305W64State* st, uint64_t pad0, uint64_t pad1, uint8_t* tag) {
    uint64_t h0 = st->h0, h1 = st->h1, h2 = st->h2;
    // h < 2p here; take h + 5 - 2^130 when that does not go negative.
    typedef unsigned __int128 U128;
    U128 t = U128(h0) + 5;
    const uint64_t g0 = uint64_t(t);
    t = U128(h1) + uint64_t(t >> 64);
    const uint64_t g1 = uint64_t(t);
    const uint64_t g2 = h2 + uint64_t(t >> 64);
    const uint64_t mask = 0 - (g2 >> 2);
    h0 = (h0 & ~mask) | (g0 & mask);
    h1 = (h1 & ~mask) | (g1 & mask);

    t = U128(h0) + pad0;
    const uint64_t o0 = uint64_t(t);
    const uint64_t o1 = h1 + pad1 + uint64_t(t >> 64);
    std::memcpy(tag, &o0, 8);
    std::memcpy(tag + 8, &o1, 8);
}

}  // namespace netsdk::crypt::detail
