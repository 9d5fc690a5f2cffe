/*
 * Turns a session record (boot, game start or login) into an XML document or a JSON event. The
 * session type selects the type name or event name, and a login also carries the server's type and
 * name. Both forms stop at the first refused write, leaving what was accepted in the writer. The
 * context text appears in the XML only, and GetExtraSize gives its length.
 */
#include <quarn/mirelock/ReportGenerators.h>

#include <cstring>

namespace Quarn::Mirelock {

bool SessionReportGenerator::GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config,
                                         bool full) {
    // Reset before the checks, so that a refused call does not keep the offset of a previous
    // report.
    mContextDataOffset = 0;
    auto* session = dynamic_cast<SessionData*>(record);
    if (writer == nullptr || session == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    // Each step runs only if the one before it succeeded, so this order is the element order in
    // the document.
    if (!WriteDeclaration() || !WriteSessionStart() || !WriteVersion() || !WriteSdkVersion() || !WriteSku() ||
        !WriteBuildSignature() || !WriteSessionId() || !WriteSessionType(*session) || !WriteOptInState(*config) ||
        !WriteUniqueIdentifiers(*config) || !WriteSessionContextData(*session, full, *config))
        return false;
    // The server elements follow the context data and exist for a login only; a boot or game start
    // goes straight to the end tag.
    if (session->mSessionType == kSessionLogin && (!WriteServerType(*session) || !WriteServerName(*session)))
        return false;
    return WriteSessionEnd();
}

bool SessionReportGenerator::WriteSessionStart() { return WriteStartTag("session"); }

// The line break after the end tag closes the report's line; FileReportUploader posts report files
// one line per request.
bool SessionReportGenerator::WriteSessionEnd() { return WriteEndTag("session") && WriteText("\r\n"); }

bool SessionReportGenerator::WriteSessionType(const SessionData& session) {
    // A type outside the three known ones is written as an empty name and does not fail the
    // report.
    const char* type = session.mSessionType == kSessionBoot        ? "boot"
                       : session.mSessionType == kSessionGameStart ? "game"
                       : session.mSessionType == kSessionLogin     ? "server"
                                                                   : "";
    return WriteType(type);
}

bool SessionReportGenerator::WriteServerType(const SessionData& session) {
    return WriteRequiredElement("servertype", session.mServerType);
}

bool SessionReportGenerator::WriteServerName(const SessionData& session) {
    return WriteRequiredElement("servername", session.mServerName);
}

bool SessionReportGenerator::WriteSessionContextData(const SessionData& session, bool full,
                                                     const MirelockConfig& config) {
    return WriteContextData("contextdata", session.mContextData.get(), config, full);
}

bool SessionReportGenerator::GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) {
    auto* session = dynamic_cast<SessionData*>(record);
    if (writer == nullptr || session == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    // Boot is the fallback here: any type other than game start and login gives "boot_start".
    const char* event = session->mSessionType == kSessionGameStart ? "game_start"
                        : session->mSessionType == kSessionLogin   ? "login"
                                                                   : "boot_start";
    return WriteJsonStart(*config, event) && WriteSessionJsonFields(*session) && WriteJsonFinish();
}

bool SessionReportGenerator::WriteSessionJsonFields(const SessionData& session) {
    if (!WriteJsonMember("sid", session.mSessionId.Get())) return false;
    // Boot and game start events carry the session id alone.
    if (session.mSessionType != kSessionLogin) return true;
    // Null and empty both become "unknown", so a login event never has a blank server field. The
    // XML form passes the record's text on without this substitution.
    auto known = [](const char* text) { return text != nullptr && text[0] != '\0' ? text : "unknown"; };
    return WriteJsonMember("server_type", known(session.mServerType)) &&
           WriteJsonMember("server_name", known(session.mServerName));
}

int32_t SessionReportGenerator::GetExtraSize(const BugData* record) {
    auto* session = dynamic_cast<const SessionData*>(record);
    if (session == nullptr || session->mContextData == nullptr) return 0;
    // Counts at most kMaxReportSize characters, however long the text is.
    return static_cast<int32_t>(strnlen(session->mContextData.get(), kMaxReportSize));
}

}  // namespace Quarn::Mirelock
