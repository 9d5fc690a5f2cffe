/*
 * Inflates a stream in caller-sized steps, running the zlib and gzip formats through a z_stream
 * and raw deflate through detail::RawInflate, whose state can also be kept in a two-slot file.
 * start sets the input, then repeated decompress calls work through it, each leaving its result in
 * mStatus, which decides whether the next call does any work. save and load share mSlotOffset, the
 * slot the next save writes, and readRecord checks a record before handing it to the decoder.
 */
#include <vel/archive/ResumableInflater.h>
#include <vel/archive/detail/LittleEndian.h>
#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/assert/Assert.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vel::archive {

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// The last twelve bytes are the CRC-32 and the low halves of both totals. The checksum covers
// everything before this offset, so readRecord compares the two trailing copies on their own.
constexpr size_t kCrcAt = ResumableInflater::kRecordSize - 12;

// Shifting rather than copying memory keeps the file little-endian on every host: 0x01020304 is
// stored as 04 03 02 01.
void put32(uint8_t* to, uint32_t v) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* to, uint64_t v) {
    put32(to, static_cast<uint32_t>(v));
    put32(to + 4, static_cast<uint32_t>(v >> 32));
}

// Some streams answer a seek to where they already are with false; the position decides.
bool seekTo(Quarn::IO::IStream& stream, uint64_t offset) {
    stream.SetPosition(static_cast<int64_t>(offset), Quarn::IO::kPositionBegin);
    return stream.GetPosition(Quarn::IO::kPositionBegin) == static_cast<int64_t>(offset);
}

}  // namespace

// The empty braces leave zalloc, zfree and opaque null, which makes zlib use its own allocator.
// The object must stay at one address, because zlib's internal state points back to its z_stream.
struct ResumableInflater::Zlib {
    z_stream strm{};
};

ResumableInflater::ResumableInflater() : ResumableInflater(CompressionFormat::RawDeflate) {}

ResumableInflater::ResumableInflater(CompressionFormat format) : mFormat(static_cast<int32_t>(format)) {
    switch (format) {
    case CompressionFormat::RawDeflate: mRaw = std::make_unique<detail::RawInflate>(); break;
    case CompressionFormat::Zlib:
    case CompressionFormat::Gzip:
        mZlib = std::make_unique<Zlib>();
        mStatus = inflateInit2(&mZlib->strm, getWindowBits(format));
        // Without the reset the destructor would call inflateEnd on a stream that was never set
        // up. The negative mStatus stays and makes decompress return before it needs a decoder.
        if (mStatus != Z_OK) mZlib.reset();
        break;
    default: mStatus = Z_STREAM_ERROR;
    }
}

ResumableInflater::~ResumableInflater() {
    if (mZlib) inflateEnd(&mZlib->strm);
}

// Replaces the previous input, so bytes of it not yet consumed are dropped. A failure already held
// in mStatus is not cleared. The largest accepted size is 4294967294 bytes, since the test also
// excludes the 32-bit maximum itself.
void ResumableInflater::start(const uint8_t* data, size_t size) {
    if (size >= kMax32) {
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal,
                                         "inputBuffer.size() < std::numeric_limits<u32>::max()", "", __LINE__, "start",
                                         0, "zlib cannot read buffers greater than 4gb at a time.");
        // A cut input would silently lose data; the stream fails instead.
        mStatus = Z_STREAM_ERROR;
        data = nullptr;
        size = 0;
    }
    mNextIn = data;
    mAvailIn = static_cast<uint32_t>(size);
    if (mZlib) {
        mZlib->strm.next_in = const_cast<Bytef*>(data);
        mZlib->strm.avail_in = static_cast<uInt>(size);
    }
}

DecompressResult ResumableInflater::decompress(uint8_t* out, size_t size, int32_t flush) {
    const auto remaining = [this] { return mZlib ? static_cast<uint32_t>(mZlib->strm.avail_in) : mAvailIn; };
    // Z_BUF_ERROR only says that no progress was possible, so a later call with more input or more
    // room may go on.
    if (mStatus < 0 && mStatus != Z_BUF_ERROR) return {remaining(), mStatus, 0};
    if (size >= kMax32) {
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal,
                                         "outputBuffer.size() < std::numeric_limits<u32>::max()", "", __LINE__,
                                         "decompress", 0, "zlib cannot write to buffers greater than 4gb at a time.");
        mStatus = Z_STREAM_ERROR;
        return {remaining(), mStatus, 0};
    }
    if (size == 0) {
        mStatus = Z_BUF_ERROR;
        return {remaining(), mStatus, 0};
    }
    auto left = static_cast<uint32_t>(size);
    int32_t result;
    if (mRaw) {
        uint8_t* next = out;
        result = mRaw->inflate(mNextIn, mAvailIn, next, left, flush);
    } else {
        mZlib->strm.next_out = out;
        mZlib->strm.avail_out = left;
        result = inflate(&mZlib->strm, flush);
        left = mZlib->strm.avail_out;
    }
    // Z_NEED_DICT is positive and no dictionary can be supplied here. As a negative status it
    // stops later calls and counts in isError.
    if (result == Z_NEED_DICT) result = Z_DATA_ERROR;
    mStatus = result;
    return {remaining(), result, size - left};
}

// The totals wrap at 4 GiB: after 5 GiB of output the second number reads as 1 GiB.
std::pair<uint32_t, uint32_t> ResumableInflater::progress() const {
    if (mRaw) return {static_cast<uint32_t>(mRaw->totalIn()), static_cast<uint32_t>(mRaw->totalOut())};
    if (mZlib) return {static_cast<uint32_t>(mZlib->strm.total_in), static_cast<uint32_t>(mZlib->strm.total_out)};
    return {0, 0};
}

std::string ResumableInflater::message() const {
    const char* text = mRaw ? mRaw->message() : mZlib ? mZlib->strm.msg : nullptr;
    return text != nullptr ? text : "(null)";
}

bool ResumableInflater::save(Quarn::IO::IStream& stream) {
    if (!mRaw) return false;
    if (mRaw->totalIn() == 0)
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "mZStream.total_in > 0", "", __LINE__,
                                         "writeoutSerialize", 0, "Serialized a zstream state without progress");

    uint8_t header[8];
    put64(header, mSlotOffset);
    if (!seekTo(stream, 0) || !stream.Write(header, sizeof header)) return false;

    std::string record(kRecordSize, '\0');
    auto* at = reinterpret_cast<uint8_t*>(record.data());
    std::memcpy(at, kRecordText, kRecordTextSize);
    put64(at + kRecordTextSize, mRaw->totalIn());
    put64(at + kRecordTextSize + 8, mRaw->totalOut());
    mRaw->serialize(at + kRecordTextSize + 16);
    put32(at + kCrcAt, static_cast<uint32_t>(crc32(0, at, static_cast<uInt>(kCrcAt))));
    put32(at + kCrcAt + 4, static_cast<uint32_t>(mRaw->totalIn()));
    put32(at + kCrcAt + 8, static_cast<uint32_t>(mRaw->totalOut()));
    // If this write fails, mSlotOffset stays as it is, so a retry goes to the same slot and not
    // over the record in the other one.
    if (!seekTo(stream, mSlotOffset) || !stream.Write(record.data(), record.size())) return false;

    mSlotOffset = mSlotOffset == kSlotA ? kSlotB : kSlotA;
    return true;
}

// Z_VERSION_ERROR means the record text is absent, -1 that the text is there but a later check
// fails. The length is tested before the fixed offsets are read, and restore comes last, so a
// record with a bad checksum or differing totals never reaches the decoder.
int32_t ResumableInflater::readRecord(const std::string& file, uint64_t offset) {
    if (offset > file.size()) return Z_VERSION_ERROR;
    const auto* at = reinterpret_cast<const uint8_t*>(file.data()) + offset;
    const uint64_t have = file.size() - offset;
    if (have < kRecordTextSize || std::memcmp(at, kRecordText, kRecordTextSize) != 0) return Z_VERSION_ERROR;
    if (have < kRecordSize) return -1;
    if (detail::le32(at + kCrcAt) != static_cast<uint32_t>(crc32(0, at, static_cast<uInt>(kCrcAt)))) return -1;
    const uint64_t totalIn = detail::le64(at + kRecordTextSize);
    const uint64_t totalOut = detail::le64(at + kRecordTextSize + 8);
    if (detail::le32(at + kCrcAt + 4) != static_cast<uint32_t>(totalIn) ||
        detail::le32(at + kCrcAt + 8) != static_cast<uint32_t>(totalOut))
        return -1;
    if (!mRaw->restore(at + kRecordTextSize + 16, totalIn, totalOut)) return -1;
    return 0;
}

int32_t ResumableInflater::load(Quarn::IO::IStream& stream) {
    if (!mRaw) return Z_STREAM_ERROR;
    const uint64_t size = stream.GetSize();
    const uint64_t n = size == Quarn::IO::kSizeError ? 0 : std::min<uint64_t>(size, kMaxFileSize);
    if (n == 0) return 0;
    std::string file(static_cast<size_t>(n), '\0');
    uint64_t got = 0;
    if (seekTo(stream, 0)) got = stream.Read(file.data(), n);
    // After a short read the string shrinks to what arrived, so that readRecord's length checks
    // reject a cut record instead of looking at zero filler.
    file.resize(got == Quarn::IO::kSizeError ? 0 : static_cast<size_t>(std::min(got, n)));

    foundation::QuarnIOStringStream text(&file);
    uint8_t header[8] = {};
    const bool haveHeader = text.Read(header, sizeof header) == sizeof header;
    const uint64_t named = detail::le64(header);
    // A header naming neither slot counts as a damaged first record; slot A is then tried.
    const bool valid = haveHeader && (named == kSlotA || named == kSlotB);
    int32_t result = valid ? readRecord(file, named) : -1;
    uint64_t loaded = named;
    if (result != 0) {
        loaded = named == kSlotA ? kSlotB : kSlotA;
        result = readRecord(file, loaded);
    }
    if (result == 0) mSlotOffset = valid ? named : (loaded == kSlotA ? kSlotB : kSlotA);
    return result;
}

}  // namespace vel::archive
