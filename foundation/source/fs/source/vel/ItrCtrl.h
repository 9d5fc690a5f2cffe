#pragma once

#include <cstdint>

namespace vel {

// What a per-item callback answers: Stop ends the iteration successfully; any other value goes on.
enum class ItrCtrl : int32_t { Stop = 0, Continue = 1 };

}  // namespace vel
