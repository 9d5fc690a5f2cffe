/*
 * Brings download results and staging codes onto one status number, then derives from it the text,
 * category, severity and printed code that describe a failure. A download result goes through a
 * lookup table and, failing that, the HTTP range; a staging code is an index into an array. HTTP
 * failures travel as the status plus 1000, so the text and category functions test the range 1400
 * to 1599 before their switch. The functions share no changing state: their tables are constant,
 * so any thread may call them. The destage event stands apart: it sends its numbers as they come,
 * without a status.
 */
#include <vel/services/updater/stager/TelemetryStatus.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>

#include <array>
#include <unordered_map>

namespace vel::services::updater {

namespace {

using vel::services::DownloadResult;
using S = TelemetryStatus;

// Both ends count, so adding 1000 to an accepted value lands within 1400 to 1599, the range the
// text and category functions look for. Widening one range without the other would send the new
// numbers to their asserts.
bool isHttpStatus(int32_t value) { return value >= 400 && value <= 599; }

}  // namespace

TelemetryStatus telemetryStatusFromDLResult(DownloadResult result) {
    // Built on the first call; C++ makes that initialization thread-safe, which matters because
    // download threads call this too. Paused shares the row value Success, so a plain pause is not
    // reported as a failure, while PausedOnError keeps a status of its own.
    static const std::unordered_map<int32_t, TelemetryStatus> kTable{
            {static_cast<int32_t>(DownloadResult::Success), S::Success},
            {static_cast<int32_t>(DownloadResult::Paused), S::Success},
            {static_cast<int32_t>(DownloadResult::PausedOnError), S::PausedOnError},
            {static_cast<int32_t>(DownloadResult::EmptyResponse), S::EmptyResponse},
            {static_cast<int32_t>(DownloadResult::FileWriteError), S::FileWriteError},
            {static_cast<int32_t>(DownloadResult::FileRenameError), S::FileRenameError},
            {static_cast<int32_t>(DownloadResult::TempFileDoneRenameError), S::TempFileDoneRenameError},
            {static_cast<int32_t>(DownloadResult::TempFolderRemovalSkipped), S::TempFolderRemovalSkipped},
            {static_cast<int32_t>(DownloadResult::TempFolderRemovalError), S::TempFolderRemovalError},
            {static_cast<int32_t>(DownloadResult::OldTempFileRemovalError), S::OldTempFileRemovalError},
            {static_cast<int32_t>(DownloadResult::InsufficientDiskSpace), S::InsufficientDiskSpace},
            {static_cast<int32_t>(DownloadResult::UnknownError), S::UnknownDownloaderError},
            {static_cast<int32_t>(DownloadResult::UnknownNetworkError), S::UnknownNetworkError},
            {static_cast<int32_t>(DownloadResult::Canceled), S::Canceled},
            {static_cast<int32_t>(DownloadResult::SubmissionFailed), S::SubmissionFailed},
    };
    const auto value = static_cast<int32_t>(result);
    // The table goes first, so a listed result can never be taken for an HTTP status.
    if (auto it = kTable.find(value); it != kTable.end()) return it->second;
    // 404 becomes 1404, which has no enumerator. The cast is still well defined, because the enum
    // fixes int32_t as its underlying type.
    if (isHttpStatus(value)) return static_cast<TelemetryStatus>(value + 1000);
    VEL_LOG(WARN, "Unknown download result {}", value);
    return S::UnknownDownloaderError;
}

TelemetryStatus telemStatusFromStagingResult(StagingResultCode code) {
    // The position is the mapping: entry n belongs to staging code n, so code 16 gives
    // UnknownStagingError and code 17 StagingFolderRemoveFailed. A new code needs its entry at the
    // same index and a larger size. One entry too few still compiles and leaves a trailing zero,
    // which reads as Success.
    static constexpr std::array<TelemetryStatus, 19> kTable{
            S::Success,
            S::EscalationRequired,
            S::ArchiveSignatureInvalid,
            S::ArchiveOpenFailed,
            S::ArchiveMapFailed,
            S::ArchiveInvalid,
            S::ArchiveEmpty,
            S::ArchiveEntryNameInvalid,
            S::OldFileRemoveFailed,
            S::DirectoryCreateFailed,
            S::FileCreateFailed,
            S::FileSignatureInvalid,
            S::FileCrcUnavailable,
            S::FileCrcMismatch,
            S::FolderOwnerChangeFailed,
            S::FolderPermissionsFailed,
            S::UnknownStagingError,
            S::StagingFolderRemoveFailed,
            S::StagingFolderCreateFailed,
    };
    const auto value = static_cast<int32_t>(code);
    // The value is signed, so the lower bound needs its own test: -1 turned into size_t would be a
    // huge index. With 19 entries the last accepted code is 18.
    if (value < 0 || value >= static_cast<int32_t>(kTable.size())) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown staging error code {}", value);
        return S::UnknownStagingError;
    }
    return kTable[static_cast<size_t>(value)];
}

std::string estrFromTelemetryStatus(TelemetryStatus status) {
    const auto value = static_cast<int32_t>(status);
    // The status carries the HTTP status plus 1000; the text names the HTTP status itself.
    if (value >= 1400 && value <= 1599) return fmt::format("Updater HTTP error code: {}", value - 1000);
    // The default label keeps compilers from warning about an enumerator without a case, so a new
    // status has to be added by hand here and in emsgFromTelemetryStatus.
    switch (status) {
    case S::Success: return "Success";
    case S::EmptyResponse: return "Empty response";
    case S::PausedOnError: return "Download paused on error";
    case S::Canceled: return "Download canceled";
    case S::UnknownDownloaderError: return "Unknown downloader error";
    case S::InsufficientDiskSpace: return "Insufficient disk space";
    case S::FileWriteError: return "Downloaded file write error";
    case S::FileRenameError: return "Downloaded file rename error";
    case S::OldTempFileRemovalError: return "Old downloaded temp file removal error";
    case S::TempFolderRemovalSkipped: return "Download temp folder removal skipped";
    case S::TempFolderRemovalError: return "Download temp folder removal error";
    case S::TempFileDoneRenameError: return "Downloaded temp file rename error";
    case S::UnknownNetworkError: return "Downloader unknown network error";
    case S::SubmissionFailed: return "Download submission failed";
    case S::EscalationRequired: return "Escalation required to stage update";
    case S::ArchiveInvalid: return "Downloaded archive is invalid";
    case S::UnknownStagingError: return "Unknown staging error";
    case S::ArchiveSignatureInvalid: return "Failed to verify signature of downloaded archive";
    case S::ArchiveOpenFailed: return "Unable to open downloaded archive";
    case S::ArchiveMapFailed: return "Unable to map downloaded archive into memory";
    case S::ArchiveEntryNameInvalid: return "Downloaded archive has invalid filename entry";
    case S::DirectoryCreateFailed: return "Failed to create directory while staging";
    case S::FileCreateFailed: return "Failed to create file while staging";
    case S::FileSignatureInvalid: return "Failed to verify signature of staged file";
    case S::ArchiveEmpty: return "Downloaded archive is empty";
    case S::FolderOwnerChangeFailed: return "Failed to change staging folder owner to root";
    case S::FolderPermissionsFailed: return "Failed to set staging folder permissions";
    case S::StagingFolderRemoveFailed: return "Failed to remove the staging folder";
    case S::StagingFolderCreateFailed: return "Failed to create the staging folder";
    case S::FileCrcUnavailable: return "Failed to verify CRC of staged file";
    case S::FileCrcMismatch: return "Invalid CRC for staged file";
    case S::OldFileRemoveFailed: return "Failed to remove old staged file";
    case S::StagedClientInvalid: return "Failed to verify signature of staged client";
    default: break;
    }
    // Reached by numbers between the enumerators, for example 2102. If the assert returns, the
    // caller still gets a text with the number in it.
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unexpected telemetry error status {}", value);
    return fmt::format("Unexpected error: {}", value);
}

// Sorts a failure into "network", "dnlv" or "system". Success has no case, so passing it ends in
// the assert and "unknown".
std::string emsgFromTelemetryStatus(TelemetryStatus status) {
    const auto value = static_cast<int32_t>(status);
    if (value >= 1400 && value <= 1599) return "network";
    switch (status) {
    case S::EmptyResponse:
    case S::PausedOnError:
    case S::Canceled:
    case S::UnknownDownloaderError:
    case S::UnknownNetworkError: return "network";
    // Folder and file creation while staging share a category with low disk space, whereas a
    // failed write or rename of the download counts as "system".
    case S::InsufficientDiskSpace:
    case S::DirectoryCreateFailed:
    case S::FileCreateFailed: return "dnlv";
    case S::FileWriteError:
    case S::FileRenameError:
    case S::OldTempFileRemovalError:
    case S::TempFolderRemovalSkipped:
    case S::TempFolderRemovalError:
    case S::TempFileDoneRenameError:
    case S::SubmissionFailed:
    case S::EscalationRequired:
    case S::ArchiveInvalid:
    case S::UnknownStagingError:
    case S::ArchiveSignatureInvalid:
    case S::ArchiveOpenFailed:
    case S::ArchiveMapFailed:
    case S::ArchiveEntryNameInvalid:
    case S::FileSignatureInvalid:
    case S::ArchiveEmpty:
    case S::FolderOwnerChangeFailed:
    case S::FolderPermissionsFailed:
    case S::StagingFolderRemoveFailed:
    case S::StagingFolderCreateFailed:
    case S::FileCrcUnavailable:
    case S::FileCrcMismatch:
    case S::OldFileRemoveFailed:
    case S::StagedClientInvalid: return "system";
    default: break;
    }
    VEL_ASSERT_UNCONDITIONAL(Fatal, "Unknown telemetry error status {}", value);
    return "unknown";
}

// Lists the exceptions and lets the rest be "fatal", HTTP statuses and unlisted numbers included.
// Unlike the text and category lookups it does not assert, so a forgotten status goes unnoticed
// here.
std::string esevFromTelemetryStatus(TelemetryStatus status) {
    static const std::unordered_map<int32_t, std::string> kTable{
            {static_cast<int32_t>(S::PausedOnError), "warning"},
            {static_cast<int32_t>(S::Canceled), "warning"},
    };
    if (auto it = kTable.find(static_cast<int32_t>(status)); it != kTable.end()) return it->second;
    return "fatal";
}

// Pads to four digits, so 1404 gives "UPEC-1404" and a one-digit value gets three leading zeros.
std::string updateErrorCode(TelemetryStatus status) { return fmt::format("UPEC-{:04d}", static_cast<int32_t>(status)); }

// The fields have fixed widths, so for four-digit years the texts sort in time order. No zone
// suffix is written; a reader has to know that the time is UTC.
std::string formatTelemetryTimestamp(vel::SystemTimePoint time) {
    return vel::foundation::formatDateTime(time, false,
                                           "{year}-{month:02}-{day:02}T{hour:02}:{min:02}:{sec:02}.{ms:03}");
}

void sendDestageResultTelemetry(int destageResult, int destageDuration) {
    auto* telemetry = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    // Without a telemetry service the event is dropped, not queued. The configuration below is
    // used without such a check, so it has to exist whenever telemetry does.
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("updt.dstg.rslt");
    event.setParam("ecod", std::to_string(destageResult));
    event.setParam("dura", std::to_string(destageDuration));
    const auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable();
    // Three outcomes are kept apart: true sends "attended", false sends "background", and an
    // absent key leaves "ctx" out, so an unknown context is not reported as background.
    if (config.hasKey("machine.destageAttended")) {
        event.setParam("ctx",
                       std::string(config.get<bool>("machine.destageAttended", false) ? "attended" : "background"));
    }
    telemetry->logTelemetryEvent(event);
}

}  // namespace vel::services::updater
