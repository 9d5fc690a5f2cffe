#pragma once

// Turns the file indices of a patch plan's copy operations into what a copy job reads and writes:
// a path below the install folder, the remote stream (an empty path) or a memory buffer. What the
// registry knows of the disk decides which name a side gets; each resolved plan path remembers the
// indices that named it, so that a job's path maps back to its plan file. No lock: the one thread
// that prepares a batch of jobs uses the resolver and the registry.

#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/KvpFileManagement.h>
#include <vel/services/downloader/KvpInfo.h>

#include <kvp/patchplan/PatchPlan.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vel::services::downloader {

// Which kind of copy jobs is being prepared; log lines print the number.
enum class CopyContext : int32_t {
    LocalCopy = 0,         // unordered copies from the installed files
    InPlaceSource = 1,     // ordered copies of the in-place source stage
    RemoteCopy = 2,        // the main patch stream
    RemoteLocaleCopy = 3,  // the patch stream of the selected locale
    InPlaceTarget = 4,     // ordered copies of the target stage
};

// A path below the install folder (empty: the remote stream itself) or a memory buffer; nothing
// when the data is not available.
using ObjectPath = std::optional<PathOrBuffer>;

struct ResolvedCopyPaths {
    PathOrBuffer input;
    PathOrBuffer output;
};

class ObjectPathResolver {
public:
    enum class RequestFileType : int32_t { Input = 0, Output = 1 };

    // The plan, the folder and the registry outlive the resolver.
    ObjectPathResolver(CopyContext context, const kvp::patchplan::PatchPlan& plan, const std::string& installPath,
                       KvpFileManagement* files)
        : context(context), plan(plan), installPath(installPath), files(files) {}

    // localeIndex is the plan's sourceLocaleIndex or targetLocaleIndex.
    ObjectPath prepareObjectPathFor(RequestFileType type, kvp::patchplan::FileIndex index, uint64_t localeIndex);

    CopyContext context;
    const kvp::patchplan::PatchPlan& plan;
    const std::string& installPath;
    KvpFileManagement* files;
};

// The input from the operation's source with the source-side locale, then the output from its
// target with the target-side locale; nothing when either is missing.
std::optional<ResolvedCopyPaths> resolveCopyOperation(ObjectPathResolver& resolver,
                                                      const kvp::patchplan::CopyOperation& operation);

// The link entry of the plan path, made when missing; the first source and the first target
// index are kept.
KvpFileLink& linkPathWithKvpFileIndex(KvpFileManagement& files, const std::filesystem::path& planPath,
                                      kvp::patchplan::FileIndex index);

struct FileSummary {
    int64_t size = 0;         // the plan file entry's size
    uint32_t fileNumber = 0;  // its index without the kind bits
};

// The plan file a copy job's path stands for: "_DiP_Staged" names the target of the plan path,
// "_KvP_ConflictSrc" and a bare plan path its source unless isStagedFile is set. Nothing for a
// memory buffer or a path no operation resolved to.
std::optional<FileSummary> getFileSummaryFromPath(KvpFileManagement& files, const KvpInfo& kvpInfo,
                                                  const PathOrBuffer& path, bool isStagedFile);

}  // namespace vel::services::downloader
