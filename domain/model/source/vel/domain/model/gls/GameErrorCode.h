#pragma once

#include <cstdint>

namespace vel::domain::model::gls {

// Game launch error codes. The sender names them; here only 0, no error, means anything, and
// every value travels unchanged.
enum class GameErrorCode : int32_t {};

}  // namespace vel::domain::model::gls
