#pragma once

// How the file steps reach what lies below an install folder that every user may write: a path
// an archive or a manifest names is taken apart lexically, and no link on its way is followed.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vel::components::contentInstall::installFolder {

// The components of path below the folder, a leading root dropped and "." and ".." resolved;
// nothing when ".." climbs out. Empty for the folder itself.
std::optional<std::vector<std::string>> relativeComponents(std::string_view path);

// The folder joined with the components by '/'; relative when the folder is empty.
std::string joined(const std::string& folder, const std::vector<std::string>& components);

// Sets the permission bits of the entry below the folder open as folderFd (an O_PATH descriptor
// does): every component is opened without following a link, so a link anywhere on the way, the
// last component included, gives ELOOP and changes nothing. 0 or the errno.
int setModeNoFollow(int folderFd, const std::vector<std::string>& components, mode_t mode);

// The same for the folder itself.
int setMode(int folderFd, mode_t mode);

}  // namespace vel::components::contentInstall::installFolder
