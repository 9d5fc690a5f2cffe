#pragma once

#include <string>

namespace vel::services::launcherSupport {

// The text of a string id through the process's translator; the id itself while there is none.
std::string translate(const char* id);

}  // namespace vel::services::launcherSupport
