#include <common/ZelFork.h>
#include <input/ZelCursorState.h>
#include <input/ZelInputTap.h>
#include <input/ZelXCursor.h>
#include <logger/ZelLogger.h>

#include <quarn/thread/NoDestructor.h>

#include <atomic>

namespace {

// No window system: no pointer, nothing to show or move.
class NoCursorPlatform final : public ZelCursorPlatform {
public:
    bool queryPointer(ZelPoint&, uint32_t&) override { return false; }
    bool warpPointer(ZelPoint) override { return false; }
    bool canShowHide() override { return false; }
    bool cursorVisible() override { return true; }
    bool showCursor() override { return false; }
    void hideCursor() override {}
    void associateMouseAndCursor(bool) override {}
    void postButtonUp(int, ZelPoint) override {}
    void setShape(ZelCursorShape) override {}
    std::optional<ZelGameCursor> currentGameCursor() override { return std::nullopt; }
    void setGameCursor(const ZelGameCursor&) override {}
    double screenHeight() override { return 0; }
};

// Never destroyed, as the state below: the game's cursor calls reach them until the process ends.
ZelCursorPlatform* noPlatform() {
    static Quarn::Thread::NoDestructor<NoCursorPlatform> none;
    return none.get();
}

// The process's state once built, and the one a fork's prepare took (only the forking thread
// touches that one).
std::atomic<ZelCursorState*> sBuilt{nullptr};
ZelCursorState* sTakenForFork = nullptr;

[[maybe_unused]] const bool kForkHandlers = [] {
    AmbrelZel::ForkHandlers handlers{nullptr, &ZelCursorState::ForkParent, &ZelCursorState::ForkChild};
    handlers.tryPrepare = &ZelCursorState::ForkPrepare;
    handlers.childWithout = &ZelCursorState::ForkChildWithout;
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Cursor, handlers) &&
           AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Leaf,
                                           {&ZelCursorState::ForkLockWindow, &ZelCursorState::ForkUnlockWindow,
                                            &ZelCursorState::ForkUnlockWindow});
}();
// The state whose window lock a fork's prepare took.
ZelCursorState* sWindowTakenForFork = nullptr;

}  // namespace

const char* cursorShapeName(ZelCursorShape shape) {
    switch (shape) {
    case ZelCursorShape::Arrow: return "left_ptr";
    case ZelCursorShape::Crosshair: return "crosshair";
    case ZelCursorShape::Hand: return "hand2";
    case ZelCursorShape::IBeam: return "xterm";
    case ZelCursorShape::Move: return "fleur";
    case ZelCursorShape::ResizeNESW: return "bottom_left_corner";
    case ZelCursorShape::ResizeNS: return "sb_v_double_arrow";
    case ZelCursorShape::ResizeNWSE: return "bottom_right_corner";
    case ZelCursorShape::ResizeWE: return "sb_h_double_arrow";
    }
    return "left_ptr";
}

std::optional<ZelCursorShape> cursorShapeForType(uint32_t type) {
    switch (type) {
    case ZelIPC::CursorDefault:
    case ZelIPC::CursorArrow: return ZelCursorShape::Arrow;
    case ZelIPC::CursorCross: return ZelCursorShape::Crosshair;
    case ZelIPC::CursorHand: return ZelCursorShape::Hand;
    case ZelIPC::CursorIBeam: return ZelCursorShape::IBeam;
    case ZelIPC::CursorSizeAll: return ZelCursorShape::Move;
    case ZelIPC::CursorSizeNESW: return ZelCursorShape::ResizeNESW;
    case ZelIPC::CursorSizeNS: return ZelCursorShape::ResizeNS;
    case ZelIPC::CursorSizeNWSE: return ZelCursorShape::ResizeNWSE;
    case ZelIPC::CursorSizeWE: return ZelCursorShape::ResizeWE;
    default: return std::nullopt;
    }
}

// The lock for one operation: the game's calls give up after kGameLockWaitMs, the overlay's wait.
// An operation may come inside one of its own thread's (an X error in the platform's call ends the
// game, whose exit closes the display and resets the overlay's contexts on it): the lock is never
// waited for by its holder. The overlay's operations and a connection's close (Closing) go on
// under that hold; a game's call is forwarded at once.
class ZelCursorState::Locked {
public:
    enum Caller { Game, Overlay, Closing };
    Locked(ZelCursorState& state, Caller caller) : mState(state) {
        // A child forked without the lock: its holder in the parent may have left the state
        // half-changed.
        if (AmbrelZel::ForkedWithoutState()) return;
        if (mState.mHolder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            mInside = caller != Game;
            return;
        }
        if (caller == Overlay) {
            mState.mLock.Wait();
            mHeld = true;
        } else {
            mHeld = mState.mLock.Wait(kGameLockWaitMs);
        }
        if (mHeld) mState.mHolder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Locked() {
        if (!mHeld) return;
        mState.mHolder.store({}, std::memory_order_relaxed);
        mState.mLock.Signal();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    explicit operator bool() const { return mHeld || mInside; }

private:
    ZelCursorState& mState;
    bool mHeld = false;
    bool mInside = false;  // under this thread's own hold
};

ZelCursorState::ZelCursorState(ZelCursorPlatform* platform)
    : mPlatform(platform != nullptr ? platform : noPlatform()) {}

ZelCursorState& ZelCursorState::instance() {
    static Quarn::Thread::NoDestructor<ZelCursorState> state;
    sBuilt.store(state.get(), std::memory_order_release);
    return *state;
}

// The window's lock is a leaf, taken under the state's lock, so it comes second.
bool ZelCursorState::ForkPrepare(const timespec& deadline) {
    sTakenForFork = sBuilt.load(std::memory_order_acquire);
    if (sTakenForFork == nullptr) return true;
    if (AmbrelZel::TakeBeforeForkDeadline(deadline, [] { return sTakenForFork->mLock.Wait(0); })) return true;
    sTakenForFork = nullptr;
    return false;
}

void ZelCursorState::ForkParent() {
    if (sTakenForFork == nullptr) return;
    sTakenForFork->mLock.Signal();
    sTakenForFork = nullptr;
}

void ZelCursorState::ForkChild() {
    if (sTakenForFork == nullptr) return;
    sTakenForFork->mLock.ResetAfterFork(1);
    sTakenForFork->mHolder.store({}, std::memory_order_relaxed);
    sTakenForFork = nullptr;
}

void ZelCursorState::ForkChildWithout() {
    if (ZelCursorState* built = sBuilt.load(std::memory_order_acquire); built != nullptr) {
        built->mLock.ResetAfterFork(1);
        built->mHolder.store({}, std::memory_order_relaxed);
    }
}

void ZelCursorState::ForkLockWindow() {
    sWindowTakenForFork = sBuilt.load(std::memory_order_acquire);
    if (sWindowTakenForFork != nullptr) sWindowTakenForFork->mWndRectMutex.lock();
}

void ZelCursorState::ForkUnlockWindow() {
    if (sWindowTakenForFork != nullptr) sWindowTakenForFork->mWndRectMutex.unlock();
    sWindowTakenForFork = nullptr;
}

void ZelCursorState::SetPlatform(ZelCursorPlatform* platform) {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    mPlatform = platform != nullptr ? platform : noPlatform();
}

void ZelCursorState::SetDefaultPlatform(ZelCursorPlatform& platform) {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    if (mPlatform == noPlatform()) mPlatform = &platform;
}

void ZelCursorState::SetupComplete(bool complete) {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    mSetupComplete = complete;
}

bool ZelCursorState::IsSetupComplete() {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return false;
    return mSetupComplete;
}

void ZelCursorState::SetFocus(bool focused) {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    if (ready()) mHasFocus = focused;
}

void ZelCursorState::SetWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height) {
    std::lock_guard lock(mWndRectMutex);
    mWndRect[0] = x;
    mWndRect[1] = y;
    mWndRect[2] = width;
    mWndRect[3] = height;
}

void ZelCursorState::GetWindowInfo(double& x, double& y, double& width, double& height) {
    std::lock_guard lock(mWndRectMutex);
    x = mWndRect[0];
    y = mWndRect[1];
    width = mWndRect[2];
    height = mWndRect[3];
}

void ZelCursorState::SetZelEnabled(bool shownNow, bool, bool skipLocationRestore) {
    // No main-thread queue: the overlay's connection may change the cursor from any thread, so
    // every change is immediate.
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    if (!ready() || shownNow == mZelEnabled) return;
    if (shownNow) {
        EnableZel(skipLocationRestore);
    } else {
        DisableZel(skipLocationRestore);
    }
}

bool ZelCursorState::IsZelEnabled() {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return false;
    return shown();
}

void ZelCursorState::EnableZel(bool skip) {
    if (!ready() || mZelEnabled) return;
    if (!mLastAssociateMouseAndCursor) platform().associateMouseAndCursor(true);
    // One query gives both the buttons and the position the game keeps believing in.
    ZelPoint real;
    uint32_t buttons = 0;
    const bool known = platform().queryPointer(real, buttons);
    mLeftButtonDown = known && (buttons & ZelCursorPlatform::kLeftButton) != 0;
    mRightButtonDown = known && (buttons & ZelCursorPlatform::kRightButton) != 0;
    if (mLastCursorCmd == 0) {
        if (std::optional<ZelGameCursor> current = platform().currentGameCursor()) {
            mLastGameCursor = *current;
            mLastCursorCmd = 1;
        }
    }
    platform().setShape(ZelCursorShape::Arrow);
    if (known) mLastCursorPosition = real;
    mShowCnt = 0;
    mShowOffset = 0;
    mVisibilityChecked = false;
    if (platform().canShowHide()) {
        while (!platform().cursorVisible() && mShowOffset < kMaxShowOffset) {
            ++mShowOffset;
            if (platform().showCursor() && !skip) platform().warpPointer(mLastCursorPosition);
        }
        // Still hidden: take the shows back, so the hide count is as the game left it.
        if (!platform().cursorVisible()) {
            for (int i = 0; i < mShowOffset; ++i) platform().hideCursor();
            mShowOffset = 0;
        }
    }
    ZelPoint target = mLastZelCursorPosition;
    if (!mInitialCursorPositionSet) {
        // The view is measured from the screen's bottom, the pointer from its top.
        double x, y, width, height;
        GetWindowInfo(x, y, width, height);
        target = {x + width / 2, platform().screenHeight() - (y + height / 2)};
        mInitialCursorPositionSet = true;
    }
    if (!skip) platform().warpPointer(target);
    mZelEnabled = true;
}

void ZelCursorState::DisableZel(bool skip) {
    if (!shown()) return;
    mZelEnabled = false;
    ZelPoint real;
    uint32_t buttons = 0;
    const bool known = platform().queryPointer(real, buttons);
    if (known) mLastZelCursorPosition = real;
    if (mLastCursorCmd == 1) platform().setGameCursor(mLastGameCursor);
    if (platform().canShowHide()) {
        const int32_t hides = mVisibilityChecked ? mShowCnt : mShowOffset;
        for (int32_t i = 0; i < hides; ++i) platform().hideCursor();
    }
    if (!mLastAssociateMouseAndCursor) platform().associateMouseAndCursor(false);
    if (!skip) platform().warpPointer(mLastCursorPosition);
    if (known) {
        if (mLeftButtonDown && (buttons & ZelCursorPlatform::kLeftButton) == 0)
            platform().postButtonUp(0, mLastCursorPosition);
        if (mRightButtonDown && (buttons & ZelCursorPlatform::kRightButton) == 0)
            platform().postButtonUp(1, mLastCursorPosition);
    }
}

void ZelCursorState::SetZelCursor(uint32_t type, bool apiMode) {
    const std::optional<ZelCursorShape> shape = cursorShapeForType(type);
    if (!shape) return;
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    // Only the overlay's shape changes; the game's remembered cursor stays for the closing.
    if (apiMode || ready()) platform().setShape(*shape);
}

void ZelCursorState::NotifyCursorDetachedFromMouse() {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return;
    if (mMouseAndCursorAssociationSet) return;
    mMouseAndCursorAssociationSet = true;
    mLastAssociateMouseAndCursor = false;
    if (shown()) platform().associateMouseAndCursor(true);
}

bool ZelCursorState::GetRealMouseLocation(ZelPoint& position) {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return false;
    if (!ready()) return false;
    uint32_t buttons = 0;
    return platform().queryPointer(position, buttons);
}

ZelCursorCall ZelCursorState::GameWarpPointer(ZelPoint position, bool relative) {
    Locked lock(*this, Locked::Game);
    if (!lock || !ready() || !mHasFocus) return ZelCursorCall::Forward;
    if (relative) {
        // Hidden, the real pointer is the game's: it is read again when the overlay opens.
        if (!shown()) return ZelCursorCall::Forward;
        mLastCursorPosition.x += position.x;
        mLastCursorPosition.y += position.y;
        return ZelCursorCall::Handled;
    }
    mLastCursorPosition = position;
    return shown() ? ZelCursorCall::Handled : ZelCursorCall::Forward;
}

ZelCursorCall ZelCursorState::GameQueryPointer(ZelPoint& position, uint32_t& buttons) {
    Locked lock(*this, Locked::Game);
    if (!lock || !shown() || !mHasFocus) return ZelCursorCall::Forward;
    position = mLastCursorPosition;
    buttons = (mLeftButtonDown ? ZelCursorPlatform::kLeftButton : 0) |
              (mRightButtonDown ? ZelCursorPlatform::kRightButton : 0);
    return ZelCursorCall::Handled;
}

ZelCursorCall ZelCursorState::GameDefineCursor(const ZelGameCursor& cursor) {
    Locked lock(*this, Locked::Game);
    if (!lock || !ready() || !mHasFocus) return ZelCursorCall::Forward;
    mLastGameCursor = cursor;
    mLastCursorCmd = 1;
    return shown() ? ZelCursorCall::Handled : ZelCursorCall::Forward;
}

ZelCursorCall ZelCursorState::GameHideCursor() {
    Locked lock(*this, Locked::Game);
    if (!lock || !shown()) return ZelCursorCall::Forward;
    ++mShowCnt;
    return ZelCursorCall::Handled;
}

ZelCursorCall ZelCursorState::GameShowCursor() {
    Locked lock(*this, Locked::Game);
    if (!lock || !shown()) return ZelCursorCall::Forward;
    if (mShowCnt > 0) --mShowCnt;
    return ZelCursorCall::Handled;
}

ZelCursorCall ZelCursorState::GameCursorIsVisible(bool& visible) {
    Locked lock(*this, Locked::Game);
    if (!lock || !shown()) return ZelCursorCall::Forward;
    mVisibilityChecked = true;
    visible = mShowCnt == 0;
    return ZelCursorCall::Handled;
}

ZelCursorCall ZelCursorState::GameGrabPointer() {
    Locked lock(*this, Locked::Game);
    return lock && shown() && mHasFocus ? ZelCursorCall::Handled : ZelCursorCall::Forward;
}

ZelCursorCall ZelCursorState::GameAssociateMouseAndCursor(bool associated) {
    Locked lock(*this, Locked::Game);
    if (!lock) return ZelCursorCall::Forward;
    mLastAssociateMouseAndCursor = associated;
    mMouseAndCursorAssociationSet = true;
    return shown() && mHasFocus ? ZelCursorCall::Handled : ZelCursorCall::Forward;
}

void ZelCursorState::GameConnectionClosed(bool heldGrab, uint64_t resourceBase, uint64_t resourceMask) {
    // Inside the game's XCloseDisplay, as its own calls: the overlay's holder of the lock may wait
    // for the server, which may wait for a grab of the closing connection.
    Locked lock(*this, Locked::Closing);
    if (!lock) return;
    if (heldGrab) mLastAssociateMouseAndCursor = true;
    const uint64_t window = mLastGameCursor.window;
    if (mLastCursorCmd == 1 && window != 0 && (window & ~resourceMask) == resourceBase) {
        mLastCursorCmd = 0;
        mLastGameCursor = {};
    }
}

ZelCursorState::Snapshot ZelCursorState::snapshot() {
    Locked lock(*this, Locked::Overlay);
    if (!lock) return {};
    return {mHasFocus,
            mZelEnabled,
            mSetupComplete,
            mVisibilityChecked,
            mInitialCursorPositionSet,
            mShowCnt,
            mShowOffset,
            mLastCursorCmd,
            mLastGameCursor,
            mLastCursorPosition,
            mLastZelCursorPosition,
            mMouseAndCursorAssociationSet,
            mLastAssociateMouseAndCursor,
            mLeftButtonDown,
            mRightButtonDown};
}

// The interposers of the preload road are the hooks: only the window system is installed here.
bool SetupCursorHooks() {
    AmbrelZel::InstallRealXlibLookup();
    ZelCursorState::instance().SetDefaultPlatform(X11CursorPlatform());
    static std::once_flag once;
    std::call_once(once, [] {
        ZelLogger::instance()->writeFormattedLog(
                "INFO", __FILE__, __LINE__, false,
                "Cursor calls are taken over through libZel's own Xlib functions and libX11's the input hooks "
                "patch: a game reaching XFixes' cursor calls or xcb's through dlsym keeps its own cursor");
    });
    return true;
}

void EnableCursorHooks(bool enable) { ZelCursorState::instance().SetupComplete(enable); }

void CleanupCursorHooks() { ZelCursorState::instance().SetupComplete(false); }

void SetZelCursor(ZelIPC::CursorType type, bool apiInUse) { ZelCursorState::instance().SetZelCursor(type, apiInUse); }

void SetCursorZelState(bool zelActive, bool immediate, bool skipLocationRestore) {
    ZelCursorState::instance().SetZelEnabled(zelActive, immediate, skipLocationRestore);
}

bool IsZelEnabled() { return ZelCursorState::instance().IsZelEnabled(); }

void SetCursorFocusState(bool focused) { ZelCursorState::instance().SetFocus(focused); }

void SetCursorWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height) {
    ZelCursorState::instance().SetWindowInfo(x, y, width, height);
}
