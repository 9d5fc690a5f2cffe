#pragma once

// SHA-3 and SHAKE: the sponge over Keccak-f[1600] with the capacity twice the digest length.
// A plain C-style component: the caller owns the context, nothing allocates, nothing throws.
// Call order: sha3Begin, any number of sha3Absorb, then sha3Finish once, or shakeBeginSqueeze
// once and shakeSqueeze as often as wanted.

#include <cstdint>

namespace vel::foundation {

// Copying a context copies the whole hash state.
struct Sha3Context {
    // 25 lanes; byte i of the state is byte i % 8 (least significant first) of lane i / 8.
    uint64_t state[25];
    int32_t position;  // next byte of the state to absorb or squeeze
    int32_t rate;      // 200 - 2 * digestLength
    int32_t digestLength;
};

// 1, or 0 for a length whose digest does not fit one block (outside 1..66): the context then
// has rate 0 and the other calls do nothing with it.
int sha3Begin(Sha3Context* context, int32_t digestLength);
int sha3Absorb(Sha3Context* context, const void* data, uint64_t count);
// Writes digestLength bytes.
int sha3Finish(void* output, Sha3Context* context);
// begin, absorb and finish on a context of its own; returns output.
void* sha3Digest(const void* data, uint64_t count, void* output, int32_t digestLength);

// Begun with 16 this is SHAKE128, with 32 SHAKE256.
void shakeBeginSqueeze(Sha3Context* context);
void shakeSqueeze(Sha3Context* context, void* output, uint64_t count);

void keccakPermute(uint64_t lanes[25]);

}  // namespace vel::foundation
