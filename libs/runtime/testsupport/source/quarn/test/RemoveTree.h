#pragma once

// Removes a test's folder and everything below it, giving each folder below its owner's rights
// first (a test may have taken them away). Every folder is opened relative to its parent's
// descriptor without following a link, and its mode is changed through that descriptor: a name
// another user swaps for a link meanwhile is removed as a link, and what it names is never
// changed. Header-only: the kit's main is linked also where the rest of the kit is not.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace Quarn::Test::RemoveTreeDetail {

// Folders this deep below the top are left: each level holds two descriptors.
constexpr int kDepth = 200;
// Listings of one folder at most: an entry added or swapped after one is met in the next.
constexpr int kPasses = 4;

// The folder name in parent opened to be read, with its owner's rights, links not followed; -1
// when it is no folder.
inline int OpenFolder(int parent, const char* name) {
    constexpr int kRead = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name, kRead);
    if (fd >= 0) {
        ::fchmod(fd, 0700);
        return fd;
    }
    if (errno != EACCES) return -1;
    // Not readable: held as a path alone, its mode set through that descriptor's /proc entry,
    // which is the folder held and no name looked up again; then opened through it.
    const int held = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return -1;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", held);
    if (::chmod(self, 0700) == 0) fd = ::openat(held, ".", kRead);
    ::close(held);
    return fd;
}

// Each folder below is walked into once: one that could not be removed is not walked into again,
// and the folder is listed again only after a pass removed something (what was added or swapped
// meanwhile is met then), so the cost grows with the entries, not with the depth.
inline void Empty(int folder, int depth, std::size_t& opened) {
    std::set<std::pair<ino_t, std::string>> left;
    for (int pass = 0; pass < kPasses; ++pass) {
        const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (dir == nullptr) {
            if (listed >= 0) ::close(listed);
            return;
        }
        bool removed = false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                left.count({info.st_ino, name}) != 0)
                continue;
            bool gone = false;
            const int below = S_ISDIR(info.st_mode) && depth < kDepth ? OpenFolder(folder, name.c_str()) : -1;
            if (below >= 0) {
                ++opened;
                Empty(below, depth + 1, opened);
                ::close(below);
                gone = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
            } else {
                // A file, a link (perhaps swapped in for a folder), or a folder too deep.
                gone = ::unlinkat(folder, name.c_str(), 0) == 0;
            }
            if (gone) {
                removed = true;
            } else {
                left.insert({info.st_ino, name});
            }
        }
        ::closedir(dir);
        if (!removed) return;
    }
}

}  // namespace Quarn::Test::RemoveTreeDetail

namespace Quarn::Test {

// The path itself is removed as a link or a file when it is no folder. Returns how many folders
// it opened.
inline std::size_t RemoveTree(const std::string& path) {
    std::size_t opened = 0;
    if (path.empty()) return opened;
    const size_t slash = path.find_last_of('/');
    const std::string above = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int parent = ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return opened;
    const int folder = RemoveTreeDetail::OpenFolder(parent, name.c_str());
    if (folder >= 0) {
        ++opened;
        RemoveTreeDetail::Empty(folder, 0, opened);
        ::close(folder);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    } else if (errno == ENOTDIR || errno == ELOOP) {
        ::unlinkat(parent, name.c_str(), 0);
    }
    ::close(parent);
    return opened;
}

}  // namespace Quarn::Test
