/*
 * Turns the kernel's mount table into MountEntry values and answers questions about a single entry
 * or path. listVolumes reads the table into one string, parseMountInfo cuts it into lines,
 * parseLine cuts a line into fields, and entries of hidden types are dropped. volumeIndexOf
 * searches such a vector and returns an index into it, which means nothing for a list read later.
 * The UUID and label lookups match an entry by its device numbers, not by its source text.
 */
#include <vel/platform/Volumes.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vel::platform {

namespace {

// mountinfo writes space, tab, newline and backslash as three octal digits after a '\'.
std::string decodeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The backslash counts among the four characters that must remain, so i + 3 stays in
        // range. A shorter or non-octal sequence is copied as it stands.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // The first digit stops at 3 because a byte ends at octal 377 (255). "\040" gives 0 *
            // 64 + 4 * 8 + 0 = 32, a space.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// udev writes unsafe bytes of a label as "\x" and two hex digits.
std::string decodeHex(std::string_view name) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        // The length is tested before the digits are read. "A\x20B" becomes "A B", as 2 * 16 + 0 =
        // 32; an incomplete escape stays in the name unchanged.
        if (name[i] == '\\' && name.size() - i >= 4 && name[i + 1] == 'x' && digit(name[i + 2]) >= 0 &&
            digit(name[i + 3]) >= 0) {
            out.push_back(static_cast<char>(digit(name[i + 2]) * 16 + digit(name[i + 3])));
            i += 3;
            continue;
        }
        out.push_back(name[i]);
    }
    return out;
}

// The views point into line, so they live only as long as the text behind it. A run of spaces
// counts as one separator, so no field is empty.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Nine digits at most: 999999999 fits both uint32_t and int32_t, so neither the sum here nor
// parseLine's casts can overflow. On false the value may already be changed: "12x" leaves 12 in
// it.
bool parseNumber(std::string_view text, uint32_t& value) {
    if (text.empty() || text.size() > 9) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

std::optional<MountEntry> parseLine(std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto f = fields(line);
    // The search starts behind the six fixed fields, as the number of optional fields varies from
    // line to line. In "28 1 254:0 / / rw - ext4 /dev/vda rw" the separator is field 6, the type
    // field 7 and the source field 8.
    size_t separator = 6;
    while (separator < f.size() && f[separator] != "-") ++separator;
    // A type must follow the separator, while a missing source is accepted and left empty below.
    // This test also has to precede the uses of f[0] to f[4].
    if (f.size() < 6 || separator + 1 >= f.size()) return std::nullopt;
    MountEntry entry;
    uint32_t id = 0, parent = 0;
    const size_t colon = f[2].find(':');
    if (!parseNumber(f[0], id) || !parseNumber(f[1], parent) || colon == std::string_view::npos ||
        !parseNumber(f[2].substr(0, colon), entry.major) || !parseNumber(f[2].substr(colon + 1), entry.minor))
        return std::nullopt;
    entry.id = static_cast<int32_t>(id);
    entry.parentId = static_cast<int32_t>(parent);
    entry.mountPoint = decodeOctal(f[4]);
    entry.fileSystemType = decodeOctal(f[separator + 1]);
    entry.source = separator + 2 < f.size() ? decodeOctal(f[separator + 2]) : std::string();
    return entry;
}

// The root is handled apart because it ends in the slash itself: the general test would want a
// second slash at index 1 and refuse "/data". For the point "/data", "/data/x" has its slash at
// index 5 and matches, while "/database" has a 'b' there and does not.
bool isPrefixInComponents(std::string_view point, std::string_view path) {
    if (point == "/") return !path.empty() && path.front() == '/';
    if (!path.starts_with(point)) return false;
    return path.size() == point.size() || path[point.size()] == '/';
}

// The link below the folder whose device node is the mount's device, by its decoded name.
std::string deviceLinkName(const char* folder, const MountEntry& volume) {
    if (volume.major == 0) return {};  // no block device behind it
    DIR* dir = opendir(folder);
    if (dir == nullptr) return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat st;
        // With flags 0 the link is followed, so st describes the device node and not the link. A
        // dangling link fails here and is passed over.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISBLK(st.st_mode)) continue;
        // st_rdev is the device the node stands for; st_dev would be the file system the node lies
        // on.
        if (::major(st.st_rdev) == volume.major && ::minor(st.st_rdev) == volume.minor) {
            found = decodeHex(entry->d_name);
            // Leaves the loop and not the function, so that closedir still runs.
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still parsed. start then becomes text.size() + 1, which
        // ends the loop.
        if (end == std::string_view::npos) end = text.size();
        if (auto entry = parseLine(text.substr(start, end - start))) entries.push_back(std::move(*entry));
        start = end + 1;
    }
    return entries;
}

// Whole names are compared, so "cgroup2" needs its own entry beside "cgroup". tmpfs and devtmpfs
// are not in the table and count as visible.
bool isHiddenFileSystem(std::string_view type) {
    static constexpr std::array<std::string_view, 20> kHidden = {
            "autofs", "binfmt_misc", "bpf",        "cgroup",    "cgroup2", "configfs", "debugfs",
            "devpts", "efivarfs",    "fusectl",    "hugetlbfs", "mqueue",  "nsfs",     "proc",
            "pstore", "rpc_pipefs",  "securityfs", "selinuxfs", "sysfs",   "tracefs"};
    for (std::string_view hidden : kHidden)
        if (type == hidden) return true;
    return false;
}

std::vector<MountEntry> listVolumes() {
    std::vector<MountEntry> volumes;
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return volumes;
    std::string text;
    char buffer[16384];
    // A file under /proc does not tell its length beforehand, so the text grows until read returns
    // 0. A read interrupted by a signal is repeated.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    for (auto& entry : parseMountInfo(text))
        if (!isHiddenFileSystem(entry.fileSystemType)) volumes.push_back(std::move(entry));
    return volumes;
}

// The first pass gathers the mounts with the longest matching point, the second chooses among them
// by parent id. Comparing lengths is enough, since two points of equal length that both prefix one
// path are the same point. With ids 4 (parent 3) and 3 (parent 1) on "/shm", 3 is covered by 4, so
// 4 is chosen wherever it stands in the list.
std::optional<size_t> volumeIndexOf(const std::vector<MountEntry>& volumes, std::string_view path) {
    size_t longest = 0;
    std::vector<size_t> candidates;
    for (size_t i = 0; i < volumes.size(); ++i) {
        const auto& point = volumes[i].mountPoint;
        if (!isPrefixInComponents(point, path) || point.size() < longest) continue;
        // A longer point throws out the shorter ones gathered so far; an equal one joins them.
        if (point.size() > longest) candidates.clear();
        longest = point.size();
        candidates.push_back(i);
    }
    // Of mounts stacked on one point, the top one is nobody's parent; the table's order is
    // not always the mount order.
    std::optional<size_t> best;
    for (size_t c : candidates) {
        bool covered = false;
        for (size_t other : candidates) covered = covered || volumes[other].parentId == volumes[c].id;
        if (!covered) best = c;
    }
    // Reached when each candidate is named as a parent by one of them, so that none counts as the
    // top; the last in the list is then taken.
    if (!best && !candidates.empty()) best = candidates.back();
    return best;
}

RealPath realPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result itself, so it is copied into the string
    // and then freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return {{}, errno};
    RealPath out{resolved, 0};
    std::free(resolved);
    return out;
}

std::string fileSystemUuid(const MountEntry& volume) { return deviceLinkName("/dev/disk/by-uuid", volume); }

std::string fileSystemLabel(const MountEntry& volume) { return deviceLinkName("/dev/disk/by-label", volume); }

// The counts are in units of fragmentSize: 1000 available blocks of 4096 bytes are 4096000 bytes.
// After an error they stay 0, so look at error before taking 0 for a full disk.
SpaceStatus spaceStatus(const std::string& path) {
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0) return SpaceStatus{errno};
    return SpaceStatus{0, st.f_frsize, st.f_bfree, st.f_bavail, (st.f_flag & ST_RDONLY) != 0};
}

}  // namespace vel::platform
