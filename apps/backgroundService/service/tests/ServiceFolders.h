#pragma once

// Points this process, and the programs it starts, at a machine root, an install folder and a
// home under one test folder; every variable it sets, and the extra ones named, come back as
// they were when it goes.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace componenttest {

class ServiceFolders {
public:
    // An empty install folder leaves the build's own (where the service lies).
    ServiceFolders(const std::string& root, const std::string& installFolder,
                   std::initializer_list<const char*> alsoSaved = {}) {
        for (const char* name :
             {"QUARN_MACHINE_ROOT", "QUARN_INSTALL_DIR", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            save(name);
        for (const char* name : alsoSaved) save(name);
        ::setenv("QUARN_MACHINE_ROOT", (root + "/machine").c_str(), 1);
        if (installFolder.empty()) ::unsetenv("QUARN_INSTALL_DIR");
        else ::setenv("QUARN_INSTALL_DIR", installFolder.c_str(), 1);
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root + "/home/.cache").c_str(), 1);
    }
    ~ServiceFolders() {
        for (const auto& [name, value] : mSaved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ServiceFolders(const ServiceFolders&) = delete;
    ServiceFolders& operator=(const ServiceFolders&) = delete;

private:
    void save(const char* name) {
        const char* value = std::getenv(name);
        mSaved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

// A hard link where it can be (the binaries are large), else a copy.
inline void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked) std::filesystem::copy_file(from, to);
}

}  // namespace componenttest
