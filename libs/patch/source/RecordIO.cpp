/*
 * Moves a record's fields between memory and a stream in little-endian order, with a flag in
 * reader and writer that, once false, turns later transfers into no-ops. The byte and unsigned
 * integer calls touch the stream; strings and signed values are composed from them and so share
 * that flag. Nothing stored marks a field's type, so a record has to be read in the order it was
 * written.
 */
#include <quarn/patch/RecordIO.h>

#include <quarn/io/StreamUtil.h>

#include <cstring>

namespace Quarn::Patch {

uint64_t RecordReader::Remaining() const {
    if (!mpStream) return 0;
    const IO::size_type size = mpStream->GetSize();
    const int64_t position = mpStream->GetPosition(IO::kPositionBegin);
    // A position past the end counts as nothing left, which keeps the unsigned subtraction below
    // from wrapping.
    if (size == IO::kSizeError || position < 0 || static_cast<uint64_t>(position) > size) return 0;
    return size - static_cast<uint64_t>(position);
}

RecordReader& RecordReader::Bytes(void* data, uint64_t size) {
    if (mGood) mGood = size == 0 || IO::ReadUint8(mpStream, static_cast<uint8_t*>(data), size);
    return *this;
}

RecordReader& RecordReader::U32(uint32_t& value) {
    if (mGood) mGood = IO::ReadUint32(mpStream, value, IO::kByteOrderLittle);
    return *this;
}

RecordReader& RecordReader::U64(uint64_t& value) {
    if (mGood) mGood = IO::ReadUint64(mpStream, value, IO::kByteOrderLittle);
    return *this;
}

RecordReader& RecordReader::I64(int64_t& value) {
    // Read through a local so that the caller's value stays unchanged on failure.
    uint64_t v = 0;
    U64(v);
    if (mGood) value = static_cast<int64_t>(v);
    return *this;
}

RecordReader& RecordReader::Str(String& value) {
    uint32_t length = 0;
    U32(length);
    // With an unknown stream size Remaining gives 0, so a non-empty string fails here while an
    // empty one (0 > 0 is false) passes.
    if (mGood && length > Remaining()) mGood = false;
    if (mGood) {
        value.resize(length);
        Bytes(value.data(), length);
    }
    return *this;
}

RecordReader& RecordReader::Require(bool condition) {
    if (mGood) mGood = condition;
    return *this;
}

RecordWriter& RecordWriter::Bytes(const void* data, uint64_t size) {
    if (mGood) mGood = size == 0 || IO::WriteUint8(mpStream, static_cast<const uint8_t*>(data), size);
    return *this;
}

RecordWriter& RecordWriter::U32(uint32_t value) {
    if (mGood) mGood = IO::WriteUint32(mpStream, value, IO::kByteOrderLittle);
    return *this;
}

RecordWriter& RecordWriter::U64(uint64_t value) {
    if (mGood) mGood = IO::WriteUint64(mpStream, value, IO::kByteOrderLittle);
    return *this;
}

RecordWriter& RecordWriter::Str(const String& value) {
    U32(static_cast<uint32_t>(value.size()));
    return Bytes(value.data(), value.size());
}

bool EqualDigests(const Digest16& a, const Digest16& b) { return std::memcmp(a.mBytes, b.mBytes, 16) == 0; }

}  // namespace Quarn::Patch
