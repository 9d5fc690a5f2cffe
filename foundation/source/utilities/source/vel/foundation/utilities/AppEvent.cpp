/*
 * Maps each event to a string literal; the switch has no default, so compilers can warn about an
 * enumerator without a case, and unmatched values reach the assertion.
 */
#include <vel/foundation/utilities/AppEvent.h>

#include <vel/foundation/assert/Assert.h>

namespace vel::foundation {

const char* toString(AppEvent event) {
    switch (event) {
    case AppEvent::FatalAssert: return "FatalAssert";
    case AppEvent::ErrorAssert: return "ErrorAssert";
    case AppEvent::HasSlept: return "HasSlept";
    case AppEvent::HasBeenOffline: return "HasBeenOffline";
    case AppEvent::Count: return "Count";
    }
    VEL_ASSERT_UNCONDITIONAL(Error, "Invalid AppEvent value[{}]", static_cast<int32_t>(event));
    return "Invalid";
}

}  // namespace vel::foundation
