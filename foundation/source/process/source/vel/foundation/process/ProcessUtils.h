#pragma once

#include <cstdint>

namespace vel::foundation::process {

// The system's id of the calling thread (gettid), as "TID:[{}]" log lines show it.
uint32_t getCurrentThreadId();

}  // namespace vel::foundation::process
