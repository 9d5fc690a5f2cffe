/*
 * Sends one crash report as up to two posts, an XML report and a JSON event, each switched on by
 * the config. Upload builds the address and the body, creates a request and runs SendReport or
 * SendJson, which return only after the request has been pumped to its end. Either post can fail
 * without stopping the other, and each enabled one ends in one ReportRequest or ReportFailure
 * call.
 */
#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploaders.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>

namespace Quarn::Mirelock {

CrashReportUploader::CrashReportUploader(Quarn::Allocator::ICoreAllocator* allocator)
    : ReportUploader(allocator, true) {}

CrashReportUploader::~CrashReportUploader() { DestroyRequest(mpRequest); }

void CrashReportUploader::Upload(Reporter& reporter) {
    StartNetwork(reporter.mpConfig);
    if (reporter.mpConfig == nullptr) return;
    const MirelockConfig& config = *reporter.mpConfig;
    CopyCallback(config);
    auto* crash = dynamic_cast<CrashData*>(reporter.mpCurrentRecord);

    if (config.mSendXml) {
        bool posted = false;
        // The chain stops at its first failing step. No request is created then, posted stays
        // false and the failure is told below.
        if (crash != nullptr && BuildReportUrl(config.mMode, "submit") && PrepareReportBody(reporter) &&
            mReportLength > 0 && MakeBody(reporter, crash->mContextData, &mBody)) {
            mpRequest = CreateRequest(static_cast<int32_t>(mBody.Total()), kTimeoutMs, nullptr);
            if (mpRequest != nullptr && SendReport()) {
                ReportRequest(mpRequest, false, kTypeCrash);
                posted = true;
            }
            DestroyRequest(mpRequest);
        }
        if (!posted) ReportFailure(false, kTypeCrash);
    }

    if (config.mSendJson) {
        bool posted = false;
        if (crash != nullptr && BuildJsonUrl(config.mMode) && PrepareJsonBody(reporter) && mJsonLength > 0) {
            mpRequest = CreateRequest(mJsonLength, kTimeoutMs, &config);
            if (mpRequest != nullptr && SendJson()) {
                ReportRequest(mpRequest, true, kTypeCrash);
                posted = true;
            }
            DestroyRequest(mpRequest);
        }
        if (!posted) ReportFailure(true, kTypeCrash);
    }

    // The object can be used again: the next Upload must not find this report's texts, lengths or
    // body pieces.
    mpReportText = nullptr;
    mReportLength = 0;
    mpJsonText = nullptr;
    mJsonLength = 0;
    mBody = SplicedBody();
}

bool CrashReportUploader::SendReport() {
    Pump(mpRequest, kPumpMs);
    if (NetHttpPost(mpRequest, mReportUrl, nullptr, mBody.Total(), 0) < 0) return false;
    Pump(mpRequest, kPumpMs);
    NetHttpUpdate(mpRequest);
    const char* piece = nullptr;
    int32_t length = 0;
    bool isContext = false;
    while (mBody.Next(&piece, &length, &isContext)) {
        Pump(mpRequest, kPumpMs);
        const int32_t sent = NetHttpSend(mpRequest, piece, length);
        // A failed send only ends the loop. SendReport still returns true, so the outcome is told
        // from the request itself by ReportRequest.
        if (sent < 0) break;
        // A send may take only part of a piece. Advancing by the accepted count makes the next
        // round offer the rest.
        mBody.Advance(isContext, sent);
        Pump(mpRequest, kPumpMs);
        NetHttpUpdate(mpRequest);
    }
    PumpUntilDone(mpRequest, kPumpMs);
    return true;
}

bool CrashReportUploader::SendJson() {
    Pump(mpRequest, kPumpMs);
    if (NetHttpPost(mpRequest, mJsonUrl, nullptr, mJsonLength, 0) < 0) return false;
    Pump(mpRequest, kPumpMs);
    int32_t sent = 0;
    for (;;) {
        NetHttpUpdate(mpRequest);
        if (sent >= mJsonLength) break;
        Pump(mpRequest, kPumpMs);
        // With 1000 bytes to send and 600 taken, the next round offers 400 bytes from offset 600.
        const int32_t count = NetHttpSend(mpRequest, mpJsonText + sent, mJsonLength - sent);
        if (count < 0) break;
        Pump(mpRequest, kPumpMs);
        sent += count;
    }
    PumpUntilDone(mpRequest, kPumpMs);
    return true;
}

}  // namespace Quarn::Mirelock
