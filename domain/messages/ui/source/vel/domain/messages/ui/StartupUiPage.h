#pragma once

// The page of the launch helper's start-up UI that an update error stands for. Told by value only:
// 4 to 11 select the splash's update-error texts, any other value its generic text.

#include <cstdint>

namespace vel::domain::messages::ui {

enum class StartupUiPage : int32_t {};

}  // namespace vel::domain::messages::ui
