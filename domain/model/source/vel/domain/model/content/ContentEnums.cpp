#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/download/DownloadEnums.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <string_view>

namespace vel::domain::model {
namespace {

template <class Enum, size_t N>
using Texts = std::array<const char*, N>;

// The text of value i is texts[i]; null when the value is outside the table.
template <class Enum, size_t N>
const char* textAt(const Texts<Enum, N>& texts, Enum value) {
    const auto index = static_cast<int64_t>(value);
    return index >= 0 && index < static_cast<int64_t>(N) ? texts[static_cast<size_t>(index)] : nullptr;
}

void reportUnconditional(foundation::AssertLevel level, const char* function, const std::string& message) {
    foundation::detail::assertFailed(level, "kUnconditionalAssert", "", __LINE__, function, 0, message);
}

constexpr Texts<content::ModifyType, 4> kModifyTypes = {"Install", "Update", "Repair", "ChangeLanguage"};

constexpr Texts<content::ContentInstallStatus, 7> kInstallStatuses = {
        "NotInstalled", "Queued", "Active", "Paused", "Canceling", "Installed", "Uninstalling"};

constexpr Texts<content::RegistryErrorType, 8> kRegistryErrors = {
        "None",          "EmptyKey",   "DecomposeError",   "KeyNotFound",
        "ValueNotFound", "EmptyValue", "WriteAccessError", "ReadAccessError"};

constexpr Texts<download::ModifyContentFlowStep, 25> kSteps = {"Invalid",
                                                               "PreallocateDependenciesSpace",
                                                               "GetDownloadUrl",
                                                               "GetArchiveInfo",
                                                               "GetContentManifest",
                                                               "LoadInstallManifest",
                                                               "FilterArchiveFiles",
                                                               "ScanningFiles",
                                                               "CalculatingBase",
                                                               "DownloadingDiffs",
                                                               "PreallocatingFiles",
                                                               "ConvertingPatchPlan",
                                                               "CalculatingPatch",
                                                               "MovingLocalDeltas",
                                                               "Downloading",
                                                               "DistributingDeltas",
                                                               "Verifying",
                                                               "Destaging",
                                                               "Cleanup",
                                                               "SetFilePermissions",
                                                               "RemoveOrphanedFiles",
                                                               "RunTouchup",
                                                               "SetQuarnAccessKeys",
                                                               "GetChangedEula",
                                                               "Rollback"};

constexpr Texts<download::ModifyContentPhase, 11> kPhases = {
        "Invalid",          "Preparing",         "Scanning",    "DownloadingPatchPlan", "PreallocatingFiles",
        "CalculatingPatch", "MovingLocalDeltas", "Downloading", "DistributingDeltas",   "ValidatingFiles",
        "Finalizing"};

// The phase of each step, by the step's number. CalculatingBase belongs to Preparing.
constexpr std::array<download::ModifyContentPhase, 25> kStepPhases = [] {
    using P = download::ModifyContentPhase;
    return std::array<P, 25>{P::Invalid,
                             P::Preparing,
                             P::Preparing,
                             P::Preparing,
                             P::Preparing,
                             P::Preparing,
                             P::Preparing,
                             P::Scanning,
                             P::Preparing,
                             P::DownloadingPatchPlan,
                             P::PreallocatingFiles,
                             P::CalculatingPatch,
                             P::CalculatingPatch,
                             P::MovingLocalDeltas,
                             P::Downloading,
                             P::DistributingDeltas,
                             P::ValidatingFiles,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing,
                             P::Finalizing};
}();

constexpr Texts<cloudsync::SyncStatus, 12> kSyncStatuses = {"Unknown",           "Complete",
                                                            "Conflict",          "ConnectionError",
                                                            "CloudServerError",  "CorruptedDataError",
                                                            "LowDiskSpaceError", "ExceededCloudQuotaError",
                                                            "UnavailableLock",   "LocalFileDeletionError",
                                                            "Canceled",          "EmptyLocalState"};
constexpr Texts<cloudsync::CloudSyncType, 3> kSyncTypes = {"PreGameLaunch", "PostGameTermination", "ClearRemote"};
constexpr Texts<cloudsync::CloudSyncConflictResolution, 3> kResolutions = {"UseLocalData", "UseRemoteData", "Cancel"};
constexpr Texts<cloudsync::BackupRestorationResult, 3> kRestorations = {"Error", "Success", "NoAction"};

template <class Enum, size_t N>
std::string cloudText(const Texts<Enum, N>& texts, Enum value, const char* typeName) {
    if (const char* text = textAt(texts, value)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "toString",
                        fmt::format("Unknown {} value {}", typeName, static_cast<int32_t>(value)));
    return "Unknown";
}

}  // namespace

namespace content {

std::string getString(ModifyType type) {
    if (const char* text = textAt(kModifyTypes, type)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "getString",
                        fmt::format("invalid name lookup value: {}", static_cast<int32_t>(type)));
    return kEnumStringUndefined;
}

template <>
vel::Result<ModifyType, std::string> fromString<ModifyType>(std::string_view text) {
    for (size_t i = 0; i < kModifyTypes.size(); ++i) {
        if (foundation::equalsIgnoreCase(kModifyTypes[i], text)) {
            return vel::makeOk(static_cast<ModifyType>(i));
        }
    }
    return vel::makeError(fmt::format("invalid name lookup value: {}", text));
}

std::string getString(ContentInstallStatus status) {
    if (const char* text = textAt(kInstallStatuses, status)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "getString",
                        fmt::format("Invalid ContentInstallStatus value [{}]", static_cast<int32_t>(status)));
    return kEnumStringUndefined;
}

std::string getString(EntitlementLoadTrigger trigger) {
    static const std::map<EntitlementLoadTrigger, std::string> stringsEntitlementLoadTrigger = {
            {EntitlementLoadTrigger::Unknown, "Unknown"},
            {EntitlementLoadTrigger::UserLogin, "UserLogin"},
            {EntitlementLoadTrigger::Link2Quarn, "Link2Quarn"},
            {EntitlementLoadTrigger::SubscriptionEvent, "SubscriptionEvent"},
            {EntitlementLoadTrigger::AutoRefresh, "AutoRefresh"},
            {EntitlementLoadTrigger::AutoRefreshAfterOffline, "AutoRefreshAfterOffline"},
            {EntitlementLoadTrigger::InvalidCacheLoad, "InvalidCacheLoad"},
            {EntitlementLoadTrigger::DeveloperToolOverride, "DeveloperToolOverride"},
            {EntitlementLoadTrigger::PendingLaunch, "PendingLaunch"},
            {EntitlementLoadTrigger::PendingInstall, "PendingInstall"},
            {EntitlementLoadTrigger::InstallReqMissingSlug, "InstallReqMissingSlug"},
            {EntitlementLoadTrigger::SessionChangeRefresh, "SessionChangeRefresh"},
            {EntitlementLoadTrigger::SteamProxy, "SteamProxy"},
            {EntitlementLoadTrigger::Spa, "Spa"},
            {EntitlementLoadTrigger::DebugMenu, "DebugMenu"},
            {EntitlementLoadTrigger::CatalogChange, "CatalogChange"},
            {EntitlementLoadTrigger::SoftwareDestage, "SoftwareDestage"},
            {EntitlementLoadTrigger::CacheTooOld, "CacheTooOld"},
    };
    const auto result = stringsEntitlementLoadTrigger.find(trigger);
    VEL_ASSERT(Fatal, result != stringsEntitlementLoadTrigger.end(),
               "Missing string for EntitlementLoadTrigger enum value [{}]", static_cast<int32_t>(trigger));
    return result != stringsEntitlementLoadTrigger.end() ? result->second : kEnumStringUndefined;
}

std::string getString(InstallControlReqType type) {
    static const std::map<InstallControlReqType, std::string> stringsInstallControlReqType = {
            {InstallControlReqType::Invalid, "Invalid"},
            {InstallControlReqType::Pause, "Pause"},
            {InstallControlReqType::Resume, "Resume"},
            {InstallControlReqType::Cancel, "Cancel"},
    };
    const auto result = stringsInstallControlReqType.find(type);
    VEL_ASSERT(Fatal, result != stringsInstallControlReqType.end(),
               "Missing string for InstallControlReqType enum value [{}]", static_cast<int32_t>(type));
    return result != stringsInstallControlReqType.end() ? result->second : kEnumStringUndefined;
}

std::string getString(RegistryErrorType type) {
    if (const char* text = textAt(kRegistryErrors, type)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "getString",
                        fmt::format("Invalid RegistryErrorType [{}]", static_cast<int32_t>(type)));
    return kEnumStringUndefined;
}

}  // namespace content

namespace download {

std::string toString(ModifyContentFlowStep step) {
    if (const char* text = textAt(kSteps, step)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "toString",
                        fmt::format("Invalid Step toString =[{}]", static_cast<int32_t>(step)));
    return "unknown";
}

std::string toString(ModifyContentPhase phase) {
    if (const char* text = textAt(kPhases, phase)) {
        return text;
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "toString",
                        fmt::format("Invalid ModifyContentPhase toString =[{}]", static_cast<int32_t>(phase)));
    return "Invalid";
}

ModifyContentPhase stepToPhase(ModifyContentFlowStep step) {
    const auto index = static_cast<int64_t>(step);
    if (index >= 0 && index < static_cast<int64_t>(kStepPhases.size())) {
        return kStepPhases[static_cast<size_t>(index)];
    }
    reportUnconditional(foundation::AssertLevel::Fatal, "stepToPhase",
                        fmt::format("Invalid stepToPhase=[{}]", static_cast<int32_t>(step)));
    return ModifyContentPhase::Invalid;
}

ModifyContentFlowStep toModifyContentFlowStep(std::string_view text) {
    for (size_t i = 0; i < kSteps.size(); ++i) {
        if (text == kSteps[i]) {
            return static_cast<ModifyContentFlowStep>(i);
        }
    }
    reportUnconditional(foundation::AssertLevel::Error, "toModifyContentFlowStep",
                        fmt::format("ModifyContentFlowStep map missing str=[{}]", text));
    return ModifyContentFlowStep::Invalid;
}

}  // namespace download

namespace cloudsync {

std::string toString(SyncStatus status) { return cloudText(kSyncStatuses, status, "SyncStatus"); }
std::string toString(CloudSyncType type) { return cloudText(kSyncTypes, type, "CloudSyncType"); }
std::string toString(CloudSyncConflictResolution resolution) {
    return cloudText(kResolutions, resolution, "CloudSyncConflictResolution");
}
std::string toString(BackupRestorationResult result) {
    return cloudText(kRestorations, result, "BackupRestorationResult");
}

bool isTerminalCloudSyncStatus(SyncStatus status) {
    if (textAt(kSyncStatuses, status) == nullptr) {
        reportUnconditional(foundation::AssertLevel::Fatal, "isTerminalCloudSyncStatus",
                            fmt::format("Unknown cloud sync status [{}]", static_cast<int32_t>(status)));
        return false;
    }
    return status != SyncStatus::Conflict;
}

}  // namespace cloudsync
}  // namespace vel::domain::model
