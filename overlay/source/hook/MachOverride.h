#pragma once

// The x86-64 function hook engine. mach_override_ptr rewrites a function's first instruction
// into a 32-bit jump to an escape island that jumps on to the replacement; the re-entry island
// holds the function's first whole instructions, copied unchanged, and jumps back behind them.
// Only instructions of a fixed table are copied, and only whole ones: a prologue the table does
// not cover is refused and the function is left as it was.
//
// No page stays writable and executable: islands are written, then made read and execute; the
// entry's page is made read, write and execute only around the one aligned 64-bit store that
// patches it, then gets back its protection.

#include <stdarg.h>

#include <cstddef>
#include <cstdint>

using mach_error_t = int;

constexpr mach_error_t err_cannot_override = mach_error_t(0xF8000001);
constexpr mach_error_t err_cannot_reverse_override = mach_error_t(0xF8000002);
// The reverse found another hook over this one: the entry no longer jumps to this hook's escape
// island, or that island was patched. Nothing is changed.
constexpr mach_error_t err_entry_hooked_over = mach_error_t(0xF8000003);

// (source file, line, level, format, arguments)
using InfoLogger = void (*)(const char*, int, int, const char*, va_list);
// (source file, line, format, arguments)
using ErrorLogger = void (*)(const char*, int, const char*, va_list);

// One island: 32 bytes of instruction slot, FF 25 00 00 00 00 and the 64-bit target, then the
// allocation flag (1: the island is a whole page). Each island starts a page of its own.
struct BranchIsland {
    uint8_t instructions[46];
    uint32_t allocatedHigh;
};

constexpr size_t kIslandSlotSize = 32;
constexpr size_t kIslandCodeSize = 46;
constexpr size_t kIslandTargetOffset = 38;
extern const uint8_t kIslandTemplate[kIslandCodeSize];

// A row of the known-instruction table: the instruction matches when, for each of its first
// `length` bytes, code AND mask equals constraint. Ends with a row of length 0.
struct AsmInstructionMatch {
    uint32_t length;
    uint8_t mask[15];
    uint8_t constraint[15];
};
extern const AsmInstructionMatch possibleInstructions[];

// The length of the whole instructions that cover the first 5 bytes of `code` (at most
// `available` bytes are read); -1 when an instruction is not in the table or runs past
// `available`.
int measureInstructions(const uint8_t* code, size_t available);

extern "C" {
// Patches the function at `originalFunctionAddress` (a jump or chain of jumps there is followed)
// so that calls reach `overrideFunctionAddress`. With a slot, it receives the re-entry island
// (an atomic store) before the patch makes the replacement reachable, and is emptied again on
// failure. 0, err_cannot_override, KERN_NO_SPACE (no free page in
// reach of the entry) or the failing memory call's code.
mach_error_t mach_override_ptr(void* originalFunctionAddress, const void* overrideFunctionAddress,
                               void** originalFunctionReentryIsland);
// Puts back the first instruction of the entry the hook patched (recorded with the re-entry
// island), so `originalFunctionAddress` may be the address before a followed jump. The islands
// stay. err_cannot_reverse_override for a null argument or an island this engine did not make;
// err_entry_hooked_over, changing nothing, when another hook was placed over this one.
mach_error_t mach_reverse_override_ptr(void* originalFunctionAddress, void* originalFunctionReentryIsland);
void mach_setup_logging(InfoLogger infoLogger, ErrorLogger errorLogger);
}
