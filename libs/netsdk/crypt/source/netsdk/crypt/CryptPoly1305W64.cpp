// Built with -mbmi2; reached only when the processor has it.
#include "CryptPoly1305W64.h"

#include "CryptPoly1305W64Block.h"

#include <cstring>

namespace netsdk::crypt::detail {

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
