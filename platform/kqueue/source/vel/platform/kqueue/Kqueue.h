#pragma once

// The part of kqueue the pipe reactor uses, over epoll: read and write filters on descriptors,
// level-triggered, changes and events in one call.
//
// Unlike kqueue, each kevent call's change list states the whole interest set of the queue: a
// descriptor left out of it, or with both filters disabled, is dropped from the epoll set (epoll
// reports hang-ups whatever the mask, so a silent registration would wake the loop for ever).
// A change that epoll refuses comes back as an event with EV_ERROR and the errno in data.

#include <cstdint>
#include <ctime>

namespace vel::platform {

inline constexpr int16_t EVFILT_READ = -1;
inline constexpr int16_t EVFILT_WRITE = -2;

inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ENABLE = 0x0004;
inline constexpr uint16_t EV_DISABLE = 0x0008;
inline constexpr uint16_t EV_ERROR = 0x4000;
inline constexpr uint16_t EV_EOF = 0x8000;

struct kevent {
    uintptr_t ident = 0;  // the descriptor
    int16_t filter = 0;   // EVFILT_READ or EVFILT_WRITE
    uint16_t flags = 0;
    uint32_t fflags = 0;
    intptr_t data = 0;  // errno of a refused change
    void* udata = nullptr;
};

// A new queue (close-on-exec), or -1 with errno.
int kqueue();
// Closes the queue and forgets its registrations.
int closeKqueue(int kq);

// Drops fd from every queue, then closes it: what close does under kqueue. Left to the next
// kevent call, the removal would name a number that another thread may have reused already.
int closeDescriptor(int fd);

// Applies the changes, then waits up to timeout (null: no limit) for at most nevents events.
// Returns the number of events stored, or -1 with errno (EINTR when a signal came; EBADF for
// a descriptor that is no queue).
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist, int nevents,
           const struct timespec* timeout);

}  // namespace vel::platform
