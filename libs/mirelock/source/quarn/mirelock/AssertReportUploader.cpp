/*
 * Posts an assertion report over HTTP, taking its bytes from the reporter's current generator. In
 * synchronous mode Upload sends everything and drops the request before it returns; in
 * asynchronous mode it only starts the post, and SendMore and IsComplete carry it on. The text
 * pointer leads into a buffer owned here, which must last until the sending ends, and mSent marks
 * how far it has got.
 */
#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/mirelock/ReportUploaders.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>

namespace Quarn::Mirelock {

AssertReportUploader::AssertReportUploader(Quarn::Allocator::ICoreAllocator* allocator, bool asynchronous)
    : ReportUploader(allocator, false), mAsynchronous(asynchronous) {}

AssertReportUploader::~AssertReportUploader() {
    DestroyRequest(mpRequest);
    RawBuffer::Destroy(mpBuffer);
}

void AssertReportUploader::Upload(Reporter& reporter) {
    StartNetwork(reporter.mpConfig);
    if (reporter.mpConfig == nullptr) return;
    const MirelockConfig& config = *reporter.mpConfig;
    CopyCallback(config);
    if (!config.mSendXml) return;

    auto* generator = dynamic_cast<AssertReportGenerator*>(reporter.mpCurrentGenerator);
    if (generator != nullptr && generator->IsGenerated() && generator->GetBuffer() != nullptr) {
        // Ownership moves here, so the text no longer depends on the generator's lifetime.
        RawBuffer* buffer = generator->ReleaseBuffer();
        if (buffer != mpBuffer) RawBuffer::Destroy(mpBuffer);
        mpBuffer = buffer;
        mpReportText = reinterpret_cast<const char*>(mpBuffer->GetBytes());
        mReportLength = mpBuffer->GetSize();
    }
    bool posted = false;
    // The upper limit keeps the sum of report length and header room within 32 bits.
    if (mpReportText != nullptr && mReportLength > 0 && mReportLength <= INT32_MAX - kHeaderRoom &&
        BuildReportUrl(config.mMode, "assert")) {
        mpRequest = CreateRequest(mReportLength + kHeaderRoom, kTimeoutMs, nullptr);
        posted = mpRequest != nullptr && SendReport();
        if (!posted) DestroyRequest(mpRequest);
    }
    if (!posted) ReportFailure(false, kTypeAssert);
    // An asynchronous upload still needs request and text after this return, so only the
    // synchronous one clears them.
    if (!mAsynchronous) {
        DestroyRequest(mpRequest);
        mpReportText = nullptr;
        mReportLength = 0;
    }
}

bool AssertReportUploader::SendReport() {
    // Announces the length without a body; the bytes follow through NetHttpSend.
    if (NetHttpPost(mpRequest, mReportUrl, nullptr, mReportLength, 0) < 0) return false;
    mSent = 0;
    if (mAsynchronous) {
        NetHttpUpdate(mpRequest);
        return true;
    }
    while (mSent < mReportLength) {
        Pump(mpRequest, kPumpMs);
        // A send may take less than it is offered: if 4096 of 10000 bytes go, the next round
        // offers 5904 from offset 4096. A negative result ends the loop, and the outcome is then
        // reported from the request.
        const int32_t sent = NetHttpSend(mpRequest, mpReportText + mSent, mReportLength - mSent);
        if (sent < 0) break;
        mSent += sent;
    }
    PumpUntilDone(mpRequest, kPumpMs);
    ReportRequest(mpRequest, false, kTypeAssert);
    return true;
}

bool AssertReportUploader::IsComplete() {
    if (!mAsynchronous || mpRequest == nullptr) return true;
    // Zero means still running, so each such call also moves the transfer along; another value
    // ends the wait and is reported.
    if (NetHttpStatus(mpRequest, TolmFourCc("done"), nullptr, 0) == 0) {
        PumpOnce(mpRequest);
        return false;
    }
    ReportRequest(mpRequest, false, kTypeAssert);
    return true;
}

bool AssertReportUploader::SendMore() {
    if (!mAsynchronous) return false;
    // True also when nothing is left to send; completion is learned from IsComplete.
    if (mpRequest == nullptr || mSent >= mReportLength) return true;
    const int32_t sent = NetHttpSend(mpRequest, mpReportText + mSent, mReportLength - mSent);
    if (sent < 0) {
        DestroyRequest(mpRequest);
        ReportFailure(false, kTypeAssert);
        return false;
    }
    mSent += sent;
    NetHttpUpdate(mpRequest);
    return true;
}

}  // namespace Quarn::Mirelock
