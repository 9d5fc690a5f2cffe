#pragma once

// A byte buffer of fixed reserved size with a count of readable bytes at its
// start. A reader fills the writable view and records how much it wrote.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vel::foundation {

class MemBuffer {
public:
    // reserve zero bytes, none readable.
    explicit MemBuffer(size_t reserve);

    // The moved-from buffer is left empty (no bytes reserved or readable).
    MemBuffer(MemBuffer&& other) noexcept;
    MemBuffer& operator=(MemBuffer&& other) noexcept;

    uint8_t* data() { return mData.data(); }
    const uint8_t* data() const { return mData.data(); }
    size_t readableSize() const { return mReadable; }
    size_t reservedSize() const { return mReserved; }

    // A size above the reserve is reported and changes nothing.
    void setReadableSize(size_t newSize);

    std::span<uint8_t> writableView() { return {mData.data(), mReserved}; }
    std::span<const uint8_t> writableView() const { return {mData.data(), mReserved}; }
    std::span<const uint8_t> readableView() const { return {mData.data(), mReadable}; }

private:
    std::vector<uint8_t> mData;
    size_t mReserved;
    size_t mReadable = 0;
};

}  // namespace vel::foundation
