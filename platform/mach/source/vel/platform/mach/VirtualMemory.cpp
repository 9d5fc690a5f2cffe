#include <vel/platform/mach/VirtualMemory.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vel::platform::mach {

namespace {

kern_return_t FromErrno(int error) {
    switch (error) {
    case EEXIST: return KERN_NO_SPACE;
    case EACCES: return KERN_PROTECTION_FAILURE;
    case EINVAL: return KERN_INVALID_ARGUMENT;
    case EPERM: return KERN_INVALID_ADDRESS;
    case ENOMEM: return KERN_RESOURCE_SHORTAGE;
    default: return KERN_FAILURE;
    }
}

int ToProt(vm_prot_t protection) {
    int prot = PROT_NONE;
    if (protection & VM_PROT_READ) prot |= PROT_READ;
    if (protection & VM_PROT_WRITE) prot |= PROT_WRITE;
    if (protection & VM_PROT_EXECUTE) prot |= PROT_EXEC;
    return prot;
}

// The page-aligned span that holds [address, address + size); false when it wraps.
bool PageSpan(vm_address_t address, vm_size_t size, vm_address_t& start, vm_size_t& length) {
    const vm_size_t page = vm_size_t(::sysconf(_SC_PAGESIZE));
    if (size == 0 || address + size < address) return false;
    start = address & ~(page - 1);
    const vm_address_t end = (address + size + page - 1) & ~(page - 1);
    if (end < start) return false;
    length = end - start;
    return true;
}

}  // namespace

kern_return_t vmPageSize(vm_size_t& size) {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return KERN_FAILURE;
    size = vm_size_t(page);
    return KERN_SUCCESS;
}

vm_address_t vmMinAddress() {
    // It changes only by a root's sysctl; a search for free pages asks for every page.
    static const vm_address_t minimum = [] {
        vm_address_t value = 65536;
        const int fd = ::open("/proc/sys/vm/mmap_min_addr", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return value;
        char text[32] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n > 0) {
            char* end = nullptr;
            const unsigned long long parsed = std::strtoull(text, &end, 10);
            if (end != text) value = vm_address_t(parsed);
        }
        return value;
    }();
    return minimum;
}

kern_return_t vmAllocateFixed(vm_address_t address, vm_size_t size) {
    vm_size_t page = 0;
    if (vmPageSize(page) != KERN_SUCCESS) return KERN_FAILURE;
    if (size == 0 || address % page != 0 || size % page != 0) return KERN_INVALID_ARGUMENT;
    if (address < vmMinAddress() || address + size < address || address + size > (vm_address_t(1) << 47)) {
        return KERN_INVALID_ADDRESS;
    }
    void* mapped = ::mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == MAP_FAILED) return FromErrno(errno);
    if (reinterpret_cast<vm_address_t>(mapped) != address) {
        // A kernel older than 4.17 takes the flag as a hint and maps elsewhere.
        ::munmap(mapped, size);
        return KERN_NO_SPACE;
    }
    return KERN_SUCCESS;
}

kern_return_t vmProtect(vm_address_t address, vm_size_t size, vm_prot_t protection) {
    vm_address_t start = 0;
    vm_size_t length = 0;
    if (!PageSpan(address, size, start, length)) return KERN_INVALID_ARGUMENT;
    if (::mprotect(reinterpret_cast<void*>(start), length, ToProt(protection)) != 0) {
        return errno == ENOMEM ? KERN_INVALID_ADDRESS : FromErrno(errno);
    }
    return KERN_SUCCESS;
}

kern_return_t vmRegionProtection(vm_address_t address, vm_size_t size, vm_prot_t& protection) {
    vm_address_t start = 0;
    vm_size_t length = 0;
    if (!PageSpan(address, size, start, length)) return KERN_INVALID_ARGUMENT;
    vmRegionMap map;
    if (map.read() != KERN_SUCCESS) return KERN_FAILURE;
    return map.protection(address, size, protection);
}

kern_return_t vmRegionMap::read() {
    mRegions.clear();
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return KERN_FAILURE;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        const size_t n = std::strlen(line);
        const bool whole = n > 0 && line[n - 1] == '\n';
        unsigned long long from = 0;
        unsigned long long to = 0;
        char perms[5] = {};
        const bool parsed = std::sscanf(line, "%llx-%llx %4s", &from, &to, perms) == 3;
        // Skip the rest of an over-long line (a long path).
        while (!whole && std::fgets(line, sizeof line, maps) != nullptr) {
            const size_t m = std::strlen(line);
            if (m > 0 && line[m - 1] == '\n') break;
        }
        if (!parsed || to <= from) continue;
        vm_prot_t prot = VM_PROT_NONE;
        if (perms[0] == 'r') prot |= VM_PROT_READ;
        if (perms[1] == 'w') prot |= VM_PROT_WRITE;
        if (perms[2] == 'x') prot |= VM_PROT_EXECUTE;
        mRegions.push_back({vm_address_t(from), vm_address_t(to), prot});
    }
    std::fclose(maps);
    return KERN_SUCCESS;
}

kern_return_t vmRegionMap::protection(vm_address_t address, vm_size_t size, vm_prot_t& protection) const {
    vm_address_t start = 0;
    vm_size_t length = 0;
    if (!PageSpan(address, size, start, length)) return KERN_INVALID_ARGUMENT;
    const vm_address_t end = start + length;
    // The mappings that overlap [start, end) must cover it without a gap and with one protection.
    auto region = std::upper_bound(mRegions.begin(), mRegions.end(), start,
                                   [](vm_address_t at, const Region& r) { return at < r.end; });
    vm_address_t covered = start;
    vm_prot_t found = -1;
    for (; region != mRegions.end() && region->start <= covered; ++region) {
        if (found != -1 && found != region->protection) return KERN_FAILURE;
        found = region->protection;
        covered = region->end;
        if (covered >= end) {
            protection = found;
            return KERN_SUCCESS;
        }
    }
    return KERN_INVALID_ADDRESS;
}

vm_address_t vmRegionMap::freePageAtOrBelow(vm_address_t high, vm_address_t low) const {
    const vm_size_t page = vm_size_t(::sysconf(_SC_PAGESIZE));
    // Regions before `next` start at or below the candidate; the last of them may hold it.
    auto next = std::upper_bound(mRegions.begin(), mRegions.end(), high,
                                 [](vm_address_t at, const Region& r) { return at < r.start; });
    vm_address_t candidate = high;
    for (;;) {
        if (candidate < low || candidate == 0) return 0;
        if (next == mRegions.begin() || std::prev(next)->end <= candidate) return candidate;
        --next;
        if (next->start < page) return 0;
        candidate = (next->start - page) & ~(page - 1);
    }
}

void vmRegionMap::addPage(vm_address_t address, vm_prot_t protection) {
    const vm_size_t page = vm_size_t(::sysconf(_SC_PAGESIZE));
    const Region region{address & ~(page - 1), (address & ~(page - 1)) + page, protection};
    auto at = std::upper_bound(mRegions.begin(), mRegions.end(), region.start,
                               [](vm_address_t start, const Region& r) { return start < r.start; });
    mRegions.insert(at, region);
}

void vmFlushInstructionCache(vm_address_t address, vm_size_t size) {
    char* begin = reinterpret_cast<char*>(address);
    __builtin___clear_cache(begin, begin + size);
}

kern_return_t vmDeallocate(vm_address_t address, vm_size_t size) {
    vm_address_t start = 0;
    vm_size_t length = 0;
    if (!PageSpan(address, size, start, length)) return KERN_INVALID_ARGUMENT;
    if (::munmap(reinterpret_cast<void*>(start), length) != 0) return FromErrno(errno);
    return KERN_SUCCESS;
}

}  // namespace vel::platform::mach
