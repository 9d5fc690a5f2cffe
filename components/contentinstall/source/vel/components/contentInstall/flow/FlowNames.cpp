/*
 * Turns the install flow's enums and errors into text for logs and messages, and builds errors of
 * the Prepare category. Each toString overload is a switch over one enum, and a value outside it
 * goes through invalidName, which reports it and supplies a fallback. codeToString picks the code
 * table by category, since the same number means different things in different categories.
 * formatErrorCode and the toString for a whole error are built on top of it.
 */
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>

#include <vel/domain/messages/content/ContentMessageTexts.h>
#include <vel/foundation/assert/Assert.h>

#include <fmt/format.h>

#include <cstdint>

// Every name table of the install flow, with the one fallback text.

namespace vel::components::contentInstall {

namespace {

// Differs in case from "Unknown", the proper name of an error category. TouchupErrorType::unknown
// reads the same as this fallback, so there only the assertion report tells the two apart.
constexpr const char* kUnknownName = "unknown";

// The report of a value outside its table, made from the table's toString; the text that
// stands in for the name.
std::string invalidName(int64_t value, const char* function = "toString") {
    ::vel::foundation::detail::assertFailed(::vel::foundation::AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__,
                                            function, 0,
                                            ::vel::expandFormatToStr("invalid name lookup value: {}", value));
    // When the report returns, the caller still gets printable text, so formatting an error does
    // not fail over a bad value.
    return kUnknownName;
}

}  // namespace

// Sets only the category, the code and the message; the remaining fields keep the defaults of
// ModifyContentFlowError. The message is taken by value and moved, so a caller that passes a
// temporary pays for no copy.
ModifyContentFlowError prepareError(PrepareErrorCode code, std::string message) {
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Prepare;
    error.errorCode = static_cast<uint32_t>(code);
    error.message = std::move(message);
    return error;
}

// These texts are phrases, not enumerator names, because formatErrorCode puts them in front of the
// code. The switch has no default label, here and in the other tables, so a compiler that checks
// enum switches can point out an enumerator added without a name.
std::string toString(InstallFlowErrorCategory category) {
    switch (category) {
    case InstallFlowErrorCategory::Unknown: return "Unknown";
    case InstallFlowErrorCategory::Prepare: return "Prepare Error";
    case InstallFlowErrorCategory::Download: return "Download Error";
    case InstallFlowErrorCategory::Finalize: return "Finalize Error";
    case InstallFlowErrorCategory::Control: return "Control Error";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    // Widening to int64_t lets one helper serve all the enums.
    return invalidName(static_cast<int64_t>(category));
}

// Each text repeats its enumerator's name, so a name found in a log can be searched for in the
// code. A new enumerator needs its line here, or it is reported as invalid and reads "unknown".
std::string toString(PrepareErrorCode code) {
    switch (code) {
    case PrepareErrorCode::None: return "None";
    case PrepareErrorCode::InternalError: return "InternalError";
    case PrepareErrorCode::MinOsVersionNotMet: return "MinOsVersionNotMet";
    case PrepareErrorCode::UnauthorizedError: return "UnauthorizedError";
    case PrepareErrorCode::IOFailure: return "IOFailure";
    case PrepareErrorCode::JitUrlRequestFailed: return "JitUrlRequestFailed";
    case PrepareErrorCode::JitParseFailure: return "JitParseFailure";
    case PrepareErrorCode::ZipParseError: return "ZipParseError";
    case PrepareErrorCode::ManifestFindError: return "ManifestFindError";
    case PrepareErrorCode::ManifestParseFailure: return "ManifestParseFailure";
    case PrepareErrorCode::ManifestApplyError: return "ManifestApplyError";
    case PrepareErrorCode::EntitlementNotFound: return "EntitlementNotFound";
    case PrepareErrorCode::Unauthenticated: return "Unauthenticated";
    case PrepareErrorCode::ServerError: return "ServerError";
    case PrepareErrorCode::NetworkError: return "NetworkError";
    case PrepareErrorCode::MissingInstall: return "MissingInstall";
    case PrepareErrorCode::InvalidRequest: return "InvalidRequest";
    case PrepareErrorCode::ExternallyManaged: return "ExternallyManaged";
    case PrepareErrorCode::EntitlementNotFoundAfterRefresh: return "EntitlementNotFoundAfterRefresh";
    case PrepareErrorCode::EntitlementNotFoundAfterRefreshDiffUser: return "EntitlementNotFoundAfterRefreshDiffUser";
    case PrepareErrorCode::WrongDiskInserted: return "WrongDiskInserted";
    case PrepareErrorCode::DiskReadError: return "DiskReadError";
    case PrepareErrorCode::AlreadyInstalled: return "AlreadyInstalled";
    case PrepareErrorCode::DiskIoError: return "DiskIoError";
    case PrepareErrorCode::GameIsRunning: return "GameIsRunning";
    case PrepareErrorCode::OverActiveJournal: return "OverActiveJournal";
    case PrepareErrorCode::InactiveEntitlement: return "InactiveEntitlement";
    case PrepareErrorCode::SubscriptionExpired: return "SubscriptionExpired";
    case PrepareErrorCode::AlreadyInQueueForSameModifyType: return "AlreadyInQueueForSameModifyType";
    case PrepareErrorCode::AlreadyInQueue: return "AlreadyInQueue";
    case PrepareErrorCode::CancelInProgress: return "CancelInProgress";
    case PrepareErrorCode::NoUpdateAvailable: return "NoUpdateAvailable";
    case PrepareErrorCode::MissingInstalledBase: return "MissingInstalledBase";
    case PrepareErrorCode::DeviceNotFound: return "DeviceNotFound";
    case PrepareErrorCode::DownloadStartDateInFuture: return "DownloadStartDateInFuture";
    case PrepareErrorCode::EmptySoftwareId: return "EmptySoftwareId";
    case PrepareErrorCode::ExpiredTrialOffer: return "ExpiredTrialOffer";
    case PrepareErrorCode::SilentError: return "SilentError";
    }
    // Codes arrive here from codeToString as a cast byte, so a number without an enumerator is
    // possible and ends at this line.
    return invalidName(static_cast<int64_t>(code));
}

// This table has no None entry, unlike those for preparing and downloading. Some names, such as
// NetworkError and ServerError, also occur among the prepare codes, so the name alone does not
// tell which phase failed.
std::string toString(FinalizeErrorCode code) {
    switch (code) {
    case FinalizeErrorCode::DestageError: return "DestageError";
    case FinalizeErrorCode::InstallerExecutionError: return "InstallerExecutionError";
    case FinalizeErrorCode::InvalidInstallerHandle: return "InvalidInstallerHandle";
    case FinalizeErrorCode::InstallerFailed: return "InstallerFailed";
    case FinalizeErrorCode::InstallerBlocked: return "InstallerBlocked";
    case FinalizeErrorCode::InstallerHung: return "InstallerHung";
    case FinalizeErrorCode::InstallCheckFailed: return "InstallCheckFailed";
    case FinalizeErrorCode::ContentVerificationFailed: return "ContentVerificationFailed";
    case FinalizeErrorCode::SetQuarnAccessKeysFailed: return "SetQuarnAccessKeysFailed";
    case FinalizeErrorCode::EasyAntiCheatIsRunning: return "EasyAntiCheatIsRunning";
    case FinalizeErrorCode::DependencyFileRemoveFailed: return "DependencyFileRemoveFailed";
    case FinalizeErrorCode::ChangedEulaRequestFailed: return "ChangedEulaRequestFailed";
    case FinalizeErrorCode::ChangedEulaParseFailed: return "ChangedEulaParseFailed";
    case FinalizeErrorCode::NetworkError: return "NetworkError";
    case FinalizeErrorCode::ServerError: return "ServerError";
    case FinalizeErrorCode::Unauthenticated: return "Unauthenticated";
    case FinalizeErrorCode::Unauthorized: return "Unauthorized";
    case FinalizeErrorCode::InternalError: return "InternalError";
    case FinalizeErrorCode::SetPermissionsFailed: return "SetPermissionsFailed";
    }
    return invalidName(static_cast<int64_t>(code));
}

// WrongDiskInserted, DiskReadError and DeviceNotFound are also prepare codes with the same text.
// Print the category along with the name where the difference matters, as formatErrorCode does.
std::string toString(DownloadErrorCode code) {
    switch (code) {
    case DownloadErrorCode::None: return "None";
    case DownloadErrorCode::CleanupFailed: return "CleanupFailed";
    case DownloadErrorCode::CreateFolderError: return "CreateFolderError";
    case DownloadErrorCode::DataExpectation: return "DataExpectation";
    case DownloadErrorCode::Decompression: return "Decompression";
    case DownloadErrorCode::DestageFailure: return "DestageFailure";
    case DownloadErrorCode::DiskFull: return "DiskFull";
    case DownloadErrorCode::FileError: return "FileError";
    case DownloadErrorCode::JournalRestoreFailure: return "JournalRestoreFailure";
    case DownloadErrorCode::Network: return "Network";
    case DownloadErrorCode::OutOfBounds: return "OutOfBounds";
    case DownloadErrorCode::SharingViolation: return "SharingViolation";
    case DownloadErrorCode::Ssl: return "Ssl";
    case DownloadErrorCode::VerificationFailure: return "VerificationFailure";
    case DownloadErrorCode::WrongDiskInserted: return "WrongDiskInserted";
    case DownloadErrorCode::DiskReadError: return "DiskReadError";
    case DownloadErrorCode::PermissionFailure: return "PermissionFailure";
    case DownloadErrorCode::PermissionFailureFile: return "PermissionFailureFile";
    case DownloadErrorCode::DeviceNotFound: return "DeviceNotFound";
    case DownloadErrorCode::IOCorruption: return "IOCorruption";
    case DownloadErrorCode::JournalError: return "JournalError";
    case DownloadErrorCode::ReadOnlyFileSystem: return "ReadOnlyFileSystem";
    }
    return invalidName(static_cast<int64_t>(code));
}

// The texts are in mixed case while the enumerators are in capitals, so a log shows "Pause" for
// PAUSE.
std::string toString(AsyncCommand command) {
    switch (command) {
    case AsyncCommand::RUN: return "Run";
    case AsyncCommand::PAUSE: return "Pause";
    case AsyncCommand::CANCEL: return "Cancel";
    }
    return invalidName(static_cast<int64_t>(command));
}

// EndValue has a text of its own, so it is printed like a real choice and does not raise the
// invalid-value report.
std::string toString(DownloadCdn cdn) {
    switch (cdn) {
    case DownloadCdn::Unspecified: return "Unspecified";
    case DownloadCdn::Akamai: return "Akamai";
    case DownloadCdn::CloudFlare: return "CloudFlare";
    case DownloadCdn::EndValue: return "EndValue";
    }
    return invalidName(static_cast<int64_t>(cdn));
}

// The texts keep the lower-case spelling of the enumerators, unlike the other tables.
std::string toString(TouchupErrorType type) {
    switch (type) {
    case TouchupErrorType::none: return "none";
    case TouchupErrorType::unknown: return "unknown";
    case TouchupErrorType::executable_not_found: return "executable_not_found";
    case TouchupErrorType::dependency_install_error: return "dependency_install_error";
    case TouchupErrorType::dependency_failed: return "dependency_failed";
    case TouchupErrorType::copy_failed: return "copy_failed";
    }
    return invalidName(static_cast<int64_t>(type));
}

// These names are reached only by calling this overload directly: codeToString has no branch that
// leads from the Control category to this table.
std::string toString(ControlProblem problem) {
    switch (problem) {
    case ControlProblem::AddJobFailed: return "AddJobFailed";
    case ControlProblem::EulaUpdateFailed: return "EulaUpdateFailed";
    case ControlProblem::InstallCheckFailed: return "InstallCheckFailed";
    case ControlProblem::InvalidRequest: return "InvalidRequest";
    case ControlProblem::InvalidState: return "InvalidState";
    case ControlProblem::ManifestError: return "ManifestError";
    case ControlProblem::MissingInstall: return "MissingInstall";
    case ControlProblem::MissingJob: return "MissingJob";
    case ControlProblem::MissingParentEntitlement: return "MissingParentEntitlement";
    case ControlProblem::GatheringInfoFailed: return "GatheringInfoFailed";
    case ControlProblem::EmptySoftwareId: return "EmptySoftwareId";
    }
    return invalidName(static_cast<int64_t>(problem));
}

// The number has no meaning without its category, so the category chooses the enum to which the
// byte is cast. The cast itself checks nothing; a byte that matches no enumerator is caught by the
// chosen table, which returns "unknown".
std::string codeToString(InstallFlowErrorCategory category, uint8_t code) {
    switch (category) {
    case InstallFlowErrorCategory::Prepare: return toString(static_cast<PrepareErrorCode>(code));
    case InstallFlowErrorCategory::Download: return toString(static_cast<DownloadErrorCode>(code));
    case InstallFlowErrorCategory::Finalize: return toString(static_cast<FinalizeErrorCode>(code));
    // Listed by name so that the switch covers every category the name table knows. Both leave the
    // switch and share the report below with values outside the enum.
    case InstallFlowErrorCategory::Unknown:
    case InstallFlowErrorCategory::Control: break;
    }
    ::vel::foundation::detail::assertFailed(
            ::vel::foundation::AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__, "codeToString", 0,
            ::vel::expandFormatToStr("invalid InstallFlowErrorCategory: {}", static_cast<int32_t>(category)));
    // The fallback here is "None", not "unknown": it stands for a category without a code table,
    // while "unknown" stands for a code missing from its table.
    return "None";
}

namespace {

// The stored code is wider than the byte that codeToString takes, so only its low eight bits
// select the name. A code of 5 stays 5, and 261 (0x105) would also be looked up as 5.
std::string codeText(const ModifyContentFlowError& error) {
    return codeToString(error.category, static_cast<uint8_t>(error.errorCode & 0xFFu));
}

}  // namespace

// Gives the short form, category before code: a prepare error with GameIsRunning reads "Prepare
// Error - GameIsRunning".
std::string formatErrorCode(const ModifyContentFlowError& error) {
    return fmt::format("{} - {}", toString(error.category), codeText(error));
}

// Gives the long form for logs, with each field in brackets so that an empty one still shows as
// [].
std::string toString(const ModifyContentFlowError& error) {
    // The arguments are matched to the placeholders by position. Many of them are strings, so two
    // swapped ones would still compile and print under the wrong label; change the text and the
    // list together. A missing external code prints as 0, the same as a real 0.
    return fmt::format(
            "message=[{}] category=[{}] errorCode=[{}] extraContext=[{}] externalCode=[{}] isExternal=[{}] cdn=[{}] "
            "command=[{}] correlationId=[{}] errorData=[{}] installLogs=[{}]",
            error.message, toString(error.category), codeText(error), error.extraContext,
            error.externalCode.value_or(0), error.isExternal, toString(error.cdn), toString(error.command),
            error.correlationId, vel::domain::messages::content::toString(error.errorData), error.installLogs);
}

}  // namespace vel::components::contentInstall
