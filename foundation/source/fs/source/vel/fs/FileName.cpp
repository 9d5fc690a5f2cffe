/*
 * Keeps what follows the last '/'; a path without one comes back whole.
 */
#include <vel/fs/FileName.h>

namespace vel::fs {

std::string fileName(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string(path);
    }
    return std::string(path.substr(slash + 1));
}

}  // namespace vel::fs
