#pragma once

// Catches the errors of one batch of calls on one connection (held under its DisplayLock), by
// their serials; every other error goes on to the handler installed before. The handler is put
// in once, at the first guard, and never swapped again: a handler the game installs later stays.

struct _XDisplay;

namespace vel::platform::x11 {

class ErrorGuard {
public:
    explicit ErrorGuard(_XDisplay* display);
    ~ErrorGuard();
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    // True when no call since the guard (or the last check) failed.
    bool clean();

private:
    _XDisplay* mDisplay;
};

}  // namespace vel::platform::x11
