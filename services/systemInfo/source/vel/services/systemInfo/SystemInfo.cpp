#include <vel/services/systemInfo/SystemInfo.h>

#include <vel/services/systemInfo/MachineIdentity.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <tuple>
#include <unistd.h>

namespace vel::services::systemInfo {

namespace {

constexpr double kPerMiB = 1.0 / 1048576.0;
constexpr size_t kSysctlBuffer = 256;

// At most limit bytes of a file; "" when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit = 65536) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string trimmed(std::string text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start])) ++start;
    return text.substr(start);
}

struct Uname {
    std::string sysname;
    std::string release;
    std::string machine;
};

Uname readUname() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return {names.sysname, names.release, names.machine};
}

std::string readOsName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::string text = readSmallFile(path);
        if (!text.empty()) return detail::prettyNameOf(text);
    }
    return {};
}

std::string formatVersion(const OsVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// The names of /sys/class/drm's entries, sorted so that card1 follows card0.
std::vector<std::string> drmEntries() {
    std::vector<std::string> names;
    DIR* folder = ::opendir("/sys/class/drm");
    if (folder == nullptr) return names;
    while (const dirent* entry = ::readdir(folder)) names.emplace_back(entry->d_name);
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

bool isCard(const std::string& name) {
    return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
           name.find_first_not_of("0123456789", 4) == std::string::npos;
}

// "card0-HDMI-A-1": the connector HDMI-A-1 of card0.
bool isConnector(const std::string& name) {
    const size_t dash = name.find('-');
    return dash != std::string::npos && isCard(name.substr(0, dash)) && dash + 1 < name.size();
}

std::string linkName(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    const std::string target(buffer, static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

void fillGpus(SystemInfo& info) {
    for (const std::string& name : drmEntries()) {
        if (!isCard(name)) continue;
        const std::string device = "/sys/class/drm/" + name + "/device";
        GpuInfo gpu;
        gpu.name = linkName(device + "/driver");
        const std::string vram = trimmed(readSmallFile(device + "/mem_info_vram_total", 64));
        if (!vram.empty()) gpu.memoryMiB = std::strtoull(vram.c_str(), nullptr, 10) / 1048576;
        info.gpus.push_back(std::move(gpu));
    }
}

void fillDisplays(SystemInfo& info) {
    for (const std::string& name : drmEntries()) {
        if (!isConnector(name)) continue;
        const std::string folder = "/sys/class/drm/" + name;
        if (trimmed(readSmallFile(folder + "/status", 64)) != "connected") continue;
        MonitorInfo monitor;
        monitor.name = name.substr(name.find('-') + 1);
        // The first mode is the preferred one: "1920x1080".
        const std::string modes = readSmallFile(folder + "/modes", 4096);
        const std::string first = modes.substr(0, modes.find('\n'));
        int width = 0, height = 0;
        if (std::sscanf(first.c_str(), "%dx%d", &width, &height) == 2) {
            monitor.width = width;
            monitor.height = height;
        }
        info.display.refreshRate = std::max(info.display.refreshRate, monitor.frequency);
        info.display.monitors.push_back(std::move(monitor));
    }
}

}  // namespace

namespace detail {

std::vector<MountedVolumeInfo> readMountedVolumes() {
    std::vector<MountedVolumeInfo> volumes;
    for (const std::string& path : deviceMountPoints(readSmallFile("/proc/self/mounts", 1 << 22))) {
        MountedVolumeInfo volume;
        volume.path = path;
        struct statvfs stats {};
        if (::statvfs(path.c_str(), &stats) == 0) {
            const double unit = static_cast<double>(stats.f_frsize);
            volume.capacityMiB = static_cast<double>(stats.f_blocks) * unit * kPerMiB;
            volume.availableMiB = static_cast<float>(static_cast<double>(stats.f_bavail) * unit * kPerMiB);
        }
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

}  // namespace detail

namespace {

void fillBasic(BasicSystemInfo& info) {
    const Uname names = readUname();
    info.osName = readOsName();
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info.cpuCount = cpus > 0 ? static_cast<int32_t>(cpus) : 0;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        info.memoryMiB = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 1048576;
    info.osVersion = formatVersion(detail::parseVersion(names.release));
    info.platform = names.sysname;
    info.model = trimmed(readSmallFile("/sys/class/dmi/id/product_name", kSysctlBuffer - 1));
    info.architecture = names.machine;
}

// A /proc/sys path for a dotted name; "" for one that would leave /proc/sys.
std::string sysctlPath(const char* name) {
    if (name == nullptr || *name == 0) return {};
    std::string path = "/proc/sys/";
    std::string part;
    for (const char* c = name;; ++c) {
        if (*c == '.' || *c == 0) {
            if (part.empty() || part == "..") return {};
            path += part;
            if (*c == 0) break;
            path += '/';
            part.clear();
        } else if (*c == '/') {
            return {};
        } else {
            part += *c;
        }
    }
    return path;
}

}  // namespace

const SystemInfo& getSystemInfo() {
    static const SystemInfo info = [] {
        SystemInfo filled;
        fillBasic(filled);
        filled.machineId = getMachineId();
        fillGpus(filled);
        fillDisplays(filled);
        filled.volumes = detail::readMountedVolumes();
        return filled;
    }();
    return info;
}

const BasicSystemInfo& getBasicSystemInfo() {
    static const BasicSystemInfo info = [] {
        BasicSystemInfo filled;
        fillBasic(filled);
        filled.machineId = getMachineId();
        return filled;
    }();
    return info;
}

std::string getSystemInfoJson(unsigned sections) {
    if ((sections & (kSectionOs | kSectionSystem | kSectionCpus | kSectionDisplay | kSectionGpus | kSectionPeripherals |
                     kSectionStorage | kSectionReserved128 | kSectionReserved256)) == 0)
        return "null";
    return detail::renderSystemInfoJson(getSystemInfo(), sections);
}

int getOsRelease() {
    static const OsVersion version = detail::parseVersion(readUname().release);
    return detail::osReleaseOf(version);
}

std::string getCpuArchitecture() { return readUname().machine; }

std::string getAntivirusName() { return {}; }

std::string readSysctlText(const char* name) {
    const std::string path = sysctlPath(name);
    if (path.empty()) return {};
    std::string text = readSmallFile(path, kSysctlBuffer - 1);
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

int32_t readSysctlInt(const char* name) {
    const std::string text = readSysctlText(name);
    if (text.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

namespace detail {

OsVersion parseVersion(std::string_view release) {
    std::array<int32_t, 3> parts{};
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at >= release.size() || release[at] != '.') break;
            ++at;
        }
        int64_t value = 0;
        const size_t start = at;
        while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
            value = std::min<int64_t>(value * 10 + (release[at] - '0'), INT32_MAX);
            ++at;
        }
        if (at == start) break;
        parts[i] = static_cast<int32_t>(value);
    }
    return {parts[0], parts[1], parts[2]};
}

int osReleaseOf(const OsVersion& version) {
    struct Row {
        OsVersion from;
        int value;
    };
    static const std::array<Row, 6> kTable = {
            {{{14, 0, 0}, 7}, {{13, 0, 0}, 6}, {{12, 0, 0}, 5}, {{11, 0, 0}, 4}, {{10, 15, 0}, 3}, {{10, 14, 0}, 2}}};
    const auto key = [](const OsVersion& v) { return std::tuple(v.major, v.minor, v.patch); };
    for (const Row& row : kTable)
        if (key(row.from) <= key(version)) return row.value;
    return 1;
}

std::string renderSystemInfoJson(const SystemInfo& info, unsigned sections) {
    nlohmann::json report;  // null until a section is added
    if (sections & kSectionOs)
        report["os"] = {{"name", info.osName},
                        {"architecture", info.architecture},
                        {"version", info.osVersion},
                        {"build", info.osBuild}};
    if (sections & kSectionSystem)
        report["system"] = {{"model", info.model},
                            {"platform", info.platform},
                            {"memory", info.memoryMiB},
                            {"machineId", info.machineId}};
    if (sections & kSectionCpus) report["cpus"] = nlohmann::json::array({{{"cores", info.cpuCount}}});
    if (sections & kSectionDisplay) {
        nlohmann::json monitors = nlohmann::json::array();
        for (const MonitorInfo& m : info.display.monitors)
            monitors.push_back(
                    {{"name", m.name}, {"width", m.width}, {"height", m.height}, {"frequency", m.frequency}});
        report["display"] = {{"dpiX", info.display.dpiX},
                             {"dpiY", info.display.dpiY},
                             {"widthVirtual", info.display.widthVirtual},
                             {"heightVirtual", info.display.heightVirtual},
                             {"refreshRate", info.display.refreshRate},
                             {"hdrEnabled", info.display.hdrEnabled},
                             {"monitors", std::move(monitors)}};
    }
    if (sections & kSectionGpus) {
        nlohmann::json gpus = nlohmann::json::array();
        for (const GpuInfo& gpu : info.gpus) gpus.push_back({{"name", gpu.name}, {"memory", gpu.memoryMiB}});
        report["gpus"] = std::move(gpus);
    }
    if (sections & kSectionPeripherals) report["peripherals"] = nlohmann::json::array();
    if (sections & kSectionStorage) {
        nlohmann::json storage = nlohmann::json::array();
        for (const MountedVolumeInfo& v : info.volumes) {
            const double available = v.availableMiB;
            storage.push_back({{"name", v.path},
                               {"capacity", v.capacityMiB},
                               {"available", available},
                               {"used", v.capacityMiB - available}});
        }
        report["storage"] = std::move(storage);
    }
    // Texts from the machine (mount points, device names) need not be UTF-8: a bad byte becomes
    // U+FFFD instead of an exception out of dump.
    return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string prettyNameOf(std::string_view osRelease) {
    size_t at = 0;
    while (at < osRelease.size()) {
        size_t end = osRelease.find('\n', at);
        if (end == std::string_view::npos) end = osRelease.size();
        std::string_view line = osRelease.substr(at, end - at);
        at = end + 1;
        constexpr std::string_view kKey = "PRETTY_NAME=";
        if (line.substr(0, kKey.size()) != kKey) continue;
        std::string_view value = line.substr(kKey.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        std::string out;
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            for (size_t i = 1; i < value.size() && value[i] != quote; ++i) {
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out += value[i];
            }
        } else {
            out = std::string(value);
        }
        return out;
    }
    return {};
}

std::vector<std::string> deviceMountPoints(std::string_view mounts) {
    std::vector<std::string> points;
    size_t at = 0;
    while (at < mounts.size()) {
        size_t end = mounts.find('\n', at);
        if (end == std::string_view::npos) end = mounts.size();
        const std::string_view line = mounts.substr(at, end - at);
        at = end + 1;
        const size_t firstBlank = line.find(' ');
        if (firstBlank == std::string_view::npos || line.substr(0, 5) != "/dev/") continue;
        const size_t secondBlank = line.find(' ', firstBlank + 1);
        const std::string_view field =
                line.substr(firstBlank + 1, secondBlank == std::string_view::npos ? std::string_view::npos
                                                                                  : secondBlank - firstBlank - 1);
        // The kernel writes blank, tab, line break and backslash as \ooo.
        std::string point;
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
                point += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
                i += 3;
            } else {
                point += field[i];
            }
        }
        if (!point.empty()) points.push_back(std::move(point));
    }
    return points;
}

}  // namespace detail

}  // namespace vel::services::systemInfo
