#pragma once
// The library's own log lines: one line each on standard error, whole in one write so that
// lines of two threads never mix.
namespace Quarn::Mirelock {

// "Mirelock ERROR: " and the formatted text (cut to 1023 bytes).
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Quarn::Mirelock
