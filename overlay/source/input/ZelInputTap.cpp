#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <hook/HookAPI.h>
#include <input/ZelInputTap.h>
#include <logger/ZelLogger.h>

#include <vel/platform/x11/X11Input.h>

#include <dlfcn.h>
#include <sched.h>
#include <time.h>

#include <cstring>
#include <mutex>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace AmbrelZel {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr char kXlibModule[] = "libX11.so.6";

std::atomic<InputTapContext*> sContext{nullptr};
std::atomic<ZelHotKeyPlatform*> sKeyboardSeam{nullptr};
std::atomic<ZelHotKeyApplication*> sApplicationSeam{nullptr};
// Holders inside the context; CleanupInputTap waits for them before it frees it.
std::atomic<int> sHolders{0};

std::mutex sInterposersLock;
const XlibInterposer* sInterposers = nullptr;        // guarded by sInterposersLock
size_t sInterposerCount = 0;                         // guarded by sInterposersLock
bool sInterposersHooked = false;                     // guarded by sInterposersLock
const XlibInterposer* sCursorInterposers = nullptr;  // guarded by sInterposersLock
size_t sCursorInterposerCount = 0;                   // guarded by sInterposersLock
// The input hooks' set-up logs under it, and any Xlib call of the overlay's looks a real function
// up under it (a frame's, the cursor's).
[[maybe_unused]] const bool kInterposersForkHandlers = RegisterForkLock<sInterposersLock>(ForkRank::Hooks);

// The tap's window and focus locks, leaves: the context is held across the fork (its clean-up
// waits for holders), and only the forking thread touches this.
InputTapContext* sContextTakenForFork = nullptr;
void lockTapForFork() {
    sHolders.fetch_add(1);
    sContextTakenForFork = sContext.load();
    if (sContextTakenForFork == nullptr) return;
    while (sContextTakenForFork->windowRectLock.test_and_set(std::memory_order_acquire)) sched_yield();
    while (sContextTakenForFork->focusLock.test_and_set(std::memory_order_acquire)) sched_yield();
}
void unlockTapAfterFork() {
    if (sContextTakenForFork != nullptr) {
        sContextTakenForFork->focusLock.clear(std::memory_order_release);
        sContextTakenForFork->windowRectLock.clear(std::memory_order_release);
    }
    sContextTakenForFork = nullptr;
    sHolders.fetch_sub(1);
}
[[maybe_unused]] const bool kTapForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {&lockTapForFork, &unlockTapAfterFork, &unlockTapAfterFork});
}();

// The slot of an interposed name (the engine's trampoline, or the function after libZel's once
// looked up), else the function after this object, which is libX11's or libXfixes'.
void* realXlibFunction(const char* name) {
    {
        std::lock_guard lock(sInterposersLock);
        const std::pair<const XlibInterposer*, size_t> tables[] = {{sInterposers, sInterposerCount},
                                                                   {sCursorInterposers, sCursorInterposerCount}};
        for (const auto& [table, count] : tables) {
            for (size_t i = 0; i < count; ++i) {
                if (std::strcmp(table[i].name, name) != 0) continue;
                if (table[i].patched != nullptr)
                    if (void* trampoline = __atomic_load_n(table[i].patched, __ATOMIC_ACQUIRE)) return trampoline;
                if (void* slot = table[i].next->load()) return slot;
            }
        }
    }
    return ::dlsym(RTLD_NEXT, name);
}

uint64_t nowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

bool isPointer(int type) { return type != kTapKeyDown && type != kTapKeyUp && type != kTapFlagsChanged; }

// What has no counterpart on X11, said once each.
void logLeftOut() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZEL_INFO("No application-object event methods on X11: not exchanged");
        ZEL_INFO("No Carbon keyboard handler on X11: not installed");
        ZEL_INFO("No login-session notifications on X11: not watched");
    });
}

}  // namespace

InputTapContext::InputTapContext(InputTapCallback cb, ZelHotKeyPlatform& keyboard, ZelHotKeyApplication& app)
    : callback(cb), application(app), hotKeys(keyboard, *this, app) {}

void InputTapContext::clearZelState() {
    openAheadSince.store(0, kRelaxed);
    zelState.store(false, kRelaxed);
}

namespace {

int64_t MonotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void InputTapContext::openingAhead() { openAheadSince.store(MonotonicMilliseconds(), kRelaxed); }

// The application's own state decides: a closing or a refusal before the frame gives the keys back.
bool InputTapContext::OpeningAhead() {
    const int64_t since = openAheadSince.load(kRelaxed);
    return since != 0 && MonotonicMilliseconds() - since < kOpeningAheadFor && application.isActive();
}

void InputTapContext::deliver(const ZelIPC::InputEvent& record, const uint8_t* bytes) {
    if (callback != nullptr) callback(record, bytes);
}

bool InputTapContext::HotKeysTake(const TapEvent& event, bool allowed) {
    // The hot keys read the serialized form: a key without one is never a hot key.
    uint8_t bytes[sizeof eventData];
    const size_t size = event.serialize != nullptr ? event.serialize(event, bytes, sizeof bytes - 1) : 0;
    if (size == 0 || size > sizeof bytes - 1) return false;
    return hotKeys.OnKeyEvent({bytes, size}, allowed) == ZelHotKeyVerdict::Taken;
}

bool InputTapContext::Examines() const {
    return hasFocus.load(kRelaxed) && isKeyWindow.load(kRelaxed) && filteringEnabled.load(kRelaxed) &&
           isAllowed.load(kRelaxed) && globalEnable.load(kRelaxed);
}

void InputTapContext::FocusChangeJudged(bool gained, bool lost) {
    Ambrel::SpinGuard guard(focusLock);
    focusChanges.fetch_add(1);
    if (lost) isKeyWindow.store(false, kRelaxed);
    if (!gained) return;
    hasFocus.store(true, kRelaxed);
    isKeyWindow.store(true, kRelaxed);
}

void InputTapContext::FocusAsOf(uint64_t asked, const bool* focused, const bool* keyWindow) {
    Ambrel::SpinGuard guard(focusLock);
    if (focusChanges.load() != asked) return;
    if (focused != nullptr && hasFocus.load() != *focused) {
        if (!*focused)
            for (auto& key : keyState) key.store(0, kRelaxed);
        hasFocus.store(*focused);
    }
    if (keyWindow != nullptr) isKeyWindow.store(*keyWindow, kRelaxed);
}

bool InputTapContext::InsideView(double x, double y) {
    double rect[4];
    {
        Ambrel::SpinGuard guard(windowRectLock);
        std::memcpy(rect, windowRect, sizeof rect);
    }
    return x >= rect[0] && x < rect[0] + rect[2] && y >= rect[1] && y < rect[1] + rect[3];
}

bool InputTapContext::HandleEvent(const TapEvent& event) {
    hotKeys.ApplyHotKeysIfChanged();
    // Only focused events on the key window are looked at, and only they change the key state.
    const bool active = hasFocus.load(kRelaxed) && isKeyWindow.load(kRelaxed);
    const bool filtering = filteringEnabled.load(kRelaxed);
    const int code = event.keyCode;
    bool candidate = false;
    switch (event.type) {
    case kTapKeyDown:
        if (!active) return true;
        if (filtering && code >= 0 && code <= 254) {
            keyState[code].store(0x80, kRelaxed);
            candidate = true;
        }
        break;
    case kTapKeyUp:
        if (!active) return true;
        if (filtering && code >= 0 && code <= 254) {
            keyState[code].store(0, kRelaxed);
            // The release of a key that fired a hot key never reaches the game.
            if (HotKeysTake(event, false)) return false;
        }
        break;
    case kTapFlagsChanged:
        if (!active) return true;
        if (filtering) {
            const uint64_t flags = event.flags & 0x1F0000;
            currentModifiers.store(flags, kRelaxed);
            const std::pair<int, uint64_t> keys[] = {
                    {57, 0x10000}, {58, 0x80000}, {59, 0x40000}, {56, 0x20000}, {55, 0x100000}};
            for (const auto& [key, bit] : keys) keyState[key].store((flags & bit) != 0 ? 0x80 : 0, kRelaxed);
            HotKeysTake(event, false);
        }
        break;
    default: break;
    }
    if (!active || !filtering) return true;
    if (!isAllowed.load(kRelaxed) || !globalEnable.load(kRelaxed)) return true;
    // Hidden or shown, a key that fires a hot key is taken; hidden, everything else is the game's.
    if (candidate && HotKeysTake(event, true)) return false;
    const bool pointer = isPointer(event.type);
    // From the hot key on the keys are the overlay's, also before the frame that opens it.
    if (!zelState.load(kRelaxed) && (pointer || !OpeningAhead())) return true;

    int type = event.type;
    if (pointer) {
        // Once a button went down outside the view, the game keeps the mouse until all are up.
        const uint32_t outside = buttonsOutside.load(kRelaxed);
        if (outside != 0) {
            uint32_t next = outside;
            if (type == kTapLeftDown) next |= 1;
            if (type == kTapLeftUp) next &= ~1u;
            if (type == kTapRightDown) next |= 2;
            if (type == kTapRightUp) next &= ~2u;
            buttonsOutside.store(next, kRelaxed);
            return true;
        }
    }
    const double x = event.x;
    const double y = event.y;
    if (pointer && !isFullscreen.load(kRelaxed)) {
        const bool captured = mouseCaptured.load(kRelaxed) && (type == kTapLeftDragged || type == kTapRightDragged ||
                                                               type == kTapLeftUp || type == kTapRightUp);
        if (captured) {
            // A drag that began in the view stays with the overlay wherever the pointer goes.
            if (type == kTapLeftDragged || type == kTapRightDragged) type = kTapMouseMoved;
        } else if (!InsideView(x, y)) {
            if (type == kTapLeftDown) buttonsOutside.fetch_or(1, kRelaxed);
            if (type == kTapRightDown) buttonsOutside.fetch_or(2, kRelaxed);
            return true;
        }
    }
    return Dispatch(event, type, x, y);
}

bool InputTapContext::Dispatch(const TapEvent& event, int type, double x, double y) {
    ZelIPC::InputEvent record;
    record.x = static_cast<int32_t>(x);
    record.y = static_cast<int32_t>(y);
    switch (type) {
    case kTapLeftDown:
        mouseCaptured.store(true, kRelaxed);
        record.type = event.clickState == 2 ? ZelIPC::LeftButtonDoubleClick : ZelIPC::LeftButtonDown;
        break;
    case kTapLeftUp:
        mouseCaptured.store(false, kRelaxed);
        record.type = ZelIPC::LeftButtonUp;
        break;
    case kTapRightDown:
        mouseCaptured.store(true, kRelaxed);
        record.type = ZelIPC::RightButtonDown;
        break;
    case kTapRightUp:
        mouseCaptured.store(false, kRelaxed);
        record.type = ZelIPC::RightButtonUp;
        break;
    case kTapMouseMoved:
    case kTapLeftDragged:
    case kTapRightDragged: {
        const uint64_t now = nowNs();
        lastMoveLocation.store(
                (static_cast<uint64_t>(static_cast<uint32_t>(record.x)) << 32) | static_cast<uint32_t>(record.y),
                kRelaxed);
        lastMoveTime.store(now, kRelaxed);
        record.type = ZelIPC::MouseMove;
        record.data1 = static_cast<int32_t>(static_cast<uint32_t>(now));
        record.data2 = static_cast<int32_t>(static_cast<uint32_t>(now >> 32));
        break;
    }
    case kTapKeyDown:
    case kTapKeyUp:
    case kTapFlagsChanged: {
        // Taken whether or not it has a serialized form.
        const size_t size = event.serialize != nullptr ? event.serialize(event, eventData, sizeof eventData - 1) : 0;
        if (size > 0 && size <= sizeof eventData - 1 && callback != nullptr) {
            ZelIPC::InputEvent keys;
            keys.type = ZelIPC::KeyboardData;
            keys.x = static_cast<int32_t>(size);
            callback(keys, eventData);
        }
        return false;
    }
    case kTapScrollWheel:
        record.type = ZelIPC::MouseWheel;
        record.data1 = event.scrollDelta1;
        record.data2 = event.scrollDelta2;
        break;
    case kTapTabletPointer:
    case kTapTabletProximity:
    case kTapOtherDown:
    case kTapOtherUp:
    case kTapOtherDragged: return false;
    default: return true;
    }
    if (callback != nullptr) callback(record, nullptr);
    return false;
}

void InputTapContext::SetZelState(bool shown) {
    openAheadSince.store(0, kRelaxed);
    if (!globalEnable.load(kRelaxed)) return;
    mouseCaptured.store(false, kRelaxed);
    buttonsOutside.store(0, kRelaxed);
    const bool was = zelState.load(kRelaxed);
    if (shown == was) return;
    // Keys held while shown are up for the overlay's next frame. (The window cannot be made
    // unmovable on X11: window managers move windows themselves.)
    if (!shown)
        for (auto& key : keyState) key.store(0, kRelaxed);
    zelState.store(shown, kRelaxed);
    lastMoveLocation.store(kNoMoveLocation, kRelaxed);
    // The game gets back the modifier keys that changed while the overlay had them.
    if (was) hotKeys.RestoreGameModifierKeysState(0, 0);
}

InputTapHold::InputTapHold() {
    sHolders.fetch_add(1);
    mContext = sContext.load();
}

InputTapHold::~InputTapHold() { sHolders.fetch_sub(1); }

void RegisterXlibInterposers(const XlibInterposer* table, size_t count) {
    std::lock_guard lock(sInterposersLock);
    sInterposers = table;
    sInterposerCount = count;
}

void RegisterXCursorInterposers(const XlibInterposer* table, size_t count) {
    std::lock_guard lock(sInterposersLock);
    sCursorInterposers = table;
    sCursorInterposerCount = count;
}

void InstallRealXlibLookup() { vel::platform::x11::setRealFunctionLookup(&realXlibFunction); }

void SetInputTapHotKeySeams(ZelHotKeyPlatform* keyboard, ZelHotKeyApplication* application) {
    sKeyboardSeam.store(keyboard);
    sApplicationSeam.store(application);
}

}  // namespace AmbrelZel

using AmbrelZel::InputTapHold;

bool SetupInputTap(AmbrelZel::InputTapCallback callback) {
    if (AmbrelZel::sContext.load() != nullptr) return true;
    ZelHotKeyPlatform* keyboard = AmbrelZel::sKeyboardSeam.load();
    ZelHotKeyApplication* application = AmbrelZel::sApplicationSeam.load();
    auto* context = new AmbrelZel::InputTapContext(
            callback, keyboard != nullptr ? *keyboard : AmbrelZel::WindowSystemHotKeyPlatform(),
            application != nullptr ? *application : ZelHotKeyApplication::overlayApplication());
    AmbrelZel::SelectTapEventsOnGameWindow();
    AmbrelZel::InputTapContext* expected = nullptr;
    if (AmbrelZel::sContext.compare_exchange_strong(expected, context)) {
        SetInputTapHotKeys(&context->hotKeys);
    } else {
        delete context;
    }
    AmbrelZel::logLeftOut();
    return true;
}

void CleanupInputTap() {
    AmbrelZel::InputTapContext* context = AmbrelZel::sContext.exchange(nullptr);
    if (context == nullptr) return;
    SetInputTapHotKeys(nullptr);
    // Not from inside a holder (the tap's callback): it would wait for itself.
    while (AmbrelZel::sHolders.load() != 0) sched_yield();
    delete context;
}

bool SetupInputHooks() {
    std::lock_guard lock(AmbrelZel::sInterposersLock);
    if (AmbrelZel::sInterposersHooked) return true;
    static std::once_flag once;
    std::call_once(once, [] { ZEL_INFO("No IOKit data queue on X11: IODataQueuePeek not hooked"); });
    // Calls of libZel's own interposers arrive without the engine; these hooks are for games that
    // call libX11's functions through dlsym (SDL2's dynamic X11: its cursor and grab calls too).
    // The ones the engine cannot patch stay open to them.
    bool all = true;
    const auto patch = [&](const AmbrelZel::XlibInterposer* table, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const AmbrelZel::XlibInterposer& entry = table[i];
            // Not libX11's (XFixes'), or a slot filled by an earlier set-up, which keeps its
            // trampoline: the islands stay.
            if (entry.patched == nullptr || __atomic_load_n(entry.patched, __ATOMIC_ACQUIRE) != nullptr) continue;
            if (!AmbrelZel::HookAPI(AmbrelZel::kXlibModule, entry.name, entry.replacement, entry.patched)) all = false;
        }
    };
    // libX11 here begins these with code the engine cannot move: said once, not as a failure each.
    {
        AmbrelZel::UnpatchedHooks unpatched;
        patch(AmbrelZel::sInterposers, AmbrelZel::sInterposerCount);
        if (!unpatched.empty())
            ZEL_INFO(
                    "libX11's %s cannot be patched on this system: a game calling them through dlsym reads those "
                    "events past the overlay (its hot keys and input capture miss them); calls by name are all seen",
                    unpatched.names().c_str());
    }
    {
        AmbrelZel::UnpatchedHooks unpatched;
        patch(AmbrelZel::sCursorInterposers, AmbrelZel::sCursorInterposerCount);
        if (!unpatched.empty())
            ZEL_INFO(
                    "libX11's %s cannot be patched on this system: a game calling them through dlsym keeps its "
                    "cursor and grab past the overlay (a cursor it frees that way may be named again at the "
                    "closing); calls by name are all seen",
                    unpatched.names().c_str());
    }
    AmbrelZel::sInterposersHooked = true;
    return all;
}

void EnableInputHooks(bool) {}

void CleanupInputHooks() {
    std::lock_guard lock(AmbrelZel::sInterposersLock);
    if (!AmbrelZel::sInterposersHooked) return;
    const std::pair<const AmbrelZel::XlibInterposer*, size_t> tables[] = {
            {AmbrelZel::sInterposers, AmbrelZel::sInterposerCount},
            {AmbrelZel::sCursorInterposers, AmbrelZel::sCursorInterposerCount}};
    for (const auto& [table, count] : tables) {
        for (size_t i = 0; i < count; ++i) {
            const AmbrelZel::XlibInterposer& entry = table[i];
            if (entry.patched == nullptr) continue;
            // The slot keeps the trampoline: a thread on its way into it still arrives.
            void* trampoline = __atomic_load_n(entry.patched, __ATOMIC_ACQUIRE);
            if (trampoline != nullptr) AmbrelZel::UnhookAPI(AmbrelZel::kXlibModule, entry.name, &trampoline);
        }
    }
    AmbrelZel::sInterposersHooked = false;
}

void SetGlobalEnableZel(bool enable) {
    InputTapHold context;
    if (!context) return;
    if (!enable) context->SetZelState(false);
    context->globalEnable.store(enable, AmbrelZel::kRelaxed);
}

void SetInputEnableFiltering(bool enable) {
    InputTapHold context;
    if (context) context->filteringEnabled.store(enable, AmbrelZel::kRelaxed);
}

void SetInputFullscreenState(bool fullScreen) {
    InputTapHold context;
    if (context) context->isFullscreen.store(fullScreen, AmbrelZel::kRelaxed);
}

void SetInputWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height, bool keyWindow,
                        std::optional<uint64_t> focusAsked) {
    InputTapHold context;
    if (!context) return;
    context->FocusAsOf(focusAsked.value_or(context->focusChanges.load()), nullptr, &keyWindow);
    {
        Ambrel::SpinGuard guard(context->windowRectLock);
        context->windowRect[0] = x;
        context->windowRect[1] = y;
        context->windowRect[2] = width;
        context->windowRect[3] = height;
    }
    const bool allowed = height >= 720 && width >= 1024;
    context->isAllowed.store(allowed, AmbrelZel::kRelaxed);
    // The log says why a small window never starts the overlay, once for each change.
    static std::atomic<int> logged{-1};
    if (logged.exchange(allowed ? 1 : 0) == (allowed ? 1 : 0)) return;
    if (allowed) {
        ZEL_INFO("The game's view is %dx%d: the overlay may start", static_cast<int>(width), static_cast<int>(height));
    } else {
        ZEL_INFO(
                "The game's view is %dx%d, smaller than the overlay's 1024x720: the overlay does not start "
                "(no screen size to the host, no hot keys) until the view is at least that large",
                static_cast<int>(width), static_cast<int>(height));
    }
}

void SetInputFrameIdx(uint32_t frame) {
    InputTapHold context;
    if (context) context->frameIndex.store(frame, AmbrelZel::kRelaxed);
}

bool IsZelAllowed() {
    InputTapHold context;
    return context && context->isAllowed.load(AmbrelZel::kRelaxed) && context->globalEnable.load(AmbrelZel::kRelaxed);
}

uint64_t GetLastMoveLocation() {
    InputTapHold context;
    return context ? context->lastMoveLocation.load(AmbrelZel::kRelaxed) : static_cast<uint64_t>(-1);
}

bool InputHooksBlankKeys() {
    InputTapHold context;
    return context && context->IsShown();
}
