/*
 * Opens a folder tree to every user: read and write for all, plus execute on folders and on files
 * that already have an execute bit. runTool parses the command line and calls repairTree, which
 * walks from the base to the tree one component at a time and hands the resulting descriptor to
 * repairEntry. repairEntry and repairFolderContents then call each other down the tree, sharing
 * one Walk. Modes are changed through held descriptors, while path strings serve messages,
 * exclusions and the hook. The first error ends the run, and changes made before it stay.
 */
#include <vel/apps/permissionRepair/PermissionRepair.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

namespace vel::apps::permissionRepair {

namespace {

// Each level keeps one descriptor open; deeper trees are refused rather than run out of them.
constexpr int kMaxDepth = 128;

// Owns one file descriptor, with -1 for none. It can be moved but not copied, so a descriptor is
// closed once.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0) ::close(mFd);
    }
    Descriptor(Descriptor&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    // Swapping hands the old descriptor to the other object, which closes it when it is destroyed.
    // In repairTree that closes the parent folder at the end of each step.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(mFd, other.mFd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

Result<void, std::string> failure(const char* what, const std::string& path, int error) {
    return makeError(std::string(what) + " [" + path + "]: " + errorText(error));
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

// Absolute, without empty, "." or ".." components and without a trailing '/' ("/" stays).
bool isPlainAbsolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    size_t at = 1;
    // For "/a/b" the parts start at 1 and 3, and the next start, 5, is past the end. In "/a//b"
    // the part at 3 is empty and the path is refused.
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = slash + 1;
    }
    return true;
}

// The mask drops the file type bits. A file goes from 0640 to 0666 and from 0750 to 0777, a folder
// from 0700 to 0777. Since 0666 has no execute bits, the test below sees only those the file
// already had.
mode_t repairedMode(const struct stat& info) {
    mode_t mode = (info.st_mode & 07777) | 0666;
    if (S_ISDIR(info.st_mode) || (mode & 0111) != 0) mode |= 0111;
    return mode;
}

// fchmod refuses O_PATH descriptors; the descriptor's /proc entry names the inode itself, never a
// path that could be swapped (glibc's no-follow fchmodat does the same).
int setMode(int fd, mode_t mode) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), mode) == 0 ? 0 : errno;
}

// The tree's device number, the full path prefixes to leave out, and the caller's hooks. The hooks
// are held by reference and must outlive the walk.
struct Walk {
    dev_t device = 0;
    std::vector<std::string> excluded;
    const Hooks& hooks;
};

// The entry held by fd (an O_PATH descriptor), then what lies below it when it is a folder.
Result<void, std::string> repairEntry(int fd, const struct stat& info, const std::string& path, Walk& walk, int depth);

Result<void, std::string> repairFolderContents(int folder, const std::string& path, Walk& walk, int depth) {
    // The tree itself has depth 0, so a folder at depth 128 is still listed and one at 129 ends
    // the run.
    if (depth > kMaxDepth) return makeError("tree too deep at [" + path + "]");
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    // An O_PATH descriptor cannot be read from, so the folder is opened again through /proc, which
    // reaches the same inode. Once fdopendir succeeds, closedir closes this second descriptor.
    const int listed = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return failure("cannot list", path, errno);
    DIR* directory = ::fdopendir(listed);
    if (directory == nullptr) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(listed);
        return failure("cannot list", path, error);
    }
    // The names first: the changes below must not move the listing under its feet.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int listError = errno;
    ::closedir(directory);
    if (listError != 0) return failure("cannot list", path, listError);
    // A fixed order makes runs over the same tree visit entries, and meet the first failure, in
    // the same sequence.
    std::sort(names.begin(), names.end());

    for (const std::string& name : names) {
        const std::string child = path + "/" + name;
        // A plain text prefix, not a whole name: excluding "Logs" also leaves out "logs" and
        // "Logs-old". A skipped folder is not entered, so what lies below it stays as it is.
        if (std::any_of(walk.excluded.begin(), walk.excluded.end(),
                        [&](const std::string& prefix) { return startsWithIgnoreCase(child, prefix); }))
            continue;
        if (walk.hooks.beforeEntry) walk.hooks.beforeEntry(child);
        // O_PATH with O_NOFOLLOW takes hold of a link itself, not its target, and needs no read
        // permission on the entry. fstat then describes the same object that a later mode change
        // reaches.
        Descriptor entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            // The entry vanished after the listing, so there is nothing left to repair.
            if (errno == ENOENT) continue;
            return failure("cannot open", child, errno);
        }
        struct stat info {};
        if (::fstat(entry.get(), &info) != 0) return failure("cannot read", child, errno);
        if (auto done = repairEntry(entry.get(), info, child, walk, depth + 1); done.isError()) return done;
    }
    return makeOk();
}

Result<void, std::string> repairEntry(int fd, const struct stat& info, const std::string& path, Walk& walk, int depth) {
    // Links, sockets, FIFOs and devices keep their modes; so does another file system's tree.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return makeOk();
    // A mount point below the tree is neither changed nor entered.
    if (info.st_dev != walk.device) return makeOk();
    const mode_t mode = repairedMode(info);
    // chmod needs ownership or privilege even when it changes nothing, so an entry of another user
    // whose mode already fits must not reach it.
    if (mode != (info.st_mode & 07777)) {
        if (const int error = setMode(fd, mode); error != 0) return failure("cannot change mode of", path, error);
    }
    // Comes after the folder's own mode change, so that a folder its owner could not list, say
    // 0300, can be opened by now.
    if (S_ISDIR(info.st_mode)) return repairFolderContents(fd, path, walk, depth);
    return makeOk();
}

}  // namespace

Result<void, std::string> repairTree(const std::string& base, const std::string& tree,
                                     const std::vector<std::string>& exclusions, const Hooks& hooks) {
    if (!isPlainAbsolute(base) || !isPlainAbsolute(tree))
        return makeError("not a plain absolute path: [" + base + "] [" + tree + "]");
    // The trailing slash keeps "/a/bc" from counting as below "/a/b". A tree equal to the base is
    // refused as well.
    const std::string below = base == "/" ? base : base + "/";
    if (tree.size() <= below.size() || tree.compare(0, below.size(), below) != 0)
        return makeError("[" + tree + "] is not below [" + base + "]");

    // The base is the caller's; from there on every folder is opened without following a link.
    Descriptor current(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return failure("cannot open", base, errno);
    std::string reached = base == "/" ? std::string() : base;
    // With base "/srv" and tree "/srv/a/b" the parts start at 5 and 7, and reached grows to
    // "/srv/a" and then "/srv/a/b".
    size_t at = below.size();
    while (at < tree.size()) {
        const size_t slash = std::min(tree.find('/', at), tree.size());
        const std::string part = tree.substr(at, slash - at);
        reached += "/" + part;
        Descriptor next(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) {
            // Kept for the general message, since fstatat may change errno. That call only finds
            // out whether a link was the reason.
            const int error = errno;
            struct stat info {};
            if (::fstatat(current.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                return makeError("a link in the path at [" + reached + "]");
            return failure("cannot open", reached, error);
        }
        current = std::move(next);
        at = slash + 1;
    }

    struct stat info {};
    if (::fstat(current.get(), &info) != 0) return failure("cannot read", tree, errno);
    Walk walk{info.st_dev, {}, hooks};
    // An empty exclusion would become the prefix "<tree>/" and leave out everything below the
    // tree.
    for (const std::string& exclusion : exclusions)
        if (!exclusion.empty()) walk.excluded.push_back(tree + "/" + exclusion);
    return repairEntry(current.get(), info, tree, walk, 0);
}

int runTool(int argc, char** argv) {
    constexpr const char kUsage[] =
            "usage: %s --below <base> [--exclude <name>]... <tree>\n"
            "Opens the folder tree <tree>, an absolute path below <base>, to every user (chmod a+rwX), never\n"
            "through a link; entries whose path starts with <tree>/<name> are left out.\n"
            "  --help  prints this text and does nothing else\n"
            "Exit status: 0 done, 1 after the first entry it could not change, 2 for a bad command line.\n";
    std::string base;
    std::string tree;
    std::vector<std::string> exclusions;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--help" || argument == "-help" || argument == "-h") {
            std::printf(kUsage, kToolName);
            return 0;
        }
        // The next argument is taken as the value whatever it looks like. Repeated --below options
        // overwrite each other, while --exclude adds up. Either option in last place has no value
        // and ends as an unexpected argument.
        if ((argument == "--below" || argument == "--exclude") && i + 1 < argc) {
            (argument == "--below" ? base : exclusions.emplace_back()) = argv[++i];
        } else if (tree.empty() && !argument.empty() && argument[0] == '/') {
            tree = argv[i];
        } else {
            std::fprintf(stderr, "%s: unexpected argument [%s]\n", kToolName, argv[i]);
            std::fprintf(stderr, kUsage, kToolName);
            return 2;
        }
    }
    // An empty value given to --below counts as missing.
    if (base.empty() || tree.empty()) {
        std::fprintf(stderr, "%s: %s\n", kToolName, base.empty() ? "--below <base> is required" : "<tree> is required");
        std::fprintf(stderr, kUsage, kToolName);
        return 2;
    }
    auto repaired = repairTree(base, tree, exclusions);
    if (repaired.isError()) {
        std::fprintf(stderr, "%s\n", repaired.peekErrorUnchecked().c_str());
        return 1;
    }
    return 0;
}

}  // namespace vel::apps::permissionRepair
