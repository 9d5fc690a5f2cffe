#include <vel/platform/mach/VirtualMemory.h>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace {

using namespace vel::platform::mach;

TEST(VirtualMemory, FixedPagesTheirProtectionAndRelease) {
    vm_size_t page = 0;
    ASSERT_EQ(vmPageSize(page), KERN_SUCCESS);
    EXPECT_EQ(page, vm_size_t(::sysconf(_SC_PAGESIZE)));
    // A free address: one the kernel chose, given back.
    void* probe = ::mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const vm_address_t at = vm_address_t(probe);
    ::munmap(probe, 2 * page);

    ASSERT_EQ(vmAllocateFixed(at, page), KERN_SUCCESS);
    EXPECT_EQ(vmAllocateFixed(at, page), KERN_NO_SPACE);
    vm_prot_t prot = -1;
    ASSERT_EQ(vmRegionProtection(at + 8, 8, prot), KERN_SUCCESS);
    EXPECT_EQ(prot, VM_PROT_READ | VM_PROT_WRITE);
    EXPECT_EQ(*reinterpret_cast<volatile uint64_t*>(at), 0u);
    ASSERT_EQ(vmProtect(at, page, VM_PROT_READ | VM_PROT_EXECUTE), KERN_SUCCESS);
    ASSERT_EQ(vmRegionProtection(at, page, prot), KERN_SUCCESS);
    EXPECT_EQ(prot, VM_PROT_READ | VM_PROT_EXECUTE);
    // The page after it is not mapped: a range reaching into it has no protection.
    EXPECT_EQ(vmRegionProtection(at + page - 4, 8, prot), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vmRegionProtection(at + page, 1, prot), KERN_INVALID_ADDRESS);
    vmFlushInstructionCache(at, page);
    EXPECT_EQ(vmDeallocate(at, page), KERN_SUCCESS);
    EXPECT_EQ(vmRegionProtection(at, 1, prot), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vmProtect(at, page, VM_PROT_READ), KERN_INVALID_ADDRESS);
}

// One reading of the map answers for every page: the protection of a range and the free pages
// below an address, skipping what is mapped and what was noted since.
TEST(VirtualMemory, TheMapAnswersProtectionsAndFreePages) {
    vm_size_t page = 0;
    ASSERT_EQ(vmPageSize(page), KERN_SUCCESS);
    void* probe = ::mmap(nullptr, 4 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const vm_address_t at = vm_address_t(probe);
    // [at, at + 2 pages) read-write, then one free page, then one read-only.
    ASSERT_EQ(::munmap(reinterpret_cast<void*>(at + 2 * page), page), 0);
    ASSERT_EQ(::mprotect(probe, 2 * page, PROT_READ | PROT_WRITE), 0);
    ASSERT_EQ(::mprotect(reinterpret_cast<void*>(at + 3 * page), page, PROT_READ), 0);
    vmRegionMap map;
    ASSERT_EQ(map.read(), KERN_SUCCESS);
    vm_prot_t prot = -1;
    ASSERT_EQ(map.protection(at + 8, page, prot), KERN_SUCCESS);
    EXPECT_EQ(prot, VM_PROT_READ | VM_PROT_WRITE);
    ASSERT_EQ(map.protection(at + 3 * page, 1, prot), KERN_SUCCESS);
    EXPECT_EQ(prot, VM_PROT_READ);
    EXPECT_EQ(map.protection(at + page, 2 * page, prot), KERN_INVALID_ADDRESS);
    EXPECT_EQ(map.protection(at + 3 * page - 1, 2, prot), KERN_INVALID_ADDRESS);
    EXPECT_EQ(map.freePageAtOrBelow(at + 3 * page, at), at + 2 * page);
    EXPECT_EQ(map.freePageAtOrBelow(at + 2 * page, at), at + 2 * page);
    // Nothing free between the read-write pages and the bound.
    EXPECT_EQ(map.freePageAtOrBelow(at + page, at), 0u);
    map.addPage(at + 2 * page, VM_PROT_READ);
    EXPECT_EQ(map.freePageAtOrBelow(at + 3 * page, at), 0u);
    ASSERT_EQ(::munmap(probe, 4 * page), 0);
}

TEST(VirtualMemory, AddressesOutsideTheUserRangeAreRefused) {
    vm_size_t page = 0;
    ASSERT_EQ(vmPageSize(page), KERN_SUCCESS);
    EXPECT_GE(vmMinAddress(), 0u);
    EXPECT_EQ(vmAllocateFixed(0, page), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vmAllocateFixed(vm_address_t(1) << 47, page), KERN_INVALID_ADDRESS);
    EXPECT_EQ(vmAllocateFixed(page + 1, page), KERN_INVALID_ARGUMENT);
}

}  // namespace
