#pragma once

// The state files live in the user's folders, which a root service must not trust: they are
// read only as regular files opened without following a link (a FIFO fails at once rather than
// hanging the queue), and written beside the target and renamed over it.

#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>

namespace vel::services::cloudsync {

vel::Result<std::string, vel::foundation::file::ReadFileError> readRegularFile(const std::string& path,
                                                                               uint64_t maxSize);

}  // namespace vel::services::cloudsync
