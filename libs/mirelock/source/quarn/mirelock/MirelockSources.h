#pragma once
// What the report manager reads from outside itself: the millisecond tick (its upload window
// and the session id), the machine's MAC address text and the pseudo-random number of the
// session id. Each is the SDK's own (TolmGetTickMs, NetConnMacText, TolmRandom) until another
// source is installed: that is how tests move time instead of sleeping. Sources are set and
// read from any thread; a source runs on the thread that reads it. The uploaders' pumping keeps
// the SDK's tick.
#include <cstdint>

namespace Quarn::Mirelock {

using TickSource = uint32_t (*)();
using MacTextSource = const char* (*)();
using RandomSource = uint32_t (*)(uint32_t bound);

// Null puts the SDK's own back.
void SetTickSource(TickSource source);
void SetMacTextSource(MacTextSource source);
void SetRandomSource(RandomSource source);

// Milliseconds as a 32-bit count that wraps.
uint32_t GetTickMs();
// "$" and 12 lowercase hex digits, or "" when no address can be read; never null.
const char* GetMacText();
// A number below bound (0 for bound 0).
uint32_t GetRandom(uint32_t bound);

}  // namespace Quarn::Mirelock
