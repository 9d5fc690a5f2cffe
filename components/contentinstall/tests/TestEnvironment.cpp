// The I/O library's path texts take memory from the process default allocator, which an
// executable installs at start; this binary installs the counting test allocator. The watcher's
// tests run Qt's event thread, whose own code ThreadSanitizer is told to leave out.
#include <quarn/test/QtUnderSanitizers.h>
#include <quarn/test/TestAllocator.h>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()

// Every flow takes the sleep guard over Qt's D-Bus, whose own thread ThreadSanitizer flags; here
// the runs hold none, and the guard's own test skips.
#if defined(__SANITIZE_THREAD__)
#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/platform/PreventSleepAssertion.h>

namespace {
const bool kNoSleepGuard = [] {
    vel::components::contentInstall::ModifyContentFlow::setSleepGuardFactory(
            [] { return std::unique_ptr<vel::PreventSleepAssertion>(); });
    return true;
}();
}  // namespace
#endif
