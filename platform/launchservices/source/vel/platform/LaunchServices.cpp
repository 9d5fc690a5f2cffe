/*
 * Keeps the bundle registry as a text file with one "identifier, tab, folder" line per bundle.
 * registerBundle reads the present entries, writes them with the new one to a temporary file and
 * renames that over the registry, so a reader sees either the old file or the new one, not half of
 * it. Root works on the machine-wide file, other users on one in their data folder.
 */
#include <vel/platform/LaunchServices.h>

#include <vel/platform/Folders.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::platform {

namespace {

// A tab separates the two fields and a line break ends the entry, so neither may occur inside a
// field.
bool clean(std::string_view text) { return !text.empty() && text.find_first_of("\t\n\r") == std::string_view::npos; }

int makeFolders(const std::string& folder) {
    // Creates each level from the top: "/a/b" makes "/a", then "/a/b". The search starts past the
    // leading slash.
    for (size_t at = 1; at != std::string::npos;) {
        at = folder.find('/', at + 1);
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

int writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string machineRegistryPath() { return machineRoot() + "/LaunchServices/registry"; }

std::string bundleRegistryPath() {
    if (::geteuid() == 0) return machineRegistryPath();
    const std::string data = xdgDataHome(homeFolder());
    return data.empty() ? std::string() : data + "/quarn/LaunchServices/registry";
}

std::vector<std::pair<std::string, std::string>> readBundleRegistry(const std::string& registryPath) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(registryPath);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        // Skips a line with no tab or with an empty field; the rest is split at its first tab.
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
        entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return entries;
}

int registerBundle(const std::string& bundlePath, const std::string& identifier) {
    if (!clean(bundlePath) || !clean(identifier)) return EINVAL;
    const std::string path = bundleRegistryPath();
    if (path.empty()) return ENOENT;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (const int error = makeFolders(folder); error != 0) return error;

    std::string text;
    // Drops the folder's old line and appends the new one, so a bundle registered again moves to
    // the end.
    for (const auto& [id, bundle] : readBundleRegistry(path))
        if (bundle != bundlePath) text += id + "\t" + bundle + "\n";
    text += identifier + "\t" + bundlePath + "\n";

    // In the registry's own folder, because rename cannot cross file systems.
    std::string temporary = folder + "/.registry.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int error = writeAll(fd, text);
    if (error == 0 && ::fchmod(fd, 0644) != 0) error = errno;
    // The contents must reach the disk before the rename makes them the registry.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // Closes in any case, but keeps an earlier error.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace vel::platform
