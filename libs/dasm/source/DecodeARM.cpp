/*
 * Turns one 32-bit ARM-state instruction word into text: mnemonic, operands, explanation and
 * instruction type. DecodeARM splits on the condition field, and Decoder then narrows the word
 * down through nested bit tests until a handler fills the record. Some instructions are written
 * out in full, such as register data processing and the word store with immediate offset, while
 * many others show a group name with a source line number. Some encodings match no branch and
 * return without writing text. The Arm namespace at the top holds the tables and formatters that
 * are shared through ArmCommon.h.
 */
#include "ArmCommon.h"

#include <quarn/stdc/String.h>

namespace Quarn::Dasm {
namespace Arm {

// Indexed by the four-bit register number. Registers 10 and 11 appear as sl and fp, and 13 to 15
// as sp, lr and pc.
const char* const kRegisterNames[16] = {"r0", "r1", "r2", "r3", "r4",  "r5", "r6", "r7",
                                        "r8", "r9", "sl", "fp", "r12", "sp", "lr", "pc"};

namespace {

struct Condition {
    const char* suffix;
    const char* help;
};

// Indexed by the condition field, so the order of the rows is fixed by the encoding: field value 1
// gives ne. Rows 14 and 15 are empty, which lets callers append suffix and help without testing
// for an unconditional instruction.
const Condition kConditions[16] = {
        {"eq", "Condition: Equal; Executed if Z flag == 1."},
        {"ne", "Condition: Not equal; Executed if Z flag == 0."},
        {"cs", "Condition: Carry set (there was a bit carry); Executed if C flag == 1."},
        {"cc", "Condition: Carry clear (no bit carry); Executed if C flag == 0."},
        {"mi", "Condition: Minus, negative; Executed if N flag == 1."},
        {"pl", "Condition: Plus, positive or zero; Executed if N flag == 0."},
        {"vs", "Condition: Overflow; Executed if V flag == 1."},
        {"vc", "Condition: No overflow; Executed if V flag == 0."},
        {"hi", "Condition: Unsigned higher; Executed if flags: C == 1 and Z == 0."},
        {"ls", "Condition: Unsigned lower or same; Executed if flags: C == 0 or Z == 1."},
        {"ge", "Condition: Signed greater than or equal; flags: N == V."},
        {"lt", "Condition: Signed less than; Executed if flags: N != V."},
        {"gt", "Condition: Signed greater than; Executed if flags: Z == 0 and N == V."},
        {"le", "Condition: Signed less than or equal; Executed if flags: Z == 1 or N != V"},
        {"", ""},
        {"", ""},
};

struct Barrier {
    const char* name;
    const char* help;
};

// Indexed by the four-bit option of a barrier instruction. Options with bit 1 clear have no name.
// In the named rows bits 3:2 choose the shareability domain, and bit 0 tells read and write access
// from write access: 10 is ishst and 11 is ish.
const Barrier kBarriers[16] = {
        {"<invalid>", ""},
        {"<invalid>", ""},
        {"oshst", "outer Shareable, write access."},
        {"osh", "outer Shareable, read and write access."},
        {"<invalid>", ""},
        {"<invalid>", ""},
        {"nshst", "non-shareable, write access."},
        {"nsh", "non-shareable, read and write access."},
        {"<invalid>", ""},
        {"<invalid>", ""},
        {"ishst", "inner Shareable, write access."},
        {"ish", "inner Shareable, read and write access."},
        {"<invalid>", ""},
        {"<invalid>", ""},
        {"st", "full system, write access."},
        {"sy", "full system, read and write access."},
};

struct Hint {
    const char* mnemonic;
    const char* help;
};

// Indexed by the hint number, so DecodeHint's limit of 5 has to follow the size of this table. The
// help texts end in a blank because the condition's explanation is appended directly.
const Hint kHints[5] = {
        {"nop", "No operation. Used for biding time or for aligning executed instructions. "},
        {"yield", "Hint instruction telling CPU that other threads should execute. "},
        {"wfe", "Hint instruction telling CPU to go to low power until an event occurs. "},
        {"wfi", "Hint instruction telling CPU to go to low power until an interrupt occurs. "},
        {"sev", "Hint instruction telling CPU an event has occurred. "},
};

struct Shift {
    const char* operand;
    const char* description;
    const char* address;
    const char* registerWord;
    const char* registerHelp;
};

// Indexed by the two-bit shift type. These strings are used as formats, so each column has a fixed
// argument list: operand takes the amount, description takes register and amount, and address
// takes base, sign, offset register and amount. A new text must keep that order.
const Shift kShifts[4] = {
        {"lsl #%d", "%s shifted left by %d]", "[%s %s (%s shifted left by %d)]", "lsl", "shift left"},
        {"lsr #%d", "%s shifted logical (unsigned) right by %d]", "[%s %s (%s shifted logical (unsigned) right by %d)]",
         "lsr", "logical (unsigned) right"},
        {"asr #%d", "%s shifted arithmetic (signed) right by %d]",
         "[%s %s (%s shifted arithmetic (signed) right by %d)]", "asr", "shift arithmetic (signed) right"},
        {"ror #%d", "%s rotated right by %d]", "[%s %s (%s rotated right by %d)]", "ror", "rotated right"},
};

}  // namespace

// The masks in these accessors keep the index inside the table whatever the caller passes in the
// higher bits.
const char* ConditionSuffix(uint32_t condition) { return kConditions[condition & 15].suffix; }
const char* ConditionHelp(uint32_t condition) { return kConditions[condition & 15].help; }
const char* BarrierName(uint32_t option) { return kBarriers[option & 15].name; }
const char* BarrierHelp(uint32_t option) { return kBarriers[option & 15].help; }
const char* RegisterShiftWord(uint32_t type) { return kShifts[type & 3].registerWord; }
const char* RegisterShiftHelp(uint32_t type) { return kShifts[type & 3].registerHelp; }

bool SaysInvalid(const char* text) { return StdC::StrstrNoCase(text, "invalid") != nullptr; }

// Numbers 0 to 4 come from the table, and 0xF0 to 0xFF are dbg with the low four bits as operand,
// so 0xF5 gives dbg with operand 5. For other numbers the type ends up as unknown and the texts
// stay as they were.
void DecodeHint(DasmData& data, uint32_t condition, uint32_t hint) {
    data.mInstructionType = kInstructionUnknown;
    if (hint < 5) {
        Put(data.mOperation, "%s", kHints[hint].mnemonic);
        Put(data.mHelp, "%s", kHints[hint].help);
    } else if (hint >= 0xF0 && hint <= 0xFF) {
        Put(data.mOperation, "%s", "dbg");
        Put(data.mHelp, "Generates debug hint %d (%x). ", hint & 15, hint & 15);
        Put(data.mOperands, "%x", hint & 15);
    } else {
        return;
    }
    data.mInstructionType = kInstructionOther;
    // The combined text is built in a separate buffer because the field being extended is also a
    // source of the format. With condition 0, nop becomes nopeq.
    char text[sizeof data.mHelp];
    Put(text, "%s%s", data.mOperation, ConditionSuffix(condition));
    Put(data.mOperation, "%s", text);
    Put(text, "%s%s", data.mHelp, ConditionHelp(condition));
    Put(data.mHelp, "%s", text);
}

// The type and amount fields are read at positions chosen by the caller, so other encodings can
// share this code. An amount of 0 means no shift, but text and description are filled even then,
// so callers test amount before showing them.
ShiftOperand FormatShiftOperand(uint32_t word, int typeLow, int amountLow, int registerLow) {
    ShiftOperand shift;
    shift.type = Bits(word, typeLow + 1, typeLow);
    const uint32_t imm5 = Bits(word, amountLow + 4, amountLow);
    const char* name = kRegisterNames[Bits(word, registerLow + 3, registerLow)];
    shift.amount = imm5;
    // The encoding has no use for a right shift by zero, so a zero field stands for 32 with lsr
    // and asr. With ror, the same zero field means rrx, a rotation by one bit through the carry
    // flag.
    if (imm5 == 0 && (shift.type == 1 || shift.type == 2)) shift.amount = 32;
    if (imm5 == 0 && shift.type == 3) {
        shift.rrx = true;
        shift.amount = 1;
        Put(shift.text, "%s", "rrx");
        Put(shift.description, "%s rotated right by 1, with extend]", name);
        return shift;
    }
    Put(shift.text, kShifts[shift.type].operand, shift.amount);
    Put(shift.description, kShifts[shift.type].description, name, shift.amount);
    return shift;
}

void FormatShiftAddress(const ShiftOperand& shift, const char* base, const char* sign, const char* offset,
                        char (&buffer)[32]) {
    if (shift.rrx) {
        Put(buffer, "[%s %s (%s rotated right by 1, with extend)]", base, sign, offset);
    } else {
        Put(buffer, kShifts[shift.type].address, base, sign, offset, shift.amount);
    }
}

// Registers are named by their distance from first. With mask 0x30, first 0, last 7 and lr as
// extra, the result is { r4, r5, lr }. The separator is written before an entry once something
// precedes it, so an empty mask with only an extra name gets no comma.
void FormatRegisterList(uint32_t mask, int first, int last, const char* extra, char* buffer, size_t size) {
    // Bounded appends: the list is cut at size like every other text.
    size_t used = 0;
    auto append = [&](const char* text) {
        while (*text && used + 1 < size) buffer[used++] = *text++;
        // Terminated after each piece, so the buffer is a valid string at any point of the build.
        // A size of zero writes nothing at all.
        if (size) buffer[used] = 0;
    };
    append("{ ");
    bool any = false;
    for (int bit = first; bit <= last; ++bit) {
        if (!Bit(mask, bit)) continue;
        if (any) append(", ");
        append(kRegisterNames[(bit - first) & 15]);
        any = true;
    }
    if (extra) {
        if (any) append(", ");
        append(extra);
    }
    append(" }");
}

}  // namespace Arm

namespace {

using namespace Arm;

// One decode branch that shows the group only; its line number tells the
// branches apart, so keep one GROUP to a line.
#define GROUP(name) Group(name, __LINE__)

// Short-lived helper that holds one word and a reference to the caller's record, which must
// outlive it. The handlers return nothing: their result is what they write to the record, and
// returning early without a write means the encoding was not recognised.
class Decoder : RecordText {
public:
    Decoder(uint32_t word, DasmData& data) : RecordText{data}, w{word} {}

    void Conditional();
    void Unconditional();

private:
    uint32_t B(int high, int low) const { return Bits(w, high, low); }
    bool B(int n) const { return Bit(w, n); }
    const char* Reg(int low) const { return kRegisterNames[B(low + 3, low)]; }

    // Operands are cleared so that text left in the record does not show beside the group name.
    // The line number ends up in the help text, so adding or removing source lines above a GROUP
    // changes the decoder's output for that branch.
    void Group(const char* name, int line) {
        Op("%s", name);
        mData.mOperands[0] = 0;
        Help("QuarnDasmArm line %d", line);
        mData.mInstructionType = kInstructionOther;
    }
    // A group shown with a fixed explanation in place of the number.
    void Named(const char* name, const char* help) {
        Op("%s", name);
        mData.mOperands[0] = 0;
        Help("%s", help);
        mData.mInstructionType = kInstructionOther;
    }

    void Miscellaneous();
    void Multiply();
    void Synchronization();
    void ExtraLoadStore();
    void DataProcessing();
    void MoveGroup(const ShiftOperand& shift);
    void Immediate();
    void LoadStore();
    void StoreWord();
    void Media();
    void BlockTransfer();
    void Coprocessor();
    void MemoryHint();

    uint32_t w;
};

// Splits on bits 27:25: 0 is register data processing and its neighbours, 1 immediates, 2 and 3
// single loads and stores, 4 block transfers, 5 branches, 6 and 7 coprocessor and svc. The tests
// for op1 0 depend on their order, since DataProcessing takes whatever the earlier ones leave. For
// 0xE0812003, g is 8 and op2 is 0, so it arrives there as add r2, r1, r3.
void Decoder::Conditional() {
    const uint32_t op1 = B(27, 25);
    const uint32_t g = B(24, 20);
    const uint32_t op2 = B(7, 4);
    if (op1 == 0) {
        // A compare opcode with the S bit clear would have no effect, and the encoding reuses that
        // space. With bit 7 clear it holds the miscellaneous instructions.
        if ((g & 0x19) == 0x10 && (op2 & 8) == 0) return Miscellaneous();
        // The same space with bit 7 set and bit 4 clear holds the signed halfword multiplies.
        if ((g & 0x19) == 0x10 && (op2 & 9) == 8) {
            switch (B(22, 21)) {
            case 0: return GROUP("smla ...");
            case 1: return GROUP("smlaw/smulw ...");
            case 2: return GROUP("smlal ...");
            default: return GROUP("smul ...");
            }
        }
        // Bits 7 and 4 both set cannot be a register shift, so these patterns are free for other
        // instructions: 1001 is multiply or synchronization, depending on bit 24, and 1011, 1101
        // and 1111 are the extra loads and stores.
        if (op2 == 9 && !B(24)) return Multiply();
        if (op2 == 9) return Synchronization();
        if (op2 == 11 || op2 == 13 || op2 == 15) return ExtraLoadStore();
        return DataProcessing();
    }
    if (op1 == 1) return Immediate();
    // Register-offset loads and stores need bit 4 clear; with it set, the same op1 value means a
    // media instruction.
    if (op1 == 2 || (op1 == 3 && !B(4))) return LoadStore();
    if (op1 == 3) return Media();
    if (op1 == 4) return BlockTransfer();
    if (op1 == 5) {
        if (B(24)) return GROUP("bl ...");
        return GROUP("b ...");
    }
    return Coprocessor();
}

// Bits 6:4 choose the row and bits 22:21 the instruction within it. For 0xE12FFF1E they are 1 and
// 1, which is bx. Combinations without an instruction return and leave the record untouched.
void Decoder::Miscellaneous() {
    const uint32_t op = B(6, 4);
    const uint32_t b = B(22, 21);
    switch (op) {
    case 0:
        if ((b & 1) == 0) return GROUP("mrs ...");
        return GROUP("msr ...");
    case 1:
        if (b == 1) return GROUP("bx ...");
        if (b == 3) return GROUP("clz ...");
        return;
    case 2: return GROUP("bxj ...");
    case 3: return GROUP("blx ...");
    case 5:
        if (b == 0) return GROUP("qadd ...");
        if (b == 1) return GROUP("qsub ...");
        if (b == 2) return GROUP("qdadd ...");
        return GROUP("qdsub ...");
    case 7:
        if (b == 1) return GROUP("bkpt ...");
        if (b == 3) return GROUP("smc ...");
        return;
    default: return;
    }
}

// Bit 20, which asks for a flag update, takes no part in the choice, so the flag-setting form
// shows the same name as the plain one.
void Decoder::Multiply() {
    switch (B(23, 21)) {
    case 0: return GROUP("mul ...");
    case 1: return GROUP("mla ...");
    case 2: return GROUP("umall ...");
    case 3: return GROUP("mls ...");
    case 4: return GROUP("umull ...");
    case 5: return GROUP("umlal ...");
    case 6: return GROUP("smull ...");
    default: return GROUP("smlal ...");
    }
}

// With bit 23 clear this is swp. Otherwise bits 22:21 give the operand size and bit 20 tells load
// from store, and together they index the table: 5 is a byte load, ldrexb.
void Decoder::Synchronization() {
    const uint32_t op = B(23, 20);
    if ((op & 8) == 0) return Named("swp ...", "Swap register with memory");
    static const Hint kExclusive[8] = {
            {"strex ...", "32 bit atomic store conditional (for atomic ops)"},
            {"ldrex ...", "32 bit load reserved (for atomic ops)"},
            {"strexd ...", "64 bit atomic store conditional (for atomic ops)"},
            {"ldrexd ...", "64 bit load reserved (for atomic ops)"},
            {"strexb ...", "8 bit atomic store conditional (for atomic ops)"},
            {"ldrexb ...", "8 bit load reserved (for atomic ops)"},
            {"strexh ...", "16 bit atomic store conditional (for atomic ops)"},
            {"ldrexh ...", "16 bit load reserved (for atomic ops)"},
    };
    Named(kExclusive[op & 7].mnemonic, kExclusive[op & 7].help);
}

// Expects bits 7:4 to be 11, 13 or 15, which is what Conditional sends here. Bit 20 alone does not
// tell loads from stores: the doubleword forms have it clear for ldrd as well as strd.
void Decoder::ExtraLoadStore() {
    const uint32_t op2 = B(7, 4);
    const bool load = B(20);
    // Post-indexing with the write-back bit set marks the unprivileged forms, so they are taken
    // out before the ordinary ones.
    if (!B(24) && B(21)) {
        if (op2 == 11 && !load) return GROUP("strht ...");
        if (op2 == 11) return GROUP("ldrht ...");
        if (op2 == 13 && load) return GROUP("ldrsbt ...");
        if (op2 == 15 && load) return GROUP("ldrsht ...");
        return;
    }
    if (op2 == 11 && !load) return GROUP("strh ...");
    if (op2 == 11) return GROUP("ldrh ...");
    if (op2 == 13 && !load) return GROUP("ldrd ...");
    if (op2 == 13) return GROUP("ldrsb ...");
    if (!load) return GROUP("strd ...");
    return GROUP("ldrsh ...");
}

// Handles and to mvn with a register as second operand, shifted by a constant or by a register. It
// writes mnemonic and operands first and then picks a help format that matches the opcode and the
// kind of shift. For 0xE0812103 it writes add with the operands r2, r1, r3, lsl #2.
void Decoder::DataProcessing() {
    static const char* const kNames[16] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                           "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};
    const uint32_t opcode = B(24, 21);
    const bool s = B(20);
    const bool registerShift = B(4);
    // With a register shift, bits 11:8 are a register number, so the amount computed here means
    // nothing and just the type may be used. That is why registerShift is tested before amount
    // below.
    const ShiftOperand shift = FormatShiftOperand(w);
    if (opcode == 13) return MoveGroup(shift);

    const char* rd = Reg(12);
    const char* rn = Reg(16);
    const char* rm = Reg(0);
    const char* rs = Reg(8);
    const char* word = RegisterShiftWord(shift.type);
    const char* c = ConditionHelp(B(31, 28));
    const char* f = s ? " and updates flags" : "";
    // The four compare opcodes exist to set flags and have no destination. Conditional sends them
    // here with the S bit set, and the s is left out of the mnemonic because it goes without
    // saying.
    const bool compare = opcode >= 8 && opcode <= 11;

    Op("%s%s%s", kNames[opcode], s && !compare ? "s" : "", ConditionSuffix(B(31, 28)));

    char item[24] = {};
    if (registerShift) {
        Put(item, "%s %s", word, rs);
    } else if (shift.amount != 0) {
        Put(item, "%s", shift.text);
    }
    // An unshifted operand leaves item empty, and the separator is then empty too, so no trailing
    // comma appears.
    const char* separator = item[0] ? ", " : "";
    if (compare || opcode == 12) {
        Args("%s, %s%s%s", rn, rm, separator, item);
    } else if (opcode == 15) {
        Args("%s, %s%s%s", rd, rm, separator, item);
    } else {
        Args("%s, %s, %s%s%s", rd, rn, rm, separator, item);
    }

    // bic and mvn have no register-shift text of their own: the shift takes
    // the place of the description in their one form.
    char byRegister[48];
    Put(byRegister, "(%s %s)", RegisterShiftHelp(shift.type), rs);
    const char* d = registerShift ? byRegister : shift.description;

    // The rows do not share one argument list, so each group of opcodes needs its own Help call
    // below. Rows 3 and 7, the reverse subtractions, take the shifted register before the other
    // operand. Row 13 is empty because mov has already left for MoveGroup.
    static const char* const kImmediate[16] = {
            "%s = %s AND %s (shifted with %s). %s",
            "%s = %s XOR %s (shifted with %s). %s",
            "%s = %s - %s (shifted with %s). %s",
            "%s = %s (shifted with %s) - %s. %s",
            "%s = %s + %s (shifted with %s). %s",
            "%s = %s + %s (shifted with %s), with carry. %s",
            "%s = %s - %s (shifted with %s), with carry. %s",
            "%s = %s (shifted with %s) - %s, with carry. %s",
            "Generic test. Does a AND on %s and %s and updates flags. %s",
            "Test equivalence. Does an XOR on %s and %s and updates flags. %s",
            "Compare. Does %s minus %s and updates flags. %s",
            "Compare negative. Does %s plus %s and updates flags. %s",
            "Bitwise OR. Does %s OR %s%s. %s",
            "",
            "%s = %s AND ~%s shifted with %s%s. %s",
            "Bitwise NOT (register). %s = ~(%s shifted with %s)%s. %s",
    };
    // Has 13 rows because opcode 13 returns early and 14 and 15 are served from kImmediate.
    // Letting one of those reach this table would read past its end.
    static const char* const kRegister[13] = {
            "%s = %s AND %s (shifted with (%s %s)). %s",
            "%s = %s XOR %s (shifted with (%s %s)). %s",
            "%s = %s - %s (shifted with (%s %s)). %s",
            "%s = %s (shifted with (%s %s)) - %s. %s",
            "%s = %s + %s (shifted with (%s %s)). %s",
            "%s = %s + %s (shifted with (%s %s)), with carry. %s",
            "%s = %s - %s (shifted with (%s %s)), with carry. %s",
            "%s = %s (shifted with (%s %s)) - %s, with carry. %s",
            "Generic test. Does a AND on %s and %s shifted with (%s %s) and updates flags. %s",
            "Test equivalence. Does an XOR on %s and %s shifted with (%s %s) and updates flags. %s",
            "Compare. Does %s minus %s shifted with (%s %s) and updates flags. %s",
            "Compare negative. Does %s plus %s shifted with (%s %s) and updates flags. %s",
            "Bitwise OR. Does %s OR %s shifted with (%s %s). %s",
    };
    // These two come first because they serve both kinds of shift, with d holding the constant or
    // the register variant.
    if (opcode == 14) {
        Help(kImmediate[14], rd, rn, rm, d, f, c);
    } else if (opcode == 15) {
        Help(kImmediate[15], rd, rm, d, f, c);
    } else if (!registerShift) {
        if (opcode == 3 || opcode == 7) {
            Help(kImmediate[opcode], rd, rm, d, rn, c);
        } else if (compare) {
            Help(kImmediate[opcode], rn, d, c);
        } else if (opcode == 12) {
            Help(kImmediate[opcode], rn, d, f, c);
        } else {
            Help(kImmediate[opcode], rd, rn, rm, d, c);
        }
    } else if (opcode == 3 || opcode == 7) {
        Help(kRegister[opcode], rd, rm, RegisterShiftHelp(shift.type), rs, rn, c);
    } else if (compare || opcode == 12) {
        Help(kRegister[opcode], rn, rm, RegisterShiftHelp(shift.type), rs, c);
    } else {
        Help(kRegister[opcode], rd, rn, rm, RegisterShiftHelp(shift.type), rs, c);
    }
    mData.mInstructionType = kInstructionOther;
}

// A move is also how the plain shifts are encoded, so lsl, lsr, asr and ror arrive here as well.
// Just the form with a constant left shift by zero is a real register copy: 0xE1A01002 is mov r1,
// r2.
void Decoder::MoveGroup(const ShiftOperand& shift) {
    if (!B(4) && shift.type == 0 && shift.amount == 0) {
        char mnemonic[sizeof mData.mOperation];
        Put(mnemonic, "mov%s%s", B(20) ? "s" : "", ConditionSuffix(B(31, 28)));
        // Copying a register to itself is shown as nop, with the encoded form kept in the help:
        // 0xE1A00000 reads Encoded as: mov r0, r0.
        if (B(15, 12) == B(3, 0)) {
            Op("%s", "nop");
            Help("Encoded as: %s %s, %s", mnemonic, Reg(12), Reg(0));
        } else {
            Op("%s", mnemonic);
            Args("%s, %s", Reg(12), Reg(0));
            Help("%s = %s", Reg(12), Reg(0));
        }
        mData.mInstructionType = kInstructionData;
        return;
    }
    // Both ladders show the same names. The line number in the help is what tells a shift by
    // register from a shift by constant.
    if (B(4)) {
        if (shift.type == 0) return GROUP("lsl ...");
        if (shift.type == 1) return GROUP("lsr ...");
        if (shift.type == 2) return GROUP("asr ...");
        return GROUP("ror/rrx ...");
    }
    if (shift.type == 0) return GROUP("lsl ...");
    if (shift.type == 1) return GROUP("lsr ...");
    if (shift.type == 2) return GROUP("asr ...");
    return GROUP("ror/rrx ...");
}

// The compare opcodes with the S bit clear are reused here for movw, movt, msr and the hints. They
// have to be picked out first, so cases 8 to 11 of the switch see the flag-setting compares.
void Decoder::Immediate() {
    const uint32_t g = B(24, 20);
    const uint32_t rn = B(19, 16);
    if (g == 0x10) return GROUP("mov/movw ...");
    if (g == 0x14) return GROUP("movt ...");
    if (g == 0x12) {
        // An msr whose field mask and neighbouring bit are all zero would write nothing and
        // encodes a hint instead. The number is in the low byte: 0xE320F000 has hint 0, nop.
        if (rn == 0) return DecodeHint(mData, B(31, 28), B(7, 0));
        return GROUP("msr ...");
    }
    if (g == 0x16) return GROUP("msr ...");
    const bool s = B(20);
    switch (B(24, 21)) {
    case 0: return GROUP("and ...");
    case 1:
        Op("%s", "eor ...");
        mData.mOperands[0] = 0;
        mData.mInstructionType = kInstructionOther;
        return;
    case 2:
    case 4:
        // Adding a constant to pc or subtracting it without touching the flags is how adr is
        // encoded.
        if (rn == 15 && !s) return GROUP("adr ...");
        if (rn == 15) return GROUP("sub ...");
        if (B(24, 21) == 4 && s) return GROUP("adds");
        if (B(24, 21) == 4) return GROUP("add");
        if (s) return GROUP("subs");
        return GROUP("sub");
    case 3: return GROUP("rsb ...");
    case 5: return GROUP("adc ...");
    case 6: return GROUP("sbc ...");
    case 7: return GROUP("rsc ...");
    case 8: return GROUP("tst ...");
    case 9: return GROUP("teq ...");
    case 10: return GROUP("cmp ...");
    case 11: return GROUP("cmn ...");
    case 12: return GROUP("orr ...");
    case 13: return GROUP("mov/movw ...");
    case 14: return GROUP("bic ...");
    default: return GROUP("mvn ...");
    }
}

// The mask 0x17 leaves out bit 23, the offset direction, so the unprivileged forms match for both
// signs. They go first because the switch looks at just the byte bit (22) and the load bit (20)
// and would take them for ordinary accesses.
void Decoder::LoadStore() {
    const uint32_t g = B(24, 20);
    if ((g & 0x17) == 0x02) return GROUP("strt ...");
    if ((g & 0x17) == 0x03) return GROUP("ldrt ...");
    if ((g & 0x17) == 0x06) return GROUP("strbt ...");
    if ((g & 0x17) == 0x07) return GROUP("ldrbt ...");
    switch (g & 5) {
    case 0:
        if (B(25)) return GROUP("str ...");
        return StoreWord();
    case 1:
        // The name is the same for both branches; the line number in the help marks the load
        // relative to pc.
        if (B(19, 16) == 15) return GROUP("ldr ...");
        return GROUP("ldr ...");
    case 4: return GROUP("strb ...");
    default: return GROUP("ldrb ...");
    }
}

// Handles a word store with an immediate offset. Bit 24 means the offset applies before the
// access, bit 23 gives its sign and bit 21 asks for the base to be updated. For 0xE5801004 the
// help ends in r1 = [r0 + 4].
void Decoder::StoreWord() {
    const bool p = B(24), u = B(23), writeBack = B(21);
    const uint32_t offset = B(11, 0);
    const char* rt = Reg(12);
    const char* rn = Reg(16);
    mData.mInstructionType = kInstructionStore;
    // Storing one register at sp - 4 with the base updated is the single-register push: 0xE52DE004
    // gives push with { lr }.
    if (B(19, 16) == 13 && offset == 4 && p && !u && writeBack) {
        Op("%s", "push");
        Args("{ %s }", rt);
        Help("Push %s onto the stack.", rt);
        return;
    }
    Op("str%s", ConditionSuffix(B(31, 28)));
    const char* sign = u ? "" : "-";
    char address[32];
    // Post-indexed access updates the base by definition, so writeBack is not consulted. That bit
    // is clear here anyway, because LoadStore has already taken the other case as strt.
    if (!p) {
        Args("str %s, [%s], #%s%d", rt, rn, sign, offset);
        Put(address, u ? "[%s]; %s += %d. Post-increment." : "[%s]; %s -= %d. Post-increment.", rn, rn, offset);
    } else if (writeBack) {
        Args("str %s, [%s, #%s%d]!", rt, rn, sign, offset);
        Put(address, u ? "[%s += %d]. Pre-increment." : "[%s -= %d]. Pre-increment.", rn, offset);
    } else {
        if (offset == 0) {
            Args("str %s, [%s]", rt, rn);
        } else {
            Args("str %s, [%s, #%s%d]", rt, rn, sign, offset);
        }
        Put(address, u ? "[%s + %d]" : "[%s - %d]", rn, offset);
    }
    Help("Write register to memory. %s = %s", rt, address);
}

// Splits on bits 24:23 into parallel arithmetic, packing with saturation and extension, signed
// multiplies, and the rest with the bit-field instructions. Combinations that match no test return
// without writing to the record.
void Decoder::Media() {
    const uint32_t g = B(24, 20);
    const uint32_t q = B(7, 5);
    const bool rnPc = B(19, 16) == 15;
    if ((g & 0x18) == 0) {
        static const char* const kParallel[2][3][8] = {
                {{"sadd16", "sasx", "ssax", "ssub16", "sadd8", "", "", "ssub8"},
                 {"qadd16", "qasx", "qsax", "qsub16", "qadd8", "", "", "qsub8"},
                 {"shadd16", "shasx", "shsax", "shsub16", "shadd8", "", "", "shsub8"}},
                {{"uadd16", "uasx", "usax", "usub16", "uadd8", "", "", "usub8"},
                 {"uqadd16", "uqasx", "uqsax", "uqsub16", "uqadd8", "", "", "uqsub8"},
                 {"uhadd16", "uhasx", "uhsax", "uhsub16", "uhadd8", "", "", "uhsub8"}}};
        const uint32_t row = g & 3;
        // Row 0 is unallocated, and leaving here also keeps row - 1 from wrapping around as an
        // unsigned index. Empty names in the table mark further gaps.
        if (row == 0) return;
        const char* name = kParallel[(g >> 2) & 1][row - 1][q];
        if (name[0] == 0) return;
        return GROUP(name);
    }
    if ((g & 0x18) == 0x08) {
        const uint32_t p = B(22, 20);
        if (p == 0 && (q & 1) == 0) return GROUP("pkhbt/pkhtb ...");
        if ((p & 6) == 2 && (q & 1) == 0) return GROUP("ssat ...");
        if ((p & 6) == 6 && (q & 1) == 0) return GROUP("usat ...");
        // The key joins p and q into one number. 0xE6EF0071 has p 6 and q 3, and with its register
        // field at bits 19:16 equal to 15 it is uxtb. Any other register there is one to add,
        // which gives the uxtab form.
        switch (p << 3 | q) {
        case 0 << 3 | 3:
            if (rnPc) return GROUP("sxtb16 ...");
            return GROUP("sxtab16 ...");
        case 0 << 3 | 5: return GROUP("sel ...");
        case 2 << 3 | 1: return GROUP("ssat16 ...");
        case 2 << 3 | 3:
            if (rnPc) return GROUP("sxtb ...");
            return GROUP("sxtab ...");
        case 3 << 3 | 1: return GROUP("rev ...");
        case 3 << 3 | 3:
            if (rnPc) return GROUP("sxth ...");
            return GROUP("sxtah ...");
        case 3 << 3 | 5: return GROUP("rev16 ...");
        case 4 << 3 | 3:
            if (rnPc) return GROUP("uxtb16 ...");
            return GROUP("uxtab16 ...");
        case 6 << 3 | 1: return GROUP("usat16 ...");
        case 6 << 3 | 3:
            if (rnPc) return GROUP("uxtb ...");
            return GROUP("uxtab ...");
        case 7 << 3 | 1: return GROUP("rbit ...");
        case 7 << 3 | 3:
            if (rnPc) return GROUP("uxth ...");
            return GROUP("uxtah ...");
        case 7 << 3 | 5: return GROUP("revsh ...");
        default: return;
        }
    }
    if ((g & 0x18) == 0x10) {
        const uint32_t p = B(22, 20);
        // The value 15 in the accumulator field means that nothing is added, so it selects the
        // plain multiply over the accumulating one.
        const bool accumulatorPc = B(15, 12) == 15;
        if (p == 0 && (q & 6) == 0) {
            if (accumulatorPc) return GROUP("smuad ...");
            return GROUP("smlad ...");
        }
        if (p == 0 && (q & 6) == 2) {
            if (accumulatorPc) return GROUP("smusd ...");
            return GROUP("smlsd ...");
        }
        if (p == 4 && (q & 6) == 0) return GROUP("smlald ...");
        if (p == 4 && (q & 6) == 2) return GROUP("smlsld ...");
        if (p == 5 && (q & 6) == 0) {
            if (accumulatorPc) return GROUP("smmul ...");
            return GROUP("smmla ...");
        }
        if (p == 5 && (q & 6) == 6) return GROUP("smmls ...");
        return;
    }
    if (g == 0x18 && q == 0) {
        if (B(15, 12) == 15) return GROUP("usad8 ...");
        return GROUP("usada8 ...");
    }
    // The bit-field instructions keep part of the width in bit 20 and part of the start position
    // in bit 7, so both bits are masked out of the comparison.
    if ((g & 0x1E) == 0x1A && (q & 3) == 2) return GROUP("sbfx ...");
    if ((g & 0x1E) == 0x1C && (q & 3) == 0) {
        if (B(3, 0) == 15) return GROUP("bfc ...");
        return GROUP("bfi ...");
    }
    if ((g & 0x1E) == 0x1E && (q & 3) == 2) return GROUP("ubfx ...");
    if (g == 0x1F && q == 7) return GROUP("<undefined>");
}

// Bits 24 and 23 give the address order, 22 the special register forms, 21 write-back and 20 the
// load. The mask 0x3D drops write-back where it does not change the name.
void Decoder::BlockTransfer() {
    const uint32_t b = B(25, 20);
    const bool sp = B(19, 16) == 13;
    if ((b & 0x3D) == 0x00) return GROUP("stmda ...");
    if ((b & 0x3D) == 0x01) return GROUP("ldmda ...");
    if ((b & 0x3D) == 0x08) return GROUP("stm ...");
    if (b == 0x09) return GROUP("ldm ...");
    // A load with write-back from sp is shown as pop: 0xE8BD8010 has b 0x0B and base 13. The push
    // case below is its mirror, with b 0x12.
    if (b == 0x0B) {
        if (sp) return GROUP("pop ...");
        return GROUP("ldm ...");
    }
    if (b == 0x10) return GROUP("stmdb ...");
    if (b == 0x12) {
        if (sp) return GROUP("push ...");
        return GROUP("stmdb ...");
    }
    if ((b & 0x3D) == 0x11) return GROUP("ldmdb ...");
    if ((b & 0x3D) == 0x18) return GROUP("stmib ...");
    if ((b & 0x3D) == 0x19) return GROUP("ldmib ...");
    // The tests above need bit 22 clear, so these two catch the forms with it set. For a load, pc
    // in the register list (bit 15) makes it an exception return.
    if ((b & 0x25) == 0x04) return GROUP("stm ...");
    if ((b & 0x25) == 0x05) {
        if (B(15)) return GROUP("ldm (exception return) ...");
        return GROUP("ldm (exception mode) ...");
    }
}

// The values 0x04 and 0x05 are the two-register transfers and lie inside the range of ldc and stc,
// so the first range test leaves both out. With bits 25:24 both set, the remaining case is svc.
void Decoder::Coprocessor() {
    const uint32_t c = B(25, 20);
    // Bits 11:9 equal to 101 stand for coprocessors 10 and 11, which carry the floating-point and
    // SIMD instructions.
    const bool vfp = B(11, 9) == 5;
    const bool load = B(20);
    if ((c & 0x3E) == 0) return;
    if ((c & 0x20) == 0 && (c & 0x3E) != 0x04) {
        if (vfp) return GROUP("simd/vfp ...");
        if (!load) return GROUP("stc/stc2 ...");
        return GROUP("ldc/ldc2 ...");
    }
    if (c == 0x04) {
        if (vfp) return GROUP("simd/vfp ...");
        return GROUP("mcrr/mcrr2 ...");
    }
    if (c == 0x05) {
        if (vfp) return GROUP("simd/vfp ...");
        return GROUP("mrrc/mrrc2 ...");
    }
    if ((c & 0x30) == 0x20 && !B(4)) {
        if (vfp) return GROUP("vfp ...");
        return GROUP("cdp/cdp2 ...");
    }
    if ((c & 0x30) == 0x20) {
        if (vfp) return GROUP("vfp ...");
        if (!load) return GROUP("mcr/mcr2 ...");
        return GROUP("mrc/mrc2 ...");
    }
    return GROUP("svc ...");
}

// Condition field 1111: never a condition suffix or explanation.
void Decoder::Unconditional() {
    const uint32_t b8 = B(27, 20);
    const bool load = B(20);
    // Set first, so that encodings which match nothing below leave as unknown; the branches that
    // recognise something overwrite it.
    mData.mInstructionType = kInstructionUnknown;
    if ((b8 & 0xE0) == 0x80) {
        if ((b8 & 0xE5) == 0x81) {
            return Named("rfe ...",
                         "Loads the PC and the CPSR from the word at the specified address and the following word "
                         "respectively.");
        }
        if ((b8 & 0xE5) == 0x84) {
            // Indexed by the before/after bit and the up/down bit: 1 is increment after, 2 is
            // decrement before.
            static const char* const kModes[4] = {"da", "ia", "db", "ib"};
            Named("srs ...", "");
            Help("Store the LR and SPSR of the current mode to the stack of a specified mode (%s).", kModes[B(24, 23)]);
        }
        return;
    }
    if ((b8 & 0xE0) == 0xA0) {
        // imm24:H:0, sign-extended from 26 bits.
        const int32_t offset = static_cast<int32_t>(((B(23, 0) << 2) | (B(24) ? 2u : 0u)) << 6) >> 6;
        Op("%s", "blx");
        Args("#%d", offset);
        Help("Branch from ARM code to Thumb code at the address [pc + 8 + %d], usually as a function call.", offset);
        mData.mInstructionType = kInstructionBranch;
        return;
    }
    if ((b8 & 0xE0) == 0xC0) {
        // The mask 0xFB ignores bit 22, so this test keeps 0xC1 and 0xC5 away from the loads, as
        // the next one keeps 0xC0 and 0xC4 away from the stores. The values 0xC4 and 0xC5 are
        // two-register transfers, and the other two are left undecoded.
        if (load && (b8 & 0xFB) != 0xC1) {
            if (B(19, 16) != 15) {
                return Named("ldc2 ...",
                             "Load memory data from consecutive memory addresses to a coprocessor. Immediate version.");
            }
            return Named("ldc2 ...",
                         "Load memory data from consecutive memory addresses to a coprocessor. Literal version.");
        }
        if (!load && (b8 & 0xFB) != 0xC0) {
            return Named("stc2 ...", "Store data from a coprocessor to a sequence of consecutive memory addresses.");
        }
        if (b8 == 0xC4) {
            return Named("mcrr2 ...",
                         "(Move to Coprocessor from 2 ARM registers). Pass the values of two ARM core registers to a "
                         "coprocessor.");
        }
        if (b8 == 0xC5) {
            return Named("mcrr2 ...",
                         "(Move to 2 ARM registers from Coprocessor). Causes a coprocessor to transfer values to two "
                         "ARM registers.");
        }
        return;
    }
    if ((b8 & 0xF0) == 0xE0) {
        if (!B(4)) {
            return Named("cdp2 ...",
                         "Tells a coprocessor to perform an operation that is independent of ARM core registers and "
                         "memory.");
        }
        if (!load) return Named("mcr2 ...", "Pass the value of an ARM register to a coprocessor.");
        return Named("mrc2 ...", "Pass the value of a coprocessor register to an ARM register.");
    }
    if ((b8 & 0xF0) == 0xF0) return;
    if (b8 == 0x10) {
        if (!B(5) && !B(16)) {
            return Named("cps ...", "Change processor state (interrupts and cpsr mode bits). Privileged instruction");
        }
        // Bit 16 separates setend from cps, and bit 9 holds the requested byte order.
        if (B(7, 4) == 0 && B(16)) {
            Named("setend", "");
            Args("%s", B(9) ? "be" : "le");
            Help("Set endian-ness to %s.", B(9) ? "big" : "little");
        }
        return;
    }
    if ((b8 & 0xE0) == 0x20) return Named("v___ ...", "Advanced SIMD data-processing instruction.");
    // Has to come before the MemoryHint test, whose wider mask covers these values as well.
    if ((b8 & 0xF1) == 0x40) return Named("v___ ...", "Advanced SIMD element or structure load/store instruction.");
    if ((b8 & 0xC0) == 0x40) return MemoryHint();
}

// Decodes preloads, barriers and unallocated hints. The mask 0xF7 leaves out bit 23, the offset
// direction, so each comparison covers both signs. Named clears the operands and sets the help, so
// in these branches it must run before Args and Help.
void Decoder::MemoryHint() {
    const uint32_t b8 = B(27, 20);
    const char* sign = B(23) ? "+" : "-";
    const char* rn = Reg(16);
    char offset[16];
    Put(offset, "#%s%d", sign, B(11, 0));
    static const char* const kPreloadHelp = "Preload data at the specified address with intent to write.";
    if ((b8 & 0xF7) == 0x41) return Named("(nop) ...", "Unallocated memory hint, treated as NOP (no operation).");
    if ((b8 & 0xF7) == 0x45) {
        Named("pli",
              "Signals the memory system that instruction memory accesses from a specified address are likely in the "
              "near future.");
        Args("[%s, %s]", rn, offset);
        return;
    }
    if ((b8 & 0xF7) == 0x51) {
        Named(B(19, 16) == 15 ? "pldw (unpredictable)" : "pldw", kPreloadHelp);
        Args("[%s, %s]", rn, offset);
        return;
    }
    if ((b8 & 0xF7) == 0x55) {
        Named("pld", kPreloadHelp);
        Args("[%s, %s]", rn, offset);
        return;
    }
    if (b8 == 0x57) {
        const uint32_t op2 = B(7, 4);
        if (op2 == 1) {
            return Named("clrex",
                         "Clears the local record of the executing processor that an address has had a request for an "
                         "exclusive access.");
        }
        // The values 4, 5 and 6 are the barriers and index the table after subtracting 4. For
        // 0xF57FF05F, op2 is 5 and the option 15, which gives dmb with sy.
        if (op2 < 4 || op2 > 6) return;
        static const char* const kBarrier[3] = {"dsb", "dmb", "isb"};
        Named(kBarrier[op2 - 4], "");
        Args("%s", BarrierName(B(3, 0)));
        Help("Sync barrier: %s", BarrierHelp(B(3, 0)));
        return;
    }
    // What remains is the register-offset form, which needs bit 4 clear. It shares the operand
    // output at the end, so its branches write just the name and the help.
    if ((b8 & 0xE0) != 0x60 || B(4)) return;
    const ShiftOperand shift = FormatShiftOperand(w);
    char address[32];
    FormatShiftAddress(shift, rn, sign, Reg(0), address);
    if ((b8 & 0xF7) == 0x61) {
        Named("(nop)", "Unallocated memory hint, treated as NOP (no operation).");
    } else if ((b8 & 0xF7) == 0x65) {
        Named("pli", "");
        Help("Hints that instructions may be soon read at %s", address);
    } else if ((b8 & 0xF7) == 0x71) {
        Named("pldw", "");
        Help("Hints that data may be soon %s %s", address, "written to");
    } else if ((b8 & 0xF7) == 0x75) {
        Named("pld", "");
        Help("Hints that data may be soon %s %s", address, "read from");
    } else {
        return;
    }
    // Without a shift the text lsl #0 is left out. For 0xF7D0F102 the amount is 2 and the operands
    // read [r0, +r2, lsl #2].
    if (shift.amount == 0) {
        Args("[%s, %s%s]", rn, sign, Reg(0));
    } else {
        Args("[%s, %s%s, %s]", rn, sign, Reg(0), shift.text);
    }
}

#undef GROUP

}  // namespace

// The value 15 in the top four bits is not a condition but marks a separate instruction space.
// Splitting here means that the conditional handlers see conditions 0 to 14.
void DecodeARM(uint32_t word, DasmData& data) {
    Decoder decoder(word, data);
    if ((word >> 28) == 15) {
        decoder.Unconditional();
    } else {
        decoder.Conditional();
    }
}

}  // namespace Quarn::Dasm
