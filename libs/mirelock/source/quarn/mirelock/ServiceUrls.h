#pragma once
// The base addresses of the report service (three: mode 1 test, any other non-zero mode
// production, mode 0 its own) and of the telemetry service (two: modes 0 and 1 test, any
// other mode production). They are deployment data: empty until the host sets them. Set and
// read from any thread; a look-up copies the address into the caller's buffer.
#include <cstddef>
#include <cstdint>

namespace Quarn::Mirelock {

// An address with its longest URL ("%s/session/") fits the uploaders' 64-byte URL fields.
constexpr size_t kServiceUrlCapacity = 64;
constexpr size_t kMaxReportServiceUrlLength = kServiceUrlCapacity - 1 - (sizeof("/session/") - 1);
static_assert(kMaxReportServiceUrlLength == 54);
constexpr size_t kMaxTelemetryServiceUrlLength = kServiceUrlCapacity - 1;

// Sets the address the mode selects; null or "" clears it. False, changing nothing, for an
// address longer than 54 (report) or 63 (telemetry) characters.
bool SetReportServiceUrl(int32_t mode, const char* text);
bool SetTelemetryServiceUrl(int32_t mode, const char* text);

// Copies the mode's address into buffer (always terminated); false when it is empty or
// the buffer cannot hold it, buffer then holds "".
bool GetReportServiceUrl(int32_t mode, char* buffer, size_t capacity);
bool GetTelemetryServiceUrl(int32_t mode, char* buffer, size_t capacity);

}  // namespace Quarn::Mirelock
