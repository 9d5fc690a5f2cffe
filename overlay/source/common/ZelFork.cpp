#include <common/ZelFork.h>

#include <mac/MacUtils.h>
#include <quarn/thread/ThreadDynamicData.h>

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <new>

namespace AmbrelZel {

namespace {

// A list, never freed, made at registration: the handlers only walk it.
struct Participant {
    ForkRank rank;
    ForkHandlers handlers;
    std::atomic<Participant*> next{nullptr};
    // Set by prepare, cleared by parent or child. glibc runs one fork's handlers at a time, so
    // only the forking thread touches them; one added after that thread's prepare is left out.
    bool prepared = false;
    bool taken = false;  // what it names was taken (a tryPrepare may have given up)
};
std::atomic<Participant*> sFirst{nullptr};
// Registrations among themselves; the handlers never take it.
constinit std::mutex sRegisterLock;

// The forking thread's: some tryPrepare of this fork gave up.
bool sMissed = false;
// Set in the child of such a fork, kept in its children; never in the parent.
std::atomic<bool> sForkedWithoutState{false};

void prepare() {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_nsec += kForkPrepareWaitNs;
    deadline.tv_sec += deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    sMissed = false;
    for (Participant* p = sFirst.load(std::memory_order_acquire); p != nullptr;
         p = p->next.load(std::memory_order_acquire)) {
        p->prepared = true;
        if (p->handlers.tryPrepare != nullptr) {
            p->taken = p->handlers.tryPrepare(deadline);
            if (!p->taken) sMissed = true;
        } else {
            p->handlers.prepare();
            p->taken = true;
        }
    }
}

// The prepared ones in the reverse order: the list is short, so recursion stands in for a
// backward link that would have to be published with the forward one.
template <void (*ForkHandlers::*Which)(), void (*ForkHandlers::*Without)()>
void undo(Participant* p) {
    if (p == nullptr) return;
    undo<Which, Without>(p->next.load(std::memory_order_acquire));
    if (!p->prepared) return;
    p->prepared = false;
    if (p->taken) {
        (p->handlers.*Which)();
    } else if constexpr (Without != nullptr) {
        if (p->handlers.*Without != nullptr) (p->handlers.*Without)();
    }
}

void parent() { undo<&ForkHandlers::parent, nullptr>(sFirst.load(std::memory_order_acquire)); }

void child() {
    // Before the handlers, which may ask.
    if (sMissed) sForkedWithoutState.store(true, std::memory_order_relaxed);
    undo<&ForkHandlers::child, &ForkHandlers::childWithout>(sFirst.load(std::memory_order_acquire));
}

}  // namespace

// libZel's threads start and end through the thread library's table.
[[maybe_unused]] const bool kThreadTableForkHandlers = RegisterForkHandlers(
        ForkRank::Threads, {&Quarn::Thread::LockThreadTableForFork, &Quarn::Thread::UnlockThreadTableAfterFork,
                            &Quarn::Thread::UnlockThreadTableAfterFork});

bool ForkedWithoutState() { return sForkedWithoutState.load(std::memory_order_relaxed); }

bool BeforeForkDeadline(const timespec& deadline) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec);
}

void PauseForFork() {
    const timespec pause{0, 200'000};
    ::nanosleep(&pause, nullptr);
}

bool RegisterForkHandlers(ForkRank rank, ForkHandlers handlers) {
    static const bool registered = ::pthread_atfork(&prepare, &parent, &child) == 0;
    if (!registered) {
        Ambrel::Mac::LogError("Zel: pthread_atfork failed; fork handlers of rank %d not kept", int(rank));
        return false;
    }
    // From malloc, not libZel's counted operators: the C API's shutdown asks whether anything
    // they handed out is still held, and these are held for the life of the process.
    void* memory = std::malloc(sizeof(Participant));
    if (memory == nullptr) {
        Ambrel::Mac::LogError("Zel: no memory for fork handlers of rank %d; not kept", int(rank));
        return false;
    }
    auto* added = new (memory) Participant{rank, handlers};
    std::lock_guard lock(sRegisterLock);
    std::atomic<Participant*>* link = &sFirst;
    for (Participant* p = link->load(); p != nullptr && int(p->rank) <= int(rank); p = link->load()) link = &p->next;
    added->next.store(link->load(), std::memory_order_relaxed);
    // Whole before a forking thread can reach it.
    link->store(added, std::memory_order_release);
    return true;
}

}  // namespace AmbrelZel
