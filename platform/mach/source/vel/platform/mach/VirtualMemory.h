// The Mach virtual-memory calls a code patcher needs, on mmap, mprotect and /proc/self/maps.
// Results are Mach kernel return codes (0 success).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vel::platform::mach {

using kern_return_t = int;
using vm_address_t = uintptr_t;
using vm_size_t = size_t;
using vm_prot_t = int;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ADDRESS = 1;
constexpr kern_return_t KERN_PROTECTION_FAILURE = 2;
constexpr kern_return_t KERN_NO_SPACE = 3;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;

constexpr vm_prot_t VM_PROT_NONE = 0;
constexpr vm_prot_t VM_PROT_READ = 1;
constexpr vm_prot_t VM_PROT_WRITE = 2;
constexpr vm_prot_t VM_PROT_EXECUTE = 4;

kern_return_t vmPageSize(vm_size_t& size);

// The lowest address a mapping may take (vm.mmap_min_addr, read once; 65536 when unreadable).
vm_address_t vmMinAddress();

// Maps `size` bytes (whole pages) of zeroed read-write memory at exactly `address`.
// KERN_NO_SPACE when anything is mapped there already; KERN_INVALID_ADDRESS below the lowest
// address or past the user half.
kern_return_t vmAllocateFixed(vm_address_t address, vm_size_t size);

// The protection of the pages that hold [address, address + size).
kern_return_t vmProtect(vm_address_t address, vm_size_t size, vm_prot_t protection);

// The protection [address, address + size) has now, from /proc/self/maps. KERN_INVALID_ADDRESS
// when a byte of it is not mapped, KERN_FAILURE when its pages differ.
kern_return_t vmRegionProtection(vm_address_t address, vm_size_t size, vm_prot_t& protection);

// The process's mappings as /proc/self/maps listed them at one moment, in address order: a
// patcher reads them once for all its questions about one function instead of once per page.
class vmRegionMap {
public:
    struct Region {
        vm_address_t start;
        vm_address_t end;
        vm_prot_t protection;
    };

    // KERN_FAILURE when the list cannot be read.
    kern_return_t read();
    // As vmRegionProtection, from the list.
    kern_return_t protection(vm_address_t address, vm_size_t size, vm_prot_t& protection) const;
    // The highest page at or below `high` and at or above `low` (both page-aligned) that no
    // mapping of the list holds; 0 when there is none.
    vm_address_t freePageAtOrBelow(vm_address_t high, vm_address_t low) const;
    // Notes a page mapped since the read (or found taken by another thread since).
    void addPage(vm_address_t address, vm_prot_t protection);

private:
    std::vector<Region> mRegions;
};

// Makes stores to code visible to instruction fetch.
void vmFlushInstructionCache(vm_address_t address, vm_size_t size);

// Unmaps the pages that hold [address, address + size).
kern_return_t vmDeallocate(vm_address_t address, vm_size_t size);

}  // namespace vel::platform::mach
