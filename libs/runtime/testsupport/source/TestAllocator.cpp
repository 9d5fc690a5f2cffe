#include <quarn/test/TestAllocator.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace Quarn::Test {

namespace {
// Every block starts with a header that finds the malloc block again.
struct Header {
    void* start;
    size_t size;
};
}  // namespace

void* TestAllocator::Alloc(size_t size, const char* name, unsigned int flags) {
    return Alloc(size, name, flags, alignof(std::max_align_t), 0);
}

void* TestAllocator::Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                           unsigned int alignOffset) {
    if (mFailures.load() > 0 && mFailures.fetch_sub(1) > 0) return nullptr;
    if (align < alignof(Header)) align = alignof(Header);
    if (align & (align - 1)) return nullptr;  // not a power of two
    size_t total = size + sizeof(Header) + align + alignOffset;
    char* start = static_cast<char*>(std::malloc(total));
    if (!start) return nullptr;
    uintptr_t first = reinterpret_cast<uintptr_t>(start) + sizeof(Header) + alignOffset;
    uintptr_t aligned = (first + align - 1) & ~uintptr_t(align - 1);
    char* block = reinterpret_cast<char*>(aligned - alignOffset);
    Header header{start, size};
    std::memcpy(block - sizeof(Header), &header, sizeof(header));
    mAllocations.fetch_add(1);
    if (flags != 0) mNonZeroFlags.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mTags[name ? name : ""];
    }
    return block;
}

void TestAllocator::Free(void* block, size_t) {
    if (!block) return;
    Header header;
    std::memcpy(&header, static_cast<char*>(block) - sizeof(Header), sizeof(header));
    std::free(header.start);
    mFrees.fetch_add(1);
}

long TestAllocator::AllocationsTagged(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mTags.find(tag);
    return it == mTags.end() ? 0 : it->second;
}

ScopedDefaultAllocator::ScopedDefaultAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    Quarn::Allocator::SetDefaultAllocator(nullptr);
    Quarn::Allocator::SetDefaultAllocator(allocator);
}

ScopedDefaultAllocator::~ScopedDefaultAllocator() { Quarn::Allocator::SetDefaultAllocator(nullptr); }

TestAllocator& InstallDefaultTestAllocator() {
    static TestAllocator* allocator = new TestAllocator();
    // Removed first: installing over one that is set is reported.
    Quarn::Allocator::SetDefaultAllocator(nullptr);
    Quarn::Allocator::SetDefaultAllocator(allocator);
    return *allocator;
}

namespace {
// Every test binary starts as a program does once its application core runs: with a default
// allocator, from which the runtime libraries' path strings past their inline buffer (an
// executable in a deep folder) take their memory.
[[maybe_unused]] const bool kInstalledAtStart = (InstallDefaultTestAllocator(), true);
}  // namespace

}  // namespace Quarn::Test
