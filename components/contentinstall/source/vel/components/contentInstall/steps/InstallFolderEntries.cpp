#include <vel/components/contentInstall/steps/InstallFolderEntries.h>

#include <vel/fs/FileDescriptor.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::components::contentInstall::installFolder {

namespace {

// chmod of what an O_PATH descriptor holds, as glibc's own no-follow fchmodat does it: the
// descriptor's /proc entry names the inode itself, never a path that could be swapped.
int setModeOfDescriptor(int fd, mode_t mode) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::vector<std::string>> relativeComponents(std::string_view path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    return parts;
}

std::string joined(const std::string& folder, const std::vector<std::string>& components) {
    std::string text = folder;
    for (const std::string& part : components) {
        if (!text.empty() && text.back() != '/') text += '/';
        text += part;
    }
    return text;
}

int setModeNoFollow(int folderFd, const std::vector<std::string>& components, mode_t mode) {
    if (components.empty()) return setMode(folderFd, mode);
    std::optional<vel::fs::FileDescriptor> held;  // the component reached last
    for (size_t i = 0; i < components.size(); ++i) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing: fstat tells.
        const int fd = ::openat(held ? held->get() : folderFd, components[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        held.emplace(fd);
        if (fd < 0) return error;
        struct stat info {};
        if (::fstat(fd, &info) != 0) return errno;
        if (S_ISLNK(info.st_mode)) return ELOOP;
        if (i + 1 == components.size()) return setModeOfDescriptor(fd, mode);
        if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    }
    return 0;
}

int setMode(int folderFd, mode_t mode) { return setModeOfDescriptor(folderFd, mode); }

}  // namespace vel::components::contentInstall::installFolder
