/*
 * Turns a server error record into an XML report or a JSON event, written piece by piece to the
 * given writer. Both forms check their arguments first, then open a Call that lasts until the
 * return, and run a chain of writes that stops at the first refusal. The context text goes into
 * the XML form only, and GetExtraSize measures it separately.
 */
#include <quarn/mirelock/ReportGenerators.h>

#include <cstring>

namespace Quarn::Mirelock {

bool ServerReportGenerator::GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config,
                                        bool full) {
    // Reset ahead of the checks, so that a refused call leaves no offset from an earlier report.
    mContextDataOffset = 0;
    auto* server = dynamic_cast<ServerData*>(record);
    // The cast gives null for a null record as well as for one of another kind, so one test covers
    // both.
    if (writer == nullptr || server == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    const char* error = server->mErrorKind == kServerConnectionFailure ? "connectionfailure"
                        : server->mErrorKind == kServerDisconnect      ? "disconnect"
                                                                       : server->mErrorText;
    // The && chain fixes the element order. On false, the pieces already accepted stay in the
    // writer, so the caller has to discard them.
    return WriteReportHead("server") && WriteRequiredElement("categoryid", server->mCategoryId) &&
           WriteRequiredElement("servertype", server->mServerType) &&
           WriteRequiredElement("servername", server->mServerName) && WriteElement("servererror", error) &&
           WriteScreenshot(*config, config->mReportScreenshot) && WriteOptInState(*config) &&
           WriteUniqueIdentifiers(*config) &&
           WriteContextData("contextdata", server->mContextData.get(), *config, full) && WriteReportEnd();
}

bool ServerReportGenerator::GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) {
    auto* server = dynamic_cast<ServerData*>(record);
    if (writer == nullptr || server == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    // A null error text becomes "" here, so the member is still written with a string value.
    const char* error = server->mErrorKind == kServerConnectionFailure ? "connectionfailure"
                        : server->mErrorKind == kServerErrorText       ? (server->mErrorText ? server->mErrorText : "")
                                                                       : "disconnect";
    return WriteJsonStart(*config, "error") && WriteJsonMember("sid", server->mSessionId.Get()) &&
           WriteJsonMember("type", "servererror") && WriteJsonMember("catgid", server->mCategoryId) &&
           WriteJsonMember("server_type", server->mServerType) && WriteJsonMember("server_name", server->mServerName) &&
           WriteJsonMember("errid", error) && WriteJsonFinish();
}

int32_t ServerReportGenerator::GetExtraSize(const BugData* record) {
    auto* server = dynamic_cast<const ServerData*>(record);
    if (server == nullptr || server->mContextData == nullptr) return 0;
    // The scan stops at kMaxReportSize, which bounds the result for longer text.
    return static_cast<int32_t>(strnlen(server->mContextData.get(), kMaxReportSize));
}

}  // namespace Quarn::Mirelock
