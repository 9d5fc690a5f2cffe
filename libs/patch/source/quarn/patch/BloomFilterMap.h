// A bloom filter over weak checksums with an open-addressing table beside it: two filter bits
// answer most positions of a scan, the table names the blocks behind a hit.
#pragma once

#include <quarn/patch/PatchAllocator.h>

#include <cmath>
#include <cstdint>

namespace Quarn::Patch {

template <typename T>
class BloomFilterMap;

// Init sizes both parts, Insert fills them, and Find followed by Probe walks the entries that
// share a weak value. No method removes a single entry, so an empty slot marks the end of a probe
// chain.
template <>
class BloomFilterMap<uint32_t> {
public:
    struct Slot {
        uint32_t mWeak;
        uint32_t mIndex;
    };
    static constexpr uint32_t kEmptyWeak = 0xFFFFFFFFu;
    static constexpr uint64_t kMaxWords = uint64_t(1) << 26;

    // mIndex and mNextSlot mean something only when mFound is true; a miss leaves them 0.
    struct FindResult {
        bool mFound = false;
        uint32_t mIndex = 0;
        uint64_t mNextSlot = 0;
    };

    BloomFilterMap() : mBits(MakeContainerAllocator()), mSlots(MakeContainerAllocator()) {}

    struct Sizing {
        uint64_t mWords;
        uint64_t mMask;
        uint64_t mShift;
    };

    // Picks a power-of-two bit count above count / j / p. For 1000 entries, 2 hashes and a rate of
    // 0.01, j is 4 and d about 25000, which takes t = 15 bits: mask 32767 and 512 words of 64
    // bits.
    static Sizing GetSizing(uint64_t count, uint32_t hashes, double falsePositiveRate) {
        double p = falsePositiveRate;
        // Written as a negated comparison so that NaN also ends up at 0.0001.
        if (!(p >= 0.0001)) p = 0.0001;
        if (p > 0.9999) p = 0.9999;
        uint64_t j = uint64_t(hashes) * 2;
        if (j == 0) j = 1;
        if (j > 4) j = 4;
        const double d = std::ceil(double(count) / double(j) / p);
        // From 2^64 up the cast would be undefined. The floor of 511 makes t at least 9, so t - 6
        // cannot wrap.
        const uint64_t m = d >= 18446744073709551615.0 ? ~uint64_t(0) : d >= 512 ? static_cast<uint64_t>(d) : 511;
        uint64_t t = 0;
        for (uint64_t v = m; v; v >>= 1) ++t;
        Sizing sizing{0, t >= 64 ? ~uint64_t(0) : (uint64_t(1) << t) - 1, t};
        if (t - 6 >= 27) {
            sizing.mWords = kMaxWords;
            sizing.mShift = 26;
        } else {
            sizing.mWords = uint64_t(1) << (t - 6);
        }
        return sizing;
    }

    void Init(uint64_t count, uint32_t hashes, double falsePositiveRate) {
        const Sizing sizing = GetSizing(count, hashes, falsePositiveRate);
        mMask = sizing.mMask;
        mShift = sizing.mShift;
        mBitsSet = 0;
        // ResizeVector fills only the elements it adds, so without the release a second Init would
        // keep old bits and slots.
        ReleaseVector(mBits);
        ResizeVector(mBits, static_cast<size_t>(sizing.mWords), uint64_t(0));
        ReleaseVector(mSlots);
        ResizeVector(mSlots, static_cast<size_t>(sizing.mWords * 8), Slot{kEmptyWeak, 0});
    }

    // False only when the table has no empty slot left.
    bool Insert(uint32_t weak, uint32_t index) {
        // Has to come before Fold: until Init runs mShift is 0, and Fold would never finish on a
        // nonzero value.
        if (mSlots.empty()) return false;
        SetBit(Fold(weak));
        const uint64_t h2 = Fold(uint32_t(weak * 0x9E3779B9u));
        SetBit(h2);
        const uint64_t count = mSlots.size();
        // There are 8 slots per 64-bit word, so eight neighbouring bit positions share a start
        // slot: 100 / 8 gives slot 12.
        uint64_t slot = (h2 / 8) % count;
        for (uint64_t step = 0; step < count; ++step) {
            // An equal weak value already stored is stepped over, so duplicates keep their
            // insertion order along the chain.
            if (mSlots[slot].mWeak == kEmptyWeak) {
                mSlots[slot] = Slot{weak, index};
                return true;
            }
            slot = slot + 1 == count ? 0 : slot + 1;
        }
        return false;
    }

    FindResult Find(uint32_t weak) const {
        FindResult result;
        if (mSlots.empty() || !TestBit(Fold(weak))) return result;
        const uint64_t h2 = Fold(uint32_t(weak * 0x9E3779B9u));
        if (!TestBit(h2)) return result;
        return Probe(weak, (h2 / 8) % mSlots.size());
    }

    // Goes on from a slot Find (or an earlier Probe) returned.
    FindResult Probe(uint32_t weak, uint64_t slot) const {
        FindResult result;
        const uint64_t count = mSlots.size();
        // The step limit ends the search when the table is full and has no empty slot to stop at.
        for (uint64_t step = 0; step < count; ++step) {
            const Slot& s = mSlots[slot];
            if (s.mWeak == kEmptyWeak) return result;
            const uint64_t next = slot + 1 == count ? 0 : slot + 1;
            if (s.mWeak == weak) {
                result.mFound = true;
                result.mIndex = s.mIndex;
                result.mNextSlot = next;
                return result;
            }
            slot = next;
        }
        return result;
    }

    // XORs the mShift-wide pieces of x together. With mask 511 and shift 9, 0x12345 gives 0x145 ^
    // 0x91 = 0x1D4.
    uint64_t Fold(uint64_t x) const {
        uint32_t g = 0;
        while (x) {
            g ^= static_cast<uint32_t>(x & mMask);
            x >>= mShift;
        }
        return g;
    }

    uint64_t WordCount() const { return mBits.size(); }
    uint64_t SlotCount() const { return mSlots.size(); }

    int32_t mBitsPerWord = 64;
    uint64_t mMask = 0;
    uint64_t mShift = 0;
    uint64_t mBitsSet = 0;
    Vector<uint64_t> mBits;
    Vector<Slot> mSlots;

private:
    void SetBit(uint64_t b) {
        uint64_t& word = mBits[(b / 64) % mBits.size()];
        const uint64_t bit = uint64_t(1) << (b % 64);
        // Counts a bit only the first time, so mBitsSet is the number of distinct bits set.
        if (!(word & bit)) {
            word |= bit;
            ++mBitsSet;
        }
    }
    bool TestBit(uint64_t b) const { return (mBits[(b / 64) % mBits.size()] >> (b % 64)) & 1; }
};

}  // namespace Quarn::Patch
