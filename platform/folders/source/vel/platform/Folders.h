#pragma once

// Where the folders a desktop program asks for live on Linux. Every call reads the environment
// and the files afresh; nothing is cached. Folder results carry no trailing '/', and an empty
// result means the folder is not known.

#include <string>

namespace vel::platform {

// The machine-wide folders hang under this root: QUARN_MACHINE_ROOT when set (absolute), else
// kDefaultMachineRoot.
inline constexpr const char kDefaultMachineRoot[] = "/var/lib/quarn";
std::string machineRoot();

// All users' shared folder: <root>/Users/Shared.
std::string sharedFolder();
// The machine's Applications folder: <root>/Applications.
std::string applicationsFolder();
// The system's font folder.
inline constexpr const char kSystemFontsFolder[] = "/usr/share/fonts";
// The operating system's own folder: <root>/System.
std::string operatingSystemFolder();

// HOME when set and not empty, else the home of the process's user in the password database;
// empty with neither.
std::string homeFolder();

// A user's Applications folder: <home>/Applications.
std::string userApplicationsFolder(const std::string& home);

// XDG base folders: the variable when it holds an absolute path, else the default under home
// (empty when home is).
std::string xdgConfigHome(const std::string& home);  // XDG_CONFIG_HOME, ~/.config
std::string xdgDataHome(const std::string& home);    // XDG_DATA_HOME, ~/.local/share
std::string xdgCacheHome(const std::string& home);   // XDG_CACHE_HOME, ~/.cache

// The freedesktop trash of the user: <data home>/Trash.
std::string trashFolder(const std::string& home);

// The XDG user folders of user-dirs.dirs in the config home.
enum class UserFolder { Desktop, Documents, Download, Music, Pictures, Videos };
// The folder user-dirs.dirs names ("$HOME/..." or absolute), else <home>/<English name>
// (Desktop, Documents, Downloads, Music, Pictures, Videos); empty when home is.
std::string userFolder(UserFolder folder, const std::string& home);

}  // namespace vel::platform
