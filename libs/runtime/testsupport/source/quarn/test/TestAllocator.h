// An ICoreAllocator for tests: malloc-backed, thread-safe, and it counts what
// it serves (by memory tag too), so tests can check what a library allocated.
#pragma once

#include <quarn/allocator/ICoreAllocator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace Quarn::Test {

class TestAllocator : public Quarn::Allocator::ICoreAllocator {
public:
    TestAllocator() = default;
    ~TestAllocator() override = default;

    void* Alloc(size_t size, const char* name, unsigned int flags) override;
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset = 0) override;
    void Free(void* block, size_t size = 0) override;

    // Blocks handed out and not yet freed.
    long Outstanding() const { return mAllocations.load() - mFrees.load(); }
    long Allocations() const { return mAllocations.load(); }
    long Frees() const { return mFrees.load(); }
    // Allocations made with the tag ("" counts those without one).
    long AllocationsTagged(const std::string& tag) const;
    // Flags other than 0 seen so far.
    long NonZeroFlags() const { return mNonZeroFlags.load(); }

    // Makes the next n allocations fail (return null).
    void FailNext(long n) { mFailures.store(n); }

private:
    std::atomic<long> mAllocations{0};
    std::atomic<long> mFrees{0};
    std::atomic<long> mNonZeroFlags{0};
    std::atomic<long> mFailures{0};
    mutable std::mutex mMutex;
    std::map<std::string, long> mTags;
};

// Installs an allocator as the process-wide default (in place of any other)
// for the lifetime of the guard; afterwards no default allocator is set.
class ScopedDefaultAllocator {
public:
    explicit ScopedDefaultAllocator(Quarn::Allocator::ICoreAllocator* allocator);
    ~ScopedDefaultAllocator();
    ScopedDefaultAllocator(const ScopedDefaultAllocator&) = delete;
    ScopedDefaultAllocator& operator=(const ScopedDefaultAllocator&) = delete;
};

// A process-wide TestAllocator, installed as the default allocator (in place
// of any other, without a report) by every call (for tests whose code needs a
// default allocator).
TestAllocator& InstallDefaultTestAllocator();

}  // namespace Quarn::Test

// In one source file of a test binary whose code needs a default allocator:
// installs the counting test allocator before the first test runs.
#define QUARN_TEST_INSTALL_DEFAULT_ALLOCATOR()                                    \
    namespace {                                                                   \
    class DefaultAllocatorEnvironment : public ::testing::Environment {           \
    public:                                                                       \
        void SetUp() override { ::Quarn::Test::InstallDefaultTestAllocator(); }   \
    };                                                                            \
    [[maybe_unused]] ::testing::Environment* const gDefaultAllocatorEnvironment = \
            ::testing::AddGlobalTestEnvironment(new DefaultAllocatorEnvironment); \
    }
