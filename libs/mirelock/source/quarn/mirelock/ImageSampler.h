#pragma once
// Reading a report's screenshot: ImageSamplerBase shrinks an image by an integer
// factor (the average of factor x factor source pixels), ImageSampler reads the source
// pixels of a ScreenshotImage in its pixel format. A packed pixel holds channel 0 in
// bits 0-7, channel 1 in bits 8-15 and channel 2 in bits 16-23.
#include <quarn/mirelock/ReportRecords.h>

#include <cstdint>

namespace Quarn::Mirelock {

class ImageSamplerBase {
public:
    // The factor is 2, 4 or 8 for downsample level 1, 2 or 3, else 1; the output
    // drops the rows and columns that do not fill a whole factor.
    explicit ImageSamplerBase(const ScreenshotImage& image);
    virtual ~ImageSamplerBase() = default;

    // The averaged pixel, for 0 <= x < output width and 0 <= y < output height.
    virtual uint32_t GetPixel(int32_t x, int32_t y);
    // One source pixel; coordinates are clamped into the image.
    virtual uint32_t GetSourcePixel(int32_t x, int32_t y) = 0;

    int32_t GetFactor() const { return mFactor; }
    int32_t GetOutputWidth() const { return mOutputWidth; }
    int32_t GetOutputHeight() const { return mOutputHeight; }

protected:
    const ScreenshotImage& mImage;
    int32_t mFactor;
    int32_t mOutputWidth;
    int32_t mOutputHeight;
};

class ImageSampler : public ImageSamplerBase {
public:
    explicit ImageSampler(const ScreenshotImage& image) : ImageSamplerBase(image) {}
    // 0 for an image without pixels or size, and for an unknown pixel format.
    uint32_t GetSourcePixel(int32_t x, int32_t y) override;
};

}  // namespace Quarn::Mirelock
