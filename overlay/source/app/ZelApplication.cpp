/*
 * Runs the overlay as one object per process, from its creation through each frame to its
 * deletion. Toggles, resizes, focus changes and a lost host mostly just set pending flags.
 * render() carries out a pending reset or deletion, handles the host's messages, and then has the
 * window governor draw. mInstanceMutex guards the instance pointer and is held across fork, while
 * deletion itself runs outside it. The thread that last rendered is recorded in mGFXThread, and
 * window calls from another thread are logged.
 */
#include <api/ContextSwitchWorkaround.h>
#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <app/ZelFrameRequests.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <config/ZelSharedConfig.h>
#include <debug/ZelInfoDisplay.h>
#include <game/GameLaunchInfo.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>
#include <mac/MacUtils.h>

#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

Quarn::Thread::NoDestructor<Quarn::Thread::Futex> ZelApplication::mInstanceMutex;
ZelApplication* ZelApplication::mInstance = nullptr;
std::atomic<uint32_t> ZelApplication::mGFXThread{0};
std::atomic<bool> ZelApplication::mPendingInstanceDelete{false};
// These sizes are static and outlive the object: the reported pair is the last size sent to the
// host, the window pair the last one logged.
uint32_t ZelApplication::sReportedWidth = 0;
uint32_t ZelApplication::sReportedHeight = 0;
uint32_t ZelApplication::sWindowWidth = 0;
uint32_t ZelApplication::sWindowHeight = 0;
Quarn::Thread::NoDestructor<std::map<uint64_t, int>> ZelApplication::sWindowCountReports;

namespace {

std::atomic<ZelApplication::LogSwitch> sLogSwitch{&IsZelLogEnabled};

// The initializer registers the handlers while the library's statics are set up. ForkPrepare()
// takes mInstanceMutex, and ForkParent() and ForkChild() each release their own side's copy of it.
[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &ZelApplication::ForkParent, &ZelApplication::ForkChild};
    handlers.tryPrepare = &ZelApplication::ForkPrepare;
    handlers.childWithout = &ZelApplication::ForkChildWithout;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Application, handlers);
}();

uint32_t threadId() { return static_cast<uint32_t>(::gettid()); }

uint64_t uptimeMs() { return AmbrelZel::UptimeNanoseconds() / 1000000; }

// An input source remembered from an earlier change (0: none yet, -1: none there).
bool known(int32_t source) { return source != 0 && source != -1; }

std::shared_ptr<ZelIPCMessage> own(ZelIPCMessage* message) { return std::shared_ptr<ZelIPCMessage>(message); }

}  // namespace

void ZelApplication::setLogSwitch(LogSwitch logSwitch) {
    sLogSwitch.store(logSwitch != nullptr ? logSwitch : &IsZelLogEnabled);
}

bool ZelApplication::logSwitchOn() { return sLogSwitch.load()(); }

ZelApplication* ZelApplication::createInstance(TelemetryRenderer renderer, void*, void*) {
    Ambrel::FutexLock lock(*mInstanceMutex);
    mGFXThread.store(0);
    // The constructor stores itself in mInstance, so the result of new is not needed. It also
    // takes mInstanceMutex again on this thread, which requires the lock to be recursive. An
    // existing object is returned as it is, with the renderer it was made with.
    if (mInstance == nullptr) new ZelApplication(renderer, nullptr, nullptr);
    return mInstance;
}

ZelApplication* ZelApplication::instance() {
    // A pending deletion is carried out by whichever thread asks first, and that caller gets null.
    // lockedInstance() also gives null then, but leaves the deletion to others.
    if (mPendingInstanceDelete.load()) {
        deleteInstance();
        return nullptr;
    }
    Ambrel::FutexLock lock(*mInstanceMutex);
    return mInstance;
}

bool ZelApplication::ForkPrepare(const timespec& deadline) {
    return AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return mInstanceMutex->TryLock(); });
}

void ZelApplication::ForkParent() { mInstanceMutex->Unlock(); }

void ZelApplication::ForkChild() {
    // The host connection belongs to the parent, so the child drops its inherited copy. The lock
    // is still held here, so mInstance can't be half changed.
    if (mInstance != nullptr && mInstance->mConnection != nullptr) mInstance->mConnection->abandonAfterFork();
    mInstanceMutex->Unlock();
}

// The lock may have been held by a thread that doesn't exist in the child and could never release
// it, so a new one is built in its place instead of unlocking it.
void ZelApplication::ForkChildWithout() { new (mInstanceMutex.get()) Quarn::Thread::Futex; }

ZelApplication* ZelApplication::lockedInstance() {
    Ambrel::FutexLock lock(*mInstanceMutex);
    return mPendingInstanceDelete.load() ? nullptr : mInstance;
}

void ZelApplication::deleteInstance() {
    ZelApplication* doomed = nullptr;
    {
        Ambrel::FutexLock lock(*mInstanceMutex);
        mPendingInstanceDelete.store(false);
        doomed = mInstance;
        // The flag and the pointer are cleared under one lock, so of two concurrent callers just
        // one gets the object; the other deletes null, which does nothing.
        mInstance = nullptr;
    }
    // Outside mInstanceMutex: the destructor takes the governor's lock, and the windows take
    // mInstanceMutex under it. Nobody finds the object any more.
    delete doomed;
    ZEL_WARN("Zel destroyed.");
    mGFXThread.store(0);
}

bool ZelApplication::isPendingDeletion() {
    Ambrel::FutexLock lock(*mInstanceMutex);
    return mPendingInstanceDelete.load();
}

ZelApplication::ZelApplication(TelemetryRenderer renderer, void*, void (*destroyCallback)(void*))
    : mDestroyCallback(destroyCallback), mRenderer(renderer) {
    ZEL_WARN("ZelApplication created %i", static_cast<int>(renderer));
    {
        Ambrel::FutexLock lock(*mInstanceMutex);
        // When createInstance() is the caller it still holds the lock, so other threads that go
        // through the lock find the object only after construction has ended.
        mInstance = this;
    }
    mGFXThread.store(0);
    mConnection = ZelIPC::instance()->createClient(ZelIPC::kOverlayServiceName, ZelIPC::kOverlayImageBinSize, nullptr,
                                                   nullptr);
    // The handler is set before start(), so that a disconnect right after the start already
    // reaches handleDisconnect().
    mConnection->mHandler = this;
    mConnection->start();
    mInfoDisplay = new ZelInfoDisplay(this);
}

ZelApplication::~ZelApplication() {
    ZEL_WARN("ZelApplication destroyed");
    {
        Ambrel::FutexLock lock(*mInstanceMutex);
        // deleteInstance() has already cleared the pointer and released the lock, so another
        // thread may have created a new application by now; that one must stay.
        if (mInstance == this) mInstance = nullptr;
    }
    const uint32_t gfx = mGFXThread.load();
    if (gfx != 0 && gfx != threadId()) {
        ZEL_WARN("~Zel is called from the wrong thread (calling thread %i - GFX thread %i)",
                 static_cast<int>(threadId()), static_cast<int>(gfx));
    }
    // Windows are cleared while the connection still exists; the connection is then stopped before
    // it is deleted.
    clearWindows(mRenderContext);
    if (mConnection != nullptr) {
        mConnection->stop(mRenderContext);
        delete mConnection;
        mConnection = nullptr;
    }
    delete mInfoDisplay;
    mInfoDisplay = nullptr;
    if (mDestroyCallback != nullptr) mDestroyCallback(mRenderContext);
}

void ZelApplication::handleDisconnect(ZelIPCConnection*, void* context) { clearWindows(context); }

void ZelApplication::threadCheck() {
    const uint32_t gfx = mGFXThread.load();
    const uint32_t self = threadId();
    // 0 means that no thread has rendered yet, so any caller passes. A mismatch is only logged and
    // the call goes on; isThreadSafe() makes the same test for callers that want to decide for
    // themselves.
    if (gfx != 0 && gfx != self) {
        ZEL_WARN("Zel is called from the wrong thread (calling thread %i - GFX thread %i)", static_cast<int>(self),
                 static_cast<int>(gfx));
    }
}

bool ZelApplication::isThreadSafe() {
    const uint32_t gfx = mGFXThread.load();
    return gfx == 0 || gfx == threadId();
}

ZelWindow* ZelApplication::getWindow(uint32_t id, bool* created) {
    threadCheck();
    return ZelWindowGovernor::instance().create(id, mRenderer, created);
}

void ZelApplication::closeWindow(uint32_t id) {
    threadCheck();
    ZelWindowGovernor::instance().close(id);
}

void ZelApplication::moveWindow(uint32_t id, uint32_t index) {
    threadCheck();
    ZelWindowGovernor::instance().move(id, index);
}

void ZelApplication::refreshWindows(std::vector<uint32_t>& ids) {
    threadCheck();
    ZelWindowGovernor::instance().refresh(mRenderer, ids);
}

void ZelApplication::clearWindows(void* context) {
    threadCheck();
    ZelWindowGovernor::instance().clear(context);
}

uint64_t ZelApplication::textureSize() {
    threadCheck();
    return ZelWindowGovernor::instance().textureSize();
}

bool ZelApplication::getWindowIDs(char* buffer, uint64_t size) {
    return ZelWindowGovernor::instance().getWindowIDs(buffer, size);
}

void ZelApplication::enter_getWindow_guard() { ZelWindowGovernor::instance().enter_ZelWindow_guard(); }

void ZelApplication::leave_getWindow_guard() { ZelWindowGovernor::instance().leave_ZelWindow_guard(); }

void ZelApplication::render(void* context) {
    ZelLogger::instance()->enableLogging(sLogSwitch.load()());
    // Stored before any window work, because a pending reset calls clearWindows(), whose
    // threadCheck() compares against it. A game that moves its drawing to another thread is
    // followed from this line on.
    mGFXThread.store(threadId());
    processPendingZelreset(context);
    doHotKeyCheck();
    if (mPendingInstanceDelete.load()) {
        deleteInstance();
        return;  // this object is gone
    }
    if (mConnection != nullptr) {
        if (auto stats = changedBroadcastStats()) send(std::move(stats));
        mConnection->processMessages(context);
    }
    // The host's messages have been handled by now even when drawing is disabled or there is no
    // context; only the drawing is left out.
    if (mRenderDisabled || context == nullptr) return;

    if (mInfoDisplay != nullptr) mInfoDisplay->update(context);
    updateFps();
    mFrameTimer.Update();

    ZelWindowGovernor& governor = ZelWindowGovernor::instance();
    ZelWindowGovernor::AppContext app;
    app.screenWidth = mScreenWidth;
    app.screenHeight = mScreenHeight;
    app.minWidth = mMinWidth;
    app.minHeight = mMinHeight;
    app.frameTimeMs = mFrameTimer.lastIntervalMs();
    // The governor gets the state that was asked for, which differs from mIsActive until
    // processPendingZelToggle() has run.
    app.active = pendingToggle();
    app.hasFocus = mHasFocus;
    governor.render(context, this, app);

    if (!mHasFocus || mScreenWidth == 0 || mScreenHeight == 0) return;
    const uint64_t windows = governor.windowCount();
    if (windows == 0) return;
    const uint64_t bytes = textureSize();
    if (bytes == 0) return;
    int& reported = (*sWindowCountReports)[windows];
    // Each window count is reported three times at most in the process: the first three qualifying
    // frames with, say, 2 windows find 0, 1 and 2 here and send, the fourth finds 3 and stops. The
    // map is static, so a new application doesn't start over.
    if (reported > 2) return;
    ++reported;
    TelemetryDispatcher::instance().Send(TelemetryFcn::Statistics, TelemetryContext::Resource, mRenderer,
                                         "%f, %I64u, %i, %i, %i", static_cast<double>(mFrameTimer.lastIntervalUs()),
                                         static_cast<unsigned long long>(bytes), static_cast<int>(mScreenWidth),
                                         static_cast<int>(mScreenHeight), static_cast<int>(windows));
}

void ZelApplication::unrender(void* context) { ZelWindowGovernor::instance().unrender(context, this); }

void ZelApplication::processPendingZelreset(void* context) {
    if (!mResetPending) return;
    // A refresh, asked for when the focus returns, keeps the windows. A full reset calls the
    // application's reset workaround and clears them. Both then send the host a reset with the
    // current render size.
    if (mRefreshOnly) {
        ZEL_INFO("ZelApplication refresh (%d/%d)", static_cast<int>(mRenderWidth), static_cast<int>(mRenderHeight));
        mRefreshOnly = false;
    } else {
        ContextSwitchWorkaround::callAppReset();
        ZEL_INFO("ZelApplication reset (%d/%d) - will clear windows", static_cast<int>(mRenderWidth),
                 static_cast<int>(mRenderHeight));
        clearWindows(context);
    }
    send(own(ZelIPC::instance()->createMsgReset(static_cast<uint16_t>(mRenderWidth),
                                                static_cast<uint16_t>(mRenderHeight))));
    mResetPending = false;
}

void ZelApplication::processPendingZelToggle() {
    // Compares states rather than counting requests, so two toggles between two calls cancel out
    // and nothing is sent.
    if (mIsActive == pendingToggle()) return;
    const bool wasActive = mIsActive;
    ZEL_INFO("ZelApplication toggleZel = %d -> %d", wasActive ? 1 : 0, wasActive ? 0 : 1);
    mIsActive = !mIsActive;
    AmbrelZelAPI::callZelAPICallback(&mIsActive);
    SetCursorZelState(mIsActive, false, false);
    SetInputZelState(mIsActive);
    // Each side's keyboard input source is saved when it is left and restored when it comes back.
    // With the game on source 3 and the overlay last on 5, showing saves 3 and selects 5, and
    // hiding saves 5 and selects 3. A side without a remembered source leaves the current one in
    // place, and the host gets no language message.
    if (wasActive) {
        mZelInputSource = Ambrel::Mac::CurrentInputSource();
        if (known(mGameInputSource)) {
            Ambrel::Mac::SetInputSource(mGameInputSource);
            send(own(ZelIPC::instance()->createMsgZelKeyboardLanguage(mGameInputSource)));
        }
    } else {
        mGameInputSource = Ambrel::Mac::CurrentInputSource();
        if (known(mZelInputSource)) {
            Ambrel::Mac::SetInputSource(mZelInputSource);
            send(own(ZelIPC::instance()->createMsgZelKeyboardLanguage(mZelInputSource)));
        }
    }
    if (!gIsZelAPIInUse) {
        // Starts the 100 ms window that recentlyHidden() tests; it is not started while the game
        // drives the overlay through the C API.
        if (wasActive) mHideTimeMs = uptimeMs();
        mLanguageChangeInProgress = false;
    }
    send(own(ZelIPC::instance()->createMsgZelMode(mIsActive)));
}

void ZelApplication::updateFps() {
    mFpsTimer.Update();
    const float ms = mFpsTimer.lastIntervalMs();
    // The timer counts whole microseconds, so a shorter interval reads as 0; such a frame enters
    // the history as 0 fps instead of dividing by zero.
    const float fps = ms == 0.0f ? 0.0f : 1000.0f / ms;
    // Drops the oldest of the 60 entries by moving the other 59 down one place. The ranges
    // overlap, hence memmove.
    std::memmove(mFpsHistory, mFpsHistory + 1, sizeof mFpsHistory - sizeof mFpsHistory[0]);
    mFpsHistory[59] = fps;
    if (mConnection == nullptr) return;
    float sum = 0;
    for (const float entry : mFpsHistory) sum += entry;
    // Sends the mean of the 60 stored rates, rounded to the nearest whole number: a sum of 3570
    // gives 59.5, plus 0.5 is 60.
    send(own(ZelIPC::instance()->createMsgGameStats(static_cast<int32_t>(sum / 60.0f + 0.5f),
                                                    static_cast<int32_t>(mRenderer))));
}

void ZelApplication::setScreenSize(uint32_t width, uint32_t height) {
    setScreenSizeAndRenderState(width, height, false, 1.0f);
}

void ZelApplication::setScreenSizeAndRenderState(uint32_t width, uint32_t height, bool renderDisabled, float scale) {
    mRenderDisabled = renderDisabled;
    bool report = mStarted;
    // The first call with drawing enabled after the host is ready marks the start. Hot keys held
    // back until then are set now, and the size is reported even though mStarted was false on
    // entry. checkPipe() clears mStarted, so this happens again after a lost host.
    if (!mStarted && mReady && !renderDisabled) {
        mStarted = true;
        report = true;
        if (mStartHotKeysHeld) {
            mStartHotKeysHeld = false;
            setHotKeyMessageHandler(mStartHotKeys[0], mStartHotKeys[1], mStartHotKeys[2], mStartHotKeys[3]);
        }
    }
    // Before the start the reported pair isn't touched either, so a size that arrived early still
    // counts as new when the start comes.
    if (report && (width != sReportedWidth || height != sReportedHeight)) {
        sReportedWidth = width;
        sReportedHeight = height;
        ZEL_INFO("ZelApplication screens size = %dx%d", static_cast<int>(width), static_cast<int>(height));
        send(own(ZelIPC::instance()->createMsgScreenSize(static_cast<uint16_t>(width), static_cast<uint16_t>(height))));
    }
    const uint32_t oldWidth = mRenderWidth;
    const uint32_t oldHeight = mRenderHeight;
    // Offsets and screen size go back to the plain render size on every call, even an unchanged
    // one; setWindowScreenSize() has to follow to adjust them for the window.
    mOffsetX = mOffsetY = 0;
    mRenderWidth = mScreenWidth = width;
    mRenderHeight = mScreenHeight = height;
    mScale = scale;
    if (width == oldWidth && height == oldHeight) return;
    if (!mReady) {
        ZEL_INFO("ZelApplication screens size not used (new %dx%d old %dx%d, ready = %i)", static_cast<int>(width),
                 static_cast<int>(height), static_cast<int>(oldWidth), static_cast<int>(oldHeight), mReady ? 1 : 0);
        return;
    }
    ZEL_INFO("ZelApplication screens size = %dx%d", static_cast<int>(width), static_cast<int>(height));
    // The overlay can't stay shown on a screen below its minimum in either direction. Only the
    // requested state changes here, and the game is told through its callback.
    if (pendingToggle() && (width < mMinWidth || height < mMinHeight)) {
        setPendingToggle(false);
        AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
    }
    // The reset waits for the next render(), since clearing windows belongs on the drawing thread.
    mResetPending = true;
}

void ZelApplication::setWindowScreenSize(uint32_t width, uint32_t height) {
    if (mWindowed) {
        mOffsetX = mOffsetY = 0;
        mScreenWidth = width;
        mScreenHeight = height;
    } else {
        mScreenWidth = mRenderWidth;
        mScreenHeight = mRenderHeight;
        // Full screen keeps the render size as screen size and expresses a larger window as an
        // offset: render 1280x720 in a 1920x1080 window gives -640 and -360. The operands are made
        // signed first, as an unsigned difference would wrap.
        if (mRenderWidth < width || mRenderHeight < height) {
            mOffsetX = static_cast<int32_t>(mRenderWidth) - static_cast<int32_t>(width);
            mOffsetY = static_cast<int32_t>(mRenderHeight) - static_cast<int32_t>(height);
        } else {
            mOffsetX = mOffsetY = 0;
        }
    }
    // The sizes and offsets above are already in effect; what follows only logs, once per change
    // of the window's size.
    if (width == sWindowWidth && height == sWindowHeight) return;
    sWindowWidth = width;
    sWindowHeight = height;
    const auto scaling = [](uint32_t render, uint32_t screen) {
        // The factor is logged in millionths: render 1280 on screen 1920 gives 666666. A zero size
        // counts as unscaled, 1000000, which also avoids dividing by zero.
        if (render == 0 || screen == 0) return 1000000;
        return static_cast<int>(static_cast<double>(render) / screen * 1000000.0);
    };
    ZEL_INFO("ZelApplication mWindowed = %d", mWindowed ? 1 : 0);
    ZEL_INFO("ZelApplication window screens size (new) = %dx%d", static_cast<int>(width), static_cast<int>(height));
    ZEL_INFO("ZelApplication window screens size (set) = %dx%d", static_cast<int>(mRenderWidth),
             static_cast<int>(mRenderHeight));
    ZEL_INFO("ZelApplication window screens offset = %d  %d", mOffsetX, mOffsetY);
    ZEL_INFO("ZelApplication window screens scaling = %d  %d", scaling(mRenderWidth, mScreenWidth),
             scaling(mRenderHeight, mScreenHeight));
}

void ZelApplication::toggleZel() {
    // An explicit toggle cancels the mark left by a focus loss, so hasFocus() won't later show an
    // overlay that was hidden on purpose.
    mWasActive.store(false);
    setPendingToggle(!pendingToggle());
    AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
    // The change shows at the next frame, which a game drawing only on change may not draw.
    AmbrelZel::FrameRequests::Ask();
}

bool ZelApplication::wantsFrames() {
    if (pendingToggle() != mIsActive) return true;
    // Shown, it is drawn only while the game's window has the focus.
    if (mIsActive) return mHasFocus;
    if (ZelWindowGovernor::instance().animating()) return true;
    // Tested before mResetPending: checkPipe() keeps setting that flag while no host answers, and
    // it must not make an idle game draw all the time.
    if (mHostMissing || mConnection == nullptr) return false;
    if (mResetPending) return true;
    if (mStarted) {
        // Once started, the start frames are no longer needed; the budget is refilled for the next
        // start.
        mStartFramesLeft = kStartFrames;
        return false;
    }
    // The call uses up one start frame: with 3 left it gives true three times, then false. The
    // first test keeps the counter from going below 0. changing() is the query without this
    // effect.
    return mStartFramesLeft > 0 && mStartFramesLeft-- > 0;
}

bool ZelApplication::changing() const {
    return pendingToggle() != mIsActive || ZelWindowGovernor::instance().animating();
}

bool ZelApplication::hasFocus() {
    if (!mStarted) return mHasFocus;
    // Read before the focus itself, so that a change arriving between the two is newer than this
    // number and isn't taken as already covered by the answer.
    const uint64_t asked = InputFocusChanges();
    const bool focus = gameFocused();
    // mFocusSent is false after a lost host, so the next one is told the focus even when it hasn't
    // changed.
    if (mFocusSent && focus == mHasFocus) return mHasFocus;
    ZEL_INFO("ZelApplication hasFocus = %d", focus ? 1 : 0);
    const bool sent = mConnection != nullptr &&
                      mConnection->send(own(ZelIPC::instance()->createMsgZelFocus(
                              focus, static_cast<uint16_t>(mRenderWidth), static_cast<uint16_t>(mRenderHeight))));
    // The stored focus changes only once the message is sent. After a failure the old value stands
    // and the next call tries again.
    if (!sent) {
        ZEL_WARN("ZelApplication focus message was lost!");
        return mHasFocus;
    }
    mFocusSent = true;
    mHasFocus = focus;
    if (focus) {
        // Both flags together ask for a refresh: the host gets a reset message with the size, but
        // the windows stay.
        mResetPending = mRefreshOnly = true;
        SetCursorFocusState(true);
        SetInputFocusStateAsOf(true, asked);
        // The exchange uses the mark up, so one focus loss brings the overlay back at most once.
        // If it is still requested, nothing needs to change.
        if (mWasActive.exchange(false)) {
            ZEL_WARN("Re-enable ZIG after lost focus");
            if (!pendingToggle()) {
                setPendingToggle(true);
                AmbrelZelAPI::callZelAPICallback(&mPendingToggleState);
            }
        }
    } else {
        mWasActive = pendingToggle();
        ZEL_INFO("ZelApplication lost focus - releasing cursor/input capture");
        SetCursorFocusState(false);
        SetInputFocusStateAsOf(false, asked);
    }
    return mHasFocus;
}

bool ZelApplication::gameFocused() const {
    // The process must be in front in either mode. Full screen needs no more than that, while in
    // windowed mode the main window must have the focus too.
    return IsFrontProcess() && (MainZelWindowHasFocus(gIsZelAPIInUse) || !mWindowed);
}

// True up to 99 ms after the hide, false from 100 ms on.
bool ZelApplication::recentlyHidden() const { return uptimeMs() - mHideTimeMs < 100; }

void ZelApplication::dumpActiveState() const {
    ZEL_WARN("mWasActive=%d, mPendingToggleState=%d, mIsActive=%d", mWasActive.load() ? 1 : 0, pendingToggle() ? 1 : 0,
             mIsActive ? 1 : 0);
}

bool ZelApplication::checkPipe() {
    // Without a connection there is nothing to check, and the answer is true.
    if (mConnection == nullptr || mConnection->checkPipe(true)) return true;
    ZelWindowGovernor::instance().prepareForCompleteCleanup();
    // What the lost host had been told no longer counts: readiness, focus, start and held hot keys
    // begin again, and setScreenSizeAndRenderState() can mark a new start.
    mReady = mFocusSent = mStarted = mRenderDisabled = mStartHotKeysHeld = false;
    mStartFramesLeft = kStartFrames;
    // Asked again after the cleanup; this second answer chooses the branch below and is the
    // result.
    const bool answered = mConnection->checkPipe(true);
    // A reset at every frame without a host would log its two lines at the game's frame rate.
    const uint64_t now = uptimeMs();
    if (answered) {
        if (mHostMissing)
            ZEL_INFO("ZelApplication: the overlay host answers, after %llu ms without one",
                     static_cast<unsigned long long>(now - mHostMissingSinceMs));
        mHostMissing = false;
        // A host that answers has none of the overlay's state, so a reset is due at the next
        // frame, without waiting for the retry time.
        mResetPending = true;
    } else if (!mHostMissing) {
        ZEL_INFO(
                "ZelApplication: no overlay host answers; the reset is asked for again at growing intervals "
                "(up to %llu s) until one does",
                static_cast<unsigned long long>(kMaxResetIntervalMs / 1000));
        mHostMissing = true;
        mHostMissingSinceMs = now;
        mResetIntervalMs = kFirstResetIntervalMs;
        mNextResetMs = now + mResetIntervalMs;
        mResetPending = true;
    } else if (now >= mNextResetMs) {
        // The first retry comes after the first interval, the following ones after twice and four
        // times that, until the maximum is reached. Calls before mNextResetMs change nothing here.
        mResetIntervalMs = std::min(mResetIntervalMs * 2, kMaxResetIntervalMs);
        mNextResetMs = now + mResetIntervalMs;
        mResetPending = true;
    }
    return answered;
}

void ZelApplication::send(std::shared_ptr<ZelIPCMessage> message) {
    // Messages are dropped silently when the application is about to be deleted or has no
    // connection. hasFocus() calls the connection directly because it needs to know whether its
    // message went out.
    if (mPendingInstanceDelete.load() || mConnection == nullptr) return;
    mConnection->send(std::move(message));
}

const char* ZelApplication::rendererString(TelemetryRenderer renderer) {
    switch (renderer) {
    case TelemetryRenderer::OpenGL: return "OGL";
    case TelemetryRenderer::Callback: return "CALLBACK";
    case TelemetryRenderer::Metal: return "Metal";
    default: return "Unknown";
    }
}

void ZelApplication::startTime() {
    // The display is created last in the constructor and set to null in the destructor, hence the
    // test here and in stopTime().
    if (mInfoDisplay != nullptr) mInfoDisplay->startTime();
}

void ZelApplication::stopTime() {
    if (mInfoDisplay != nullptr) mInfoDisplay->stopTime();
}

void ZelApplication::updateCursor(ZelIPC::CursorType type) { SetZelCursor(type, gIsZelAPIInUse); }
