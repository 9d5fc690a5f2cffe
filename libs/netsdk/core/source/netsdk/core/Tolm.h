#pragma once
// The networking SDK's core runtime: memory groups, critical sections, the
// library's idle list and its "RovEvu" thread, thread start, events, clocks,
// a pseudo-random number, CRC-32, a string hash and packed error values.
//
// SDK memory comes from vel::foundation::sdkMemAlloc/sdkMemFree, always with
// a four-character tag and the memory group that was current when the
// allocating object was made.
#include <netsdk/core/TolmDate.h>

#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <cstdint>

struct timeval;

// A four-character code, first character in the most significant byte:
// TolmFourCc("dthr") == 0x64746872.
constexpr std::int32_t TolmFourCc(const char (&code)[5]) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])));
}

constexpr std::int32_t kTolmMemThread = TolmFourCc("dthr");   // thread starts, critical sections, events
constexpr std::int32_t kTolmMemSocket = TolmFourCc("dsoc");   // socket module
constexpr std::int32_t kTolmMemNetConn = TolmFourCc("ncon");  // NetConn
constexpr std::int32_t kTolmMemGroupDefault = TolmFourCc("dflt");

// ---- Memory groups: a process-wide stack of 16 (id, user data) pairs whose
// bottom entry ('dflt', null) is fixed.
void TolmMemGroupPush(std::int32_t groupId, void* userData);   // ignored when 15 are pushed
void TolmMemGroupPop();                                        // never removes the bottom entry
void TolmMemGroupGet(std::int32_t* groupId, void** userData);  // either may be null

// ---- Critical sections. A handle is a slot owned by the caller that points
// to the section's record; a null handle pointer names "lib-global".
struct TolmCritRecord;
using TolmCritT = TolmCritRecord*;

constexpr std::int32_t kTolmCritAlways = 1;  // locks even when the library is single-threaded

std::int32_t TolmCritInit(TolmCritT* handle, const char* name);
// Returns 0, or -1 (handle untouched) when the record cannot be allocated.
std::int32_t TolmCritInitEx(TolmCritT* handle, const char* name, std::int32_t flags);
void TolmCritKill(TolmCritT* handle);
void TolmCritEnter(TolmCritT* handle);
// 1 when the section is now held (or disabled), 0 when another thread holds it.
std::int32_t TolmCritTry(TolmCritT* handle);
void TolmCritLeave(TolmCritT* handle);

// ---- The library and its idle list.
using TolmIdleFuncT = std::int32_t (*)(void* userData);  // returns a wait hint in ms

constexpr std::int32_t kTolmLibSingleThreaded = TolmFourCc("sgth");
constexpr std::int32_t kTolmIdleCapacity = 32;
constexpr std::int32_t kTolmIdleWaitMs = 50;

void TolmLibCreate();
void TolmLibResetIdle();
void TolmLibDestroy();
std::int32_t TolmLibControl(std::int32_t selector, std::int32_t value);
std::int32_t TolmLibStatus(std::int32_t selector, void* buffer, std::int32_t size);
// Appends an idle function; a null function is ignored. Returns 0, or -1
// when the list already holds kTolmIdleCapacity entries.
std::int32_t TolmLibIdleAdd(TolmIdleFuncT function, void* userData);
// Clears the first entry with this function and user data; the next idle
// pass removes it.
void TolmLibIdleDel(TolmIdleFuncT function, void* userData);
// Returns once an idle pass in progress has finished.
void TolmLibIdleSync();
// One idle pass; with wait set, then waits on the idle event for the
// smallest positive hint below 50 ms (else 50 ms).
void TolmLibIdleUpdate(std::int32_t wait);
void TolmLibIdleWake();
// Creates the library and, unless priority is negative (single-threaded),
// starts the "RovEvu" thread that runs idle passes until TolmLibThreadStop.
void TolmLibThreadStart(std::int32_t priority, std::int32_t unused, std::int32_t affinity);
void TolmLibThreadStop();

// ---- Threads and events.
using TolmThreadFuncT = void (*)(void* userData);

struct TolmThreadConfig {
    std::int32_t priority;
    std::int32_t affinity;  // processor mask; 0 or less: all processors
    const char* name;
    std::int32_t verbosity;
};

// Starts a detached thread. 0, -1 when the start record cannot be
// allocated, -2 when the thread cannot be started.
std::int32_t TolmThreadCreate(TolmThreadFuncT function, void* userData, const TolmThreadConfig* config);
// The calling thread's system thread id as decimal text.
void TolmThreadIdText(char* buffer, std::int32_t size);

// A condition with its own mutex. It keeps no signalled state: a signal
// with no waiter is lost.
struct TolmEventT;
TolmEventT* TolmEventCreate(const char* name);
void TolmEventDestroy(TolmEventT* event);
void TolmEventWait(TolmEventT* event);
void TolmEventWaitMs(TolmEventT* event, std::int32_t unused, std::int32_t milliseconds);
bool TolmEventSignal(TolmEventT* event);

// ---- Clocks. Ticks are monotonic; compare them as signed 32-bit differences.
std::uint32_t TolmGetTickMs();
std::int64_t TolmGetTickUs();
std::int64_t TolmTimeSeconds();  // wall clock, seconds since 1970
void TolmLocalTime(TolmTm* out, std::int64_t seconds);
void TolmLocalTimeOfTimeval(TolmTm* out, const struct timeval* time);
void TolmLocalTimeNow(TolmTm* out, std::int32_t* milliseconds);
std::int32_t TolmTimeZoneOffset();           // seconds east of UTC, daylight saving included
std::int32_t TolmTimeZoneOffsetStd();        // seconds east of UTC without daylight saving
constexpr std::int32_t kTolmStampZone = 1;   // append the zone offset in hours ("+02")
constexpr std::int32_t kTolmStampBlank = 2;  // append one blank
// "YYYY/MM/DD-hh:mm:ss.mmm" of the local time; returns the text length.
std::int32_t TolmTimeStampText(char* buffer, std::int32_t size, std::int32_t flags);
void TolmSleepMs(std::uint32_t milliseconds);
void TolmSleepUs(std::uint32_t microseconds);

// ---- Numbers and values.
// Non-cryptographic pseudo-random number below bound (0 for bound 0).
std::uint32_t TolmRandom(std::uint32_t bound);
// zlib-compatible CRC-32; table null means the built-in standard table.
std::uint32_t TolmCrc32(const void* data, std::int32_t length, const std::uint32_t* table);
std::uint32_t TolmHashString(const char* text);
std::uint32_t TolmHashData(const void* data, std::int32_t length);

// Packed error value: bit 31 failure, bit 29 always set, bits 16-26 facility,
// bits 0-15 code.
std::uint32_t TolmErrMake(std::int32_t facility, std::int32_t code, std::int32_t failure);
void TolmErrDecode(std::uint32_t value, std::int32_t* facility, std::int32_t* code, std::int32_t* bit29,
                   std::int32_t* failure);
// "0x%08x" in the next of 8 static buffers used in rotation; table unused.
const char* TolmErrText(std::uint32_t value, const void* table);
// Always the empty text: no name table is built in.
const char* TolmErrName(std::uint32_t value);
