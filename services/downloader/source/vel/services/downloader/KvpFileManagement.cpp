#include <vel/services/downloader/KvpFileManagement.h>

#include <quarn/io/FileOperations.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/RetryStrategy.h>
#include <vel/foundation/file/RetriedFile.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

namespace vel::services::downloader {
namespace {

constexpr std::string_view kSpecialFileTail = "installerdata.xml";

bool pathExists(const std::string& path) {
    auto exists = fs::exists(path);
    return exists.isOk() && exists.unwrapUnchecked();
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Plan paths come from the server: nothing is made, moved or copied outside the install folder.
Result<std::string, StagingError> insidePath(const std::string& installFolder, const std::string& relative) {
    auto resolved = fs::resolveInside(installFolder, relative);
    if (resolved.isOk()) return makeOk(std::move(resolved).unwrapUnchecked());
    return makeError(StagingError{
            DownloadErrorCode::DataExpectation,
            fmt::format("refused path [{}] outside [{}]: {}", relative, installFolder, resolved.unwrapErrorUnchecked()),
            0, false});
}

StagingError resizeFailed(const std::string& path, uint64_t size, int32_t code) {
    const bool full = PlatformUtils::isErrorOfKind(code, PlatformUtils::SystemErrorKind::DiskFull);
    return StagingError{full ? DownloadErrorCode::DiskFull : DownloadErrorCode::FileError,
                        fmt::format("failed to resize file [{}] to [{}] bytes, error: [{}]", path, size, code), 0,
                        false};
}

}  // namespace

KvpFileItem& KvpFileManagement::item(const std::filesystem::path& planPath) {
    if (const auto found = items.find(planPath); found != items.end()) return found->second;

    KvpFileItem entry;
    entry.name = fs::normalizePathNoTrailingSeparator(planPath.generic_string());
    entry.stagedName = entry.name + std::string(names::kStagedSuffix);
    entry.sourcePath = fs::joinPath(installPath, entry.name);
    entry.stagedPath = fs::joinPath(installPath, entry.stagedName);
    entry.sourcePresent = pathExists(entry.sourcePath);
    if (!entry.sourcePresent) {
        const std::string conflict = fs::joinPath(installPath, entry.name + FileIoUtil::kConflictSrcSuffix);
        if (pathExists(conflict)) {
            entry.name += FileIoUtil::kConflictSrcSuffix;
            entry.sourcePath = conflict;
            entry.sourcePresent = true;
        }
    }
    entry.stagedPresent = pathExists(entry.stagedPath);
    return items.emplace(planPath, std::move(entry)).first->second;
}

Result<void, StagingError> createItemFile(KvpFileItem& item, const std::string& installFolder, ItemFile which) {
    if (which != ItemFile::SourceStub && which != ItemFile::Staged) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "unexpected");
        which = ItemFile::SourceStub;
    }
    const bool staged = which == ItemFile::Staged;
    bool& present = staged ? item.stagedPresent : item.sourcePresent;
    const std::string& relative = staged ? item.stagedName : item.name;
    if (present) return makeOk();

    auto path = insidePath(installFolder, relative);
    if (path.isError()) return makeError(std::move(path).unwrapErrorUnchecked());
    auto prepared = FileIoUtil::prepareDestinationForFile(installFolder, relative,
                                                          FileIoUtil::CleanupParentPaths::Relocate, std::nullopt);
    if (prepared.isError()) {
        const FileIoError& error = prepared.peekErrorUnchecked();
        return makeError(StagingError{DownloadErrorCode::CreateFolderError, error.message, error.errorCode.value_or(0),
                                      error.errorCode.has_value()});
    }
    PlatformUtils::setLastError(0);
    if (!Quarn::IO::File::Create(path.peekUnchecked().c_str(), true)) {
        const int32_t code = errno;
        return makeError(StagingError{DownloadErrorCode::FileError,
                                      fmt::format("failed to create file at {}", path.peekUnchecked()), code, true});
    }
    present = true;
    return makeOk();
}

Result<ResizeInstruction, StagingError> allocateInPlaceImpl(KvpFileItem& item, const kvp::patchplan::FileEntry& target,
                                                            const std::string& installFolder,
                                                            const std::string& journalFolder) {
    auto sourcePath = insidePath(installFolder, item.name);
    if (sourcePath.isError()) return makeError(std::move(sourcePath).unwrapErrorUnchecked());
    auto stagedPath = insidePath(installFolder, item.stagedName);
    if (stagedPath.isError()) return makeError(std::move(stagedPath).unwrapErrorUnchecked());
    const std::string& source = sourcePath.peekUnchecked();
    const std::string& staged = stagedPath.peekUnchecked();
    const bool isSpecialFile = endsWith(item.name, kSpecialFileTail);

    // A size of 0 is the stub an earlier run left.
    if (item.sourcePresent && Quarn::IO::File::GetSize(source.c_str()) != 0) {
        if (isSpecialFile) {
            ListJournal journal(journalFolder, std::string(names::kSpecialFileCopied));
            journal.readEntries({});
            if (!journal.contains(item.name, 0)) {
                PlatformUtils::setLastError(0);
                if (!foundation::file::tryCopyFile(source, staged, {},
                                                   foundation::FixedLengthWait(10, std::chrono::milliseconds(1000)))) {
                    const int32_t code = errno;
                    return makeError(StagingError{DownloadErrorCode::FileError,
                                                  fmt::format("failed to copy file [{}] to [{}]", source, staged), code,
                                                  true});
                }
                item.stagedPresent = true;
                journal.add(item.name, 0, false);
                auto saved = journal.save();
                if (saved.isError()) {
                    const DownloadError& error = saved.peekErrorUnchecked();
                    return makeError(StagingError{
                            error.type,
                            fmt::format("failed to write special file copied journal to disk [{}]", error.errorDetails),
                            error.externalCode.value_or(0), error.externalCode.has_value()});
                }
            }
        } else {
            auto renamed = FileIoUtil::renameFile(source, staged,
                                                  "failed to rename source file to staged file during in-place update");
            if (renamed.isError()) {
                const DownloadError& error = renamed.peekErrorUnchecked();
                return makeError(StagingError{error.type, error.errorDetails, error.externalCode.value_or(0),
                                              error.externalCode.has_value()});
            }
            item.sourcePresent = false;
            item.stagedPresent = true;
        }
    }

    auto stub = createItemFile(item, installFolder, ItemFile::SourceStub);
    if (stub.isError()) return makeError(std::move(stub).unwrapErrorUnchecked());
    auto created = createItemFile(item, installFolder, ItemFile::Staged);
    if (created.isError()) return makeError(std::move(created).unwrapErrorUnchecked());

    const std::string& sourceFileFullPath = source;
    if (!(pathExists(sourceFileFullPath) &&
          (isSpecialFile || Quarn::IO::File::GetSize(sourceFileFullPath.c_str()) == 0))) {
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal,
                                         "fs::exists(sourceFileFullPath).value_or(false) && (isSpecialFile || "
                                         "Quarn::IO::File::GetSize(sourceFileFullPath.c_str()) == 0)",
                                         "", __LINE__, __func__, 0, "the stub of source file must exist");
    }
    // Readers take the old content from the staged file from now on.
    item.sourcePresent = false;

    // An unreadable size (all bits set) counts as larger.
    const uint64_t size = Quarn::IO::File::GetSize(staged.c_str());
    if (size == target.size) return makeOk(ResizeInstruction::None);
    if (size > target.size) return makeOk(ResizeInstruction::Shrink);
    auto resized = fs::resizeFile(staged, target.size);
    if (resized.isError()) return makeError(resizeFailed(staged, target.size, resized.unwrapErrorUnchecked()));
    if (const int32_t code = FileIoUtil::reserveBlocks(staged, size, target.size - size); code != 0) {
        // Back to the old length: the next run grows it again.
        (void)fs::resizeFile(staged, size);
        return makeError(resizeFailed(staged, target.size, code));
    }
    return makeOk(ResizeInstruction::Grown);
}

Result<ResizeInstruction, DownloadError> allocateInPlace(protocol::Monitor& monitor, KvpFileItem& item,
                                                         const kvp::patchplan::FileEntry& target,
                                                         const std::string& installFolder,
                                                         const std::string& journalFolder) {
    auto allocated = allocateInPlaceImpl(item, target, installFolder, journalFolder);
    if (allocated.isOk()) return makeOk(allocated.unwrapUnchecked());
    StagingError staging = std::move(allocated).unwrapErrorUnchecked();
    DownloadError error;
    error.errorDetails = std::move(staging.message);
    if (staging.isExternal) error.externalCode = staging.errorCode;
    error.type = staging.type;
    error.isRunningKvp = true;
    error.isInPlaceUpdate = true;
    if (error.type == DownloadErrorCode::FileError) {
        monitor.onWarning.notify(error);
        return makeOk(ResizeInstruction::None);
    }
    return makeError(std::move(error));
}

Result<void, FileIoError> allocateStagedFile(KvpFileItem& item, const std::string& installFolder,
                                             const kvp::patchplan::FileEntry& target) {
    auto allocated = FileIoUtil::allocateFile(installFolder, item.stagedName, static_cast<int64_t>(target.size),
                                              FileIoUtil::CleanupParentPaths::Relocate, std::nullopt);
    if (allocated.isError()) return allocated;
    if (item.sourcePresent && Quarn::IO::File::GetSize(item.sourcePath.c_str()) == 0) item.sourcePresent = false;
    item.stagedPresent = true;
    return makeOk();
}

}  // namespace vel::services::downloader
