// Path texts of the I/O library take memory from the process default allocator, which an
// executable installs at start; this test binary installs the counting test allocator.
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
