#pragma once

// The overlay's one application object in the game process. It owns the IPC connection to the
// overlay service and handles its messages, and once a frame, on the game's drawing thread, it
// completes pending resets and visibility changes, checks focus and hot keys, reports the frame
// rate and lets the window governor draw the windows.
//
// Lock order: the window governor's lock may be held while mInstanceMutex is taken (the windows
// ask for the instance), never the reverse: no singleton operation touches the governor while it
// holds mInstanceMutex.

#include <app/IntervalKeeper.h>
#include <telemetry/TelemetryDispatcher.h>
#include <window/ZelWindowGovernor.h>

#include <ZelIPC.h>
#include <ZelIPCHandler.h>

#include <quarn/thread/Futex.h>
#include <quarn/thread/NoDestructor.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

class ZelIPCClient;
class ZelInfoDisplay;

class ZelApplication : public ZelIPCHandler {
public:
    // Every singleton operation holds mInstanceMutex.
    static ZelApplication* createInstance(TelemetryRenderer renderer, void* unused1, void* unused2);
    // Null (after deleting it) while a deletion is pending.
    static ZelApplication* instance();
    static void deleteInstance();
    static bool isPendingDeletion();
    // Held while an event is forwarded, so that the application is not deleted meanwhile.
    static Quarn::Thread::Futex& instanceMutex() { return *mInstanceMutex; }
    // For a holder of instanceMutex: the application, null while a deletion is pending. Unlike
    // instance it never deletes (the destructor takes the governor's lock, which must not be
    // taken under instanceMutex).
    static ZelApplication* lockedInstance();
    // Around a fork of the game: mInstanceMutex is taken before the deadline (it is held while the
    // application connects) and given back after; in the child the application's connection is
    // the parent's and is abandoned (never written, released or closed), so a child that goes on
    // drawing connects as itself. A child forked without the lock makes it anew and leaves the
    // application, which the overlay there never reaches, as it is.
    static bool ForkPrepare(const timespec& deadline);
    static void ForkParent();
    static void ForkChild();
    static void ForkChildWithout();

    ZelApplication(TelemetryRenderer renderer, void* unused, void (*destroyCallback)(void* renderContext));
    ~ZelApplication() override;
    ZelApplication(const ZelApplication&) = delete;
    ZelApplication& operator=(const ZelApplication&) = delete;

    void handleDisconnect(ZelIPCConnection* connection, void* context) override;
    // Always false (0): every waiting message is dispatched.
    bool handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message, void* context) override;

    // Once per frame on the drawing thread.
    void render(void* context);
    void unrender(void* context);
    void processPendingZelreset(void* context);
    void processPendingZelToggle();
    void updateFps();
    // False when the service went away: everything is deleted at the next clear and the next
    // Start is awaited. While no host answers, the reset is asked for at once, then again at
    // intervals growing from kFirstResetIntervalMs to kMaxResetIntervalMs, and once more at the
    // frame a host answers; one log line each when none answers and when one does again. The
    // client's connection attempts go on every kAttemptIntervalMs all the while.
    bool checkPipe();
    static constexpr uint64_t kFirstResetIntervalMs = 1000;
    static constexpr uint64_t kMaxResetIntervalMs = 60000;

    // The windows, through the governor.
    ZelWindow* getWindow(uint32_t id, bool* created = nullptr);
    void closeWindow(uint32_t id);
    void moveWindow(uint32_t id, uint32_t index);
    void refreshWindows(std::vector<uint32_t>& ids);
    void clearWindows(void* context);
    uint64_t textureSize();
    bool getWindowIDs(char* buffer, uint64_t size);
    void enter_getWindow_guard();
    void leave_getWindow_guard();

    void setScreenSize(uint32_t width, uint32_t height);
    void setScreenSizeAndRenderState(uint32_t width, uint32_t height, bool renderDisabled, float scale);
    // The game window's size; in full screen the render area is centred in it.
    void setWindowScreenSize(uint32_t width, uint32_t height);
    void setWindowedMode(bool windowed) { mWindowed = windowed; }
    void setRenderContext(void* context) { mRenderContext = context; }

    // The requested visibility; any thread (the hook mode's hot keys toggle it on the thread that
    // reads the game's events, the frames read it).
    bool isActive() const { return pendingToggle(); }
    void toggleZel();
    // At a frame's end: whether the next frames are wanted even where the game draws none of its
    // own (app/ZelFrameRequests.h): shown or changing, a window animating, a reset to send, or
    // the host's start not taken yet (for a few frames only).
    bool wantsFrames();
    // Opening or closing (its toggle not yet drawn, or a window animating).
    bool changing() const;
    // Shown but drawn nowhere: the game's window has no focus (or is not viewable).
    bool shownUnseen() const { return mIsActive && pendingToggle() == mIsActive && !mHasFocus; }
    void reset() { mResetPending = true; }
    void forceRefresh() { mResetPending = mRefreshOnly = true; }
    // Once a frame: reports a change of focus to the service (retried while it cannot be sent).
    bool hasFocus();
    bool gameFocused() const;
    // Hidden less than 100 ms ago (hook mode).
    bool recentlyHidden() const;
    bool languageChangeInProgress() const { return mLanguageChangeInProgress; }
    void checkLanguageChangeRequest() {}
    void dumpActiveState() const;

    // Hot keys.
    void setHotKeyMessageHandler(uint32_t toggleModifier, uint32_t toggleKey, uint32_t pinsModifier, uint32_t pinsKey);
    // Once a frame: the debug keys, and in the API mode the hot keys from the key-state array.
    // True when a toggle-group key changed the overlay's visibility.
    bool doHotKeyCheck();
    // True when the key's change changed a visibility.
    bool checkHotKey(uint32_t key, bool down, bool pinsGroup);
    // One of the two hot keys is fully held.
    bool isHotKeyPressed();
    // No key other than a, b, Escape and Caps Lock is down.
    bool otherKeyPress(uint32_t a, uint32_t b);
    // The hook mode's input tap recognised the pins hot key.
    void togglePinnedWidgets();
    void processPendingPinnedWidgetsToggle();
    uint8_t toggleModifier() const { return mToggleModifier; }
    uint8_t toggleKey() const { return mToggleKey; }
    uint8_t closeKey() const { return mCloseKey; }
    bool pinsVisible() const { return mPinsVisible; }
    ZelInfoDisplay* infoDisplay() const { return mInfoDisplay; }

    // Messages of the application's own.
    void send(std::shared_ptr<ZelIPCMessage> message);
    void sendGameInfo();
    void createBackgroundDisplay(void* context);
    void sendBroadcastStatus(bool flag1, bool flag2, const std::string& text1, const std::string& text2);
    void sendBroadcastStreamInfo(int32_t value);
    void sendBroadcastError(int32_t value1, int32_t value2);
    void sendBroadcastOptEncoderAvailable(bool available);
    // The game's broadcast statistics as a message when they changed since last read (reading
    // marks them seen); null otherwise.
    static std::shared_ptr<ZelIPCMessage> changedBroadcastStats();

    static const char* rendererString(TelemetryRenderer renderer);
    // True on the drawing thread, or while it is not known.
    static bool isThreadSafe();
    void startTime();
    void stopTime();
    void updateCursor(ZelIPC::CursorType type);
    void setMouseCursorClipping() {}
    void restoreMouseCursorClipping() {}

    TelemetryRenderer renderer() const { return mRenderer; }
    uint32_t screenWidth() const { return mScreenWidth; }
    uint32_t screenHeight() const { return mScreenHeight; }
    uint32_t minWidth() const { return mMinWidth; }
    uint32_t minHeight() const { return mMinHeight; }
    int32_t offsetX() const { return mOffsetX; }
    int32_t offsetY() const { return mOffsetY; }
    uint32_t renderWidth() const { return mRenderWidth; }
    uint32_t renderHeight() const { return mRenderHeight; }
    float scale() const { return mScale; }
    bool sRGBTarget() const { return mSRGBTarget; }
    bool resetContextRequested() const { return mResetContextRequested; }
    // Window animation durations are multiplied by it: 1.0, or 10.0 by a debug key.
    float animationSpeed() const { return mAnimationSpeed; }
    // The debug request to dump every window's pixels, valid for one frame.
    bool dumpTexturesRequested() const { return mDumpTexturesRequested; }

    // Test seam: what render asks whether the overlay log is on (null: the shared flag block).
    using LogSwitch = bool (*)();
    static void setLogSwitch(LogSwitch logSwitch);
    // The switch's answer now.
    static bool logSwitchOn();

private:
    friend struct ZelApplicationTestPeer;

    // Logs the wrong-thread WARN when the caller is not the drawing thread.
    static void threadCheck();
    void focusMessage();
    // The statistics display's chord and, while it is shown, its debug keys.
    void debugKeyCheck();

    // These, and the object itself, are never destroyed at exit: the game's threads may still
    // draw and read their events while another thread runs the exit handlers.
    static Quarn::Thread::NoDestructor<Quarn::Thread::Futex> mInstanceMutex;
    static ZelApplication* mInstance;  // guarded by mInstanceMutex
    static std::atomic<uint32_t> mGFXThread;
    static std::atomic<bool> mPendingInstanceDelete;
    // The size last reported by setScreenSizeAndRenderState, the window size last seen by
    // setWindowScreenSize, and how often each window count was reported; for the process.
    static uint32_t sReportedWidth, sReportedHeight;
    static uint32_t sWindowWidth, sWindowHeight;
    static Quarn::Thread::NoDestructor<std::map<uint64_t, int>> sWindowCountReports;

    void (*mDestroyCallback)(void*) = nullptr;
    TelemetryRenderer mRenderer;
    ZelIPCClient* mConnection = nullptr;
    uint8_t mKeyState[256] = {};
    uint8_t mPrevKeyState[256] = {};
    bool mHasFocus = false;
    bool mFocusSent = false;
    // Read and written through pendingToggle and setPendingToggle only; a bool, as the game's
    // callback is given its address.
    bool mPendingToggleState = false;
    bool pendingToggle() const { return __atomic_load_n(&mPendingToggleState, __ATOMIC_ACQUIRE); }
    void setPendingToggle(bool on) { __atomic_store_n(&mPendingToggleState, on, __ATOMIC_RELEASE); }
    bool mResetPending = false;
    bool mRefreshOnly = false;
    bool mIsActive = false;
    bool mToggleHandled = false;
    bool mPinsVisible = false;
    bool mPinsTogglePending = false;
    bool mIsPinning = false;
    bool mWindowed = false;
    bool mResetContextRequested = false;
    bool mDumpTexturesRequested = false;
    bool mLanguageChangeInProgress = false;
    bool mChangingHotKey = false;
    bool mReady = false;
    bool mStarted = false;
    bool mRenderDisabled = false;
    // The hot keys of a Start that came while rendering was disabled (a view below the minimum
    // size), applied when the overlay starts later; a SetHotkey since replaces them.
    bool mStartHotKeysHeld = false;
    uint32_t mStartHotKeys[4] = {255, 255, 255, 255};
    // While no host answers (checkPipe, on the drawing thread): since when, when the reset is asked
    // for next, and the interval after that.
    bool mHostMissing = false;
    // The frames still asked for while the host's start is awaited (drawing thread).
    int mStartFramesLeft = kStartFrames;
    static constexpr int kStartFrames = 20;
    uint64_t mHostMissingSinceMs = 0;
    uint64_t mNextResetMs = 0;
    uint64_t mResetIntervalMs = 0;
    uint32_t mScreenWidth = 0;
    uint32_t mScreenHeight = 0;
    int32_t mOffsetX = 0;
    int32_t mOffsetY = 0;
    uint32_t mRenderWidth = 0;
    uint32_t mRenderHeight = 0;
    uint32_t mMinWidth = 1024;
    uint32_t mMinHeight = 720;
    bool mSRGBTarget = false;
    float mScale = 1.0f;
    uint8_t mToggleModifier = 0x38;
    uint8_t mToggleKey = 0x7A;
    uint8_t mCloseKey = 0x35;
    uint8_t mPinsModifier = 0x38;
    uint8_t mPinsKey = 0x78;
    uint8_t mHotKeyGrace = 0;
    bool mIgnoreNextKeyUp = false;
    ZelIPC::CursorType mCursorType = ZelIPC::CursorArrow;
    ZelInfoDisplay* mInfoDisplay = nullptr;
    uint64_t mHideTimeMs = 0;
    int32_t mGameInputSource = 0;
    int32_t mZelInputSource = 0;
    // Shown when the focus went: shown again when it comes back, unless the player or the host
    // closed it meanwhile (a hot key judged in the game's event call, before that frame).
    std::atomic<bool> mWasActive{false};
    void* mRenderContext = nullptr;
    float mFpsHistory[60] = {};
    AmbrelZel::IntervalKeeper mFpsTimer;
    AmbrelZel::IntervalKeeper mFrameTimer;
    float mAnimationSpeed = 1.0f;
};
