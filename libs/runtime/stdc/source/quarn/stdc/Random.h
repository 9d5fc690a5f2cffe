// Non-cryptographic pseudo-random generators with common draws. A seed of -1 (0xFFFFFFFF) takes
// the low 32 bits of the boot-time clock. One generator is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::StdC {

constexpr uint32_t kRandomSeedFromClock = 0xFFFFFFFFu;

class RandomLinearCongruential {
public:
    explicit RandomLinearCongruential(uint32_t seed = kRandomSeedFromClock) { SetSeed(seed); }
    void SetSeed(uint32_t seed);
    uint32_t RandomUint32();
    uint32_t RandomUint32Uniform(uint32_t limit);
    double RandomDouble();

private:
    uint32_t mState = 0;
};

class RandomTaus {
public:
    explicit RandomTaus(uint32_t seed = kRandomSeedFromClock) { SetSeed(seed); }
    RandomTaus(const RandomTaus& other);
    RandomTaus& operator=(const RandomTaus& other);
    uint32_t GetSeed() const;
    void SetSeed(uint32_t seed);
    uint32_t RandomUint32();
    uint32_t RandomUint32Uniform(uint32_t limit);
    double RandomDouble();
    double RandomDoubleScaled(double scale);

private:
    void Correct();
    uint32_t mS0 = 0, mS1 = 0, mS2 = 0;
};

// MT19937.
class RandomMersenneTwister {
public:
    static constexpr uint32_t kWords = 624;

    explicit RandomMersenneTwister(uint32_t seed = kRandomSeedFromClock);
    // From a state saved by GetState.
    RandomMersenneTwister(const uint32_t* state, uint32_t count);
    RandomMersenneTwister(const RandomMersenneTwister& other);
    RandomMersenneTwister& operator=(const RandomMersenneTwister& other);

    void SetSeed(uint32_t seed);
    // state[0] is the count of words remaining (624 at most), then the words, repeated to fill
    // all 624 when fewer are given; nothing happens for a count of 0.
    void SetState(const uint32_t* state, uint32_t count);
    // Writes remaining and up to 624 words (zeros past them) and returns min(count, 625).
    uint32_t GetState(uint32_t* out, uint32_t count) const;
    uint32_t RandomUint32();
    uint32_t RandomUint32Uniform(uint32_t limit);
    double RandomDouble();

private:
    void Regenerate();

    uint32_t mWords[kWords] = {};
    uint32_t mNext = 0;  // index of the next word; the invariant is mNext == 624 - mRemaining
    int32_t mRemaining = kWords;
};

// Fills the buffer with the bytes of one clock reading (least significant first, repeated every
// eight bytes) and returns the reading.
uint64_t GetTimeSeedBytes(void* buffer, size_t size);
// (h(a) + calls so far) XOR h(b), h folding the bytes of its argument by 257; the first argument
// is not read.
uint32_t MixSeed(const void* unused, uint32_t a, uint32_t b);

}  // namespace Quarn::StdC
