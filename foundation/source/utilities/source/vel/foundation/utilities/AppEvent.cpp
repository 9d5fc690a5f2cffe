#include <vel/foundation/utilities/AppEvent.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/telemetry/ITelemetry.h>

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

void ITelemetry::sendStateEvent(AppEvent event) {
    if (ITelemetry* telemetry = utils::Singleton<ITelemetry>::getMutableUnchecked()) {
        telemetry->doRecordAppEvent(event);
    }
}

}  // namespace vel::foundation
