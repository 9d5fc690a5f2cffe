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

// ChaCha20 over `blocks` 64-byte blocks (a multiple of 8, counter state[12] on) in AVX2
// lanes with Poly1305 of the ciphertext worked in between (built with -mavx2 -mbmi2).
void ChaChaPolyAvx2(const uint32_t* state, uint8_t* buf, size_t blocks, Poly1305W64State* st, bool encrypt);

// Absorbs whole 16-byte blocks, each with 2^128 added when hibit is 1.
void Poly1305W64Blocks(Poly1305W64State* st, const uint8_t* m, size_t len, uint64_t hibit);
// h + pad mod 2^128 after the full reduction of h.
void Poly1305W64Finish(Poly1305W64State* st, uint64_t pad0, uint64_t pad1, uint8_t* tag);

}  // namespace netsdk::crypt::detail
