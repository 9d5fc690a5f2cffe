#include <common/ZelFork.h>

#include <mac/MacUtils.h>

#include <pthread.h>

#include <atomic>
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
    // only the forking thread touches it; one added after that thread's prepare is left out.
    bool prepared = false;
};
std::atomic<Participant*> sFirst{nullptr};
// Registrations among themselves; the handlers never take it.
constinit std::mutex sRegisterLock;

void prepare() {
    for (Participant* p = sFirst.load(std::memory_order_acquire); p != nullptr;
         p = p->next.load(std::memory_order_acquire)) {
        p->prepared = true;
        p->handlers.prepare();
    }
}

// The prepared ones in the reverse order: the list is short, so recursion stands in for a
// backward link that would have to be published with the forward one.
template <void (*ForkHandlers::*Which)()>
void undo(Participant* p) {
    if (p == nullptr) return;
    undo<Which>(p->next.load(std::memory_order_acquire));
    if (!p->prepared) return;
    p->prepared = false;
    (p->handlers.*Which)();
}

void parent() { undo<&ForkHandlers::parent>(sFirst.load(std::memory_order_acquire)); }

void child() { undo<&ForkHandlers::child>(sFirst.load(std::memory_order_acquire)); }

}  // namespace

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
