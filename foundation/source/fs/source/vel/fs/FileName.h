#pragma once

#include <string>
#include <string_view>

namespace vel::fs {

// The last component of a path (file name with extension); "" for an empty path
// or a path that ends with a separator.
std::string fileName(std::string_view path);

}  // namespace vel::fs
