#pragma once

// The two local copy stages of a patch-plan attempt; log lines print the number.

#include <cstdint>

namespace vel::services::downloader {

enum class KvpCopyStage : int32_t {
    Source = 0,  // copies from the installed files, and the memory buffers of an in-place update
    Target = 1,  // copies from new files already written
};

}  // namespace vel::services::downloader
