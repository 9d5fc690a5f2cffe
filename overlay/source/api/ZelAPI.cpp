#include <api/ZelAPI.h>

bool gIsZelEnabled = false;
bool gIsZelAPIInUse = false;

namespace AmbrelZelAPI {

void (*visibilityCallback)(bool*) = nullptr;

void callZelAPICallback(bool* visible) {
    if (visibilityCallback != nullptr) visibilityCallback(visible);
}

}  // namespace AmbrelZelAPI
