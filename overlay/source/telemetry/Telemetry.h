#pragma once

// Ambrel::ITelemetry on the overlay's telemetry: each event is sent through the dispatcher as an
// Event message (context Generic, renderer OPENGL) with "<file>,<function>,<line>"; the parts are
// not sent.

#include <ITelemetry.h>

namespace Ambrel {

class Telemetry : public ITelemetry {
public:
    void telemetry(const Parts& parts, const char* file, const char* function, int line) const override;
};

}  // namespace Ambrel
