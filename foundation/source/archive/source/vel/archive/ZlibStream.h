#pragma once

// Inflate and deflate over zlib: whole buffers to and from raw deflate data (as stored in zip
// entries), and a push-style inflater that hands its output to a sink in 64 KiB blocks.

#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vel::archive {

enum class CompressionFormat : int32_t { Zlib = 0, Gzip = 1, RawDeflate = 2 };

// 15, 31 or -15; any other value asserts and gives 15.
int32_t getWindowBits(CompressionFormat format);

// Raw deflate data to bytes; empty on failure (logged). Input after the stream's end is ignored.
// With a limit (the member's declared size) more output than that fails instead of growing on.
std::vector<uint8_t> unpackHeaderlessZip(const uint8_t* data, size_t size, std::optional<uint64_t> limit = {});
std::vector<uint8_t> packHeaderlessZip(const uint8_t* data, size_t size);

// Called once per output block; an error aborts the stream's write or finish with that text.
using ZlibSink = std::function<Result<void, std::string>(std::span<const uint8_t>)>;

// Owned by one thread at a time. zlib's state points back into the stream, so it neither copies
// nor moves.
class ZlibStream {
public:
    static constexpr size_t kBlockSize = 65536;

    // A strict stream refuses input after the end of the compressed data.
    ZlibStream(CompressionFormat format, ZlibSink sink, bool strict);
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // The sink sees only full blocks here.
    Result<void, std::string> write(const uint8_t* data, size_t size);
    // Hands the last, possibly empty, block; fails unless the compressed data ended.
    Result<void, std::string> finish();

private:
    struct State;

    Result<void, std::string> pump(int32_t flush);

    ZlibSink mSink;
    std::unique_ptr<State> mState;
    std::unique_ptr<uint8_t[]> mBuffer;  // kBlockSize bytes, not zeroed: zlib writes before the sink reads
    int32_t mStatus = 0;
    int32_t mStrict = 0;
};

}  // namespace vel::archive
