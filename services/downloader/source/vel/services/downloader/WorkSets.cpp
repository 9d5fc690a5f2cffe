#include <vel/services/downloader/WorkSets.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::services::downloader {

namespace {

constexpr const char* kDiffSuffix = ".quarnPatchDiff";

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string stagedCrcKey(const std::string& name) {
    return name + std::string(names::kStagedSuffix) + std::string(names::kCrcSuffix);
}

// The entry's path below the install folder, a backslash read as a separator; refused when it
// would leave the folder.
Result<std::string, DownloadError> localPathOf(const std::string& installFolder, const std::string& name) {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    auto resolved = vel::fs::resolveInside(installFolder, relative);
    if (resolved.isError()) {
        return makeError(makeDownloadError(
                DownloadErrorCode::DataExpectation,
                fmt::format("Refused the archive file name [{}]: {}", name, resolved.peekErrorUnchecked()), name));
    }
    return makeOk(std::move(resolved).unwrapUnchecked());
}

}  // namespace

bool isMissingCrcCalculationEnabled(uint32_t jobKind) {
    if (jobKind != 1) {
        return false;
    }
    const auto* config = foundation::utils::Singleton<::vel::config::ConfigSystem>::getMutableUnchecked();
    return config == nullptr || config->get<bool>("indev.calculateMissingCRCs", true, false);
}

std::optional<patch::ArchiveIterator> findSyncEntry(const std::string& name,
                                                    const std::vector<archive::ZipFileInfo>& entries) {
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (it->fileName == name) {
            return it;
        }
    }
    return std::nullopt;
}

bool fileOnCurrentArchive(const protocol::Params& params, const archive::ZipFileInfo& file, uint64_t index) {
    const int current = params.currentDiskNum;
    if (file.diskNo == current) {
        return true;
    }
    if (file.offsetOfFileData != UINT64_MAX || current < static_cast<int>(file.diskNo)) {
        return false;
    }
    if (index + 1 < params.archiveEntries.size()) {
        return static_cast<int>(params.archiveEntries[index + 1].diskNo) >= current;
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Could not determine if current file [{}] is on current archive disk [{}]",
                             file.fileName, current);
    return true;
}

bool prepareLocalFile(patch::ArchiveIterator file, const std::string& localPath,
                      std::vector<patch::ArchiveIterator>& fullDownloads, bool required) {
    const bool exists = isRegularFile(localPath);
    if (!required || exists) {
        return file->uncompressedSize == 0 || !exists;
    }
    if (file->uncompressedSize != 0) {
        fullDownloads.push_back(file);
        return true;
    }
    const char last = file->fileName.empty() ? '\0' : file->fileName.back();
    if (last == '/' || last == '\\') {
        std::error_code error;
        std::filesystem::create_directories(localPath, error);
    } else {
        const int fd = ::open(localPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) ::close(fd);
    }
    return true;
}

bool calculateMissingCrc(const archive::ZipFileInfo& file, const std::string& localPath, int64_t localSize,
                         ListJournal& journal, const protocol::Control& control) {
    if (localSize != static_cast<int64_t>(file.uncompressedSize) || journal.containsName(file.fileName)) {
        return false;
    }
    auto crc = foundation::crc32File(fs::Path(localPath),
                                     [&control] { return control.command.load() == protocol::Control::kRun; });
    if (crc.isError()) {
        return false;
    }
    journal.add(file.fileName, crc.peekUnchecked(), false);
    return crc.peekUnchecked() == file.crc32;
}

Result<UpdateWorkSet, DownloadError> collectWorkSets(const protocol::Params& params, protocol::Monitor& monitor,
                                                     const protocol::Control& control) {
    const auto started = std::chrono::steady_clock::now();
    ListJournal main(params.journalFolder, "");
    main.readEntries(params.archiveEntries);
    ListJournal crcCalcs(params.journalFolder, std::string(names::kCrcCalcs));
    crcCalcs.readEntries({});
    const bool computeMissing = isMissingCrcCalculationEnabled(params.jobKind);

    // Before anything is written: a link would be installed as a small file, and a later entry
    // that goes through it would fail far from the cause.
    for (const DownloadArchiveFile& e : params.archiveFiles) {
        if (e.ignored || e.index >= params.archiveEntries.size()) {
            continue;
        }
        const archive::ZipFileInfo& file = params.archiveEntries[e.index];
        if (archive::isSymlink(file)) {
            return makeError(makeDownloadError(
                    DownloadErrorCode::DataExpectation,
                    fmt::format("Refused the archive entry [{}]: it is a symbolic link, which is not installed",
                                file.fileName),
                    file.fileName));
        }
    }

    UpdateWorkSet workSet;
    const auto n = static_cast<int64_t>(params.archiveFiles.size());
    monitor.onProgress.notify(protocol::DownloaderProgress{0, n, DownloadStep::CalculatingBase});
    int64_t counted = 0;
    for (const DownloadArchiveFile& e : params.archiveFiles) {
        if (control.command.load() != protocol::Control::kRun) {
            break;
        }
        ++counted;
        monitor.onProgress.notify(protocol::DownloaderProgress{counted, n, DownloadStep::CalculatingBase});
        if (e.index >= params.archiveEntries.size()) {
            return makeError(makeDownloadError(
                    DownloadErrorCode::DataExpectation,
                    fmt::format("The selection names entry {} of {}", e.index, params.archiveEntries.size())));
        }
        const patch::ArchiveIterator file = params.archiveEntries.cbegin() + static_cast<ptrdiff_t>(e.index);
        if (e.ignored || !fileOnCurrentArchive(params, *file, e.index)) {
            continue;
        }
        auto resolved = localPathOf(params.installFolder, file->fileName);
        if (resolved.isError()) {
            return makeError(resolved.unwrapErrorUnchecked());
        }
        const std::string localPath = resolved.unwrapUnchecked();

        struct stat st {};
        if (params.volumeInfo && ::stat(params.installFolder.c_str(), &st) != 0) {
            auto missing = params.volumeInfo->isDeviceMissing();
            if (missing.isError()) {
                return makeError(makeDownloadError(
                        DownloadErrorCode::DeviceNotFound, "Missing device while collecting worksets",
                        fmt::format("installPath=[{}] error=[{}]", params.installFolder, missing.peekErrorUnchecked()),
                        PlatformUtils::getDefaultFileErrorCode()));
            }
        }
        if (e.required) {
            std::error_code error;
            std::filesystem::create_directories(std::filesystem::path(localPath).parent_path(), error);
        }

        const bool completed = main.contains(file->fileName, file->crc32);
        const bool stagedChecked = crcCalcs.contains(stagedCrcKey(file->fileName), file->crc32);
        if ((params.jobKind == 0 && completed) || stagedChecked) {
            continue;
        }
        if (prepareLocalFile(file, localPath, workSet.fullDownloads, e.required) || !e.downloadCandidate) {
            continue;
        }
        if (e.excludedFromPatching) {
            VEL_LOG(DEBUG, "added file excluded from patch to download list: {}", file->fileName);
            workSet.fullDownloads.push_back(file);
            continue;
        }
        if (completed) {
            continue;
        }
        const int64_t localSize = fileSize(localPath);
        if (computeMissing && calculateMissingCrc(*file, localPath, localSize, main, control)) {
            continue;
        }
        if (!e.allowPatch || params.syncFiles.empty() || crcCalcs.containsName(stagedCrcKey(file->fileName))) {
            workSet.fullDownloads.push_back(file);
            continue;
        }
        const auto syncFile = findSyncEntry(file->fileName, params.syncFiles);
        if (!syncFile) {
            VEL_LOG(WARN, "Could not find new file in sync archive for file={}, fully downloading file",
                    file->fileName);
            workSet.fullDownloads.push_back(file);
            continue;
        }
        const auto syncDiff = findSyncEntry(file->fileName + kDiffSuffix, params.syncFiles);
        if (!syncDiff) {
            VEL_LOG(WARN, "Could not find diff patch file in sync archive for file={}, fully downloading file",
                    file->fileName);
            workSet.fullDownloads.push_back(file);
            continue;
        }
        if (localSize == 0 || localSize == -1) {
            VEL_LOG(WARN,
                    "Skip diff patch of file={} due to being unable to get local file size, fully downloading file",
                    file->fileName);
            workSet.fullDownloads.push_back(file);
            continue;
        }
        workSet.patchBaseBytes += localSize;
        patch::Patch p;
        p.mFile = file;
        p.mSyncFile = *syncFile;
        p.mDiffFile = *syncDiff;
        p.mLocalFileSize = localSize;
        workSet.patches.push_back(std::move(p));
    }

    if (computeMissing) {
        if (auto saved = main.save(); saved.isError()) {
            monitor.onWarning.notify(saved.peekErrorUnchecked());
        }
    }
    std::stable_sort(workSet.fullDownloads.begin(), workSet.fullDownloads.end(),
                     [](const patch::ArchiveIterator& a, const patch::ArchiveIterator& b) {
                         return a->compressedSize > b->compressedSize;
                     });
    const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    monitor.onPhaseTimer.notify(
            protocol::DownloaderTimer{seconds, counted, DownloadStep::CalculatingBase, false, false});
    return makeOk(std::move(workSet));
}

}  // namespace vel::services::downloader
