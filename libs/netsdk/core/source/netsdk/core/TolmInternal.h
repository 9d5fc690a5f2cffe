#pragma once
// State shared between the runtime's source files.
#include <cstdint>

namespace tolm::detail {

// The library's single-threaded flag ('sgth').
bool singleThreaded();
void setSingleThreaded(bool value);

}  // namespace tolm::detail
