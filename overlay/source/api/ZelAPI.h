#pragma once

// The C API's process state, its error codes and reports, and its allocation accounting.

#include <cstddef>
#include <cstdint>

// The overlay is available in this process (set by the flag setters of the shared configuration).
extern bool gIsZelEnabled;
// The game drives the overlay through the C API.
extern bool gIsZelAPIInUse;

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
};

// The code's name, the message text of its report; null for a code outside the table.
const char* errorName(uint32_t code);

struct AmbrelZelRect {
    int32_t left, top, right, bottom;
};

#pragma pack(push, 1)
// The mode record of the last init, 36 bytes.
struct AmbrelZelModeT {
    uint64_t size;
    uint32_t modeUsage;  // 0 default, 1 validation
    void* inputWindow;
    void* renderingWindow;
    void (*errorCallback)(void* loggingContext, uint32_t code, const char* message, const char* file, int line);
};
#pragma pack(pop)
static_assert(sizeof(AmbrelZelModeT) == 36);

// The rendering geometry, 40 bytes.
struct AmbrelZelRenderingResizeT {
    uint64_t size;
    AmbrelZelRect zelRect;
    AmbrelZelRect screenRect;
};
static_assert(sizeof(AmbrelZelRenderingResizeT) == 40);

// The header of the per-frame rendering context record.
struct AmbrelZelRenderingContextT {
    uint64_t size;
    uint32_t type;   // 8 the callback renderer, 9 Metal
    uint32_t flags;  // 2 draw, 4 capture
};
static_assert(sizeof(AmbrelZelRenderingContextT) == 16);

extern AmbrelZelModeT gAPIMode;
extern void* gZelLoggingContext;
// Live allocations made through AllocAlignFunc.
extern int64_t gMemAllocations;

// Reports the code through gAPIMode's error callback (when set) with its name; returns it.
uint32_t report(uint32_t code, const char* file, int line);
// An informational line through the same callback, with code 0.
void reportInfo(const char* text, const char* file, int line);

// Every allocation the library makes for itself: size x alignment bytes, counted; throws
// std::bad_alloc when there is no memory.
void* AllocAlignFunc(size_t size, size_t alignment);
void FreeAlignFunc(void* pointer);

// The game's visibility callback, called with the address of the overlay's visibility flag
// whenever it changes; null until the game gives one.
extern void (*visibilityCallback)(bool* visible);
// Calls it when it is set.
void callZelAPICallback(bool* visible);

}  // namespace AmbrelZelAPI

#define ZEL_API_REPORT(code) AmbrelZelAPI::report((code), __FILE__, __LINE__)
