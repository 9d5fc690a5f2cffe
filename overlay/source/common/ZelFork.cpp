#include <common/ZelFork.h>

#include <pthread.h>

#include <cstddef>

namespace AmbrelZel {

namespace {

constexpr size_t kMaxParticipants = 8;
struct Participant {
    ForkRank rank;
    ForkHandlers handlers;
};
// Written by static initialisation only, in rank order.
Participant sParticipants[kMaxParticipants];
size_t sCount = 0;

void prepare() {
    for (size_t i = 0; i < sCount; ++i) sParticipants[i].handlers.prepare();
}

void parent() {
    for (size_t i = sCount; i-- > 0;) sParticipants[i].handlers.parent();
}

void child() {
    for (size_t i = sCount; i-- > 0;) sParticipants[i].handlers.child();
}

}  // namespace

void RegisterForkHandlers(ForkRank rank, ForkHandlers handlers) {
    static const bool registered = ::pthread_atfork(&prepare, &parent, &child) == 0;
    if (!registered || sCount == kMaxParticipants) return;
    size_t at = sCount;
    while (at > 0 && int(sParticipants[at - 1].rank) > int(rank)) {
        sParticipants[at] = sParticipants[at - 1];
        --at;
    }
    sParticipants[at] = {rank, handlers};
    ++sCount;
}

}  // namespace AmbrelZel
