#include <app/ZelFrameRequests.h>

#include <common/ZelFork.h>
#include <input/ZelInput.h>
#include <logger/ZelLogger.h>
#include <view/ZelWindowSystem.h>

#include <quarn/thread/NoDestructor.h>

#include <vel/platform/x11/X11Windows.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <X11/X.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)

namespace AmbrelZel::FrameRequests {

namespace {

constexpr uint64_t kMs = 1000000;
// How long a request waits for a frame of the game's own before the Expose, counted from the
// latest frame's end. A game with a steady pace of its own (its recent gaps between frames alike,
// any pace up to kLongestGap) gets twice its gap: its next frame answers. Without a known pace, a
// request of the overlay's own (the host's start, the shown overlay) waits kUnknownQuiet while the
// game drew of late, so a game drawing slowly is not exposed while its pace is learnt; a change
// the player made (the hot key, and the frames of the opening or closing it started) waits
// kPlayerQuiet then (its picture on the screen within half a second), and kAtOnce where the game
// drew no more than one frame of its own of late: it draws only when something changes. Any other
// request of a game that drew only when asked, or none of late, gets kQuiet.
constexpr uint64_t kAtOnce = 16 * kMs;
constexpr uint64_t kPlayerQuiet = 300 * kMs;
constexpr uint64_t kQuiet = 150 * kMs;
// A frame within this of an Expose answers it.
constexpr uint64_t kMaxQuiet = 600 * kMs;
constexpr uint64_t kUnknownQuiet = 2500 * kMs;
constexpr uint64_t kLongestGap = 3000 * kMs;
// How many gaps make the pace, and how far apart they may be (the widest at most this many times
// the narrowest) to count as alike.
constexpr int kGapsKept = 3;
constexpr uint64_t kAlike = 2;
// Exposes sent with no frame after them: after that many, none until the game draws or the
// overlay asks anew (a stopped game's queue is not filled).
constexpr int kMaxUnanswered = 3;
// While the shown overlay is not seen: how often the window is looked at, and how soon after the
// last look an event of the window's has it looked at again.
constexpr uint64_t kLookEvery = 1000 * kMs;
constexpr uint64_t kLookGap = 50 * kMs;
// How often the focus window alone is asked meanwhile (the focus's events on the overlay's
// connection are taken only when the game counts or polls its events): a change has the window
// looked at with the focus asked anew.
constexpr uint64_t kFocusEvery = 150 * kMs;

uint64_t now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<uint64_t>(time.tv_sec) * 1000000000ull + static_cast<uint64_t>(time.tv_nsec);
}

// Never destroyed: the thread may wait on them while the process exits.
std::mutex sLock;
Quarn::Thread::NoDestructor<std::condition_variable> sWake;
// All guarded by sLock; times in CLOCK_MONOTONIC's nanoseconds, 0 for never.
bool sRunning = false;  // the thread exists (in this process)
uint64_t sAskedAt = 0;  // the latest request not answered yet
bool sUrgent = false;   // it was made by the player
bool sKeep = false;
uint64_t sLastFrame = 0;     // the latest frame's beginning
uint64_t sPrevFrame = 0;     // the one before
uint64_t sLastActivity = 0;  // the latest frame's beginning or end
uint64_t sLastExpose = 0;
uint64_t sLastOwn = 0;           // the latest frame with no Expose of ours since the one before
uint64_t sPrevOwn = 0;           // the one before
uint64_t sGaps[kGapsKept] = {};  // the latest gaps between frames of the game's own, newest first
int sGapCount = 0;
int sUnanswered = 0;
uintptr_t sWindow = 0;
bool sLogged = false;
bool sOnceSeen = false;  // no frame is asked for until the window is seen
bool sFullScreen = false;
uint64_t sNextLook = 0;
uint64_t sLastLook = 0;
uint64_t sNextFocus = 0;
uintptr_t sFocus = 0;  // the focus window at the latest ask while not seen, 0 before the first

// A child has no thread of the parent's; what was asked there is the parent's.
[[maybe_unused]] const bool kForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] { sLock.lock(); }, [] { sLock.unlock(); },
                                                 [] {
                                                     sRunning = false;
                                                     sAskedAt = 0;
                                                     sUrgent = sKeep = false;
                                                     sLastFrame = sPrevFrame = sLastActivity = sLastExpose = 0;
                                                     sLastOwn = sPrevOwn = 0;
                                                     sGapCount = sUnanswered = 0;
                                                     sWindow = 0;
                                                     sOnceSeen = sFullScreen = false;
                                                     sNextLook = sLastLook = sNextFocus = 0;
                                                     sFocus = 0;
                                                     // The parent's thread may have been waiting on it.
                                                     new (sWake.get()) std::condition_variable;
                                                     sLock.unlock();
                                                 }});
}();

// The game's own pace: its recent gaps, when they are alike; 0 when not known.
uint64_t paceLocked() {
    if (sGapCount < 2) return 0;
    const uint64_t widest = *std::max_element(sGaps, sGaps + sGapCount);
    const uint64_t narrowest = *std::min_element(sGaps, sGaps + sGapCount);
    return widest <= kAlike * narrowest ? widest : 0;
}

uint64_t quietLocked(uint64_t at) {
    if (const uint64_t pace = paceLocked(); pace != 0) return std::max(2 * pace, kQuiet);
    // A frame soon after an Expose is an answer only from a game that drew no more than one of its
    // own of late (at a key, a real Expose).
    const bool drewOfItsOwn = sPrevOwn != 0 && at - sPrevOwn <= kLongestGap;
    // (An Expose not answered yet has kQuiet before the next: a slow frame is no silence.)
    if (!drewOfItsOwn && sUrgent) return sUnanswered > 0 ? kQuiet : kAtOnce;
    if (!drewOfItsOwn && sLastExpose != 0 && sLastFrame >= sLastExpose && sLastFrame - sLastExpose <= kMaxQuiet)
        return kQuiet;
    if (sLastFrame != 0 && at - sLastFrame <= kLongestGap) return sUrgent ? kPlayerQuiet : kUnknownQuiet;
    return kQuiet;
}

// Whether the overlay shown in the window would be drawn there now, as a frame judges it: viewable
// and focused (in full screen a window of the process focused). The window system's answers are
// kept for a second, or until an event of the window's.
bool seen(uintptr_t window, bool fullScreen) {
    WindowFrame frame;
    WindowSystem& system = windowSystem();
    if (!system.frame(window, frame) || !frame.viewable || !IsFrontProcess()) return false;
    return fullScreen || system.hasFocus(window);
}

void run() {
    std::unique_lock lock(sLock);
    for (;;) {
        const uint64_t at = now();
        // A standing request is renewed by each frame and each Expose.
        if (sKeep) sAskedAt = std::max({sAskedAt, sLastActivity, sLastExpose, uint64_t{1}});
        if (sAskedAt != 0 && !sKeep && sLastFrame > sAskedAt) sAskedAt = 0;
        if (sOnceSeen && sAskedAt == 0 && sWindow != 0) {
            if (at < sNextLook && at >= sNextFocus) {
                sNextFocus = at + kFocusEvery;
                const uintptr_t before = sFocus;
                lock.unlock();
                // Never while a connection of the game holds the server.
                WindowSystem& system = windowSystem();
                const uintptr_t focus = system.answersNow() ? system.focusWindow() : 0;
                // 0: not known (the connection gated, no window under the pointer).
                if (focus != 0 && focus != before) NoteGameWindowEvent(FocusIn);
                lock.lock();
                if (sOnceSeen && focus != 0) sFocus = focus;
                continue;
            }
            if (at < sNextLook) {
                sWake->wait_for(lock, std::chrono::nanoseconds(std::min(sNextLook, sNextFocus) - at));
                continue;
            }
            const uintptr_t window = sWindow;
            const bool fullScreen = sFullScreen;
            sLastLook = at;
            sNextLook = at + kLookEvery;
            lock.unlock();
            const bool shows = seen(window, fullScreen);
            lock.lock();
            // A frame meanwhile judged for itself.
            if (shows && sOnceSeen && sWindow == window) {
                sOnceSeen = false;
                sAskedAt = now();
                sUrgent = true;
                sUnanswered = 0;
            }
            continue;
        }
        if (sAskedAt == 0 || sWindow == 0 || sUnanswered >= kMaxUnanswered) {
            sWake->wait(lock);
            continue;
        }
        const uint64_t quiet = quietLocked(at);
        const uint64_t due = std::max({sAskedAt, sLastActivity, sLastExpose}) + quiet;
        if (at < due) {
            // Chosen again once the game's own frames are old: it may draw only when asked.
            const uint64_t judged = sPrevOwn + kLongestGap + 1;
            sWake->wait_for(lock, std::chrono::nanoseconds((judged > at ? std::min(due, judged) : due) - at));
            continue;
        }
        const uintptr_t window = sWindow;
        const uint64_t asked = sAskedAt;
        const uint64_t frameBefore = sLastFrame;
        const uint64_t exposeBefore = sLastExpose;
        // Stamped before the send: the game may answer before the call returns.
        const uint64_t sentAt = sLastExpose = now();
        const bool first = !sLogged;
        sLogged = true;
        lock.unlock();
        if (first)
            ZEL_INFO("No frame came within %llu ms of the overlay's change: the game's window is sent an Expose",
                     static_cast<unsigned long long>(quiet / kMs));
        const auto result = vel::platform::x11::exposeWindow(window);
        lock.lock();
        using vel::platform::x11::ExposeResult;
        if (result != ExposeResult::Sent && sLastExpose == sentAt) sLastExpose = exposeBefore;
        if (result == ExposeResult::Busy) {
            // The game holds the server (or no connection is open yet): the request stays.
            sWake->wait_for(lock, std::chrono::nanoseconds(kQuiet));
            continue;
        }
        if (result == ExposeResult::Gone) {
            // A window id may be another client's later: the next frame names the window again. A
            // frame during the call (the window mapped again) named it already.
            if (sWindow == window && sLastFrame == frameBefore) sWindow = 0;
            continue;
        }
        // A frame that began during the call needs no more asking.
        if (sLastFrame == frameBefore) ++sUnanswered;
        // A request made while the Expose was sent stays.
        if (!sKeep && sAskedAt == asked) sAskedAt = 0;
        if (sKeep) sAskedAt = sLastExpose;
    }
}

void* threadMain(void*) {
    run();
    return nullptr;
}

// With every signal blocked: the game's signals go to its own threads.
void startLocked() {
    if (sRunning || ForkedWithoutState()) return;
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    sRunning = pthread_create(&thread, &attributes, &threadMain, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (sRunning) pthread_setname_np(thread, "zel-frames");
}

}  // namespace

void Ask(bool byPlayer) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // Only a frame that begins after it answers it (a frame under way may have read the state before).
    sAskedAt = at;
    sUrgent = sUrgent || byPlayer;
    sUnanswered = 0;
    sWake->notify_one();
}

void FrameBegins(uintptr_t window) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // A gap between two frames with no Expose of ours since the one before them is the game's own
    // pace; a longer one (a load, a pause) starts the pace anew.
    if (sLastFrame == 0 || sLastExpose < sLastFrame) {
        sPrevOwn = sLastOwn;
        sLastOwn = at;
    }
    if (sLastFrame != 0) {
        const uint64_t gap = at - sLastFrame;
        if (gap > kLongestGap) {
            sGapCount = 0;
        } else if (sPrevFrame != 0 && sLastExpose < sPrevFrame) {
            std::copy_backward(sGaps, sGaps + kGapsKept - 1, sGaps + kGapsKept);
            sGaps[0] = gap;
            sGapCount = std::min(sGapCount + 1, kGapsKept);
        }
    }
    sPrevFrame = sLastFrame;
    sLastFrame = sLastActivity = at;
    if (sAskedAt != 0 && sAskedAt < at) sUrgent = false;
    // A frame that answers an Expose of ours: the thread chose its wait before the answer (and
    // stops after kMaxUnanswered), so it chooses again now.
    bool wake = std::exchange(sUnanswered, 0) > 0;
    // The thread waits for a window while none is known (the last one gone).
    if (sWindow == 0 && window != 0) {
        sWindow = window;
        wake = true;
    }
    if (wake) sWake->notify_one();
    startLocked();
}

void Presents(uintptr_t window) {
    std::lock_guard lock(sLock);
    if (window == 0) return;
    if (sWindow == 0) sWake->notify_one();
    sWindow = window;
}

void KeepAsking(bool keep, bool changing) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // The overlay's own work in a frame (its first ones set up much) is no silence of the game's.
    sLastActivity = at;
    sOnceSeen = false;
    // The frames of a change the player started are the player's.
    const bool urgent = !sUrgent && keep && changing;
    if (urgent) sUrgent = true;
    if (keep == sKeep && !urgent) return;
    sKeep = keep;
    if (keep) sWake->notify_one();
}

void AskOnceSeen(bool fullScreen) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    sLastActivity = at;
    sKeep = false;
    sFullScreen = fullScreen;
    // What was asked before this frame is answered: it found nothing to draw.
    if (sAskedAt <= sLastFrame) sAskedAt = 0;
    if (sOnceSeen) return;
    // This frame found it unseen.
    sOnceSeen = true;
    sLastLook = at;
    sNextLook = at + kLookEvery;
    sNextFocus = at;
    sFocus = 0;
    sWake->notify_one();
}

void WindowChanged() {
    std::lock_guard lock(sLock);
    if (!sOnceSeen) return;
    sNextLook = std::min(sNextLook, sLastLook + kLookGap);
    sWake->notify_one();
}

}  // namespace AmbrelZel::FrameRequests
