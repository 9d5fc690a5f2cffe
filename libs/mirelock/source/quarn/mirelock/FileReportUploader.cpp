#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploaders.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmFormat.h>
#include <netsdk/http/NetHttp.h>

#include <cstring>

namespace Quarn::Mirelock {

FileReportUploader::FileReportUploader(Quarn::Allocator::ICoreAllocator* allocator, const char* path, bool json)
    : ReportUploader(allocator, true), mReader(path), mJson(json) {
    std::memset(mLine, 0, sizeof mLine);
}

FileReportUploader::~FileReportUploader() { DestroyRequest(mpRequest); }

bool FileReportUploader::ReadLine() {
    mLineSent = 0;
    mLineLength = 0;
    if (!mReader.ReadLine(mLine, kLineBufferSize)) return false;
    mLineLength = TolmStrnlen(mLine, kLineBufferSize);
    return mLineLength > 0;
}

bool FileReportUploader::BuildLineUrl() {
    return BuildReportUrl(mMode, std::strstr(mLine, "<session>") != nullptr ? "session" : "submit");
}

bool FileReportUploader::PostLine() {
    const int32_t sent = NetHttpPost(mpRequest, mJson ? mJsonUrl : mReportUrl, mLine, mLineLength, 0);
    if (sent < 0) {
        DestroyRequest(mpRequest);
        ReportFailure(mJson, kTypeFile);
        return false;
    }
    mLineSent = sent;
    return true;
}

void FileReportUploader::Upload(Reporter& reporter) {
    if (reporter.mpConfig == nullptr) return;
    const MirelockConfig& config = *reporter.mpConfig;
    mMode = config.mMode;
    CopyCallback(config);
    if (!ReadLine()) return;
    const bool addressed = mJson ? BuildJsonUrl(mMode) : BuildLineUrl();
    if (addressed) mpRequest = CreateRequest(kLineBufferSize, kTimeoutMs, mJson ? &config : nullptr);
    if (mpRequest == nullptr) {
        ReportFailure(mJson, kTypeFile);
        return;
    }
    // Every line goes on this one request object: its connection is kept for the next
    // line, which is posted as soon as the last one is answered.
    NetHttpControl(mpRequest, TolmFourCc("keep"), 1, 0, nullptr);
    NetHttpControl(mpRequest, TolmFourCc("rput"), 1, 0, nullptr);
    PostLine();
}

bool FileReportUploader::SendMore() {
    if (mpRequest == nullptr) return true;
    NetHttpUpdate(mpRequest);
    if (mLineSent < mLineLength) {
        const int32_t sent = NetHttpSend(mpRequest, mLine + mLineSent, mLineLength - mLineSent);
        if (sent < 0) {
            DestroyRequest(mpRequest);
            ReportFailure(mJson, kTypeFile);
            return false;
        }
        mLineSent += sent;
    }
    return true;
}

bool FileReportUploader::IsComplete() {
    mFurtherLine = false;
    if (mpRequest == nullptr) return true;
    const int32_t done = NetHttpStatus(mpRequest, TolmFourCc("done"), nullptr, 0);
    if (done == 0) {
        PumpOnce(mpRequest);
        return false;
    }
    const int32_t code = NetHttpStatus(mpRequest, TolmFourCc("code"), nullptr, 0);
    const bool lineSucceeded = done == 1 && code >= 200 && code <= 299;
    // Only the last line's request is told when all went well; a line that failed is told
    // at once, so that a host never takes a file with a lost line for sent.
    if (!ReadLine()) {
        ReportRequest(mpRequest, mJson, kTypeFile);
        DestroyRequest(mpRequest);
        return true;
    }
    if (!lineSucceeded) ReportRequest(mpRequest, mJson, kTypeFile);
    if (!mJson && !BuildLineUrl()) {
        DestroyRequest(mpRequest);
        ReportFailure(false, kTypeFile);
        return true;
    }
    mFurtherLine = true;
    return !PostLine();
}

}  // namespace Quarn::Mirelock
