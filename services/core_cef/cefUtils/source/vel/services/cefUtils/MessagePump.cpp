/*
 * Defines the owning pointer to the pump and an accessor that asserts it is set and lends it out.
 */
#include <vel/services/cefUtils/MessagePump.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::services::cefUtils {

std::unique_ptr<vel::services::cefQtUtils::CefQtMessagePump> gMessagePump;

vel::services::cefQtUtils::CefQtMessagePump* getMessagePump() {
    VEL_ASSERT(Fatal, gMessagePump);
    return gMessagePump.get();
}

}  // namespace vel::services::cefUtils
