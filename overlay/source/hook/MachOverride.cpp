#include <hook/MachOverride.h>

#include <vel/platform/mach/VirtualMemory.h>

#include <atomic>
#include <cstring>

using namespace vel::platform::mach;

const uint8_t kIslandTemplate[kIslandCodeSize] = {
        0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,  //
        0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,  //
        0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,                          // the slot
        0xFF, 0x25, 0x00, 0x00, 0x00, 0x00,                                      // jmp *0(%rip)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // the target
};

// Each row copies exactly the instruction it matches, and none of them depends on its own
// address: no rip-relative operand (ModRM mod 00 with rm 101), no jump, no call. A ModRM byte is
// taken only in the forms whose length the row states. A REX prefix (40-4f) right before 89 or 8b
// with ModRM mod 11 makes a register to register move of 3 bytes: W picks 64 bits over 32, R and
// B extend the registers, and X is unused without a SIB byte.
const AsmInstructionMatch possibleInstructions[] = {
        {1, {0xFF}, {0x90}},                                                  // nop
        {1, {0xF8}, {0x50}},                                                  // push r64 (50-57)
        {3, {0xFF, 0xFF, 0xFF}, {0x48, 0x89, 0xE5}},                          // mov rbp, rsp
        {3, {0xFF, 0xFF, 0xFF}, {0x48, 0x89, 0xF0}},                          // mov rax, rsi
        {4, {0xFF, 0xFF, 0xFF, 0x00}, {0x48, 0x83, 0xEC}},                    // sub rsp, imm8
        {4, {0xFB, 0xFF, 0xC4, 0x00}, {0x48, 0x89, 0x40}},                    // mov [r+disp8], r64 (rm 000-011)
        {4, {0xFB, 0xFF, 0xC7, 0x00}, {0x48, 0x89, 0x45}},                    // mov [rbp+disp8], r64
        {4, {0xFB, 0xFF, 0xC6, 0x00}, {0x48, 0x89, 0x46}},                    // mov [r+disp8], r64 (rm 110-111)
        {3, {0xF0, 0xFF, 0xC0}, {0x40, 0x89, 0xC0}},                          // mov r, r (89, any REX: W 64-bit)
        {3, {0xF0, 0xFF, 0xC0}, {0x40, 0x8B, 0xC0}},                          // mov r, r (8b, any REX: W 64-bit)
        {2, {0xFF, 0xC0}, {0x89, 0xC0}},                                      // mov r32, r32
        {2, {0xFF, 0xF8}, {0x41, 0x50}},                                      // push r8-r15
        {2, {0xFF, 0xC0}, {0x85, 0xC0}},                                      // test r32, r32
        {5, {0xF8}, {0xB8}},                                                  // mov r32, imm32
        {3, {0xFF, 0xFF, 0x00}, {0xFF, 0x77}},                                // push qword [rdi+disp8]
        {9, {0xFF, 0xFF, 0xFF, 0xC7, 0x3F}, {0x65, 0x48, 0x8B, 0x04, 0x25}},  // mov r64, gs:[abs32]
        {9, {0xFF, 0xFF, 0xFF, 0xC7, 0x3F}, {0x64, 0x48, 0x8B, 0x04, 0x25}},  // mov r64, fs:[abs32]
        {3, {0xFF, 0xFF, 0xC0}, {0x48, 0x85, 0xC0}},                          // test r64, r64
        {0, {}, {}},
};

namespace {

constexpr size_t kPatchSize = 5;
// The re-entry island's page records the entry the hook patched and its escape island, for the
// reverse.
constexpr size_t kRecordOffset = 64;
constexpr uint64_t kRecordMagic = 0x6B6F6F486C655A02ULL;
struct ReentryRecord {
    uint64_t magic;
    uint64_t entry;
    uint64_t escape;
};
// Jump chains longer than this are refused (a loop of jumps never ends).
constexpr int kMaxChain = 64;
constexpr int64_t kReach = int64_t(1) << 31;

std::atomic<InfoLogger> gInfoLogger{nullptr};
std::atomic<ErrorLogger> gErrorLogger{nullptr};

__attribute__((format(printf, 4, 5))) void machLogInfo(const char* file, int line, int level, const char* format, ...) {
    InfoLogger logger = gInfoLogger.load();
    if (logger == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    logger(file, line, level, format, arguments);
    va_end(arguments);
}

__attribute__((format(printf, 3, 4))) void machLogError(const char* file, int line, const char* format, ...) {
    ErrorLogger logger = gErrorLogger.load();
    if (logger == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    logger(file, line, format, arguments);
    va_end(arguments);
}

// A failure line with the code and the step's fixed number.
void ReportStep(const char* format, mach_error_t err, int step) { machLogError(__FILE__, step, format, err, step); }

// How many of the `want` bytes from `address` on may be read (0 when none).
size_t ReadableBytes(const vmRegionMap& map, uintptr_t address, size_t want) {
    vm_size_t page = 0;
    if (vmPageSize(page) != KERN_SUCCESS) return 0;
    size_t readable = 0;
    while (readable < want) {
        vm_prot_t prot = VM_PROT_NONE;
        const uintptr_t at = address + readable;
        if (map.protection(at, 1, prot) != KERN_SUCCESS || (prot & VM_PROT_READ) == 0) break;
        readable += page - (at & (page - 1));
    }
    return readable < want ? readable : want;
}

int32_t Rel32(const uint8_t* at) {
    int32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Follows E9 and FF 25 jumps at the entry to the code they lead to; null when a byte on the way
// cannot be read or the chain does not end.
uint8_t* ResolveEntry(const vmRegionMap& map, uint8_t* entry) {
    for (int step = 0; step < kMaxChain; ++step) {
        const size_t readable = ReadableBytes(map, uintptr_t(entry), 6);
        if (readable >= 5 && entry[0] == 0xE9) {
            entry = entry + 5 + Rel32(entry + 1);
            continue;
        }
        if (readable >= 6 && entry[0] == 0xFF && entry[1] == 0x25) {
            const uint8_t* slot = entry + 6 + Rel32(entry + 2);
            if (ReadableBytes(map, uintptr_t(slot), 8) < 8) return nullptr;
            uint64_t target = 0;
            std::memcpy(&target, slot, sizeof target);
            entry = reinterpret_cast<uint8_t*>(target);
            continue;
        }
        return readable > 0 ? entry : nullptr;
    }
    return nullptr;
}

// One page at the entry's address with its low 32 bits replaced by 0x80000000, or the first free
// one below it that a 32-bit jump from the entry still reaches and mapping allows. The free pages
// come from the map, which learns each page taken here.
mach_error_t allocateBranchIsland(vmRegionMap& map, BranchIsland** island, uint32_t allocateHigh,
                                  const void* nearAddress) {
    vm_size_t page = 0;
    mach_error_t err = vmPageSize(page);
    if (err != KERN_SUCCESS) return err;
    const uintptr_t near = uintptr_t(nearAddress);
    const uintptr_t start = (near & ~uintptr_t(0xFFFFFFFF)) | 0x80000000;
    // island > entry + 5 - 2^31, so that entry + 5 - island fits a signed 32-bit displacement.
    const int64_t reachFloor = int64_t(near) + int64_t(kPatchSize) - kReach + 1;
    const uintptr_t reachLow = reachFloor <= 0 ? 0 : (uintptr_t(reachFloor) + page - 1) & ~(page - 1);
    const uintptr_t mapLow = (vmMinAddress() + page - 1) & ~(page - 1);
    const uintptr_t low = reachLow > mapLow ? reachLow : mapLow;
    for (uintptr_t address = map.freePageAtOrBelow(start, low); address != 0;
         address = map.freePageAtOrBelow(address, low)) {
        err = vmAllocateFixed(address, page);
        // Taken or not, the page is no candidate any more.
        map.addPage(address, VM_PROT_READ | VM_PROT_WRITE);
        if (err == KERN_SUCCESS) {
            *island = reinterpret_cast<BranchIsland*>(address);
            (*island)->allocatedHigh = allocateHigh;
            return KERN_SUCCESS;
        }
        // Mapped by another thread since the map was read.
        if (err != KERN_NO_SPACE) return err;
    }
    return reachLow >= mapLow ? err_cannot_override : KERN_NO_SPACE;
}

mach_error_t freeBranchIsland(BranchIsland* island) {
    vm_size_t page = 0;
    const mach_error_t err = vmPageSize(page);
    if (err != KERN_SUCCESS) return err;
    return vmDeallocate(uintptr_t(island), page);
}

void setBranchIslandTarget_i386(BranchIsland* island, const void* branchTo, const uint8_t* instructions) {
    std::memcpy(island->instructions, kIslandTemplate, kIslandCodeSize);
    if (instructions != nullptr) std::memcpy(island->instructions, instructions, kIslandSlotSize);
    const uint64_t target = uint64_t(uintptr_t(branchTo));
    std::memcpy(island->instructions + kIslandTargetOffset, &target, sizeof target);
    vmFlushInstructionCache(uintptr_t(island), kIslandCodeSize);
}

mach_error_t makeIslandExecutable(BranchIsland* island) {
    vm_size_t page = 0;
    if (vmPageSize(page) != KERN_SUCCESS) return err_cannot_override;
    const uintptr_t start = uintptr_t(island) & ~(page - 1);
    if (vmProtect(start, page, VM_PROT_READ | VM_PROT_EXECUTE) != KERN_SUCCESS) return err_cannot_override;
    vmFlushInstructionCache(start, page);
    return KERN_SUCCESS;
}

// Replaces the entry's first 8 bytes by `value` if they still hold `expected`, with the page
// writable (and still executable: other threads may be running on it) only around the store;
// `protection` is the page's own, given back after it.
mach_error_t StoreEntry(uint8_t* entry, vm_prot_t protection, uint64_t expected, uint64_t value) {
    mach_error_t err = vmProtect(uintptr_t(entry), sizeof value, VM_PROT_READ | VM_PROT_WRITE | VM_PROT_EXECUTE);
    if (err != KERN_SUCCESS) return err;
    // In assembly: a sanitizer would check its shadow of the code page, which it may not have
    // mapped. A locked cmpxchg on an aligned word is one atomic store to every other thread.
    auto* word = reinterpret_cast<uint64_t*>(entry);
    bool stored = false;
    asm volatile("lock cmpxchgq %3, %1" : "=@ccz"(stored), "+m"(*word), "+a"(expected) : "r"(value) : "memory");
    vmProtect(uintptr_t(entry), sizeof value, protection);
    vmFlushInstructionCache(uintptr_t(entry), sizeof value);
    return stored ? KERN_SUCCESS : err_cannot_override;
}

// An aligned 8-byte load is atomic; in assembly for the reason above.
uint64_t LoadEntry(const uint8_t* entry) {
    uint64_t value = 0;
    asm volatile("movq %1, %0" : "=r"(value) : "m"(*reinterpret_cast<const uint64_t*>(entry)) : "memory");
    return value;
}

}  // namespace

int measureInstructions(const uint8_t* code, size_t available) {
    int total = 0;
    int remaining = int(kPatchSize);
    while (remaining > 0) {
        const AsmInstructionMatch* row = possibleInstructions;
        for (; row->length != 0; ++row) {
            if (total + row->length > available) continue;
            bool match = true;
            for (uint32_t i = 0; i < row->length && match; ++i) {
                match = (code[total + i] & row->mask[i]) == row->constraint[i];
            }
            if (match) break;
        }
        if (row->length == 0) return -1;
        total += int(row->length);
        remaining -= int(row->length);
    }
    return total;
}

extern "C" mach_error_t mach_override_ptr(void* originalFunctionAddress, const void* overrideFunctionAddress,
                                          void** originalFunctionReentryIsland) {
    // One reading of the process's map answers every question below, the island search's among
    // them: a search page by page reads it (and mmap_min_addr) for each page it passes.
    vmRegionMap map;
    if (map.read() != KERN_SUCCESS) return err_cannot_override;
    uint8_t* entry = originalFunctionAddress == nullptr
                             ? nullptr
                             : ResolveEntry(map, static_cast<uint8_t*>(originalFunctionAddress));
    mach_error_t err = KERN_SUCCESS;
    int eaten = -1;
    uint8_t code[32] = {};
    if (entry != nullptr && overrideFunctionAddress != nullptr) {
        const size_t available = ReadableBytes(map, uintptr_t(entry), sizeof code);
        std::memcpy(code, entry, available);
        machLogInfo(__FILE__, __LINE__, 0,
                    "ASM: 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x "
                    "0x%02x 0x%02x 0x%02x\n",
                    code[0], code[1], code[2], code[3], code[4], code[5], code[6], code[7], code[8], code[9], code[10],
                    code[11], code[12], code[13], code[14]);
        eaten = measureInstructions(code, available);
        if (eaten < 0) {
            machLogError(__FILE__, __LINE__,
                         "mach_override: some instructions unknown! Need to update mach_override\n");
            err = err_cannot_override;
        } else if (eaten >= int(kIslandSlotSize)) {
            if (eaten > int(kIslandSlotSize))
                machLogError(__FILE__, __LINE__, "Override: Too many instructions eaten\n");
            err = err_cannot_override;
        } else if (uintptr_t(entry) % 8 != 0) {
            // The patch is one 8-byte store, atomic only when aligned.
            err = err_cannot_override;
        }
    } else {
        err = err_cannot_override;
    }
    if (err != KERN_SUCCESS) {
        ReportStep("err = %x %d\n", err, 541);
        ReportStep("Failed to change original VM_PROT - err = %x %d\n", err, 556);
        ReportStep("Failed to allocate branch island - err = %x %d\n", err, 563);
        ReportStep("Failed to setup branch island - err = %x %d\n", err, 581);
        return err;
    }

    uint8_t instructions[kIslandSlotSize];
    std::memset(instructions, 0x90, sizeof instructions);
    std::memcpy(instructions, code, size_t(eaten));
    const uint64_t original = LoadEntry(entry);
    if (std::memcmp(&original, code, sizeof original) != 0) {
        // Changed since it was measured.
        ReportStep("err = %x %d\n", err_cannot_override, 541);
        return err_cannot_override;
    }

    vm_prot_t protection = VM_PROT_NONE;
    err = map.protection(uintptr_t(entry), sizeof original, protection);
    if (err != KERN_SUCCESS) {
        ReportStep("Failed to change original VM_PROT - err = %x %d\n", err, 556);
        ReportStep("Failed to allocate branch island - err = %x %d\n", err, 563);
        ReportStep("Failed to setup branch island - err = %x %d\n", err, 581);
        return err;
    }

    BranchIsland* escapeIsland = nullptr;
    err = allocateBranchIsland(map, &escapeIsland, 1, entry);
    if (err != KERN_SUCCESS) {
        ReportStep("Failed to allocate branch island - err = %x %d\n", err, 563);
        ReportStep("Failed to setup branch island - err = %x %d\n", err, 581);
        return err;
    }
    setBranchIslandTarget_i386(escapeIsland, overrideFunctionAddress, nullptr);

    BranchIsland* reentryIsland = nullptr;
    if (originalFunctionReentryIsland != nullptr) {
        err = allocateBranchIsland(map, &reentryIsland, 1, entry);
        if (err != KERN_SUCCESS) {
            ReportStep("Failed to allocate re-entry island - err = %x %d\n", err, 609);
            freeBranchIsland(escapeIsland);
            return err;
        }
        setBranchIslandTarget_i386(reentryIsland, entry + eaten, instructions);
        const ReentryRecord record{kRecordMagic, uint64_t(uintptr_t(entry)), uint64_t(uintptr_t(escapeIsland))};
        std::memcpy(reinterpret_cast<uint8_t*>(reentryIsland) + kRecordOffset, &record, sizeof record);
    }

    auto release = [&] {
        freeBranchIsland(escapeIsland);
        if (reentryIsland != nullptr) freeBranchIsland(reentryIsland);
    };
    err = makeIslandExecutable(escapeIsland);
    if (err != KERN_SUCCESS) {
        ReportStep("Failed to change branch island protection - err = %x %d\n", err, 664);
        ReportStep("Failed to change re-entry island protection - err = %x %d\n", err, 669);
        release();
        return err;
    }
    if (reentryIsland != nullptr) {
        err = makeIslandExecutable(reentryIsland);
        if (err != KERN_SUCCESS) {
            ReportStep("Failed to change re-entry island protection - err = %x %d\n", err, 669);
            release();
            return err;
        }
    }

    const int64_t displacement = int64_t(uintptr_t(escapeIsland)) - int64_t(uintptr_t(entry)) - int64_t(kPatchSize);
    uint8_t patch[8];
    std::memcpy(patch, &original, sizeof patch);
    patch[0] = 0xE9;
    const int32_t rel = int32_t(displacement);
    std::memcpy(patch + 1, &rel, sizeof rel);
    uint64_t value = 0;
    std::memcpy(&value, patch, sizeof value);
    // The slot is filled before the patch makes the replacement reachable: a thread that enters
    // it at once calls on through the slot. The locked store below orders the two.
    if (originalFunctionReentryIsland != nullptr)
        __atomic_store_n(originalFunctionReentryIsland, static_cast<void*>(reentryIsland), __ATOMIC_RELEASE);
    err = StoreEntry(entry, protection, original, value);
    if (err != KERN_SUCCESS) {
        ReportStep("Failed to change original VM_PROT - err = %x %d\n", err, 556);
        if (originalFunctionReentryIsland == nullptr) {
            release();
        } else {
            // A thread may have read the slot meanwhile: the re-entry island (the function as it
            // was) stays mapped.
            __atomic_store_n(originalFunctionReentryIsland, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
            freeBranchIsland(escapeIsland);
        }
        return err;
    }
    return KERN_SUCCESS;
}

extern "C" mach_error_t mach_reverse_override_ptr(void* originalFunctionAddress, void* originalFunctionReentryIsland) {
    if (originalFunctionAddress == nullptr || originalFunctionReentryIsland == nullptr) {
        return err_cannot_reverse_override;
    }
    vm_size_t page = 0;
    if (vmPageSize(page) != KERN_SUCCESS) return err_cannot_reverse_override;
    vmRegionMap map;
    if (map.read() != KERN_SUCCESS) return err_cannot_reverse_override;
    const uintptr_t island = uintptr_t(originalFunctionReentryIsland);
    if (island % page != 0 ||
        ReadableBytes(map, island, kRecordOffset + sizeof(ReentryRecord)) < kRecordOffset + sizeof(ReentryRecord)) {
        return err_cannot_reverse_override;
    }
    ReentryRecord record{};
    std::memcpy(&record, reinterpret_cast<const uint8_t*>(island) + kRecordOffset, sizeof record);
    if (record.magic != kRecordMagic || record.entry == 0 || record.escape == 0) return err_cannot_reverse_override;
    auto* entry = reinterpret_cast<uint8_t*>(uintptr_t(record.entry));
    const auto* escape = reinterpret_cast<const uint8_t*>(uintptr_t(record.escape));
    vm_prot_t protection = VM_PROT_NONE;
    if (map.protection(uintptr_t(entry), sizeof(uint64_t), protection) != KERN_SUCCESS)
        return err_cannot_reverse_override;
    // The store fails only when another thread changed the entry between the load and it.
    for (;;) {
        const uint64_t current = LoadEntry(entry);
        uint8_t bytes[8];
        std::memcpy(bytes, &current, sizeof bytes);
        uint8_t restored[8];
        std::memcpy(restored, bytes, sizeof restored);
        std::memcpy(restored, reinterpret_cast<const uint8_t*>(island), kPatchSize);
        uint64_t value = 0;
        std::memcpy(&value, restored, sizeof value);
        if (value == current) return KERN_SUCCESS;
        // Another hook placed since over this one, at the entry or at its escape island, would
        // be wiped by the old bytes: it stays, and so does this hook under it.
        const bool ours = bytes[0] == 0xE9 && entry + kPatchSize + Rel32(bytes + 1) == escape &&
                          std::memcmp(escape, kIslandTemplate, kPatchSize) == 0;
        if (!ours) return err_entry_hooked_over;
        const mach_error_t err = StoreEntry(entry, protection, current, value);
        if (err != err_cannot_override) return err;
    }
}

extern "C" void mach_setup_logging(InfoLogger infoLogger, ErrorLogger errorLogger) {
    gInfoLogger.store(infoLogger);
    gErrorLogger.store(errorLogger);
}
