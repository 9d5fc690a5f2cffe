#include <app/ZelFrameRequests.h>

#include <common/ZelFork.h>
#include <logger/ZelLogger.h>

#include <quarn/thread/NoDestructor.h>

#include <vel/platform/x11/X11Windows.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)

namespace AmbrelZel::FrameRequests {

namespace {

constexpr uint64_t kMs = 1000000;
// How long a request waits for a frame of the game's own before the Expose, counted from the
// latest frame's end: kQuiet for a game that drew only when asked, or none of late; up to
// kMaxQuiet while the game's own frames came that far apart of late, and kMaxQuiet itself while it
// drew of its own and its pace is not known yet (its first frames), so a game drawing slowly on a
// busy machine still gets none.
constexpr uint64_t kQuiet = 150 * kMs;
constexpr uint64_t kMaxQuiet = 600 * kMs;
// How long the widest gap between two frames of the game's own counts.
constexpr uint64_t kGapKept = 2000 * kMs;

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
bool sKeep = false;
uint64_t sLastFrame = 0;     // the latest frame's beginning
uint64_t sLastActivity = 0;  // the latest frame's beginning or end
uint64_t sLastExpose = 0;
uint64_t sGap = 0;  // the widest recent gap between two frames of the game's own
uint64_t sGapAt = 0;
uintptr_t sWindow = 0;
bool sLogged = false;

// A child has no thread of the parent's; what was asked there is the parent's.
[[maybe_unused]] const bool kForkHandlers = [] {
    return RegisterForkHandlers(ForkRank::Leaf, {[] { sLock.lock(); }, [] { sLock.unlock(); },
                                                 [] {
                                                     sRunning = false;
                                                     sAskedAt = 0;
                                                     sKeep = false;
                                                     sLastFrame = sLastActivity = sLastExpose = sGap = sGapAt = 0;
                                                     sWindow = 0;
                                                     // The parent's thread may have been waiting on it.
                                                     new (sWake.get()) std::condition_variable;
                                                     sLock.unlock();
                                                 }});
}();

uint64_t quietLocked(uint64_t at) {
    if (sGapAt != 0 && at - sGapAt <= kGapKept) return std::clamp(3 * sGap, kQuiet, kMaxQuiet);
    if (sLastExpose != 0 && sLastFrame >= sLastExpose && sLastFrame - sLastExpose <= kMaxQuiet) return kQuiet;
    if (sLastFrame != 0 && at - sLastFrame <= kGapKept) return kMaxQuiet;
    return kQuiet;
}

void run() {
    std::unique_lock lock(sLock);
    for (;;) {
        const uint64_t at = now();
        // A standing request is renewed by each frame and each Expose.
        if (sKeep) sAskedAt = std::max({sAskedAt, sLastActivity, sLastExpose, uint64_t{1}});
        if (sAskedAt != 0 && !sKeep && sLastFrame > sAskedAt) sAskedAt = 0;
        if (sAskedAt == 0 || sWindow == 0) {
            sWake->wait(lock);
            continue;
        }
        const uint64_t quiet = quietLocked(at);
        const uint64_t due = std::max({sAskedAt, sLastActivity, sLastExpose}) + quiet;
        if (at < due) {
            sWake->wait_for(lock, std::chrono::nanoseconds(due - at));
            continue;
        }
        const uintptr_t window = sWindow;
        sLastExpose = at;
        sAskedAt = sKeep ? at : 0;
        const bool first = !sLogged;
        sLogged = true;
        lock.unlock();
        if (first)
            ZEL_INFO("No frame came within %llu ms of the overlay's change: the game's window is sent an Expose",
                     static_cast<unsigned long long>(quiet / kMs));
        vel::platform::x11::exposeWindow(window);
        lock.lock();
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

void Ask() {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // Only a frame that begins after it answers it (a frame under way may have read the state before).
    sAskedAt = at;
    sWake->notify_one();
}

void FrameBegins(uintptr_t window) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // A gap between two frames with no Expose of ours near them is the game's own pace.
    if (sLastFrame != 0 && sLastExpose + kMaxQuiet < sLastFrame) {
        const uint64_t gap = at - sLastFrame;
        if (gap <= kMaxQuiet && (at - sGapAt > kGapKept || gap >= sGap)) {
            sGap = gap;
            sGapAt = at;
        }
    }
    sLastFrame = sLastActivity = at;
    sWindow = window;
    startLocked();
}

void KeepAsking(bool keep) {
    const uint64_t at = now();
    std::lock_guard lock(sLock);
    // The overlay's own work in a frame (its first ones set up much) is no silence of the game's.
    sLastActivity = at;
    if (keep == sKeep) return;
    sKeep = keep;
    if (keep) sWake->notify_one();
}

}  // namespace AmbrelZel::FrameRequests
