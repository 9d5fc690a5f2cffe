#pragma once

// Inflation of "gzip" and "deflate" response bodies. Decoded bytes leave through the output
// callback: in full 64 KiB blocks while decoding and the rest at finish. Used on the request's
// worker thread only.

#include <vel/archive/ZlibStream.h>
#include <vel/foundation/result/Result.h>

#include <cstddef>
#include <functional>
#include <string>

namespace vel::services::tolmHttp {

class ContentDecoder {
public:
    using Output = std::function<void(const char* data, size_t size)>;

    virtual ~ContentDecoder() = default;

    // Failures carry the inflater's text; output already handed on stays delivered.
    virtual vel::Result<void, std::string> decode(const char* data, size_t size) = 0;
    // Hands on the rest; fails when compressed data began but did not end.
    virtual vel::Result<void, std::string> finish() = 0;

    // Empty until the owner sets it.
    Output output;
};

class ZlibDecoder final : public ContentDecoder {
public:
    // Bytes after the end of the compressed data are ignored.
    explicit ZlibDecoder(vel::archive::CompressionFormat format);

    vel::Result<void, std::string> decode(const char* data, size_t size) override;
    vel::Result<void, std::string> finish() override;

private:
    vel::archive::ZlibStream mStream;
    bool mFed = false;
};

}  // namespace vel::services::tolmHttp
