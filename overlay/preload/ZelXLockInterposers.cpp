// libZel's XLockDisplay and XUnlockDisplay: each calls libX11's (the function after libZel's,
// dlsym RTLD_NEXT), then notes what the calling thread holds of the display's user lock, which the
// display's close hook gives up around its observers (ZelXDisplays.h) when the closing thread
// holds it.

#include <input/ZelXDisplays.h>

#include <X11/Xlib.h>

#include <dlfcn.h>

#include <atomic>

namespace {

using LockFn = void (*)(Display*);

LockFn next(std::atomic<void*>& slot, const char* name) {
    void* function = slot.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = ::dlsym(RTLD_NEXT, name);
        slot.store(function, std::memory_order_release);
    }
    return reinterpret_cast<LockFn>(function);
}

std::atomic<void*> sLock{nullptr};
std::atomic<void*> sUnlock{nullptr};

}  // namespace

#define ZEL_XLIB_EXPORT __attribute__((visibility("default")))

extern "C" {

ZEL_XLIB_EXPORT void XLockDisplay(Display* display) {
    const LockFn real = next(sLock, "XLockDisplay");
    if (real == nullptr) return;
    real(display);
    AmbrelZel::UserLockTaken(display);
}

ZEL_XLIB_EXPORT void XUnlockDisplay(Display* display) {
    const LockFn real = next(sUnlock, "XUnlockDisplay");
    if (real == nullptr) return;
    AmbrelZel::UserLockGivenBack(display);
    real(display);
}

}  // extern "C"
