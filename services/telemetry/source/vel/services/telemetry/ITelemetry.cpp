#include <vel/services/telemetry/ITelemetry.h>

namespace vel::foundation {

ITelemetry::~ITelemetry() = default;

}  // namespace vel::foundation
