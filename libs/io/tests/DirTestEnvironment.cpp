// The I/O library takes its memory from the process default allocator, which an executable
// installs at start; test binaries install the counting test allocator.
#include <quarn/test/TestAllocator.h>

QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()
