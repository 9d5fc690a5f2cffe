#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/platform/Folders.h>
#include <vel/platform/plist/Plist.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vel::PlatformUtils {

namespace {

// Info.plists are a few kilobytes; anything far larger is not one.
constexpr off_t kMaxInfoPlistSize = off_t(4) << 20;

bool containsIgnoreCase(const std::string& text, const char* part) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(part) != std::string::npos;
}

bool excluded(const std::string& path) {
    static const char* const kExclusions[] = {".trash", ".backupdb", ".sparsebundle"};
    return std::any_of(std::begin(kExclusions), std::end(kExclusions),
                       [&](const char* part) { return containsIgnoreCase(path, part); });
}

std::string readBundleIdentifier(const std::string& infoPlist) {
    const int fd = ::open(infoPlist.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxInfoPlistSize) {
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    const auto root = vel::platform::plist::parse(bytes);
    if (!root) return {};
    const auto* dictionary = root->get<vel::platform::plist::Dictionary>();
    if (!dictionary) return {};
    const auto found = dictionary->find("CFBundleIdentifier");
    if (found == dictionary->end()) return {};
    const auto* text = found->second.get<std::string>();
    return text ? *text : std::string();
}

// Folders' results carry no trailing '/' and hold no "." or ".." of their own.
std::vector<std::string> applicationsFolders() {
    std::vector<std::string> folders;
    const std::string home = vel::platform::homeFolder();
    if (!home.empty()) folders.push_back(vel::platform::userApplicationsFolder(home));
    folders.push_back(vel::platform::applicationsFolder());
    return folders;
}

}  // namespace

Result<std::string, std::string> findAppByBundleId(const std::string& bundleId) {
    for (const std::string& folder : applicationsFolders()) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (!dir) continue;
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.push_back(name);
        }
        // Directory order is the file system's; sorted, the first match is the same every time.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string path = folder;
            while (path.size() > 1 && path.back() == '/') path.pop_back();
            path += "/" + name;
            if (excluded(path)) continue;
            if (!bundleId.empty() && readBundleIdentifier(path + "/Contents/Info.plist") == bundleId)
                return makeOk(path);
        }
    }
    return makeError(fmt::format("unable to locate bundle with id=[{}]", bundleId));
}

}  // namespace vel::PlatformUtils
