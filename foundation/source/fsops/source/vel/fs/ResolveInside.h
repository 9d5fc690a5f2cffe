#pragma once

// Keeps a path that outside input names inside the folder it belongs to, before anything is
// created, opened, renamed or removed with it.

#include <vel/foundation/result/Result.h>

#include <string>
#include <string_view>

namespace vel::fs {

// root joined with path, "." and ".." resolved, without a trailing separator. Refused (the
// reason as text): an absolute path, a NUL, a ".." that leaves root, and a symbolic link on the
// way (the last component included) that leads out of root, dangling ones too. Links inside root
// are checked, not replaced: the caller still opens the last component without following it.
// The check reads the file system as it is now.
Result<std::string, std::string> resolveInside(std::string_view root, std::string_view path);

}  // namespace vel::fs
