#include <input/ZelXCursor.h>
#include <input/ZelXDisplays.h>
#include <input/ZelXEventTap.h>

#include <common/LoadedSymbol.h>
#include <common/ZelFork.h>
#include <view/ZelViewTracking.h>

#include <vel/platform/x11/X11Display.h>
#include <vel/platform/x11/X11Input.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

namespace x11 = vel::platform::x11;

// Whether every one of the windows is viewable (mapped, and each of its ancestors; one that is
// gone is not), asked on the game's own connection in one round trip through its xcb connection,
// whose errors come back with the replies (never to the game's handler), and the number of the
// first request that asked (its events numbered from it on came after the server looked). False
// where the process has no xcb under its Xlib (nothing asked).
bool viewableOnConnection(Display* display, const std::vector<unsigned long>& windows, bool& viewable,
                          unsigned long& serial) {
    using ConnectionOf = xcb_connection_t* (*)(Display*);
    using Ask = xcb_get_window_attributes_cookie_t (*)(xcb_connection_t*, xcb_window_t);
    using Answer = xcb_get_window_attributes_reply_t* (*)(xcb_connection_t*, xcb_get_window_attributes_cookie_t,
                                                          xcb_generic_error_t**);
    // Looked up until found (the game may load libX11-xcb later, with its GL library).
    static std::atomic<void*> found[3];
    constexpr const char* kLibraries[3] = {"libX11-xcb.so.1", "libxcb.so.1", "libxcb.so.1"};
    constexpr const char* kNames[3] = {"XGetXCBConnection", "xcb_get_window_attributes",
                                       "xcb_get_window_attributes_reply"};
    for (size_t i = 0; i < 3; ++i) {
        if (found[i].load(std::memory_order_acquire) == nullptr)
            found[i].store(AmbrelZel::LoadedSymbol(kLibraries[i], kNames[i]), std::memory_order_release);
    }
    const auto connectionOf = reinterpret_cast<ConnectionOf>(found[0].load(std::memory_order_acquire));
    const auto ask = reinterpret_cast<Ask>(found[1].load(std::memory_order_acquire));
    const auto answer = reinterpret_cast<Answer>(found[2].load(std::memory_order_acquire));
    xcb_connection_t* connection = connectionOf != nullptr ? connectionOf(display) : nullptr;
    if (connection == nullptr || ask == nullptr || answer == nullptr || windows.empty()) return false;
    // xcb numbers its requests in 32 bits, Xlib in the connection's whole count, which the next
    // request's number (at most the one the first ask takes) gives the high bits of.
    const uint64_t before = XNextRequest(display);
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const unsigned long window : windows) cookies.push_back(ask(connection, static_cast<xcb_window_t>(window)));
    uint64_t first = (before & ~uint64_t(0xffffffff)) | cookies.front().sequence;
    if (first < before) first += uint64_t(1) << 32;
    serial = static_cast<unsigned long>(first);
    viewable = true;
    for (const auto& cookie : cookies) {
        xcb_generic_error_t* error = nullptr;
        xcb_get_window_attributes_reply_t* reply = answer(connection, cookie, &error);
        if (reply == nullptr || reply->map_state != XCB_MAP_STATE_VIEWABLE) viewable = false;
        std::free(reply);
        std::free(error);
    }
    return true;
}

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
    // The calls on the game's display are made with the lock given back: a game thread holding
    // that display's user lock may wait for it in a cursor call of its own (the count is changed
    // first, as the server will count the call). The display is marked in use meanwhile: its
    // close waits for the call (the cursor state makes one at a time).
    bool showCursor() override {
        Display* display = nullptr;
        Window window = 0;
        {
            std::lock_guard lock(mMutex);
            if (mHideDisplay == nullptr || mHides == 0) return false;
            display = use(mHideDisplay);
            window = mHideWindow;
            --mHides;
        }
        x11::showCursorOn(display, window);
        used();
        return true;
    }
    void hideCursor() override {
        Display* display = nullptr;
        Window window = 0;
        {
            std::lock_guard lock(mMutex);
            if (mHideDisplay == nullptr) return;
            display = use(mHideDisplay);
            window = mHideWindow;
            ++mHides;
        }
        x11::hideCursorOn(display, window);
        used();
    }
    void associateMouseAndCursor(bool associated) override {
        Display* display = nullptr;
        x11::PointerGrab grab;
        {
            std::lock_guard lock(mMutex);
            if (mGrabDisplay == nullptr) return;
            display = use(mGrabDisplay);
            grab = mGrab;
        }
        if (associated) {
            x11::ungrabPointerOn(display);
        } else {
            replayGrab(display, grab);
        }
        used();
    }
    void postButtonUp(int button, ZelPoint position) override {
        // Synthetic, for the game's window: an XTest release of a button its device does not
        // hold is dropped by the server.
        x11::sendButtonRelease(mainWindow(), button == 0 ? 1 : 3, static_cast<int>(position.x),
                               static_cast<int>(position.y));
    }
    // The round trips on the overlay's connection are made with the lock given back too: they may
    // wait for another client's server grab.
    void setShape(ZelCursorShape shape) override {
        const unsigned long main = mainWindow();
        std::vector<unsigned long> windows, refused;
        {
            std::lock_guard lock(mMutex);
            windows.reserve(mCursors.size() + 1);
            if (main != 0) windows.push_back(main);
            for (const auto& [window, game] : mCursors) {
                if (window != main) windows.push_back(window);
            }
        }
        // One round trip for all, however many windows the game gave a cursor.
        if (!x11::defineShapeCursors(windows, cursorShapeName(shape), refused)) return;
        std::lock_guard lock(mMutex);
        // A window the shape cannot be set on is gone (or never takes it): its record goes, so
        // the records are those of the game's live windows.
        for (const unsigned long window : refused) {
            if (window != main) eraseRecord(window);
        }
        const std::unordered_set<unsigned long> gone(refused.begin(), refused.end());
        for (const unsigned long window : windows) {
            if (gone.count(window) == 0) mShaped.insert(window);
        }
    }
    std::optional<ZelGameCursor> currentGameCursor() override {
        const unsigned long main = mainWindow();
        if (main == 0) return std::nullopt;
        std::lock_guard lock(mMutex);
        return ZelGameCursor{main, gameCursorLocked(main)};
    }
    void setGameCursor(const ZelGameCursor& cursor) override {
        // Every window the overlay shaped gets the game's cursor back, or none, in one round trip.
        // The window's cursor as the game last set it (the state's record may be older: the
        // game's later calls on the window change the records here whatever the focus was).
        std::vector<unsigned long> windows;
        {
            std::lock_guard lock(mMutex);
            windows.reserve(mShaped.size() + 1);
            for (const unsigned long shaped : mShaped) {
                if (shaped != cursor.window) windows.push_back(shaped);
            }
            mShaped.clear();
        }
        if (cursor.window != 0) windows.push_back(cursor.window);
        // Each cursor as the records have it when the request goes, held from its free until the
        // request is made (the game's other threads may change and free it meanwhile); a window
        // the game gave another cursor since is set again, a few rounds at most.
        std::vector<unsigned long> sent(windows.size(), 0);
        std::vector<std::pair<unsigned long, unsigned long>> cursors;
        std::vector<Display*> owners;
        for (int round = 0; round < kReplayRounds; ++round) {
            cursors.clear();
            owners.clear();
            {
                std::lock_guard lock(mMutex);
                for (size_t i = 0; i < windows.size(); ++i) {
                    const auto found = mCursors.find(windows[i]);
                    const unsigned long now = found != mCursors.end() ? found->second.cursor : 0;
                    if (round > 0 && now == sent[i]) continue;
                    sent[i] = now;
                    cursors.emplace_back(windows[i], now);
                    owners.push_back(found != mCursors.end() ? found->second.display : nullptr);
                    pinLocked(owners.back(), now);
                }
            }
            if (cursors.empty()) return;
            x11::defineWindowCursors(cursors);
            std::lock_guard lock(mMutex);
            for (size_t i = 0; i < cursors.size(); ++i) unpinLocked(owners[i], cursors[i].second);
        }
    }
    double screenHeight() override { return x11::screenHeight(); }

    void gameHid(Display* display, Window window) {
        // Kept only while its close is seen (the display's close hook, added outside every lock).
        if (!AmbrelZel::WatchGameDisplay(display)) return;
        std::lock_guard lock(mMutex);
        if (display != mHideDisplay) mHides = 0;
        mHideDisplay = display;
        // The server keeps the hide per client and screen, the window only naming the screen: the
        // root of a display's one screen names it too, and outlives the game's window (a show on
        // a window that is gone is an error on the game's connection).
        mHideWindow = ScreenCount(display) == 1 ? DefaultRootWindow(display) : window;
        ++mHides;
    }
    void gameShowed(Display* display) {
        std::lock_guard lock(mMutex);
        if (display == mHideDisplay && mHides > 0) --mHides;
    }
    void gameDefined(Display* display, Window window, Cursor cursor) {
        std::lock_guard lock(mMutex);
        GameCursor& record = mCursors[window];
        dropUse(record.display, record.cursor);
        record = {cursor, display, ++mDefines};
        addUse(display, cursor);
    }
    // The game unmaps or destroys the window (before the real call): the grab on it or confined to
    // it ends, and one in flight; a destroyed window's records go with it, without a request (the
    // frame's prune finds the windows gone otherwise). The grabs recorded so far, for gameEnded.
    uint64_t gameEnding(Window window, bool destroyed) {
        std::lock_guard lock(mMutex);
        if (destroyed) {
            eraseRecord(window);
            mShaped.erase(window);
        }
        endGrabOnLocked(window);
        endInFlightLocked(nullptr, window);
        return mGrabRecords;
    }
    // After the real call: a grab recorded meanwhile, or still in flight, went while the request did
    // (which the server took first is not known: either way the game holds none).
    void gameEnded(Window window, uint64_t ending) {
        std::lock_guard lock(mMutex);
        if (mGrabRecords != ending) endGrabOnLocked(window);
        endInFlightLocked(nullptr, window);
    }
    // At a frame, never inside a game's call (which may come inside its own server grab, where the
    // overlay's round trip would wait for ever): when the records have doubled since the last
    // prune, those of windows the server no longer has go, in one round trip on the overlay's own
    // connection. The game's last calls may be still in its connection's buffer, the window's
    // making among them (on the server it would not be there yet): they wait for the next.
    void pruneAtFrame() {
        std::vector<unsigned long> asked;
        uint64_t checkedUpTo = 0;
        {
            std::lock_guard lock(mMutex);
            if (mPruning || mCursors.size() < std::max(kFirstPrune, 2 * mKeptAtPrune)) return;
            mPruning = true;
            checkedUpTo = mDefines - std::min<uint64_t>(mDefines, kRecentDefines);
            asked.reserve(mCursors.size());
            for (const auto& [known, game] : mCursors) {
                if (game.defined <= checkedUpTo) asked.push_back(known);
            }
        }
        // Without the lock, which the game's cursor calls take.
        std::vector<unsigned long> gone;
        x11::goneWindows(asked, gone);
        std::lock_guard lock(mMutex);
        for (const unsigned long window : gone) {
            const auto found = mCursors.find(window);
            if (found != mCursors.end() && found->second.defined <= checkedUpTo) {
                dropUse(found->second.display, found->second.cursor);
                mCursors.erase(found);
            }
        }
        mKeptAtPrune = mCursors.size();
        mPruning = false;
    }
    // The game's connection closes: nothing kept of it stays (its windows go with it on the
    // server; a later connection may be given the same address and resource range). A call of
    // the overlay's on it still running is waited for.
    void displayClosed(Display* display) {
        bool heldGrab = false;
        {
            std::unique_lock lock(mMutex);
            if (display == mHideDisplay) {
                mHideDisplay = nullptr;
                mHideWindow = 0;
                mHides = 0;
            }
            if (display == mGrabDisplay) {
                endGrabLocked();
                heldGrab = true;
            }
            std::erase_if(mCursors, [&](const auto& entry) {
                if (entry.second.display != display && !AmbrelZel::MadeBy(display, entry.first)) return false;
                dropUse(entry.second.display, entry.second.cursor);
                return true;
            });
            std::erase_if(mShaped, [&](unsigned long window) { return AmbrelZel::MadeBy(display, window); });
            // Not when this thread makes that call: an X error inside it may end the game, whose
            // exit closes the display (an atexit clean-up); the call never returns to be waited for.
            mIdle.wait(lock, [&] { return mInUse != display || mInUseBy == std::this_thread::get_id(); });
            std::erase_if(mDeferredFrees, [&](const auto& entry) { return entry.first.display == display; });
        }
        unsigned long base = 0, mask = 0;
        AmbrelZel::ResourceRange(display, base, mask);
        ZelCursorState::instance().GameConnectionClosed(heldGrab, base, mask);
    }
    size_t gameCursorRecords() {
        std::lock_guard lock(mMutex);
        return mCursors.size();
    }
    uint64_t gameGrabbing(Display* display, Window window, Window confineTo, unsigned long serial) {
        std::lock_guard lock(mMutex);
        mInFlight.push_back({++mInFlightIds, display, window, confineTo, serial, false});
        return mInFlightIds;
    }
    void gameGrabbed(Display* display, const x11::PointerGrab& grab, int status, unsigned long serial,
                     uint64_t grabbing, uint64_t judged) {
        // Kept only while its close is seen (the display's close hook, added outside every lock).
        const bool watched = status == GrabSuccess && AmbrelZel::WatchGameDisplay(display);
        std::lock_guard lock(mMutex);
        const bool ended = landedLocked(grabbing);
        if (status == GrabSuccess) {
            // Granted and ended while in flight: the connection holds no grab now.
            if (ended && display == mGrabDisplay) endGrabLocked();
            if (!ended && watched) recordGrabLocked(display, grab, serial);
            return;
        }
        // Another client holds the pointer, so this one holds none; the server's other refusals
        // leave the client's active grab as it was, but for a grab only judged, which it never had.
        if (display == mGrabDisplay && (status == AlreadyGrabbed || (judged != 0 && judged == mGrabRecords)))
            endGrabLocked();
    }
    int gameGrabJudged(Display* display, const x11::PointerGrab& grab, uint64_t& record) {
        record = 0;
        if (!AmbrelZel::WatchGameDisplay(display)) return GrabSuccess;
        {
            std::lock_guard lock(mMutex);
            if (mGrabDisplay != nullptr && mGrabDisplay != display) return AlreadyGrabbed;
        }
        // The server's view of its windows, on the game's own connection: the connection's events
        // numbered from the look on came after it.
        const uint64_t grabbing = gameGrabbing(display, grab.window, grab.confineTo, XNextRequest(display));
        bool viewable = true;
        unsigned long serial = 0;
        if (!viewableOnConnection(display, grabWindows(grab), viewable, serial)) serial = XNextRequest(display);
        std::lock_guard lock(mMutex);
        const bool ended = landedLocked(grabbing);
        if (mGrabDisplay != nullptr && mGrabDisplay != display) return AlreadyGrabbed;
        if (!viewable) return GrabNotViewable;
        // Ended while judged: granted, and ended since.
        if (ended) {
            if (display == mGrabDisplay) endGrabLocked();
            return GrabSuccess;
        }
        recordGrabLocked(display, grab, serial);
        record = mGrabRecords;
        return GrabSuccess;
    }
    // XUngrabPointer on that connection: its grab ends, and one in flight. The grabs recorded so
    // far, for gameUngrabSent.
    uint64_t gameUngrabbed(Display* display) {
        std::lock_guard lock(mMutex);
        if (display == mGrabDisplay) endGrabLocked();
        endInFlightLocked(display, 0);
        return mGrabRecords;
    }
    void gameUngrabSent(Display* display, uint64_t ungrabbing) {
        std::lock_guard lock(mMutex);
        if (display == mGrabDisplay && mGrabRecords != ungrabbing) endGrabLocked();
        endInFlightLocked(display, 0);
    }
    bool holdsGrab() {
        std::lock_guard lock(mMutex);
        return mGrabDisplay != nullptr;
    }
    // A window was unmapped or destroyed, as an event on the connection on (the game's, or the
    // overlay's own) tells: the grab on it or confined to it ended then, where the event came
    // after the grab. An event carries the number of its connection's last request the server
    // had taken: on the grab's own connection that orders it after the grab's request, on the
    // overlay's after the frame's look at the grab (ordered); on another connection nothing
    // orders it, and the closing's look decides.
    void gameWindowUnmapped(Display* on, Window window, unsigned long serial) {
        std::lock_guard lock(mMutex);
        for (InFlight& grab : mInFlight) {
            if (grab.display == on && (window == grab.window || window == grab.confineTo) && serial >= grab.serial)
                grab.ended = true;
        }
        if (mGrabDisplay == nullptr || (window != mGrab.window && window != mGrab.confineTo)) return;
        const bool after = on == mGrabDisplay
                                   ? serial >= mGrabSerial
                                   : on == x11::DisplayLock::opened() && mGrabOrdered && serial >= mGrabOrderedAt;
        if (after) endGrabLocked();
    }
    // At a frame: a grab recorded since the last is looked at on the overlay's connection (one
    // round trip). Its windows not viewable now, the server ended it; viewable, that connection's
    // events from the look on came after the grab.
    void orderGrabAtFrame() {
        std::vector<unsigned long> windows;
        uint64_t record = 0;
        {
            std::lock_guard lock(mMutex);
            if (mGrabDisplay == nullptr || mGrabOrdered) return;
            windows = grabWindows(mGrab);
            record = mGrabRecords;
        }
        bool viewable = false;
        unsigned long serial = 0;
        if (!x11::windowsViewable(windows, viewable, serial)) return;
        std::lock_guard lock(mMutex);
        if (mGrabDisplay == nullptr || mGrabRecords != record) return;
        if (!viewable) {
            endGrabLocked();
            return;
        }
        mGrabOrdered = true;
        mGrabOrderedAt = serial;
    }
    // XChangeActivePointerGrab: the grab the game holds on that connection takes the new mask and
    // cursor (the server ignores the call where the client holds no active grab).
    void gameGrabChanged(Display* display, unsigned eventMask, Cursor cursor) {
        std::lock_guard lock(mMutex);
        if (display != mGrabDisplay) return;
        dropUse(display, mGrab.cursor);
        mGrab.eventMask = eventMask;
        mGrab.cursor = cursor;
        addUse(display, cursor);
    }
    // The game frees a cursor that its recorded grab or one of its windows uses: the server keeps
    // the cursor as long as they do, but once the id is freed nothing can name it again, and the
    // closing sets the game's cursors and grab again by their ids. So the free is held back (no
    // request now) until no record uses the cursor; true when it is.
    bool gameFreeing(Display* display, Cursor cursor) {
        if (cursor == 0) return false;
        {
            std::lock_guard lock(mMutex);
            if (!usedLocked(display, cursor)) return false;
        }
        // Held back only while the display's close is seen (which ends them with the client's).
        if (!AmbrelZel::WatchGameDisplay(display)) return false;
        std::lock_guard lock(mMutex);
        size_t uses = mGrabDisplay == display && mGrab.cursor == cursor ? 1 : 0;
        for (const auto& [window, game] : mCursors) uses += game.display == display && game.cursor == cursor ? 1 : 0;
        const auto pinned = mPinned.find({display, cursor});
        if (pinned != mPinned.end()) uses += pinned->second;
        if (uses == 0) return false;
        mDeferredFrees[{display, cursor}] = {uses, ++mHolds};
        boundHeldFreesLocked(display);
        return true;
    }
    // The frees held back on this connection whose cursors no record uses any more: the caller
    // sends them, in a call of the game's on that connection.
    std::vector<Cursor> freeable(Display* display) {
        std::vector<Cursor> ready;
        std::lock_guard lock(mMutex);
        if (mDeferredFrees.empty()) return ready;
        for (auto entry = mDeferredFrees.begin(); entry != mDeferredFrees.end();) {
            if (entry->first.display == display && entry->second.uses == 0) {
                ready.push_back(entry->first.cursor);
                entry = mDeferredFrees.erase(entry);
            } else {
                ++entry;
            }
        }
        return ready;
    }
    size_t deferredFrees() {
        std::lock_guard lock(mMutex);
        return mDeferredFrees.size();
    }
    // Around a fork of the game: taken before, given back after in both processes.
    void forkLock() { mMutex.lock(); }
    void forkUnlock() { mMutex.unlock(); }
    // In the child no other thread runs: a call the parent had in flight never ends there, and
    // a close waiting for it waits for nothing.
    void forkChild() {
        mInUse = nullptr;
        mInUseBy = {};
        for (const auto& [pinned, count] : mPinned) {
            for (size_t i = 0; i < count; ++i) dropUse(pinned.display, pinned.cursor);
        }
        mPinned.clear();
        // The calls that had them in flight run in the parent only.
        mInFlight.clear();
        new (&mIdle) std::condition_variable;
        mMutex.unlock();
    }

private:
    static unsigned long mainWindow() { return reinterpret_cast<uintptr_t>(GetMainZelWindow()); }

    static std::vector<unsigned long> grabWindows(const x11::PointerGrab& grab) {
        std::vector<unsigned long> windows{grab.window};
        if (grab.confineTo != 0 && grab.confineTo != grab.window) windows.push_back(grab.confineTo);
        return windows;
    }
    // The grab's window and the one it confines to are viewable, as the overlay's own connection
    // finds them (with the number of the request that asked); without X they are taken to be.
    static bool grabWindowsViewable(const x11::PointerGrab& grab, unsigned long& serial) {
        bool viewable = false;
        return !x11::windowsViewable(grabWindows(grab), viewable, serial) || viewable;
    }
    static bool sameGrab(const x11::PointerGrab& a, const x11::PointerGrab& b) {
        return a.window == b.window && a.ownerEvents == b.ownerEvents && a.eventMask == b.eventMask &&
               a.pointerMode == b.pointerMode && a.keyboardMode == b.keyboardMode && a.confineTo == b.confineTo &&
               a.cursor == b.cursor;
    }
    // The closing makes the game's grab again as the record has it when the request goes (another
    // thread of the game may change or end it, and free its cursor, meanwhile): its cursor is held
    // from its free until the request is made, a change seen after it is made again, and a grab
    // the game ended meanwhile is ended, a few rounds at most. No lock is held across the calls.
    // The overlay's connection looks first: a window not viewable ended the game's grab (a grab
    // made on a window that is gone would be an error on the game's connection), and one the
    // server refuses now (another client took the pointer meanwhile) is no longer the game's.
    void replayGrab(Display* display, x11::PointerGrab checked) {
        unsigned long checkedAt = 0;
        bool there = grabWindowsViewable(checked, checkedAt);
        bool grabbed = false;
        x11::PointerGrab last;
        for (int round = 0; round < kReplayRounds; ++round) {
            enum { Done, Check, Grab, Ungrab } step = Done;
            x11::PointerGrab now;
            uint64_t record = 0;
            {
                std::lock_guard lock(mMutex);
                const bool held = mGrabDisplay == display;
                if (held) now = mGrab;
                if (!held) {
                    step = grabbed ? Ungrab : Done;
                } else if (now.window != checked.window || now.confineTo != checked.confineTo) {
                    step = Check;
                } else if (!there) {
                    endGrabLocked();
                    step = grabbed ? Ungrab : Done;
                } else if (!grabbed || !sameGrab(now, last)) {
                    pinLocked(display, now.cursor);
                    record = mGrabRecords;
                    step = Grab;
                }
            }
            if (step == Check) {
                checked = now;
                there = grabWindowsViewable(checked, checkedAt);
                continue;
            }
            if (step == Ungrab) x11::ungrabPointerOn(display);
            if (step != Grab) return;
            unsigned long serial = 0;
            const int status = x11::grabPointerOn(display, now, &serial);
            // The look before came before the grab: the overlay connection's events are ordered
            // after it from a look that follows its answer (here, not at a frame).
            bool viewable = false;
            unsigned long lookedAt = 0;
            const bool looked = status == GrabSuccess && x11::windowsViewable(grabWindows(now), viewable, lookedAt);
            const bool endedSince = looked && !viewable;
            {
                std::lock_guard lock(mMutex);
                unpinLocked(display, now.cursor);
                // The grab made again is the one the game holds from now: its window's events are
                // ordered after it.
                if (mGrabDisplay == display && mGrabRecords == record) {
                    if (status == GrabSuccess && endedSince) {
                        // Ended by the server since (nothing to ungrab).
                        endGrabLocked();
                    } else if (status == GrabSuccess) {
                        mGrabSerial = serial;
                        mGrabOrdered = looked;
                        mGrabOrderedAt = lookedAt;
                    } else {
                        endGrabLocked();
                    }
                }
            }
            if (status != GrabSuccess || endedSince) continue;
            grabbed = true;
            last = now;
        }
    }
    // Under mMutex: the display an overlay's call is made on, until used().
    Display* use(Display* display) {
        mInUse = display;
        mInUseBy = std::this_thread::get_id();
        return display;
    }
    void used() {
        {
            std::lock_guard lock(mMutex);
            mInUse = nullptr;
            mInUseBy = {};
        }
        mIdle.notify_all();
    }

    // The uses of the cursors whose frees are held back, as the records change (under mMutex).
    void dropUse(Display* display, Cursor cursor) {
        if (cursor == 0 || mDeferredFrees.empty()) return;
        const auto found = mDeferredFrees.find({display, cursor});
        if (found != mDeferredFrees.end() && found->second.uses > 0) --found->second.uses;
    }
    void addUse(Display* display, Cursor cursor) {
        if (cursor == 0 || mDeferredFrees.empty()) return;
        const auto found = mDeferredFrees.find({display, cursor});
        if (found != mDeferredFrees.end()) ++found->second.uses;
    }
    // A cursor an overlay's request is about to name counts as used until the request is made.
    void pinLocked(Display* display, Cursor cursor) {
        if (cursor == 0) return;
        ++mPinned[{display, cursor}];
        addUse(display, cursor);
    }
    void unpinLocked(Display* display, Cursor cursor) {
        const auto found = mPinned.find({display, cursor});
        if (found == mPinned.end()) return;
        if (--found->second == 0) mPinned.erase(found);
        dropUse(display, cursor);
    }
    bool usedLocked(Display* display, Cursor cursor) const {
        if (mGrabDisplay == display && mGrab.cursor == cursor) return true;
        if (mPinned.count({display, cursor}) != 0) return true;
        return std::any_of(mCursors.begin(), mCursors.end(), [&](const auto& entry) {
            return entry.second.display == display && entry.second.cursor == cursor;
        });
    }
    void eraseRecord(Window window) {
        const auto found = mCursors.find(window);
        if (found == mCursors.end()) return;
        dropUse(found->second.display, found->second.cursor);
        mCursors.erase(found);
    }
    void endGrabLocked() {
        if (mGrabDisplay != nullptr) dropUse(mGrabDisplay, mGrab.cursor);
        mGrabDisplay = nullptr;
    }
    void endGrabOnLocked(Window window) {
        if (mGrabDisplay != nullptr && (window == mGrab.window || window == mGrab.confineTo)) endGrabLocked();
    }
    // The grabs in flight on display (any, null) or on window (or confined to it; any, 0) end.
    void endInFlightLocked(Display* display, Window window) {
        for (InFlight& grab : mInFlight) {
            if ((display == nullptr || grab.display == display) &&
                (window == 0 || window == grab.window || window == grab.confineTo))
                grab.ended = true;
        }
    }
    // The grab in flight has its answer: whether it ended meanwhile.
    bool landedLocked(uint64_t id) {
        const auto found =
                std::find_if(mInFlight.begin(), mInFlight.end(), [&](const InFlight& grab) { return grab.id == id; });
        if (found == mInFlight.end()) return false;
        const bool ended = found->ended;
        mInFlight.erase(found);
        return ended;
    }
    void recordGrabLocked(Display* display, const x11::PointerGrab& grab, unsigned long serial) {
        if (mGrabDisplay != nullptr) dropUse(mGrabDisplay, mGrab.cursor);
        mGrabDisplay = display;
        mGrab = grab;
        addUse(display, grab.cursor);
        mGrabSerial = serial;
        mGrabOrdered = false;
        ++mGrabRecords;
    }

    // A connection holds kMaxDeferredFrees back at most: beyond, the oldest whose cursor only
    // window records use goes with them (its windows are most likely gone: the records of windows
    // destroyed with their parent go only at a frame's prune, and a process may draw none), sent
    // in the game's call as one no record uses. The closing gives such a window no cursor of the
    // game's (the parent's shows).
    void boundHeldFreesLocked(Display* display) {
        size_t held = 0;
        auto oldest = mDeferredFrees.end();
        for (auto entry = mDeferredFrees.begin(); entry != mDeferredFrees.end(); ++entry) {
            if (entry->first.display != display || entry->second.uses == 0) continue;
            ++held;
            const bool windowsOnly = !(mGrabDisplay == display && mGrab.cursor == entry->first.cursor) &&
                                     mPinned.count(entry->first) == 0;
            if (windowsOnly && (oldest == mDeferredFrees.end() || entry->second.held < oldest->second.held))
                oldest = entry;
        }
        if (held <= kMaxDeferredFrees || oldest == mDeferredFrees.end()) return;
        const Cursor evicted = oldest->first.cursor;
        std::erase_if(mCursors, [&](const auto& entry) {
            return entry.second.display == display && entry.second.cursor == evicted;
        });
        oldest->second.uses = 0;
    }

    uint64_t gameCursorLocked(unsigned long window) const {
        const auto found = mCursors.find(window);
        return found != mCursors.end() ? found->second.cursor : 0;
    }

    std::mutex mMutex;
    // All below guarded by mMutex.
    Display* mHideDisplay = nullptr;  // the game's connection that hid the cursor
    Window mHideWindow = 0;           // on the screen of this window
    int mHides = 0;                   // its hides less its shows, as the server counts them
    Display* mGrabDisplay = nullptr;  // the game's connection holding a pointer grab
    x11::PointerGrab mGrab;
    uint64_t mGrabRecords = 0;  // the grabs recorded so far
    // The grabs sent or judged whose answer is awaited (one a calling thread), and whether their
    // windows were unmapped or their connection ungrabbed meanwhile.
    struct InFlight {
        uint64_t id;
        Display* display;
        Window window;
        Window confineTo;
        unsigned long serial;  // the connection's events numbered from it on came after the grab
        bool ended;
    };
    std::vector<InFlight> mInFlight;
    uint64_t mInFlightIds = 0;
    unsigned long mGrabSerial = 0;  // the grab's request on its connection
    // The overlay connection's request that looked at the grab's windows since it was recorded.
    bool mGrabOrdered = false;
    unsigned long mGrabOrderedAt = 0;
    Display* mInUse = nullptr;  // the game's connection an overlay's call is made on
    std::thread::id mInUseBy;   // by this thread
    std::condition_variable mIdle;
    // Each window the game gave a cursor, with the count of the game's cursor calls at the last.
    struct GameCursor {
        Cursor cursor;
        Display* display;  // the connection that set it
        uint64_t defined;
    };
    std::unordered_map<unsigned long, GameCursor> mCursors;
    std::unordered_set<unsigned long> mShaped;  // the windows shaped since the game's cursor was set again
    // The game's frees held back, by connection and cursor (two servers may give the same ids),
    // with the records that use them; the cursors of the overlay's requests in flight.
    struct CursorOf {
        Display* display;
        Cursor cursor;
        bool operator==(const CursorOf&) const = default;
    };
    struct CursorOfHash {
        size_t operator()(const CursorOf& key) const {
            return std::hash<Cursor>()(key.cursor) ^ (std::hash<const void*>()(key.display) << 1);
        }
    };
    struct DeferredFree {
        size_t uses;
        uint64_t held;  // the order it was held back in
    };
    std::unordered_map<CursorOf, DeferredFree, CursorOfHash> mDeferredFrees;
    std::unordered_map<CursorOf, size_t, CursorOfHash> mPinned;
    uint64_t mHolds = 0;  // the frees held back so far
    static constexpr size_t kMaxDeferredFrees = 64;
    // The rounds of a replay that follow the game's changes made while it goes.
    static constexpr int kReplayRounds = 4;
    // The records are pruned when they reach twice those the last prune left, and kFirstPrune; the
    // windows of the last kRecentDefines calls are not asked about. So they stay below twice the
    // live windows and kRecentDefines (or kFirstPrune), and the server is asked about two windows
    // a call at most, on average.
    static constexpr size_t kFirstPrune = 1024;
    static constexpr uint64_t kRecentDefines = 256;
    uint64_t mDefines = 0;    // the game's cursor calls seen
    size_t mKeptAtPrune = 0;  // the records the last prune left
    bool mPruning = false;    // one at a time
};

// The cursor once made, for the fork handlers (which make nothing).
std::atomic<X11Cursor*> sCursorMade{nullptr};

void gameDisplayClosed(Display* display);

X11Cursor& cursor() {
    static X11Cursor* const instance = new X11Cursor;  // the interposers use it until the process ends
    sCursorMade.store(instance, std::memory_order_release);
    return *instance;
}

void presentedClosed(Display* display);

void gameDisplayClosed(Display* display) {
    cursor().displayClosed(display);
    presentedClosed(display);
}
[[maybe_unused]] const bool kCloseObserver = AmbrelZel::AddGameDisplayCloseObserver(&gameDisplayClosed);

}  // namespace

ZelCursorPlatform& X11CursorPlatform() { return cursor(); }

void XCursorGameHid(Display* display, Window window) { cursor().gameHid(display, window); }

void XCursorGameShowed(Display* display, Window) { cursor().gameShowed(display); }

void XCursorGameDefined(Display* display, Window window, Cursor id) { cursor().gameDefined(display, window, id); }

size_t XCursorGameRecords() { return cursor().gameCursorRecords(); }

void XCursorAtFrame() {
    cursor().orderGrabAtFrame();
    cursor().pruneAtFrame();
}

namespace {
x11::PointerGrab pointerGrab(Window window, bool ownerEvents, unsigned eventMask, int pointerMode, int keyboardMode,
                             Window confineTo, Cursor id) {
    x11::PointerGrab grab;
    grab.window = window;
    grab.ownerEvents = ownerEvents;
    grab.eventMask = eventMask;
    grab.pointerMode = pointerMode;
    grab.keyboardMode = keyboardMode;
    grab.confineTo = confineTo;
    grab.cursor = id;
    return grab;
}

// The structure events of the watched windows, the game connection's and the overlay's (one another
// client sent says nothing of what the server did).
void gameWindowEvent(Display*, const XEvent& event) {
    if (event.xany.send_event) return;
    if (event.type == UnmapNotify) {
        cursor().gameWindowUnmapped(event.xany.display, event.xunmap.window, event.xany.serial);
    } else if (event.type == DestroyNotify) {
        cursor().gameWindowUnmapped(event.xany.display, event.xdestroywindow.window, event.xany.serial);
    }
}
[[maybe_unused]] const bool kWindowObserver = [] {
    // The grab's windows may be any of the game's.
    SetGameWindowEndObserver(&gameWindowEvent);
    return AddGameWindowObserver(&gameWindowEvent);
}();
}  // namespace

uint64_t XCursorGameGrabbing(Display* display, Window window, Window confineTo, unsigned long serial) {
    return cursor().gameGrabbing(display, window, confineTo, serial);
}

void XCursorGameGrabbed(Display* display, Window window, bool ownerEvents, unsigned eventMask, int pointerMode,
                        int keyboardMode, Window confineTo, Cursor id, int status, unsigned long serial,
                        uint64_t grabbing, uint64_t judged) {
    cursor().gameGrabbed(display, pointerGrab(window, ownerEvents, eventMask, pointerMode, keyboardMode, confineTo, id),
                         status, serial, grabbing, judged);
}

int XCursorGameGrabJudged(Display* display, Window window, bool ownerEvents, unsigned eventMask, int pointerMode,
                          int keyboardMode, Window confineTo, Cursor id, uint64_t& record) {
    return cursor().gameGrabJudged(
            display, pointerGrab(window, ownerEvents, eventMask, pointerMode, keyboardMode, confineTo, id), record);
}

uint64_t XCursorGameEnding(Display*, Window window, bool destroyed) { return cursor().gameEnding(window, destroyed); }

void XCursorGameEnded(Display*, Window window, uint64_t ending) { cursor().gameEnded(window, ending); }

uint64_t XCursorGameUngrabbed(Display* display) { return cursor().gameUngrabbed(display); }

void XCursorGameUngrabSent(Display* display, uint64_t ungrabbing) { cursor().gameUngrabSent(display, ungrabbing); }

bool XCursorGameHoldsGrab() { return cursor().holdsGrab(); }

void XCursorGameGrabChanged(Display* display, unsigned eventMask, Cursor id) {
    cursor().gameGrabChanged(display, eventMask, id);
}

bool XCursorGameFreeing(Display* display, Cursor id) { return cursor().gameFreeing(display, id); }

std::vector<unsigned long> XCursorFreeable(Display* display) { return cursor().freeable(display); }

size_t XCursorDeferredFrees() { return cursor().deferredFrees(); }

namespace {
// The presented window and its origin, as the last frame found them (one word each, read together
// under the lock, which is held for nothing else).
std::mutex sOriginLock;
unsigned long sOriginWindow = 0;      // guarded by sOriginLock
int sOriginLeft = 0, sOriginTop = 0;  // guarded by sOriginLock

// Both are leaves, taken around a fork; the cursor's lock is given back to the cursor that
// prepare found (only the forking thread touches it).
X11Cursor* sCursorTakenForFork = nullptr;

void lockForFork() {
    sCursorTakenForFork = sCursorMade.load(std::memory_order_acquire);
    if (sCursorTakenForFork != nullptr) sCursorTakenForFork->forkLock();
    sOriginLock.lock();
}

void unlockAfterFork() {
    sOriginLock.unlock();
    if (sCursorTakenForFork != nullptr) sCursorTakenForFork->forkUnlock();
    sCursorTakenForFork = nullptr;
}

void unlockInChild() {
    sOriginLock.unlock();
    if (sCursorTakenForFork != nullptr) sCursorTakenForFork->forkChild();
    sCursorTakenForFork = nullptr;
}

[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(AmbrelZel::ForkRank::Leaf, {&lockForFork, &unlockAfterFork, &unlockInChild});
}();
}  // namespace

namespace {
// The presented window's connection closes, the window with it.
void presentedClosed(Display* display) {
    std::lock_guard lock(sOriginLock);
    if (AmbrelZel::MadeBy(display, sOriginWindow)) sOriginWindow = 0;
}
}  // namespace

void XCursorPresentedOrigin(unsigned long window, int left, int top) {
    std::lock_guard lock(sOriginLock);
    sOriginWindow = window;
    sOriginLeft = left;
    sOriginTop = top;
}

bool XCursorWarpTarget(unsigned long root, Window destination, int x, int y, ZelPoint& target, bool& relative) {
    relative = destination == None;
    target = {double(x), double(y)};
    if (relative || destination == root) return true;
    std::lock_guard lock(sOriginLock);
    if (destination != sOriginWindow) return false;
    target = {double(sOriginLeft + x), double(sOriginTop + y)};
    return true;
}
