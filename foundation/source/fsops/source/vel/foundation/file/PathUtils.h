#pragma once

// Path questions asked often: the application bundle a path lies in, the nearest folder of a
// path that exists, and the room a byte count takes in whole blocks.

#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vel::foundation::file {

// The path up to and including the first (outer) or last (inner) component that ends in
// ".app" (case counts); the folder need not exist.
Result<std::string, std::string> findOuterAppBundle(const std::string& path);
Result<std::string, std::string> findInnerAppBundle(const std::string& path);

// The path itself or its nearest existing parent, ending with '/' ("" gives "/"); none when
// no prefix exists. A regular file answers with its folder.
std::optional<std::string> findExistingPath(const std::string& path);

// The smallest multiple of the block size (1 when 0) not below n; all bits set when that
// does not fit in 64 bits.
uint64_t alignToBlockSize(const DiskSpace& space, uint64_t n);

}  // namespace vel::foundation::file
