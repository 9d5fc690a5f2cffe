/*
 * Writes a desync record as an XML report or a JSON event. Both writers check their arguments
 * before writing, then chain the element writers with &&, so the first failed write ends the
 * report and the caller gets false. The XML form alone carries the group, the screenshot and the
 * desync data.
 */
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/stdc/Printf.h>

#include <climits>
#include <cstring>

namespace Quarn::Mirelock {

bool DesyncReportGenerator::GenerateXml(IReportWriter* writer, BugData* record, const MirelockConfig* config,
                                        bool full) {
    // Cleared before the checks, so that a call that returns early does not leave the offset of a
    // former report.
    mContextDataOffset = 0;
    auto* desync = dynamic_cast<DesyncData*>(record);
    if (writer == nullptr || desync == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    if (!WriteReportHead("desync") || !WriteSystemConfig(*config) || !WriteElement("categoryid", desync->mCategoryId) ||
        !WriteElement("desyncid", desync->mDesyncId))
        return false;
    // The smallest group has no report.
    if (desync->mGroup == INT_MIN) return false;
    // The longest text that gets here, -2147483647, takes 11 characters and a terminator.
    char group[16];
    Quarn::StdC::Snprintf(group, sizeof group, "%d", desync->mGroup);
    return WriteElement("desyncgroup", group) && WriteScreenshot(*config, config->mReportScreenshot) &&
           WriteOptInState(*config) && WriteUniqueIdentifiers(*config) &&
           WriteContextData("desyncdata", desync->mDesyncData, *config, full) && WriteReportEnd();
}

bool DesyncReportGenerator::GenerateJson(IReportWriter* writer, BugData* record, const MirelockConfig* config) {
    auto* desync = dynamic_cast<DesyncData*>(record);
    if (writer == nullptr || desync == nullptr || config == nullptr) return false;
    Call call(*this, writer, record);
    return WriteJsonStart(*config, "error") && WriteJsonMember("sid", desync->mSessionId.Get()) &&
           WriteJsonMember("type", "desync") && WriteJsonMember("catgid", desync->mCategoryId) &&
           WriteJsonMember("errid", desync->mDesyncId) && WriteJsonFinish();
}

// Measures the desync data, which can make a report much larger than its fixed elements. The count
// stops at kMaxReportSize, and another kind of record or null data gives 0.
int32_t DesyncReportGenerator::GetExtraSize(const BugData* record) {
    auto* desync = dynamic_cast<const DesyncData*>(record);
    if (desync == nullptr || desync->mDesyncData == nullptr) return 0;
    return static_cast<int32_t>(strnlen(desync->mDesyncData, kMaxReportSize));
}

}  // namespace Quarn::Mirelock
