#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploader.h>

#include <netsdk/core/NetConn.h>

#include <cstring>

namespace Quarn::Mirelock {

namespace {
char* AllocatePostBuffer(Quarn::Allocator::ICoreAllocator* allocator, const char* name) {
    if (allocator == nullptr) return nullptr;
    auto* buffer =
            static_cast<char*>(allocator->Alloc(ReportUploader::kPostBufferSize, name, Quarn::Allocator::MEM_TEMP));
    if (buffer != nullptr) std::memset(buffer, 0, ReportUploader::kPostBufferSize);
    return buffer;
}

// Renders into buffer; without one the text and length are null and 0. The generator's
// result is not looked at: a failed generation posts what it wrote.
void Prepare(Reporter& reporter, char* buffer, Reporter::Form form, const char** text, int32_t* length) {
    *text = nullptr;
    *length = 0;
    if (buffer == nullptr) return;
    std::memset(buffer, 0, ReportUploader::kPostBufferSize);
    reporter.GenerateToMemory(buffer, ReportUploader::kPostBufferSize, form);
    *text = buffer;
    *length = static_cast<int32_t>(strnlen(buffer, ReportUploader::kPostBufferSize));
}
}  // namespace

ReportUploader::ReportUploader(Quarn::Allocator::ICoreAllocator* allocator, bool withBuffers) : mpAllocator(allocator) {
    if (withBuffers) {
        mpPostBuffer = AllocatePostBuffer(allocator, kPostBufferName);
        mpJsonPostBuffer = AllocatePostBuffer(allocator, kJsonPostBufferName);
    }
}

ReportUploader::~ReportUploader() {
    if (mpPostBuffer != nullptr) mpAllocator->Free(mpPostBuffer, 0);
    if (mpJsonPostBuffer != nullptr) mpAllocator->Free(mpJsonPostBuffer, 0);
    if (mNetworkStartedHere) NetConnShutdown(0);
}

bool ReportUploader::PrepareReportBody(Reporter& reporter) {
    Prepare(reporter, mpPostBuffer, Reporter::Form::kXml, &mpReportText, &mReportLength);
    return mpPostBuffer != nullptr;
}

bool ReportUploader::PrepareJsonBody(Reporter& reporter) {
    Prepare(reporter, mpJsonPostBuffer, Reporter::Form::kJson, &mpJsonText, &mJsonLength);
    return mpJsonPostBuffer != nullptr;
}

}  // namespace Quarn::Mirelock
