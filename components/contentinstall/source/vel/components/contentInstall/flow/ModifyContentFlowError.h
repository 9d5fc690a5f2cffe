#pragma once

// The one record in which every step of an install attempt reports a failure, its
// classification, and the small enumerations that travel with it. All name tables live in one
// unit (FlowNames.cpp): a value outside its table is reported (Fatal) and reads "unknown".

#include <vel/domain/messages/content/ModifyContentErrorData.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/domain/model/installJobs/InstallMetrics.h>
#include <vel/services/downloader/DownloadError.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::components::contentInstall {

enum class InstallFlowErrorCategory : int32_t { Unknown = -1, Prepare = 0, Download = 1, Finalize = 2, Control = 3 };

enum class PrepareErrorCode : uint8_t {
    None = 0,
    InternalError = 1,
    MinOsVersionNotMet = 2,
    UnauthorizedError = 3,
    IOFailure = 4,
    JitUrlRequestFailed = 5,
    JitParseFailure = 6,
    ZipParseError = 7,
    ManifestFindError = 8,
    ManifestParseFailure = 9,
    ManifestApplyError = 10,
    EntitlementNotFound = 11,
    Unauthenticated = 12,
    ServerError = 13,
    NetworkError = 14,
    MissingInstall = 15,
    InvalidRequest = 16,
    ExternallyManaged = 17,
    EntitlementNotFoundAfterRefresh = 18,
    EntitlementNotFoundAfterRefreshDiffUser = 19,
    WrongDiskInserted = 20,
    DiskReadError = 21,
    AlreadyInstalled = 22,
    DiskIoError = 23,
    GameIsRunning = 24,
    OverActiveJournal = 25,
    InactiveEntitlement = 26,
    SubscriptionExpired = 27,
    AlreadyInQueueForSameModifyType = 28,
    AlreadyInQueue = 29,
    CancelInProgress = 30,
    NoUpdateAvailable = 31,
    MissingInstalledBase = 32,
    DeviceNotFound = 33,
    DownloadStartDateInFuture = 34,
    EmptySoftwareId = 35,
    ExpiredTrialOffer = 36,
    SilentError = 37,
};

// The code space of the Download category is the download engine's own enumeration.
using DownloadErrorCode = vel::services::downloader::DownloadErrorCode;

enum class FinalizeErrorCode : uint8_t {
    DestageError = 0,
    InstallerExecutionError = 1,
    InvalidInstallerHandle = 2,
    InstallerFailed = 3,
    InstallerBlocked = 4,
    InstallerHung = 5,
    InstallCheckFailed = 6,
    ContentVerificationFailed = 7,
    SetQuarnAccessKeysFailed = 8,
    EasyAntiCheatIsRunning = 9,
    DependencyFileRemoveFailed = 10,
    ChangedEulaRequestFailed = 11,
    ChangedEulaParseFailed = 12,
    NetworkError = 13,
    ServerError = 14,
    Unauthenticated = 15,
    Unauthorized = 16,
    InternalError = 17,
    SetPermissionsFailed = 18,
};

enum class AsyncCommand : uint32_t { RUN = 0, PAUSE = 1, CANCEL = 2 };

// EndValue only marks the end; it is never a CDN.
enum class DownloadCdn : uint8_t { Unspecified = 0, Akamai = 1, CloudFlare = 2, EndValue = 3 };

enum class TouchupErrorType : uint8_t {
    none = 0,
    unknown = 1,
    executable_not_found = 2,
    dependency_install_error = 3,
    dependency_failed = 4,
    copy_failed = 5,
};

// What went wrong for the owner of a flow, outside any attempt.
enum class ControlProblem : uint32_t {
    AddJobFailed = 0,
    EulaUpdateFailed = 1,
    InstallCheckFailed = 2,
    InvalidRequest = 3,
    InvalidState = 4,
    ManifestError = 5,
    MissingInstall = 6,
    MissingJob = 7,
    MissingParentEntitlement = 8,
    GatheringInfoFailed = 9,
    EmptySoftwareId = 10,
};

// The parsed failure of a game's touch-up installer.
struct TouchupError {
    TouchupErrorType type = TouchupErrorType::unknown;
    std::string dependency;
    int32_t code = 0;
    std::string dependencyPath;
    std::string dependencyDstPath;
    std::string dependencyLogs;
    std::string extraInfo;
    // 1602: the user cancelled the dependency's installer.
    int32_t dependencyNsRun = 0;

    bool operator==(const TouchupError&) const = default;
};

struct ModifyContentFlowError {
    vel::domain::model::InstallMetrics metrics;
    vel::domain::model::download::ModifyContentFlowStep step =
            vel::domain::model::download::ModifyContentFlowStep::Invalid;
    DownloadCdn cdn = DownloadCdn::Unspecified;
    float progress = 0;  // done / total at the failure
    bool isKvp = false;
    bool isInPlaceUpdate = false;
    std::string message;
    InstallFlowErrorCategory category = InstallFlowErrorCategory::Prepare;
    // A value of the category's code enumeration; only the low 8 bits are looked up.
    uint32_t errorCode = 0;
    std::string extraContext;
    std::optional<int64_t> externalCode = 0;
    bool isExternal = false;  // the cause lies outside the program
    std::string installLogs;  // last lines of the touch-up installer's log
    TouchupError touchupError;
    // Also carries the install path's read, write and execute access.
    vel::domain::messages::content::ModifyContentErrorData errorData;
    AsyncCommand command = AsyncCommand::RUN;
    std::string correlationId;  // "x-request-id" of the backend call that failed
    std::string errorZipFileInfo;
    bool retryable = false;
    int32_t maxAttempts = 0;  // 0: no cap of its own
    bool shouldRotateCdn = false;

    bool operator==(const ModifyContentFlowError&) const = default;
};

std::string toString(InstallFlowErrorCategory category);
std::string toString(PrepareErrorCode code);
std::string toString(DownloadErrorCode code);
std::string toString(FinalizeErrorCode code);
std::string toString(AsyncCommand command);
std::string toString(DownloadCdn cdn);
std::string toString(TouchupErrorType type);
std::string toString(ControlProblem problem);

// The code's name in the category's code enumeration; "None" after a report for Control and any
// other category without one.
std::string codeToString(InstallFlowErrorCategory category, uint8_t code);

// An error of the Prepare category with its code and message.
ModifyContentFlowError prepareError(PrepareErrorCode code, std::string message);

// "{category} - {code}", as logged and sent to telemetry.
std::string formatErrorCode(const ModifyContentFlowError& error);

// The one-line form of log lines.
std::string toString(const ModifyContentFlowError& error);

}  // namespace vel::components::contentInstall
