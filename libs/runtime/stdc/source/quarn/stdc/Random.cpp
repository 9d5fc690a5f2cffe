#include <quarn/stdc/Random.h>

#include <atomic>
#include <ctime>

namespace Quarn::StdC {
namespace {

constexpr double kMaxFraction = 0.9999990463256836;  // 1 - 2^-20
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

// The boot-time clock keeps counting while the machine sleeps.
uint64_t ClockReading() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint32_t SeedOrClock(uint32_t seed) { return seed == kRandomSeedFromClock ? uint32_t(ClockReading()) : seed; }

// A value below limit without bias, from draws of the generator.
template <typename Draw>
uint32_t Uniform(uint32_t limit, Draw draw) {
    if ((limit & (limit - 1)) == 0) return uint32_t((uint64_t(limit) * draw()) >> 32);
    for (;;) {
        const uint32_t r = draw();
        if (uint64_t(r) - (r % limit) + limit - 1 <= 0xFFFFFFFFu) return r % limit;
    }
}

double Fraction(double value) { return value > kMaxFraction ? kMaxFraction : value; }

double FractionOf(uint32_t r) { return Fraction(double(int32_t(r)) * kTwoToMinus32 + 0.5); }

std::atomic<uint32_t> gMixCalls{0};

uint32_t Fold(uint32_t v) {
    uint32_t h = 0;
    for (int i = 0; i < 4; ++i) h = h * 257 + ((v >> (8 * i)) & 0xFF);
    return h;
}

}  // namespace

void RandomLinearCongruential::SetSeed(uint32_t seed) {
    seed = SeedOrClock(seed);
    mState = seed == 0 ? 0xAAAAAAAAu : seed;
}

uint32_t RandomLinearCongruential::RandomUint32() {
    const uint64_t x = uint64_t(mState) * 1103515245u + 12345u;
    mState = uint32_t(x);
    return uint32_t(x >> 16);
}

uint32_t RandomLinearCongruential::RandomUint32Uniform(uint32_t limit) {
    return Uniform(limit, [this] { return RandomUint32(); });
}

double RandomLinearCongruential::RandomDouble() { return FractionOf(RandomUint32()); }

RandomTaus::RandomTaus(const RandomTaus& other) : mS0(other.mS0), mS1(other.mS1), mS2(other.mS2) { Correct(); }

RandomTaus& RandomTaus::operator=(const RandomTaus& other) {
    mS0 = other.mS0, mS1 = other.mS1, mS2 = other.mS2;
    Correct();
    return *this;
}

void RandomTaus::Correct() {
    if (mS0 <= 1) mS0 += 0xDDB2D6D2u;
    if (mS1 <= 7) mS1 += 0x32143453u;
    if (mS2 <= 15) mS2 += 0x9A2CFB92u;
}

uint32_t RandomTaus::GetSeed() const { return mS0 ^ 0xDDB2D6D2u; }

void RandomTaus::SetSeed(uint32_t seed) {
    seed = SeedOrClock(seed);
    mS0 = seed ^ 0xDDB2D6D2u;
    mS1 = seed ^ 0x32143453u;
    mS2 = seed ^ 0x9A2CFB92u;
    Correct();
}

uint32_t RandomTaus::RandomUint32() {
    mS0 = ((mS0 & 0xFFFFFFFEu) << 12) ^ (((mS0 << 13) ^ mS0) >> 19);
    mS1 = ((mS1 & 0xFFFFFFF8u) << 4) ^ (((mS1 << 2) ^ mS1) >> 25);
    mS2 = ((mS2 & 0xFFFFFFF0u) << 17) ^ (((mS2 << 3) ^ mS2) >> 11);
    return mS0 ^ mS1 ^ mS2;
}

uint32_t RandomTaus::RandomUint32Uniform(uint32_t limit) {
    return Uniform(limit, [this] { return RandomUint32(); });
}

double RandomTaus::RandomDouble() {
    // Single precision up to the scaling, as the generator always did.
    const float scaled = float(int32_t(RandomUint32())) * float(kTwoToMinus32);
    return Fraction(double(scaled) + 0.5);
}

double RandomTaus::RandomDoubleScaled(double scale) {
    return Fraction(double(int32_t(RandomUint32())) * (scale * kTwoToMinus32) + 0.5);
}

RandomMersenneTwister::RandomMersenneTwister(uint32_t seed) { SetSeed(seed); }

RandomMersenneTwister::RandomMersenneTwister(const uint32_t* state, uint32_t count) { SetState(state, count); }

RandomMersenneTwister::RandomMersenneTwister(const RandomMersenneTwister& other) { *this = other; }

RandomMersenneTwister& RandomMersenneTwister::operator=(const RandomMersenneTwister& other) {
    for (uint32_t i = 0; i < kWords; ++i) mWords[i] = other.mWords[i];
    mRemaining = other.mRemaining;
    mNext = other.mNext;
    return *this;
}

void RandomMersenneTwister::SetSeed(uint32_t seed) {
    uint32_t s = SeedOrClock(seed) | 1;
    for (uint32_t i = 0; i < kWords; ++i) {
        mWords[i] = (s & 0xFFFF0000u) | ((s * 69069u) >> 16);
        s = s * 475559465u + 69070u;
    }
    Regenerate();
    mRemaining = kWords;
    mNext = 0;
}

void RandomMersenneTwister::Regenerate() {
    for (uint32_t i = 0; i < kWords; ++i) {
        const uint32_t y = (mWords[i] & 0x80000000u) | (mWords[(i + 1) % kWords] & 0x7FFFFFFFu);
        mWords[i] = mWords[(i + 397) % kWords] ^ (y >> 1) ^ ((y & 1) ? 0x9908B0DFu : 0u);
    }
}

void RandomMersenneTwister::SetState(const uint32_t* state, uint32_t count) {
    if (count == 0) return;
    mRemaining = int32_t(state[0] > kWords ? kWords : state[0]);
    mNext = kWords - uint32_t(mRemaining);
    if (count == 1) return;  // no words given: the words stay
    for (uint32_t i = 0; i < kWords; ++i) mWords[i] = state[1 + i % (count - 1)];
}

uint32_t RandomMersenneTwister::GetState(uint32_t* out, uint32_t count) const {
    if (count == 0) return 0;
    out[0] = uint32_t(mRemaining);
    const uint32_t words = count - 1 < kWords ? count - 1 : kWords;
    for (uint32_t i = 0; i < words; ++i) out[1 + i] = mWords[i];
    for (uint32_t i = kWords + 1; i < count; ++i) out[i] = 0;
    return count < kWords + 1 ? count : kWords + 1;
}

uint32_t RandomMersenneTwister::RandomUint32() {
    uint32_t y;
    if (--mRemaining < 0) {
        Regenerate();
        mRemaining = kWords - 1;
        y = mWords[0];
        mNext = 1;
    } else {
        y = mWords[mNext++];
    }
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

uint32_t RandomMersenneTwister::RandomUint32Uniform(uint32_t limit) {
    return Uniform(limit, [this] { return RandomUint32(); });
}

double RandomMersenneTwister::RandomDouble() { return FractionOf(RandomUint32()); }

uint64_t GetTimeSeedBytes(void* buffer, size_t size) {
    const uint64_t reading = ClockReading();
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(reading >> (8 * (i % 8)));
    return reading;
}

uint32_t MixSeed(const void*, uint32_t a, uint32_t b) {
    const uint32_t calls = gMixCalls.fetch_add(1, std::memory_order_relaxed);
    return (Fold(a) + calls) ^ Fold(b);
}

}  // namespace Quarn::StdC
