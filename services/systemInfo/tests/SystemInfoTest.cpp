#include <vel/services/systemInfo/MachineIdentity.h>
#include <vel/services/systemInfo/SystemInfo.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/utsname.h>

namespace {

namespace si = vel::services::systemInfo;
using Quarn::Test::RunShell;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// df's size and availability of the file system of the mount point, in MiB (rounded up).
bool dfOf(const std::string& path, double& size, double* available) {
    const auto df = Quarn::Test::RunCommand({"df", "-m", "--output=target,size,avail", path});
    std::istringstream lines(df.out);
    std::string header, target;
    double avail = -1;
    std::getline(lines, header);
    lines >> target >> size >> avail;
    if (available != nullptr) *available = avail;
    return df.ok() && target == path;
}

TEST(SystemInfo, OsReleaseFromTheVersionTable) {
    const struct {
        const char* version;
        int release;
    } cases[] = {{"10.15.7", 3}, {"12.6", 5},    {"15.1", 7},    {"10.13", 1},      {"10.13.6", 1},
                 {"10.14", 2},   {"10.14.6", 2}, {"10.15.0", 3}, {"11.0.1", 4},     {"13.0.0", 6},
                 {"14.0", 7},    {"0.0.0", 1},   {"9.99.99", 1}, {"99999999999", 7}};
    for (const auto& c : cases)
        EXPECT_EQ(si::detail::osReleaseOf(si::detail::parseVersion(c.version)), c.release) << c.version;

    const si::OsVersion kernel = si::detail::parseVersion("6.18.44-fc-v3296");
    EXPECT_EQ(std::tuple(kernel.major, kernel.minor, kernel.patch), std::tuple(6, 18, 44));
    const si::OsVersion shortOne = si::detail::parseVersion("5.10-rc1");
    EXPECT_EQ(std::tuple(shortOne.major, shortOne.minor, shortOne.patch), std::tuple(5, 10, 0));
    const si::OsVersion none = si::detail::parseVersion("");
    EXPECT_EQ(std::tuple(none.major, none.minor, none.patch), std::tuple(0, 0, 0));

    // The operating-system version is the kernel's, older than every row.
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(si::getOsRelease(), si::detail::osReleaseOf(si::detail::parseVersion(names.release)));
    EXPECT_EQ(si::getOsRelease(), 1);
    EXPECT_EQ(si::getAntivirusName(), "");
}

TEST(SystemInfo, ReportSectionsAndTheirForm) {
    EXPECT_EQ(si::getSystemInfoJson(32), R"({"peripherals":[]})");
    for (unsigned none : {0u, 128u, 256u, 384u, 512u}) EXPECT_EQ(si::getSystemInfoJson(none), "null") << none;

    const struct {
        unsigned bit;
        const char* key;
    } sections[] = {{1, "os"},    {2, "system"},       {4, "cpus"},    {8, "display"},
                    {16, "gpus"}, {32, "peripherals"}, {64, "storage"}};
    for (const auto& s : sections) {
        const auto report = nlohmann::json::parse(si::getSystemInfoJson(s.bit | 128));
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(report.size(), 1u);
        EXPECT_TRUE(report.contains(s.key)) << s.key;
    }

    // A record of our own: keys sorted, nothing between the tokens, a mount point that is not
    // UTF-8 written with the replacement character, "used" from the single-precision value.
    si::SystemInfo info;
    info.machineId = "id";
    info.memoryMiB = 16384;
    info.model = "M";
    info.platform = "Linux";
    info.cpuCount = 8;
    info.volumes.push_back({"/mnt/\xff", 1000.25, 0.1f});
    info.display.monitors.push_back({1920, 1080, "HDMI-A-1", 0});
    EXPECT_EQ(si::detail::renderSystemInfoJson(info, 2 | 4),
              R"({"cpus":[{"cores":8}],"system":{"machineId":"id","memory":16384,"model":"M","platform":"Linux"}})");
    EXPECT_EQ(
            si::detail::renderSystemInfoJson(info, 8),
            R"({"display":{"dpiX":0.0,"dpiY":0.0,"hdrEnabled":false,"heightVirtual":0,"monitors":[{"frequency":0,"height":1080,"name":"HDMI-A-1","width":1920}],"refreshRate":0,"widthVirtual":0}})");
    const auto storage = nlohmann::json::parse(si::detail::renderSystemInfoJson(info, 64))["storage"][0];
    EXPECT_EQ(storage["name"], "/mnt/\xEF\xBF\xBD");
    EXPECT_EQ(storage["available"].get<double>(), static_cast<double>(0.1f));
    EXPECT_NE(storage["available"].get<double>(), 0.1);
    EXPECT_EQ(storage["used"].get<double>(), 1000.25 - static_cast<double>(0.1f));
}

TEST(SystemInfo, OsReleaseAndMountTables) {
    const struct {
        const char* text;
        const char* name;
    } names[] = {
            {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
            {"PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
            {"PRETTY_NAME=Bare\r\n", "Bare"},
            {"PRETTY_NAME=\"say \\\"hi\\\"\"", "say \"hi\""},
            {"NAME=Only\n", ""}};
    for (const auto& n : names) EXPECT_EQ(si::detail::prettyNameOf(n.text), n.name) << n.text;

    const std::string mounts =
            "/dev/vda / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /mnt/a\\040b\\134c ext4 rw 0 0\n"
            "overlay /var/lib/x overlay rw 0 0\n/dev/sdc /media/\\0111 vfat ro 0 0";
    EXPECT_EQ(si::detail::deviceMountPoints(mounts), (std::vector<std::string>{"/", "/mnt/a b\\c", "/media/\t1"}));
}

TEST(SystemInfo, SysctlNamesStayInsideProcSys) {
    EXPECT_EQ(si::readSysctlText("kernel.ostype"), "Linux");
    EXPECT_GT(si::readSysctlInt("kernel.pid_max"), 0);
    for (const char* name : {"", "kernel..ostype", "..", "kernel/ostype", "kernel.ostype.", "no.such.value"}) {
        EXPECT_EQ(si::readSysctlText(name), "") << name;
        EXPECT_EQ(si::readSysctlInt(name), 0) << name;
    }
    EXPECT_EQ(si::readSysctlText(nullptr), "");
    EXPECT_EQ(si::readSysctlInt("kernel.ostype"), 0);  // not a number
}

TEST(SystemInfoOracle, RecordsAgreeWithTheTools) {
    QUARN_REQUIRE_TOOL("nproc");
    QUARN_REQUIRE_TOOL("df");
    const si::SystemInfo& info = si::getSystemInfo();
    EXPECT_EQ(std::to_string(info.cpuCount), firstLine(RunShell("nproc --all").out));
    EXPECT_EQ(std::to_string(info.memoryMiB),
              firstLine(RunShell("awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo").out));
    EXPECT_EQ(info.platform, firstLine(RunShell("uname -s").out));
    EXPECT_EQ(info.architecture, firstLine(RunShell("uname -m").out));
    EXPECT_EQ(si::getCpuArchitecture(), info.architecture);
    EXPECT_EQ(info.osName, firstLine(RunShell(". /etc/os-release && printf '%s\\n' \"$PRETTY_NAME\"").out));
    EXPECT_EQ(info.osVersion,
              firstLine(RunShell("uname -r | sed -E 's/^([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?.*/\\1.\\3.\\5/; "
                                 "s/\\.\\./.0./; s/\\.$/.0/'")
                                .out));
    EXPECT_EQ(info.osBuild, "");
    EXPECT_EQ(info.model, firstLine(RunShell("cat /sys/class/dmi/id/product_name 2>/dev/null").out));
    EXPECT_EQ(info.machineId, si::getMachineId());
    EXPECT_EQ(si::readSysctlText("kernel.ostype"), firstLine(RunShell("sysctl -n kernel.ostype").out));

    const si::BasicSystemInfo& basic = si::getBasicSystemInfo();
    EXPECT_EQ(std::tie(basic.model, basic.architecture, basic.osName, basic.cpuCount, basic.memoryMiB, basic.machineId,
                       basic.osVersion, basic.osBuild, basic.gid, basic.platform),
              std::tie(info.model, info.architecture, info.osName, info.cpuCount, info.memoryMiB, info.machineId,
                       info.osVersion, info.osBuild, info.gid, info.platform));

    EXPECT_EQ(std::to_string(info.gpus.size()),
              firstLine(RunShell("ls /sys/class/drm 2>/dev/null | grep -cE '^card[0-9]+$'").out));
    EXPECT_EQ(std::to_string(info.display.monitors.size()),
              firstLine(RunShell("cat /sys/class/drm/card*-*/status 2>/dev/null | grep -cx connected").out));
    EXPECT_EQ(std::to_string(info.volumes.size()), firstLine(RunShell("grep -c '^/dev/' /proc/self/mounts").out));
    for (const si::MountedVolumeInfo& volume : info.volumes) {
        SCOPED_TRACE(volume.path);
        double size = 0;
        ASSERT_TRUE(dfOf(volume.path, size, nullptr));
        EXPECT_NEAR(volume.capacityMiB, size, 1.0);
    }
    // Free space moves while others write: a fresh reading must lie between two of df's.
    const auto dfAvailable = [&](std::vector<double>& values) {
        for (const auto& volume : info.volumes) {
            double size = 0;
            EXPECT_TRUE(dfOf(volume.path, size, &values.emplace_back()));
        }
    };
    bool agreed = false;
    for (int attempt = 0; attempt < 20 && !agreed; ++attempt) {
        std::vector<double> before, after;
        dfAvailable(before);
        const auto fresh = si::detail::readMountedVolumes();
        dfAvailable(after);
        ASSERT_EQ(fresh.size(), info.volumes.size());
        agreed = true;
        for (size_t i = 0; i < fresh.size(); ++i) {
            const double low = std::min(before[i], after[i]) - 1.0, high = std::max(before[i], after[i]) + 1.0;
            agreed = agreed && fresh[i].availableMiB >= low && fresh[i].availableMiB <= high;
        }
    }
    EXPECT_TRUE(agreed);
}

TEST(SystemInfoOracle, FullReportIsSortedCompactJson) {
    QUARN_REQUIRE_TOOL("jq");
    const std::string report = si::getSystemInfoJson(511);
    // Python's sorted compact form, numbers in the same shortest form.
    const auto python = Quarn::Test::RunPython(
            "import json, sys\n"
            "sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), sort_keys=True, separators=(',', ':'), "
            "ensure_ascii=False))\n",
            {}, report);
    ASSERT_TRUE(python.ok()) << python.err;
    EXPECT_EQ(python.out, report);
    // jq keeps the order it reads: sorting changes nothing.
    const auto sorted = Quarn::Test::RunCommand({"jq", "-S", "-c", "."}, report);
    const auto asRead = Quarn::Test::RunCommand({"jq", "-c", "."}, report);
    ASSERT_TRUE(sorted.ok()) << sorted.err;
    EXPECT_EQ(sorted.out, asRead.out);

    const auto json = nlohmann::json::parse(report);
    for (const char* key : {"cpus", "display", "gpus", "os", "peripherals", "storage", "system"})
        EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(json["display"]["widthVirtual"], 0);
    EXPECT_EQ(json["display"]["dpiX"], 0.0);
    for (const auto& volume : json["storage"]) {
        const double available = volume["available"].get<double>();
        EXPECT_EQ(static_cast<double>(static_cast<float>(available)), available);
        EXPECT_EQ(volume["used"].get<double>(), volume["capacity"].get<double>() - available);
    }
}

}  // namespace
