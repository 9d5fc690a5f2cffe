#include <vel/platform/Folders.h>

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace vel::platform {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string absoluteEnvOr(const char* name, const std::string& home, const char* tail) {
    std::string v = env(name);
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
    FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return {};
    std::string found;
    char line[4096];
    const std::string prefix = key + "=";
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        size_t start = s.find_first_not_of(" \t");
        if (start == std::string::npos || s.compare(start, prefix.size(), prefix) != 0) continue;
        std::string v = s.substr(start + prefix.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
        v = v.substr(1, v.size() - 2);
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

}  // namespace

std::string machineRoot() {
    std::string root = env("QUARN_MACHINE_ROOT");
    if (root.empty() || root[0] != '/') return kDefaultMachineRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string sharedFolder() { return machineRoot() + "/Users/Shared"; }
std::string applicationsFolder() { return machineRoot() + "/Applications"; }
std::string operatingSystemFolder() { return machineRoot() + "/System"; }

std::string homeFolder() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0])
        return result->pw_dir;
    return {};
}

std::string userApplicationsFolder(const std::string& home) {
    return home.empty() ? std::string() : home + "/Applications";
}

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
        std::string found = readUserDirs(config + "/user-dirs.dirs", name.key, home);
        if (!found.empty()) return found;
    }
    return home.empty() ? std::string() : home + name.fallback;
}

}  // namespace vel::platform
