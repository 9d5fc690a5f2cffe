// ARM and Thumb decoding through DisassemblerARM, one table of words and runs.
#include <quarn/dasm/Dasm.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace Quarn::Dasm;

namespace {

using Bytes = std::vector<uint8_t>;

void Add32(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
void Add16(Bytes& b, uint32_t h) {
    b.push_back(static_cast<uint8_t>(h));
    b.push_back(static_cast<uint8_t>(h >> 8));
}
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) Add32(b, w);
    return b;
}
Bytes Halves(std::initializer_list<uint32_t> halves) {
    Bytes b;
    for (uint32_t h : halves) Add16(b, h);
    return b;
}
Bytes Repeat(uint32_t word, size_t count, uint32_t rest = 0, size_t total = 0) {
    Bytes b;
    for (size_t i = 0; i < total || i < count; ++i) Add32(b, i < count ? word : rest);
    return b;
}

constexpr uint32_t kArm = kDasmOptionForceARM;
constexpr uint32_t kThumb = kDasmOptionForceThumb;
constexpr uint32_t kA = kDasmFlagARMState;
constexpr uint32_t kT = kDasmFlagThumbState;
constexpr uint32_t kBad = kDasmFlagInvalid;
constexpr int kToEnd = -1;

// A run over bytes shown from address; the last of steps calls is checked.
// help ending in '*' is a prefix; a null help is not checked.
struct Row {
    const char* name;
    Bytes bytes;
    uint32_t options;
    const char* operation;
    const char* operands;
    const char* help;
    uint32_t type;
    uint32_t flags;
    int length;  // bytes the last call advanced, kToEnd for pEnd
    int steps = 1;
    uint64_t address = 0x1000;
};

const char* const kPlaceholder = "QuarnDasmArm line *";

std::vector<Row> Rows() {
    return {
            // Data processing, both shift forms, and the move group.
            {"nop", Words({0xE1A00000}), kArm, "nop", "", "Encoded as: mov r0, r0", 5, kA, 4},
            {"movseq", Words({0x01B01002}), kArm, "movseq", "r1, r2", "r1 = r2", 5, kA, 4},
            {"add lsl #2", Words({0xE0810102}), kArm, "add", "r0, r1, r2, lsl #2",
             "r0 = r1 + r2 (shifted with r2 shifted left by 2]). ", 6, kA, 4},
            {"add unshifted", Words({0xE0810002}), kArm, "add", "r0, r1, r2",
             "r0 = r1 + r2 (shifted with r2 shifted left by 0]). ", 6, kA, 4},
            {"add lsr #32, description cut", Words({0xE0810022}), kArm, "add", "r0, r1, r2, lsr #32",
             "r0 = r1 + r2 (shifted with r2 shifted logical (unsigned) r). ", 6, kA, 4},
            {"tst rrx, description cut", Words({0xE1100060}), kArm, "tst", "r0, r0, rrx",
             "Generic test. Does a AND on r0 and r0 rotated right by 1, with ext and updates flags. ", 6, kA, 4},
            {"teq register lsl", Words({0xE1312304}), kArm, "teq", "r1, r4, lsl #6",
             "Test equivalence. Does an XOR on r1 and r4 shifted left by 6] and updates flags. ", 6, kA, 4},
            {"eors", Words({0xE0312304}), kArm, "eors", "r2, r1, r4, lsl #6",
             "r2 = r1 XOR r4 (shifted with r4 shifted left by 6]). ", 6, kA, 4},
            {"add register shift", Words({0x10821314}), kArm, "addne", "r1, r2, r4, lsl r3",
             "r1 = r2 + r4 (shifted with (shift left r3)). Condition: Not equal; Executed if Z flag == 0.", 6, kA, 4},
            {"rsbs register shift", Words({0xE0721354}), kArm, "rsbs", "r1, r2, r4, asr r3",
             "r1 = r4 (shifted with (shift arithmetic (signed) right r3)) - r2. ", 6, kA, 4},
            {"cmp register shift", Words({0xE1520334}), kArm, "cmp", "r2, r4, lsr r3",
             "Compare. Does r2 minus r4 shifted with (logical (unsigned) right r3) and updates flags. ", 6, kA, 4},
            {"orrs names Rn and Rm", Words({0xE1921003}), kArm, "orrs", "r2, r3",
             "Bitwise OR. Does r2 OR r3 shifted left by 0] and updates flags. ", 6, kA, 4},
            {"bic immediate shift", Words({0xE1C12102}), kArm, "bic", "r2, r1, r2, lsl #2",
             "r2 = r1 AND ~r2 shifted with r2 shifted left by 2]. ", 6, kA, 4},
            {"bic register shift", Words({0xE1C12312}), kArm, "bic", "r2, r1, r2, lsl r3",
             "r2 = r1 AND ~r2 shifted with (shift left r3). ", 6, kA, 4},
            {"mvns register shift", Words({0xE1F02372}), kArm, "mvns", "r2, r2, ror r3",
             "Bitwise NOT (register). r2 = ~(r2 shifted with (rotated right r3)) and updates flags. ", 6, kA, 4},
            {"mov with a shift", Words({0xE1A00101}), kArm, "lsl ...", "", kPlaceholder, 6, kA, 4},
            {"mov rrx", Words({0xE1A00061}), kArm, "ror/rrx ...", "", kPlaceholder, 6, kA, 4},
            // Store word and push.
            {"push one register", Words({0xE52DE004}), kArm, "push", "{ lr }", "Push lr onto the stack.", 4, kA, 4},
            {"push keeps no condition", Words({0x052D0004}), kArm, "push", "{ r0 }", "Push r0 onto the stack.", 4, kA,
             4},
            {"streq offset", Words({0x05801004}), kArm, "streq", "str r1, [r0, #4]",
             "Write register to memory. r1 = [r0 + 4]", 4, kA, 4},
            {"str zero offset", Words({0xE5810000}), kArm, "str", "str r0, [r1]",
             "Write register to memory. r0 = [r1 + 0]", 4, kA, 4},
            {"str post-indexed", Words({0xE4810004}), kArm, "str", "str r0, [r1], #4",
             "Write register to memory. r0 = [r1]; r1 += 4. Post-increment.", 4, kA, 4},
            {"str pre-indexed down", Words({0xE5210004}), kArm, "str", "str r0, [r1, #-4]!",
             "Write register to memory. r0 = [r1 -= 4]. Pre-increment.", 4, kA, 4},
            {"str register offset", Words({0xE7810002}), kArm, "str ...", "", kPlaceholder, 6, kA, 4},
            // Hints.
            {"hint without a name", Words({0xE320F005}), kArm, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kA | kBad, 4},
            {"dbg", Words({0xE320F0FF}), kArm, "dbg", "f", "Generates debug hint 15 (f). ", 6, kA, 4},
            {"wfieq", Words({0x0320F003}), kArm, "wfieq", "",
             "Hint instruction telling CPU to go to low power until an interrupt occurs. Condition: Equal; Executed if "
             "Z flag == 1.",
             6, kA, 4},
            {"msr immediate", Words({0xE328F001}), kArm, "msr ...", "", kPlaceholder, 6, kA, 4},
            // Groups by name.
            {"mla", Words({0xE0212394}), kArm, "mla ...", "", kPlaceholder, 6, kA, 4},
            {"umaal spelled so", Words({0xE0412394}), kArm, "umall ...", "", kPlaceholder, 6, kA, 4},
            {"ldrex", Words({0xE1923F9F}), kArm, "ldrex ...", "", "32 bit load reserved (for atomic ops)", 6, kA, 4},
            {"swp", Words({0xE1012092}), kArm, "swp ...", "", "Swap register with memory", 6, kA, 4},
            {"strh", Words({0xE1C120B4}), kArm, "strh ...", "", kPlaceholder, 6, kA, 4},
            {"strht", Words({0xE0E120B4}), kArm, "strht ...", "", kPlaceholder, 6, kA, 4},
            {"ldrsbt with L 0 is invalid", Words({0xE0E120D4}), kArm, "<invalid>", "",
             "Invalid instruction as of ARM7.", 1, kA | kBad, 4},
            {"strb", Words({0xE5C12004}), kArm, "strb ...", "", kPlaceholder, 6, kA, 4},
            {"strbt", Words({0xE4E12004}), kArm, "strbt ...", "", kPlaceholder, 6, kA, 4},
            {"simd/vfp", Words({0xED912A00}), kArm, "simd/vfp ...", "", kPlaceholder, 6, kA, 4},
            {"ldc", Words({0xED912300}), kArm, "ldc/ldc2 ...", "", kPlaceholder, 6, kA, 4},
            {"stc", Words({0xED812300}), kArm, "stc/stc2 ...", "", kPlaceholder, 6, kA, 4},
            {"add immediate", Words({0xE28DD010}), kArm, "add", "", kPlaceholder, 6, kA, 4},
            {"adr", Words({0xE28FD010}), kArm, "adr ...", "", kPlaceholder, 6, kA, 4},
            {"eor immediate has no explanation", Words({0xE2210001}), kArm, "eor ...", "", "", 6, kA, 4},
            {"svc", Words({0xEFE00000}), kArm, "svc ...", "", kPlaceholder, 6, kA, 4},
            {"svc low", Words({0xEF000000}), kArm, "svc ...", "", kPlaceholder, 6, kA, 4},
            {"pop", Words({0xE8BD8010}), kArm, "pop ...", "", kPlaceholder, 6, kA, 4},
            {"push many", Words({0xE92D4010}), kArm, "push ...", "", kPlaceholder, 6, kA, 4},
            {"parallel add", Words({0xE6112F13}), kArm, "sadd16", "", kPlaceholder, 6, kA, 4},
            {"parallel empty cell", Words({0xE61120B3}), kArm, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kA | kBad, 4},
            {"uxtb", Words({0xE6EF1072}), kArm, "uxtb ...", "", kPlaceholder, 6, kA, 4},
            {"permanently undefined", Words({0xE7F000F0}), kArm, "<undefined>", "", kPlaceholder, 6, kA, 4},
            {"bl", Words({0xEB000000}), kArm, "bl ...", "", kPlaceholder, 6, kA, 4},
            // Unconditional words.
            {"dsb sy", Words({0xF57FF04F}), kArm, "dsb", "sy", "Sync barrier: full system, read and write access.", 6,
             kA, 4},
            {"dsb without option name", Words({0xF57FF040}), kArm, "dsb", "<invalid>", "Sync barrier: ", 6, kA, 4},
            {"barrier group other", Words({0xF57FF000}), kArm, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kA | kBad, 4},
            {"clrex", Words({0xF57FF01F}), kArm, "clrex", "",
             "Clears the local record of the executing processor that an address has had a request for an exclusive "
             "access.",
             6, kA, 4},
            {"pld up", Words({0xF5D1F004}), kArm, "pld", "[r1, #+4]",
             "Preload data at the specified address with intent to write.", 6, kA, 4},
            {"pld down", Words({0xF551F004}), kArm, "pld", "[r1, #-4]", nullptr, 6, kA, 4},
            {"pldw pc", Words({0xF51FF010}), kArm, "pldw (unpredictable)", "[pc, #-16]", nullptr, 6, kA, 4},
            {"pld register", Words({0xF7D1F102}), kArm, "pld", "[r1, +r2, lsl #2]",
             "Hints that data may be soon [r1 + (r2 shifted left by 2)] read from", 6, kA, 4},
            {"pli register cut", Words({0xF651F0A2}), kArm, "pli", "[r1, -r2, lsr #1]",
             "Hints that instructions may be soon read at [r1 - (r2 shifted logical (unsi", 6, kA, 4},
            {"pld register with bit 4", Words({0xF7D1F112}), kArm, "<invalid>", "", "Invalid instruction as of ARM7.",
             1, kA | kBad, 4},
            {"blx forward", Words({0xFB000001}), kArm, "blx", "#6",
             "Branch from ARM code to Thumb code at the address [pc + 8 + 6], usually as a function call.", 2, kA, 4},
            {"blx back", Words({0xFAFFFFFE}), kArm, "blx", "#-8", nullptr, 2, kA, 4},
            {"setend", Words({0xF1010200}), kArm, "setend", "be", "Set endian-ness to big.", 6, kA, 4},
            {"setend le", Words({0xF1010000}), kArm, "setend", "le", "Set endian-ness to little.", 6, kA, 4},
            {"cps", Words({0xF1080080}), kArm, "cps ...", "",
             "Change processor state (interrupts and cpsr mode bits). Privileged instruction", 6, kA, 4},
            {"mcr2", Words({0xFE012314}), kArm, "mcr2 ...", "", "Pass the value of an ARM register to a coprocessor.",
             6, kA, 4},
            {"mrc2", Words({0xFE112314}), kArm, "mrc2 ...", "",
             "Pass the value of a coprocessor register to an ARM register.", 6, kA, 4},
            {"ldc2 immediate", Words({0xFD912300}), kArm, "ldc2 ...", "",
             "Load memory data from consecutive memory addresses to a coprocessor. Immediate version.", 6, kA, 4},
            {"ldc2 literal", Words({0xFD9F2300}), kArm, "ldc2 ...", "",
             "Load memory data from consecutive memory addresses to a coprocessor. Literal version.", 6, kA, 4},
            {"coprocessor 11000000", Words({0xFC012300}), kArm, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kA | kBad, 4},
            {"srs", Words({0xF9C12A00}), kArm, "srs ...", "",
             "Store the LR and SPSR of the current mode to the stack of a specified mode (ib).", 6, kA, 4},
            {"neon", Words({0xF2000000}), kArm, "v___ ...", "", "Advanced SIMD data-processing instruction.", 6, kA, 4},

            // Thumb, 16-bit.
            {"lsls #0", Halves({0x0000}), kThumb, "lsls", "r0, r0, #0", "(mov r0 r0). r0 = r0 << 0.", 5, kT, 2},
            {"lsls #31", Halves({0x07C8}), kThumb, "lsls", "r0, r1, #31", "r0 = r1 << 31. r0 = r1 * -2147483648", 5, kT,
             2},
            {"lsr #0", Halves({0x0808}), kThumb, "lsr", "r0, r1, #0", "(mov r0 r1). r0 = r1 >> 0.", 5, kT, 2},
            {"subtract immediate", Halves({0x1ED1}), kThumb, "adds", "r1, r2, #-3", " r1 = r2 - 3", 5, kT, 2},
            {"subtract register", Halves({0x1A51}), kThumb, "subs", "r1, r2, r1", "r1 = r2 - r1", 5, kT, 2},
            {"cmp immediate", Halves({0x2A10}), kThumb, "cmp", "r2, #16",
             "Compare r2 to 16. Set cspr register with results.", 5, kT, 2},
            {"alu mvns", Halves({0x43CA}), kThumb, "mvns", "r2, r1", "r2 = NOT r1", 5, kT, 2},
            {"alu orrs", Halves({0x430A}), kThumb, "orrs", "r2, r1", "r2 = r2 | r1", 5, kT, 2},
            {"nop from mov r8, r8", Halves({0x46C0}), kThumb, "nop", "", "Encoded as: mov r8, r8", 5, kT, 2},
            {"mov high", Halves({0x4687}), kThumb, "mov", "pc, r0", "r15 = r0", 5, kT, 2},
            {"cmp high", Halves({0x4588}), kThumb, "cmp", "r8, r1",
             "Compare r8 to r1. Set the condition code flags on the result.", 5, kT, 2},
            {"add low registers", Halves({0x4408}), kThumb, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kT | kBad, 2},
            {"bx lr", Halves({0x4770}), kThumb, "bx", "lr",
             "Branch (usually function return) to address in register r14. If bit of the address 0 is 0, destination "
             "is ARM code, else Thumb code.",
             2, kT, 2},
            {"literal", Halves({0x4800}), kThumb, "ldr", "r0, [pc, #0] (from 00001004)",
             "r0 = *(00001004). Read aligned int32 from [pc + 4 + 0]. Load of large const stored in code.", 3, kT, 2, 1,
             0x1002},
            {"ldr register offset", Halves({0x5888}), kThumb, "ldr", "r0, [r1, r2]",
             "r0 = *(uint32_t*)(r1 + r2). Read uint32 from memory.", 3, kT, 2},
            {"strb register offset", Halves({0x5488}), kThumb, "strb", "r0, [r1, r2]",
             "*(r1 + r2) = (uint8_t)r0. Write a uint8 to memory.", 4, kT, 2},
            {"ldr immediate", Halves({0x6848}), kThumb, "ldr", "r0, [r1, #4]",
             "r0 = *(uint32_t*)(r1 + 4). Read uint32 from memory.", 3, kT, 2},
            {"ldrh immediate", Halves({0x8848}), kThumb, "ldrh", "r0, [r1, #2]",
             "r0 = *(uint16_t*)(r1 + 2). Read uint16 from memory. Top bits of r0 become 0", 3, kT, 2},
            {"str sp", Halves({0x9001}), kThumb, "str", "r0, [sp, #4]",
             "*(sp + 4) = r0. Write a uint32 to memory. For writing a local variable or temporarily saving a "
             "register's value.",
             4, kT, 2},
            {"add pc", Halves({0xA001}), kThumb, "add", "r0, pc, #4 (00001008)",
             "r0 = 0x00001008. r0 = pc + 4 + 4. Used for reading the address of some code, usually for a future branch "
             "to it.",
             5, kT, 2, 1, 0x1002},
            {"stmia", Halves({0xC106}), kThumb, "stmia", "r1!, { r1, r2 }", nullptr, 4, kT, 2},
            {"ldmia is a load", Halves({0xC901}), kThumb, "ldmia", "r1!, { r0 }",
             "Load the registers specified by the {} list in ascending order, starting at the base address in r1. "
             "Write "
             "back the new base address to r1.",
             3, kT, 2},
            {"sub sp", Halves({0xB084}), kThumb, "sub", "sp, #16",
             "sp -= 16. Creates 16 bytes of space for this subroutine's local variables. Usually at the start of a "
             "subroutine.",
             5, kT, 2},
            {"cbz", Halves({0xB108}), kThumb, "cbz", "#2 (forward to 00001006)",
             "Compare value in r0 with zero, and conditionally branch forward to [pc + 4 + 2)", 2, kT, 2},
            {"cbnz", Halves({0xB908}), kThumb, "cbnz", "#2 (forward to 00001006)",
             "Compare value in r0 with zero, and conditionally branch forward to [pc + 4 + 2)", 2, kT, 2},
            {"cbnz far", Halves({0xBB08}), kThumb, "cbnz", "#66 (forward to 00001046)",
             "Compare value in r0 with zero, and conditionally branch forward to [pc + 4 + 66)", 2, kT, 2},
            {"uxtb", Halves({0xB2C8}), kThumb, "uxtb", "r0, r1",
             "Read low uint8 from r1, 0-extend it to 32 bits, write result to r0.", 5, kT, 2},
            {"rev", Halves({0xBA08}), kThumb, "rev", "r0, r1",
             "Byte-reverse (endian swap) the entire word (uint32_t) in r1 to r0.", 5, kT, 2},
            {"rev16", Halves({0xBA48}), kThumb, "rev16", "r0, r1",
             "Byte-reverse the two individual uint16_t's in r1 to r0. This is an uncommon instruction.", 5, kT, 2},
            {"revsh", Halves({0xBAC8}), kThumb, "revsh", "r0, r1",
             "Byte-reverse (endian swap) signed half word (int16_t) in r1 to r0.", 5, kT, 2},
            {"byte reversal 10", Halves({0xBA88}), kThumb, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kT | kBad, 2},
            {"push lr", Halves({0xB500}), kThumb, "push", "{ lr }",
             "Push registers (including LR) onto the stack and update the stack pointer. Usually as a function "
             "prologue.",
             4, kT, 2},
            {"push list", Halves({0xB430}), kThumb, "push", "{ r4, r5 }",
             "Push registers onto the stack and update the stack pointer.", 4, kT, 2},
            {"pop empty", Halves({0xBC00}), kThumb, "pop", "{  }",
             "Pop registers from the stack and update the stack pointer.", 3, kT, 2},
            {"pop pc", Halves({0xBD10}), kThumb, "pop", "{ r4, pc }",
             "Pop registers (including PC) from the stack and update the stack pointer. Usually for a function return.",
             3, kT, 2},
            {"cps sets the Thumb flag only", Halves({0xB662}), kThumb, "cpsie", "2",
             "Enable or disable interrupts. Privileged instruction.", 6, kT, 2},
            {"cps with bit 3", Halves({0xB66A}), kThumb, "<invalid>", "", "Invalid instruction as of ARM7.", 1,
             kT | kBad, 2},
            {"bkpt", Halves({0xBE05}), kThumb, "bkpt", "5",
             "Causes a debug break to occur (assuming debugger support). value 5 is used by handler.", 6, kT, 2},
            {"it", Halves({0xBF08}), kThumb, "it", "0008, 0000",
             "If/Then instruction. This disassembly is not a true disassembly of this instruction.", 2, kT, 2},
            {"wfi", Halves({0xBF30}), kThumb, "wfi", "", "Wait for interrupt. Otherwise does nothing.", 6, kT, 2},
            {"hint 5", Halves({0xBF50}), kThumb, "<invalid>", "", "Invalid instruction as of ARM7.", 1, kT | kBad, 2},
            {"misc 0111", Halves({0xB700}), kThumb, "<invalid>", "", "Invalid instruction as of ARM7.", 1, kT | kBad,
             2},
            {"beq back", Halves({0xD0FD}), kThumb, "beq.n", "#-6 (back to 00000ffe)",
             "Branch by offset of 4 + -6 if CPSR register's Z is set (last compare was equal).", 2, kT, 2},
            {"condition 14", Halves({0xDE00}), kThumb, "<invalid>", "#0 (forward to 00001004)",
             "Invalid instruction as of ARM7.", 1, kT | kBad, 2},
            {"swi", Halves({0xDF07}), kThumb, "swi", "7", nullptr, 6, kT, 2},
            {"branch to itself", Halves({0xE7FE}), kThumb, "b.n", "#-4 (forward to 00001000)",
             "Branch unconditionally by offset of 4 + -4.", 2, kT, 2},

            // Thumb, 32-bit.
            {"load multiple to do", Halves({0xE8BD, 0x8010}), kThumb, "(to-do)", "", "QuarnDasmArmThumb line 460", 1,
             kT | kBad, 4},
            {"data immediate to do", Halves({0xF04F, 0x0001}), kThumb, "(to-do)", "", "QuarnDasmArmThumb line 482", 1,
             kT | kBad, 4},
            {"load to do", Halves({0xF8D0, 0x1004}), kThumb, "(to-do)", "", "QuarnDasmArmThumb line 694", 1, kT | kBad,
             4},
            {"dsb sy", Halves({0xF3BF, 0x8F4F}), kThumb, "dsb", "sy",
             "Sync barrier: full system, read and write access.", 6, kT, 4},
            {"nop.w through the hint table", Halves({0xF3AF, 0x8000}), kThumb, "nop", "",
             "No operation. Used for biding time or for aligning executed instructions. ", 6, kT, 4},
            {"mrs group", Halves({0xF3EF, 0x8000}), kThumb, "mrs ...", "", "QuarnDasmArm line 588", 6, kT, 4},
            {"cps group", Halves({0xF3AF, 0x8600}), kThumb, "cps ...", "", "QuarnDasmArm line 528", 6, kT, 4},
            {"bxj", Halves({0xF3C4, 0x8F00}), kThumb, "bxj", "r4", nullptr, 6, kT, 4},
            {"bl forward", Halves({0xF000, 0xF800}), kThumb, "bl", "#4 (call func at 00001004)",
             "Call subroutine at [pc + 4 + 0]. lr is set to instruction after this one.", 2, kT, 4},
            {"bl to itself", Halves({0xF7FF, 0xFFFE}), kThumb, "bl", "#0 (call func at 00001000)",
             "Call subroutine at [pc + 4 + -4]. lr is set to instruction after this one.", 2, kT, 4},
            {"b.w", Halves({0xF000, 0xB802}), kThumb, "b.n", "#8 (call func at 00001008)",
             "Branch to [pc + 4 + 4]. This is just a jump and not a function call.", 2, kT, 4},
            {"blx from a word", Halves({0xF000, 0xE802}), kThumb, "blx", "#8 (call func at 00001008)",
             "Call subroutine at [pc + 4 + 4]. Switch from Thumb to ARM state. lr is set to instruction after this "
             "one.",
             2, kT, 4},
            {"blx from a halfword counts from the word", Halves({0xF000, 0xE802}), kThumb, "blx",
             "#8 (call func at 00001008)", nullptr, 2, kT, 4, 1, 0x1002},
            {"beq.w", Halves({0xF000, 0x8002}), kThumb, "beq", "#8 (forward to 00001008)", "Branch to [pc + 4 + 4]", 2,
             kT, 4},
            {"bne.w back", Halves({0xF47F, 0xAFFC}), kThumb, "bne", "#-4 (back to 00000ffc)", "Branch to [pc + 4 + -8]",
             2, kT, 4},

            // Runs through Disassemble.
            {"16 bytes of ARM words are Thumb", Repeat(0xE1A00000, 4), 0, "lsls", "r0, r0, #0", nullptr, 5, kT, 2},
            {"20 bytes of ARM words are ARM", Repeat(0xE1A00000, 5), 0, "nop", "", nullptr, 5, kA, 4},
            {"16 of 64 always words are ARM", Repeat(0xE1A00000, 16, 0, 64), 0, "nop", "", nullptr, 5, kA, 4},
            {"15 of 64 always words are Thumb", Repeat(0xE1A00000, 15, 0, 64), 0, "lsls", "r0, r0, #0", nullptr, 5, kT,
             2},
            {"3 bytes in ARM state", Bytes{0x00, 0x00, 0xA0}, kArm, "", "", "", 0, kBad, kToEnd},
            {"a 32-bit prefix as the last halfword", Halves({0xF000}), 0, "", "", "", 0, kBad, kToEnd},
            {"bx as the last halfword", Halves({0x4770}), 0, "bx", "lr", nullptr, 2, kT, 2},
            {"word after a literal load", Halves({0x46C0, 0x4800, 0xFFFF, 0xFFFF}), 0, "word", "-1",
             "This is a numerical const stored in code, used by earlier code.", 0, 0, 4, 3},
            {"word by the unsigned format", Halves({0x46C0, 0x4800, 0x0000, 0x0010}), 0, "word", "1048576", nullptr, 0,
             0, 4, 3},
            {"a cut literal", Bytes{0xC0, 0x46, 0x00, 0x48, 0x01, 0x02}, 0, "", "", "", 0, kBad, kToEnd, 3},
            {"push with lr forgets the literals", Halves({0x4801, 0xB500, 0x4770, 0x4770, 0, 0}), 0, "bx", "lr",
             nullptr, 2, kT, 2, 4},
            {"add sp forgets the literals", Halves({0x4801, 0xB004, 0x4770, 0x4770, 0, 0}), 0, "bx", "lr", nullptr, 2,
             kT, 2, 4},
            {"push without lr keeps them", Halves({0x4801, 0xB410, 0x4770, 0x4770, 0, 0}), 0, "word", "18288", nullptr,
             0, 0, 4, 4},
    };
}

TEST(DisassemblerARM, Table) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        const Bytes bytes = row.bytes;
        const uint8_t* end = bytes.data() + bytes.size();
        DisassemblerARM d;
        DasmData data{};
        const uint8_t* p = bytes.data();
        const uint8_t* before = p;
        for (int i = 0; i < row.steps; ++i) {
            before = p;
            p = static_cast<const uint8_t*>(d.Disassemble(p, end, data, row.options, row.address + (p - bytes.data())));
        }
        EXPECT_STREQ(data.mOperation, row.operation);
        EXPECT_STREQ(data.mOperands, row.operands);
        if (row.help) {
            const std::string help = row.help;
            if (!help.empty() && help.back() == '*') {
                EXPECT_EQ(std::string(data.mHelp).substr(0, help.size() - 1), help.substr(0, help.size() - 1))
                        << data.mHelp;
            } else {
                EXPECT_STREQ(data.mHelp, row.help);
            }
        }
        EXPECT_EQ(data.mInstructionType, row.type);
        EXPECT_EQ(data.mFlags, row.flags);
        EXPECT_EQ(data.mCPUType, kCPUTypeARM);
        if (row.length == kToEnd) {
            EXPECT_EQ(p, end);
        } else {
            EXPECT_EQ(p - before, row.length);
        }
    }
}

TEST(DisassemblerARM, BytesTextAndAddressText) {
    DisassemblerARM d;
    DasmData data{};
    const Bytes arm = Words({0xE1A00000});
    d.Disassemble(arm.data(), arm.data() + 4, data, kArm, 0xABCDEF);
    EXPECT_STREQ(data.mBytesText, "e1a00000");
    EXPECT_STREQ(data.mAddressText, "00abcdef");
    const Bytes thumb = Halves({0xF000, 0xF800, 0x4770});
    data = DasmData{};
    d.Disassemble(thumb.data(), thumb.data() + 6, data, kThumb, uint64_t{1} << 32);
    EXPECT_STREQ(data.mBytesText, "f000 f800");
    EXPECT_STREQ(data.mAddressText, "0000000100000000");
    d.Disassemble(thumb.data() + 4, thumb.data() + 6, data, kThumb, 0x1004);
    EXPECT_STREQ(data.mBytesText, "4770");
}

TEST(DecodeThumb, LiteralRangesStopAtSix) {
    DasmData data{};
    for (uint32_t i = 0; i < 7; ++i) {
        data.mAddress = 0x2000 + 2 * i;
        EXPECT_EQ(DecodeThumb(static_cast<uint16_t>(0x4800 | i), 0, data), 1u);
    }
    ASSERT_EQ(data.mLiteralRangeCount, 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(data.mLiteralRanges[i].mStart, ((0x2000 + 2 * i + 4 * i + 4) & ~3u)) << i;
        EXPECT_EQ(data.mLiteralRanges[i].mSize, 4u);
    }
}

// With the option the value is read where the code really is; a literal in a
// page that cannot be read is shown as without the option.
TEST(DecodeThumb, ReadsLiteralsOfTheOwnProcess) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* code = static_cast<uint8_t*>(map);
    const Bytes program = Halves({0x4900, 0x4770, 0xFFFE, 0xFFFF});  // ldr r1, [pc, #0]; bx lr; .word -2
    std::memcpy(code, program.data(), program.size());
    const uint64_t address = reinterpret_cast<uintptr_t>(code);

    DisassemblerARM d;
    DasmData data{};
    d.Disassemble(code, code + program.size(), data, kDasmOptionReadLiterals | kThumb, address);
    char expected[64];
    std::snprintf(expected, sizeof expected, "r1, [pc, #0] (-2 from %08x)", static_cast<uint32_t>(address + 4));
    EXPECT_STREQ(data.mOperands, expected);
    EXPECT_STREQ(data.mHelp,
                 "r1 = -2. Read aligned int32 (unsigned 4294967294) from [pc + 4 + 0]. Load of large const stored in "
                 "code.");

    // The same load shown at the end of a page whose successor is PROT_NONE.
    ASSERT_EQ(mprotect(code + page, page, PROT_NONE), 0);
    uint8_t* last = code + page - 2;
    std::memcpy(last, program.data(), 2);
    data = DasmData{};
    d.Disassemble(last, last + 2, data, kDasmOptionReadLiterals | kThumb, reinterpret_cast<uintptr_t>(last));
    std::snprintf(expected, sizeof expected, "r1, [pc, #0] (from %08x)",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(last) + 4) & ~3u);
    EXPECT_STREQ(data.mOperands, expected);
    EXPECT_EQ(data.mLiteralRangeCount, 1u);
    munmap(map, 2 * page);
}

}  // namespace
