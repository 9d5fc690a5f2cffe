#pragma once

namespace vel::foundation::detail {

// Flushes the process logger (when it exists and is enabled), the telemetry
// sender (when it exists), standard output and standard error.
void flushOutputs();

}  // namespace vel::foundation::detail
