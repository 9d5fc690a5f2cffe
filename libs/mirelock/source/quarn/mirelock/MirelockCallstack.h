#pragma once
// The call-stack capture the manager uses.
#include <cstdint>

namespace Quarn::Mirelock {

// Stores up to maxCount return addresses of the calling thread, innermost first, and their
// number in count; true when at least one was stored.
bool GetCallstack(void** addresses, int32_t maxCount, int32_t* count);
// Start-up and shut-down of the call-stack capture; the frame-record walk needs neither,
// so both do nothing.
void InitCallstack();
void ShutdownCallstack();

}  // namespace Quarn::Mirelock
