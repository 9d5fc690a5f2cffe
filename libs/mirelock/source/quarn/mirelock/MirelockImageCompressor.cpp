// The compressor and libjpeg's system-dependent memory functions. Both live in this one
// file on purpose: the linker then has our memory functions before it reads libjpeg.a and
// never takes the library's own (jmemnobs), which would allocate with malloc.
#include <quarn/mirelock/MirelockImageCompressor.h>
#include <quarn/mirelock/MirelockLog.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
// After jpeglib.h, which it extends.
#include <jerror.h>

namespace Quarn::Mirelock {
namespace {

std::mutex gCompressionLock;
// libjpeg's source of memory, set by the compressor that holds gCompressionLock and
// cleared when libjpeg's memory layer ends.
Quarn::Allocator::ICoreAllocator* gpJpegAllocator = nullptr;  // guarded by gCompressionLock

void* JpegAllocate(size_t size) {
    Quarn::Allocator::ICoreAllocator* allocator = gpJpegAllocator;
    return allocator != nullptr
                   ? allocator->Alloc(size, MirelockImageCompressor::kAllocationName, Quarn::Allocator::MEM_TEMP, 0, 0)
                   : nullptr;
}

void JpegRelease(void* block, size_t size) {
    if (block != nullptr && gpJpegAllocator != nullptr) gpJpegAllocator->Free(block, size);
}

}  // namespace
}  // namespace Quarn::Mirelock

// libjpeg's memory layer (the prototypes of its jmemsys.h, which the library does not
// install). Hidden, like the static library's own symbols (see CMakeLists.txt): a libjpeg
// that a plug-in loads must never bind to them.
#define QUARN_JPEG_MEMORY extern "C" __attribute__((visibility("hidden")))
struct backing_store_struct;

QUARN_JPEG_MEMORY void* jpeg_get_small(j_common_ptr, size_t size) { return Quarn::Mirelock::JpegAllocate(size); }
QUARN_JPEG_MEMORY void jpeg_free_small(j_common_ptr, void* block, size_t size) {
    Quarn::Mirelock::JpegRelease(block, size);
}
QUARN_JPEG_MEMORY void* jpeg_get_large(j_common_ptr, size_t size) { return Quarn::Mirelock::JpegAllocate(size); }
QUARN_JPEG_MEMORY void jpeg_free_large(j_common_ptr, void* block, size_t size) {
    Quarn::Mirelock::JpegRelease(block, size);
}
QUARN_JPEG_MEMORY size_t jpeg_mem_available(j_common_ptr, size_t, size_t, size_t alreadyAllocated) {
    constexpr size_t kLimit = Quarn::Mirelock::MirelockImageCompressor::kMemoryLimit;
    return alreadyAllocated < kLimit ? kLimit - alreadyAllocated : 0;
}
// There is no backing store. Baseline compression never asks for one; should libjpeg ever
// do, the compression fails rather than run on an unset store.
QUARN_JPEG_MEMORY void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_struct*, long) {
    cinfo->err->msg_code = JERR_NO_BACKING_STORE;
    (*cinfo->err->error_exit)(cinfo);
}
QUARN_JPEG_MEMORY long jpeg_mem_init(j_common_ptr) {
    return static_cast<long>(Quarn::Mirelock::MirelockImageCompressor::kMemoryLimit);
}
QUARN_JPEG_MEMORY void jpeg_mem_term(j_common_ptr) { Quarn::Mirelock::gpJpegAllocator = nullptr; }

namespace Quarn::Mirelock {
namespace {

// Keeps the target writer and the 96-byte output buffer.
struct Destination {
    jpeg_destination_mgr pub;  // first: libjpeg sees only this part
    IReportWriter* target;
    bool refused;
    JOCTET buffer[MirelockImageCompressor::kOutputBufferSize];
};

// libjpeg's error manager with the place to jump back to: libjpeg's own error_exit would
// end the process.
struct ErrorManager {
    jpeg_error_mgr pub;  // first: libjpeg sees only this part
    const Destination* destination;
    std::jmp_buf jump;
};

struct Job {
    jpeg_compress_struct cinfo;
    ErrorManager error;
    Destination destination;
};

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (error->destination->refused) {
        LogError("screenshot compression ended: its target refused a write");
    } else {
        char message[JMSG_LENGTH_MAX] = {};
        (*cinfo->err->format_message)(cinfo, message);
        LogError("screenshot compression failed: %s", message);
    }
    std::longjmp(error->jump, 1);
}

Destination& DestinationOf(j_compress_ptr cinfo) { return *reinterpret_cast<Destination*>(cinfo->dest); }

void InitDestination(j_compress_ptr cinfo) {
    Destination& destination = DestinationOf(cinfo);
    std::memset(destination.buffer, 0, sizeof destination.buffer);
    destination.pub.next_output_byte = destination.buffer;
    destination.pub.free_in_buffer = sizeof destination.buffer;
}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
    Destination& destination = DestinationOf(cinfo);
    if (!destination.target->Write(destination.buffer, static_cast<int32_t>(sizeof destination.buffer))) {
        // Answering FALSE would suspend, and the rows would be offered again for as long as
        // the target refuses: the compression ends here instead.
        destination.refused = true;
        cinfo->err->msg_code = JERR_FILE_WRITE;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    destination.pub.next_output_byte = destination.buffer;
    destination.pub.free_in_buffer = sizeof destination.buffer;
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    Destination& destination = DestinationOf(cinfo);
    const size_t used = sizeof destination.buffer - destination.pub.free_in_buffer;
    if (used > 0 && !destination.target->Write(destination.buffer, static_cast<int32_t>(used)))
        destination.refused = true;
}

// Everything between setjmp and a jump back is C data or libjpeg's own frames: no object
// with a destructor is skipped.
bool Run(Job& job, ImageSamplerBase& sampler, uint8_t* row, int32_t width, int32_t height) {
    jpeg_compress_struct& cinfo = job.cinfo;
    cinfo.err = jpeg_std_error(&job.error.pub);
    job.error.pub.error_exit = ErrorExit;
    job.error.destination = &job.destination;
    if (setjmp(job.error.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    job.destination.pub.init_destination = InitDestination;
    job.destination.pub.empty_output_buffer = EmptyOutputBuffer;
    job.destination.pub.term_destination = TermDestination;
    cinfo.dest = &job.destination.pub;

    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const auto y = static_cast<int32_t>(cinfo.next_scanline);
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t pixel = sampler.GetPixel(x, y);
            row[3 * x] = static_cast<uint8_t>(pixel);
            row[3 * x + 1] = static_cast<uint8_t>(pixel >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(pixel >> 16);
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return !job.destination.refused;
}

}  // namespace

MirelockImageCompressor::MirelockImageCompressor(Quarn::Allocator::ICoreAllocator* allocator)
    : mLock(gCompressionLock), mpAllocator(allocator) {
    gpJpegAllocator = allocator;
}

MirelockImageCompressor::~MirelockImageCompressor() { gpJpegAllocator = nullptr; }

bool MirelockImageCompressor::Compress(ImageSamplerBase& sampler, IReportWriter* target) {
    const int32_t width = sampler.GetOutputWidth();
    const int32_t height = sampler.GetOutputHeight();
    // libjpeg refuses an empty image with an error, and the row buffer holds 3840 pixels.
    if (target == nullptr || width <= 0 || width > kMaxWidth || height <= 0) return false;
    // The end of libjpeg's memory layer cleared the slot after an earlier compression.
    gpJpegAllocator = mpAllocator;
    Job job;
    std::memset(&job, 0, sizeof job);
    job.destination.target = target;
    return Run(job, sampler, mRow, width, height);
}

}  // namespace Quarn::Mirelock
