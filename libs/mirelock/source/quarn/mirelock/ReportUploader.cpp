#include <quarn/mirelock/MirelockLog.h>
#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploader.h>
#include <quarn/mirelock/ServiceUrls.h>
#include <quarn/thread/ThreadTime.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmFormat.h>
#include <netsdk/http/NetHttp.h>

#include <cstring>
#include <limits>

namespace Quarn::Mirelock {

namespace {
constexpr int32_t kDiagnosticLevel = 2;
// How often the network start asks whether the layer is ready.
constexpr int kNetworkWaitTries = 5;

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

bool FitsHeaderLine(const char* text) { return text == nullptr || std::strpbrk(text, "\r\n\"") == nullptr; }

int32_t Status(NetHttpRefT* request, const char (&selector)[5]) {
    return NetHttpStatus(request, TolmFourCc(selector), nullptr, 0);
}

void Control(NetHttpRefT* request, const char (&selector)[5], int32_t value, const char* text = nullptr) {
    NetHttpControl(request, TolmFourCc(selector), value, 0, const_cast<char*>(text));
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

bool ReportUploader::FormatJsonHeader(const MirelockConfig& config, char* buffer, int32_t capacity) {
    if (buffer == nullptr || capacity <= 0) return false;
    buffer[0] = '\0';
    if (!FitsHeaderLine(config.mSku) || !FitsHeaderLine(config.mRel.Get())) {
        LogError("JSON post not made: the sku or rel text holds a line break or a double quote");
        return false;
    }
    const int length = TolmSnprintf(buffer, capacity,
                                    "Content-Type: application/json; charset=UTF-8\r\n"
                                    "x-quarn-game-id:\"%s\"\r\nx-quarn-game-id-type:\"%s\"\r\n"
                                    "x-quarn-taxv:\"%s\"\r\nx-quarn-env:\"%s\"\r\n",
                                    config.mSku, "mlsku", "2.0", config.mRel.Get());
    if (length < 0 || length >= capacity) {
        LogError("JSON post not made: its header lines do not fit %d bytes", capacity);
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool ReportUploader::SplicedBody::Next(const char** data, int32_t* length, bool* isContext) const {
    const char* next = report + reportSent;
    if (position != nullptr && next < position) {
        *data = next;
        *length = static_cast<int32_t>(position - next);
        *isContext = false;
    } else if (position != nullptr && next == position && contextSent < contextLength) {
        *data = context + contextSent;
        *length = contextLength - contextSent;
        *isContext = true;
    } else {
        *data = next;
        *length = reportLength - reportSent;
        *isContext = false;
    }
    return *length > 0;
}

void ReportUploader::SplicedBody::Advance(bool isContext, int32_t count) {
    if (count <= 0) return;
    (isContext ? contextSent : reportSent) += count;
}

bool ReportUploader::MakeBody(const Reporter& reporter, const char* context, SplicedBody* body) const {
    *body = SplicedBody();
    body->report = mpReportText;
    body->reportLength = mReportLength;
    const int32_t offset =
            reporter.mpCurrentGenerator != nullptr ? reporter.mpCurrentGenerator->GetContextDataOffset() : 0;
    if (mpReportText == nullptr || offset <= 0 || offset > mReportLength || context == nullptr) return true;
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const size_t length = strnlen(context, static_cast<size_t>(kMax));
    if (length > static_cast<size_t>(kMax - mReportLength)) return false;
    body->position = mpReportText + offset;
    body->context = context;
    body->contextLength = static_cast<int32_t>(length);
    return true;
}

void ReportUploader::StartNetwork(const MirelockConfig* config) {
    if (NetConnStatus(TolmFourCc("open"), 0, nullptr, 0) != 0) return;
    const char* sku = config != nullptr && config->mSku != nullptr && config->mSku[0] != '\0' ? config->mSku
                                                                                              : kDefaultServiceName;
    char arguments[256];
    TolmSnprintf(arguments, sizeof arguments, "-delaySEMD -servicename=%s", sku);
    if (NetConnStartup(arguments) != 0) return;
    mNetworkStartedHere = true;
    // The SDK knows no 'nste' and answers -12, which ends the wait at its first question.
    int32_t state = NetConnStatus(TolmFourCc("nste"), 0, nullptr, 0);
    for (int i = 0; state == 0 && i < kNetworkWaitTries; ++i) {
        NetConnIdle();
        Quarn::Thread::ThreadSleep(Quarn::Thread::ThreadTime(1, 0));
        state = NetConnStatus(TolmFourCc("nste"), 0, nullptr, 0);
    }
}

void ReportUploader::CopyCallback(const MirelockConfig& config) {
    mCallback = config.mUploadCallback;
    mpCallbackUserData = config.mpCallbackUserData;
}

bool ReportUploader::BuildReportUrl(int32_t mode, const char* word) {
    char base[kServiceUrlCapacity];
    std::memset(mReportUrl, 0, sizeof mReportUrl);
    if (!GetReportServiceUrl(mode, base, sizeof base)) return false;
    TolmSnprintf(mReportUrl, sizeof mReportUrl, "%s/%s/", base, word);
    return true;
}

bool ReportUploader::BuildJsonUrl(int32_t mode) {
    char base[kServiceUrlCapacity];
    std::memset(mJsonUrl, 0, sizeof mJsonUrl);
    if (!GetTelemetryServiceUrl(mode, base, sizeof base)) return false;
    TolmSnprintf(mJsonUrl, sizeof mJsonUrl, "%s", base);
    return true;
}

NetHttpRefT* ReportUploader::CreateRequest(int32_t bufferSize, int32_t timeoutMs, const MirelockConfig* jsonHeader) {
    char header[kJsonHeaderCapacity];
    if (jsonHeader != nullptr && !FormatJsonHeader(*jsonHeader, header, sizeof header)) return nullptr;
    NetHttpRefT* request = NetHttpCreate(bufferSize);
    if (request == nullptr) return nullptr;
    if (jsonHeader != nullptr && NetHttpControl(request, TolmFourCc("apnd"), 0, 0, header) != 0) {
        NetHttpDestroy(request);
        return nullptr;
    }
    Control(request, "time", timeoutMs);
    Control(request, "spam", kDiagnosticLevel);
    return request;
}

void ReportUploader::DestroyRequest(NetHttpRefT*& request) {
    if (request != nullptr) NetHttpDestroy(request);
    request = nullptr;
}

void ReportUploader::PumpOnce(NetHttpRefT* request) {
    NetHttpUpdate(request);
    NetHttpRecv(request, mReceiveArea, 1, kReceiveAreaSize);
}

void ReportUploader::Pump(NetHttpRefT* request, uint32_t milliseconds) {
    const uint32_t start = TolmGetTickMs();
    do {
        PumpOnce(request);
        Quarn::Thread::ThreadSleep(Quarn::Thread::ThreadTime(0, 1000000));
    } while (TolmGetTickMs() - start < milliseconds);
}

void ReportUploader::PumpUntilDone(NetHttpRefT* request, uint32_t milliseconds) {
    while (Status(request, "done") == 0) Pump(request, milliseconds);
}

void ReportUploader::ReportRequest(NetHttpRefT* request, bool json, int32_t type) {
    if (mCallback == nullptr) return;
    UploadResult result;
    result.json = json ? 1 : 0;
    const int32_t code = Status(request, "code");
    const bool completed = Status(request, "done") == 1;
    const bool success = code >= 200 && code <= 299;
    // A request that broke off after a good status line did not succeed: it never says 2xx.
    result.httpStatus = completed || !success ? code : 0;
    result.type = type;
    result.succeeded = completed && success;
    mCallback(&result, mpCallbackUserData);
}

void ReportUploader::ReportFailure(bool json, int32_t type) {
    if (mCallback == nullptr) return;
    UploadResult result;
    result.json = json ? 1 : 0;
    result.type = type;
    mCallback(&result, mpCallbackUserData);
}

}  // namespace Quarn::Mirelock
