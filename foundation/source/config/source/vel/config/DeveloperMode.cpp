#include <vel/config/DeveloperMode.h>

namespace vel {

std::atomic<bool> gDeveloperMode{false};

}  // namespace vel
