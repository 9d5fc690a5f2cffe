#include <vel/services/platform/AppRunDetector.h>

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/fs/PathStrings.h>
#include <vel/services/logging/Log.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::services::platform {

namespace {

constexpr const char* kFolder = "ARD";

// The shared folder is everybody's: its lock folder is sticky and world-writable, so each user
// can make lock files there and none can remove another's. A user's own folder is private.
constexpr mode_t kGlobalFolderMode = 01777;
constexpr mode_t kLocalFolderMode = 0700;
constexpr mode_t kLockFileMode = 0644;

void closeQuietly(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The lock folder, made when missing (its parents through the folder layer, which refuses
// links in the shared folder), opened without following a link. -1 with errno on failure.
int openLockFolder(const std::string& folder, mode_t mode, bool global) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0 || errno != ENOENT) return dir;
    const std::string parent = global ? PlatformUtils::getSharedPath("", nullptr, true)
                                      : PlatformUtils::getUsersKorvoSubdirPath("", nullptr, true, nullptr, true);
    if (parent.empty()) {
        errno = ENOENT;
        return -1;
    }
    const bool made = ::mkdir(folder.c_str(), mode & 0777) == 0;
    if (!made && errno != EEXIST) return -1;
    dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    // mkdir's mode went through the umask and has no sticky bit; only the folder we made is ours
    // to change.
    struct stat st {};
    if (made && ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(dir, mode);
    return dir;
}

}  // namespace

class AppRunDetector::Impl {
public:
    explicit Impl(const std::string& name) : mAppName(name) {}
    ~Impl() {
        releaseLocal();
        releaseGlobal();
    }

    bool check(bool global) {
        bool& result = global ? mGlobalRunning : mLocalRunning;
        int& fd = global ? mGlobalFd : mLocalFd;
        std::string& path = global ? mGlobalPath : mLocalPath;
        result = false;
        if (fd >= 0) return false;
        if (global) {
            path = PlatformUtils::getSharedPath(kFolder, ("G" + mAppName).c_str(), false);
        } else {
            const std::string folder = PlatformUtils::getUsersKorvoSubdirPath(kFolder, nullptr, false, nullptr, true);
            const std::string leaf = "L" + mAppName;
            path = folder.empty() ? std::string() : fs::joinPaths({folder.c_str(), leaf.c_str()});
        }
        fd = acquireInstanceLock(path, global ? kGlobalFolderMode : kLocalFolderMode, global);
        if (fd >= 0) return false;
        const std::string text = PlatformUtils::getErrorAsString(errno);
        if (global) {
            VEL_LOG(DEBUG, "Failed to create global lock for {}. {}", mAppName, text);
        } else {
            VEL_LOG(DEBUG, "Failed to create local lock for {}. {}", mAppName, text);
        }
        result = true;
        return true;
    }

    // A descriptor holding an exclusive lock on the file, or -1 with errno. A missing folder or
    // file is made (the file with O_EXCL, never through a link); an existing file is opened
    // read-only without following a link, and its mode is corrected only when it is ours.
    static int acquireInstanceLock(const std::string& path, mode_t folderMode, bool global) {
        const size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) {
            errno = ENOENT;
            return -1;
        }
        const std::string leaf = path.substr(slash + 1);
        const int dir = openLockFolder(path.substr(0, slash), folderMode, global);
        if (dir < 0) return -1;
        int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
            if (fd < 0 && errno == EEXIST) fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        closeQuietly(dir);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) != kLockFileMode)
            (void)::fchmod(fd, kLockFileMode);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            closeQuietly(fd);
            return -1;
        }
        return fd;
    }

    static void releaseLock(int& fd) {
        if (fd < 0) return;
        ::flock(fd, LOCK_UN);
        ::close(fd);
        fd = -1;
    }
    void releaseLocal() { releaseLock(mLocalFd); }
    void releaseGlobal() { releaseLock(mGlobalFd); }

    bool mLocalRunning = false;
    bool mGlobalRunning = false;
    std::string mAppName;
    std::string mLocalPath;
    std::string mGlobalPath;
    int mLocalFd = -1;
    int mGlobalFd = -1;
};

AppRunDetector::AppRunDetector(const std::string& appName) : mImpl(std::make_unique<Impl>(appName)) {}
AppRunDetector::~AppRunDetector() = default;

bool AppRunDetector::isAnotherInstanceRunningGlobal() { return mImpl->check(true); }
bool AppRunDetector::isAnotherInstanceRunningLocal() { return mImpl->check(false); }
bool AppRunDetector::wasRunningGlobal() const { return mImpl->mGlobalRunning; }
bool AppRunDetector::wasRunningLocal() const { return mImpl->mLocalRunning; }

void AppRunDetector::release() {
    mImpl->mLocalRunning = false;
    mImpl->mGlobalRunning = false;
    mImpl->releaseLocal();
    mImpl->releaseGlobal();
}

bool AppRunDetector::activateRunningInstance(const std::string& bundleIdentifier) {
    return foundation::process::activateApplication(bundleIdentifier);
}

}  // namespace vel::services::platform
