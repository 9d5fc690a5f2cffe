#pragma once

// The overlay's C API as a game sees it: the packed records that cross it and the exported entry
// points. Every record starts with its own size; the library checks it before reading the rest.

#include <cstddef>
#include <cstdint>

namespace AmbrelZelAPI {

#pragma pack(push, 1)
struct AmbrelZelRect {
    int32_t left, top, right, bottom;
};

// The mode record, 36 bytes.
struct AmbrelZelModeT {
    uint64_t size;
    uint32_t modeUsage;  // 0 default, 1 validation
    void* inputWindow;
    void* renderingWindow;
    void (*errorCallback)(void* loggingContext, uint32_t code, const char* message, const char* file, int line);
};

// The rendering geometry, 40 bytes.
struct AmbrelZelRenderingResizeT {
    uint64_t size;
    AmbrelZelRect zelRect;     // where the overlay draws
    AmbrelZelRect screenRect;  // the game's screen or window
};

// The game's callbacks, 16 bytes: the visibility callback gets the address of the overlay's
// visibility flag whenever it changes.
struct AmbrelZelCallbacksT {
    uint64_t size;
    void (*visibilityCallback)(bool* visible);
};

// The init record, 120 bytes.
struct AmbrelZelInitT {
    uint64_t size;
    AmbrelZelRenderingResizeT resize;
    uint32_t apiVersion;  // at most 0x401000
    AmbrelZelCallbacksT callbacks;
    AmbrelZelModeT mode;
    void* (*allocFunc)(size_t size, size_t alignment);
    void (*freeFunc)(void* pointer);
};

// The header of the per-frame rendering context record, 16 bytes.
struct AmbrelZelRenderingContextT {
    uint64_t size;
    uint32_t type;   // 8 the callback renderer, 9 Metal
    uint32_t flags;  // 2 draw, 4 capture; 0: no usable context
};
#pragma pack(pop)

static_assert(sizeof(AmbrelZelRect) == 16);
static_assert(sizeof(AmbrelZelModeT) == 36);
static_assert(offsetof(AmbrelZelModeT, modeUsage) == 8);
static_assert(offsetof(AmbrelZelModeT, inputWindow) == 12);
static_assert(offsetof(AmbrelZelModeT, renderingWindow) == 20);
static_assert(offsetof(AmbrelZelModeT, errorCallback) == 28);
static_assert(sizeof(AmbrelZelRenderingResizeT) == 40);
static_assert(offsetof(AmbrelZelRenderingResizeT, zelRect) == 8);
static_assert(offsetof(AmbrelZelRenderingResizeT, screenRect) == 24);
static_assert(sizeof(AmbrelZelCallbacksT) == 16);
static_assert(offsetof(AmbrelZelCallbacksT, visibilityCallback) == 8);
static_assert(sizeof(AmbrelZelInitT) == 120);
static_assert(offsetof(AmbrelZelInitT, resize) == 8);
static_assert(offsetof(AmbrelZelInitT, apiVersion) == 48);
static_assert(offsetof(AmbrelZelInitT, callbacks) == 52);
static_assert(offsetof(AmbrelZelInitT, mode) == 68);
static_assert(offsetof(AmbrelZelInitT, allocFunc) == 104);
static_assert(offsetof(AmbrelZelInitT, freeFunc) == 112);
static_assert(sizeof(AmbrelZelRenderingContextT) == 16);
static_assert(offsetof(AmbrelZelRenderingContextT, type) == 8);
static_assert(offsetof(AmbrelZelRenderingContextT, flags) == 12);

}  // namespace AmbrelZelAPI

// The entry points. The status ones return 0 or an error code.
extern "C" {
uint32_t AmbrelZelSetLoggingContext(void* context);
uint32_t AmbrelZelInit_impl(const AmbrelZelAPI::AmbrelZelInitT* init);
uint32_t AmbrelZelResize_impl(const AmbrelZelAPI::AmbrelZelRenderingResizeT* resize);
uint32_t AmbrelZelResize(const AmbrelZelAPI::AmbrelZelRenderingResizeT* resize);
uint32_t AmbrelZelUpdate_impl(const AmbrelZelAPI::AmbrelZelRenderingContextT* context);
uint32_t AmbrelZelReset_impl();
// With queryOnly: 1 while allocations of the library are live, else 0.
uint32_t AmbrelZelShutdown_impl(bool queryOnly);
// The event is an XEvent*; true when the overlay consumed it.
bool AmbrelZelProcessEvents_impl(const void* event);
}

namespace AmbrelZelAPI {

// The serialized key event that goes to the host in a KeyboardData message: this header, then
// textLength bytes of the key's UTF-8 text (no NUL). At most kMaxKeyEventBytes in all.
#pragma pack(push, 1)
struct ZelKeyEventRecord {
    uint32_t version;     // kKeyEventVersion
    uint32_t keysym;      // the X keysym
    uint32_t keycode;     // the X keycode
    int32_t virtualKey;   // the virtual key code of the key-state array, -1 for none
    uint32_t modifiers;   // after the event: 0x10000 Caps Lock, 0x20000 Shift, 0x40000 Control,
                          // 0x80000 Option (Mod1), 0x100000 Command (Mod4)
    uint8_t kind;         // ZelKeyEventKind
    uint16_t textLength;  // bytes of UTF-8 text that follow
};
#pragma pack(pop)
static_assert(sizeof(ZelKeyEventRecord) == 23);
static_assert(offsetof(ZelKeyEventRecord, modifiers) == 16);
static_assert(offsetof(ZelKeyEventRecord, kind) == 20);
static_assert(offsetof(ZelKeyEventRecord, textLength) == 21);

enum ZelKeyEventKind : uint8_t { KeyDown = 0, KeyUp = 1, ModifiersChanged = 2 };
constexpr uint32_t kKeyEventVersion = 1;
constexpr size_t kMaxKeyEventBytes = 1023;

}  // namespace AmbrelZelAPI
