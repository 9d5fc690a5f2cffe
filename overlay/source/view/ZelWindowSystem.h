#pragma once

// What the view tracking and the input layer ask of the window system, so that their rules run
// against a fake one in the tests. Windows are X window ids; positions are root-window pixels with
// y downward from the top of the screen.

#include <cstddef>
#include <cstdint>

namespace AmbrelZel {

struct WindowFrame {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    // Mapped with all its ancestors.
    bool viewable = false;
    // The window lies below a top-level window of the screen.
    bool hasTopLevel = false;
    // Its top level's _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN.
    bool fullScreenState = false;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // False for a window that is not there (or without a window system).
    virtual bool frame(uintptr_t window, WindowFrame& out) = 0;
    // The input focus lies in the window's top level.
    virtual bool hasFocus(uintptr_t window) = 0;
    // The focus window's top level belongs to this process (true without a window system).
    virtual bool focusInProcess() = 0;
    // The drawable of the calling thread's current GL context, 0 without one.
    virtual uintptr_t currentDrawable() = 0;
    // The system can be asked now without waiting (not while a connection of the game holds the
    // server grabbed, which then serves that connection alone).
    virtual bool answersNow() { return true; }
    // The window holding the input focus, asked now (one round trip); 0 when not known.
    virtual uintptr_t focusWindow() { return 0; }
};

// Answers of another window system kept until an event of the game's window says they changed
// or for a second at most (a check for what no event told), so that a frame asks the server
// nothing; a window that is there but not viewable is asked again after waits that double from
// its first such answer since the window's latest event up to the second. While the
// other system cannot answer now, the last answers stand, whatever their age, and no answer it
// failed to give is kept. Any thread; never holds its lock across the other system's calls.
class CachedWindowSystem final : public WindowSystem {
public:
    explicit CachedWindowSystem(WindowSystem& inner) : mInner(inner) {}
    bool frame(uintptr_t window, WindowFrame& out) override;
    bool hasFocus(uintptr_t window) override;
    bool focusInProcess() override;
    uintptr_t currentDrawable() override { return mInner.currentDrawable(); }
    bool answersNow() override { return mInner.answersNow(); }
    uintptr_t focusWindow() override { return mInner.focusWindow(); }

    // An event of the window: its place, size, mapping or properties (geometry) or its focus
    // changed. The answers it may change are asked again at their next use.
    void geometryChanged();
    void focusChanged();
    // The same from an X event's type; other types change nothing.
    void eventOfGameWindow(int type);
    // Everything asked again.
    void forget();

    static constexpr uint64_t kCheckNanoseconds = 1000000000;

private:
    struct Answer {
        uintptr_t window = 0;
        uint64_t at = 0;
        uint64_t epoch = 0;
        bool known = false;
        bool value = false;
        WindowFrame frame;
        // A frame answer of a window there but not viewable: when it was first found so.
        uint64_t hiddenSince = 0;
    };
    static constexpr size_t kWindows = 4;
    // The slot for the window (the oldest reused), under the lock.
    static Answer& slotFor(Answer (&answers)[kWindows], uintptr_t window);
    static bool fresh(const Answer& answer, uint64_t epoch, uint64_t now);
    // The answer stands without asking: fresh, or known while the other system cannot answer now.
    static bool stands(const Answer& answer, uint64_t epoch, uint64_t now, bool asking);

    WindowSystem& mInner;
    // Guarded by the caches' lock (a leaf, taken around forks).
    Answer mFrames[kWindows];
    Answer mFocus[kWindows];
    Answer mInProcess;
    // Each change starts an epoch, and an answer asked across one is stale.
    uint64_t mGeometryEpoch = 1;
    uint64_t mFocusEpoch = 1;
};

// The one in use: the X server's (cached) unless a test installed another.
WindowSystem& windowSystem();
// The X server's cache, which the game window's events refresh.
CachedWindowSystem& cachedWindowSystem();
// Asks for the game window's structure, focus, property and visibility events, which refresh the
// cache.
void WatchGameWindowEvents();
// An X event of the game's window (its type): the cache's answers it changes are asked again.
void NoteGameWindowEvent(int type);
// Test seam: null puts the X server's back.
void SetWindowSystem(WindowSystem* system);

}  // namespace AmbrelZel
