#pragma once
// The common base of the report uploaders: two fixed post buffers (XML and JSON), the
// URL fields and receive area of the posts, the callback copied from the configuration,
// and the rendering of the running report into the post buffers. An uploader is made
// for one report and used by the thread that runs it.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/MirelockConfig.h>

#include <cstdint>

namespace Quarn::Mirelock {

class Reporter;

class ReportUploader {
public:
    static constexpr int32_t kPostBufferSize = 524288;
    static constexpr int32_t kUrlCapacity = 64;
    static constexpr int32_t kReceiveAreaSize = 4096;
    static constexpr const char* kPostBufferName = "Quarn::Mirelock::PostDataBuffer";
    static constexpr const char* kJsonPostBufferName = "Quarn::Mirelock::PinPostDataBuffer";

    // With buffers, both post buffers come zero-filled from the allocator; a buffer
    // the allocator refuses stays null (HasPostBuffers() is then false).
    ReportUploader(Quarn::Allocator::ICoreAllocator* allocator, bool withBuffers);
    // Frees the post buffers; stops the network layer when this uploader started it.
    virtual ~ReportUploader();
    ReportUploader(const ReportUploader&) = delete;
    ReportUploader& operator=(const ReportUploader&) = delete;

    // Starts the kind's posts of the reporter's current report.
    virtual void Upload(Reporter& reporter) = 0;
    // Pumps the running requests; true when nothing is left running.
    virtual bool IsComplete() = 0;
    // Sends the next piece of each unfinished body; false when sending failed.
    virtual bool SendMore() = 0;

    // Renders the compact XML report into the XML post buffer and points the report
    // text at it, its length the bytes before the first zero byte. A failed generation
    // leaves what it wrote. False, with no text and length 0, when there is no XML post
    // buffer: nothing can be posted.
    bool PrepareReportBody(Reporter& reporter);
    // The same for the JSON event and the JSON post buffer.
    bool PrepareJsonBody(Reporter& reporter);

    bool HasPostBuffers() const { return mpPostBuffer != nullptr && mpJsonPostBuffer != nullptr; }
    const char* GetReportText() const { return mpReportText; }
    int32_t GetReportLength() const { return mReportLength; }
    const char* GetJsonText() const { return mpJsonText; }
    int32_t GetJsonLength() const { return mJsonLength; }
    const char* GetReportUrl() const { return mReportUrl; }
    const char* GetJsonUrl() const { return mJsonUrl; }

protected:
    bool mNetworkStartedHere = false;
    char* mpPostBuffer = nullptr;        // owned
    const char* mpReportText = nullptr;  // the XML body to post
    int32_t mReportLength = 0;
    char mReportUrl[kUrlCapacity] = {};
    char* mpJsonPostBuffer = nullptr;  // owned
    const char* mpJsonText = nullptr;  // the JSON body to post
    int32_t mJsonLength = 0;
    char mJsonUrl[kUrlCapacity] = {};
    char mReceiveArea[kReceiveAreaSize];  // response bytes are read here and dropped
    void* mpCallbackUserData = nullptr;
    UploadCallback mCallback = nullptr;  // null: no reports
    Quarn::Allocator::ICoreAllocator* mpAllocator;
};

}  // namespace Quarn::Mirelock
