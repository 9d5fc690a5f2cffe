#pragma once

// The C API's process state, its error codes and reports, and its allocation accounting.

#include <AmbrelZelAPI.h>

#include <ZelIPC.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The overlay is available in this process (set by the flag setters of the shared configuration).
extern bool gIsZelEnabled;
// The game drives the overlay through the C API.
extern bool gIsZelAPIInUse;
// The hook mode has been set up in this process.
extern bool gHookingInitialized;

namespace AmbrelZelAPI {

// The status codes of the entry points (0 is success).
enum ErrorCode : uint32_t {
    RENDERING_CONTEXT_NOT_AVAILABLE = 0xA00A0000,
    RENDERING_CONTEXT_SIZE_MISMATCH = 0xA00A0001,
    RENDERING_CONTEXT_UNKNOWN = 0xA00A0002,
    INIT_CONTEXT_NOT_AVAILABLE = 0xA00A0003,
    INIT_CONTEXT_SIZE_MISMATCH = 0xA00A0004,
    VERSION_MISMATCH = 0xA00A0005,
    RENDERING_CONTEXT_SWITCHED = 0xA00A0006,
    INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION = 0xA00A0007,
    ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION = 0xA00A0008,
    MEMORY_LEAK_DETECTED = 0xA00A0009,
    INVALID_SCREEN_DIMENSIONS = 0xA00A000A,
    INIT_CONTEXT_NOT_COMPLETE = 0xA00A000B,
    RESIZE_SIZE_MISMATCH = 0xA00A000C,
    MODE_STUCT_NOT_COMPLETE = 0xA00A000D,
    MODE_STUCT_SIZE_MISMATCH = 0xA00A000E,
    HOOKING_ALREADY_USED = 0xA00A0011,
    CALLBACKS_NOT_COMPLETE = 0xA00A0012,
    DX_ERROR = 0xA00A0013,
    STREAMING_NOT_SUPPORTED = 0xA00A0017,
    ZEL_NOT_AVAILABLE = 0xA3030004,
};

// The code's name, the message text of its report; null for a code outside the table.
const char* errorName(uint32_t code);

class IZelAPIContext;

extern AmbrelZelModeT gAPIMode;
extern AmbrelZelRenderingResizeT gRenderingDimensions;
extern void* gZelLoggingContext;
// The entry points' lock: kAPILockExclusive when free; shares subtract 1, the exclusive holder all.
constexpr int32_t kAPILockExclusive = 0x1000000;
extern std::atomic<int32_t> gAPILock;
extern IZelAPIContext* gCurrentContext;
extern void* gCurrentContextMemory;
// Live allocations made through AllocAlignFunc (atomic: any thread allocates).
extern int64_t gMemAllocations;
extern int64_t gMemStaticAllocations;
extern bool gMemAllocatorsFrozen;
using AllocFunc = void* (*)(size_t size, size_t alignment);
using FreeFunc = void (*)(void* pointer);
extern AllocFunc gZelAllocAlignFunc;
extern FreeFunc gZelFreeAlignFunc;

constexpr uint32_t kHighestAPIVersion = 0x401000;
constexpr uint32_t kMetalContextType = 9;
constexpr uint64_t kMetalContextSize = 49;
constexpr uint32_t kDrawFlag = 2;
constexpr uint32_t kCaptureFlag = 4;

// Reports the code through gAPIMode's error callback (when set) with its name; returns it.
uint32_t report(uint32_t code, const char* file, int line);
// An informational line through the same callback, with code 0.
void reportInfo(const char* text, const char* file, int line);

// Every allocation the library makes for itself: size + alignment bytes (enough for an aligned
// block), counted; throws std::bad_alloc when there is no memory.
void* AllocAlignFunc(size_t size, size_t alignment);
void FreeAlignFunc(void* pointer);
void FreezeMemoryAllocators();
void ThawMemoryAllocators();

// What libZel's own allocation operators do: count, and take the block from the process's global
// operators (the heap when there are none). The non-throwing form gives null on failure.
void* OperatorNew(size_t size);
void* OperatorNewNothrow(size_t size) noexcept;
void OperatorDelete(void* pointer) noexcept;

// The library's default allocator pair: an aligned block (alignment a power of two) whose raw
// address is kept in the 8 bytes before it.
void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* pointer);

// The input layer's callback for each event it translated: sends it to the host; true when the
// overlay takes it.
bool ForwardInputEventCallback(const ZelIPC::InputEvent& event, const void* data);

// Test seam: the once-only warnings may come again.
void resetForTests();

// The game's visibility callback, called with the address of the overlay's visibility flag
// whenever it changes; null until the game gives one.
extern void (*visibilityCallback)(bool* visible);
// Calls it when it is set.
void callZelAPICallback(bool* visible);

}  // namespace AmbrelZelAPI

#define ZEL_API_REPORT(code) AmbrelZelAPI::report((code), __FILE__, __LINE__)
