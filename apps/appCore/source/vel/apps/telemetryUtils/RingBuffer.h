/*
 * Stores elements in a vector sized once at construction and translates logical positions into
 * slots through mHead and mSize. Reads, including those made by iterators, end up in at(), which
 * does the wrapping. Iterators hold a logical index rather than an address, so a push into a full
 * buffer makes an existing iterator refer to the next younger element.
 */
#pragma once

// A fixed-capacity circular buffer: pushing into a full buffer overwrites the oldest element.
// Index 0 is the oldest element, size() - 1 the newest.

#include <vel/foundation/assert/Assert.h>

#include <cstddef>
#include <iterator>
#include <vector>

namespace vel::apps::telemetryUtils {

template <class T>
class RingBuffer {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return (*mRingBuffer)[mIndex]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++mIndex;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator previous = *this;
            ++mIndex;
            return previous;
        }
        // Range-for needs !=, which C++20 derives from this operator. Positions are comparable
        // only within one buffer, hence the check first.
        bool operator==(const const_iterator& right) const {
            verifyCompat(right);
            return mIndex == right.mIndex;
        }

    private:
        friend class RingBuffer;
        const_iterator(const RingBuffer* ringBuffer, size_t index) : mRingBuffer(ringBuffer), mIndex(index) {}
        void verifyCompat(const const_iterator& right) const {
            VEL_ASSERT(Fatal, this->mRingBuffer == right.mRingBuffer, "RingBuffer iterators incompatible");
        }

        const RingBuffer* mRingBuffer = nullptr;
        size_t mIndex = 0;
    };

    // A capacity of 0 holds one element.
    explicit RingBuffer(size_t capacity) : mData(capacity == 0 ? 1 : capacity) {}

    void push(const T& value) {
        if (mSize < mData.size()) {
            mData[(mHead + mSize) % mData.size()] = value;
            ++mSize;
        } else {
            // When full, mHead is both the oldest slot and the next one to write. With capacity 3,
            // pushing 1, 2, 3, 4 leaves the slots as 4, 2, 3 with mHead 1, so index 0 reads 2 and
            // index 2 reads 4.
            mData[mHead] = value;
            mHead = (mHead + 1) % mData.size();
        }
    }

    // Index 0 is the oldest element. On an empty buffer: asserts and gives a slot of the storage.
    const T& operator[](size_t index) const { return at(index); }
    // The test for 0 keeps mSize - 1 from wrapping around to a huge index.
    const T& newest() const { return at(mSize == 0 ? 0 : mSize - 1); }
    const T& oldest() const { return at(0); }

    size_t size() const { return mSize; }
    size_t capacity() const { return mData.size(); }
    bool empty() const { return mSize == 0; }
    bool full() const { return mSize == mData.size(); }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, mSize); }

private:
    const T& at(size_t index) const {
        VEL_ASSERT(Fatal, mSize != 0, "Operator[] called on empty RingBuffer");
        // An index past the end wraps among the stored elements: with three stored, index 3 reads
        // the oldest again. An empty buffer uses the capacity instead, so the modulo never divides
        // by zero.
        const size_t count = mSize == 0 ? mData.size() : mSize;
        return mData[(mHead + index % count) % mData.size()];
    }

    std::vector<T> mData;
    size_t mHead = 0;
    size_t mSize = 0;
};

}  // namespace vel::apps::telemetryUtils
