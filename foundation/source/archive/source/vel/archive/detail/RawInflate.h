#pragma once

// A raw deflate decoder (RFC 1951) whose whole state is plain data: it stops between any two input
// bytes or output bytes, and everything it needs to go on can be written out and read back. The
// decode tables are derived from the stored code lengths, never stored themselves.
//
// Results, flush modes and texts follow zlib's inflate, so callers can treat it as one: Z_OK,
// Z_STREAM_END, Z_DATA_ERROR (with zlib's message) and Z_BUF_ERROR when no progress was possible.

#include <cstddef>
#include <cstdint>

namespace vel::archive::detail {

class RawInflate {
public:
    static constexpr uint32_t kWindowSize = 32768;
    // Bytes written by serialize and read by restore.
    static constexpr size_t kStateSize = 33141;

    RawInflate();

    // Advances the four arguments like zlib's next_in/avail_in/next_out/avail_out.
    int32_t inflate(const uint8_t*& in, uint32_t& availIn, uint8_t*& out, uint32_t& availOut, int32_t flush);

    uint64_t totalIn() const { return mTotalIn; }
    uint64_t totalOut() const { return mTotalOut; }
    // zlib's text for the fault that stopped the stream, or null.
    const char* message() const;

    // Writes kStateSize bytes, little-endian, field by field (the totals are not among them).
    void serialize(uint8_t* to) const;
    // Checks every field of a serialized state against the totals it was saved with and takes it
    // over; false (this decoder unchanged) when any field is out of range or inconsistent.
    bool restore(const uint8_t* from, uint64_t totalIn, uint64_t totalOut);

    // A canonical code: a 10-bit first-level table (entries: symbol << 4 | length, 0 for codes
    // longer than that or for gaps), then a bit-by-bit walk over the counts.
    struct Huffman {
        static constexpr uint32_t kFastBits = 10;
        uint16_t count[16] = {};
        uint16_t symbol[288] = {};
        uint16_t fast[1 << kFastBits] = {};
        uint32_t maxLength = 0;

        // zlib's rules: over-subscribed sets fail; incomplete ones too, except a single one-bit
        // code in a literal or distance set. No lengths at all make a code that rejects every input.
        bool build(const uint8_t* lengths, uint32_t n, bool lengthCode);
    };

private:
    enum Mode : uint8_t {
        Head,
        Stored,
        Copy,
        Table,
        LenLens,
        CodeLens,
        Len,
        LenExt,
        Dist,
        DistExt,
        Match,
        Lit,
        Done,
        Bad,
        kModeCount
    };
    enum BlockType : uint8_t { NoCodes = 0, FixedCodes = 1, DynamicCodes = 2 };

    struct Io;

    bool need(Io& io, uint32_t bits);
    bool pull(Io& io);
    void drop(uint32_t bits) {
        mBitBuf >>= bits;
        mBitCount -= bits;
    }
    uint32_t peek(uint32_t bits) const { return static_cast<uint32_t>(mBitBuf & ((uint64_t{1} << bits) - 1)); }
    void fail(uint8_t fault);
    void fastLoop(Io& io);
    uint8_t* copyMatch(uint8_t* out, const uint8_t* outBegin, uint32_t length, uint32_t distance) const;
    void updateWindow(const uint8_t* begin, size_t produced);
    bool buildDynamic();
    const Huffman& litCodes() const;
    const Huffman& distCodes() const;

    uint64_t mTotalIn = 0;
    uint64_t mTotalOut = 0;
    uint64_t mBitBuf = 0;  // bits above mBitCount are always zero
    uint32_t mBitCount = 0;
    uint8_t mMode = Head;
    uint8_t mFault = 0;
    uint8_t mLast = 0;
    uint8_t mBlockType = NoCodes;
    uint32_t mStoredLeft = 0;
    uint32_t mNlen = 0;
    uint32_t mNdist = 0;
    uint32_t mNcode = 0;
    uint32_t mHave = 0;
    uint32_t mLength = 0;  // pending match length, or the pending literal in Lit
    uint32_t mExtra = 0;
    uint32_t mDist = 0;
    uint32_t mWhave = 0;
    uint8_t mClens[19] = {};
    uint8_t mLens[320] = {};
    uint8_t mWindow[kWindowSize] = {};  // output byte n sits at n % kWindowSize

    // Derived from the lengths above; rebuilt on restore.
    Huffman mCodeCodes;
    Huffman mLitCodes;
    Huffman mDistCodes;
};

}  // namespace vel::archive::detail
