/*
 * Decodes raw deflate data as a state machine that can stop at any byte of input or output and go
 * on in the next call. Head reads a block header and leads to stored copying, or through the code
 * tables to the Len, Dist and Match states, with fastLoop as a shortcut while both buffers have
 * room. What must outlive a call sits in members: the bit buffer, the counters, the code lengths
 * and a circular window of recent output for matches to copy from. serialize and restore carry
 * that state to another object between calls.
 */
#include <vel/archive/detail/LittleEndian.h>
#include <vel/archive/detail/RawInflate.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vel::archive::detail {

namespace {

// Masking stands in for a modulo, which holds only while the window size is a power of two.
constexpr uint32_t kWindowMask = RawInflate::kWindowSize - 1;
constexpr uint32_t kFastMask = (1u << RawInflate::Huffman::kFastBits) - 1;
// Decoded results pack a symbol and a length and are not negative, so -1 cannot be mistaken for
// one.
constexpr int32_t kNeedBits = -1;
// The symbol of the gap in an incomplete code; its length is the bits that decided it, which are
// used up like a code's, as zlib does.
constexpr int32_t kInvalidSymbol = 4095;

// The order in which a dynamic block sends the lengths of its code length code. Those at the end
// are often unused, so a block can leave them out, and they count as 0.
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Indexed by symbol - 257; the extra bits are added to the base. Symbol 266 has index 9, base 13
// and one extra bit, so it stands for length 13 or 14.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol: symbol 10 has base 33 and 4 extra bits, so it covers 33 to 48.
// The last one reaches 24577 + 8191 = 32768.
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The values index kFaultText and are written into saved states, so both must change together with
// this list.
enum Fault : uint8_t {
    NoFault,
    BlockTypeFault,
    StoredLengthsFault,
    TooManySymbolsFault,
    CodeLengthsSetFault,
    BitLengthRepeatFault,
    MissingEndFault,
    LitLenSetFault,
    DistSetFault,
    LitLenCodeFault,
    DistCodeFault,
    TooFarBackFault,
    kFaultCount
};

// zlib's words, so callers and logs read the same for either decoder.
constexpr const char* kFaultText[kFaultCount] = {nullptr,
                                                 "invalid block type",
                                                 "invalid stored block lengths",
                                                 "too many length or distance symbols",
                                                 "invalid code lengths set",
                                                 "invalid bit length repeat",
                                                 "invalid code -- missing end-of-block",
                                                 "invalid literal/lengths set",
                                                 "invalid distances set",
                                                 "invalid literal/length code",
                                                 "invalid distance code",
                                                 "invalid distance too far back"};

using Huffman = RawInflate::Huffman;

// Huffman codes are sent from their top bit while the bit buffer fills from its low end, so a
// table index needs the code reversed: 110 of length 3 becomes 011.
uint32_t reverseBits(uint32_t code, uint32_t length) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < length; ++i) out |= ((code >> i) & 1u) << (length - 1 - i);
    return out;
}

// Walks the canonical code one bit at a time over the bits held (LSB first, as deflate packs them).
int32_t decodeSlow(const Huffman& h, uint64_t bits, uint32_t held) {
    // first is the lowest code of the current length and index the place of its symbol. With
    // lengths 1, 2, 2 for A, B, C the codes are 0, 10, 11. Reading 1, 1: at length 1 the code 1 is
    // not below count 1, so index becomes 1 and first 2; at length 2 the code is 3, and symbol[1 +
    // 3 - 2] is C.
    int32_t code = 0;
    int32_t first = 0;
    int32_t index = 0;
    for (uint32_t length = 1; length <= 15; ++length) {
        if (length > held) return kNeedBits;
        code |= static_cast<int32_t>((bits >> (length - 1)) & 1u);
        const int32_t count = h.count[length];
        if (code - first < count) return static_cast<int32_t>(h.symbol[index + code - first]) << 4 | length;
        // Past the longest length only the gap of an incomplete code is left.
        if (length >= h.maxLength) return kInvalidSymbol << 4 | static_cast<int32_t>(length);
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return kInvalidSymbol << 4 | 15;
}

// symbol << 4 | length, or kNeedBits when the bits held do not decide it yet.
inline int32_t decode(const Huffman& h, uint64_t bits, uint32_t held) {
    const uint32_t entry = h.fast[bits & kFastMask];
    // Bits not held yet read as 0 in the lookup, so an entry counts only if its whole length is
    // held. An entry of 0 means a code longer than kFastBits or a gap, as real entries have a
    // length of at least 1.
    if (entry != 0) return (entry & 15u) <= held ? static_cast<int32_t>(entry) : kNeedBits;
    return decodeSlow(h, bits, held);
}

// The codes of fixed blocks, which send no tables. Literal/length symbols 286 and 287 get codes
// too, as the code is only complete with them; the decoder refuses them after decoding.
struct FixedCodes {
    Huffman lit;
    Huffman dist;
    FixedCodes() {
        uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        lit.build(lengths, 288, false);
        // All 32 codes, so that 30 and 31 decode and are refused as zlib refuses them.
        std::fill(lengths, lengths + 32, 5);
        dist.build(lengths, 32, false);
    }
};

const FixedCodes& fixedCodes() {
    // Built on first use and then shared by all decoders; the language makes the initialisation of
    // a local static run once even when threads race for it.
    static const FixedCodes codes;
    return codes;
}

// The put functions write little-endian and move the caller's pointer past the value.
void put16(uint8_t*& to, uint32_t v) {
    to[0] = static_cast<uint8_t>(v);
    to[1] = static_cast<uint8_t>(v >> 8);
    to += 2;
}
void put32(uint8_t*& to, uint32_t v) {
    put16(to, v & 0xFFFF);
    put16(to, v >> 16);
}
void put64(uint8_t*& to, uint64_t v) {
    put32(to, static_cast<uint32_t>(v));
    put32(to, static_cast<uint32_t>(v >> 32));
}

}  // namespace

// Makes canonical decoding tables from n code lengths, each of which must be at most 15 because it
// indexes count. Returns false for a set of lengths that is not allowed, and the tables are then
// not usable.
bool Huffman::build(const uint8_t* lengths, uint32_t n, bool lengthCode) {
    std::fill(std::begin(count), std::end(count), uint16_t{0});
    std::fill(std::begin(fast), std::end(fast), uint16_t{0});
    for (uint32_t i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    maxLength = 0;
    for (uint32_t length = 15; length >= 1; --length)
        if (count[length] != 0) {
            maxLength = length;
            break;
        }
    // A set without codes is accepted, as a block of literals alone needs no distance code.
    // Decoding with it gives kInvalidSymbol, so an attempt to use it fails there.
    if (maxLength == 0) return true;
    // left counts the codes still free at each length. Lengths 1, 2, 2 give 1 and then 0, a
    // complete code; three codes of length 1 give 2 - 3 = -1, more than fit.
    int32_t left = 1;
    for (uint32_t length = 1; length <= 15; ++length) {
        left = (left << 1) - count[length];
        if (left < 0) return false;
    }
    // The one incomplete code allowed is a single code of length 1, and not for the code length
    // code.
    if (left > 0 && (lengthCode || maxLength != 1)) return false;

    // Sorts the symbols by length and, within a length, by value, which is the order canonical
    // codes are given out in. decodeSlow relies on it too.
    uint16_t offsets[16];
    offsets[1] = 0;
    for (uint32_t length = 1; length < 15; ++length) offsets[length + 1] = offsets[length] + count[length];
    for (uint32_t i = 0; i < n; ++i)
        if (lengths[i] != 0) symbol[offsets[lengths[i]]++] = static_cast<uint16_t>(i);

    uint32_t code = 0;
    uint32_t index = 0;
    for (uint32_t length = 1; length <= maxLength; ++length) {
        for (uint32_t k = 0; k < count[length]; ++k, ++code) {
            const uint32_t sym = symbol[index++];
            // Longer codes get no entry in the fast table, so their slots stay 0 and decode() goes
            // to decodeSlow. The loop still runs to keep code and index in step.
            if (length > kFastBits) continue;
            const auto entry = static_cast<uint16_t>(sym << 4 | length);
            // Each slot whose low bits are the code gets the entry, whatever the bits above: code
            // 10 reversed is 1, so slots 1, 5, 9 and so on are filled.
            for (uint32_t slot = reverseBits(code, length); slot <= kFastMask; slot += 1u << length) fast[slot] = entry;
        }
        code <<= 1;
    }
    return true;
}

// The caller's buffers as one call works through them. outBegin stays at the start of this call's
// output, which tells a match whether its source is in the output or in the window.
struct RawInflate::Io {
    const uint8_t* in;
    uint32_t availIn;
    uint8_t* out;
    uint32_t availOut;
    uint8_t* outBegin;
};

RawInflate::RawInflate() = default;

const char* RawInflate::message() const { return mFault < kFaultCount ? kFaultText[mFault] : nullptr; }

// mBlockType picks the tables, so a fixed block leaves the decoder's own ones alone and needs no
// build.
const Huffman& RawInflate::litCodes() const { return mBlockType == FixedCodes ? fixedCodes().lit : mLitCodes; }
const Huffman& RawInflate::distCodes() const { return mBlockType == FixedCodes ? fixedCodes().dist : mDistCodes; }

// Puts the next byte above the bits already held. It is called only when too few bits are there,
// at most 31, so the byte fits.
bool RawInflate::pull(Io& io) {
    if (io.availIn == 0) return false;
    mBitBuf |= uint64_t{*io.in++} << mBitCount;
    mBitCount += 8;
    --io.availIn;
    ++mTotalIn;
    return true;
}

// Takes bytes one at a time, only as many as the next step needs, as zlib does, so the input
// consumed stops exactly at the end of the stream.
bool RawInflate::need(Io& io, uint32_t bits) {
    // On false, the bytes taken so far stay in the bit buffer. The state can be entered again in
    // the next call and asks only for what is missing.
    while (mBitCount < bits)
        if (!pull(io)) return false;
    return true;
}

// Fault and mode change together, because restore() refuses a state where one is set without the
// other.
void RawInflate::fail(uint8_t fault) {
    mFault = fault;
    mMode = Bad;
}

// mLens holds the literal/length code's lengths and right after them those of the distance code.
// restore() calls this as well, since the tables are not part of a saved state.
bool RawInflate::buildDynamic() {
    // Symbol 256 ends the block; without a code for it the block could not end.
    if (mLens[256] == 0) {
        fail(MissingEndFault);
        return false;
    }
    if (!mLitCodes.build(mLens, mNlen, false)) {
        fail(LitLenSetFault);
        return false;
    }
    if (!mDistCodes.build(mLens + mNlen, mNdist, false)) {
        fail(DistSetFault);
        return false;
    }
    return true;
}

// The source of a match is either earlier output of this call or the window, which holds the
// output of the calls before (checked against its fill by the caller).
uint8_t* RawInflate::copyMatch(uint8_t* out, const uint8_t* outBegin, uint32_t length, uint32_t distance) const {
    // With 10 bytes produced, distance 25 and length 20, the source starts 15 bytes back in the
    // window. Those 15 are copied first, and the other 5 come from the start of this call's
    // output.
    const auto produced = static_cast<size_t>(out - outBegin);
    if (distance > produced) {
        const uint32_t fromWindow = distance - static_cast<uint32_t>(produced);
        const uint32_t take = std::min(length, fromWindow);
        // mTotalOut still has its value from before this call, and an output byte's place in the
        // window is its total offset, masked.
        uint32_t position = static_cast<uint32_t>(mTotalOut - fromWindow) & kWindowMask;
        // The window is circular, so a run that passes its end goes on at index 0.
        const uint32_t first = std::min(take, kWindowSize - position);
        std::memcpy(out, mWindow + position, first);
        std::memcpy(out + first, mWindow, take - first);
        out += take;
        length -= take;
        if (length == 0) return out;
    }
    const uint8_t* from = out - distance;
    if (distance >= length) {
        std::memcpy(out, from, length);
        return out + length;
    }
    if (distance == 1) {
        std::memset(out, *from, length);
        return out + length;
    }
    // Overlapping: every chunk of at most `distance` bytes reads only bytes already written.
    while (length != 0) {
        // Distance 3 and length 8 copy 3, 3 and 2 bytes, which repeats the three-byte pattern.
        const uint32_t chunk = std::min(length, distance);
        std::memcpy(out, from, chunk);
        out += chunk;
        from += chunk;
        length -= chunk;
    }
    return out;
}

// Must run before produced is added to mTotalOut, which is used here as the offset of the call's
// first byte. If a call made more output than the window holds, only the end of it is kept.
void RawInflate::updateWindow(const uint8_t* begin, size_t produced) {
    if (produced == 0) return;
    const auto keep = static_cast<uint32_t>(std::min<size_t>(produced, kWindowSize));
    const uint8_t* from = begin + produced - keep;
    const uint32_t position = static_cast<uint32_t>(mTotalOut + produced - keep) & kWindowMask;
    const uint32_t first = std::min(keep, kWindowSize - position);
    std::memcpy(mWindow + position, from, first);
    std::memcpy(mWindow, from + first, keep - first);
    mWhave = static_cast<uint32_t>(std::min<uint64_t>(kWindowSize, uint64_t{mWhave} + produced));
}

// Literal/length codes with plenty of input and output room: a refill gives at least 57 bits,
// enough for a length, a distance and their extra bits, and 258 bytes always fit.
void RawInflate::fastLoop(Io& io) {
    // Works on local copies of the bit buffer and the Io fields. Each way out of the loop is a
    // break or the loop condition, so the write-back at the end is always reached.
    uint64_t bits = mBitBuf;
    uint32_t held = mBitCount;
    const uint8_t* in = io.in;
    const uint8_t* const inStart = in;
    uint32_t availIn = io.availIn;
    uint8_t* out = io.out;
    uint32_t availOut = io.availOut;
    const Huffman& lit = litCodes();
    const Huffman& dist = distCodes();
    // A refill from an empty bit buffer takes 8 bytes, hence the input limit. No input check is
    // needed inside the loop.
    while (availIn >= 8 && availOut >= 258) {
        while (held <= 56) {
            bits |= uint64_t{*in++} << held;
            held += 8;
            --availIn;
        }
        // The longest case needs 15 + 5 + 15 + 13 = 48 bits, fewer than the 57 a refill leaves, so
        // decode() cannot answer kNeedBits here or for the distance.
        int32_t code = decode(lit, bits, held);
        uint32_t used = static_cast<uint32_t>(code) & 15u;
        uint32_t sym = static_cast<uint32_t>(code) >> 4;
        bits >>= used;
        held -= used;
        if (sym < 256) {
            *out++ = static_cast<uint8_t>(sym);
            --availOut;
            continue;
        }
        if (sym == 256) {
            mMode = Head;
            break;
        }
        if (sym > 285) {
            fail(LitLenCodeFault);
            break;
        }
        uint32_t extra = kLenExtra[sym - 257];
        // For symbol 266 the base is 13, so an extra bit of 1 gives length 14.
        const uint32_t length = kLenBase[sym - 257] + static_cast<uint32_t>(bits & ((1u << extra) - 1));
        bits >>= extra;
        held -= extra;
        code = decode(dist, bits, held);
        used = static_cast<uint32_t>(code) & 15u;
        sym = static_cast<uint32_t>(code) >> 4;
        bits >>= used;
        held -= used;
        if (sym >= 30) {
            fail(DistCodeFault);
            break;
        }
        extra = kDistExtra[sym];
        const uint32_t distance = kDistBase[sym] + static_cast<uint32_t>(bits & ((1u << extra) - 1));
        bits >>= extra;
        held -= extra;
        const auto produced = static_cast<size_t>(out - io.outBegin);
        // The part of the distance that reaches behind this call's output must lie in the filled
        // part of the window.
        if (distance > produced && distance - produced > mWhave) {
            fail(TooFarBackFault);
            break;
        }
        out = copyMatch(out, io.outBegin, length, distance);
        availOut -= length;
    }
    // Whole bytes this loop took but did not use go back to the input.
    const auto back = std::min<uint32_t>(held >> 3, static_cast<uint32_t>(in - inStart));
    in -= back;
    // With 21 bits held, 2 bytes go back and 5 bits stay. Bits held on entry may come from an
    // earlier call's buffer, so no more is returned than this loop took.
    availIn += back;
    held -= back * 8;
    // The returned bytes must leave the bit buffer as well: pull() ORs new bytes in above
    // mBitCount, and restore() demands zeros there.
    bits = held == 0 ? 0 : bits & ((uint64_t{1} << held) - 1);
    mTotalIn += static_cast<uint64_t>(in - inStart);
    mBitBuf = bits;
    mBitCount = held;
    io.in = in;
    io.availIn = availIn;
    io.out = out;
    io.availOut = availOut;
}

// Runs until the input or the output room is used up, the stream ends or a fault occurs, then
// moves the caller's pointers and counts on. The results are zlib's codes.
int32_t RawInflate::inflate(const uint8_t*& in, uint32_t& availIn, uint8_t*& out, uint32_t& availOut, int32_t flush) {
    if (out == nullptr || (in == nullptr && availIn != 0)) return Z_STREAM_ERROR;
    Io io{in, availIn, out, availOut, out};
    int32_t result = Z_OK;
    bool running = true;
    while (running) {
        switch (mMode) {
        case Head:
            // mLast belongs to the block just finished. After the final one, the padding up to the
            // byte boundary is dropped so that the stream ends on a whole byte.
            if (mLast != 0) {
                drop(mBitCount & 7);
                mMode = Done;
                break;
            }
            if (!need(io, 3)) {
                running = false;
                break;
            }
            mLast = static_cast<uint8_t>(peek(1));
            // Bit 0 marks the last block and the next two bits give the type: 101 is 5, so last is
            // 1 and 5 >> 1 = 2, a block with its own tables.
            switch (peek(3) >> 1) {
            case 0:
                drop(3);
                // The lengths of a stored block start at the next byte boundary.
                drop(mBitCount & 7);
                mBlockType = NoCodes;
                mMode = Stored;
                break;
            case 1:
                drop(3);
                mBlockType = FixedCodes;
                mMode = Len;
                break;
            case 2:
                drop(3);
                mMode = Table;
                break;
            default: drop(3); fail(BlockTypeFault);
            }
            break;
        case Stored: {
            if (!need(io, 32)) {
                running = false;
                break;
            }
            const uint32_t length = peek(16);
            const uint32_t complement = peek(32) >> 16;
            // The length is followed by its one's complement: length 5 comes with 0xFFFA.
            if (length != (~complement & 0xFFFF)) {
                fail(StoredLengthsFault);
                break;
            }
            drop(32);
            mStoredLeft = length;
            mMode = Copy;
            break;
        }
        case Copy: {
            // Whole bytes still in the bit buffer come first.
            while (mStoredLeft != 0 && mBitCount >= 8 && io.availOut != 0) {
                *io.out++ = static_cast<uint8_t>(peek(8));
                drop(8);
                --io.availOut;
                --mStoredLeft;
            }
            if (mStoredLeft == 0) {
                mMode = Head;
                break;
            }
            // Either the bit buffer has no whole byte left or the output is full. In the second
            // case n is 0, so bytes are not copied from the input ahead of buffered ones.
            const uint32_t n = std::min({mStoredLeft, io.availIn, io.availOut});
            if (n == 0) {
                running = false;
                break;
            }
            std::memcpy(io.out, io.in, n);
            io.out += n;
            io.in += n;
            io.availOut -= n;
            io.availIn -= n;
            mTotalIn += n;
            mStoredLeft -= n;
            break;
        }
        case Table:
            if (!need(io, 14)) {
                running = false;
                break;
            }
            mNlen = peek(5) + 257;
            mNdist = (peek(10) >> 5) + 1;
            mNcode = (peek(14) >> 10) + 4;
            drop(14);
            // The 5-bit fields can give up to 288 and 32, but the last two values of each have no
            // meaning in deflate.
            if (mNlen > 286 || mNdist > 30) {
                fail(TooManySymbolsFault);
                break;
            }
            std::fill(std::begin(mClens), std::end(mClens), uint8_t{0});
            mHave = 0;
            mMode = LenLens;
            break;
        case LenLens:
            while (mHave < mNcode) {
                // This break leaves only the inner loop; the comparison of mHave with mNcode after
                // it tells a lack of input from a finished list. mHave is a member, so the next
                // call goes on with the same entry.
                if (!need(io, 3)) break;
                mClens[kOrder[mHave++]] = static_cast<uint8_t>(peek(3));
                drop(3);
            }
            if (mHave < mNcode) {
                running = false;
                break;
            }
            while (mHave < 19) mClens[kOrder[mHave++]] = 0;
            if (!mCodeCodes.build(mClens, 19, true)) {
                fail(CodeLengthsSetFault);
                break;
            }
            mHave = 0;
            mMode = CodeLens;
            break;
        case CodeLens: {
            const uint32_t total = mNlen + mNdist;
            // Ends when all lengths are read, when the input runs out or on a fault. The tests
            // after the loop look at mMode first to tell a fault from a lack of input.
            while (mHave < total && mMode == CodeLens) {
                int32_t code;
                if (mCodeCodes.maxLength == 0) {
                    // An empty length code reads every length as 0 from one bit, as zlib's does.
                    code = 1;
                } else {
                    code = decode(mCodeCodes, mBitBuf, mBitCount);
                    if (code == kNeedBits) {
                        if (!pull(io)) break;
                        continue;
                    }
                }
                const uint32_t used = static_cast<uint32_t>(code) & 15u;
                const uint32_t sym = static_cast<uint32_t>(code) >> 4;
                if (sym < 16) {
                    if (!need(io, used)) break;
                    drop(used);
                    mLens[mHave++] = static_cast<uint8_t>(sym);
                    continue;
                }
                const uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                // Bits for the symbol and its extra field are asked for together, before any are
                // dropped. If they are not all there, the symbol stays in the bit buffer and is
                // decoded again in the next call; dropping it first would lose it.
                if (!need(io, used + extra)) break;
                drop(used);
                uint8_t value = 0;
                uint32_t repeat;
                // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and
                // 18 gives 11 to 138 zeros. With nothing read yet there is no length to repeat.
                if (sym == 16) {
                    if (mHave == 0) {
                        fail(BitLengthRepeatFault);
                        break;
                    }
                    value = mLens[mHave - 1];
                    repeat = 3 + peek(2);
                } else {
                    repeat = (sym == 17 ? 3 : 11) + peek(extra);
                }
                drop(extra);
                // A repeat may run from the literal/length list into the distance list, but not
                // past both: at 280 of 290 lengths, a repeat of 11 is refused.
                if (mHave + repeat > total) {
                    fail(BitLengthRepeatFault);
                    break;
                }
                while (repeat-- != 0) mLens[mHave++] = value;
            }
            if (mMode != CodeLens) break;
            if (mHave < total) {
                running = false;
                break;
            }
            if (buildDynamic()) {
                mBlockType = DynamicCodes;
                mMode = Len;
            }
            break;
        }
        case Len: {
            // The bytes fastLoop gives back can meet this condition again, and it is then entered
            // anew. Each entry decodes at least one symbol, so this cannot go on without progress.
            if (io.availIn >= 8 && io.availOut >= 258) {
                fastLoop(io);
                break;
            }
            const int32_t code = decode(litCodes(), mBitBuf, mBitCount);
            // Takes a single byte and lets the state run again, so that no byte past the deciding
            // one is used up.
            if (code == kNeedBits) {
                if (!pull(io)) running = false;
                break;
            }
            drop(static_cast<uint32_t>(code) & 15u);
            const uint32_t sym = static_cast<uint32_t>(code) >> 4;
            if (sym < 256) {
                // mLength holds the literal itself until Lit finds room for it.
                mLength = sym;
                mMode = Lit;
            } else if (sym == 256) {
                mMode = Head;
            } else if (sym > 285) {
                fail(LitLenCodeFault);
            } else {
                mLength = kLenBase[sym - 257];
                mExtra = kLenExtra[sym - 257];
                mMode = LenExt;
            }
            break;
        }
        case LenExt:
            // Symbols without extra bits pass straight through, as need() is true for 0 bits.
            if (!need(io, mExtra)) {
                running = false;
                break;
            }
            mLength += peek(mExtra);
            drop(mExtra);
            mMode = Dist;
            break;
        case Dist: {
            const int32_t code = decode(distCodes(), mBitBuf, mBitCount);
            if (code == kNeedBits) {
                if (!pull(io)) running = false;
                break;
            }
            drop(static_cast<uint32_t>(code) & 15u);
            const uint32_t sym = static_cast<uint32_t>(code) >> 4;
            if (sym >= 30) {
                fail(DistCodeFault);
                break;
            }
            mDist = kDistBase[sym];
            mExtra = kDistExtra[sym];
            mMode = DistExt;
            break;
        }
        case DistExt:
            if (!need(io, mExtra)) {
                running = false;
                break;
            }
            mDist += peek(mExtra);
            drop(mExtra);
            mMode = Match;
            break;
        case Match: {
            if (io.availOut == 0) {
                running = false;
                break;
            }
            const auto produced = static_cast<size_t>(io.out - io.outBegin);
            // With distance 100, 40 bytes produced and 50 in the window, 60 bytes would have to
            // come from the window, so it is a fault.
            if (mDist > produced && mDist - produced > mWhave) {
                fail(TooFarBackFault);
                break;
            }
            // A match longer than the output room is split. The rest keeps the same distance,
            // because the source moves on with the output, and the next call finds the first part
            // in the window.
            const uint32_t n = std::min(mLength, io.availOut);
            io.out = copyMatch(io.out, io.outBegin, n, mDist);
            io.availOut -= n;
            mLength -= n;
            if (mLength == 0) mMode = Len;
            break;
        }
        case Lit:
            if (io.availOut == 0) {
                running = false;
                break;
            }
            *io.out++ = static_cast<uint8_t>(mLength);
            --io.availOut;
            mMode = Len;
            break;
        // The mode does not change here, so further calls report the end again.
        case Done:
            result = Z_STREAM_END;
            running = false;
            break;
        default:
            result = Z_DATA_ERROR;
            running = false;
            break;
        }
    }
    const auto produced = static_cast<size_t>(io.out - io.outBegin);
    // The window is kept up to date even after a fault, so a saved state always passes its checks.
    updateWindow(io.outBegin, produced);
    mTotalOut += produced;
    // Taking input counts as progress even without output, as the bits are kept for the next call.
    const bool progress = produced != 0 || io.availIn != availIn;
    in = io.in;
    availIn = io.availIn;
    out = io.out;
    availOut = io.availOut;
    // Z_BUF_ERROR leaves the mode as it is, so decoding can go on with more input or room. Under
    // Z_FINISH it is the answer to any call that stops short of the stream's end.
    if ((!progress || flush == Z_FINISH) && result == Z_OK) result = Z_BUF_ERROR;
    return result;
}

// Writes the fields in a fixed order that restore() reads back: 373 bytes, then the window, so the
// target needs room for both. The Huffman tables are left out because the code lengths rebuild
// them, and the two totals because restore() gets them from its caller.
void RawInflate::serialize(uint8_t* to) const {
    *to++ = mMode;
    *to++ = mFault;
    *to++ = mLast;
    *to++ = mBlockType;
    put64(to, mBitBuf);
    *to++ = static_cast<uint8_t>(mBitCount);
    put16(to, mStoredLeft);
    put16(to, mNlen);
    *to++ = static_cast<uint8_t>(mNdist);
    *to++ = static_cast<uint8_t>(mNcode);
    put16(to, mHave);
    to = std::copy(std::begin(mClens), std::end(mClens), to);
    to = std::copy(std::begin(mLens), std::end(mLens), to);
    put16(to, mLength);
    *to++ = static_cast<uint8_t>(mExtra);
    put16(to, mDist);
    put32(to, static_cast<uint32_t>(mTotalOut) & kWindowMask);
    put32(to, mWhave);
    std::copy(std::begin(mWindow), std::end(mWindow), to);
}

// Reads into a fresh object and assigns it only once all checks have passed, so a refused state
// leaves this decoder as it was. The checks matter because inflate() uses these values as indexes
// and copy lengths without testing them again.
bool RawInflate::restore(const uint8_t* from, uint64_t totalIn, uint64_t totalOut) {
    RawInflate s;
    s.mTotalIn = totalIn;
    s.mTotalOut = totalOut;
    s.mMode = *from++;
    s.mFault = *from++;
    s.mLast = *from++;
    s.mBlockType = *from++;
    s.mBitBuf = le64(from);
    from += 8;
    s.mBitCount = *from++;
    s.mStoredLeft = le16(from);
    from += 2;
    s.mNlen = le16(from);
    from += 2;
    s.mNdist = *from++;
    s.mNcode = *from++;
    s.mHave = le16(from);
    from += 2;
    std::copy(from, from + 19, s.mClens);
    from += 19;
    std::copy(from, from + 320, s.mLens);
    from += 320;
    s.mLength = le16(from);
    from += 2;
    s.mExtra = *from++;
    s.mDist = le16(from);
    from += 2;
    const uint32_t windowPosition = le32(from);
    from += 4;
    s.mWhave = le32(from);
    from += 4;
    std::copy(from, from + kWindowSize, s.mWindow);

    if (s.mMode >= kModeCount || s.mFault >= kFaultCount || (s.mMode == Bad) != (s.mFault != NoFault)) return false;
    if (s.mLast > 1 || s.mBlockType > DynamicCodes) return false;
    // A count of 64 or more would make the shift undefined, so it is tested first. The bits held
    // cannot outnumber those of the input read so far.
    if (s.mBitCount > 63 || (s.mBitBuf >> s.mBitCount) != 0 || s.mBitCount > totalIn * 8) return false;
    // Fill and position both follow from totalOut, so the saved values serve as a cross-check that
    // state and totals belong together.
    if (s.mWhave != std::min<uint64_t>(totalOut, kWindowSize) || windowPosition != (totalOut & kWindowMask))
        return false;
    // Code length lengths are 3-bit values and the others go up to 15; build() uses them as
    // indexes into count.
    if (std::any_of(std::begin(s.mClens), std::end(s.mClens), [](uint8_t v) { return v > 7; }) ||
        std::any_of(std::begin(s.mLens), std::end(s.mLens), [](uint8_t v) { return v > 15; }))
        return false;
    const bool counts =
            s.mNlen >= 257 && s.mNlen <= 286 && s.mNdist >= 1 && s.mNdist <= 30 && s.mNcode >= 4 && s.mNcode <= 19;
    switch (s.mMode) {
    case Stored:
        // Stored starts at a byte boundary and takes whole bytes, and with 32 bits it would have
        // moved on.
        if (s.mBitCount % 8 != 0 || s.mBitCount >= 32) return false;
        break;
    case LenLens:
        if (!counts || s.mHave > s.mNcode) return false;
        break;
    case CodeLens:
        // Decoding goes on in the middle of the list, so the code length table is needed again and
        // is rebuilt from mClens.
        if (!counts || s.mHave > s.mNlen + s.mNdist || !s.mCodeCodes.build(s.mClens, 19, true)) return false;
        break;
    case Len:
    case LenExt:
    case Dist:
    case DistExt:
    case Match:
    case Lit:
        if (s.mBlockType == NoCodes) return false;
        // The block's data is being decoded, so all its lengths must have been read and must give
        // valid tables.
        if (s.mBlockType == DynamicCodes && (!counts || s.mHave != s.mNlen + s.mNdist || !s.buildDynamic()))
            return false;
        break;
    default: break;
    }
    switch (s.mMode) {
    case LenExt:
        // Base plus the largest extra value may reach 258 at most: 227 with 5 extra bits gives 227
        // + 31 = 258.
        if (s.mLength < 3 || s.mExtra > 5 || s.mLength + (1u << s.mExtra) - 1 > 258) return false;
        break;
    case Dist:
        if (s.mLength < 3 || s.mLength > 258) return false;
        break;
    case DistExt:
        if (s.mLength < 3 || s.mLength > 258 || s.mDist < 1 || s.mExtra > 13 ||
            s.mDist + (1u << s.mExtra) - 1 > kWindowSize)
            return false;
        break;
    case Match:
        // The next call starts with no output of its own, so the whole distance has to lie in the
        // window.
        if (s.mLength < 1 || s.mLength > 258 || s.mDist < 1 || s.mDist > s.mWhave) return false;
        break;
    case Lit:
        // In this state mLength is a literal byte and not a match length.
        if (s.mLength > 255) return false;
        break;
    default: break;
    }
    *this = s;
    return true;
}

}  // namespace vel::archive::detail
