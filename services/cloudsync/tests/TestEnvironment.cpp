// Path texts of the I/O library and the XML reader take memory from the process default
// allocator, which an executable installs at start; this test binary installs the counting one.
#include <quarn/test/TestAllocator.h>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()
