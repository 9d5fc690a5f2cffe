/*
 * Runs an XML post and a JSON post side by side for one record, without blocking until they end.
 * Upload takes the context text from the derived class and starts the posts the configuration asks
 * for; after that the owner alternates SendMore, which feeds the bodies, with IsComplete, which
 * pumps the requests and tells their outcome. A null request pointer means that post was not
 * started or has been dropped, and its failure told if it was asked for. The derived classes
 * choose the record kind, the address word and how the context text is kept.
 */
#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploaders.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/http/NetHttp.h>

namespace Quarn::Mirelock {

SplicingReportUploader::SplicingReportUploader(Quarn::Allocator::ICoreAllocator* allocator, int32_t type,
                                               const char* word)
    : ReportUploader(allocator, true), mType(type), mpWord(word) {}

// Either pointer may still be null here, when its post was not asked for or did not start.
SplicingReportUploader::~SplicingReportUploader() {
    DestroyRequest(mpXmlRequest);
    DestroyRequest(mpJsonRequest);
}

void SplicingReportUploader::Upload(Reporter& reporter) {
    if (reporter.mpConfig == nullptr) return;
    const MirelockConfig& config = *reporter.mpConfig;
    // Done before the first possible failure, since the failures below are told through the
    // callback.
    CopyCallback(config);
    const char* context = nullptr;
    // The order matters: the record is tested for null before TakeContext gets a reference to it,
    // and no context is taken while the network layer is down.
    if (NetConnStatus(TolmFourCc("open"), 0, nullptr, 0) == 0 || reporter.mpCurrentRecord == nullptr ||
        !TakeContext(*reporter.mpCurrentRecord, &context)) {
        // Nothing can go out: the posts the configuration asks for are lost.
        if (config.mSendXml) ReportFailure(false, mType);
        if (config.mSendJson) ReportFailure(true, mType);
        return;
    }
    if (config.mSendXml) StartXml(reporter, config, context);
    if (config.mSendJson) StartJson(reporter, config);
}

void SplicingReportUploader::StartXml(Reporter& reporter, const MirelockConfig& config, const char* context) {
    // Any step that fails skips the rest and ends in the single ReportFailure below. An empty
    // report counts as a failure too.
    if (BuildReportUrl(config.mMode, mpWord) && PrepareReportBody(reporter) && mReportLength > 0 &&
        MakeBody(reporter, context, &mBody)) {
        mpXmlRequest = CreateRequest(static_cast<int32_t>(mBody.Total()), kTimeoutMs, nullptr);
        // Only the header goes out now: the data pointer is null, but the full body length is
        // announced, so SendMore must deliver exactly mBody.Total() bytes.
        if (mpXmlRequest != nullptr && NetHttpPost(mpXmlRequest, mReportUrl, nullptr, mBody.Total(), 0) >= 0) {
            NetHttpUpdate(mpXmlRequest);
            return;
        }
        // Reached with a null request when creation failed. SendMore and Finished test this
        // pointer, so it has to be null afterwards.
        DestroyRequest(mpXmlRequest);
    }
    ReportFailure(false, mType);
}

void SplicingReportUploader::StartJson(Reporter& reporter, const MirelockConfig& config) {
    if (BuildJsonUrl(config.mMode) && PrepareJsonBody(reporter) && mJsonLength > 0) {
        mpJsonRequest = CreateRequest(mJsonLength, kTimeoutMs, &config);
        if (mpJsonRequest != nullptr) {
            // The first part of the body goes out with the header.
            const int32_t sent = NetHttpPost(mpJsonRequest, mJsonUrl, mpJsonText, mJsonLength, 0);
            if (sent >= 0) {
                // The post may take only part of the text: if it accepts 400 of 1000 bytes,
                // SendMore continues at offset 400 with the other 600.
                mJsonSent = sent;
                NetHttpUpdate(mpJsonRequest);
                return;
            }
        }
        DestroyRequest(mpJsonRequest);
    }
    ReportFailure(true, mType);
}

bool SplicingReportUploader::SendMore() {
    bool xmlFailed = false;
    bool jsonFailed = false;
    const char* piece = nullptr;
    int32_t length = 0;
    bool isContext = false;
    if (mpXmlRequest != nullptr && mBody.Next(&piece, &length, &isContext)) {
        const int32_t sent = NetHttpSend(mpXmlRequest, piece, length);
        if (sent < 0) {
            xmlFailed = true;
            // A request left in place ends failed and is told as it ends.
            if (DropsFailedRequest()) {
                DestroyRequest(mpXmlRequest);
                ReportFailure(false, mType);
            }
        } else {
            // Only the accepted bytes are skipped, so a partial send leaves the rest of the piece
            // for the next call, and a send of 0 offers the same bytes again.
            mBody.Advance(isContext, sent);
            NetHttpUpdate(mpXmlRequest);
        }
    }
    if (mpJsonRequest != nullptr && mJsonSent < mJsonLength) {
        const int32_t sent = NetHttpSend(mpJsonRequest, mpJsonText + mJsonSent, mJsonLength - mJsonSent);
        if (sent < 0) {
            jsonFailed = true;
            DestroyRequest(mpJsonRequest);
            ReportFailure(true, mType);
        } else {
            mJsonSent += sent;
            NetHttpUpdate(mpJsonRequest);
        }
    }
    // False needs both sends to fail in this same call; after a single failure the other post can
    // go on.
    return !(xmlFailed && jsonFailed);
}

bool SplicingReportUploader::Finished(NetHttpRefT* request, bool json) {
    // No request means nothing to wait for; a failed start or a dropped request was told when it
    // happened.
    if (request == nullptr) return true;
    // Any non-zero status counts as ended, failure included; 0 means still running, so the request
    // is pumped.
    if (NetHttpStatus(request, TolmFourCc("done"), nullptr, 0) != 0) {
        ReportRequest(request, json, mType);
        return true;
    }
    PumpOnce(request);
    return false;
}

bool SplicingReportUploader::IsComplete() {
    // Both calls are made before the results are combined: a short-circuit would leave the JSON
    // request without its pump while the XML one is still running.
    const bool xml = Finished(mpXmlRequest, false);
    const bool json = Finished(mpJsonRequest, true);
    return xml && json;
}

DesyncReportUploader::DesyncReportUploader(Quarn::Allocator::ICoreAllocator* allocator)
    : SplicingReportUploader(allocator, kTypeDesync, "submit") {}

// Passes on the record's own pointer without taking a reference, so the text must stay in place
// while the body is read from it.
bool DesyncReportUploader::TakeContext(BugData& record, const char** context) {
    auto* desync = dynamic_cast<DesyncData*>(&record);
    if (desync == nullptr) return false;
    *context = desync->mDesyncData;
    return true;
}

ServerReportUploader::ServerReportUploader(Quarn::Allocator::ICoreAllocator* allocator)
    : SplicingReportUploader(allocator, kTypeServer, "submit") {}

bool ServerReportUploader::TakeContext(BugData& record, const char** context) {
    auto* server = dynamic_cast<ServerData*>(&record);
    if (server == nullptr) return false;
    // The reference is taken first and the pointer read from it, so the text lives on even if the
    // record lets go of it.
    mContext = server->mContextData;
    *context = mContext.get();
    return true;
}

SessionReportUploader::SessionReportUploader(Quarn::Allocator::ICoreAllocator* allocator)
    : SplicingReportUploader(allocator, kTypeSession, "session") {}

bool SessionReportUploader::TakeContext(BugData& record, const char** context) {
    auto* session = dynamic_cast<SessionData*>(&record);
    if (session == nullptr) return false;
    // Holds a share of the text for the same reason as the server uploader; a record without
    // context gives a null pointer here.
    mContext = session->mContextData;
    *context = mContext.get();
    return true;
}

}  // namespace Quarn::Mirelock
