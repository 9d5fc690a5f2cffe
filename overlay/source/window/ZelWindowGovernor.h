#pragma once

// The process-wide registry of the overlay windows: creates them by id, keeps their drawing
// order (window 0, the background, always first; window 1 always last), closes them with their
// close animation, replaces the set on a refresh and draws them once a frame on the game's render
// thread. Every operation but getWindowIDs and prepareForCompleteCleanup holds the lock for its
// whole run, so a window found through the map cannot be deleted under it.

#include <telemetry/TelemetryDispatcher.h>
#include <window/ZelWindow.h>

#include <quarn/thread/Futex.h>
#include <quarn/thread/NoDestructor.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <unordered_map>
#include <vector>

class ZelApplication;

class ZelWindowGovernor {
public:
    // Built by the application for each frame.
    struct AppContext {
        uint32_t screenWidth = 0;
        uint32_t screenHeight = 0;
        uint32_t minWidth = 0;  // the smallest screen on which the overlay may show
        uint32_t minHeight = 0;
        float frameTimeMs = 0;  // since the previous frame
        bool active = false;    // the overlay is shown
        bool hasFocus = false;  // the game window has focus
    };

    // Built on first use, never destroyed: a render thread may still draw while another thread
    // runs the exit handlers.
    static ZelWindowGovernor& instance();

    // The application brackets every direct use of a window with these. The first time in the
    // process that another thread holds the lock, a forced WARN is logged before waiting.
    void enter_ZelWindow_guard();
    void leave_ZelWindow_guard();

    // The window with that id, made when missing (created, when given, tells which).
    ZelWindow* create(uint32_t id, TelemetryRenderer renderer, bool* created);
    void move(uint32_t id, uint32_t index);
    void close(uint32_t id);
    // Puts 0 first and 1 last in ids (the caller's vector is changed) and makes them the set in
    // that order; former windows not in it start closing.
    void refresh(TelemetryRenderer renderer, std::vector<uint32_t>& ids);
    // Releases every window's surface; closing windows, and after prepareForCompleteCleanup all,
    // are deleted.
    void clear(void* context);
    void prepareForCompleteCleanup() { mCompleteCleanup.store(true); }

    void render(void* context, const ZelApplication* application, const AppContext& appContext);
    void unrender(void* context, const ZelApplication* application);
    // A window's animation ran at the last render (its next frames still change the picture).
    bool animating() const { return mAnimating.load(std::memory_order_relaxed); }

    // The windows of the map (closing ones not counted).
    uint64_t windowCount();
    // Bytes of pixel storage of the map's and the closing windows at their current sizes.
    uint64_t textureSize();
    // Appends "<id> " for each window in drawing order to the caller's empty buffer while the
    // text and its terminator stay below size.
    bool getWindowIDs(char* buffer, uint64_t size);
    // Logs the window count and each window's description at level WARN.
    void dumpStats();

    // Around a fork of the game (once the governor is built): the lock is taken before the
    // deadline and given back after, in both processes; a child forked without it makes it anew.
    static bool ForkPrepare(const timespec& deadline);
    static void ForkAfter();
    static void ForkChildWithout();

private:
    friend class Quarn::Thread::NoDestructor<ZelWindowGovernor>;
    ZelWindowGovernor();
    ~ZelWindowGovernor() = default;
    ZelWindowGovernor(const ZelWindowGovernor&) = delete;
    ZelWindowGovernor& operator=(const ZelWindowGovernor&) = delete;

    Quarn::Thread::Futex mLock;
    std::unordered_map<uint32_t, ZelWindow*> mWindows;  // guarded by mLock; owns the windows
    std::list<ZelWindow*> mZOrder;                      // guarded by mLock; first drawn first
    std::list<ZelWindow*> mClosing;                     // guarded by mLock; owns the windows
    std::atomic<bool> mCompleteCleanup{false};
    bool mWasActive = false;  // guarded by mLock; the active flag of the previous render
    std::atomic<bool> mAnimating{false};
};
