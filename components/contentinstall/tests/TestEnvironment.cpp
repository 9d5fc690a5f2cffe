// The I/O library's path texts take memory from the process default allocator, which an
// executable installs at start; this binary installs the counting test allocator. The watcher's
// tests run Qt's event thread, whose own code ThreadSanitizer is told to leave out.
#include <quarn/test/QtUnderSanitizers.h>
#include <quarn/test/TestAllocator.h>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()
