/*
 * Turns screenshot pixels of several layouts into packed 8-bit channels and shrinks the image by
 * averaging square blocks. The base class walks a block and asks the virtual GetSourcePixel for
 * each pixel in it, so the averaging does not depend on the pixel format.
 */
#include <quarn/mirelock/ImageSampler.h>

namespace Quarn::Mirelock {

namespace {
int32_t FactorOfLevel(int32_t level) {
    switch (level) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    default: return 1;
    }
}

uint32_t Pack(uint32_t c0, uint32_t c1, uint32_t c2) { return c0 | c1 << 8 | c2 << 16; }

// A 10-bit channel scaled to 8 bits, truncated (1023 gives 255).
uint32_t Scale10(uint32_t value) { return (value & 1023) * 255 / 1023; }
}  // namespace

ImageSamplerBase::ImageSamplerBase(const ScreenshotImage& image)
    : mImage(image), mFactor(FactorOfLevel(image.mDownsampleLevel)) {
    // Integer division drops the remainder: a width of 1921 at factor 4 gives 480 columns.
    mOutputWidth = image.mWidth > 0 ? image.mWidth / mFactor : 0;
    mOutputHeight = image.mHeight > 0 ? image.mHeight / mFactor : 0;
}

// Sums each channel apart so that no carry runs into its neighbour. The mean is truncated: at
// factor 2, values 10, 10, 10 and 13 sum to 43 and give 10.
uint32_t ImageSamplerBase::GetPixel(int32_t x, int32_t y) {
    uint32_t sum[3] = {0, 0, 0};
    for (int32_t i = 0; i < mFactor; ++i) {
        for (int32_t j = 0; j < mFactor; ++j) {
            const uint32_t pixel = GetSourcePixel(x * mFactor + j, y * mFactor + i);
            sum[0] += pixel & 0xFF;
            sum[1] += (pixel >> 8) & 0xFF;
            sum[2] += (pixel >> 16) & 0xFF;
        }
    }
    const float scale = 1.0f / static_cast<float>(mFactor * mFactor);
    return Pack(static_cast<uint32_t>(static_cast<float>(sum[0]) * scale),
                static_cast<uint32_t>(static_cast<float>(sum[1]) * scale),
                static_cast<uint32_t>(static_cast<float>(sum[2]) * scale));
}

uint32_t ImageSampler::GetSourcePixel(int32_t x, int32_t y) {
    if (mImage.mpPixels == nullptr || mImage.mWidth <= 0 || mImage.mHeight <= 0) return 0;
    if (x < 0) x = 0;
    if (x > mImage.mWidth - 1) x = mImage.mWidth - 1;
    if (y < 0) y = 0;
    if (y > mImage.mHeight - 1) y = mImage.mHeight - 1;
    // The offsets are computed in 64 bits, since row times pitch could overflow 32 bits in a large
    // image.
    const uint8_t* p = mImage.mpPixels + static_cast<int64_t>(y) * mImage.mRowPitch +
                       static_cast<int64_t>(x) * mImage.mPixelStride;
    switch (mImage.mPixelFormat) {
    case 0: return Pack(p[0], p[1], p[2]);
    case 1: return Pack(p[1], p[2], p[3]);
    case 2: return Pack(p[2], p[1], p[0]);
    case 3: {
        // Assembled byte by byte, low byte first, so the result does not depend on the machine's
        // byte order or on alignment. Channel 0 sits in bits 20 to 29, and the top two bits are
        // unused.
        const uint32_t word = p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        return Pack(Scale10(word >> 20), Scale10(word >> 10), Scale10(word));
    }
    default: return 0;
    }
}

}  // namespace Quarn::Mirelock
