/*
 * Works out machine, user and installation folders from environment variables, the account
 * database and /proc/self/exe. Machine folders hang below machineRoot(), the XDG and user folders
 * start from a home path the caller passes in, and the bundle folders follow from the running
 * executable. An empty string means that no folder could be determined. Paths are computed anew on
 * each call, so a changed environment takes effect at once. Only ensureSharedFolder creates
 * anything on disk.
 */
#include <vel/platform/Folders.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vel::platform {

namespace {

// Unset and empty variables both come back as "", so callers need a single test.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string absoluteEnvOr(const char* name, const std::string& home, const char* tail) {
    std::string v = env(name);
    // A relative value is ignored: XDG_CACHE_HOME=cache with the home /home/u gives
    // /home/u/.cache.
    if (!v.empty() && v[0] == '/') return v;
    return home.empty() ? std::string() : home + tail;
}

struct UserFolderName {
    const char* key;  // the user-dirs.dirs variable
    const char* fallback;
};

UserFolderName nameOf(UserFolder folder) {
    switch (folder) {
    case UserFolder::Desktop: return {"XDG_DESKTOP_DIR", "/Desktop"};
    case UserFolder::Documents: return {"XDG_DOCUMENTS_DIR", "/Documents"};
    case UserFolder::Download: return {"XDG_DOWNLOAD_DIR", "/Downloads"};
    case UserFolder::Music: return {"XDG_MUSIC_DIR", "/Music"};
    case UserFolder::Pictures: return {"XDG_PICTURES_DIR", "/Pictures"};
    case UserFolder::Videos: return {"XDG_VIDEOS_DIR", "/Videos"};
    }
    return {"", ""};
}

// The value of key in user-dirs.dirs: a quoted "$HOME/..." or absolute path; the last line
// for the key wins, as when the shell sources the file.
std::string readUserDirs(const std::string& file, const std::string& key, const std::string& home) {
    // The "e" opens the file close-on-exec, so programs started meanwhile do not inherit it.
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return {};
    std::string found;
    char line[4096];
    // The "=" belongs to the prefix, so a longer variable name that begins with key does not
    // match.
    const std::string prefix = key + "=";
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t start = s.find_first_not_of(" \t");
        if (start == std::string::npos || s.compare(start, prefix.size(), prefix) != 0) continue;
        std::string v = s.substr(start + prefix.size());
        // The length test comes first because a lone quote would be both front and back. A line
        // with anything after the closing quote is skipped.
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
        // The character after $HOME must be a slash or the end, so "$HOMEX/a" is not expanded and
        // is then skipped as relative. With the home /home/u, "$HOME/Music" becomes /home/u/Music.
        if (v.compare(0, 5, "$HOME") == 0 && (v.size() == 5 || v[5] == '/')) {
            if (home.empty()) continue;
            v = home + v.substr(5);
        } else if (v.empty() || v[0] != '/') {
            continue;
        }
        found = v;
    }
    std::fclose(f);
    return found;
}

// Calls found with the account of uid (or of *name) from the reentrant look-up, growing the
// buffer on ERANGE. The look-up's error, 0 also when there is no such account.
template <class Found>
int withAccount(unsigned uid, const std::string* name, Found found) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure to offer; 16384 bytes is then the first try.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        const int error = name ? getpwnam_r(name->c_str(), &pw, buffer.data(), buffer.size(), &result)
                               : getpwuid_r(static_cast<uid_t>(uid), &pw, buffer.data(), buffer.size(), &result);
        // Doubles the buffer until it reaches 16 MiB; from there on ERANGE goes back to the caller
        // as the error.
        if (error == ERANGE && buffer.size() < (size_t(1) << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The strings in the record point into buffer, so found must copy what it wants to keep.
        if (error == 0 && result) found(*result);
        return error;
    }
}

std::string bundleSubfolder(const char* name) {
    const std::string exe = executablePath();
    const std::string bundle = bundleFolderOf(exe);
    if (bundle.empty()) return {};
    const size_t slash = exe.rfind('/');
    // "/opt/X.app/Contents/MacOS/X" has the bundle "/opt/X.app" and gives
    // "/opt/X.app/Contents/Resources". The last test sorts out a plain folder that happens to end
    // in ".app": for "/opt/X.app/X" the bundle is the executable's own folder and is returned
    // unchanged.
    if (bundle.size() >= 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0 && bundle != exe.substr(0, slash))
        return bundle + "/Contents/" + name;
    return bundle;
}

}  // namespace

std::string machineRoot() {
    std::string root = env("QUARN_MACHINE_ROOT");
    if (root.empty() || root[0] != '/') return kDefaultMachineRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string sharedFolder() { return machineRoot() + "/var/lib/shared"; }
std::string applicationsFolder() { return machineRoot() + "/opt"; }
std::string localApplicationSupportFolder() { return machineRoot() + "/var/lib"; }
std::string localLibraryFolder() { return machineRoot() + "/etc"; }

// Returns 0 or an errno value. A folder that already exists is accepted with whatever mode it has.
int ensureSharedFolder() {
    const std::string folder = sharedFolder();
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Makes the parents one by one, starting after the leading slash. For /srv/m/var/lib/shared
    // these are /srv, /srv/m, /srv/m/var and /srv/m/var/lib; the last component is left for the
    // call below, which gives it another mode.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    // The mode 01777 lets everybody create entries, while the sticky bit keeps users from removing
    // each other's. An entry that appeared since the stat gives 0 and keeps its mode.
    if (::mkdir(folder.c_str(), 01777) != 0) return errno == EEXIST ? 0 : errno;
    // mkdir's mode went through the umask; the folder is ours, freshly made, so chmod is safe.
    return ::chmod(folder.c_str(), 01777) == 0 ? 0 : errno;
}
std::string operatingSystemFolder() { return machineRoot() + "/System"; }

// HOME comes first and the account of the real user second. effectiveUserHome turns this round and
// asks for the effective user, so the two can differ in a set-user-ID program.
std::string homeFolder() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    return homeOfUser(static_cast<unsigned>(getuid()));
}

std::string effectiveUserHome() {
    std::string home = homeOfUser(static_cast<unsigned>(geteuid()));
    return home.empty() ? env("HOME") : home;
}

// An unknown uid gives "" with the error 0; a nonzero error means that the look-up itself failed.
std::string homeOfUser(unsigned uid, int* errorNumber) {
    std::string home;
    const int error = withAccount(uid, nullptr, [&](const passwd& pw) {
        if (pw.pw_dir) home = pw.pw_dir;
    });
    if (errorNumber) *errorNumber = error;
    return home;
}

std::string homeOfUser(const std::string& name) {
    std::string home;
    // The 0 is not used as a uid, because a non-null name selects the look-up by name.
    withAccount(0, &name, [&](const passwd& pw) {
        if (pw.pw_dir) home = pw.pw_dir;
    });
    return home;
}

std::string userNameOf(unsigned uid) {
    std::string name;
    withAccount(uid, nullptr, [&](const passwd& pw) {
        if (pw.pw_name) name = pw.pw_name;
    });
    return name;
}

long groupOf(unsigned uid) {
    // Stays -1 both for an unknown account and for a failed look-up.
    long gid = -1;
    withAccount(uid, nullptr, [&](const passwd& pw) { gid = static_cast<long>(pw.pw_gid); });
    return gid;
}

std::string executablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        // readlink cuts off a long path without an error, so only a result shorter than the buffer
        // is known to be complete. A full buffer is doubled and the link read again.
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

std::string bundleFolderOf(const std::string& executable) {
    const size_t slash = executable.rfind('/');
    // Also covers the empty string that executablePath returns on failure.
    if (slash == std::string::npos) return {};
    const std::string folder = slash == 0 ? std::string("/") : executable.substr(0, slash);
    static constexpr std::string_view kInside = ".app/Contents/MacOS";
    // For "/a/X.app/Contents/MacOS/X" this cuts "/Contents/MacOS" and keeps "/a/X.app"; the 4 is
    // the length of ".app". The size must be greater, so something has to stand before ".app".
    if (folder.size() > kInside.size() && folder.compare(folder.size() - kInside.size(), kInside.size(), kInside) == 0)
        return folder.substr(0, folder.size() - (kInside.size() - 4));
    return folder;
}

std::string installFolder() {
    std::string folder = env("QUARN_INSTALL_DIR");
    if (folder.empty() || folder[0] != '/') folder = QUARN_BUILD_INSTALL_DIR;
    // Resolves "." and ".." in the text alone, without looking at the disk. It can leave a
    // trailing slash, which the loop removes: "/opt/q/../r/" ends as "/opt/r".
    folder = std::filesystem::path(folder).lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Maps a bundle path to the flat install folder: "/Applications/Foo.app/" becomes Foo there, and
// "/Applications/Foo.app/Contents/MacOS/Bar" becomes Bar. Neither result is checked for existence.
std::string installedExecutable(const std::string& path) {
    std::string_view rest(path);
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    static constexpr std::string_view kApp = ".app";
    // The name must be longer than the suffix, so an entry called just ".app" is not taken for a
    // bundle.
    if (last.size() > kApp.size() && last.substr(last.size() - kApp.size()) == kApp)
        return installFolder() + "/" + std::string(last.substr(0, last.size() - kApp.size()));
    static constexpr std::string_view kInside = ".app/Contents/MacOS";
    if (slash != std::string_view::npos && !last.empty()) {
        const std::string_view folder = rest.substr(0, slash);
        if (folder.size() > kInside.size() && folder.substr(folder.size() - kInside.size()) == kInside)
            return installFolder() + "/" + std::string(last);
    }
    // Any other path comes back as it was passed in, trailing slashes included.
    return path;
}

std::string resourceFolder() { return bundleSubfolder("Resources"); }
std::string frameworksFolder() { return bundleSubfolder("Frameworks"); }
std::string plugInsFolder() { return bundleSubfolder("PlugIns"); }

std::string userApplicationsFolder(const std::string& home) {
    return home.empty() ? std::string() : home + "/Applications";
}

// With neither an absolute variable nor a home the result is empty, and trashFolder and userFolder
// test for that before they append to it.
std::string xdgConfigHome(const std::string& home) { return absoluteEnvOr("XDG_CONFIG_HOME", home, "/.config"); }
std::string xdgDataHome(const std::string& home) { return absoluteEnvOr("XDG_DATA_HOME", home, "/.local/share"); }
std::string xdgCacheHome(const std::string& home) { return absoluteEnvOr("XDG_CACHE_HOME", home, "/.cache"); }

std::string trashFolder(const std::string& home) {
    std::string data = xdgDataHome(home);
    return data.empty() ? std::string() : data + "/Trash";
}

std::string userFolder(UserFolder folder, const std::string& home) {
    UserFolderName name = nameOf(folder);
    std::string config = xdgConfigHome(home);
    if (!config.empty()) {
        // An entry in the user's own file wins over the fixed English name below. It can be found
        // even with an empty home, if XDG_CONFIG_HOME is set and the entry is an absolute path.
        std::string found = readUserDirs(config + "/user-dirs.dirs", name.key, home);
        if (!found.empty()) return found;
    }
    return home.empty() ? std::string() : home + name.fallback;
}

}  // namespace vel::platform
