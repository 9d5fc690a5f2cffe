/*
 * Implements the C entry points a game calls to drive the overlay, the lock they run under and the
 * allocation counting behind them. Init checks and stores the mode, callbacks, allocators and
 * dimensions; the first callback-type Update builds the rendering context, later ones validate it
 * and capture or draw through it, and Reset or Shutdown destroys it. gAPILock lets Resize, Update
 * and ProcessEvents overlap but keeps Init, Reset and Shutdown alone, and it is carried across a
 * fork. Failures go to the errorCallback that Init stored and come back as the return code.
 */
#include <api/ContextSwitchWorkaround.h>
#include <api/ZelAPI.h>
#include <api/ZelAPIContext.h>
#include <app/ZelApplication.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>

#include <ZelIPCMessage.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

bool gIsZelEnabled = false;
bool gIsZelAPIInUse = false;
// While set, Init, Resize, Update, Reset and Shutdown refuse with HOOKING_ALREADY_USED, and
// ProcessEvents returns false without a report.
bool gHookingInitialized = false;

namespace AmbrelZelAPI {

// Zeroed until Init copies the game's mode in; until then errorCallback is null and reports are
// dropped, though the codes are still returned.
AmbrelZelModeT gAPIMode = {};
AmbrelZelRenderingResizeT gRenderingDimensions = {};
void* gZelLoggingContext = nullptr;
// Holds kAPILockExclusive when free. A share takes 1 and an exclusive holder takes the whole
// amount, so two shares leave kAPILockExclusive - 2 and an exclusive holder leaves 0.
std::atomic<int32_t> gAPILock{kAPILockExclusive};
IZelAPIContext* gCurrentContext = nullptr;
// The block as allocated, kept beside gCurrentContext because the object may start further in, at
// an aligned address, and only this pointer may be freed.
void* gCurrentContextMemory = nullptr;
// Blocks from AllocAlignFunc and OperatorNew that are still live. Relaxed atomics are enough,
// since the number orders no other memory.
int64_t gMemAllocations = 0;
int64_t gMemStaticAllocations = 0;
// Set while a game's allocator pair is installed; Init then leaves the pair in place until
// Shutdown has restored the defaults and thawed it.
bool gMemAllocatorsFrozen = false;
AllocFunc gZelAllocAlignFunc = &_aligned_malloc;
FreeFunc gZelFreeAlignFunc = &_aligned_free;

// Also serves as the sign that Init got as far as the callbacks: Update refuses with
// INIT_CONTEXT_NOT_COMPLETE while it is null.
void (*visibilityCallback)(bool*) = nullptr;

const char* errorName(uint32_t code) {
    switch (code) {
    case RENDERING_CONTEXT_NOT_AVAILABLE: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_NOT_AVAILABLE";
    case RENDERING_CONTEXT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_SIZE_MISMATCH";
    case RENDERING_CONTEXT_UNKNOWN: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_UNKNOWN";
    case INIT_CONTEXT_NOT_AVAILABLE: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_AVAILABLE";
    case INIT_CONTEXT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_SIZE_MISMATCH";
    case VERSION_MISMATCH: return "AMBREL_ERROR_ZELAPI_VERSION_MISMATCH";
    case RENDERING_CONTEXT_SWITCHED: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_SWITCHED";
    case INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION:
        return "AMBREL_ERROR_ZELAPI_INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION";
    case ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION:
        return "AMBREL_ERROR_ZELAPI_ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION";
    case MEMORY_LEAK_DETECTED: return "AMBREL_ERROR_ZELAPI_MEMORY_LEAK_DETECTED";
    case INVALID_SCREEN_DIMENSIONS: return "AMBREL_ERROR_ZELAPI_INVALID_SCREEN_DIMENSIONS";
    case INIT_CONTEXT_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_COMPLETE";
    case RESIZE_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_RESIZE_SIZE_MISMATCH";
    case MODE_STUCT_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_MODE_STUCT_NOT_COMPLETE";
    case MODE_STUCT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_MODE_STUCT_SIZE_MISMATCH";
    case HOOKING_ALREADY_USED: return "AMBREL_ERROR_ZELAPI_HOOKING_ALREADY_USED";
    case CALLBACKS_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_CALLBACKS_NOT_COMPLETE";
    case DX_ERROR: return "AMBREL_ERROR_ZELAPI_DX_ERROR";
    case STREAMING_NOT_SUPPORTED: return "AMBREL_ERROR_ZELAPI_STREAMING_NOT_SUPPORTED";
    case ZEL_NOT_AVAILABLE: return "AMBREL_ERROR_ZEL_NOT_AVAILABLE";
    default: return nullptr;
    }
}

// Returns the code unchanged so that a caller can report and return in one statement. A code
// without a name reaches the callback as an empty text, not as null.
uint32_t report(uint32_t code, const char* file, int line) {
    if (gAPIMode.errorCallback != nullptr) {
        const char* name = errorName(code);
        gAPIMode.errorCallback(gZelLoggingContext, code, name != nullptr ? name : "", file, line);
    }
    return code;
}

// Uses code 0, by which the callback can tell information from an error.
void reportInfo(const char* text, const char* file, int line) {
    if (gAPIMode.errorCallback != nullptr) gAPIMode.errorCallback(gZelLoggingContext, 0, text, file, line);
}

// The result is not aligned: the size is only padded by the alignment, so that the caller can
// round the pointer up and still fit. With size 100 and alignment 16 it asks for 116 bytes. The
// unrounded pointer must be kept for FreeAlignFunc.
void* AllocAlignFunc(size_t size, size_t alignment) {
    size_t bytes = 0;
    if (__builtin_add_overflow(size, alignment, &bytes)) throw std::bad_alloc();
    void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
    if (pointer == nullptr) throw std::bad_alloc();
    __atomic_add_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    return pointer;
}

void FreeAlignFunc(void* pointer) {
    if (pointer == nullptr) return;
    __atomic_sub_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    std::free(pointer);
}

namespace {

struct GlobalOperators {
    void* (*allocate)(size_t) = nullptr;
    void (*release)(void*) = nullptr;
};

// The process's global operator new and delete: libZel's own are not in its dynamic symbols, so
// these are the game's (or the C++ library's).
const GlobalOperators& globalOperators() {
    // Looked up once. Both functions are taken or neither, so that a block from the found operator
    // new is never handed to free, nor a malloc block to the found operator delete.
    static const GlobalOperators operators = [] {
        GlobalOperators found;
        void* allocate = dlsym(RTLD_DEFAULT, "_Znwm");
        void* release = dlsym(RTLD_DEFAULT, "_ZdlPv");
        if (allocate != nullptr && release != nullptr) {
            found.allocate = reinterpret_cast<void* (*)(size_t)>(allocate);
            found.release = reinterpret_cast<void (*)(void*)>(release);
        }
        return found;
    }();
    return operators;
}

}  // namespace

void* OperatorNew(size_t size) {
    if (size > static_cast<size_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    const GlobalOperators& global = globalOperators();
    void* pointer = nullptr;
    if (global.allocate != nullptr) {
        pointer = global.allocate(size);
    } else {
        // malloc may return null for zero bytes, which would look like a failure here, so at least
        // one byte is requested.
        pointer = std::malloc(size == 0 ? 1 : size);
        if (pointer == nullptr) throw std::bad_alloc();
    }
    // Counted only after the allocation has succeeded; a throw above leaves the count as it was.
    __atomic_add_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    return pointer;
}

void* OperatorNewNothrow(size_t size) noexcept {
    try {
        return OperatorNew(size);
    } catch (...) {
        return nullptr;
    }
}

void OperatorDelete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    __atomic_sub_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    const GlobalOperators& global = globalOperators();
    if (global.release != nullptr) {
        global.release(pointer);
    } else {
        std::free(pointer);
    }
}

void FreezeMemoryAllocators() { gMemAllocatorsFrozen = true; }

void ThawMemoryAllocators() { gMemAllocatorsFrozen = false; }

void* _aligned_malloc(size_t size, size_t alignment) {
    // The rounding mask below works only for a power of two, so zero and other values are refused
    // with null.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    size_t bytes = 0;
    if (__builtin_add_overflow(size, alignment + sizeof(void*), &bytes)) return nullptr;
    void* raw = std::malloc(bytes);
    if (raw == nullptr) return nullptr;
    // Leaves room for one pointer ahead of the result, where the malloc address is stored for
    // _aligned_free. With 8-byte pointers, size 100 and alignment 16, 124 bytes are requested; if
    // malloc gives 0x1010, first is 0x1018, aligned is 0x1020 and the address is saved at 0x1018.
    const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    const uintptr_t aligned = (first + alignment - 1) & ~(uintptr_t(alignment) - 1);
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof raw);
    return reinterpret_cast<void*>(aligned);
}

void _aligned_free(void* pointer) {
    if (pointer == nullptr) return;
    void* raw = nullptr;
    // Reads the address saved just ahead of the block, so only pointers from _aligned_malloc may
    // be passed in.
    std::memcpy(&raw, static_cast<char*>(pointer) - sizeof(void*), sizeof raw);
    std::free(raw);
}

void callZelAPICallback(bool* visible) {
    // Without a callback the caller's value in visible stays as it was.
    if (visibilityCallback != nullptr) visibilityCallback(visible);
}

namespace {

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

void pause() { __builtin_ia32_pause(); }

// What this thread holds of the lock: a fork from inside a call (a game's callback) cannot wait
// for the lock, which it holds itself.
thread_local int32_t tAPIHeld = 0;

// Alone; with a deadline, only before it (false: nothing taken).
bool takeExclusive(const timespec* deadline = nullptr) {
    for (;;) {
        // Only a full lock means that nobody else is in. Otherwise the amount is put back before
        // waiting: left subtracted, it would keep a share holder from nesting a second share, and
        // that holder would never finish.
        if (gAPILock.fetch_sub(kAPILockExclusive) == kAPILockExclusive) return true;
        gAPILock.fetch_add(kAPILockExclusive);
        while (gAPILock.load() != kAPILockExclusive) {
            // The deadline is consulted only while waiting, so a free lock is taken even when the
            // deadline has already passed.
            if (deadline == nullptr) {
                pause();
            } else if (AmbrelZel::BeforeForkDeadline(*deadline)) {
                AmbrelZel::PauseForFork();
            } else {
                return false;
            }
        }
    }
}

// Around a fork of the game the calls of other threads are waited for and kept out, until the
// fork's deadline (a call may wait on the game); in the child the lock is as this thread holds it
// (the others are the parent's), and in a child forked without it the calls refuse.
bool sTakenForFork = false;  // the forking thread's only

bool lockForFork(const timespec& deadline) {
    // A thread already inside a call takes nothing more, as it would wait for itself. The flag
    // records whether unlockInParent has something to give back.
    sTakenForFork = tAPIHeld == 0 && takeExclusive(&deadline);
    return sTakenForFork || tAPIHeld != 0;
}

void unlockInParent() {
    if (sTakenForFork) gAPILock.fetch_add(kAPILockExclusive);
}

// Rebuilds the value from this thread's holds alone. A fork from a callback inside Update with one
// share stores kAPILockExclusive - 1, and the share's destructor then brings it back to full; a
// thread with no hold leaves the lock free.
void unlockInChild() { gAPILock.store(kAPILockExclusive - tAPIHeld); }

// The constant exists for its initializer, which registers the handlers when the library is
// loaded. A child forked without the lock gets the same rebuild as one forked with it.
[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &unlockInParent, &unlockInChild};
    handlers.tryPrepare = &lockForFork;
    handlers.childWithout = &unlockInChild;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Api, handlers);
}();

// Init, Reset and Shutdown: alone.
class ExclusiveHold {
public:
    // The thread must hold no share yet: the lock could never become full and the wait would not
    // end.
    ExclusiveHold() {
        takeExclusive();
        tAPIHeld += kAPILockExclusive;
    }
    ~ExclusiveHold() {
        tAPIHeld -= kAPILockExclusive;
        gAPILock.fetch_add(kAPILockExclusive);
    }
    // A copy would give the same hold back twice and push the lock above its full value.
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
};

// Resize, Update and ProcessEvents: together; shares nest.
class SharedHold {
public:
    SharedHold() {
        for (;;) {
            const int32_t old = gAPILock.fetch_sub(1);
            // A positive old value means no exclusive holder or attempt at that moment, so other
            // shares, this thread's own included, do not block. At zero or below the 1 is returned
            // and the thread waits for a positive value.
            if (old > 0 && old <= kAPILockExclusive) break;
            gAPILock.fetch_add(1);
            while (gAPILock.load() <= 0) pause();
        }
        ++tAPIHeld;
    }
    ~SharedHold() {
        --tAPIHeld;
        gAPILock.fetch_add(1);
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
};

constexpr const char* kHookModeWarning =
        "[ZIG API VIOLATION] Legacy ZIG is used, but ZIG API is called by the game! This is probably a configuration "
        "issue (enableAmbrelInGameAPI=1 not used in the manifest or catalog or AmbrelSDK is not called with "
        "AMBREL_FLAG_ENABLE_ZEL_API!).";

// The hook mode's refusal, with its WARN once per entry point (each passes a flag of its own).
uint32_t refuseHookMode(std::atomic<bool>& warned) {
    // exchange lets one caller alone see false, so that calls running together under shares still
    // log a single warning.
    if (!warned.exchange(true)) ZEL_WARN("%s", kHookModeWarning);
    return ZEL_API_REPORT(HOOKING_ALREADY_USED);
}

std::atomic<bool> sInitWarned{false}, sInitLateWarned{false}, sResizeWarned{false}, sUpdateWarned{false},
        sResetWarned{false}, sShutdownWarned{false}, sResetMismatchWarned{false}, sMetalWarned{false};

int32_t widthOf(const AmbrelZelRect& rect) { return rect.right - rect.left; }
int32_t heightOf(const AmbrelZelRect& rect) { return rect.bottom - rect.top; }

template <typename... Args>
void info(const char* file, int line, const char* format, Args... args) {
    // snprintf cuts a longer message to 4095 characters plus the terminator.
    char text[4096];
    std::snprintf(text, sizeof text, format, args...);
    reportInfo(text, file, line);
}

// Callers hold the lock exclusively, so no Update is using the context. Does nothing without a
// context, which lets Shutdown follow Reset.
void destroyCurrentContext() {
    if (gCurrentContext == nullptr) return;
    // The object was built with placement new, so its destructor is called by hand before the raw
    // block is released.
    gCurrentContext->~IZelAPIContext();
    FreeAlignFunc(gCurrentContextMemory);
    gCurrentContext = nullptr;
    gCurrentContextMemory = nullptr;
}

uint32_t updateCallbackRenderer(const AmbrelZelRenderingContextT* ctx) {
    if (ctx->size != sizeof(AmbrelZelRenderingContext_CALLBACK_T))
        return ZEL_API_REPORT(RENDERING_CONTEXT_SIZE_MISMATCH);
    // The first Update only creates the context and applies the stored dimensions; capture and
    // drawing start with the next one. The nested Resize takes a second share, which the lock
    // allows.
    if (gCurrentContext == nullptr) {
        void* memory = AllocAlignFunc(sizeof(CallbackZelAPIContext), alignof(CallbackZelAPIContext));
        void* aligned =
                reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(memory) + alignof(CallbackZelAPIContext) - 1) &
                                        ~(uintptr_t(alignof(CallbackZelAPIContext)) - 1));
        gCurrentContextMemory = memory;
        gCurrentContext =
                new (aligned) CallbackZelAPIContext(reinterpret_cast<const AmbrelZelRenderingContext_CALLBACK_T*>(ctx));
        const uint32_t result = AmbrelZelResize_impl(&gRenderingDimensions);
        if (result != 0 && gAPIMode.errorCallback != nullptr)
            gAPIMode.errorCallback(gZelLoggingContext, result, "result", __FILE__, __LINE__);
        return result;
    }
    // The check comes before update, so a context that does not match leaves the current one
    // unchanged.
    if (!gCurrentContext->valid(ctx)) return ZEL_API_REPORT(RENDERING_CONTEXT_SWITCHED);
    gCurrentContext->update(ctx);
    uint32_t result = 0;
    // Capture runs before drawing when both flags are set. INIT_CONTEXT_NOT_COMPLETE from the
    // capture does not stop the draw, whose result then replaces it; with the capture flag alone
    // it is returned.
    if ((ctx->flags & kCaptureFlag) != 0) {
        result = gCurrentContext->doCapture();
        if (result != 0 && result != INIT_CONTEXT_NOT_COMPLETE) return result;
    }
    if ((ctx->flags & kDrawFlag) != 0) return gCurrentContext->doZel();
    return result;
}

// No Metal on this platform: the size check, then the switch when a context exists.
uint32_t updateMetalRenderer(const AmbrelZelRenderingContextT* ctx) {
    if (ctx->size != kMetalContextSize) return ZEL_API_REPORT(RENDERING_CONTEXT_SIZE_MISMATCH);
    if (gCurrentContext != nullptr) return ZEL_API_REPORT(RENDERING_CONTEXT_SWITCHED);
    if (!sMetalWarned.exchange(true)) ZEL_WARN("Metal is not available on this platform");
    return ZEL_API_REPORT(RENDERING_CONTEXT_UNKNOWN);
}

}  // namespace

bool ForwardInputEventCallback(const ZelIPC::InputEvent& event, const void* data) {
    Ambrel::FutexLock lock(ZelApplication::instanceMutex());
    ZelApplication* app = ZelApplication::lockedInstance();
    // Refreshed ahead of the null check, so the keyboard state is updated even when there is no
    // application.
    GetKeyboardState(gZelKeyboardData);
    if (app == nullptr) return false;
    ZelIPC* const ipc = ZelIPC::instance();
    if (event.type == ZelIPC::KeyboardData) {
        // Here event.x is no coordinate: it goes along with data unscaled.
        app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgKeyboardEvent(data, static_cast<uint64_t>(event.x))));
    } else {
        // Maps screen to render coordinates, staying at 1 if either size is zero. A render width
        // of 1920 on a 960 wide screen gives 2, so x = 100 with an offset of 10 becomes 210;
        // fractions are cut off.
        float scaleX = 1.0f, scaleY = 1.0f;
        if (app->renderWidth() != 0 && app->screenWidth() != 0)
            scaleX = static_cast<float>(app->renderWidth()) / static_cast<float>(app->screenWidth());
        if (app->renderHeight() != 0 && app->screenHeight() != 0)
            scaleY = static_cast<float>(app->renderHeight()) / static_cast<float>(app->screenHeight());
        ZelIPC::InputEvent scaled = event;
        scaled.x = static_cast<int32_t>(static_cast<float>(event.x) * scaleX) + app->offsetX();
        scaled.y = static_cast<int32_t>(static_cast<float>(event.y) * scaleY) + app->offsetY();
        if (event.type == ZelIPC::MouseMove) {
            scaled.data1 = app->offsetX();
            scaled.data2 = app->offsetY();
            // A mouse move carries a 64-bit time in data1 (low half) and data2 (high half). It is
            // read from event because scaled has just had both replaced by the offsets. The
            // uint32_t casts keep a negative low half from spilling into the high one: data2 = 1
            // and data1 = -1 give 0x1FFFFFFFF.
            const uint64_t time = (uint64_t(uint32_t(event.data2)) << 32) | uint32_t(event.data1);
            app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgInputEvent(scaled, scaleX, scaleY, time)));
        } else {
            app->send(std::shared_ptr<ZelIPCMessage>(ipc->createMsgInputEvent(scaled, 0.0f, 0.0f, 0)));
        }
    }
    return app->isActive() || app->isHotKeyPressed();
}

void resetForTests() {
    // Only the warn-once flags go back; the context, mode and allocators stay as they are.
    for (std::atomic<bool>* flag : {&sInitWarned, &sInitLateWarned, &sResizeWarned, &sUpdateWarned, &sResetWarned,
                                    &sShutdownWarned, &sResetMismatchWarned, &sMetalWarned})
        flag->store(false);
}

}  // namespace AmbrelZelAPI

using namespace AmbrelZelAPI;

extern "C" {

uint32_t AmbrelZelSetLoggingContext(void* context) {
    // Never dereferenced here, just handed back as the first argument of errorCallback.
    gZelLoggingContext = context;
    return 0;
}

uint32_t AmbrelZelInit_impl(const AmbrelZelInitT* init) {
    // Only a whole record is read here; a short one is refused below.
    if (init != nullptr && init->size == sizeof(AmbrelZelInitT)) {
        const AmbrelZelRect& screen = init->resize.screenRect;
        const AmbrelZelRect& zel = init->resize.zelRect;
        // Goes to the callback of an earlier Init, if there was one, since the new mode is copied
        // further down.
        info(__FILE__, __LINE__,
             "Initializing Zel (API version: %d; visibility callback: %p); dimensions: screen: %dw, %dh | Zel: %dw, "
             "%dh",
             static_cast<int>(init->apiVersion), reinterpret_cast<void*>(init->callbacks.visibilityCallback),
             widthOf(screen), heightOf(screen), widthOf(zel), heightOf(zel));
        info(__FILE__, __LINE__,
             "Initializing Zel; mode usage: %d (0 == DEFAULT, 1 == VALIDATION); input window handle: %p; rendering "
             "window handle: %p; error debug callback: %p",
             static_cast<int>(init->mode.modeUsage), init->mode.inputWindow, init->mode.renderingWindow,
             reinterpret_cast<void*>(init->mode.errorCallback));
    }
    ExclusiveHold hold;
    if (gHookingInitialized) return refuseHookMode(sInitWarned);
    if (!gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return ZEL_API_REPORT(ZEL_NOT_AVAILABLE);
    if (init == nullptr) return ZEL_API_REPORT(INIT_CONTEXT_NOT_AVAILABLE);
    if (init->size != sizeof(AmbrelZelInitT)) return ZEL_API_REPORT(INIT_CONTEXT_SIZE_MISMATCH);
    if (init->mode.size != sizeof(AmbrelZelModeT)) return ZEL_API_REPORT(MODE_STUCT_SIZE_MISMATCH);
    // Copied before the remaining checks so that their failures reach the new errorCallback.
    // Values are stored as they pass, and a later refusal does not undo them.
    std::memcpy(&gAPIMode, &init->mode, sizeof gAPIMode);
    if (init->mode.modeUsage == 1 && (init->mode.inputWindow == nullptr || init->mode.renderingWindow == nullptr))
        return ZEL_API_REPORT(MODE_STUCT_NOT_COMPLETE);
    if (init->apiVersion > kHighestAPIVersion) return ZEL_API_REPORT(VERSION_MISMATCH);
    if (init->callbacks.size != sizeof(AmbrelZelCallbacksT)) return ZEL_API_REPORT(CALLBACKS_NOT_COMPLETE);
    visibilityCallback = init->callbacks.visibilityCallback;
    const bool hasAlloc = init->allocFunc != nullptr, hasFree = init->freeFunc != nullptr;
    // Both functions or neither: memory from one allocator must not be released by another's free.
    if (hasAlloc != hasFree) return ZEL_API_REPORT(INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION);
    if (hasAlloc) {
        const int64_t live = __atomic_load_n(&gMemAllocations, __ATOMIC_RELAXED);
        if (gMemAllocatorsFrozen) {
            // Blocks of the installed pair may still be out, so a further pair is refused until
            // the count is zero.
            if (live != 0) return ZEL_API_REPORT(ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION);
        } else {
            // A count that differs from the expected one only warns here; the pair is installed
            // all the same.
            if (live != gMemStaticAllocations)
                ZEL_WARN(
                        "gMemAllocations %lld != gMemStaticAllocations %lld, you are trying to replace memAlloc & "
                        "memFree when active custom allocations exist",
                        static_cast<long long>(live), static_cast<long long>(gMemStaticAllocations));
            FreezeMemoryAllocators();
            gZelAllocAlignFunc = init->allocFunc;
            gZelFreeAlignFunc = init->freeFunc;
        }
    }
    if (init->resize.size != sizeof(AmbrelZelRenderingResizeT)) return ZEL_API_REPORT(RESIZE_SIZE_MISMATCH);
    std::memcpy(&gRenderingDimensions, &init->resize, sizeof gRenderingDimensions);
    // Asked again so that a hook mode begun since the first check still refuses, with a warning
    // flag of its own.
    if (gHookingInitialized) return refuseHookMode(sInitLateWarned);
    // Set last, after every check has passed; from here on contextValid compares the resets.
    gIsZelAPIInUse = true;
    return 0;
}

uint32_t AmbrelZelResize_impl(const AmbrelZelRenderingResizeT* resize) {
    SharedHold hold;
    if (resize != nullptr && resize->size == sizeof(AmbrelZelRenderingResizeT)) {
        info(__FILE__, __LINE__, "Resizing Zel (screen: %dw, %dh | Zel: %dw, %dh)", widthOf(resize->screenRect),
             heightOf(resize->screenRect), widthOf(resize->zelRect), heightOf(resize->zelRect));
    }
    if (gHookingInitialized) return refuseHookMode(sResizeWarned);
    if (!gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return ZEL_API_REPORT(ZEL_NOT_AVAILABLE);
    if (resize == nullptr || resize->size != sizeof(AmbrelZelRenderingResizeT))
        return ZEL_API_REPORT(RESIZE_SIZE_MISMATCH);
    // The first Update passes gRenderingDimensions itself, and memcpy must not copy an object onto
    // itself.
    if (resize != &gRenderingDimensions) std::memcpy(&gRenderingDimensions, resize, sizeof gRenderingDimensions);
    // Without a context the dimensions are just kept, and applied when the first Update creates
    // one.
    if (gCurrentContext != nullptr) gCurrentContext->resizeZel(&gRenderingDimensions);
    return 0;
}

uint32_t AmbrelZelResize(const AmbrelZelRenderingResizeT* resize) { return AmbrelZelResize_impl(resize); }

uint32_t AmbrelZelUpdate_impl(const AmbrelZelRenderingContextT* ctx) {
    SharedHold hold;
    if (gHookingInitialized) return refuseHookMode(sUpdateWarned);
    if (!gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return ZEL_API_REPORT(ZEL_NOT_AVAILABLE);
    if (visibilityCallback == nullptr) return ZEL_API_REPORT(INIT_CONTEXT_NOT_COMPLETE);
    if (ctx == nullptr || ctx->flags == 0) return ZEL_API_REPORT(RENDERING_CONTEXT_NOT_AVAILABLE);
    // The query clears both reset flags, so it stands after the other refusals: a call turned away
    // above leaves a mismatch pending for the next one.
    if (!ContextSwitchWorkaround::contextValid()) {
        if (!sResetMismatchWarned.exchange(true))
            ZEL_WARN(
                    "Possible error: ZelApplication::reset was called, but AmbrelZelReset was not called by the "
                    "game; calls to AmbrelZelUpdate might now crash");
        return ZEL_API_REPORT(RENDERING_CONTEXT_NOT_AVAILABLE);
    }
    if (ZelApplication* app = ZelApplication::instance(); app != nullptr) app->checkPipe();
    switch (ctx->type) {
    case kMetalContextType: return updateMetalRenderer(ctx);
    case kCallbackContextType: return updateCallbackRenderer(ctx);
    default: return ZEL_API_REPORT(RENDERING_CONTEXT_UNKNOWN);
    }
}

uint32_t AmbrelZelReset_impl() {
    ExclusiveHold hold;
    reportInfo("Resetting Zel", __FILE__, __LINE__);
    // Recorded ahead of the checks, so that even a refused reset counts as the game's answer to
    // the application's.
    ContextSwitchWorkaround::callApiReset();
    if (gHookingInitialized) return refuseHookMode(sResetWarned);
    if (!gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return ZEL_API_REPORT(ZEL_NOT_AVAILABLE);
    if (gCurrentContext == nullptr || gCurrentContext->context() == nullptr)
        return ZEL_API_REPORT(RENDERING_CONTEXT_NOT_AVAILABLE);
    // Needs the live context, so it precedes the destruction. The next callback-type Update then
    // builds a new one.
    gCurrentContext->resetZel(gCurrentContext->context());
    destroyCurrentContext();
    return 0;
}

uint32_t AmbrelZelShutdown_impl(bool queryOnly) {
    ExclusiveHold hold;
    info(__FILE__, __LINE__, "Shutting down Zel (query only: %d)", queryOnly ? 1 : 0);
    if (gHookingInitialized) return refuseHookMode(sShutdownWarned);
    if (!gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return ZEL_API_REPORT(ZEL_NOT_AVAILABLE);
    // The query changes nothing: 1 means that counted blocks are still live, 0 that there are
    // none.
    if (queryOnly) return __atomic_load_n(&gMemAllocations, __ATOMIC_RELAXED) != 0 ? 1 : 0;
    // The context's own block is counted, so it has to go before the leak check below.
    destroyCurrentContext();
    // With a default function still in place there is no game pair to take out, and the count is
    // not checked.
    if (gZelAllocAlignFunc == &_aligned_malloc || gZelFreeAlignFunc == &_aligned_free) return 0;
    // On a leak the game's pair stays installed and frozen, so that the remaining blocks can still
    // be released by the functions they belong to.
    if (__atomic_load_n(&gMemAllocations, __ATOMIC_RELAXED) != 0) return ZEL_API_REPORT(MEMORY_LEAK_DETECTED);
    gZelAllocAlignFunc = &_aligned_malloc;
    gZelFreeAlignFunc = &_aligned_free;
    ThawMemoryAllocators();
    return 0;
}

bool AmbrelZelProcessEvents_impl(const void* event) {
    // Decided before the lock is touched, so a refused call never waits.
    if (gHookingInitialized || !gIsZelEnabled || AmbrelZel::ForkedWithoutState()) return false;
    SharedHold hold;
    return HandleAPIInputEvent(event, &ForwardInputEventCallback) != 0;
}

}  // extern "C"
