#pragma once
// ChaCha20 key stream in vector lanes (private); callers check the processor first.

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

// XORs the key stream of `blocks` 64-byte blocks, counter state[12] onwards, into
// buf; blocks is a multiple of 4 (SSSE3) or 8 (AVX2, AVX-512VL).
void ChaChaXorSsse3(const uint32_t* state, uint8_t* buf, size_t blocks);
void ChaChaXorAvx2(const uint32_t* state, uint8_t* buf, size_t blocks);
void ChaChaXorAvx512(const uint32_t* state, uint8_t* buf, size_t blocks);
// XORs the key stream from counter state[12] into the length bytes of buf a block at a
// time (AVX-512VL); the caller moves the counter on by the blocks begun.
void ChaChaXorRowsAvx512(const uint32_t* state, uint8_t* buf, size_t length);
// One 64-byte block of key stream (little-endian words) for counter state[12].
void ChaChaBlockSsse3(const uint32_t* state, uint8_t* out);

}  // namespace netsdk::crypt::detail
