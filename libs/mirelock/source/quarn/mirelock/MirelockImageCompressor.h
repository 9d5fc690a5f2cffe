#pragma once
// The screenshot's JPEG form: a sampled image compressed by libjpeg (baseline, RGB, the
// library's default parameters, quality 75) into a target writer in 96-byte writes.
// libjpeg's memory comes from an ICoreAllocator through one process-wide slot, so one
// process-wide lock serialises compressions: a compressor holds it from construction to
// destruction. A stack object of the one thread that uses it.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/ImageSampler.h>
#include <quarn/mirelock/ReportWriter.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Quarn::Mirelock {

class MirelockImageCompressor {
public:
    static constexpr int32_t kMaxWidth = 3840;
    static constexpr int32_t kRowBufferSize = kMaxWidth * 3;
    static constexpr int32_t kOutputBufferSize = 96;
    // What libjpeg is told it may use.
    static constexpr size_t kMemoryLimit = 1000000;
    static constexpr const char* kAllocationName = "MirelockImageCompressor";

    // Waits for the compression lock, then installs the allocator for libjpeg's memory.
    explicit MirelockImageCompressor(Quarn::Allocator::ICoreAllocator* allocator);
    ~MirelockImageCompressor();
    MirelockImageCompressor(const MirelockImageCompressor&) = delete;
    MirelockImageCompressor& operator=(const MirelockImageCompressor&) = delete;

    // Writes one JPEG file of the sampler's output image into target. False, with nothing
    // written, for an output width of 0 or above 3840, a height of 0 or no target; false
    // too when libjpeg fails (no memory) or the target refuses a write: the compression
    // ends there, libjpeg's memory freed, and what the target took stays with it.
    bool Compress(ImageSamplerBase& sampler, IReportWriter* target);

private:
    std::unique_lock<std::mutex> mLock;
    Quarn::Allocator::ICoreAllocator* mpAllocator;
    uint8_t mRow[kRowBufferSize] = {};
};

}  // namespace Quarn::Mirelock
