#pragma once

// Catches the errors of one batch of calls on one connection (held under its DisplayLock), by
// their serials; every other error goes on to the handler installed before. The handler is put
// in once, at the first guard, and never swapped again: a handler the game installs later stays.

#include <vector>

struct _XDisplay;

namespace vel::platform::x11 {

class ErrorGuard {
public:
    // With failed, the serial of each failed request is added to it too (reserved beforehand, one
    // place a request, nothing is allocated inside Xlib's error handling).
    explicit ErrorGuard(_XDisplay* display, std::vector<unsigned long>* failed = nullptr);
    ~ErrorGuard();
    ErrorGuard(const ErrorGuard&) = delete;
    ErrorGuard& operator=(const ErrorGuard&) = delete;
    // True when no call since the guard (or the last check) failed.
    bool clean();

private:
    _XDisplay* mDisplay;
};

}  // namespace vel::platform::x11
