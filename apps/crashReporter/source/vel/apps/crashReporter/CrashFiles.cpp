#include <vel/apps/crashReporter/CrashFiles.h>

#include <vel/apps/crashReporter/CrashTelemetry.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/FileName.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace vel::apps {

namespace {

using vel::services::exception::CrashReporterData;

constexpr size_t kHandOverPrefixLength = 4;  // "temp"
constexpr size_t kHandOverRandomLength = 6;

// The path with every link and ".." resolved; "" when it does not exist.
std::string resolved(const std::string& path) {
    if (path.empty()) return {};
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool resolvedInside(const std::string& realPath, const std::string& realFolder, bool allowSelf) {
    if (realPath.empty() || realFolder.empty()) return false;
    if (realPath == realFolder) return allowSelf;
    if (realFolder == "/") return true;
    return realPath.size() > realFolder.size() && realPath.compare(0, realFolder.size(), realFolder) == 0 &&
           realPath[realFolder.size()] == '/';
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string errorText(int error) { return std::string(std::strerror(error)); }

// What the descriptor's file is, by the kernel's answer, not by the name it was opened under.
std::string pathOfDescriptor(int fd) { return resolved("/proc/self/fd/" + std::to_string(fd)); }

// Regular, owned by root or this user, writable by neither group nor others.
vel::Result<void, std::string> checkHandOverStat(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return vel::makeError(std::string("not a regular file"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return vel::makeError("owned by another user (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return vel::makeError(std::string("writable by group or others"));
    return vel::makeOk();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0) ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }
    int release() { return std::exchange(mFd, -1); }

private:
    int mFd;
};

}  // namespace

std::string userLogsFolder() {
    return vel::PlatformUtils::getUsersKorvoSubdirPath("Logs", nullptr, false, nullptr, true);
}

std::string machineLogsFolder() { return vel::PlatformUtils::getCommonLogsPath(); }

bool isInsideFolder(const std::string& path, const std::string& folder, bool allowSelf) {
    return resolvedInside(resolved(path), resolved(folder), allowSelf);
}

bool isHandOverFileName(std::string_view name) {
    if (name.size() != kHandOverPrefixLength + kHandOverRandomLength || name.substr(0, kHandOverPrefixLength) != "temp")
        return false;
    for (char c : name.substr(kHandOverPrefixLength)) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) return false;
    }
    return true;
}

bool isHandOverFilePlace(const std::string& path) {
    if (!isHandOverFileName(vel::fs::fileName(path))) return false;
    const std::string folder = resolved(folderOf(path));
    if (folder.empty()) return false;
    return folder == resolved(userLogsFolder()) || folder == resolved(vel::platform::sharedFolder());
}

namespace {

// The hand-over file opened read-only and passed by the read rules, or why it cannot be read.
vel::Result<int, std::string> openHandOverFile(const std::string& path) {
    if (path.empty()) return vel::makeError(std::string("no hand-over file named"));
    // Non-blocking: a FIFO planted under the name must not hang the open.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP) return vel::makeError("hand-over file [" + path + "] is a link");
        return vel::makeError("hand-over file [" + path + "] cannot be opened: " + errorText(error));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return vel::makeError("hand-over file [" + path + "]: " + errorText(errno));
    if (auto checked = checkHandOverStat(st); checked.isError())
        return vel::makeError("hand-over file [" + path + "] refused: " + checked.peekErrorUnchecked());
    return vel::makeOk(fd.release());
}

}  // namespace

vel::Result<void, std::string> checkHandOverFile(const std::string& path) {
    auto opened = openHandOverFile(path);
    if (opened.isError()) return vel::makeError(opened.unwrapErrorUnchecked());
    ::close(opened.unwrapUnchecked());
    return vel::makeOk();
}

vel::Result<void, std::string> readHandOverFile(const std::string& path, CrashReporterData& out) {
    auto opened = openHandOverFile(path);
    if (opened.isError()) return vel::makeError(opened.unwrapErrorUnchecked());
    const Descriptor fd(opened.unwrapUnchecked());
    // Read through the checked descriptor, so the name cannot be swapped after the check.
    CrashReporterData record;
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd.get());
    auto read = vel::services::exception::deserializeCrashReporterData(record, descriptorPath.c_str());
    if (read.isError()) return vel::makeError("hand-over file [" + path + "]: " + read.peekErrorUnchecked());
    out = std::move(record);
    return vel::makeOk();
}

bool removeHandOverFile(const std::string& path) {
    const std::string name = vel::fs::fileName(path);
    if (!isHandOverFileName(name)) {
        VEL_LOG(WARN, "Keeping [{}]: not named as a hand-over file", path);
        return false;
    }
    const std::string folder = resolved(folderOf(path));
    if (folder.empty() || (folder != resolved(userLogsFolder()) && folder != resolved(vel::platform::sharedFolder()))) {
        VEL_LOG(WARN, "Keeping [{}]: not in a hand-over folder", path);
        return false;
    }
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        VEL_LOG(WARN, "Keeping [{}]: its folder cannot be opened: {}", path, errorText(errno));
        return false;
    }
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        VEL_LOG(DEBUG, "File to remove doesn't exist. file[{}]", path);
        return false;
    }
    if (auto checked = checkHandOverStat(st); checked.isError()) {
        VEL_LOG(WARN, "Keeping [{}]: {}", path, checked.peekErrorUnchecked());
        return false;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        const int error = errno;
        VEL_LOG(WARN, "File couldn't be removed. file[{}], errCode=[{}] error[{}]", path, error, errorText(error));
        return false;
    }
    return true;
}

bool fillCrashReporterData(const std::string& path, CrashReporterData& data) {
    auto read = readHandOverFile(path, data);
    if (read.isError()) {
        VEL_LOG(ERROR, "{}", read.peekErrorUnchecked());
        VEL_LOG(ERROR, "CrashReporter flow: Failed to deserialize crash data from file: [{}]", path);
        removeHandOverFile(path);
        return false;
    }
    VEL_LOG(INFO, "CrashReporter flow: temp file [{}] was successfully deserialized.", path);
    logCrashReporterData(data);
    return true;
}

std::string crashingAppLogPath(const std::string& name, const std::string& handOverPath) {
    if (name.empty() || name.find('/') != std::string::npos) return name;
    const bool shared = resolvedInside(resolved(folderOf(handOverPath)), resolved(vel::platform::sharedFolder()), true);
    return vel::fs::joinPath(shared ? machineLogsFolder() : userLogsFolder(), name);
}

ContainedOpen openInsideFolders(const std::string& path, const std::vector<std::string>& folders) {
    ContainedOpen result;
    auto refuse = [&result](std::string reason) {
        result.outcome = ContainedOpen::Outcome::kRefused;
        result.reason = std::move(reason);
        return result;
    };
    if (path.empty() || path.front() != '/') return refuse("not an absolute path");
    const std::string parent = resolved(folderOf(path));
    if (parent.empty()) {
        result.outcome = ContainedOpen::Outcome::kMissing;
        result.error = errno != 0 ? errno : ENOENT;
        return result;
    }
    std::vector<std::string> realFolders;
    for (const std::string& folder : folders) {
        std::string real = resolved(folder);
        if (!real.empty()) realFolders.push_back(std::move(real));
    }
    auto inside = [&realFolders](const std::string& real, bool allowSelf) {
        for (const std::string& folder : realFolders) {
            if (resolvedInside(real, folder, allowSelf)) return true;
        }
        return false;
    };
    if (!inside(parent, true)) return refuse("outside the folders it may be read from");

    // Non-blocking: a FIFO must not hang the open; fstat refuses it next.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP) return refuse("a link");
        result.outcome = ContainedOpen::Outcome::kMissing;
        result.error = error;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
    // The folder may have been swapped for a link between the check and the open.
    if (!inside(pathOfDescriptor(fd.get()), false)) return refuse("outside the folders it may be read from");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    result.outcome = ContainedOpen::Outcome::kOpened;
    result.fd = fd.release();
    return result;
}

}  // namespace vel::apps
