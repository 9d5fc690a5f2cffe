#pragma once

// The stager turns a downloaded client package (a zip with a detached ".sig" beside it) into a
// staged client, and checks a staged client against its package before it is handed on. One
// object per operation, on one thread: staging runs on an I/O worker and sleeps it through every
// retry wait; validation runs on the updater's queue. Failures come back as a StagingResult,
// never thrown.
//
// Nothing is written through a link: the folder holding the staging folders must be private to
// this process's user, entries are created without following links, and every entry and link
// target has to stay beneath the staging folder.

#include <vel/archive/ZipCentralDirectory.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/result/Result.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::fs {
class FileDescriptor;
class IFileStream;
}  // namespace vel::fs

namespace vel::services::updater {

// The numbers are stable: telemetry maps each of them.
enum class StagingResultCode : int32_t {
    Success = 0,
    EscalationRequired = 1,
    ArchiveSignatureInvalid = 2,
    ArchiveOpenFailed = 3,
    ArchiveMapFailed = 4,
    ArchiveInvalid = 5,
    ArchiveEmpty = 6,
    ArchiveEntryNameInvalid = 7,
    OldFileRemoveFailed = 8,
    DirectoryCreateFailed = 9,
    FileCreateFailed = 10,
    FileSignatureInvalid = 11,
    FileCrcUnavailable = 12,
    FileCrcMismatch = 13,
    FolderOwnerChangeFailed = 14,
    FolderPermissionsFailed = 15,
    Unknown = 16,
    StagingFolderRemoveFailed = 17,
    StagingFolderCreateFailed = 18,
};

struct StagingParams {
    std::string zipPath;
    std::string signaturePath;
    std::string stagingFolder;  // removed and created again by stageUpdate
    // The unpacked percentage after each regular file, on the staging thread; may be empty.
    std::function<void(float)> progressCallback;
};

struct StagingResult {
    StagingResultCode code = StagingResultCode::Success;
    std::string message;  // empty on success

    bool isOk() const { return code == StagingResultCode::Success; }
};

// The four waits of staging. Tests replace them to stage without sleeping.
class StagerRetryFactory {
public:
    virtual ~StagerRetryFactory() = default;
    // Removing and creating the staging folder: 10 attempts, 1000 ms, then x1.25, at most 5000 ms.
    virtual std::unique_ptr<vel::foundation::IRetryStrategy> stagingFolderBackoff() const;
    // One entry's folder or old file: 10 attempts, 1000 ms apart.
    virtual std::unique_ptr<vel::foundation::IRetryStrategy> entryWait() const;
    // A file's code signature: 3 attempts, 150 ms apart.
    virtual std::unique_ptr<vel::foundation::IRetryStrategy> signatureWait() const;
    // The unpack passes.
    virtual std::unique_ptr<vel::foundation::IRetryStrategy> passWait(uint8_t passes,
                                                                      std::chrono::milliseconds interval) const;
};

class Stager {
public:
    // Null takes the default waits.
    explicit Stager(std::shared_ptr<const StagerRetryFactory> retries = nullptr);
    virtual ~Stager();

    virtual StagingResult stageUpdate(const StagingParams& params);
    // The staged folder still holds every entry of the package with its size.
    virtual StagingResult validateStagedFiles(const StagingParams& params);

    // The detached signature decides; the embedded one is only reported.
    static vel::Result<void, std::string> isZipArchiveSigned(const std::string& zipPath,
                                                             const std::string& signaturePath);

private:
    StagingResult prepareArchiveHandler(const std::string& zipPath);
    StagingResult unpackArchive();
    StagingResult handleArchiveEntry(const vel::archive::ZipFileInfo& entry, size_t index);
    StagingResult tryHandleArchiveFileEntry(const vel::archive::ZipFileInfo& entry, size_t index,
                                            const std::string& fullPath);
    StagingResult handleArchiveFileEntry(const vel::archive::ZipFileInfo& entry, size_t index,
                                         const std::string& fullPath);
    // The regular file's data into fd, opened on fullPath, then its mode, its close and its checks.
    StagingResult writeArchiveFile(const vel::archive::ZipFileInfo& entry, size_t index, const std::string& fullPath,
                                   vel::fs::FileDescriptor& fd);
    StagingResult verifyExtractedFile(const vel::archive::ZipFileInfo& entry, const std::string& fullPath);
    void recordExtractedFile(const vel::archive::ZipFileInfo& entry, size_t index);
    // After the last pass: every link, followed through the links it meets, stays beneath.
    StagingResult checkLinksStayInside() const;
    void beginOperation(const StagingParams& params);

    std::shared_ptr<const StagerRetryFactory> mRetries;
    StagingParams mParams;
    bool mVerifyFileSignatures = true;
    uint64_t mTotalBytes = 0;
    uint64_t mExtractedBytes = 0;
    std::vector<vel::archive::ZipFileInfo> mEntries;
    std::set<std::string> mReportedSignatureFailures;  // "{path}|{error}"
    // The package, open while unpackArchive runs; null when it could not be opened (each
    // entry then opens it, and fails, on its own).
    std::unique_ptr<vel::fs::IFileStream> mArchive;
    uint64_t mArchiveSize = 0;
    // Folders of this operation found inside the staging folder and made, without a trailing
    // "/": the parent is private to this user and no entry lies beneath a link entry, so
    // they stay as they were and are not walked again for the next entry.
    std::unordered_set<std::string> mReadyFolders;
};

// Makes the folder that holds the staging folders private before anything is written into it:
// created 0700 when missing, then it must be a folder (not a link) of this process's user that
// no group or other user can write. Code 18 otherwise.
StagingResult prepareStagingParent(const std::string& path);
// Owner root, mode 0700, the folder itself only; a link is refused, not followed.
StagingResult restrictStagingFolder(const std::string& folder);
StagingResult createArchiveSymlink(const std::string& zipPath, const std::string& stagingFolder,
                                   const vel::archive::ZipFileInfo& entry, const std::string& fullPath);
// A failure is asserted once per path and text in reported; it is returned every time.
vel::Result<void, std::string> isFileSignedIfNecessary(const std::string& path, bool verifyFileSignatures,
                                                       std::set<std::string>& reported,
                                                       vel::foundation::IRetryStrategy&& wait);
// ".exe" files and the overlay libraries, compared exactly.
bool isSignatureRequiredFile(const std::string& path);

}  // namespace vel::services::updater
