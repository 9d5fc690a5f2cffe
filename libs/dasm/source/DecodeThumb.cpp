/*
 * Turns one Thumb instruction, given as two halfwords, into mnemonic, operands, help text, type
 * and flags in a DasmData record. DecodeThumb builds a short-lived Decoder whose Run sorts by the
 * top bits of the first halfword, then decodes in place or hands over to the method for that
 * encoding group; 32-bit encodings go through Wide. A method that cannot decode its bits returns
 * with the operation text empty, and Finish, which runs last on both paths, turns that into an
 * invalid or to-do result. Pc-relative loads also record where their constant lies, so that later
 * calls can show those bytes as data.
 */
#include "ArmCommon.h"

#include <quarn/stdc/String.h>

#include <sys/uio.h>
#include <unistd.h>

namespace Quarn::Dasm {
namespace {

using namespace Arm;

// Where help holds conversions it is used as a printf format, so the code that prints a row must
// pass arguments in the number and order that the row expects.
struct Entry {
    const char* mnemonic;
    const char* help;
};

// Indexed by bits 9 to 6 of the halfword, so the order is fixed by the encoding. Rows 8 to 11 and
// 15 take two register numbers and the others three; Run picks the argument count by index, so a
// change to a row's conversions needs a change there too.
const Entry kAlu[16] = {
        {"ands", "r%d = r%d & r%d"},
        {"eors", "r%d = r%d ^ r%d"},
        {"lsls", "r%d = r%d << r%d"},
        {"lsr", "r%d = r%d >> r%d (unsigned shift)"},
        {"asrs", "r%d = r%d >> r%d (signed shift)"},
        {"adcs", "r%d = r%d + r%d + C-bit"},
        {"sbcs", "r%d = r%d - r%d - NOT C-bit"},
        {"rors", "r%d = r%d ROR r%d (rotate right)"},
        {"tst", "Set condition codes on r%d AND r%d"},
        {"negs", "r%d = -r%d"},
        {"cmp", "Set condition codes on r%d - r%d"},
        {"cmn", "Set condition codes on r%d + r%d"},
        {"orrs", "r%d = r%d | r%d"},
        {"muls", "r%d = r%d * r%d"},
        {"bics", "r%d = r%d AND NOT r%d"},
        {"mvns", "r%d = NOT r%d"},
};

// Indexed by the condition in bits 11 to 8. There is no row for 15, because Run takes that value
// as swi before it looks here. The %d receives the branch offset, which counts from the
// instruction's address plus 4.
const Entry kBranches[15] = {
        {"beq.n", "Branch by offset of 4 + %d if CPSR register's Z is set (last compare was equal)."},
        {"bne.n", "Branch by offset of 4 + %d if CPSR register's Z is clear (last compare was not equal)."},
        {"bcs.n", "Branch by offset of 4 + %d if CPSR register's C is set (unsigned higher or same)."},
        {"bcc.n", "Branch by offset of 4 + %d if CPSR register's C is clear (unsigned lower)."},
        {"bmi.n", "Branch by offset of 4 + %d if CPSR register's N is set (negative)."},
        {"bpl.n", "Branch by offset of 4 + %d if CPSR register's N is clear (positive or zero)."},
        {"bvs.n", "Branch by offset of 4 + %d if CPSR register's V is set (overflow.)"},
        {"bvc.n", "Branch by offset of 4 + %d if CPSR register's V is clear (no overflow)."},
        {"bhi.n", "Branch by offset of 4 + %d if CPSR register's C is set and Z clear (unsigned higher)."},
        {"bls.n", "Branch by offset of 4 + %d if CPSR register's C is clear or Z set (unsigned lower or same)."},
        {"bge.n",
         "Branch by offset of 4 + %d if CPSR register's N is set and V set, or N clear and V clear (greater or "
         "equal)."},
        {"blt.n",
         "Branch by offset of 4 + %d if CPSR register's N is set and V clear, or N clear and V set (less than)."},
        {"bgt.n",
         "Branch by offset of 4 + %d if CPSR register's Z is clear, and either N set and V set or N clear and V "
         "clear (greater than)."},
        {"ble.n",
         "Branch by offset of 4 + %d if CPSR register's Z is set, or N set and V clear, or N clear and V set (less "
         "than or equal)."},
        {"<invalid>", "Invalid instruction"},
};

// Indexed by bits 7 to 4 of the hint encoding. Miscellaneous compares the index with the literal
// 5, which has to match this size.
const Entry kThumbHints[5] = {
        {"nop", "Does nothing (no operation)."},
        {"yield", "Yields the CPU. Otherwise does nothing."},
        {"wfe", "Wait for event. Otherwise does nothing."},
        {"wfi", "Wait for interrupt. Otherwise does nothing."},
        {"sev", "Send event. Otherwise does nothing."},
};

// Moves the field's top bit up to bit 31, then shifts back arithmetically so that the sign fills
// the upper bits. SignExtend(0xFE, 8) gives -2. bits must lie between 1 and 32, since a shift by
// 32 is undefined.
int32_t SignExtend(uint32_t value, int bits) { return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits); }

// The target is the instruction's address + 4 + offset, so an offset of -4 is a branch to itself
// and counts as forward; only a smaller offset goes back.
const char* Direction(int32_t offset) { return offset < -4 ? "back" : "forward"; }

// Reads through the kernel so that an unmapped or protected address fails
// instead of faulting.
bool ReadOwnMemory(uint64_t address, uint32_t& value) {
    iovec local{&value, sizeof value};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), sizeof value};
    // Both an error (-1) and a short read differ from the full size, so value is used only after
    // all four bytes arrived.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof value);
}

// Decodes a single instruction and is then thrown away. The RecordText base supplies mData and the
// Op, Args and Help writers, so the methods communicate through the record's text: an operation
// left empty means "not decoded".
class Decoder : RecordText {
public:
    // The address is cut to 32 bits here, and branch targets are computed from that. Literal goes
    // back to the full mData.mAddress when it reads memory.
    Decoder(uint16_t first, uint16_t second, DasmData& data)
        : RecordText{data}, h1{first}, h2{second}, a{static_cast<uint32_t>(data.mAddress)} {}

    uint32_t Run();

private:
    // B reads bits of the first halfword and B2 of the second, with bit 15 as the highest. The
    // two-argument forms take an inclusive range, so B(7, 0) is the low byte.
    uint32_t B(int high, int low) const { return Bits(h1, high, low); }
    bool B(int n) const { return Bit(h1, n); }
    uint32_t B2(int high, int low) const { return Bits(h2, high, low); }
    bool B2(int n) const { return Bit(h2, n); }
    // The mask keeps the index within 0 to 15 whatever number is passed.
    static const char* Reg(uint32_t n) { return kRegisterNames[n & 15]; }
    // Rd, Rs and Rn are three-bit fields, so they reach registers 0 to 7 only. HighRegisters adds
    // 8 itself where the encoding has an extra bit.
    uint32_t Rd() const { return B(2, 0); }
    uint32_t Rs() const { return B(5, 3); }
    uint32_t Rn() const { return B(8, 6); }
    // The three-bit register number held in bits 10 to 8, not register 8.
    uint32_t R8() const { return B(10, 8); }

    void Type(InstructionType type) { mData.mInstructionType = type; }
    // A 32-bit encoding shown only as "(to-do)".
    void ToDo(int line) { Help("QuarnDasmArmThumb line %d", line); }
    // A 32-bit group shown by name, not marked invalid.
    void Group(const char* name, int line) {
        // A non-empty operation makes Finish return early, which is why this help text survives
        // although it contains the marker Finish searches for.
        Op("%s", name);
        mData.mOperands[0] = 0;
        Help("QuarnDasmArm line %d", line);
        Type(kInstructionOther);
    }

    void Shift();
    void AddSubtract();
    void Immediate8();
    void HighRegisters();
    void Literal();
    void RegisterOffset();
    void ImmediateOffset();
    void Miscellaneous();
    void Wide();
    void Wide11101();
    void Wide11110();
    void Wide11111();
    void BranchAndLink();
    void BranchConditional();
    void MiscellaneousControl();
    void Finish();

    // First halfword, widened to 32 bits so that the shifts and masks work on unsigned values.
    uint32_t h1;
    // Second halfword. Only the 32-bit paths read it, so its value does not matter for a 16-bit
    // instruction.
    uint32_t h2;
    uint32_t a;  // the instruction's shown address, 32-bit
};

uint32_t Decoder::Run() {
    // The operation must start empty because Finish takes an empty one as undecoded. The help text
    // is not reset here: the caller has to clear it, or an old to-do text could be mistaken for a
    // new one.
    mData.mInstructionType = kInstructionUnknown;
    mData.mFlags = kDasmFlagThumbState;
    mData.mOperation[0] = 0;
    mData.mOperands[0] = 0;

    // The top five bits decide the length: 0x1D, 0x1E and 0x1F start a 32-bit instruction, while
    // 0x1C is the 16-bit b.n. DisassemblerARM::Disassemble makes the same test for truncated
    // input, and the two must agree.
    const uint32_t top5 = B(15, 11);
    const bool wide = top5 == 0x1D || top5 == 0x1E || top5 == 0x1F;
    if (wide) {
        Wide();
        Finish();
        // The result counts halfwords, not bytes.
        return 2;
    }
    switch (B(15, 13)) {
    case 0:
        // The value 3 in bits 12 and 11 is no shift but the add and subtract group, so Shift sees
        // only 0 to 2.
        if (B(12, 11) == 3) {
            AddSubtract();
        } else {
            Shift();
        }
        break;
    case 1: Immediate8(); break;
    case 2:
        if (B(12, 10) == 0) {
            const Entry& e = kAlu[B(9, 6)];
            const uint32_t index = B(9, 6);
            Op("%s", e.mnemonic);
            Args("%s, %s", Reg(Rd()), Reg(Rs()));
            // These rows have two conversions in their help text. The others name the destination
            // twice, as in "r1 = r1 & r2" for ands with Rd 1 and Rs 2.
            if ((index >= 8 && index <= 11) || index == 15) {
                Help(e.help, Rd(), Rs());
            } else {
                Help(e.help, Rd(), Rd(), Rs());
            }
            Type(kInstructionData);
        } else if (B(12, 10) == 1) {
            HighRegisters();
        } else if (B(12, 11) == 1) {
            Literal();
        } else {
            RegisterOffset();
        }
        break;
    case 3: ImmediateOffset(); break;
    case 4:
        if (!B(12)) {
            // The five-bit field counts halfwords, so the byte offset is even and runs from 0 to
            // 62.
            const uint32_t offset = B(10, 6) * 2;
            Op("%s", B(11) ? "ldrh" : "strh");
            Args("%s, [%s, #%d]", Reg(Rd()), Reg(Rs()), offset);
            if (B(11)) {
                Help("r%d = *(uint16_t*)(r%d + %d). Read uint16 from memory. Top bits of r%d become 0", Rd(), Rs(),
                     offset, Rd());
                Type(kInstructionLoad);
            } else {
                Help("*(r%d + %d) = (uint16_t)r%d. Write a uint16 to memory.", Rs(), offset, Rd());
                Type(kInstructionStore);
            }
        } else {
            const uint32_t offset = B(7, 0) * 4;
            Op("%s", B(11) ? "ldr" : "str");
            Args("%s, [%s, #%d]", Reg(R8()), "sp", offset);
            if (B(11)) {
                Help("r%d = *(sp + %d). For restoring a temporarily saved register back.", R8(), offset);
                Type(kInstructionLoad);
            } else {
                Help("*(sp + %d) = r%d. Write a uint32 to memory. For writing a local variable or temporarily saving "
                     "a register's value.",
                     offset, R8());
                Type(kInstructionStore);
            }
        }
        break;
    case 5:
        if (!B(12)) {
            const uint32_t offset = B(7, 0) * 4;
            Op("%s", "add");
            if (B(11)) {
                Args("%s, %s, #%d", Reg(R8()), "sp", offset);
                Help("r%d = sp + %d. Used for reading the address of some variable on the stack.", R8(), offset);
            } else {
                // Pc-relative addresses count from the instruction's address + 4, rounded down to
                // a word. With a = 0x8002 and offset = 4 the sum is 0x800A and the target 0x8008.
                const uint32_t target = (a + offset + 4) & ~3u;
                Args("%s, %s, #%d (%08x)", Reg(R8()), "pc", offset, target);
                Help("r%d = 0x%08x. r%d = pc + 4 + %d. Used for reading the address of some code, usually for a "
                     "future branch to it.",
                     R8(), target, R8(), offset);
            }
            Type(kInstructionData);
        } else {
            Miscellaneous();
        }
        break;
    case 6:
        if (!B(12)) {
            char list[64];
            FormatRegisterList(B(7, 0), 0, 7, nullptr, list, sizeof list);
            Op("%s", B(11) ? "ldmia" : "stmia");
            Args("%s!, %s", Reg(R8()), list);
            if (B(11)) {
                Help("Load the registers specified by the {} list in ascending order, starting at the base address in "
                     "r%d. Write back the new base address to r%d.",
                     R8(), R8());
                Type(kInstructionLoad);
            } else {
                Help("Store the registers specified by the {} list in ascending order, starting at the base address "
                     "in r%d. Write back the new base address to r%d.",
                     R8(), R8());
                Type(kInstructionStore);
            }
        } else if (B(11, 8) == 15) {
            Op("%s", "swi");
            Args("%d", B(7, 0));
            Help("Interrupt: Move address of next instruction to LR, CPSR to SPSR, handler address (0x8) to PC. Switch "
                 "to ARM state and supervisor mode. value %d is used by handler.",
                 B(7, 0));
            Type(kInstructionOther);
        } else {
            // Example: 0xD0FE has the low byte 0xFE, which extends to -2 and doubles to -4. The
            // target is then a - 4 + 4 = a, a beq.n to itself. Adding the offset as unsigned lets
            // a negative one wrap to the right 32-bit address.
            const int32_t offset = SignExtend(B(7, 0), 8) * 2;
            const Entry& e = kBranches[B(11, 8)];
            Op("%s", e.mnemonic);
            Args("#%d (%s to %08x)", offset, Direction(offset), a + static_cast<uint32_t>(offset) + 4);
            Help(e.help, offset);
            Type(kInstructionBranch);
        }
        break;
    // Only top bits 111 get here, and the 32-bit encodings have already left, so this is b.n. For
    // 0xE7FD at 0x8010 the field is -3, the offset -6 and the target 0x800E.
    default: {
        const int32_t offset = SignExtend(B(10, 0), 11) * 2;
        Op("%s", "b.n");
        Args("#%d (%s to %08x)", offset, Direction(offset), a + static_cast<uint32_t>(offset) + 4);
        Help("Branch unconditionally by offset of 4 + %d.", offset);
        Type(kInstructionBranch);
        break;
    }
    }
    Finish();
    return 1;
}

void Decoder::Shift() {
    // Three names are enough because Run sends kind 3 to AddSubtract.
    static const char* const kNames[3] = {"lsls", "lsr", "asrs"};
    const uint32_t kind = B(12, 11);
    const uint32_t imm5 = B(10, 6);
    Op("%s", kNames[kind]);
    Args("%s, %s, #%d", Reg(Rd()), Reg(Rs()), imm5);
    Type(kInstructionData);
    if (imm5 == 0) {
        Help(kind == 0 ? "(mov r%d r%d). r%d = r%d << %d." : "(mov r%d r%d). r%d = r%d >> %d.", Rd(), Rs(), Rd(), Rs(),
             0);
        return;
    }
    // The power of two is a signed 32-bit number: imm5 31 reads negative.
    const int32_t power = static_cast<int32_t>(1u << imm5);
    static const char* const kHelp[3] = {
            "r%d = r%d << %d. r%d = r%d * %d",
            "r%d = r%d >> %d. r%d = r%d / %d. Unsigned shift right / divide by power of 2.",
            "r%d = r%d >> %d. r%d = r%d / %d. Signed shift right / divide by power of 2.",
    };
    Help(kHelp[kind], Rd(), Rs(), imm5, Rd(), Rs(), power);
}

void Decoder::AddSubtract() {
    Type(kInstructionData);
    const bool subtract = B(9);
    if (!B(10)) {
        Op("%s", subtract ? "subs" : "adds");
        Args("%s, %s, %s", Reg(Rd()), Reg(Rs()), Reg(Rn()));
        Help(subtract ? "r%d = r%d - r%d" : "r%d = r%d + r%d", Rd(), Rs(), Rn());
        return;
    }
    // In the immediate form the bits of the third register hold a number from 0 to 7.
    const int32_t imm3 = static_cast<int32_t>(Rn());
    Op("%s", "adds");
    // A subtraction is shown as adds with a negative immediate. For 0x1E88 the operands end in
    // #-2, while the help line says r0 = r1 - 2.
    Args("%s, %s, #%d", Reg(Rd()), Reg(Rs()), subtract ? -imm3 : imm3);
    if (imm3 == 0) {
        Help(subtract ? "(mov r%d r%d). r%d = r%d - %d" : "(mov r%d r%d). r%d = r%d + %d", Rd(), Rs(), Rd(), Rs(), 0);
    } else {
        Help(subtract ? " r%d = r%d - %d" : "r%d = r%d + %d", Rd(), Rs(), imm3);
    }
}

void Decoder::Immediate8() {
    static const Entry kRows[4] = {
            {"movs", "r%d = %d"},
            {"cmp", "Compare r%d to %d. Set cspr register with results."},
            {"adds", "r%d += %d."},
            {"subs", "r%d -= %d."},
    };
    // Two bits choose among four rows, so the index cannot leave the table. The immediate is
    // unsigned, 0 to 255.
    const Entry& e = kRows[B(12, 11)];
    Op("%s", e.mnemonic);
    Args("%s, #%d", Reg(R8()), B(7, 0));
    Help(e.help, R8(), B(7, 0));
    Type(kInstructionData);
}

void Decoder::HighRegisters() {
    const uint32_t op = B(9, 8);
    const bool high1 = B(7), high2 = B(6);
    // Bits 7 and 6 act as the fourth bit of the two register numbers. In 0x4687 bit 7 is set and
    // Rd is 7, so the destination is 15; bit 6 is clear and the source is 0.
    const uint32_t d = Rd() + (high1 ? 8 : 0);
    const uint32_t s = Rs() + (high2 ? 8 : 0);
    if (op == 3) {
        if (high1) return;
        Op("%s", "bx");
        // The register number takes four bits here, from 6 down to 3, so bx can name any of the
        // sixteen registers.
        Args("%s", Reg(B(6, 3)));
        Help("Branch (usually function return) to address in register r%d. If bit of the address 0 is 0, destination "
             "is ARM code, else Thumb code.",
             B(6, 3));
        Type(kInstructionBranch);
        return;
    }
    // This group needs at least one register from the upper eight. With two low ones the operation
    // stays empty and Finish reports the instruction as invalid.
    if (!high1 && !high2) return;
    static const char* const kNames[3] = {"add", "cmp", "mov"};
    Op("%s", kNames[op]);
    Args("%s, %s", Reg(d), Reg(s));
    Type(kInstructionData);
    if (op == 0) {
        Help("r%d = r%d + r%d", d, d, s);
    } else if (op == 1) {
        Help(high1 ? "Compare r%d to r%d. Set the condition code flags on the result."
                   : "Compare r%d to r%d. Set condition flags on the result.",
             d, s);
    } else if (high1 && high2 && d == s) {
        // A move of a high register to itself, such as 0x46C0 (8 to 8), is shown as nop. Help must
        // run first, because it quotes the operation and operands that the next two lines
        // overwrite.
        Help("Encoded as: %s %s", mData.mOperation, mData.mOperands);
        Op("%s", "nop");
        mData.mOperands[0] = 0;
    } else {
        Help("r%d = r%d", d, s);
    }
}

void Decoder::Literal() {
    const uint32_t offset = B(7, 0) * 4;
    // The target is rounded down to a word as in Run's pc-relative add, since the base is the
    // word-aligned pc.
    const uint32_t target = (a + offset + 4) & ~3u;
    Op("%s", "ldr");
    Type(kInstructionLoad);
    uint32_t value = 0;
    // The literal is read at the full address of the shown code; an address
    // that cannot be read shows the literal as without the option.
    const uint64_t address = (mData.mAddress + offset + 4) & ~uint64_t{3};
    // The memory read happens only on request, and it reads from this process at the shown
    // address. The value is therefore meaningful only if the code really lies at that address.
    if ((mData.mOptionFlags & kDasmOptionReadLiterals) != 0 && ReadOwnMemory(address, value)) {
        Args("%s, [%s, #%d] (%d from %08x)", Reg(R8()), "pc", offset, static_cast<int32_t>(value), target);
        Help("r%d = %d. Read aligned int32 (unsigned %u) from [pc + 4 + %d]. Load of large const stored in code.", R8(),
             static_cast<int32_t>(value), value, offset);
    } else {
        Args("%s, [%s, #%d] (from %08x)", Reg(R8()), "pc", offset, target);
        Help("r%d = *(%08x). Read aligned int32 from [pc + 4 + %d]. Load of large const stored in code.", R8(), target,
             offset);
    }
    // Remembers the constant's four bytes so that DisassemblerARM::Disassemble shows them as a
    // word instead of decoding them. The range is kept even if the read failed. Once the table is
    // full, further ranges are dropped and those bytes are decoded as instructions.
    if (mData.mLiteralRangeCount < kDasmLiteralRangeCapacity) {
        mData.mLiteralRanges[mData.mLiteralRangeCount++] = {target, 4};
    }
}

void Decoder::RegisterOffset() {
    // Like Entry, with the type added because this group mixes loads and stores.
    struct Row {
        const char* mnemonic;
        const char* help;
        InstructionType type;
    };
    static const Row kRows[8] = {
            {"str", "*(r%d + r%d) = r%d. Write a uint32 to memory.", kInstructionStore},
            {"strh", "*(r%d + r%d) = (uint16_t)r%d. Write a uint16 to memory.", kInstructionStore},
            {"strb", "*(r%d + r%d) = (uint8_t)r%d. Write a uint8 to memory.", kInstructionStore},
            {"ldrsb", "r%d = *(int8_t*)(r%d + r%d). Sign extend r%d to 32 bits. Read int8 from memory.",
             kInstructionLoad},
            {"ldr", "r%d = *(uint32_t*)(r%d + r%d). Read uint32 from memory.", kInstructionLoad},
            {"ldrh", "r%d = *(uint16_t*)(r%d + r%d). Read uint16 from memory.", kInstructionLoad},
            {"ldrb", "r%d = *(uint8_t*)(r%d + r%d). Read uint8 from memory.", kInstructionLoad},
            {"ldrsh", "r%d = *(int16_t*)(r%d + r%d). Sign extend r%d to 32 bits. Read int16 from memory.",
             kInstructionLoad},
    };
    const uint32_t op = B(11, 9);
    const Row& row = kRows[op];
    Op("%s", row.mnemonic);
    Args("%s, [%s, %s]", Reg(Rd()), Reg(Rs()), Reg(Rn()));
    // Rows 0 to 2 are stores, whose help names the address registers first and the value last.
    // Loads name the destination first; the final Rd serves only the two sign-extending rows, and
    // the other formats ignore it.
    if (op < 3) {
        Help(row.help, Rs(), Rn(), Rd());
    } else {
        Help(row.help, Rd(), Rs(), Rn(), Rd());
    }
    Type(row.type);
}

void Decoder::ImmediateOffset() {
    // Word accesses scale this field by 4, giving 0 to 124; byte accesses use it unscaled, 0 to
    // 31.
    const uint32_t imm5 = B(10, 6);
    switch (B(12, 11)) {
    case 0:
        Op("%s", "str");
        Args("%s, [%s, #%d]", Reg(Rd()), Reg(Rs()), imm5 * 4);
        Help("*(r%d + %d) = r%d. Write a uint32 to memory.", Rs(), imm5 * 4, Rd());
        Type(kInstructionStore);
        break;
    case 1:
        Op("%s", "ldr");
        Args("%s, [%s, #%d]", Reg(Rd()), Reg(Rs()), imm5 * 4);
        Help("r%d = *(uint32_t*)(r%d + %d). Read uint32 from memory.", Rd(), Rs(), imm5 * 4);
        Type(kInstructionLoad);
        break;
    case 2:
        Op("%s", "strb");
        Args("%s, [%s, #%d]", Reg(Rd()), Reg(Rs()), imm5);
        Help("*(r%d + %d) = (uint8_t)r%d. Write a uint8 to memory.", Rs(), imm5, Rd());
        Type(kInstructionStore);
        break;
    default:
        Op("%s", "ldrb");
        Args("%s, [%s, #%d]", Reg(Rd()), Reg(Rs()), imm5);
        Help("r%d = *(uint8_t*)(r%d + %d). Read uint8 from memory.", Rd(), Rs(), imm5);
        Type(kInstructionLoad);
        break;
    }
}

void Decoder::Miscellaneous() {
    // Counted in words: 0xB082 holds 2 in the low seven bits, and with bit 7 set it reads as sub
    // sp, #8. The largest value is 508.
    const uint32_t imm7 = B(6, 0) * 4;
    const uint32_t imm8 = B(7, 0);
    if (!B(10) && B(9, 8) == 0) {
        Args("%s, #%d", "sp", imm7);
        if (B(7)) {
            Op("%s", "sub");
            Help("sp -= %d. Creates %d bytes of space for this subroutine's local variables. Usually at the start of a "
                 "subroutine.",
                 imm7, imm7);
        } else {
            Op("%s", "add");
            Help("sp += %d. Undoes the previous creation of local stack space. Usually before returning from a "
                 "subroutine.",
                 imm7);
        }
        Type(kInstructionData);
        return;
    }
    if (!B(10) && B(8)) {
        // Bit 11 tells the non-zero test from the zero test.
        const uint32_t offset = (B(9) ? 64 : 0) + B(7, 3) * 2;
        Op("%s", B(11) ? "cbnz" : "cbz");
        Args("#%d (forward to %08x)", offset, a + offset + 4);
        Help("Compare value in r%d with zero, and conditionally branch forward to [pc + 4 + %d)", Rd(), offset);
        Type(kInstructionBranch);
        return;
    }
    const uint32_t op = B(11, 8);
    if (op == 2) {
        static const Entry kExtends[4] = {
                {"sxth", "Read low uint16 from r%d, sign-extend it to 32 bits, write result to r%d."},
                {"sxtb", "Read low uint8 from r%d, sign-extend it to 32 bits, write result to r%d."},
                {"uxth", "Read low uint16 from r%d, 0-extend it to 32 bits, write result to r%d."},
                {"uxtb", "Read low uint8 from r%d, 0-extend it to 32 bits, write result to r%d."},
        };
        const Entry& e = kExtends[B(7, 6)];
        Op("%s", e.mnemonic);
        Args("%s, %s", Reg(Rd()), Reg(Rs()));
        // These help texts name the source first, so the registers go in the opposite order to the
        // operands above.
        Help(e.help, Rs(), Rd());
        Type(kInstructionData);
        return;
    }
    if (op == 10) {
        static const Entry kReversals[4] = {
                {"rev", "Byte-reverse (endian swap) the entire word (uint32_t) in r%d to r%d."},
                {"rev16", "Byte-reverse the two individual uint16_t's in r%d to r%d. This is an uncommon instruction."},
                {nullptr, nullptr},
                {"revsh", "Byte-reverse (endian swap) signed half word (int16_t) in r%d to r%d."},
        };
        const Entry& e = kReversals[B(7, 6)];
        // Row 2 has no instruction. Returning with nothing written leaves the verdict to Finish.
        if (!e.mnemonic) return;
        Op("%s", e.mnemonic);
        Args("%s, %s", Reg(Rd()), Reg(Rs()));
        Help(e.help, Rs(), Rd());
        Type(kInstructionData);
        return;
    }
    if (B(10, 9) == 2) {
        const bool pop = B(11);
        const bool extra = B(8);
        // Bit 8 adds one register beyond the low eight: pc for a pop, lr for a push. The list is
        // written straight into the operands, and ResetAtFunctionStart later searches that text
        // for "lr }", so its format matters there.
        FormatRegisterList(imm8, 0, 7, extra ? (pop ? "pc" : "lr") : nullptr, mData.mOperands, sizeof mData.mOperands);
        Op("%s", pop ? "pop" : "push");
        if (pop) {
            Help(extra ? "Pop registers (including PC) from the stack and update the stack pointer. Usually for a "
                         "function return."
                       : "Pop registers from the stack and update the stack pointer.");
        } else {
            Help(extra ? "Push registers (including LR) onto the stack and update the stack pointer. Usually as a "
                         "function prologue."
                       : "Push registers onto the stack and update the stack pointer.");
        }
        Type(pop ? kInstructionLoad : kInstructionStore);
        return;
    }
    if (op == 6) {
        if (B(3)) return;
        Op("%s", B(4) ? "cpsid" : "cpsie");
        Args("%d", B(1, 0));
        Help("Enable or disable interrupts. Privileged instruction.");
        Type(kInstructionOther);
        // A Thumb decode: the Thumb flag only, never the ARM-state bit.
        mData.mFlags = kDasmFlagThumbState;
        return;
    }
    if (op == 14) {
        Op("%s", "bkpt");
        Args("%d", imm8);
        Help("Causes a debug break to occur (assuming debugger support). value %d is used by handler.", imm8);
        Type(kInstructionOther);
        return;
    }
    // The low four bits separate it from the hints and must be tested first. 0xBF08 is an it
    // instruction, whereas 0xBF10 has zero there and becomes the hint yield; the other order would
    // show 0xBF08 as nop.
    if (op == 15 && B(3, 0) != 0) {
        Op("%s", "it");
        Args("%04x, %04x", B(3, 0), B(7, 4));
        Help("If/Then instruction. This disassembly is not a true disassembly of this instruction.");
        Type(kInstructionBranch);
        return;
    }
    // The bound protects the table lookup. Values 5 to 15 write nothing and end as invalid.
    if (op == 15 && B(7, 4) < 5) {
        const Entry& e = kThumbHints[B(7, 4)];
        Op("%s", e.mnemonic);
        Help("%s", e.help);
        Type(kInstructionOther);
    }
}

void Decoder::Wide() {
    switch (B(15, 11)) {
    case 0x1D: return Wide11101();
    case 0x1E: return Wide11110();
    default: return Wide11111();
    }
}

void Decoder::Wide11101() {
    if (!B(10) && !B(9) && !B(6)) return ToDo(460);
    if (!B(10) && !B(9)) return ToDo(464);
    if (!B(10)) return ToDo(468);
    ToDo(472);
}

void Decoder::Wide11110() {
    // A clear bit 15 in the second halfword is a to-do group; with the bit set, the rest of this
    // method sorts branches and control instructions.
    if (!B2(15)) return ToDo(B(9) ? 486 : 482);
    // Must precede the tests on op, because in a long branch those bits belong to the offset. The
    // bl 0xF3A0 0xF800 has op 0x3A and would otherwise be taken for a hint.
    if (B2(14) || B2(12)) return BranchAndLink();
    const uint32_t op = B(10, 4);
    if (op == 0x38 || op == 0x39) return ToDo(B2(9, 8) == 0 ? 506 : 513);
    if (op == 0x3A) {
        if (B2(10, 8) != 0) return Group("cps ...", 528);
        // Thumb hints carry no condition field, so the shared decoder is given the "always"
        // condition.
        return DecodeHint(mData, kConditionAlways, B2(7, 0));
    }
    if (op == 0x3B) return MiscellaneousControl();
    if (op == 0x3C) {
        Op("%s", "bxj");
        Args("%s", Reg(B(3, 0)));
        Help("Changes to Jazelle state. If that fails, it branches to an address and instruction set specified by the "
             "register as though it were a BX instruction.");
        Type(kInstructionOther);
        return;
    }
    if (op == 0x3D) return Group("subs ...", 580);
    if (op == 0x3E || op == 0x3F) return Group("mrs ...", 588);
    BranchConditional();
}

// The first matching test wins, and a combination that matches none writes nothing, so Finish
// marks it invalid.
void Decoder::Wide11111() {
    const uint32_t b6_4 = B(6, 4);
    if (B(10, 8) == 0 && !B(4)) return ToDo(682);
    if (B(10, 9) == 0 && b6_4 == 1) return ToDo(686);
    if (B(10, 9) == 0 && b6_4 == 3) return ToDo(690);
    if (B(10, 9) == 0 && b6_4 == 5) return ToDo(694);
    if (B(10, 9) == 0 && b6_4 == 7) return;
    if (B(10, 8) == 2) return ToDo(702);
    if (B(10, 7) == 7) return ToDo(710);
    if (B(10, 7) == 6) return ToDo(706);
    if (!B(10)) return;
    // This test and the next must stay above the two broader ones. 0xFC40 has the value 4 here and
    // gets number 719, though it would also pass the test for 727.
    if (B(9, 4) == 5) return ToDo(723);
    if (B(9, 4) == 4) return ToDo(719);
    if (!B(9) && !B(4)) return ToDo(727);
    if (B2(4)) return ToDo(731);
}

void Decoder::BranchAndLink() {
    const uint32_t s = B(10);
    // The two upper offset bits are stored combined with the sign, and each is recovered as
    // NOT(stored XOR s). For 0xF7FF 0xFFFE both become 1, the 25-bit value is 0x1FFFFFC and the
    // offset is -4, a call to its own address.
    const uint32_t i1 = (B2(13) ^ s) ^ 1;
    const uint32_t i2 = (B2(11) ^ s) ^ 1;
    const int32_t offset = SignExtend(s << 24 | i1 << 23 | i2 << 22 | B(9, 0) << 12 | B2(10, 0) << 1, 25);
    Type(kInstructionBranch);
    // Wide11110 lets only encodings with bit 14 or bit 12 through, so with bit 14 clear bit 12 is
    // known to be set.
    if (!B2(14)) {
        Op("%s", "b.n");
        // The operands show the distance from the instruction itself, hence + 4, while the help
        // text gives the offset from pc + 4.
        Args("#%d (call func at %08x)", offset + 4, a + static_cast<uint32_t>(offset) + 4);
        Help("Branch to [pc + 4 + %d]. This is just a jump and not a function call.", offset);
    } else if (B2(12)) {
        Op("%s", "bl");
        Args("#%d (call func at %08x)", offset + 4, a + static_cast<uint32_t>(offset) + 4);
        Help("Call subroutine at [pc + 4 + %d]. lr is set to instruction after this one.", offset);
    } else {
        // ARM code starts on a word: the target counts from the instruction's
        // word, also for a call that sits on the second halfword of one.
        const int32_t e = (offset + 4) & ~3;
        Op("%s", "blx");
        // With a = 0x8002 and an offset of 8, e is 12 and the target is 0x8000 + 12 = 0x800C.
        Args("#%d (call func at %08x)", e, (a & ~3u) + static_cast<uint32_t>(e));
        Help("Call subroutine at [pc + 4 + %d]. Switch from Thumb to ARM state. lr is set to instruction after this "
             "one.",
             e - 4);
    }
}

void Decoder::BranchConditional() {
    static const char* const kNames[14] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                                           "vc", "hi", "ls", "ge", "lt", "gt", "le"};
    const uint32_t condition = B(9, 6);
    if (condition >= 14) return;  // the always conditions have no branch here
    // Unlike in BranchAndLink, the two middle bits are used as stored, and bit 11 ranks above bit
    // 13. 0xF43F 0xAFFE yields 0x1FFFFC in 21 bits, which is -4.
    const int32_t offset = SignExtend(B(10) << 20 | B2(11) << 19 | B2(13) << 18 | B(5, 0) << 12 | B2(10, 0) << 1, 21);
    Op("b%s", kNames[condition]);
    Args("#%d (%s to %08x)", offset + 4, Direction(offset), a + static_cast<uint32_t>(offset) + 4);
    Help("Branch to [pc + 4 + %d]", offset);
    Type(kInstructionBranch);
}

void Decoder::MiscellaneousControl() {
    const uint32_t op = B2(7, 4);
    if (op == 0 || op == 1) {
        Op("%s", op ? "enterx" : "leavex");
        Help("Enters or leaves ThumbEE state.");
    } else if (op == 2) {
        Op("%s", "clrex");
        Help("Clears the local record of the executing processor that an address has had a request for an exclusive "
             "access.");
    } else if (op >= 4 && op <= 6) {
        static const char* const kBarrier[3] = {"dsb", "dmb", "isb"};
        Op("%s", kBarrier[op - 4]);
        Args("%s", BarrierName(B2(3, 0)));
        Help("Sync barrier: %s", BarrierHelp(B2(3, 0)));
    } else {
        // The remaining values, 3 and from 7 up, write nothing. Leaving here skips the type as
        // well, and Finish completes the record.
        return;
    }
    Type(kInstructionOther);
}

void Decoder::Finish() {
    // A decoded instruction passes unchanged. The second test catches rows such as the last one in
    // kBranches, which fill in an operation that itself says invalid.
    if (mData.mOperation[0] != 0 && !SaysInvalid(mData.mOperation)) return;
    mData.mInstructionType = kInstructionUnknown;
    mData.mFlags |= kDasmFlagInvalid;
    if (StdC::Strstr(mData.mHelp, "QuarnDasm")) {
        Op("%s", "(to-do)");
    } else {
        Op("%s", "<invalid>");
        Help("%s", "Invalid instruction as of ARM7.");
    }
}

}  // namespace

uint32_t DecodeThumb(uint16_t first, uint16_t second, DasmData& data) { return Decoder(first, second, data).Run(); }

}  // namespace Quarn::Dasm
