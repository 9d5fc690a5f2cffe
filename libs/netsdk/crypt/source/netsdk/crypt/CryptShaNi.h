#pragma once
// SHA-1 and SHA-256 compressions on the SHA extensions, SHA-512 on AVX2 (private);
// callers check the processor first.

#include <cstddef>
#include <cstdint>

namespace netsdk::crypt::detail {

// Compresses `blocks` whole 64-byte blocks into the state.
void Sha1NiCompress(uint32_t* state, const uint8_t* data, size_t blocks);
void Sha256NiCompress(uint32_t* state, const uint8_t* data, size_t blocks);
// SHA-512 on AVX2 and BMI2: `blocks` whole 128-byte blocks.
void Sha512Avx2Compress(uint64_t* state, const uint8_t* data, size_t blocks);

}  // namespace netsdk::crypt::detail
