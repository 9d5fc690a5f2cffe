/*
 * Feeds compressed body bytes through a zlib stream and passes each decoded block to the output
 * callback.
 */
#include <vel/services/tolmHttp/ContentDecoder.h>

namespace vel::services::tolmHttp {

ZlibDecoder::ZlibDecoder(vel::archive::CompressionFormat format)
    : mStream(
              format,
              [this](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
                  // Output is looked up per block, so a callback set after construction still
                  // takes effect; without one, decoded bytes are dropped.
                  if (output && !block.empty()) output(reinterpret_cast<const char*>(block.data()), block.size());
                  return vel::makeOk();
              },
              false) {}

vel::Result<void, std::string> ZlibDecoder::decode(const char* data, size_t size) {
    // Zero-length chunks don't count as a started stream, so finish still succeeds after them.
    if (size > 0) mFed = true;
    return mStream.write(reinterpret_cast<const uint8_t*>(data), size);
}

vel::Result<void, std::string> ZlibDecoder::finish() {
    // An empty body is no truncated stream: there is nothing to decode.
    if (!mFed) return vel::makeOk();
    return mStream.finish();
}

}  // namespace vel::services::tolmHttp
