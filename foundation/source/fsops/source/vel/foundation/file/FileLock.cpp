#include <vel/foundation/file/FileLock.h>

#include <fmt/format.h>

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::foundation::file {

namespace {

// Access flag bit to permission bit.
constexpr std::array<std::pair<int32_t, uint32_t>, 2> kPermissionOfFlag = {{{1, 0400}, {2, 0200}}};

uint32_t permissionsFor(int32_t flags) {
    uint32_t mode = 0;
    for (const auto& [flag, bit] : kPermissionOfFlag)
        if ((flags & flag) != 0) mode |= bit;
    return mode;
}

}  // namespace

LockedFile::LockedFile(std::string path, int32_t accessFlags) : mPath(std::move(path)) {
    const int fd = ::open(mPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    struct stat st;
    // The mode goes through the open descriptor: whatever the path names meanwhile, only the
    // opened file changes. A file whose mode cannot be replaced is not locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, permissionsFor(accessFlags)) != 0) {
        ::close(fd);
        return;
    }
    mSavedPermissions = st.st_mode & 07777;
    mStream = ::fdopen(fd, "a");
    if (mStream == nullptr) {
        (void)::fchmod(fd, mSavedPermissions);
        ::close(fd);
    }
}

LockedFile::~LockedFile() {
    if (mStream == nullptr) return;
    // A file deleted meanwhile still has its descriptor: the calls succeed or fail quietly.
    (void)::fchmod(::fileno(mStream), mSavedPermissions);
    (void)std::fflush(mStream);
    (void)std::fclose(mStream);
}

FileLock FileLock::lockReadOnly(const fs::Path& path) {
    return FileLock(std::make_unique<LockedFile>(path.native(), 1));
}

Result<FileLock, std::string> FileLock::tryLockReadOnly(const fs::Path& path,
                                                        const std::function<void(uint8_t)>& onRetry,
                                                        IRetryStrategy&& strategy) {
    std::unique_ptr<LockedFile> held;
    const bool locked = tryUntilOk(
            [&] {
                auto attempt = std::make_unique<LockedFile>(path.native(), 1);
                if (!attempt->isOpen()) return false;  // the closed holder goes here
                held = std::move(attempt);
                return true;
            },
            onRetry, std::move(strategy));
    if (!locked) return makeError(fmt::format("Failed to lock file[{}]", path.native()));
    return makeOk(FileLock(std::move(held)));
}

}  // namespace vel::foundation::file
