/*
 * Wraps zlib in two ways: whole-buffer functions that grow a vector until the stream ends, and
 * ZlibStream, which takes input piece by piece and pushes output to a sink. In ZlibStream, write()
 * and finish() both go through pump(), which runs inflate into one fixed buffer and empties it
 * into the sink. mStatus keeps zlib's last result between calls, so a failed stream goes on
 * failing and an ended one is recognised. finish() has to follow the last write(), or the output
 * still in the buffer is lost.
 */
#include <vel/archive/ZlibStream.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace vel::archive {

namespace {

// Output vectors grow by this much per zlib call and are then cut back to what zlib wrote.
constexpr size_t kStep = 16384;
// zlib counts input in 32 bits: larger buffers go in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

Err<std::string> inflateFailed(int32_t result) { return makeError(fmt::format("zlib inflate failed: {}", result)); }

Err<std::string> trailingData() { return makeError(std::string("Unexpected trailing zlib data")); }

// Hands zlib the next piece of the input once it used up the last one.
void refill(z_stream& strm, const uint8_t*& data, size_t& left) {
    // Input zlib still holds must be used up first, since replacing next_in would skip it.
    if (strm.avail_in != 0 || left == 0) return;
    const size_t piece = std::min(left, kMaxPiece);
    strm.next_in = const_cast<Bytef*>(data);
    strm.avail_in = static_cast<uInt>(piece);
    data += piece;
    left -= piece;
}

}  // namespace

// zlib reads the format from this number: 15 is the largest window with a zlib header, 16 more
// selects gzip, and a negative value means raw data with no header or checksum.
int32_t getWindowBits(CompressionFormat format) {
    switch (format) {
    case CompressionFormat::Zlib: return 15;
    case CompressionFormat::Gzip: return 31;
    case CompressionFormat::RawDeflate: return -15;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Invalid compression format {}", static_cast<int32_t>(format));
    return 15;
}

std::vector<uint8_t> unpackHeaderlessZip(const uint8_t* data, size_t size, std::optional<uint64_t> limit) {
    if (data == nullptr || size == 0) {
        VEL_LOG(ERROR, "Cannot unpack nullptr");
        return {};
    }
    z_stream strm{};
    const int init = inflateInit2(&strm, -15);
    if (init != Z_OK)
        foundation::detail::assertFailed(foundation::AssertLevel::Error,
                                         "inflateInit2_((&strm), (-15), \"1.3.1\", (int)sizeof(z_stream)) == 0", "",
                                         __LINE__, __func__, 0, "");
    std::vector<uint8_t> out;
    size_t left = size;
    int result = init == Z_OK ? Z_OK : init;
    // Truncated input ends the loop too: once no input is left and no output comes, inflate
    // returns Z_BUF_ERROR, which the test below treats as failure.
    while (init == Z_OK) {
        refill(strm, data, left);
        const size_t have = out.size();
        out.resize(have + kStep);
        strm.next_out = out.data() + have;
        strm.avail_out = kStep;
        result = inflate(&strm, Z_NO_FLUSH);
        out.resize(have + kStep - strm.avail_out);
        if (result != Z_OK && result != Z_STREAM_END) break;
        // Tested before the end of the stream, so that a stream whose last step passes the limit
        // fails as well. Exactly limit bytes are accepted, and the vector outgrows the limit by at
        // most one step of 16384 bytes.
        if (limit && out.size() > *limit) {
            VEL_LOG(ERROR, "Unpacked stream exceeds its limit of {} bytes", *limit);
            inflateEnd(&strm);
            return {};
        }
        if (result == Z_STREAM_END) break;
    }
    if (result != Z_OK && result != Z_STREAM_END) {
        VEL_LOG(ERROR, "Failed to unpack stream {}", result);
        // Bytes decoded before the error are dropped, so a caller does not get part of a member.
        out.clear();
    }
    inflateEnd(&strm);
    out.shrink_to_fit();
    return out;
}

std::vector<uint8_t> packHeaderlessZip(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        VEL_LOG(ERROR, "Cannot pack nullptr");
        return {};
    }
    z_stream strm{};
    const int init = deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    if (init != Z_OK)
        foundation::detail::assertFailed(
                foundation::AssertLevel::Error,
                "deflateInit2_((&strm),((-1)),(8),(-15),(9), (0), \"1.3.1\", (int)sizeof(z_stream)) == 0", "", __LINE__,
                __func__, 0, "");
    std::vector<uint8_t> out;
    size_t left = size;
    int result = init;
    while (init == Z_OK) {
        refill(strm, data, left);
        const size_t have = out.size();
        out.resize(have + kStep);
        strm.next_out = out.data() + have;
        strm.avail_out = kStep;
        // Finish only once zlib holds the last piece of the input.
        result = deflate(&strm, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.resize(have + kStep - strm.avail_out);
        if (result != Z_OK && result != Z_STREAM_END) break;
        if (result == Z_STREAM_END) break;
    }
    deflateEnd(&strm);
    if (result != Z_STREAM_END) {
        VEL_LOG(ERROR, "Failed to pack stream {}", result);
        return {};
    }
    out.shrink_to_fit();
    return out;
}

// Keeps z_stream, and with it zlib.h, out of the header.
struct ZlibStream::State {
    z_stream strm{};
};

ZlibStream::ZlibStream(CompressionFormat format, ZlibSink sink, bool strict)
    : mSink(std::move(sink)),
      mState(std::make_unique<State>()),
      mBuffer(new uint8_t[kBlockSize]),
      mStrict(strict ? 1 : 0) {
    mState->strm.next_out = mBuffer.get();
    mState->strm.avail_out = static_cast<uInt>(kBlockSize);
    // A constructor cannot return an error, so a failed init stays in mStatus as a negative code
    // and the first pump() reports it.
    mStatus = inflateInit2(&mState->strm, getWindowBits(format));
}

ZlibStream::~ZlibStream() { inflateEnd(&mState->strm); }

// Runs inflate until the input given is used up or the stream ends. Output of less than a full
// block stays in mBuffer over several write() calls, since next_out is reset only after a block is
// handed over.
Result<void, std::string> ZlibStream::pump(int32_t flush) {
    z_stream& strm = mState->strm;
    if (mStatus < 0) return inflateFailed(mStatus);
    for (;;) {
        int result = inflate(&strm, flush);
        // Z_NEED_DICT is positive and would pass the error test below. No dictionary can be
        // supplied here, so it becomes a data error.
        if (result == Z_NEED_DICT) result = Z_DATA_ERROR;
        mStatus = result;
        if (result < 0) return inflateFailed(result);
        // When finishing, the block goes out whatever its size. The buffer is reset before the
        // sink's answer is looked at.
        if (strm.avail_out == 0 || flush == Z_FINISH) {
            auto handed = mSink(std::span<const uint8_t>(mBuffer.get(), kBlockSize - strm.avail_out));
            strm.next_out = mBuffer.get();
            strm.avail_out = static_cast<uInt>(kBlockSize);
            if (handed.isError()) return handed;
        }
        if (result == Z_STREAM_END) {
            // Bytes of the current piece that inflate left unread lie after the end of the stream.
            if (mStrict != 0 && strm.avail_in != 0) return trailingData();
            return makeOk();
        }
        if (result == Z_OK && strm.avail_in == 0) return makeOk();
    }
}

Result<void, std::string> ZlibStream::write(const uint8_t* data, size_t size) {
    if (mStatus == Z_STREAM_END) {
        if (mStrict != 0 && size != 0) return trailingData();
        return makeOk();
    }
    // zlib would answer an empty input with a buffer error that ends the stream for good.
    if (size == 0) {
        if (mStatus < 0) return inflateFailed(mStatus);
        return makeOk();
    }
    z_stream& strm = mState->strm;
    while (size != 0) {
        const size_t piece = std::min(size, kMaxPiece);
        strm.next_in = const_cast<Bytef*>(data);
        strm.avail_in = static_cast<uInt>(piece);
        auto pumped = pump(Z_NO_FLUSH);
        if (pumped.isError()) return pumped;
        data += piece;
        size -= piece;
        // pump() sees only the piece it was given; this catches input in later pieces, which needs
        // a write of more than 1 GiB.
        if (mStatus == Z_STREAM_END && size != 0) {
            if (mStrict != 0) return trailingData();
            return makeOk();
        }
    }
    return makeOk();
}

Result<void, std::string> ZlibStream::finish() {
    z_stream& strm = mState->strm;
    strm.next_in = nullptr;
    strm.avail_in = 0;
    // If the input was cut short, inflate answers Z_FINISH with Z_BUF_ERROR, so pump() fails
    // before the partial block reaches the sink.
    auto pumped = pump(Z_FINISH);
    if (pumped.isError()) return pumped;
    if (mStatus != Z_STREAM_END) return makeError(std::string("Incomplete zlib stream"));
    return makeOk();
}

}  // namespace vel::archive
