/*
 * Computes SHA-3 digests and SHAKE output by XORing input into the first rate bytes of a 200-byte
 * state and permuting whenever that block is full. The context carries the state and a position
 * between calls; padding closes the input and resets the position, after which output is read from
 * the same bytes. A rate of 0 marks a refused context, and the absorbing, finishing and squeezing
 * calls test it first.
 */
#include <vel/foundation/crypto/Sha3.h>

#include <bit>
#include <cstring>

namespace vel::foundation {

namespace {

constexpr int32_t kStateBytes = 200;

constexpr uint64_t kRoundConstants[24] = {
        0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
        0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
        0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
        0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
        0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
        0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// ρ offsets and π targets along the path lane 1 takes through the π permutation.
constexpr int kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
// Lane 1 rotated by 1 lands in lane 10, the old lane 10 rotated by 3 in lane 7, and so on until
// lane 1 is refilled. Lane 0 is not on the path and stays put.
constexpr int kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

uint64_t loadLittleEndian(const uint8_t* bytes) {
    uint64_t lane;
    std::memcpy(&lane, bytes, sizeof(lane));
    // Lanes are little-endian by definition, so a big-endian host must swap to match xorByte and
    // stateByte.
    if constexpr (std::endian::native == std::endian::big) lane = __builtin_bswap64(lane);
    return lane;
}

void xorByte(Sha3Context* context, int32_t index, uint8_t byte) {
    // Byte 10 goes to lane 1, shifted left by 16 bits.
    context->state[index >> 3] ^= uint64_t{byte} << (8 * (index & 7));
}

uint8_t stateByte(const Sha3Context* context, int32_t index) {
    return static_cast<uint8_t>(context->state[index >> 3] >> (8 * (index & 7)));
}

// Both padding bytes are XORed: at position rate - 1 they meet in one byte.
void pad(Sha3Context* context, uint8_t domain) {
    // With rate 136 and position 135, domain 0x06 and 0x80 combine to 0x86.
    xorByte(context, context->position, domain);
    xorByte(context, context->rate - 1, 0x80);
    keccakPermute(context->state);
    context->position = 0;
}

}  // namespace

void keccakPermute(uint64_t lanes[25]) {
    uint64_t c[5];
    for (int round = 0; round < 24; ++round) {
        // θ
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = lanes[x] ^ lanes[x + 5] ^ lanes[x + 10] ^ lanes[x + 15] ^ lanes[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) {
            // The column parities in c were all taken before any lane changes here.
            const uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
            for (int y = 0; y < 25; y += 5) lanes[y + x] ^= d;
        }
        // ρ and π
        uint64_t carried = lanes[1];
#pragma GCC unroll 24
        for (int i = 0; i < 24; ++i) {
            // Saved before the overwrite, because it is the value the next step moves.
            const uint64_t next = lanes[kPi[i]];
            lanes[kPi[i]] = std::rotl(carried, kRho[i]);
            carried = next;
        }
        // χ
#pragma GCC unroll 5
        for (int y = 0; y < 25; y += 5) {
            // Each output lane needs its neighbours' old values, so the row is copied first.
            const uint64_t row[5] = {lanes[y], lanes[y + 1], lanes[y + 2], lanes[y + 3], lanes[y + 4]};
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) lanes[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        // ι
        lanes[0] ^= kRoundConstants[round];
    }
}

int sha3Begin(Sha3Context* context, int32_t digestLength) {
    // Clearing comes first so that a refused length leaves rate 0.
    std::memset(context, 0, sizeof(*context));
    // The finish step squeezes one block, so the digest must be shorter than the rate.
    if (digestLength < 1 || digestLength >= kStateBytes - 2 * digestLength) return 0;
    // A 32-byte digest gives 200 - 64 = 136.
    context->rate = kStateBytes - 2 * digestLength;
    context->digestLength = digestLength;
    return 1;
}

int sha3Absorb(Sha3Context* context, const void* data, uint64_t count) {
    if (context->rate <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int32_t rate = context->rate;
    int32_t position = context->position;
    while (count > 0) {
        // The rate need not be a multiple of 8: a 33-byte digest gives 134, and the last 6 bytes
        // of each block go in singly.
        if ((position & 7) == 0 && count >= 8 && position + 8 <= rate) {
            // Whole lanes while the position sits on a lane.
            context->state[position >> 3] ^= loadLittleEndian(bytes);
            bytes += 8;
            count -= 8;
            position += 8;
        } else {
            xorByte(context, position, *bytes);
            ++bytes;
            --count;
            ++position;
        }
        // Permuting as soon as the block fills keeps position below rate between calls, which pad
        // relies on.
        if (position == rate) {
            keccakPermute(context->state);
            position = 0;
        }
    }
    context->position = position;
    return 1;
}

int sha3Finish(void* output, Sha3Context* context) {
    if (context->rate <= 0) return 0;
    // 0x06 holds the SHA-3 domain bits and the first padding bit; SHAKE uses 0x1F, so equal input
    // gives unrelated output.
    pad(context, 0x06);
    auto* out = static_cast<uint8_t*>(output);
    for (int32_t i = 0; i < context->digestLength; ++i) out[i] = stateByte(context, i);
    return 1;
}

void* sha3Digest(const void* data, uint64_t count, void* output, int32_t digestLength) {
    Sha3Context context;
    // After a refused length the next two calls return early and output stays unwritten.
    sha3Begin(&context, digestLength);
    sha3Absorb(&context, data, count);
    sha3Finish(output, &context);
    return output;
}

void shakeBeginSqueeze(Sha3Context* context) {
    if (context->rate <= 0) return;
    pad(context, 0x1F);
}

void shakeSqueeze(Sha3Context* context, void* output, uint64_t count) {
    if (context->rate <= 0) return;
    auto* out = static_cast<uint8_t*>(output);
    for (uint64_t i = 0; i < count; ++i) {
        // The next block is made only when a byte of it is wanted, so split reads join up: at rate
        // 168, two reads of 100 bytes equal one of 200.
        if (context->position >= context->rate) {
            keccakPermute(context->state);
            context->position = 0;
        }
        out[i] = stateByte(context, context->position);
        ++context->position;
    }
}

}  // namespace vel::foundation
