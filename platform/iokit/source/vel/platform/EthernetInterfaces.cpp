#include <vel/platform/EthernetInterfaces.h>

#include "SmallFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::platform {

namespace {

// The first line of a small sysfs file, or nothing.
std::optional<std::string> readLine(const std::string& path) {
    std::optional<std::string> text = detail::readFileStart(path.c_str(), 64);
    if (text) text->resize(std::min(text->find('\n'), text->size()));
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx:xx:xx:xx:xx:xx"
std::optional<HardwareAddress> parseAddress(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    HardwareAddress address{};
    for (size_t i = 0; i < 6; ++i) {
        const int high = hexValue(text[i * 3]);
        const int low = hexValue(text[i * 3 + 1]);
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
        address[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return address;
}

bool isBuiltin(const std::string& interfaceFolder) {
    const std::string device = interfaceFolder + "/device";
    struct stat info {};
    if (::lstat(device.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;  // virtual interfaces
    char resolved[PATH_MAX];
    if (::realpath(device.c_str(), resolved) == nullptr) return false;
    return std::strstr(resolved, "/usb") == nullptr;
}

}  // namespace

std::optional<std::vector<HardwareAddress>> builtinEthernetAddresses(const char* netClassFolder) {
    DIR* folder = ::opendir(netClassFolder);
    if (folder == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());

    std::vector<HardwareAddress> addresses;
    for (const std::string& name : names) {
        const std::string base = std::string(netClassFolder) + "/" + name;
        if (!isBuiltin(base) || readLine(base + "/type") != "1" || readLine(base + "/addr_assign_type") != "0") {
            continue;
        }
        const auto text = readLine(base + "/address");
        if (!text) continue;
        if (const auto address = parseAddress(*text)) addresses.push_back(*address);
    }
    return addresses;
}

}  // namespace vel::platform
