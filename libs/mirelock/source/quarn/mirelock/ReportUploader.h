#pragma once
// The common base of the report uploaders: two fixed post buffers (XML and JSON), the
// URL fields and receive area of the posts, the callback copied from the configuration,
// the rendering of the running report into the post buffers, and what every uploader does
// with its HTTP requests (set-up, pumping, the report to the callback). An uploader is
// made for one report and used by the thread that runs it.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/mirelock/MirelockConfig.h>

#include <cstdint>

struct NetHttpRefT;

namespace Quarn::Mirelock {

class Reporter;

// The report kinds' type codes, also the manager's states.
constexpr int32_t kTypeSession = 1;
constexpr int32_t kTypeCrash = 2;
constexpr int32_t kTypeDesync = 7;
constexpr int32_t kTypeServer = 8;
constexpr int32_t kTypeAssert = 9;
constexpr int32_t kTypeFile = 10;

class ReportUploader {
public:
    static constexpr int32_t kPostBufferSize = 524288;
    static constexpr int32_t kUrlCapacity = 64;
    static constexpr int32_t kReceiveAreaSize = 4096;
    static constexpr int32_t kJsonHeaderCapacity = 1024;
    static constexpr const char* kPostBufferName = "Quarn::Mirelock::PostDataBuffer";
    static constexpr const char* kJsonPostBufferName = "Quarn::Mirelock::PinPostDataBuffer";
    // The service name the network layer is started with when the sku is empty.
    static constexpr const char* kDefaultServiceName = "Mirelock";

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
    bool StartedNetwork() const { return mNetworkStartedHere; }

    // The header lines of every JSON post, for the configuration's sku and rel texts.
    // False, with an ERROR line, when either holds CR, LF or a double quote (they would
    // make lines of their own) or the lines do not fit the 1024-byte buffer.
    static bool FormatJsonHeader(const MirelockConfig& config, char* buffer, int32_t capacity);

protected:
    // The report body of an XML post: the report text with the context text spliced in
    // at its position (after the context data's start tag), or the report text alone.
    struct SplicedBody {
        const char* report = nullptr;
        int32_t reportLength = 0;
        int32_t reportSent = 0;
        const char* position = nullptr;  // inside the report text, or null
        const char* context = nullptr;
        int32_t contextLength = 0;
        int32_t contextSent = 0;

        int64_t Total() const { return int64_t{reportLength} + contextLength; }
        bool Done() const { return reportSent >= reportLength && contextSent >= contextLength; }
        // The next piece: up to the position, then the rest of the context, then the rest
        // of the report. False when everything is sent.
        bool Next(const char** data, int32_t* length, bool* isContext) const;
        void Advance(bool isContext, int32_t count);
    };
    // The body of the report text just rendered, with the generator's context position
    // and the given context text (used only when both exist). False when the whole body
    // would not have a 32-bit length: nothing can be posted.
    bool MakeBody(const Reporter& reporter, const char* context, SplicedBody* body) const;

    // The network start of the crash and assert uploaders: when the network layer is not
    // started, starts it (as "-delaySEMD -servicename=<sku>") and, when that worked,
    // stops it again at destruction. A failed start changes nothing: the posts fail later.
    void StartNetwork(const MirelockConfig* config);
    void CopyCallback(const MirelockConfig& config);
    // "<report address>/<word>/" into the report URL field, "<telemetry address>" into the
    // JSON URL field; false, the field empty, when the mode has no address.
    bool BuildReportUrl(int32_t mode, const char* word);
    bool BuildJsonUrl(int32_t mode);
    // A request with the kind's time-out and diagnostic level 2; a JSON request (config
    // given) first gets the JSON header lines. Null when the SDK has no memory or the
    // header is refused.
    NetHttpRefT* CreateRequest(int32_t bufferSize, int32_t timeoutMs, const MirelockConfig* jsonHeader);
    static void DestroyRequest(NetHttpRefT*& request);
    // Updates the request and reads (and drops) what its response body holds.
    void PumpOnce(NetHttpRefT* request);
    // PumpOnce with 1 ms sleeps until the milliseconds have passed on the SDK's tick.
    void Pump(NetHttpRefT* request, uint32_t milliseconds);
    // Pumps in steps of the milliseconds while the request runs.
    void PumpUntilDone(NetHttpRefT* request, uint32_t milliseconds);
    // Tells the callback how a request that ended went.
    void ReportRequest(NetHttpRefT* request, bool json, int32_t type);
    // Tells the callback that a post it asked for was not made or broke off.
    void ReportFailure(bool json, int32_t type);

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
