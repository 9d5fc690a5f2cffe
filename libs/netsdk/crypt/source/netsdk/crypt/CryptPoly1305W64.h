#pragma once
// Poly1305 on 64-bit limbs (private): the block loop is built with -mbmi2 (mulx), so
// callers check the processor first.

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

struct Poly1305W64State {
    uint64_t r0, r1, s1;  // clamped r; s1 = r1 + r1 / 4
    uint64_t h0, h1, h2;
};

// Absorbs whole 16-byte blocks, each with 2^128 added when hibit is 1.
void Poly1305W64Blocks(Poly1305W64State* st, const uint8_t* m, size_t len, uint64_t hibit);
// r to r^8 in 26-bit limbs for the four-lane loop.
struct Poly1305Powers {
    uint64_t p[8][5];
};
// Both built with -mavx2: callers check the processor first.
void Poly1305PowersInit(const Poly1305W64State* st, Poly1305Powers* pw);
// Absorbs len / 128 groups of eight 16-byte blocks (len a multiple of 128), each with 2^128 added.
void Poly1305Avx2Blocks(Poly1305W64State* st, const Poly1305Powers* pw, const uint8_t* m, size_t len);
// r^16 down to r in 44-bit limbs for the sixteen-lane loop: limb[i][j] is limb i of r^(16 - j).
struct alignas(64) Poly1305Powers44 {
    uint64_t limb[3][16];
};
// Both built with AVX-512 IFMA: callers check the processor first.
void Poly1305IfmaPowersInit(const Poly1305W64State* st, Poly1305Powers44* pw);
// Absorbs len / 256 groups of sixteen 16-byte blocks (len a multiple of 256), each with 2^128 added.
void Poly1305IfmaBlocks(Poly1305W64State* st, const Poly1305Powers44* pw, const uint8_t* m, size_t len);
// h + pad mod 2^128 after the full reduction of h.
void Poly1305W64Finish(Poly1305W64State* st, uint64_t pad0, uint64_t pad1, uint8_t* tag);

}  // namespace netsdk::crypt::detail
