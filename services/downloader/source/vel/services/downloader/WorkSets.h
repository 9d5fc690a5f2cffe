#pragma once

// The work of one normal update attempt, decided file by file from the job's selection: nothing
// (the installed or staged copy is right), a patch from the installed file and a diff, or a whole
// download. Free functions; everything that lasts is in the journal folder's list journals.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>
#include <vel/services/downloader/UpdateWorkSet.h>
#include <vel/services/downloader/patch/Patch.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {

class ListJournal;

// Stops early, with what was collected, when the control asks. An archive name that leaves the
// install folder ends the collection with a DataExpectation error before anything is created.
Result<UpdateWorkSet, DownloadError> collectWorkSets(const protocol::Params& params, protocol::Monitor& monitor,
                                                     const protocol::Control& control);

// Whether the file's data is on the archive disk being downloaded.
bool fileOnCurrentArchive(const protocol::Params& params, const archive::ZipFileInfo& file, uint64_t index);

// True when the installed file already has the archive's CRC; a computed CRC is added to the
// journal, a mismatch too. Only a file of the archive's size is computed.
bool calculateMissingCrc(const archive::ZipFileInfo& file, const std::string& localPath, int64_t localSize,
                         ListJournal& journal, const protocol::Control& control);

// True when nothing more is to be decided: an empty file, or a required missing one (downloaded
// whole, or created when empty: a folder when its name ends in a separator), or a missing one that
// is not required.
bool prepareLocalFile(patch::ArchiveIterator file, const std::string& localPath,
                      std::vector<patch::ArchiveIterator>& fullDownloads, bool required);

// The first entry with exactly that name.
std::optional<patch::ArchiveIterator> findSyncEntry(const std::string& name,
                                                    const std::vector<archive::ZipFileInfo>& entries);

// Only for job kind 1, and then "indev.calculateMissingCRCs" (default true).
bool isMissingCrcCalculationEnabled(uint32_t jobKind);

}  // namespace vel::services::downloader
