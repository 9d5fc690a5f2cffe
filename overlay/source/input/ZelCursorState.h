#pragma once

// The cursor while the overlay is shown: visible, free, the overlay's shape, moving with the
// mouse; meanwhile the game's own cursor calls only change a remembered state (its position moved
// by its warps, its hides and shows, its cursor, its pointer grab), which is given back when the
// overlay closes. Positions are root-window coordinates (y downward) unless said otherwise.
//
// Threads: the game's calls (the Game... methods, from the interposers) come from any of its
// threads and wait at most kGameLockWaitMs for the state's lock; when it is busy longer they
// change nothing and the caller forwards the game's call unchanged. The overlay's own calls wait
// for the lock as long as it takes: a lost show or hide would leave the cursor in the wrong hands.
// Every change is made at once through the platform, on the overlay's own connection.

#include <ZelIPC.h>

#include <mac/MacUtils.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <optional>

// The overlay's cursor shapes, X cursor font names by cursorShapeName.
enum class ZelCursorShape {
    Arrow,       // left_ptr
    Crosshair,   // crosshair
    Hand,        // hand2
    IBeam,       // xterm
    Move,        // fleur
    ResizeNESW,  // bottom_left_corner
    ResizeNS,    // sb_v_double_arrow
    ResizeNWSE,  // bottom_right_corner
    ResizeWE,    // sb_h_double_arrow
};
const char* cursorShapeName(ZelCursorShape shape);
// The shape of a cursor type of the host, none for 10 and above.
std::optional<ZelCursorShape> cursorShapeForType(uint32_t type);

// A cursor the game set: the window and the cursor id it gave (0 for its undefine).
struct ZelGameCursor {
    uint64_t window = 0;
    uint64_t cursor = 0;
    bool operator==(const ZelGameCursor&) const = default;
};

struct ZelPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ZelPoint&) const = default;
};

// The real pointer and cursor: what the cursor state needs of the window system. Never the
// game's intercepted calls (the X11 backend calls the functions behind the interposers).
class ZelCursorPlatform {
public:
    static constexpr uint32_t kLeftButton = 1, kRightButton = 2;

    virtual ~ZelCursorPlatform() = default;
    // The real pointer and its buttons (kLeftButton, kRightButton); false when it cannot be read.
    virtual bool queryPointer(ZelPoint& position, uint32_t& buttons) = 0;
    // Moves the real pointer; false when it cannot.
    virtual bool warpPointer(ZelPoint position) = 0;
    // Visibility and its show and hide, counted like the game's; canShowHide false: none of the three.
    virtual bool canShowHide() = 0;
    virtual bool cursorVisible() = 0;
    virtual bool showCursor() = 0;
    virtual void hideCursor() = 0;
    // The game's pointer grab released (true) or taken again (false).
    virtual void associateMouseAndCursor(bool associated) = 0;
    // A synthetic release of button (0 left, 1 right) at the position, for the game.
    virtual void postButtonUp(int button, ZelPoint position) = 0;
    // The overlay's shape on the game's window.
    virtual void setShape(ZelCursorShape shape) = 0;
    // The game's cursor as it is now, when it can be told; set again at closing.
    virtual std::optional<ZelGameCursor> currentGameCursor() = 0;
    virtual void setGameCursor(const ZelGameCursor& cursor) = 0;
    // The height of the screen the view's rectangle is measured on (from its bottom).
    virtual double screenHeight() = 0;
};

// What the interposer does with the game's call.
enum class ZelCursorCall {
    Forward,  // call the real function unchanged
    Handled,  // answered from the remembered state; the real function is not called
};

class ZelCursorState {
public:
    static constexpr uint32_t kGameLockWaitMs = 100;
    static constexpr int kMaxShowOffset = 10;

    explicit ZelCursorState(ZelCursorPlatform* platform = nullptr);
    // The process's one state, over the platform SetPlatform gave (none until then: no pointer).
    static ZelCursorState& instance();
    // Around a fork of the game (once the process's state is built): its lock is taken before the
    // deadline (the overlay holds it across the cursor's calls on the game's display) and given
    // back after; in the child the lock's semaphore is made anew, as a thread of the parent may
    // have held its mutex or waited on it. In a child forked without it the state is left as it
    // was: the game's calls are forwarded and the overlay's change nothing. The window's lock, a
    // leaf, is taken and given back on its own.
    static bool ForkPrepare(const timespec& deadline);
    static void ForkParent();
    static void ForkChild();
    static void ForkChildWithout();
    static void ForkLockWindow();
    static void ForkUnlockWindow();
    void SetPlatform(ZelCursorPlatform* platform);
    // The platform unless one was given already (the tests give theirs before the set-up).
    void SetDefaultPlatform(ZelCursorPlatform& platform);

    // The overlay's calls.
    void SetupComplete(bool complete);
    bool IsSetupComplete();
    void SetFocus(bool focused);
    // The game's view as the frame context gives it: its corner measured from the bottom-left of
    // the screen, y upward.
    void SetWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height);
    void GetWindowInfo(double& x, double& y, double& width, double& height);
    void SetZelEnabled(bool shown, bool immediate, bool skipLocationRestore);
    bool IsZelEnabled();
    void SetZelCursor(uint32_t type, bool apiMode);
    // The input tap found the real pointer fixed while the mouse moved: the game detached them.
    void NotifyCursorDetachedFromMouse();
    bool GetRealMouseLocation(ZelPoint& position);

    // The game's calls, through the interposers.
    // XWarpPointer: to position, or by it when relative.
    ZelCursorCall GameWarpPointer(ZelPoint position, bool relative);
    // XQueryPointer: the remembered position and the buttons held when the overlay opened.
    ZelCursorCall GameQueryPointer(ZelPoint& position, uint32_t& buttons);
    // XDefineCursor and XUndefineCursor (cursor 0).
    ZelCursorCall GameDefineCursor(const ZelGameCursor& cursor);
    // XFixesHideCursor, XFixesShowCursor.
    ZelCursorCall GameHideCursor();
    ZelCursorCall GameShowCursor();
    ZelCursorCall GameCursorIsVisible(bool& visible);
    // XGrabPointer, before it is sent: Handled while the overlay is shown (it judges the grab and
    // nothing is sent). Changes nothing: the caller tells GameAssociateMouseAndCursor what the game
    // holds once that is known.
    ZelCursorCall GameGrabPointer();
    // The game holds no pointer grab (true: its XUngrabPointer, a grab refused) or one (false: one
    // granted, or judged while shown), as the interposers know once the call is made.
    ZelCursorCall GameAssociateMouseAndCursor(bool associated);
    // A connection of the game's closed (its windows' ids are the base's bits under the mask): the
    // pointer grab it held (heldGrab) ends with it, as does the cursor it gave one of its windows,
    // which the closing would set again (a later connection may be given the same ids). Waits for
    // the lock as the game's calls do.
    void GameConnectionClosed(bool heldGrab, uint64_t resourceBase, uint64_t resourceMask);

    // Every field, read under the lock.
    struct Snapshot {
        bool hasFocus, zelEnabled, setupComplete, visibilityChecked, initialCursorPositionSet;
        int32_t showCnt, showOffset;
        int32_t lastCursorCmd;
        ZelGameCursor lastGameCursor;
        ZelPoint lastCursorPosition, lastZelCursorPosition;
        bool mouseAndCursorAssociationSet, lastAssociateMouseAndCursor;
        bool leftButtonDown, rightButtonDown;
    };
    Snapshot snapshot();

    // Holds the state's lock for its scope, as every operation does (the tests hold it from a
    // thread of their own).
    class Hold {
    public:
        explicit Hold(ZelCursorState& state) : mState(state) { mState.mLock.Wait(); }
        ~Hold() { mState.mLock.Signal(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        ZelCursorState& mState;
    };

private:
    class Locked;
    ZelCursorPlatform& platform() { return *mPlatform; }
    bool ready() const { return mSetupComplete; }
    bool shown() const { return mSetupComplete && mZelEnabled; }
    void EnableZel(bool skip);
    void DisableZel(bool skip);

    Ambrel::Mac::Semaphore mLock{1};
    std::atomic<std::thread::id> mHolder{};  // the thread holding mLock through Locked
    // All below guarded by mLock.
    ZelCursorPlatform* mPlatform;
    bool mHasFocus = false;
    bool mZelEnabled = false;
    bool mSetupComplete = false;
    bool mVisibilityChecked = false;
    bool mInitialCursorPositionSet = false;
    int32_t mShowCnt = 0;
    int32_t mShowOffset = 0;
    int32_t mLastCursorCmd = 0;  // 0 none, 1 a cursor set
    ZelGameCursor mLastGameCursor;
    ZelPoint mLastCursorPosition;
    ZelPoint mLastZelCursorPosition;
    bool mMouseAndCursorAssociationSet = false;
    bool mLastAssociateMouseAndCursor = true;
    bool mLeftButtonDown = false;
    bool mRightButtonDown = false;

    std::mutex mWndRectMutex;
    double mWndRect[4] = {};  // x, y, width, height; guarded by mWndRectMutex
};

// The C functions of the application and the frame context, on the process's state.
bool SetupCursorHooks();
void EnableCursorHooks(bool enable);
void CleanupCursorHooks();
void SetZelCursor(ZelIPC::CursorType type, bool apiInUse);
void SetCursorZelState(bool zelActive, bool immediate, bool skipLocationRestore);
bool IsZelEnabled();
void SetCursorFocusState(bool focused);
void SetCursorWindowInfo(int32_t x, int32_t y, int32_t width, int32_t height);
