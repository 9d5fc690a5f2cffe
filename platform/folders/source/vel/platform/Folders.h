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

// All users' shared folder: <root>/var/lib/shared, world-writable and sticky (1777).
std::string sharedFolder();
// Makes the shared folder (and its missing parents, 0755) when it is missing, 1777 whatever the
// umask. 0, or the errno of the failed step; an existing folder is left as it is.
int ensureSharedFolder();
// The machine's Applications folder: <root>/opt.
std::string applicationsFolder();
// The machine's application-data and settings folders: <root>/var/lib and <root>/etc.
std::string localApplicationSupportFolder();
std::string localLibraryFolder();
// The system's font folder.
inline constexpr const char kSystemFontsFolder[] = "/usr/share/fonts";
// The operating system's own folder: <root>/System.
std::string operatingSystemFolder();

// HOME when set and not empty, else the home of the process's user in the password database;
// empty with neither.
std::string homeFolder();

// The home folder of the process's effective user in the password database, else HOME; empty
// with neither. (homeFolder() asks HOME first: the I/O library follows the shell there.)
std::string effectiveUserHome();
// The home folder the password database records for a user id or a login name; empty when there
// is no such account. errorNumber (when given) gets getpwuid_r's error, 0 for a missing account.
std::string homeOfUser(unsigned uid, int* errorNumber = nullptr);
std::string homeOfUser(const std::string& name);
// The account name of a user id; empty when there is none.
std::string userNameOf(unsigned uid);
// The group id of a user id's account; -1 when there is none.
long groupOf(unsigned uid);

// The running executable (/proc/self/exe); empty when it cannot be read.
std::string executablePath();
// The bundle of an executable: X.app when it lies directly in "X.app/Contents/MacOS/", else the
// executable's folder.
std::string bundleFolderOf(const std::string& executable);
// The folders of the running program's bundle: X.app/Contents/{Resources,Frameworks,PlugIns} for
// a program in a bundle, else the executable's folder for all three. resourceFolder() is the one
// answer to where the application's resources are.
std::string resourceFolder();
std::string frameworksFolder();
std::string plugInsFolder();

// The suite's install folder, where its executables lie side by side: QUARN_INSTALL_DIR when it
// holds an absolute path (normalised, no trailing '/'), else the build tree's bin/ folder.
std::string installFolder();
// Where an executable the suite names by its bundle lies: "<Name>.app" and
// "<Name>.app/Contents/MacOS/<Name>" (with any folder before them) give <install folder>/<Name>;
// any other path is returned unchanged.
std::string installedExecutable(const std::string& path);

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
