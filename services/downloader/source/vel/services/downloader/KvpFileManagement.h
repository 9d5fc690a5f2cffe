#pragma once

// The staged files of a patch-plan update. A target rebuilt in place gets the installed file
// moved to its staged name (copied for the installer data file), an empty stub at the installed
// path and the staged file grown to the target size; any other target gets a fresh preallocated
// staged file. Every step reads the disk first, so an interrupted update can run it again.
// No lock: one thread at a time.

#include <kvp/patchplan/PatchPlan.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/Protocol.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace vel::services::downloader {

// What is on disk for one plan path.
struct KvpFileItem {
    bool sourcePresent = false;  // the old content is at sourcePath
    bool stagedPresent = false;  // stagedPath exists
    std::string name;            // the plan path, or it + "_KvP_ConflictSrc" when that copy stands in
    std::string stagedName;      // the plan path + "_DiP_Staged"
    std::string sourcePath;      // below the install folder
    std::string stagedPath;
};

// A failure of staging: a DownloadError type (2, 6 or 7 here, 3 for a path that leaves the
// install folder), the message and the platform error code.
struct StagingError {
    DownloadErrorCode type = DownloadErrorCode::FileError;
    std::string message;
    int32_t errorCode = 0;
    bool isExternal = false;  // errorCode is the platform's
};

// The outcome of an in-place allocation.
enum class ResizeInstruction : int32_t {
    None = 0,    // the staged file had the target size, or a failure was reported as a warning
    Shrink = 1,  // the staged file is longer than the target: it is cut after the copy stages
    Grown = 2,   // the staged file was grown to the target size
};

// Which file createItemFile makes.
enum class ItemFile : int32_t { SourceStub = 0, Staged = 1 };

// Which plan indices name one plan path: the first source index and the first target index.
struct KvpFileLink {
    kvp::patchplan::FileIndex sourceIndex;
    bool hasSource = false;
    kvp::patchplan::FileIndex targetIndex;
    bool hasTarget = false;
};

struct PlanPathHash {
    size_t operator()(const std::filesystem::path& path) const { return std::filesystem::hash_value(path); }
};

class KvpFileManagement {
public:
    using PlanPathMap = std::unordered_map<std::filesystem::path, int64_t, PlanPathHash>;

    explicit KvpFileManagement(std::string installFolder) : installPath(std::move(installFolder)) {}

    // Made from the disk on first use: the conflict copy stands in for a missing source.
    KvpFileItem& item(const std::filesystem::path& planPath);

    std::string installPath;
    std::unordered_map<std::filesystem::path, KvpFileItem, PlanPathHash> items;
    PlanPathMap shrinkList;  // staged files left longer than their target, with the target size
    // Filled as copy operations are resolved.
    std::unordered_map<std::filesystem::path, KvpFileLink, PlanPathHash> links;
};

// Type 7 failures go to the monitor's warning event and give None; other types are returned.
Result<ResizeInstruction, DownloadError> allocateInPlace(protocol::Monitor& monitor, KvpFileItem& item,
                                                         const kvp::patchplan::FileEntry& target,
                                                         const std::string& installFolder,
                                                         const std::string& journalFolder);
Result<ResizeInstruction, StagingError> allocateInPlaceImpl(KvpFileItem& item, const kvp::patchplan::FileEntry& target,
                                                            const std::string& installFolder,
                                                            const std::string& journalFolder);
// A fresh staged file of the target size.
Result<void, FileIoError> allocateStagedFile(KvpFileItem& item, const std::string& installFolder,
                                             const kvp::patchplan::FileEntry& target);
// An empty file at the item's source or staged path, unless present.
Result<void, StagingError> createItemFile(KvpFileItem& item, const std::string& installFolder, ItemFile which);

}  // namespace vel::services::downloader
