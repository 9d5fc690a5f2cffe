#pragma once

// The hook mode's input tap: every input event of the game's process is offered to
// InputTapContext::HandleEvent before the game sees it, which decides whether the game gets it
// and turns the events it keeps into InputEvent records for the tap's callback. The rules are the
// window system's own business nowhere: events arrive as TapEvents (ZelXEventTap.h makes them of
// the game's XEvents), positions in global coordinates with y upward from the bottom of the screen.

#include <input/ZelInputTapHotKeys.h>

#include <ZelIPC.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace AmbrelZel {

// The event types the tap tells apart.
enum TapEventType : int {
    kTapNull = 0,
    kTapLeftDown = 1,
    kTapLeftUp = 2,
    kTapRightDown = 3,
    kTapRightUp = 4,
    kTapMouseMoved = 5,
    kTapLeftDragged = 6,
    kTapRightDragged = 7,
    kTapKeyDown = 10,
    kTapKeyUp = 11,
    kTapFlagsChanged = 12,
    kTapScrollWheel = 22,
    kTapTabletPointer = 23,
    kTapTabletProximity = 24,
    kTapOtherDown = 25,
    kTapOtherUp = 26,
    kTapOtherDragged = 27,
};

struct TapEvent {
    int type = kTapNull;
    double x = 0;
    double y = 0;
    // Keys: the virtual key code (-1 for a key without one) and the modifier bits (0x1F0000).
    int keyCode = -1;
    uint64_t flags = 0;
    // 2 for the second press of a double-click.
    int clickState = 1;
    // Scroll wheel: the point deltas of axis 1 (vertical) and 2.
    int32_t scrollDelta1 = 0;
    int32_t scrollDelta2 = 0;
    // Keys: writes the serialized event (at most capacity bytes) and gives its size, 0 when it
    // cannot. Null: the event has no serialized form.
    size_t (*serialize)(const TapEvent& event, uint8_t* out, size_t capacity) = nullptr;
    const void* native = nullptr;
};

// Receives the records; data is the serialized key event of a KeyboardData record, else null.
using InputTapCallback = int (*)(const ZelIPC::InputEvent& event, const uint8_t* data);

constexpr uint64_t kNoMoveLocation = 0x7FFFFFFF7FFFFFFFull;

// Flags are single bytes that other threads set and read without a lock (relaxed atomics);
// windowRect is guarded by windowRectLock. HandleEvent runs on the thread that reads the game's
// events; the hot keys run there too, but for the modifier keys given back when SetZelState hides
// the overlay (on the thread that reports the hide).
struct InputTapContext : private ZelHotKeyTap {
    InputTapContext(InputTapCallback callback, ZelHotKeyPlatform& keyboard, ZelHotKeyApplication& application);

    // True: the game gets the event; false: the tap took it.
    bool HandleEvent(const TapEvent& event);
    void SetZelState(bool shown);
    bool IsShown() const { return zelState.load(std::memory_order_relaxed); }
    // Whether an input event now would be examined at all (focus, key window, filtering, size).
    bool Examines() const;
    // A focus change judged from the game's events; on a FocusIn of the presented window (or a
    // window of the game's holding it) the window has the focus, and its events are examined from
    // the next one on; on its FocusOut to a window neither inside nor above it (a dialog of the
    // game's own among them) it is no longer the key window, and nothing typed there is examined.
    // Each is counted (focusChanges): a frame's answer asked before it is older and changes neither
    // flag.
    void FocusChangeJudged(bool gained, bool lost = false);
    // The focus and key-window flags as a frame found them when focusChanges was asked: nothing
    // when a focus change was judged since.
    void FocusAsOf(uint64_t asked, const bool* focused, const bool* keyWindow);

    // Written by the thread that reads the game's events, read by the frames'.
    std::atomic<uint8_t> keyState[256] = {};
    uint8_t eventData[1024] = {};
    InputTapCallback callback;
    double windowRect[4] = {};  // x, y, width, height; guarded by windowRectLock
    std::atomic_flag windowRectLock = ATOMIC_FLAG_INIT;
    std::atomic<uint64_t> lastMoveLocation{kNoMoveLocation};
    std::atomic<uint64_t> lastMoveTime{0};
    std::atomic<uint64_t> currentModifiers{0};
    std::atomic<uint32_t> frameIndex{0};
    std::atomic<bool> mouseCaptured{false};
    std::atomic<uint32_t> buttonsOutside{0};
    std::atomic<bool> hasFocus{false};
    std::atomic<uint64_t> focusChanges{0};  // written under focusLock
    std::atomic_flag focusLock = ATOMIC_FLAG_INIT;
    std::atomic<bool> isFullscreen{false};
    std::atomic<bool> isKeyWindow{false};
    std::atomic<bool> zelState{false};
    // The monotonic milliseconds of the hot key that opens the overlay (0: none), cleared by the
    // next SetZelState or clearZelState. Its keys are the overlay's for kOpeningAheadFor at most:
    // a game that never draws again gets them back.
    std::atomic<int64_t> openAheadSince{0};
    static constexpr int64_t kOpeningAheadFor = 5000;
    std::atomic<bool> isAllowed{false};
    std::atomic<bool> globalEnable{true};
    std::atomic<bool> filteringEnabled{true};

    ZelHotKeyApplication& application;
    ZelInputTapHotKeys hotKeys;

private:
    bool InsideView(double x, double y);
    bool Dispatch(const TapEvent& event, int type, double x, double y);
    // Hands a key event to the hot keys; true when they took it.
    bool HotKeysTake(const TapEvent& event, bool allowed);
    // The keys are taken ahead of the application's report of its opening.
    bool OpeningAhead();
    // ZelHotKeyTap.
    void clearZelState() override;
    void openingAhead() override;
    void deliver(const ZelIPC::InputEvent& record, const uint8_t* bytes) override;
};

// Test seams for the next SetupInputTap: the keyboard the hot keys read and post to, and the
// application they act on (null: the window system's keyboard, ZelApplication's instance).
void SetInputTapHotKeySeams(ZelHotKeyPlatform* keyboard, ZelHotKeyApplication* application);
// The window system's keyboard for the hot keys (the X server's on the overlay's own connection).
ZelHotKeyPlatform& WindowSystemHotKeyPlatform();

// The context from SetupInputTap to CleanupInputTap; null outside. The holder keeps it alive.
struct InputTapHold {
    InputTapHold();
    ~InputTapHold();
    InputTapHold(const InputTapHold&) = delete;
    InputTapHold& operator=(const InputTapHold&) = delete;
    InputTapContext* get() const { return mContext; }
    InputTapContext* operator->() const { return mContext; }
    explicit operator bool() const { return mContext != nullptr; }

private:
    InputTapContext* mContext;
};

// The Xlib functions libZel interposes, for the engine to patch in games that reach Xlib
// through dlsym: the name, libZel's function, the slot of the function after libZel's, and the
// slot the engine fills with its trampoline (atomically, before its patch is live). Once that
// one is filled the function calls on through it: the function after libZel's then jumps back
// into libZel.
struct XlibInterposer {
    const char* name;
    void* replacement;
    std::atomic<void*>* next;
    void** patched;
};
// Called once by libZel's interposers as it loads; the table outlives the process.
void RegisterXlibInterposers(const XlibInterposer* table, size_t count);
// The cursor interposers alike; those with no slot for a trampoline (XFixes', not libX11's) are
// never patched: a game reaching them through dlsym keeps its own cursor hides.
void RegisterXCursorInterposers(const XlibInterposer* table, size_t count);
// Asks for the events the tap needs on the game's window (ZelXEventTap.h): key presses and
// releases and the focus changes, also where the game's window selects presses alone.
void SelectTapEventsOnGameWindow();
// Makes the window system's own calls reach the functions behind libZel's interposers (the
// engine's trampoline where it patched one), never the interposers themselves.
void InstallRealXlibLookup();

}  // namespace AmbrelZel

bool SetupInputTap(AmbrelZel::InputTapCallback callback);
void CleanupInputTap();
bool SetupInputHooks();
void EnableInputHooks(bool enable);
void CleanupInputHooks();

void SetGlobalEnableZel(bool enable);
void SetInputEnableFiltering(bool enable);
void SetInputFullscreenState(bool fullScreen);
// keyWindow is the frame's answer asked when InputFocusChanges() was focusAsked (ZelInput.h).
void SetInputWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height, bool keyWindow,
                        std::optional<uint64_t> focusAsked = std::nullopt);
void SetInputFrameIdx(uint32_t frame);
// The frame presents the window (it asks the server anyway): the overlay's selection on it, when
// one waits (ZelXEventTap.h), is made now.
void SelectPresentedWindow(uintptr_t window);
bool IsZelAllowed();
// x (truncated to 32 bits) in the high half, y in the low half; -1 without the tap.
uint64_t GetLastMoveLocation();
// While the tap's overlay is shown the game's low-level key reads see every key up.
bool InputHooksBlankKeys();
