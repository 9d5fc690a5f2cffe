#include <vel/services/updater/stager/Stager.h>

#include <vel/archive/ZipExtract.h>
#include <vel/archive/ZipSignature.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/directory/Directory.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/FileDescriptor.h>
#include <vel/fs/FileStream.h>
#include <vel/fs/Filesystem.h>
#include <vel/fs/Path.h>
#include <vel/fs/PathStrings.h>
#include <vel/fs/ResolveInside.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>
#include <vel/services/updater/UpdaterUtils.h>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace vel::services::updater {

namespace {

using vel::archive::ZipFileInfo;
using vel::config::ConfigSystem;
using vel::foundation::ExponentialBackoff;
using vel::foundation::FixedLengthWait;
using vel::foundation::IRetryStrategy;
using vel::foundation::utils::Singleton;
using Code = StagingResultCode;
using namespace std::chrono_literals;

constexpr uint64_t kDirectoryTailSize = 16384;
constexpr uint8_t kDefaultPasses = 10;
constexpr int64_t kDefaultPassIntervalMs = 300;
constexpr size_t kShownFailedEntries = 5;
// A link target the kernel would take at all (PATH_MAX less the NUL).
constexpr uint64_t kMaxLinkTargetSize = 4095;

StagingResult fail(Code code, std::string message) { return StagingResult{code, std::move(message)}; }

// Logged at ERROR with the same text.
StagingResult failLogged(Code code, std::string message) {
    VEL_LOG(ERROR, "{}", message);
    return fail(code, std::move(message));
}

const ConfigSystem& config() { return Singleton<ConfigSystem>::getMutable(); }

// Test settings count only where a build accepts them: a release build always checks.
bool readTestFlag(const char* key, bool releaseValue) {
    if constexpr (!vel::isConfigurableBuild) return releaseValue;
    return config().get<bool>(key, releaseValue);
}

bool verifyFileSignaturesSetting() { return readTestFlag("qa.updaterVerifyFileSignatures", true); }

uint8_t passCountSetting() {
    const std::string text = config().get<std::string>("updater.handleArchiveEntryRetryCount", "10");
    auto parsed = parseNumber(text, false);
    if (parsed.isError()) return 0;
    const int64_t value = parsed.peekUnchecked();
    return value >= 0 && value <= 255 ? static_cast<uint8_t>(value) : 0;
}

std::chrono::milliseconds passIntervalSetting() {
    const std::string text = config().get<std::string>("updater.handleArchiveEntryRetryIntervalMs",
                                                       std::to_string(kDefaultPassIntervalMs));
    auto parsed = parseNumber(text, false);
    if (parsed.isError() || parsed.peekUnchecked() < 0) return std::chrono::milliseconds(kDefaultPassIntervalMs);
    return std::chrono::milliseconds(parsed.peekUnchecked());
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string fileNameOf(const std::string& path) {
    return std::filesystem::path(vel::fs::normalizePathNoTrailingSeparator(path)).filename().string();
}

std::string errorText(int32_t code) { return vel::PlatformUtils::getErrorAsStringEnUs(code); }

// Why the old staging folder stayed: the processes holding its executables, else the system's
// error and the executables it holds.
std::string removeFailureMessage(const std::string& folder, int32_t error) {
    namespace directory = vel::foundation::directory;
    std::vector<std::string> holders;
    std::vector<std::string> locked;
    for (const std::string& pattern : directory::kExecutableFilePatterns) {
        auto info = vel::foundation::process::getLockingProcesses(folder, pattern);
        if (!info.has_value()) continue;
        holders.insert(holders.end(), info->processNames.begin(), info->processNames.end());
        if (!info->name.empty()) locked.push_back(info->name);
    }
    if (!holders.empty()) {
        return fmt::format("One or more files are locked by [{}]. Locked files[{}]. Error[{}]", join(holders, ", "),
                           join(locked, ", "), error);
    }
    std::vector<std::string> names;
    try {
        for (const std::string& file : directory::listFiles({folder}, directory::kExecutableFilePatterns, true)) {
            names.push_back(fileNameOf(file));
        }
    } catch (const std::filesystem::filesystem_error&) {
        // What could not be listed is left out of the message.
    }
    return fmt::format("{} Files[{}]", errorText(error), join(names, ", "));
}

void sendDiagnostic(const std::string& activity, const std::string& message) {
    auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event("updt.dbg.diag");
    event.setParam("act", activity);
    event.setParam("msg", message);
    telemetry->logTelemetryEvent(event);
}

int64_t sizeOrMinusOne(const std::string& path) {
    auto size = vel::fs::fileSize(path);
    return size.isOk() ? static_cast<int64_t>(size.peekUnchecked()) : -1;
}

std::string outcomeText(const vel::Result<void, std::string>& result) {
    return result.isOk() ? std::string("ok") : result.peekErrorUnchecked();
}

// Writes all of data, through EINTR and short writes.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The entry's folder part, "" for an entry at the top.
std::string entryFolder(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

bool leavesFolder(const std::string& base, const std::string& name) {
    const vel::fs::Path path(name);
    if (name.find('\0') != std::string::npos || path.has_root_directory()) return true;
    return !vel::fs::isSubPath(base, vel::fs::join(base, path), false);
}

// openat2 beneath the folder; false only when the kernel says the walk left it. Kernels without
// openat2 get the component walk of resolveInside.
bool staysBeneath(int folderFd, const std::string& folder, const std::string& name) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, folderFd, name.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return true;
    }
    if (errno == ENOSYS) {
        auto resolved = vel::fs::resolveInside(folder, name);
        return resolved.isOk();
    }
    return errno != EXDEV;
}

StagingResult openFailed(const ZipFileInfo& entry, int error) {
    return failLogged(Code::FileCreateFailed,
                      fmt::format("Failed to open archive fileName=[{}], error=[{}]", entry.fileName, error));
}

}  // namespace

std::unique_ptr<IRetryStrategy> StagerRetryFactory::stagingFolderBackoff() const {
    return std::make_unique<ExponentialBackoff>(10, 1000ms, 5000ms, 1.25f);
}

std::unique_ptr<IRetryStrategy> StagerRetryFactory::entryWait() const {
    return std::make_unique<FixedLengthWait>(10, 1000ms);
}

std::unique_ptr<IRetryStrategy> StagerRetryFactory::signatureWait() const {
    return std::make_unique<FixedLengthWait>(3, 150ms);
}

std::unique_ptr<IRetryStrategy> StagerRetryFactory::passWait(uint8_t passes, std::chrono::milliseconds interval) const {
    return std::make_unique<FixedLengthWait>(passes, interval);
}

bool isSignatureRequiredFile(const std::string& path) {
    static const std::unordered_set<std::string> kExtensions{".exe"};
    static const std::unordered_set<std::string> kNames{"Zel32.dll", "Zel64.dll"};
    const std::filesystem::path file(path);
    return kExtensions.contains(file.extension().string()) || kNames.contains(file.filename().string());
}

vel::Result<void, std::string> isFileSignedIfNecessary(const std::string& path, bool verifyFileSignatures,
                                                       std::set<std::string>& reported, IRetryStrategy&& wait) {
    if (!isSignatureRequiredFile(path)) return vel::makeOk();
    auto signedResult =
            vel::foundation::tryUntilOk([&] { return vel::foundation::isFileSigned(path); }, {}, std::move(wait));
    if (signedResult.isError()) {
        const std::string& error = signedResult.peekErrorUnchecked();
        if (verifyFileSignatures && reported.insert(fmt::format("{}|{}", path, error)).second) {
            VEL_ASSERT_UNCONDITIONAL(Error, "Signature is not trusted file[{}] result[{}]", path, error);
        }
        return signedResult;
    }
    return vel::foundation::isFileSignatureTrusted(path);
}

StagingResult prepareStagingParent(const std::string& path) {
    const std::string folder = vel::fs::normalizePathNoTrailingSeparator(path);
    const auto notPrivate = [&] {
        return fail(Code::StagingFolderCreateFailed, fmt::format("Staging parent folder is not private: [{}]", folder));
    };
    if (folder.empty()) return notPrivate();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return notPrivate();
        const std::string above = vel::fs::parentPath(folder);
        if (!above.empty()) (void)vel::fs::createDirectories(above);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return notPrivate();
        if (::lstat(folder.c_str(), &st) != 0) return notPrivate();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return notPrivate();
    }
    return {};
}

StagingResult restrictStagingFolder(const std::string& folder) {
    // One descriptor for both changes: the path is resolved once, and a link is refused.
    const std::string path = vel::fs::normalizePathNoTrailingSeparator(folder);
    vel::fs::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchown(fd.get(), 0, static_cast<gid_t>(-1)) != 0) {
        return failLogged(Code::FolderOwnerChangeFailed,
                          fmt::format("Failed to set staging folder owner to root: '{}'.", errorText(errno)));
    }
    if (::fchmod(fd.get(), 0700) != 0) {
        return failLogged(Code::FolderPermissionsFailed,
                          fmt::format("Failed to set staging folder permissions: '{}'.", errorText(errno)));
    }
    return {};
}

StagingResult createArchiveSymlink(const std::string& zipPath, const std::string& stagingFolder,
                                   const ZipFileInfo& entry, const std::string& fullPath) {
    if (entry.uncompressedSize == 0 || entry.uncompressedSize > kMaxLinkTargetSize) {
        return fail(Code::FileCreateFailed, fmt::format("Invalid symbolic link target [{}]", entry.fileName));
    }
    std::string target;
    auto extracted = vel::archive::extractArchiveFile(zipPath, entry, [&](std::span<const uint8_t> block) {
        target.append(reinterpret_cast<const char*>(block.data()), block.size());
        return vel::Result<void, std::string>(vel::makeOk());
    });
    if (extracted.isError()) return fail(Code::FileCreateFailed, extracted.unwrapErrorUnchecked());
    if (target.find('\0') != std::string::npos) {
        return fail(Code::FileCreateFailed, fmt::format("Invalid symbolic link target for [{}]", entry.fileName));
    }
    const vel::fs::Path targetPath(target);
    const vel::fs::Path base(vel::fs::normalizePathNoTrailingSeparator(stagingFolder));
    const vel::fs::Path resolved = vel::fs::join(vel::fs::parentPath(fullPath), targetPath).lexically_normal();
    if (targetPath.has_root_directory() || !vel::fs::isSameOrSubPath(base, resolved, false)) {
        return fail(Code::FileCreateFailed,
                    fmt::format("Symbolic link target leaves staging folder for [{}]", entry.fileName));
    }
    const uint32_t crc = static_cast<uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(target.data()), static_cast<uInt>(target.size())));
    if (crc != entry.crc32) {
        return fail(Code::FileCrcMismatch, fmt::format("Symbolic link CRC32 mismatch for [{}]", entry.fileName));
    }
    if (::symlink(target.c_str(), fullPath.c_str()) != 0) {
        return fail(Code::FileCreateFailed,
                    fmt::format("Failed to create symbolic link [{}], error=[{}]", entry.fileName, errno));
    }
    return {};
}

Stager::Stager(std::shared_ptr<const StagerRetryFactory> retries)
    : mRetries(retries != nullptr ? std::move(retries) : std::make_shared<const StagerRetryFactory>()) {}

Stager::~Stager() = default;

void Stager::beginOperation(const StagingParams& params) {
    mParams = params;
    mReportedSignatureFailures.clear();
    mReadyFolders.clear();
    mVerifyFileSignatures = verifyFileSignaturesSetting();
}

vel::Result<void, std::string> Stager::isZipArchiveSigned(const std::string& zipPath,
                                                          const std::string& signaturePath) {
    VEL_LOG(DEBUG, "Verifying client update zip archive signature, zip[{}], signature[{}]", zipPath, signaturePath);
    auto key = updateSignatureKey();
    if (key.isError()) return vel::makeError(key.unwrapErrorUnchecked());
    const std::vector<uint8_t>& keyBytes = key.peekUnchecked();

    vel::Result<void, std::string> detached =
            vel::foundation::verifyFileSignatureSha256(zipPath, signaturePath, keyBytes);
    if (detached.isError()) {
        detached = vel::makeError(fmt::format("msg=[{}]; zipsize=[{}]; sigsize=[{}]", detached.peekErrorUnchecked(),
                                              sizeOrMinusOne(zipPath), sizeOrMinusOne(signaturePath)));
    }
    const auto embedded = vel::archive::verifyEmbeddedZipSignature(zipPath, keyBytes);
    const std::string legacyText = outcomeText(detached);
    const std::string embeddedText = outcomeText(embedded);
    sendDiagnostic("signature check", fmt::format("legacy[{}]; embed[{}]", legacyText, embeddedText));
    VEL_LOG(DEBUG, "Client update archive file legacy signature[{}] embedded signature[{}]", legacyText, embeddedText);
    return detached;
}

StagingResult Stager::stageUpdate(const StagingParams& params) {
    beginOperation(params);
    mTotalBytes = 0;
    mExtractedBytes = 0;
    if (!mVerifyFileSignatures) {
        VEL_LOG(INFO, "Ignoring any file signature verification failures during update staging (by config setting)");
    }
    const std::string& folder = mParams.stagingFolder;
    const std::string parent = vel::fs::parentPath(vel::fs::normalizePathNoTrailingSeparator(folder));

    // Nothing goes into the parent before it is known to be ours alone.
    if (StagingResult privateParent = prepareStagingParent(parent); !privateParent.isOk()) return privateParent;

    namespace directory = vel::foundation::directory;
    if (directory::tryRemoveFolder(folder, {}, std::move(*mRetries->stagingFolderBackoff())) == io::IoResult::Failure) {
        const int32_t error = vel::PlatformUtils::getLastError();
        return fail(Code::StagingFolderRemoveFailed, removeFailureMessage(folder, error));
    }
    if (!directory::tryCreateFolder(folder, {}, std::move(*mRetries->stagingFolderBackoff()))) {
        return fail(Code::StagingFolderCreateFailed, errorText(vel::PlatformUtils::getLastError()));
    }
    if (readTestFlag("qa.forceUpdaterSignatureFailure", false)) {
        return fail(Code::ArchiveSignatureInvalid, "Forced signature failure by config");
    }
    if (mVerifyFileSignatures) {
        auto signedArchive = isZipArchiveSigned(mParams.zipPath, mParams.signaturePath);
        if (signedArchive.isError()) return fail(Code::ArchiveSignatureInvalid, signedArchive.unwrapErrorUnchecked());
    }

    StagingResult result = prepareArchiveHandler(mParams.zipPath);
    if (result.isOk()) result = unpackArchive();
    mEntries.clear();
    mEntries.shrink_to_fit();

    if (result.isOk() && readTestFlag("app.restrictStagingFolder", true)) result = restrictStagingFolder(parent);
    if (!result.isOk()) {
        if (directory::tryRemoveFolder(folder, {}, std::move(*mRetries->stagingFolderBackoff())) ==
            io::IoResult::Failure) {
            VEL_LOG(WARN, "Failed to cleanup staging directory after failure, path[{}]", folder);
        }
    }
    return result;
}

StagingResult Stager::validateStagedFiles(const StagingParams& params) {
    beginOperation(params);
    if (mVerifyFileSignatures) {
        auto signedArchive = isZipArchiveSigned(mParams.zipPath, mParams.signaturePath);
        if (signedArchive.isError()) return fail(Code::ArchiveSignatureInvalid, signedArchive.unwrapErrorUnchecked());
    }
    StagingResult result = prepareArchiveHandler(mParams.zipPath);
    if (!result.isOk()) {
        mEntries.clear();
        return result;
    }
    std::vector<std::string> problems;
    for (const ZipFileInfo& entry : mEntries) {
        if (vel::archive::isDirectory(entry)) continue;
        const std::string path = vel::fs::joinPath(mParams.stagingFolder, entry.fileName);
        auto present = vel::fs::exists(path);
        if (present.isError() || !present.peekUnchecked()) {
            problems.push_back(fmt::format("{} missing", entry.fileName));
            continue;
        }
        if (vel::archive::isSymlink(entry)) continue;
        auto size = vel::fs::fileSize(path);
        const int64_t found = size.isOk() ? static_cast<int64_t>(size.peekUnchecked()) : 0;
        if (found < 0 || static_cast<uint64_t>(found) != entry.uncompressedSize) {
            problems.push_back(fmt::format("{} size {}/{}", entry.fileName, found, entry.uncompressedSize));
        }
    }
    mEntries.clear();
    if (!problems.empty()) return fail(Code::ArchiveInvalid, join(problems, "; "));
    return result;
}

StagingResult Stager::prepareArchiveHandler(const std::string& zipPath) {
    auto size = vel::fs::fileSize(zipPath);
    if (size.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Failed to get package size [{}], error [{}]", zipPath,
                                 size.peekErrorUnchecked());
        return fail(Code::ArchiveOpenFailed, {});
    }
    if (size.peekUnchecked() == 0) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Empty archive [{}]", zipPath);
        return fail(Code::ArchiveEmpty, {});
    }
    vel::archive::ZipDirectoryResult directory = vel::archive::getCentralDirectory(
            vel::archive::ZipDirectoryParams{zipPath, size.peekUnchecked(), kDirectoryTailSize});
    if (directory.status != 0) {
        const std::string name = vel::archive::toString(directory.status);
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Failed to read zip directory [{}], error [{}]", zipPath, name);
        return fail(Code::ArchiveInvalid, name);
    }
    mEntries = std::move(directory.entries);
    mTotalBytes = 0;

    const std::string base = vel::fs::normalizePathNoTrailingSeparator(mParams.stagingFolder);
    for (size_t i = 0; i < mEntries.size(); ++i) {
        const ZipFileInfo& entry = mEntries[i];
        if (leavesFolder(base, entry.fileName)) {
            return fail(Code::ArchiveInvalid, fmt::format("Archive entry leaves staging folder [{}]", entry.fileName));
        }
        if (!vel::archive::isSymlink(entry)) continue;
        // Case is ignored, and an entry of the link's own name counts too: either would put a
        // write through the link on a file system that folds case, or replace it.
        for (size_t j = 0; j < mEntries.size(); ++j) {
            if (j != i && vel::fs::isSameOrSubPath(entry.fileName, mEntries[j].fileName, true)) {
                return fail(Code::ArchiveInvalid, fmt::format("Archive entry [{}] is beneath symbolic link [{}]",
                                                              mEntries[j].fileName, entry.fileName));
            }
        }
    }
    for (const ZipFileInfo& entry : mEntries) {
        if (!vel::archive::isDirectory(entry) && !vel::archive::isSymlink(entry)) mTotalBytes += entry.uncompressedSize;
    }
    if (mTotalBytes == 0) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Empty archive [{}]", zipPath);
        return fail(Code::ArchiveEmpty, {});
    }
    return {};
}

StagingResult Stager::unpackArchive() {
    // One open package for every entry; closed again when the passes are over.
    auto opened = vel::fs::openFile(mParams.zipPath, vel::fs::Access::Read, vel::fs::CreateDisposition::OpenExisting,
                                    vel::fs::Sharing::Read);
    if (opened.isOk()) {
        mArchive = opened.unwrapUnchecked();
        mArchiveSize = mArchive->size();
    }
    struct CloseArchive {
        Stager& stager;
        ~CloseArchive() { stager.mArchive.reset(); }
    } closeArchive{*this};
    std::deque<std::pair<size_t, ZipFileInfo>> queue;
    for (size_t i = 0; i < mEntries.size(); ++i) queue.emplace_back(i, mEntries[i]);
    const uint8_t passes = passCountSetting();
    const std::chrono::milliseconds interval = passIntervalSetting();

    StagingResult lastFailure;
    const auto pass = [&] {
        const size_t count = queue.size();
        for (size_t k = 0; k < count; ++k) {
            StagingResult r = handleArchiveEntry(queue.front().second, queue.front().first);
            if (!r.isOk()) {
                lastFailure = std::move(r);
                queue.push_back(std::move(queue.front()));
            }
            queue.pop_front();
        }
        return queue.empty();
    };
    const auto onRetry = [&](uint8_t attempt) {
        std::vector<std::string> names;
        for (size_t k = 0; k < queue.size() && k < kShownFailedEntries; ++k) {
            names.push_back(fileNameOf(queue[k].second.fileName));
        }
        if (queue.size() > kShownFailedEntries) names.emplace_back("...");
        VEL_LOG(VERBOSE, "Attempt number: [{}], Failed entries[{}]: [{}]", attempt, queue.size(), join(names, ", "));
    };
    vel::foundation::tryUntilOk(pass, onRetry, std::move(*mRetries->passWait(std::max<uint8_t>(passes, 1), interval)));
    if (!queue.empty()) return lastFailure;
    return checkLinksStayInside();
}

StagingResult Stager::checkLinksStayInside() const {
    const std::string base = vel::fs::normalizePathNoTrailingSeparator(mParams.stagingFolder);
    vel::fs::FileDescriptor folderFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const ZipFileInfo& entry : mEntries) {
        if (vel::archive::isDirectory(entry) || !vel::archive::isSymlink(entry)) continue;
        const std::string name = vel::fs::normalizePathNoTrailingSeparator(entry.fileName);
        if (folderFd.get() < 0 || !staysBeneath(folderFd.get(), base, name)) {
            return fail(Code::FileCreateFailed,
                        fmt::format("Symbolic link target leaves staging folder for [{}]", entry.fileName));
        }
    }
    return {};
}

StagingResult Stager::handleArchiveEntry(const ZipFileInfo& entry, size_t index) {
    namespace directory = vel::foundation::directory;
    const std::string fullPath = vel::fs::joinPath(mParams.stagingFolder, entry.fileName);
    const bool isFolder = vel::archive::isDirectory(entry);
    const std::string folderPath = isFolder ? fullPath : fullPath.substr(0, fullPath.rfind('/') + 1);
    std::string ready = folderPath;
    while (ready.size() > 1 && ready.back() == '/') ready.pop_back();
    if (!mReadyFolders.contains(ready)) {
        // The folder the entry goes into, resolved on the disk as it is now: no link on the way
        // may lead out.
        const std::string folderPart = isFolder ? entry.fileName : entryFolder(entry.fileName);
        if (!folderPart.empty() && vel::fs::resolveInside(mParams.stagingFolder, folderPart).isError()) {
            return fail(Code::ArchiveInvalid, fmt::format("Archive entry leaves staging folder [{}]", entry.fileName));
        }
        if (!directory::tryCreateFolder(folderPath, {}, std::move(*mRetries->entryWait()))) {
            if (isFolder) {
                return failLogged(Code::DirectoryCreateFailed,
                                  fmt::format("Failed to create zip directory '{}'", entry.fileName));
            }
            return failLogged(Code::DirectoryCreateFailed, fmt::format("Failed to create subfolder [{}]", folderPath));
        }
        mReadyFolders.insert(std::move(ready));
    }
    if (isFolder) return {};
    return tryHandleArchiveFileEntry(entry, index, fullPath);
}

StagingResult Stager::tryHandleArchiveFileEntry(const ZipFileInfo& entry, size_t index, const std::string& fullPath) {
    // A regular file is made at once: only a name already taken is removed first, as a link in
    // the way goes as a link, whatever it points at.
    struct stat st {};
    if (!vel::archive::isSymlink(entry)) {
        vel::fs::FileDescriptor fd(
                ::open(fullPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd.get() >= 0) return writeArchiveFile(entry, index, fullPath, fd);
        if (errno != EEXIST) return openFailed(entry, errno);
    } else if (::lstat(fullPath.c_str(), &st) != 0) {
        return handleArchiveFileEntry(entry, index, fullPath);
    }
    const bool removed = vel::foundation::tryUntilOk([&] { return ::unlink(fullPath.c_str()) == 0 || errno == ENOENT; },
                                                     {}, std::move(*mRetries->entryWait()));
    if (!removed) {
        return failLogged(Code::OldFileRemoveFailed,
                          fmt::format("File already exists: [{}]. Failed to remove.", entry.fileName));
    }
    return handleArchiveFileEntry(entry, index, fullPath);
}

StagingResult Stager::handleArchiveFileEntry(const ZipFileInfo& entry, size_t index, const std::string& fullPath) {
    if (vel::archive::isSymlink(entry)) {
        return createArchiveSymlink(mParams.zipPath, mParams.stagingFolder, entry, fullPath);
    }
    vel::fs::FileDescriptor fd(
            ::open(fullPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (fd.get() < 0) return openFailed(entry, errno);
    return writeArchiveFile(entry, index, fullPath, fd);
}

StagingResult Stager::writeArchiveFile(const ZipFileInfo& entry, size_t index, const std::string& fullPath,
                                       vel::fs::FileDescriptor& fd) {
    const vel::archive::ArchiveSink sink = [&](std::span<const uint8_t> block) -> vel::Result<void, std::string> {
        if (!writeAll(fd.get(), block.data(), block.size())) {
            return vel::makeError(fmt::format("Failed to write archive data, error=[{}]", errno));
        }
        return vel::makeOk();
    };
    auto extracted = mArchive ? vel::archive::extractArchiveFile(mParams.zipPath, *mArchive, mArchiveSize, entry, sink)
                              : vel::archive::extractArchiveFile(mParams.zipPath, entry, sink);
    if (extracted.isError()) return failLogged(Code::FileCreateFailed, extracted.unwrapErrorUnchecked());
    const auto mode = static_cast<mode_t>(vel::archive::fileModeFromZipInfo(entry) & 07777);
    if (::fchmod(fd.get(), mode) != 0) {
        return failLogged(Code::FileCreateFailed, fmt::format("Failed to set permissions for fileName=[{}], error=[{}]",
                                                              entry.fileName, errno));
    }
    if (!fd.close()) {
        return failLogged(Code::FileCreateFailed, fmt::format("Failed to write archive data, error=[{}]", errno));
    }
    if (StagingResult verified = verifyExtractedFile(entry, fullPath); !verified.isOk()) return verified;
    recordExtractedFile(entry, index);
    return {};
}

StagingResult Stager::verifyExtractedFile(const ZipFileInfo& entry, const std::string& fullPath) {
    auto signedFile = isFileSignedIfNecessary(fullPath, mVerifyFileSignatures, mReportedSignatureFailures,
                                              std::move(*mRetries->signatureWait()));
    if (signedFile.isError()) {
        VEL_LOG(ERROR, "Archive file not signed absFilename[{}]", fullPath);
        if (mVerifyFileSignatures) return fail(Code::FileSignatureInvalid, signedFile.unwrapErrorUnchecked());
    }
    auto crc = vel::foundation::crc32File(fullPath, [] { return true; });
    if (crc.isError()) {
        return failLogged(Code::FileCrcUnavailable,
                          fmt::format("Failed to obtain archive file CRC32, file[{}], error[{}]", fullPath,
                                      crc.peekErrorUnchecked()));
    }
    if (crc.peekUnchecked() != entry.crc32) {
        VEL_LOG(ERROR, "Archive file CRC32 mismatch, file[{}]: [{}]!=[{}]", fullPath, crc.peekUnchecked(), entry.crc32);
        return fail(Code::FileCrcMismatch, "CRC32 mismatch");
    }
    return {};
}

void Stager::recordExtractedFile(const ZipFileInfo& entry, size_t index) {
    if (mParams.progressCallback) {
        const float pct =
                static_cast<float>(entry.uncompressedSize + mExtractedBytes) / static_cast<float>(mTotalBytes) * 100.0f;
        VEL_LOG(DEBUG, "{}",
                fmt::sprintf("Unpacked %f%% of %lld bytes; %lld / %lld files", pct, static_cast<long long>(mTotalBytes),
                             static_cast<long long>(index + 1), static_cast<long long>(mEntries.size())));
        mParams.progressCallback(pct);
    }
    mExtractedBytes += entry.uncompressedSize;
}

}  // namespace vel::services::updater
