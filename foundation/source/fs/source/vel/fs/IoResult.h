#pragma once

#include <cstdint>

namespace io {

// The outcome of removing a file or a folder tree.
enum class IoResult : int32_t {
    Success = 0,   // removed
    Failure = 1,   // not removed, still there
    NotFound = 2,  // nothing to remove
};

}  // namespace io
