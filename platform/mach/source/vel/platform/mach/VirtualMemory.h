// The Mach virtual-memory calls a code patcher needs, on mmap, mprotect and /proc/self/maps.
// Results are Mach kernel return codes (0 success).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The lowest address a mapping may take (vm.mmap_min_addr; 65536 when unreadable).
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

// Makes stores to code visible to instruction fetch.
void vmFlushInstructionCache(vm_address_t address, vm_size_t size);

// Unmaps the pages that hold [address, address + size).
kern_return_t vmDeallocate(vm_address_t address, vm_size_t size);

}  // namespace vel::platform::mach
