/*
 * Keeps files that record how an install or update went: a copy of the game's installer log in the
 * logs folder, and a marker for EULAs that may be pending after an auto update. Both work through
 * folder descriptors and names relative to them, so a path swapped midway does not redirect the
 * work, and links are refused where a name could have been planted. The log copy is retried on
 * failures that may pass, but not on a file it refuses. handleEula decides from the job whether
 * the marker is written or removed.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/FlowOutcomeFiles.h>

#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/EnvironmentHelpers.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <quarn/io/DirectoryOperations.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::components::contentInstall {

namespace {

namespace environmentHelpers = vel::domain::model::content::environmentHelpers;

constexpr const char kInstallerFolder[] = "__Installer";
constexpr const char kInstallerLog[] = "InstallLog.txt";
constexpr mode_t kCopiedLogMode = 0644;
constexpr mode_t kEulaFolderMode = 01777;
constexpr mode_t kEulaMarkerMode = 0666;

// Closes on every road out.
class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) ::close(mFd);
    }
    // Not copyable, since two owners would close the same descriptor twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    bool ok() const { return mFd >= 0; }
    // Takes ownership of fd and closes the descriptor held before; -1 leaves the object empty.
    void reset(int fd) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }

private:
    int mFd;
};

// Reads the current error, so it must be called before another system call can change errno.
std::string lastErrorText() { return vel::PlatformUtils::getLastErrorAsString(); }

// "a/b.txt" gives "b.txt", a name without a slash is returned whole, and "a/" gives an empty name.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Failed may be tried again, while Refused is final: the file itself is unsuitable and another
// attempt is not worth making.
enum class CopyAttempt { Copied, Failed, Refused };

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked. If 40000 of 65536 bytes are written, the next
        // round goes on with the remaining 25536. An interrupted call is repeated from the same
        // position.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Opens "__Installer/InstallLog.txt" below the folder without following a link in either name.
CopyAttempt openInstallerLog(const std::string& baseInstallPath, Fd& source, std::string& why) {
    // The install folder itself may be reached through a link; only the two names below it may not
    // be links.
    const Fd base(::open(baseInstallPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.ok()) {
        why = fmt::format("install folder: {}", lastErrorText());
        return CopyAttempt::Failed;
    }
    const Fd installer(::openat(base.get(), kInstallerFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!installer.ok()) {
        // Saved first, because building the text may change errno before the result is chosen.
        const int error = errno;
        why = fmt::format("{}: {}", kInstallerFolder, lastErrorText());
        // A link opened with both O_DIRECTORY and O_NOFOLLOW can report either error, so both mean
        // refusal. A folder that does not exist is a plain failure and may be retried.
        return error == ELOOP || error == ENOTDIR ? CopyAttempt::Refused : CopyAttempt::Failed;
    }
    // Non-blocking, so that a FIFO planted there does not hold the kernel thread.
    source.reset(::openat(installer.get(), kInstallerLog, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source.ok()) {
        const int error = errno;
        why = fmt::format("{}: {}", kInstallerLog, lastErrorText());
        return error == ELOOP ? CopyAttempt::Refused : CopyAttempt::Failed;
    }
    // The open descriptor is examined rather than the name, so the checks hold for the very file
    // that will be read.
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) {
        why = fmt::format("{}: {}", kInstallerLog, lastErrorText());
        return CopyAttempt::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "not a regular file";
        return CopyAttempt::Refused;
    }
    // A log of exactly the limit is accepted.
    if (status.st_size > kMaxInstallerLogBytes) {
        why = fmt::format("larger than {} bytes", kMaxInstallerLogBytes);
        return CopyAttempt::Refused;
    }
    // Here Copied means only that the source is open and acceptable; no byte has been copied yet.
    return CopyAttempt::Copied;
}

// Into a new file beside the destination, renamed over it once whole.
CopyAttempt copyInstallerLogOnce(const std::string& baseInstallPath, const std::string& logsFolder,
                                 const std::string& name, std::string& why) {
    // The source is opened and checked first, so an unsuitable log leaves nothing behind in the
    // logs folder.
    Fd source;
    const CopyAttempt opened = openInstallerLog(baseInstallPath, source, why);
    if (opened != CopyAttempt::Copied) return opened;

    const Fd folder(::open(logsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.ok()) {
        why = fmt::format("logs folder [{}]: {}", logsFolder, lastErrorText());
        return CopyAttempt::Failed;
    }
    static std::atomic<uint32_t> serial{0};
    // The process id and the serial keep attempts apart. With name "X_install_log.txt", process 42
    // and serial 2, the file is ".X_install_log.txt.42.2". O_EXCL then makes the open fail rather
    // than reuse a file left there.
    const std::string temporary = fmt::format(".{}.{}.{}", name, ::getpid(), serial++);
    const Fd target(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kCopiedLogMode));
    if (!target.ok()) {
        why = fmt::format("[{}]: {}", temporary, lastErrorText());
        return CopyAttempt::Failed;
    }
    // From here on each failure has to go through this, or the temporary file would stay. Callers
    // build the text before unlinkat runs, so it still describes the original error.
    const auto fail = [&](CopyAttempt result, std::string text) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        why = std::move(text);
        return result;
    };
    // Whatever the umask left, and never the source's own mode bits.
    if (::fchmod(target.get(), kCopiedLogMode) != 0) return fail(CopyAttempt::Failed, lastErrorText());

    // A log of 150 KiB typically passes in pieces of 64, 64 and 22 KiB, followed by a read of 0
    // that ends the loop.
    char buffer[64 * 1024];
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(CopyAttempt::Failed, fmt::format("read: {}", lastErrorText()));
        }
        if (got == 0) break;
        total += got;
        // The file may grow after it was measured.
        if (total > kMaxInstallerLogBytes) {
            return fail(CopyAttempt::Refused, fmt::format("larger than {} bytes", kMaxInstallerLogBytes));
        }
        if (!writeAll(target.get(), buffer, static_cast<size_t>(got))) {
            return fail(CopyAttempt::Failed, fmt::format("write: {}", lastErrorText()));
        }
    }
    // Both names are in the same folder, so the rename replaces an earlier log in one step: a
    // reader finds the old log or the whole new one, never a part.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        return fail(CopyAttempt::Failed, fmt::format("rename: {}", lastErrorText()));
    }
    return CopyAttempt::Copied;
}

// The "PEULAS" folder, opened without following a link, owned by this process's user (root for
// the service) and open to all with the sticky bit: users may add files, never remove or
// replace another's. The error is the setup failure's text.
vel::Result<int, std::string> openEulaFolder(const vel::domain::model::content::ContentInstallInfo& info) {
    auto path = environmentHelpers::getPendingEulaFolder(info);
    if (path.isError()) {
        return vel::makeError(fmt::format("Failed to get EULA folder path. Error [{}]", path.peekErrorUnchecked()));
    }
    // Without the trailing separator, which would make O_NOFOLLOW follow a link.
    const std::string folder = vel::fs::normalizePathNoTrailingSeparator(path.unwrapUnchecked());
    if (!Quarn::IO::Directory::Create(folder.c_str())) {
        return vel::makeError(fmt::format("Failed to create EULA folder path. Error [{}]", lastErrorText()));
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return vel::makeError(std::string("Failed to set permissions for EULA folder."));
    struct stat status {};
    // Ownership is checked before the mode is changed, so a folder of another user is rejected
    // with its permissions untouched. Both act on the open descriptor, not on the path.
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() || ::fchmod(fd, kEulaFolderMode) != 0) {
        ::close(fd);
        return vel::makeError(std::string("Failed to set permissions for EULA folder."));
    }
    // The descriptor now belongs to the caller, who must close it.
    return vel::makeOk(fd);
}

// The existing marker counts only when it is a regular file of this process's user.
int openExistingMarker(int folder, const std::string& name) {
    // The name is examined before it is opened, so that something other than a regular file is
    // normally not opened at all. The same inode and device afterwards show that the name was not
    // swapped between the two calls.
    struct stat before {};
    if (::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(before.st_mode) || before.st_uid != ::geteuid()) return -1;
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
        !S_ISREG(after.st_mode) || after.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool keepInstallerLog(const std::string& baseInstallPath, const std::string& offerId, const std::string& logsFolder,
                      vel::foundation::IRetryStrategy&& strategy) {
    // Used for the log messages only; the copy itself opens the folders one by one from the base
    // path.
    const std::string source = vel::fs::normalizePath(
            vel::fs::joinPath(vel::fs::joinPath(baseInstallPath, kInstallerFolder), kInstallerLog), false);
    // The offer id names a file in the logs folder, never a way out of it.
    if (offerId.empty() || offerId.find('/') != std::string::npos || offerId == "." || offerId == "..") {
        VEL_LOG(WARN, "Installer log [{}] not copied: offer id [{}] cannot name a file", source, offerId);
        return false;
    }
    const std::string name = offerId + "_install_log.txt";
    const std::string base = vel::fs::normalizePathNoTrailingSeparator(baseInstallPath);
    std::string why;
    // Starts as Failed, so the result is false even if the strategy allows no attempt.
    CopyAttempt last = CopyAttempt::Failed;
    vel::foundation::tryUntilOk(
            [&] {
                // True ends the retries, for a refusal as well as for a copy, so the outcome is
                // read from last and not from this value. The text in why is that of the latest
                // unsuccessful attempt.
                last = copyInstallerLogOnce(base, logsFolder, name, why);
                return last != CopyAttempt::Failed;
            },
            {}, std::move(strategy));
    if (last == CopyAttempt::Copied) return true;
    VEL_LOG(WARN, "Installer log [{}] not copied: {}", source, why);
    return false;
}

void rememberEulasArePending(const vel::domain::model::content::ContentInstallInfo& info) {
    VEL_LOG(INFO, "Game was auto-updated, so it might have pending eulas for offerId=[{}] slug=[{}]",
            info.offerId.get(), info.baseSlug.get());
    auto opened = openEulaFolder(info);
    if (opened.isError()) {
        VEL_LOG(ERROR, "Failed to setup pending EULA folder path. {}", opened.peekErrorUnchecked());
        return;
    }
    // Owns the folder descriptor from here, so the early returns below close it.
    const Fd folder(opened.unwrapUnchecked());
    auto path = environmentHelpers::getPendingEulaFile(info);
    if (path.isError()) {
        VEL_LOG(ERROR, "Failed to get EULA file path. Error [{}]", path.peekErrorUnchecked());
        return;
    }
    const std::string file = path.unwrapUnchecked();
    // Just the last part of the path is used, inside the folder opened above, so the marker file
    // has to lie directly in that folder.
    const std::string name = baseName(file);
    // O_EXCL tells a new marker from an existing one. Only EEXIST leads to the checks on the
    // existing file; other errors are reported as they are.
    int fd = ::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEulaMarkerMode);
    // Not truncated: a marker made earlier is the same message.
    if (fd < 0 && errno == EEXIST) fd = openExistingMarker(folder.get(), name);
    if (fd < 0) {
        VEL_LOG(ERROR, "Failed to create pending eula 'marker' file [{}]", file);
        return;
    }
    const Fd marker(fd);
    VEL_LOG(INFO, "Created pending eula 'marker' file [{}]", file);
    // The umask narrows the mode given at creation: 0666 under a umask of 022 becomes 0644. If the
    // full mode cannot be set, the marker is removed, even one that was there before.
    if (::fchmod(marker.get(), kEulaMarkerMode) != 0) {
        ::unlinkat(folder.get(), name.c_str(), 0);
        VEL_LOG(ERROR, "Failed to set permissions on pending eula 'marker' file [{}]", file);
    }
}

void ContentInstallComponent::Impl::forgetEulasArePending(const vel::domain::model::content::ContentInstallInfo& info) {
    auto path = environmentHelpers::getPendingEulaFile(info);
    if (path.isError()) {
        VEL_LOG(ERROR, "Failed to get EULA file path. Error [{}]", path.peekErrorUnchecked());
        return;
    }
    const std::string file = path.unwrapUnchecked();
    auto folderPath = environmentHelpers::getPendingEulaFolder(info);
    if (folderPath.isError()) return;
    const std::string folderName = vel::fs::normalizePathNoTrailingSeparator(folderPath.peekUnchecked());
    // A folder that is missing or is a link ends the call quietly, since there is no marker to
    // remove through it.
    const Fd folder(::open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok()) return;
    const std::string name = baseName(file);
    struct stat status {};
    // A missing marker is the normal case when nothing was pending. A link or a folder under that
    // name is left where it is.
    if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) {
        VEL_LOG(INFO, "Deleted file [{}]", file);
        return;
    }
    // Reached only when a marker was found and could not be deleted, which would leave the EULA
    // still shown as pending.
    sendTelemetryOnControlError(ControlProblem::EulaUpdateFailed,
                                fmt::format("Failed to remove pending eula 'marker' file [{}]", file), info.offerId);
}

void ContentInstallComponent::Impl::handleEula(const vel::domain::model::InstallQueueJob& job, bool pendingEulas) {
    if (!job.catalogData) {
        VEL_LOG(ERROR, "Job does not have catalog data");
        return;
    }
    const SoftwareId& softwareId = job.catalogData->softwareId;
    // Markers concern updates of base games; for other jobs an existing marker is neither written
    // nor removed.
    if (!job.catalogData->isBaseGame || !job.request.isUpdate()) {
        VEL_LOG(INFO, "Ignoring pending eula for softwareId=[{}]", softwareId.get());
        return;
    }
    // A missing store and a missing record end alike, as a null record.
    const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    if (!record) {
        VEL_LOG(ERROR, "Failed to find install info for softwareId=[{}]", softwareId.get());
        return;
    }
    // An auto update with pending EULAs writes the marker. An update that is not automatic removes
    // it even when pendingEulas is true, and so does an auto update with none pending.
    if (job.request.getAsUpdate().autoUpdate && pendingEulas) {
        rememberEulasArePending(*record);
    } else {
        forgetEulasArePending(*record);
    }
}

void ContentInstallComponent::Impl::setGameStagingKey() {
    if (!mEntitlementStore) {
        VEL_LOG(ERROR, "Could not obtain entitlement store");
        return;
    }
    const auto& offerId = mModifyContentFlow.getParams().offerId;
    if (!vel::domain::model::content::entitlementHelpers::findInstallable(mEntitlementStore, OfferId(offerId), false)) {
        VEL_LOG(ERROR, "Failed to find entitlement for offerId=[{}]", offerId);
    }
}

}  // namespace vel::components::contentInstall
