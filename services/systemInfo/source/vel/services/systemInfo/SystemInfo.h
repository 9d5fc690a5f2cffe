#pragma once

// Facts about the machine, filled once per process on first use and never refreshed, and the
// report of a chosen set of them as compact JSON with sorted keys. On Linux: uname, os-release,
// sysconf, the DMI product name, the DRM devices and connectors, and the device-backed mounts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::systemInfo {

struct BasicSystemInfo {
    std::string model;         // DMI product name
    std::string architecture;  // uname machine
    std::string osName;        // PRETTY_NAME of os-release
    int32_t cpuCount = 0;      // online processors
    uint64_t memoryMiB = 0;
    std::string machineId;
    std::string osVersion;  // the kernel release's first three numbers
    std::string osBuild;    // no source on Linux: empty
    uint16_t gid = 0;
    std::string platform;  // uname sysname
};

struct GpuInfo {
    std::string name;  // the device's driver
    uint64_t memoryMiB = 0;
};

struct MountedVolumeInfo {
    std::string path;
    double capacityMiB = 0;
    float availableMiB = 0;
};

struct MonitorInfo {
    int32_t width = 0;
    int32_t height = 0;
    std::string name;
    int64_t frequency = 0;
};

struct DisplayInfo {
    int32_t widthVirtual = 0;
    int32_t heightVirtual = 0;
    float dpiX = 0;
    float dpiY = 0;
    int64_t refreshRate = 0;  // the largest monitor frequency
    bool hdrEnabled = false;
    std::vector<MonitorInfo> monitors;
};

struct SystemInfo : BasicSystemInfo {
    std::vector<GpuInfo> gpus;
    std::vector<MountedVolumeInfo> volumes;
    DisplayInfo display;
};

// The sections of the report (bits of getSystemInfoJson's argument).
enum SystemInfoSection : unsigned {
    kSectionOs = 1,
    kSectionSystem = 2,
    kSectionCpus = 4,
    kSectionDisplay = 8,
    kSectionGpus = 16,
    kSectionPeripherals = 32,  // always an empty array
    kSectionStorage = 64,
    kSectionReserved128 = 128,  // accepted; adds nothing
    kSectionReserved256 = 256,  // accepted; adds nothing
};

const SystemInfo& getSystemInfo();
const BasicSystemInfo& getBasicSystemInfo();
// Compact, keys sorted; "null" when no section is chosen.
std::string getSystemInfoJson(unsigned sections);

// 7 from 14.0.0 on, 6 from 13, 5 from 12, 4 from 11, 3 from 10.15, 2 from 10.14, else 1; the
// version is the kernel's, so Linux answers 1.
int getOsRelease();
std::string getCpuArchitecture();
// No antivirus product is known on this platform: always "".
std::string getAntivirusName();

// One value of /proc/sys, the name's dots read as slashes ("kernel.ostype"): the text up to 255
// bytes, cut at the first NUL and without the final line break; "" or 0 when it cannot be read.
std::string readSysctlText(const char* name);
int32_t readSysctlInt(const char* name);

struct OsVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
};

namespace detail {
// The leading "a.b.c" numbers of a release text; missing ones are 0.
OsVersion parseVersion(std::string_view release);
int osReleaseOf(const OsVersion& version);
std::string renderSystemInfoJson(const SystemInfo& info, unsigned sections);
// PRETTY_NAME of an os-release text, its quotes and escapes undone.
std::string prettyNameOf(std::string_view osRelease);
// The device-backed entries of a mounts table (mount points with their octal escapes undone).
std::vector<std::string> deviceMountPoints(std::string_view mounts);
// The volumes of this process's mounts table, read now.
std::vector<MountedVolumeInfo> readMountedVolumes();
}  // namespace detail

}  // namespace vel::services::systemInfo
