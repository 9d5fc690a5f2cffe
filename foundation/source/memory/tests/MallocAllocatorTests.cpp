/*
 * Checks the allocator from outside by reading the header it leaves in front of each payload. The
 * helpers repeat the allocator's layout and size arithmetic on their own, so a change to either
 * has to be made here as well. An AssertRecorder collects the reports, which lets the misuse tests
 * go on after a Fatal one and compare its text.
 */
#include <vel/foundation/memory/MallocAllocator.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

// The out-of-memory test asks for more than the sanitizers' allocators serve:
// let them return null as malloc does (the environment's options still apply).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace vel::foundation {
namespace {

// Has to match the allocator's private header field by field.
struct Header {
    uint32_t offset;
    uint32_t sentinel;
};

// The same rounding as in the allocator: 8 bytes down, then to a multiple of 4.
uint8_t* headerAddress(void* payload) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(payload) - 8) & ~uintptr_t(3));
}

Header headerOf(void* payload) {
    Header header;
    // Copied out rather than read through a cast pointer, as the allocator does it.
    std::memcpy(&header, headerAddress(payload), sizeof(header));
    return header;
}

uint8_t* bufferOf(void* payload) { return headerAddress(payload) - headerOf(payload).offset; }

// The buffer size the allocator asks malloc for.
size_t expectedBufferSize(size_t size, uint32_t align, uint32_t offset) {
    // 100 bytes at alignment 16 give 100 + 23 / 16 * 16 = 116.
    if (offset == 0) return size + (align + 7) / align * align;
    // 33 bytes at alignment 16 and offset 5 give 33 - 5 + 8 + 8 + 16 = 60.
    return size - offset + 8 + (offset + 3) / 4 * 4 + (align >= 5 ? align : 4);
}

struct Case {
    size_t size;
    uint32_t align;  // 0 in the table: the three-argument Alloc
    uint32_t alignOffset;
    uint32_t placedAlign;  // the alignment the block must have
    std::vector<std::string> reports;
};

TEST(MallocAllocator, SizesAlignmentsAndOffsets) {
    // The case with align 24 is placed at 32, the next power of two. Size 0 draws two reports,
    // because offset 0 is then not below the size either; both misuse cases still get a block.
    const std::vector<Case> cases = {
            {100, 0, 0, 16, {}},
            {64, 32, 8, 32, {}},
            {50, 24, 0, 32, {"requested alignment must be a power of 2, align:24"}},
            {10, 1, 0, 1, {}},
            {10, 8, 0, 8, {}},
            {1000, 64, 0, 64, {}},
            {5000, 4096, 0, 4096, {}},
            {33, 16, 5, 16, {}},
            {100, 4, 2, 4, {}},
            {100, 2, 7, 2, {}},
            {0,
             16,
             0,
             16,
             {"size must be non-zero, size: 0",
              "offset to align must be within the allocation, alignOffset: 0, size:0"}},
            {8, 16, 8, 16, {"offset to align must be within the allocation, alignOffset: 8, size:8"}},
    };
    MallocAllocator allocator("default");
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " align " + std::to_string(c.align) + " offset " +
                     std::to_string(c.alignOffset));
        // A new recorder for each case, so the reports compared below belong to this case alone.
        testing::AssertRecorder asserts;
        auto* p = static_cast<uint8_t*>(c.align == 0 ? allocator.Alloc(c.size, "tag", 0)
                                                     : allocator.Alloc(c.size, "tag", 0, c.align, c.alignOffset));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(p) + c.alignOffset) % c.placedAlign, 0u);
        const Header header = headerOf(p);
        EXPECT_EQ(header.sentinel, kAllocSentinel);
        uint8_t* buffer = bufferOf(p);
        EXPECT_GE(headerAddress(p), buffer);
        // The header may end before the payload, since its address is rounded down, but must not
        // reach into it.
        EXPECT_LE(headerAddress(p) + 8, p);
        // Takes the alignment really used: for the case of 50 bytes at 24 the buffer is 50 + 32 =
        // 82 bytes.
        const size_t bufferSize = expectedBufferSize(c.size, c.placedAlign, c.alignOffset);
#if defined(QUARN_ASAN)
        // AddressSanitizer reports the exact size that was asked of malloc.
        EXPECT_EQ(malloc_usable_size(buffer), bufferSize);
#endif
        EXPECT_LE(p + c.size, buffer + bufferSize);
        std::memset(p, 0x5A, c.size);  // the whole payload is writable
        std::vector<std::string> messages;
        for (const auto& r : asserts.reports()) messages.push_back(r.message);
        EXPECT_EQ(messages, c.reports);
        allocator.Free(p, c.size);
        // Freeing adds no report, which shows that writing the whole payload left the header
        // intact.
        EXPECT_EQ(asserts.reports().size(), c.reports.size());
    }
}

TEST(MallocAllocator, HundredBytesEndExactlyAtTheBufferEnd) {
    MallocAllocator allocator("default");
    auto* p = static_cast<uint8_t*>(allocator.Alloc(100, nullptr, 0));
    ASSERT_NE(p, nullptr);
    // malloc's block starts at a multiple of 16 here, so the payload lies at 16 and the header at
    // 8. The payload then ends at 16 + 100 = 116, the last byte of the buffer.
    EXPECT_EQ(headerOf(p).offset, 8u);
    EXPECT_EQ(bufferOf(p) + 116, p + 100);
    // Free ignores the size it is given, so a wrong one does no harm.
    allocator.Free(p, 12345);
}

TEST(MallocAllocator, MisuseReportsWithTheirConditions) {
    testing::AssertRecorder asserts;
    MallocAllocator allocator("default");
    // Flag values above 1 are reported, yet the block is served.
    void* p = allocator.Alloc(16, nullptr, 2);
    ASSERT_NE(p, nullptr);
    allocator.Free(p);
    // An alignment of 0 places the block like 1, without a report.
    void* q = allocator.Alloc(16, nullptr, 0, 0, 0);
    ASSERT_NE(q, nullptr);
    allocator.Free(q);
    allocator.Free(nullptr);
    const auto reports = asserts.reports();
    // The flag is the only thing reported: alignment 0 and freeing null both pass silently.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "invalid flags value, value:2");
    EXPECT_EQ(reports[0].condition, "flags == Quarn::Allocator::MEM_TEMP || flags == Quarn::Allocator::MEM_PERM");
    EXPECT_EQ(reports[0].function, "AllocImpl");
    EXPECT_EQ(reports[0].level, AssertLevel::Fatal);
}

TEST(MallocAllocator, AllocWithParamsForwardsAlignment) {
    MallocAllocator allocator("default");
    const Quarn::Allocator::AllocationParameters params{"params"};
    auto* p = static_cast<uint8_t*>(allocator.AllocWithParams(64, &params, 0, 64, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    allocator.Free(p);
    // Without an alignment argument the block gets the default of 16.
    auto* q = static_cast<uint8_t*>(allocator.AllocWithParams(10, &params, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
    allocator.Free(q);
}

TEST(MallocAllocator, OutOfMemoryGivesNullAndAReport) {
    testing::AssertRecorder asserts;
    MallocAllocator allocator("default");
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    // Here the buffer size still fits into size_t and it is malloc that refuses; the three below
    // fail in the overflow check and do not reach malloc.
    EXPECT_EQ(allocator.Alloc(kMax / 2, nullptr, 0), nullptr);
    // Sizes whose buffer size (size plus header and padding) would wrap.
    EXPECT_EQ(allocator.Alloc(kMax - 4, nullptr, 0), nullptr);
    EXPECT_EQ(allocator.Alloc(kMax - 20, nullptr, 0, 64, 0), nullptr);
    // The overhead is 8 + 8 + 16 - 8 = 24 bytes, far more than the 2 that are left.
    EXPECT_EQ(allocator.Alloc(kMax - 2, nullptr, 0, 16, 8), nullptr);
    EXPECT_EQ(asserts.count("Allocator 'default': out of memory"), 4u);
}

TEST(MallocAllocator, CorruptedSentinelIsReportedAndTheBlockKept) {
    testing::AssertRecorder asserts;
    MallocAllocator allocator("default");
    auto* p = static_cast<uint8_t*>(allocator.Alloc(40, nullptr, 0));
    ASSERT_NE(p, nullptr);
    // The sentinel is the header's second field, 4 bytes behind the offset.
    uint8_t* sentinel = headerAddress(p) + 4;
    const uint8_t saved = sentinel[0];
    // One changed byte is enough to make the comparison fail.
    sentinel[0] ^= 0xFF;
    allocator.Free(p);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "sentinel value corrupted");
    EXPECT_EQ(reports[0].condition, "mSentinel == kAllocSentinel");
    EXPECT_EQ(reports[0].function, "GetBase");
    // Not freed: the memory is still ours (AddressSanitizer would object).
    sentinel[0] = saved;
    p[39] = 1;
    // With the byte restored the block is freed in the normal way, so the report count stays at
    // one and nothing leaks.
    allocator.Free(p);
    EXPECT_EQ(asserts.reports().size(), 1u);
}

}  // namespace
}  // namespace vel::foundation
