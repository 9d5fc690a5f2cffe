#include <input/ZelXCursor.h>

#include <view/ZelViewTracking.h>

#include <vel/platform/x11/X11Input.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

namespace x11 = vel::platform::x11;

class X11Cursor final : public ZelCursorPlatform {
public:
    bool queryPointer(ZelPoint& position, uint32_t& buttons) override {
        int x = 0, y = 0;
        unsigned mask = 0;
        if (!x11::queryPointer(x, y, mask)) return false;
        position = {double(x), double(y)};
        buttons = ((mask & Button1Mask) != 0 ? kLeftButton : 0) | ((mask & Button3Mask) != 0 ? kRightButton : 0);
        return true;
    }
    bool warpPointer(ZelPoint position) override {
        return x11::warpPointer(static_cast<int>(position.x), static_cast<int>(position.y));
    }
    bool canShowHide() override {
        std::lock_guard lock(mMutex);
        return mHideDisplay != nullptr;
    }
    bool cursorVisible() override {
        std::lock_guard lock(mMutex);
        return mHides == 0;
    }
    bool showCursor() override {
        std::lock_guard lock(mMutex);
        if (mHideDisplay == nullptr || mHides == 0) return false;
        x11::showCursorOn(mHideDisplay, mHideWindow);
        --mHides;
        return true;
    }
    void hideCursor() override {
        std::lock_guard lock(mMutex);
        if (mHideDisplay == nullptr) return;
        x11::hideCursorOn(mHideDisplay, mHideWindow);
        ++mHides;
    }
    void associateMouseAndCursor(bool associated) override {
        std::lock_guard lock(mMutex);
        if (mGrabDisplay == nullptr) return;
        if (associated) {
            x11::ungrabPointerOn(mGrabDisplay);
        } else {
            x11::grabPointerOn(mGrabDisplay, mGrab);
        }
    }
    void postButtonUp(int button, ZelPoint position) override {
        // Synthetic, for the game's window: an XTest release of a button its device does not
        // hold is dropped by the server.
        x11::sendButtonRelease(mainWindow(), button == 0 ? 1 : 3, static_cast<int>(position.x),
                               static_cast<int>(position.y));
    }
    void setShape(ZelCursorShape shape) override {
        std::lock_guard lock(mMutex);
        const unsigned long main = mainWindow();
        if (main != 0) shapeLocked(main, shape);
        // A window the shape cannot be set on is gone (or never takes it): its record goes, so
        // the records are those of the game's live windows.
        std::erase_if(mCursors, [&](const ZelGameCursor& game) {
            return !shapeLocked(game.window, shape) && game.window != main;
        });
    }
    std::optional<ZelGameCursor> currentGameCursor() override {
        const unsigned long main = mainWindow();
        if (main == 0) return std::nullopt;
        std::lock_guard lock(mMutex);
        return ZelGameCursor{main, gameCursorLocked(main)};
    }
    void setGameCursor(const ZelGameCursor& cursor) override {
        std::lock_guard lock(mMutex);
        // Every window the overlay shaped gets the game's cursor back, or none.
        for (const unsigned long shaped : mShaped) {
            if (shaped != cursor.window) x11::defineWindowCursor(shaped, gameCursorLocked(shaped));
        }
        mShaped.clear();
        if (cursor.window != 0) x11::defineWindowCursor(cursor.window, cursor.cursor);
    }
    double screenHeight() override { return x11::screenHeight(); }

    void gameHid(Display* display, Window window) {
        std::lock_guard lock(mMutex);
        if (display != mHideDisplay) mHides = 0;
        mHideDisplay = display;
        mHideWindow = window;
        ++mHides;
    }
    void gameShowed(Display* display) {
        std::lock_guard lock(mMutex);
        if (display == mHideDisplay && mHides > 0) --mHides;
    }
    void gameDefined(Window window, Cursor cursor) {
        std::lock_guard lock(mMutex);
        for (ZelGameCursor& game : mCursors) {
            if (game.window == window) {
                game.cursor = cursor;
                return;
            }
        }
        mCursors.push_back({window, cursor});
    }
    void gameGrabbed(Display* display, const x11::PointerGrab& grab) {
        std::lock_guard lock(mMutex);
        mGrabDisplay = display;
        mGrab = grab;
    }
    void gameUngrabbed() {
        std::lock_guard lock(mMutex);
        mGrabDisplay = nullptr;
    }

private:
    static unsigned long mainWindow() { return reinterpret_cast<uintptr_t>(GetMainZelWindow()); }

    uint64_t gameCursorLocked(unsigned long window) const {
        for (const ZelGameCursor& game : mCursors) {
            if (game.window == window) return game.cursor;
        }
        return 0;
    }
    // False when the window did not take the shape.
    bool shapeLocked(unsigned long window, ZelCursorShape shape) {
        if (!x11::defineShapeCursor(window, cursorShapeName(shape))) return false;
        if (std::find(mShaped.begin(), mShaped.end(), window) == mShaped.end()) mShaped.push_back(window);
        return true;
    }

    std::mutex mMutex;
    // All below guarded by mMutex.
    Display* mHideDisplay = nullptr;  // the game's connection that hid the cursor
    Window mHideWindow = 0;
    int mHides = 0;                   // its hides less its shows, as the server counts them
    Display* mGrabDisplay = nullptr;  // the game's connection holding a pointer grab
    x11::PointerGrab mGrab;
    std::vector<ZelGameCursor> mCursors;  // each window the game gave a cursor, once
    std::vector<unsigned long> mShaped;   // the windows shaped since the game's cursor was set again
};

X11Cursor& cursor() {
    static X11Cursor* const instance = new X11Cursor;  // the interposers use it until the process ends
    return *instance;
}

}  // namespace

ZelCursorPlatform& X11CursorPlatform() { return cursor(); }

void XCursorGameHid(Display* display, Window window) { cursor().gameHid(display, window); }

void XCursorGameShowed(Display* display, Window) { cursor().gameShowed(display); }

void XCursorGameDefined(Window window, Cursor id) { cursor().gameDefined(window, id); }

void XCursorGameGrabbed(Display* display, Window window, bool ownerEvents, unsigned eventMask, int pointerMode,
                        int keyboardMode, Window confineTo, Cursor id) {
    x11::PointerGrab grab;
    grab.window = window;
    grab.ownerEvents = ownerEvents;
    grab.eventMask = eventMask;
    grab.pointerMode = pointerMode;
    grab.keyboardMode = keyboardMode;
    grab.confineTo = confineTo;
    grab.cursor = id;
    cursor().gameGrabbed(display, grab);
}

void XCursorGameUngrabbed() { cursor().gameUngrabbed(); }

ZelPoint XCursorWarpTarget(Window destination, int x, int y, bool& relative) {
    relative = destination == None;
    if (relative) return {double(x), double(y)};
    int left = 0, top = 0;
    if (!x11::windowOrigin(destination, left, top)) return {double(x), double(y)};
    return {double(left + x), double(top + y)};
}
