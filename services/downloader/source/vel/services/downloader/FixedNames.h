#pragma once

// The names that the update controller's stages share: journals, journal keys, folders and
// file-name suffixes. A file's relative name in the archive, with these suffixes, keys everything
// that belongs to it.

#include <array>
#include <cstdint>
#include <string_view>

namespace vel::services::downloader::names {

// Map journals (their MapJournalName as text) and the session control journal's keys.
inline constexpr std::string_view kSessionControlJournal = "UMD";
inline constexpr std::string_view kInPlaceSourceCopyStage = "IPSrcCpyS";
inline constexpr std::string_view kInPlaceSourceCopyJob = "IPSrcCpyJ";
inline constexpr std::string_view kTargetCopyStage = "TgtCpyS";
inline constexpr std::string_view kTargetCopyJob = "TgtCpyJ";

inline constexpr std::string_view kKppDownloadErrCount = "kppDownloadErrCount";
inline constexpr std::string_view kKpsDownloadErrCount = "kpsDownloadErrCount";
inline constexpr std::string_view kKvpRunningState = "kvpRunningState";
inline constexpr std::string_view kEncounteredCrcErr = "encounteredCrcErr";
inline constexpr std::string_view kUpdateMethodDecided = "updateMethodDecided";

// Keys of the ordered copy stages' map journals.
inline constexpr std::string_view kSrcCpyProgress = "srcCpyProgress";
inline constexpr std::string_view kReadOffset = "readOffset";
inline constexpr std::string_view kWriteOffset = "writeOffset";

// List journals.
inline constexpr std::string_view kLocalKvpPatch = "localKvpPatch";
inline constexpr std::string_view kLocalKvpStreamPatch = "localKvpStreamPatch";
inline constexpr std::string_view kLocalKvpLocaleStreamPatch = "localKvpLocaleStreamPatchJournalName";
inline constexpr std::string_view kLocalKvpPatchTargetCopy = "localKvpPatchTargetCopyJournalName";
inline constexpr std::string_view kKpp = "kpp";
inline constexpr std::string_view kKps = "kps";
inline constexpr std::string_view kKpsLocale = "kpsLocale";
inline constexpr std::string_view kKvp = "kvp";
inline constexpr std::string_view kSpecialFileCopied = "specialFileCopied";
inline constexpr std::string_view kLocalPatch = "localPatch";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kRemotePatch = "remotePatch";
inline constexpr std::string_view kPatchDiffs = "patchDiffs";
inline constexpr std::string_view kCrcCalcs = "crcCalcs";

// A patch-plan download session exists when the journal file of any of these exists.
inline constexpr std::array<std::string_view, 4> kPatchPlanSessionJournals = {
        kLocalKvpPatch, kLocalKvpStreamPatch, kLocalKvpLocaleStreamPatch, kLocalKvpPatchTargetCopy};

// The memory-buffer cache of the in-place source stage: its name, buffer count and size.
inline constexpr std::string_view kInPlaceSourceCache = "IPSrc_Cache";
inline constexpr int kInPlaceSourceCacheBuffers = 2;
inline constexpr int64_t kInPlaceSourceCacheBufferSize = 104857600;

// What the clean-up deletes from the journal folder, in this order; kInPlaceSourceCache is a
// plain file, the rest are journals.
inline constexpr std::array<std::string_view, 20> kCleanupOrder = {kKpp,
                                                                   kKps,
                                                                   kKpsLocale,
                                                                   kLocalKvpPatch,
                                                                   kLocalKvpStreamPatch,
                                                                   kLocalKvpLocaleStreamPatch,
                                                                   kLocalKvpPatchTargetCopy,
                                                                   kKvp,
                                                                   kInPlaceSourceCopyStage,
                                                                   kInPlaceSourceCopyJob,
                                                                   kSessionControlJournal,
                                                                   kTargetCopyJob,
                                                                   kTargetCopyStage,
                                                                   kSpecialFileCopied,
                                                                   kInPlaceSourceCache,
                                                                   kPatchDiffs,
                                                                   kLocalPatch,
                                                                   kRemotePatch,
                                                                   kDownload,
                                                                   kCrcCalcs};

// Folder below the install folder holding the patch-plan files.
inline constexpr std::string_view kKvpInfoFolder = "kvp_info/";

// File-name tails, extensions and suffixes.
inline constexpr std::string_view kJournalFileTail = "map.quarncrc";
inline constexpr std::string_view kJobJournalExtension = ".quarnjrn";
inline constexpr std::string_view kStreamStateExtension = ".quarnzstate";
inline constexpr std::string_view kLocalSuffix = ".quarnlocal";
inline constexpr std::string_view kCrcSuffix = ".crc";
inline constexpr std::string_view kBackupSuffix = ".quarnold";
inline constexpr std::string_view kStagedSuffix = "_DiP_Staged";
// The suffix of a file moved aside for a folder is FileIoUtil::kConflictSrcSuffix.

}  // namespace vel::services::downloader::names
