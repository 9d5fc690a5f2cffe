#include <vel/config/DeveloperMode.h>

namespace vel {

std::atomic<bool> gDeveloperMode{false};
std::atomic<bool> gRetailOverridesEnabled{false};

}  // namespace vel
