#pragma once

// Catches the errors of one batch of calls on the overlay's own connection (held under its
// DisplayLock); errors of other connections go on to the handler installed before.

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
