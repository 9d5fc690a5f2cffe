#include <app/IntervalKeeper.h>
#include <common/ZelFork.h>
#include <view/ZelWindowSystem.h>

#include <X11/X.h>

#include <algorithm>
#include <mutex>

namespace AmbrelZel {

namespace {

std::mutex sCacheLock;
// A child forked while another thread looks up an answer would find the lock taken for ever.
[[maybe_unused]] const bool kForkHandlers = RegisterForkLock<sCacheLock>(ForkRank::Leaf);

}  // namespace

CachedWindowSystem::Answer& CachedWindowSystem::slotFor(Answer (&answers)[kWindows], uintptr_t window) {
    Answer* oldest = &answers[0];
    for (Answer& answer : answers) {
        if (answer.known && answer.window == window) return answer;
        if (!answer.known || (oldest->known && answer.at < oldest->at)) oldest = &answer;
    }
    return *oldest;
}

// A window that is there but not viewable becomes viewable when an ancestor is mapped (the frame a
// window manager maps after the window itself), which no event of the window's structure tells:
// its answer stands for as long as it had been found not viewable when asked, a second at most,
// so that it is asked again within frames at first and about once a second when it stays hidden.
bool CachedWindowSystem::fresh(const Answer& answer, uint64_t epoch, uint64_t now) {
    const bool hidden = answer.value && !answer.frame.viewable;
    const uint64_t lasts = hidden ? std::min(answer.at - answer.hiddenSince, kCheckNanoseconds) : kCheckNanoseconds;
    return answer.known && answer.epoch == epoch && now - answer.at < lasts;
}

bool CachedWindowSystem::stands(const Answer& answer, uint64_t epoch, uint64_t now, bool asking) {
    return asking ? fresh(answer, epoch, now) : answer.known;
}

// An answer asked while the other system could not answer (a refusal, not what the server says)
// is not kept: that is told by asking whether it can answer after the ask as well as before.
bool CachedWindowSystem::frame(uintptr_t window, WindowFrame& out) {
    uint64_t epoch = 0;
    const uint64_t now = UptimeNanoseconds();
    const bool asking = mInner.answersNow();
    {
        std::lock_guard lock(sCacheLock);
        const Answer& answer = slotFor(mFrames, window);
        if (answer.window == window && stands(answer, mGeometryEpoch, now, asking)) {
            if (answer.value) out = answer.frame;
            return answer.value;
        }
        epoch = mGeometryEpoch;
    }
    WindowFrame asked;
    const bool there = mInner.frame(window, asked);
    if (asking && mInner.answersNow()) {
        std::lock_guard lock(sCacheLock);
        Answer& answer = slotFor(mFrames, window);
        // An event of the window's since starts the waits anew (a frame mapped late after the window).
        const bool wasHidden = answer.known && answer.window == window && answer.epoch == epoch && answer.value &&
                               !answer.frame.viewable;
        const uint64_t hiddenSince = there && !asked.viewable && wasHidden ? answer.hiddenSince : now;
        answer = Answer{window, now, epoch, true, there, asked, hiddenSince};
    }
    if (there) out = asked;
    return there;
}

bool CachedWindowSystem::hasFocus(uintptr_t window) {
    uint64_t epoch = 0;
    const uint64_t now = UptimeNanoseconds();
    const bool asking = mInner.answersNow();
    {
        std::lock_guard lock(sCacheLock);
        const Answer& answer = slotFor(mFocus, window);
        if (answer.window == window && stands(answer, mFocusEpoch, now, asking)) return answer.value;
        epoch = mFocusEpoch;
    }
    const bool focus = mInner.hasFocus(window);
    if (!asking || !mInner.answersNow()) return focus;
    std::lock_guard lock(sCacheLock);
    slotFor(mFocus, window) = Answer{window, now, epoch, true, focus, {}};
    return focus;
}

bool CachedWindowSystem::focusInProcess() {
    uint64_t epoch = 0;
    const uint64_t now = UptimeNanoseconds();
    const bool asking = mInner.answersNow();
    {
        std::lock_guard lock(sCacheLock);
        if (stands(mInProcess, mFocusEpoch, now, asking)) return mInProcess.value;
        epoch = mFocusEpoch;
    }
    const bool inProcess = mInner.focusInProcess();
    if (!asking || !mInner.answersNow()) return inProcess;
    std::lock_guard lock(sCacheLock);
    mInProcess = Answer{0, now, epoch, true, inProcess, {}};
    return inProcess;
}

void CachedWindowSystem::eventOfGameWindow(int type) {
    switch (type) {
    case ConfigureNotify:
    case MapNotify:
    case UnmapNotify:
    case ReparentNotify:
    case GravityNotify:
    case DestroyNotify:
    // Among others, the window made viewable by its frame's mapping.
    case VisibilityNotify:
    // _NET_WM_STATE (full screen) among them.
    case PropertyNotify: geometryChanged(); break;
    case FocusIn:
    case FocusOut: focusChanged(); break;
    default: break;
    }
}

void CachedWindowSystem::geometryChanged() {
    std::lock_guard lock(sCacheLock);
    ++mGeometryEpoch;
}

void CachedWindowSystem::focusChanged() {
    std::lock_guard lock(sCacheLock);
    ++mFocusEpoch;
}

void CachedWindowSystem::forget() {
    std::lock_guard lock(sCacheLock);
    ++mGeometryEpoch;
    ++mFocusEpoch;
}

}  // namespace AmbrelZel
