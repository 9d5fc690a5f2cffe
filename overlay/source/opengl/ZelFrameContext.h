#pragma once

// The OpenGL hook mode's frame context: what the overlay learns of the game's view between two
// frames (its place and size on the screen, the backing size, focus, full screen) and the input
// tap's events, double-buffered so that the render thread turns them into messages for the
// application once a frame. Also the debug dump of the frame about to be presented.
//
// Threads: AddEvent runs on the input tap's thread; everything else on the game's render thread.
// mLock guards the queues, the data buffers, mWriteIndex, mLastMoveLocation and mEventsSeen only;
// the geometry fields belong to the render thread.

#include <ZelIPC.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class ZelFrameContext {
public:
    static constexpr size_t kMaxEvents = 64;
    static constexpr size_t kEventDataBytes = 4096;
    // x in the high half, y in the low half; both 2^31 - 1: no location.
    static constexpr uint64_t kNoLocation = 0x7FFFFFFF7FFFFFFFull;
    // Where a frame's geometry came from.
    enum Source : int32_t {
        kNoSource = 0,
        kCapturedDisplay = 1,
        kViewCallback = 2,
        kViewport = 3,
        kDefaults = 4,
    };

    ZelFrameContext();
    ZelFrameContext(const ZelFrameContext&) = delete;
    ZelFrameContext& operator=(const ZelFrameContext&) = delete;

    // Around a fork of the game: the process's frame context's queue lock is taken before and
    // given back after, in both processes.
    static void ForkPrepare();
    static void ForkAfter();

    // A context the overlay was just enabled on: reads its drawable's backing size.
    void Reset(void* context);
    // Once a frame, with the game's context current: the geometry, the focus states, the input.
    void Flush(void* context, bool focus);
    void FlushEvents(bool focus);
    // Input tap thread. Queues the event and, for KeyboardData, its x bytes; always 0. A frame
    // holds kMaxEvents and kEventDataBytes of key data: what comes past them is dropped, said in
    // the log once when it starts (a WARN) and once with the count at the end of the first frame
    // after it that held all its events (FlushEvents, an INFO), however many frames dropped some.
    int AddEvent(const ZelIPC::InputEvent& event, const uint8_t* data);
    // Writes the current drawable's back buffer as "Framebuffer.tga" in the overlay's log folder;
    // called before the swap (after it the back buffer's contents are undefined).
    void dumpBuffer(void* context);

    // The view properties callback's values (source 2).
    void SetViewProperties(int x, int y, int width, int height, int left, int top, bool focus, bool keyWindow,
                           bool fullScreen, float scale);
    void FocusChanged(bool focus);

    // Render thread, read by the per-frame update.
    int32_t mViewX = 0, mViewY = 0;  // bottom-left corner, y upward from the screen's bottom
    int32_t mViewWidth = 0, mViewHeight = 0;
    int32_t mViewLeft = 0, mViewTop = 0;  // top-left corner, y downward from the screen's top
    uint32_t mFrameNumber = 0;
    int32_t mWindowScreenWidth = 0, mWindowScreenHeight = 0;
    int32_t mBackingWidth = 0, mBackingHeight = 0;
    int32_t mBackingViewWidth = 0, mBackingViewHeight = 0;  // the view's size when the backing was read
    int32_t mLoggedView[6] = {};
    float mScale = 1.0f;
    int32_t mSource = kNoSource;
    int32_t mPreviousSource = kNoSource;
    bool mFocus = false;
    bool mWindowed = false;
    bool mKeyWindow = false;
    // The tap's count of focus changes when this frame's answers began to be asked (after the last
    // frame's): they are not taken over a change the tap judged since.
    uint64_t mFocusAsked = 0;
    bool mFullScreen = false;
    bool mCallbackGeometry = false;
    bool mGeometryKnown = false;
    // No display is ever captured on X11.
    bool mMainDisplayAvailable = false;

private:
    // Under mLock: queues a MouseMove at the tap's last location, when it has one.
    void QueueLastMove(uint64_t timeNs);
    void SendEvents(const std::vector<ZelIPC::InputEvent>& events, const std::vector<uint8_t>& data);

    std::atomic_flag mLock = ATOMIC_FLAG_INIT;
    std::vector<ZelIPC::InputEvent> mEvents[2];  // guarded by mLock
    std::vector<uint8_t> mEventData[2];          // guarded by mLock
    uint64_t mLastMoveLocation = kNoLocation;    // guarded by mLock
    uint32_t mWriteIndex = 0;                    // guarded by mLock
    bool mEventsSeen = false;                    // guarded by mLock
    // Events dropped by full queues since the last frame that held all its events, and whether
    // the frame being queued dropped any.
    size_t mDroppedEvents = 0;   // guarded by mLock
    bool mFrameDropped = false;  // guarded by mLock
};

// The process's frame context, made once by the hook mode's set-up and never freed; null before.
ZelFrameContext* GetZelFrameContext();
void SetZelFrameContext(ZelFrameContext* context);

// The callbacks handed to the input tap and the view tracking; each does nothing without a frame
// context (AddInputEventCallback answers 0).
int AddInputEventCallback(const ZelIPC::InputEvent& event, const uint8_t* data);
void SetRenderViewPropertiesCallback(int x, int y, int width, int height, int left, int top, bool focus, bool keyWindow,
                                     bool fullScreen, float scale);
// While the game's main menu is tracked the tap lets input through to the menu bar.
void MainMenuActivationCallback(bool active);
void FocusChanged(bool focus);
