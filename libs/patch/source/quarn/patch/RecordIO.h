// Reading and writing a record as one chain of little-endian transfers: the first failure stops
// every later one, and the chain's result is the flag at its end.
#pragma once

#include <quarn/io/Stream.h>
#include <quarn/patch/PatchAllocator.h>

#include <cstdint>

namespace Quarn::Patch {

class RecordReader {
public:
    explicit RecordReader(IO::IStream* stream) : mpStream(stream) {}

    bool Good() const { return mGood; }
    // Bytes between the position and the end; 0 when unknown.
    uint64_t Remaining() const;

    RecordReader& Bytes(void* data, uint64_t size);
    RecordReader& U32(uint32_t& value);
    RecordReader& U64(uint64_t& value);
    RecordReader& I64(int64_t& value);
    // A u32 length, then the bytes. A length beyond the rest of the stream fails before the
    // string grows.
    RecordReader& Str(String& value);
    // Marks the chain failed (a check of the caller's).
    RecordReader& Require(bool condition);

private:
    IO::IStream* mpStream;
    bool mGood = true;
};

class RecordWriter {
public:
    explicit RecordWriter(IO::IStream* stream) : mpStream(stream) {}

    bool Good() const { return mGood; }

    RecordWriter& Bytes(const void* data, uint64_t size);
    RecordWriter& U32(uint32_t value);
    RecordWriter& U64(uint64_t value);
    RecordWriter& I64(int64_t value) { return U64(static_cast<uint64_t>(value)); }
    RecordWriter& Str(const String& value);

private:
    IO::IStream* mpStream;
    bool mGood = true;
};

// Small helpers of the stored forms.
struct Digest16 {
    uint8_t mBytes[16];
};
inline void ClearDigest(Digest16& d) {
    for (auto& b : d.mBytes) b = 0;
}
bool EqualDigests(const Digest16& a, const Digest16& b);
inline void ClearU64(uint64_t& v) { v = 0; }
inline bool EqualU64(uint64_t a, uint64_t b) { return a == b; }

}  // namespace Quarn::Patch
