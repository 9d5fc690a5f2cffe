/*
 * Turns a full save path into a root and a path below it, then reaches the file through open
 * folder descriptors instead of the path text. placeInRoots makes the place, openSaveFolder walks
 * it down to the folder holding the file, and creation or removal names just the leaf relative to
 * that descriptor. A folder swapped for a link after it was opened therefore cannot redirect the
 * last step.
 */
#include <vel/services/cloudsync/SaveFolderFiles.h>

#include <vel/fs/ResolveInside.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vel::services::cloudsync {

namespace {

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

}  // namespace

// With relative "a/b/slot.sav" this opens a, then b, and returns b's descriptor with leaf
// "slot.sav"; with "slot.sav" alone it returns the root's own descriptor.
int openSaveFolder(const SaveFilePlace& place, std::string& leaf) {
    Descriptor folder(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return -1;
    size_t at = 0;
    for (;;) {
        const size_t slash = place.relative.find('/', at);
        if (slash == std::string::npos) {
            leaf = place.relative.substr(at);
            return folder.release();
        }
        const std::string name = place.relative.substr(at, slash - at);
        at = slash + 1;
        if (name.empty()) continue;
        Descriptor next(::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return -1;
        // The swap hands the parent to next, whose destructor closes it at the end of the pass, so
        // even a deep path holds at most two descriptors.
        std::swap(folder.fd, next.fd);
    }
}

vel::Result<SaveFilePlace, std::string> placeInRoots(const SaveFileCriteria& criteria, const std::string& path) {
    for (std::string root : criteria.rootFolders) {
        // An empty root would become "/" below and take in every absolute path.
        if (root.empty()) continue;
        // Without the slash, root "/h/Game" would also match "/h/Game2/slot.sav".
        if (root.back() != '/') root += '/';
        if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) continue;
        auto resolved = vel::fs::resolveInside(root, std::string_view(path).substr(root.size()));
        if (!resolved.isOk()) return vel::makeError(resolved.peekErrorUnchecked());
        const std::string& inside = resolved.peekUnchecked();
        if (inside.size() <= root.size() || inside.compare(0, root.size(), root) != 0)
            return vel::makeError("not inside " + root);
        return vel::makeOk(SaveFilePlace{root, inside.substr(root.size())});
    }
    return vel::makeError(std::string("not inside the save folders"));
}

int createFileInFolder(int folder, const std::string& name) {
    // O_NOFOLLOW guards just the last component, so a name with '/' could still pass through a
    // linked folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    Descriptor file(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.fd < 0) return -1;
    // The game runs as the folder's user and must be able to rewrite its saves.
    struct stat owner {};
    if (::geteuid() == 0 && ::fstat(folder, &owner) == 0) {
        struct stat made {};
        if (::fstat(file.fd, &made) == 0 && (made.st_uid != owner.st_uid || made.st_gid != owner.st_gid) &&
            ::fchown(file.fd, owner.st_uid, owner.st_gid) != 0) {
            // unlinkat may overwrite errno, and the caller needs the reason fchown failed.
            const int error = errno;
            (void)::unlinkat(folder, name.c_str(), 0);
            errno = error;
            return -1;
        }
    }
    return file.release();
}

SaveFileRemoval removeSaveFile(const SaveFilePlace& place) {
    // Reads the errno of the call just before it. A folder missing on the way counts as Removed
    // too, since the file cannot be there.
    const auto failed = [] {
        if (errno == ENOENT) return SaveFileRemoval::Removed;
        return errno == ELOOP || errno == ENOTDIR ? SaveFileRemoval::Refused : SaveFileRemoval::Failed;
    };
    std::string leaf;
    Descriptor folder(openSaveFolder(place, leaf));
    if (folder.fd < 0) return failed();
    struct stat info {};
    if (::fstatat(folder.fd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    if (!S_ISREG(info.st_mode)) return SaveFileRemoval::Refused;
    // unlinkat takes away the name itself: a link put there after the check goes, its target
    // stays.
    if (::unlinkat(folder.fd, leaf.c_str(), 0) == 0) return SaveFileRemoval::Removed;
    return failed();
}

}  // namespace vel::services::cloudsync
