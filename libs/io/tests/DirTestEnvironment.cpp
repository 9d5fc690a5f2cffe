// The I/O library takes its memory from the process default allocator, which an executable
// installs at start; test binaries install the counting test allocator.
#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

namespace {
class DefaultAllocatorEnvironment : public ::testing::Environment {
public:
    void SetUp() override { Quarn::Test::InstallDefaultTestAllocator(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
        ::testing::AddGlobalTestEnvironment(new DefaultAllocatorEnvironment);
}  // namespace
