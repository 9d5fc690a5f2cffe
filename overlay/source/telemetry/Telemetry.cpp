#include <telemetry/Telemetry.h>

#include <telemetry/TelemetryDispatcher.h>

namespace Ambrel {

void Telemetry::telemetry(const Parts&, const char* file, const char* function, int line) const {
    TelemetryDispatcher::instance().Send(TelemetryFcn::Event, TelemetryContext::Generic, TelemetryRenderer::OpenGL,
                                         "%s,%s,%d", file != nullptr ? file : "", function != nullptr ? function : "",
                                         line);
}

}  // namespace Ambrel
