#include <vel/platform/mach/MachThread.h>

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace vel::platform::mach {

namespace {

// One suspension record per thread being suspended. Its state is one word, so that every
// transition is a single compare-and-swap that the target's handler can take part in:
// bits 63..32 the thread id, 31..16 the suspension count, 15..0 the phase. The futex waits on
// the low half (count and phase).
enum Phase : uint64_t {
    kIdle = 0,       // nothing asked
    kRequested = 1,  // a suspender sent the signal and waits
    kStopped = 2,    // the handler stored the registers and waits for release
    kReleased = 3,   // the last suspension was dropped; the handler returns
};

struct Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> rip{0};
    std::atomic<uint64_t> rsp{0};
    std::atomic<uint64_t> rbp{0};
};

constexpr int kSlotCount = 64;
Slot gSlots[kSlotCount];
std::atomic<int> gTimeoutMs{1000};
std::atomic<int> gInstalled{0};  // 0 not yet, 1 being installed, 2 installed

constexpr uint64_t Tid(uint64_t s) { return s >> 32; }
constexpr uint64_t Count(uint64_t s) { return (s >> 16) & 0xFFFF; }
constexpr uint64_t PhaseOf(uint64_t s) { return s & 0xFFFF; }
constexpr uint64_t Make(uint64_t tid, uint64_t count, uint64_t phase) { return (tid << 32) | (count << 16) | phase; }

uint32_t* FutexWord(Slot& slot) {
    // x86-64 is little-endian: the low half of the word comes first.
    return reinterpret_cast<uint32_t*>(&slot.state);
}

void Wake(Slot& slot) { syscall(SYS_futex, FutexWord(slot), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

// Waits while the low half still holds `low`, at most until the deadline (null: no limit).
void Wait(Slot& slot, uint32_t low, const timespec* deadline) {
    timespec remaining{};
    const timespec* timeout = nullptr;
    if (deadline != nullptr) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
        if (ns <= 0) return;
        remaining.tv_sec = ns / 1000000000LL;
        remaining.tv_nsec = ns % 1000000000LL;
        timeout = &remaining;
    }
    syscall(SYS_futex, FutexWord(slot), FUTEX_WAIT_PRIVATE, low, timeout, nullptr, 0);
}

bool Passed(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The slot of a thread that is being suspended (count above 0), else null.
Slot* FindActive(uint64_t tid) {
    for (Slot& slot : gSlots) {
        const uint64_t s = slot.state.load(std::memory_order_acquire);
        if (Tid(s) == tid && Count(s) > 0) return &slot;
    }
    return nullptr;
}

void Handler(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    const auto tid = static_cast<uint64_t>(syscall(SYS_gettid));
    Slot* slot = nullptr;
    for (Slot& candidate : gSlots) {
        const uint64_t s = candidate.state.load(std::memory_order_acquire);
        if (Tid(s) == tid && PhaseOf(s) == kRequested) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {  // a late signal of a withdrawn request
        errno = savedErrno;
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    slot->rip.store(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]), std::memory_order_relaxed);
    slot->rsp.store(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]), std::memory_order_relaxed);
    slot->rbp.store(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]), std::memory_order_relaxed);
    for (;;) {
        uint64_t s = slot->state.load(std::memory_order_acquire);
        if (Tid(s) != tid) break;
        const uint64_t phase = PhaseOf(s);
        if (phase == kRequested) {
            // A first request, or a new one that came while we were still stopped.
            if (slot->state.compare_exchange_weak(s, Make(tid, Count(s), kStopped), std::memory_order_acq_rel))
                Wake(*slot);
            continue;
        }
        if (phase == kReleased) {
            if (slot->state.compare_exchange_weak(s, Make(tid, Count(s), kIdle), std::memory_order_acq_rel)) break;
            continue;
        }
        if (phase != kStopped) break;  // withdrawn meanwhile
        Wait(*slot, static_cast<uint32_t>(s), nullptr);
    }
    errno = savedErrno;
}

bool Install() {
    int expected = 0;
    if (gInstalled.compare_exchange_strong(expected, 1)) {
        struct sigaction action {};
        action.sa_sigaction = Handler;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigfillset(&action.sa_mask);  // a stopped thread takes no other signal
        const bool ok = sigaction(suspendSignal(), &action, nullptr) == 0;
        gInstalled.store(ok ? 2 : 0);
        return ok;
    }
    while (gInstalled.load() == 1) sched_yield();
    return gInstalled.load() == 2;
}

// Adds one suspension of the thread; first tells whether the caller must send the signal.
Slot* Acquire(uint64_t tid, bool& first) {
    for (;;) {
        Slot* free = nullptr;
        Slot* same = nullptr;
        for (Slot& slot : gSlots) {
            const uint64_t s = slot.state.load(std::memory_order_acquire);
            if (Tid(s) == tid && (same == nullptr || Count(s) > 0)) same = &slot;
            if (Count(s) == 0 && (PhaseOf(s) == kIdle) && (free == nullptr || Tid(s) == 0)) free = &slot;
        }
        Slot* slot = same != nullptr ? same : free;
        if (slot == nullptr) return nullptr;
        uint64_t s = slot->state.load(std::memory_order_acquire);
        if (slot == same ? Tid(s) != tid : (Count(s) != 0 || PhaseOf(s) != kIdle)) continue;
        const uint64_t count = Count(s);
        if (count == 0xFFFF) return nullptr;
        const uint64_t next = count == 0 ? Make(tid, 1, kRequested) : Make(tid, count + 1, PhaseOf(s));
        if (!slot->state.compare_exchange_strong(s, next, std::memory_order_acq_rel)) continue;
        if (slot == free && slot != same) {
            // Two suspenders may have claimed fresh slots for one thread at once: the one that
            // sees another active slot for the thread gives its own back and joins that one.
            Slot* other = nullptr;
            for (Slot& candidate : gSlots) {
                const uint64_t c = candidate.state.load(std::memory_order_acquire);
                if (&candidate != slot && Tid(c) == tid && Count(c) > 0) other = &candidate;
            }
            if (other != nullptr) {
                slot->state.store(Make(tid, 0, kIdle), std::memory_order_release);
                continue;
            }
        }
        first = count == 0;
        return slot;
    }
}

// Drops the suspension of a caller whose request was not answered.
void Withdraw(Slot& slot, uint64_t tid) {
    uint64_t s = slot.state.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t count = Count(s) - 1;
        const uint64_t phase = count == 0 ? kIdle : PhaseOf(s);
        if (slot.state.compare_exchange_weak(s, Make(tid, count, phase), std::memory_order_acq_rel)) break;
    }
    Wake(slot);
}

}  // namespace

ThreadPort currentThreadPort() { return static_cast<ThreadPort>(syscall(SYS_gettid)); }

int suspendSignal() { return SIGRTMIN + 2; }

void setSuspendTimeout(int milliseconds) { gTimeoutMs.store(milliseconds > 0 ? milliseconds : 1); }

int suspendTimeout() { return gTimeoutMs.load(); }

bool suspendThread(ThreadPort thread) {
    if (thread == 0 || thread == currentThreadPort() || !Install()) return false;
    const uint64_t tid = thread;
    bool first = false;
    Slot* slot = Acquire(tid, first);
    if (slot == nullptr) return false;
    if (first && syscall(SYS_tgkill, getpid(), thread, suspendSignal()) != 0) {
        Withdraw(*slot, tid);
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const int timeout = gTimeoutMs.load();
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += (timeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        uint64_t s = slot->state.load(std::memory_order_acquire);
        if (PhaseOf(s) == kStopped) return true;
        if (Passed(deadline)) {
            // Withdraw unless the answer came just now.
            for (;;) {
                if (PhaseOf(s) == kStopped) return true;
                const uint64_t count = Count(s) - 1;
                const uint64_t phase = count == 0 ? kIdle : PhaseOf(s);
                if (slot->state.compare_exchange_weak(s, Make(tid, count, phase), std::memory_order_acq_rel)) break;
            }
            Wake(*slot);
            return false;
        }
        Wait(*slot, static_cast<uint32_t>(s), &deadline);
    }
}

bool resumeThread(ThreadPort thread) {
    const uint64_t tid = thread;
    Slot* slot = FindActive(tid);
    if (slot == nullptr) return false;
    uint64_t s = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if (Tid(s) != tid || Count(s) == 0) return false;
        const uint64_t count = Count(s) - 1;
        uint64_t phase = PhaseOf(s);
        if (count == 0) phase = phase == kStopped ? kReleased : kIdle;
        if (slot->state.compare_exchange_weak(s, Make(tid, count, phase), std::memory_order_acq_rel)) break;
    }
    Wake(*slot);
    return true;
}

bool getThreadRegisters(ThreadPort thread, ThreadRegisters& registers) {
    Slot* slot = FindActive(thread);
    if (slot == nullptr || PhaseOf(slot->state.load(std::memory_order_acquire)) != kStopped) return false;
    registers.rip = slot->rip.load(std::memory_order_relaxed);
    registers.rsp = slot->rsp.load(std::memory_order_relaxed);
    registers.rbp = slot->rbp.load(std::memory_order_relaxed);
    return true;
}

}  // namespace vel::platform::mach
