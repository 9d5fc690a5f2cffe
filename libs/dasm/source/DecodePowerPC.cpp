/*
 * Turns one 32-bit PowerPC instruction word into a DasmData record holding mnemonic, operand text,
 * type, flags and immediate. DecodePowerPC wraps the word and the record in a short-lived Decoder,
 * and Run resets the record, then dispatches on the six-bit primary opcode. Group19, Group31,
 * FloatingPoint and AltiVec look further at extended opcode bits, mostly through tables. Handlers
 * check reserved bits with Require before they emit text, and an unmatched word ends in Invalid.
 * The record's mAddress is an input: it must be set before decoding, because relative branch
 * targets are computed from it.
 */
#include "RecordText.h"

#include <cstddef>

namespace Quarn::Dasm {
namespace {

// Masks for the operand fields, passed to Require when an instruction leaves that field unused.
// Bits are counted from the least significant end, so kRT covers bits 25 to 21 and kRB bits 15 to
// 11, the same positions that Rt() and Rb() extract.
constexpr uint32_t kRT = 0x03E00000;
constexpr uint32_t kRA = 0x001F0000;
constexpr uint32_t kRB = 0x0000F800;
// Differs from kRc by case alone: this is the five-bit register field at bits 10 to 6, while kRc
// is the single record bit at the bottom of the word.
constexpr uint32_t kRC = 0x000007C0;
constexpr uint32_t kRc = 0x00000001;

// Trap suffixes indexed by the five-bit condition field, in which 16 means less, 8 greater, 4
// equal, 2 unsigned less and 1 unsigned greater. Combinations add up: 12 is 8 + 4, "ge", and 5 is
// 4 + 1, "lge". An empty string marks a combination with no suffix, which Trap rejects.
const char* const kTrap[32] = {"",   "lgt", "llt", "", "eq", "lge", "lle", "", "gt", "", "", "", "ge", "", "", "",
                               "lt", "",    "",    "", "le", "",    "",    "", "ne", "", "", "", "",   "", "", ""};
// The low two index bits pick the condition register bit (lt, gt, eq, so) and index bit 2 tells
// whether the branch wants it set. Entries 0 to 3 are therefore the negations of entries 4 to 7.
const char* const kCondition[8] = {"ge", "le", "ne", "ns", "lt", "gt", "eq", "so"};
// Indexed by BO >> 1, for branches that decrement CTR. The blank slots have index bit 1 set, which
// is BO bit 4; BranchConditional sends those values elsewhere, so the blanks are not printed.
const char* const kCounter[16] = {"nzf", "zf", "", "", "nzt", "zt", "", "", "nz", "z", "", "", "nz", "z", "", ""};
// Indexed by the two lowest word bits, absolute (2) and link (1). The register branches pass just
// the link bit and so reach the first two entries.
const char* const kEnding[4] = {"", "l", "a", "la"};
// Index bit 0 selects the 64-bit compare and index bit 1 the unsigned one. CompareImmediate
// appends "i" to these names.
const char* const kCompare[4] = {"cmpw", "cmpd", "cmplw", "cmpld"};
const char* const kRecord[2] = {"", "."};
const char* const kOverflow[2] = {"", "o"};
// Indexed by primary opcode minus 32, so the order is the encoding and must not be rearranged.
// Floating-point names start at slot 16 (opcode 48), and Run reads the first letter of a name to
// tell stores from loads.
const char* const kDForm[24] = {"lwz", "lwzu", "lbz", "lbzu", "stw",  "stwu",  "stb",  "stbu",
                                "lhz", "lhzu", "lha", "lhau", "sth",  "sthu",  "lmw",  "stmw",
                                "lfs", "lfsu", "lfd", "lfdu", "stfs", "stfsu", "stfd", "stfdu"};

// Read-only view of the instruction word. Several accessors are reused for fields that merely
// share a position, for example Rt() for the BO field of a branch or the TO field of a trap.
struct Word {
    uint32_t w;
    // Both ends are inclusive, with bit 0 the least significant; architecture manuals number from
    // the other end. Bits(25, 21) shifts right by 21 and masks with 31. A span of 32 bits would
    // shift 1u by its full width, which is undefined, so the range must stay narrower than the
    // word.
    uint32_t Bits(int high, int low) const { return (w >> low) & ((1u << (high - low + 1)) - 1); }
    uint32_t Opcd() const { return w >> 26; }
    uint32_t Rt() const { return Bits(25, 21); }
    uint32_t Ra() const { return Bits(20, 16); }
    uint32_t Rb() const { return Bits(15, 11); }
    // The third source register field, also used as a mask or shift field. It is unrelated to
    // Rc(), the record bit.
    uint32_t Rc5() const { return Bits(10, 6); }
    uint32_t Crf() const { return Bits(25, 23); }
    uint32_t Xo() const { return Bits(10, 1); }
    bool Rc() const { return (w & 1) != 0; }
    // Going through int16_t sign-extends the field: 0xFFFC becomes -4. Uimm() keeps the same bits
    // as 65532.
    int32_t Simm() const { return static_cast<int16_t>(w & 0xFFFF); }
    uint32_t Uimm() const { return w & 0xFFFF; }
    bool Clear(uint32_t mask) const { return (w & mask) == 0; }
};

// Holds one word for one decode. The handlers share no state apart from mWord and the record, and
// they count on Run having cleared the record first: flags are accumulated and Target appends to
// operand text.
class Decoder : RecordText {
public:
    Decoder(uint32_t word, DasmData& data) : RecordText{data}, mWord{word} {}
    void Run();

private:
    // Overwrites what an earlier step may have written, so a handler can give up at any point.
    // Flags are the exception: the invalid bit is added and bits set before it stay.
    void Invalid() {
        Put(mData.mOperation, "(invalid) 0x%08x", mWord.w);
        mData.mOperands[0] = 0;
        mData.mInstructionType = kInstructionOther;
        mData.mFlags |= kDasmFlagInvalid;
        mData.mImmediate = 0;
    }
    // Accepts the word only when every bit of mask is clear.
    bool Require(uint32_t mask) {
        // On failure the record has already been turned into an invalid one, so callers must
        // simply return and write nothing more.
        if (mWord.Clear(mask)) return true;
        Invalid();
        return false;
    }
    // Flags accumulate within one decode, whereas Type replaces the previous value.
    void Flag(uint32_t flag) { mData.mFlags |= flag; }
    void Type(InstructionType type) { mData.mInstructionType = type; }
    void Target(uint64_t target, bool comma);

    void Trap(bool doubleword, bool immediate);
    void CompareImmediate();
    void AddImmediate();
    void Branch();
    void BranchConditional(uint32_t kind);
    void Group19();
    void Rotate32();
    void Rotate64();
    void Group31();
    void Arithmetic31();
    bool Logical31();
    bool Memory31();
    bool System31();
    void SpecialRegister(bool toRegister);
    void DoubleForm(bool store);
    void FloatingPoint(bool single);
    void FloatX();
    void AltiVec();

    Word mWord;
};

// Appends a branch destination to the operands, so Args has to run before it. Addresses that fit
// in 32 bits get 8 hex digits and larger ones 16; a negative absolute target is sign-extended and
// therefore takes the long form.
void Decoder::Target(uint64_t target, bool comma) {
    char text[24];
    if ((target >> 32) != 0) {
        Put(text, "0x%016llx", static_cast<unsigned long long>(target));
    } else {
        Put(text, "0x%08x", static_cast<uint32_t>(target));
    }
    // The text is composed in a separate buffer because mOperands is also one of the inputs, and
    // formatting a buffer into itself is undefined. The comma is dropped when no operand precedes
    // the target, as with a plain decrement-and-branch.
    char operands[sizeof mData.mOperands];
    Put(operands, "%s%s%s", mData.mOperands, comma && mData.mOperands[0] ? "," : "", text);
    Put(mData.mOperands, "%s", operands);
}

// Serves the immediate traps from Run and the register traps from Group31. The TO field sits where
// other instructions keep RT.
void Decoder::Trap(bool doubleword, bool immediate) {
    const uint32_t to = mWord.Rt();
    const char* size = doubleword ? "d" : "w";
    if (!immediate) {
        if (!Require(kRc)) return;
        if (to == 31) {
            if (doubleword) {
                Op("td");
                Args("31, 0, 0");
            } else {
                Op("trap");
            }
            Flag(doubleword ? kDasmFlagPPC64 : 0);
            return;
        }
    }
    // Condition values without a suffix are rejected here. For the immediate forms that includes
    // 31, since the unconditional case above applies to register traps alone.
    if (kTrap[to][0] == 0) return Invalid();
    Op("t%c%s", size[0], kTrap[to]);
    if (immediate) {
        Args("r%u,%d", mWord.Ra(), mWord.Simm());
        Type(kInstructionData);
        mData.mImmediate = mWord.Simm();
    } else {
        Args("r%u,r%u", mWord.Ra(), mWord.Rb());
    }
    if (doubleword) Flag(kDasmFlagPPC64);
}

void Decoder::CompareImmediate() {
    // Bit 22 lies between the condition register field and the L bit and is reserved.
    if (!Require(1u << 22)) return;
    const bool logical = mWord.Opcd() == 10;
    const uint32_t l = mWord.Bits(21, 21);
    // The field is zero-extended for the logical compare and sign-extended otherwise: 0xFFFF reads
    // as 65535 under opcode 10 and as -1 under opcode 11.
    const int32_t value = logical ? static_cast<int32_t>(mWord.Uimm()) : mWord.Simm();
    Op("%si", kCompare[(logical ? 2 : 0) + l]);
    // cr0 is the default target, so it is left out of the operand text.
    if (mWord.Crf() != 0) {
        Args("cr%c,r%u,%d", '0' + mWord.Crf(), mWord.Ra(), value);
    } else {
        Args("r%u,%d", mWord.Ra(), value);
    }
    Type(kInstructionData);
    mData.mImmediate = value;
    if (logical) Flag(kDasmFlagPPCUnsigned);
    if (l) Flag(kDasmFlagPPC64);
}

// Covers opcodes 12 to 15. A negative immediate is shown as a subtraction of its magnitude:
// 0x3821FFF0 has RT and RA 1 and immediate -16, and prints "subi r1,r1,16". The stored immediate
// is then 16 too, with the sign carried by the mnemonic.
void Decoder::AddImmediate() {
    const uint32_t opcd = mWord.Opcd();
    const int32_t simm = mWord.Simm();
    Type(kInstructionData);
    // For opcodes 14 and 15 an RA of 0 means the constant zero, not r0, which makes the
    // instruction a load immediate. Opcodes 12 and 13 read r0 like any other register and must not
    // take this path.
    if (opcd >= 14 && mWord.Ra() == 0) {
        Op(opcd == 14 ? "li" : "lis");
        Args("r%u,%d", mWord.Rt(), simm);
        mData.mImmediate = simm;
        return;
    }
    static const char* const kSuffix[4] = {"ic", "ic.", "i", "is"};
    // Negation cannot overflow here, because simm comes from 16 bits and the largest magnitude is
    // 32768.
    const int32_t shown = simm < 0 ? -simm : simm;
    Op("%s%s", simm < 0 ? "sub" : "add", kSuffix[opcd - 12]);
    Args("r%u,r%u,%d", mWord.Rt(), mWord.Ra(), shown);
    Flag(kDasmFlagPPCUnsigned);
    mData.mImmediate = shown;
}

void Decoder::Branch() {
    // The left shift pushes out the six opcode bits, and the arithmetic right shift brings the
    // field back with bit 25 as its sign. Clearing the low two bits removes the absolute and link
    // flags. For 0x4BFFFFF9 this gives -7, then -8, and the set link bit makes it "bl".
    const int32_t li = static_cast<int32_t>(mWord.w << 6) >> 6 & ~3;
    const bool absolute = mWord.Bits(1, 1) != 0;
    Op("b%s", kEnding[mWord.Bits(1, 0)]);
    // An absolute target is the sign-extended field itself; a relative one is added to the address
    // of this instruction, not of the next. mImmediate keeps the raw displacement in both cases.
    Target(absolute ? static_cast<uint64_t>(static_cast<int64_t>(li)) : mData.mAddress + static_cast<int64_t>(li),
           false);
    mData.mImmediate = li;
    Type(kInstructionBranch);
}

// kind: 0 bc, 1 bclr, 2 bcctr.
void Decoder::BranchConditional(uint32_t kind) {
    static const char* const kInfix[3] = {"", "lr", "ctr"};
    // BO and BI share the positions of RT and RA. In BO, 16 ignores the condition, 8 is the wanted
    // condition value, 4 leaves CTR alone, 2 is the wanted outcome of the CTR test and 1 is the
    // prediction bit y.
    const uint32_t bo = mWord.Rt();
    const uint32_t bi = mWord.Ra();
    const char* infix = kInfix[kind];
    // The register forms have no absolute bit, so only the link bit may select their ending.
    const char* ending = kind == 0 ? kEnding[mWord.Bits(1, 0)] : kEnding[mWord.Bits(0, 0)];
    // The low two bits are flags, not displacement, and are masked off before the sign extension.
    const int32_t bd = kind == 0 ? static_cast<int16_t>(mWord.w & 0xFFFC) : 0;
    // y = 0 predicts a backward branch taken, y = 1 a forward one; lr and ctr count as forward.
    const bool forward = kind != 0 || bd >= 0;
    // Setting y inverts the default guess. A branch with displacement -8 and y = 0 gives taken =
    // true and "+"; the same branch going forward gives "-".
    const bool taken = (bo & 1) ? forward : !forward;
    const char* hint = taken ? "+" : "-";
    // CTR is decremented when this bit is clear. If the condition is tested as well, BI is printed
    // as a plain bit number from 0 to 31, not split into a condition register and a bit.
    if ((bo & 4) == 0) {
        Op("bd%s%s%s%s", kCounter[bo >> 1], infix, ending, hint);
        if ((bo & 16) == 0) Args("%u", bi);
    } else if (bo & 16) {
        // Neither CTR nor a condition is tested, so there is no prediction hint. The register
        // forms shrink to a bare mnemonic: 0x4E800020 has BO 20 and prints "blr".
        if (kind == 0) {
            Op("bc%s", ending);
            Args("%u,%u", bo, bi);
        } else {
            Op("b%s%s", infix, ending);
        }
    } else {
        // BI holds the condition register number times four plus the bit within it. In 0x419A0008,
        // BO is 12 and BI 26, so the index is 4 + 2, "eq", the register is 26 / 4 = 6, and the
        // result is "beq-" with "cr6" followed by the target.
        Op("b%s%s%s%s", kCondition[((bo & 8) ? 4 : 0) + (bi & 3)], infix, ending, hint);
        if (bi > 3) Args("cr%u", bi / 4);
    }
    // A branch through LR or CTR has no destination known from the word, so no target is printed
    // and the type and immediate keep the values set by Run.
    if (kind != 0) return;
    const bool absolute = mWord.Bits(1, 1) != 0;
    Target(absolute ? static_cast<uint64_t>(static_cast<int64_t>(bd)) : mData.mAddress + static_cast<int64_t>(bd),
           true);
    mData.mImmediate = bd;
    Type(kInstructionBranch);
}

// Primary opcode 19: branches through LR and CTR, a few system instructions, and logic on
// condition register bits. The first switch returns for forms with their own layout; the second
// only picks names for the shared three-operand layout.
void Decoder::Group19() {
    const uint32_t xo = mWord.Xo();
    switch (xo) {
    case 16: return BranchConditional(1);
    case 528: return BranchConditional(2);
    case 0:
        // The mask covers the unused bits around the two three-bit register fields: bits 22 and
        // 21, bits 17 to 11, and bit 0.
        if (!Require(0x00600000 | 0x0003F800 | kRc)) return;
        Op("mcrf");
        Args("cr%u,cr%u", mWord.Crf(), mWord.Bits(20, 18));
        return;
    case 50:
    case 150:
        if (!Require(kRT | kRA | kRB | kRc)) return;
        Op(xo == 50 ? "rfi" : "isync");
        if (xo == 50) Flag(kDasmFlagPPCSupervisor);
        return;
    default: break;
    }
    const char* name = nullptr;
    const char* same = nullptr;  // the form shown when BA equals BB
    switch (xo) {
    case 33: name = "nor", same = "not"; break;
    case 129: name = "andc"; break;
    case 193: name = "xor", same = "clr"; break;
    case 225: name = "nand"; break;
    case 257: name = "and"; break;
    case 289: name = "eqv", same = "set"; break;
    case 417: name = "orc"; break;
    case 449: name = "or", same = "move"; break;
    default: return Invalid();
    }
    if (!Require(kRc)) return;
    // With both sources equal the operation degenerates, so the short name is used and the
    // repeated operand dropped: XOR of bit 6 with itself into bit 6 prints "crclr 6,6". Entries
    // without a short name keep three operands.
    if (same && mWord.Ra() == mWord.Rb()) {
        Op("cr%s", same);
        Args("%u,%u", mWord.Rt(), mWord.Ra());
    } else {
        Op("cr%s", name);
        Args("%u,%u,%u", mWord.Rt(), mWord.Ra(), mWord.Rb());
    }
}

// RA is the destination and RT the source, so they are printed in the reverse of their field
// order. Opcode 23 takes the rotate count from a register, the other two from the same field read
// as a number.
void Decoder::Rotate32() {
    const uint32_t opcd = mWord.Opcd();
    const bool byRegister = opcd == 23;
    Op("rlw%s%s", opcd == 20 ? "imi" : opcd == 21 ? "inm" : "nm", kRecord[mWord.Rc()]);
    Args("r%u,r%u,%s%u,%u,%u", mWord.Ra(), mWord.Rt(), byRegister ? "r" : "", mWord.Rb(), mWord.Rc5(),
         mWord.Bits(5, 1));
}

void Decoder::Rotate64() {
    // The six-bit mask position is split: five bits in the usual field and the top bit at bit 5. A
    // field of 2 with bit 5 set means 34.
    const uint32_t mb = mWord.Rc5() | mWord.Bits(5, 5) << 5;
    const char* name;
    bool byRegister = false;
    // Three bits are compared first because bit 1 belongs to the shift amount in the immediate
    // form. In the register forms it is part of the extended opcode, hence the four-bit
    // comparisons that follow.
    if (mWord.Bits(4, 2) == 0) {
        name = "icl";
    } else if (mWord.Bits(4, 1) == 8) {
        name = "cl", byRegister = true;
    } else if (mWord.Bits(4, 1) == 9) {
        name = "cr", byRegister = true;
    } else {
        return Invalid();
    }
    // The immediate count has its sixth bit at bit 1: a field of 3 with that bit set is a shift of
    // 35. A register number needs no extra bit.
    const uint32_t shift = byRegister ? mWord.Rb() : mWord.Rb() | mWord.Bits(1, 1) << 5;
    Op("rld%s%s", name, kRecord[mWord.Rc()]);
    Args("r%u,r%u,%s%u,%u", mWord.Ra(), mWord.Rt(), byRegister ? "r" : "", shift, mb);
    Flag(kDasmFlagPPC64);
}

// Last stop for primary opcode 31, so a word not found in the table is declared invalid here.
void Decoder::Arithmetic31() {
    struct Form {
        uint32_t xo;
        const char* name;
        uint8_t operands;  // 3: RT,RA,RB; 2: RT,RA; 4: RT,RB,RA
        bool noOverflow;
        bool is64;
    };
    static const Form kForms[] = {
            {266, "add", 3, false, false},    {10, "addc", 3, false, false},    {138, "adde", 3, false, false},
            {235, "mullw", 3, false, false},  {75, "mulhw", 3, true, false},    {11, "mulhwu", 3, true, false},
            {491, "divw", 3, false, false},   {459, "divwu", 3, false, false},  {233, "mulld", 3, false, true},
            {73, "mulhd", 3, true, true},     {9, "mulhdu", 3, true, true},     {489, "divd", 3, false, true},
            {457, "divdu", 3, false, true},   {136, "subfe", 3, false, false},  {40, "sub", 4, false, false},
            {8, "subc", 4, false, false},     {234, "addme", 2, false, false},  {202, "addze", 2, false, false},
            {232, "subfme", 2, false, false}, {200, "subfze", 2, false, false}, {104, "neg", 2, false, false},
    };
    // Bit 10 is the overflow flag in these forms, so the lookup uses nine bits. An extended opcode
    // of 778 splits into 266 plus the flag and prints "addo".
    const uint32_t xo9 = mWord.Bits(9, 1);
    const uint32_t oe = mWord.Bits(10, 10);
    for (const Form& form : kForms) {
        if (form.xo != xo9) continue;
        // The high-half multiplies have no overflow variant, so the bit is reserved for them.
        if (form.noOverflow && oe) return Invalid();
        if (form.operands == 2 && !Require(kRB)) return;
        Op("%s%s%s", form.name, kOverflow[oe], kRecord[mWord.Rc()]);
        if (form.operands == 2) {
            Args("r%u,r%u", mWord.Rt(), mWord.Ra());
        } else if (form.operands == 4) {
            // The hardware subtracts RA from RB, whereas the printed "sub" names the minuend
            // first. RT 3, RA 4, RB 5 becomes "sub r3,r5,r4".
            Args("r%u,r%u,r%u", mWord.Rt(), mWord.Rb(), mWord.Ra());
        } else {
            Args("r%u,r%u,r%u", mWord.Rt(), mWord.Ra(), mWord.Rb());
        }
        if (form.is64) Flag(kDasmFlagPPC64);
        return;
    }
    Invalid();
}

// Returns true once the extended opcode is recognised, even if a reserved bit then made the record
// invalid, so that Group31 stops searching. In this group RA is the destination and RT the source,
// which is why ra is printed first.
bool Decoder::Logical31() {
    struct Form {
        uint32_t xo;
        const char* name;
        bool is64;
    };
    static const Form kThree[] = {{28, "and", false},  {60, "andc", false},  {444, "or", false},   {412, "orc", false},
                                  {316, "xor", false}, {476, "nand", false}, {124, "nor", false},  {284, "eqv", false},
                                  {24, "slw", false},  {536, "srw", false},  {792, "sraw", false}, {27, "sld", true},
                                  {539, "srd", true},  {794, "srad", true}};
    static const Form kTwo[] = {{954, "extsb", false},
                                {922, "extsh", false},
                                {986, "extsw", true},
                                {26, "cntlzw", false},
                                {58, "cntlzd", true}};
    // Names for an OR of a register with itself into itself, indexed by register number. The
    // equivalent move is part of the text, so no operands are added. A null entry falls back to an
    // ordinary "mr".
    static const char* const kPriority[32] = {nullptr,
                                              "cctpl (mr r1, r1)",
                                              "cctpm (mr r2, r2)",
                                              "cctph (mr r3, r3)",
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              nullptr,
                                              "dbcyc8 (mr r28, r28)",
                                              "dbcyc10 (mr r29, r29)",
                                              "dbcyc12 (mr r30, r30)",
                                              "dbcyc16 (mr r31, r31)"};
    const uint32_t xo = mWord.Xo();
    const uint32_t ra = mWord.Ra();
    const uint32_t rs = mWord.Rt();
    const uint32_t rb = mWord.Rb();
    const char* record = kRecord[mWord.Rc()];
    for (const Form& form : kThree) {
        if (form.xo != xo) continue;
        // OR with equal sources is a register copy. The special names apply only if the
        // destination matches too and the record bit is clear, since setting it would also update
        // cr0.
        if (xo == 444 && rs == rb) {
            if (ra == rs && !mWord.Rc() && kPriority[ra]) {
                Op("%s", kPriority[ra]);
            } else {
                Op("mr%s", record);
                Args("r%u,r%u", ra, rs);
            }
        } else if (xo == 124 && rs == rb) {
            Op("not%s", record);
            Args("r%u,r%u", ra, rs);
        } else {
            Op("%s%s", form.name, record);
            Args("r%u,r%u,r%u", ra, rs, rb);
        }
        if (form.is64) Flag(kDasmFlagPPC64);
        return true;
    }
    for (const Form& form : kTwo) {
        if (form.xo != xo) continue;
        if (!Require(kRB)) return true;
        Op("%s%s", form.name, record);
        Args("r%u,r%u", ra, rs);
        if (form.is64) Flag(kDasmFlagPPC64);
        return true;
    }
    if (xo == 824) {
        Op("srawi%s", record);
        Args("r%u,r%u,%u", ra, rs, rb);
        return true;
    }
    // The lowest extended opcode bit is the sixth bit of the shift count, so both 826 and 827
    // belong here. With 827 and a field of 3 the shift is 3 | 32 = 35.
    if ((xo >> 1) == 413) {
        Op("sradi%s", record);
        Args("r%u,r%u,%u", ra, rs, rb | mWord.Bits(1, 1) << 5);
        Flag(kDasmFlagPPC64);
        return true;
    }
    return false;
}

// Indexed loads and stores, plus the two string forms that carry a byte count. As in Logical31,
// true means recognised, not necessarily valid.
bool Decoder::Memory31() {
    // The kind decides the register letter and how bit 0 is treated: reserved for general and
    // vector forms, required for the record forms, whose table names already include the dot.
    enum Kind : uint8_t { kGeneral, kFloat, kVector, kRecordForm };
    struct Form {
        uint32_t xo;
        const char* name;
        Kind kind;
        bool is64;
    };
    static const Form kForms[] = {
            {23, "lwzx", kGeneral, false},   {55, "lwzux", kGeneral, false},      {87, "lbzx", kGeneral, false},
            {119, "lbzux", kGeneral, false}, {279, "lhzx", kGeneral, false},      {311, "lhzux", kGeneral, false},
            {343, "lhax", kGeneral, false},  {375, "lhaux", kGeneral, false},     {341, "lwax", kGeneral, true},
            {373, "lwaux", kGeneral, true},  {21, "ldx", kGeneral, true},         {53, "ldux", kGeneral, true},
            {151, "stwx", kGeneral, false},  {183, "stwux", kGeneral, false},     {215, "stbx", kGeneral, false},
            {247, "stbux", kGeneral, false}, {407, "sthx", kGeneral, false},      {439, "sthux", kGeneral, false},
            {149, "stdx", kGeneral, true},   {181, "stdux", kGeneral, true},      {534, "lwbrx", kGeneral, false},
            {790, "lhbrx", kGeneral, false}, {662, "stwbrx", kGeneral, false},    {918, "sthbrx", kGeneral, false},
            {533, "lswx", kGeneral, false},  {661, "stswx", kGeneral, false},     {20, "lwarx", kGeneral, false},
            {84, "ldarx", kGeneral, true},   {150, "stwcx.", kRecordForm, false}, {214, "stdcx.", kRecordForm, true},
            {310, "eciwx", kGeneral, false}, {438, "ecowx", kGeneral, false},     {535, "lfsx", kFloat, false},
            {567, "lfsux", kFloat, false},   {599, "lfdx", kFloat, false},        {631, "lfdux", kFloat, false},
            {663, "stfsx", kFloat, false},   {695, "stfsux", kFloat, false},      {727, "stfdx", kFloat, false},
            {759, "stfdux", kFloat, false},  {983, "stfiwx", kFloat, false},      {103, "lvx", kVector, false},
            {359, "lvxl", kVector, false},   {7, "lvebx", kVector, false},        {39, "lvehx", kVector, false},
            {71, "lvewx", kVector, false},   {6, "lvsl", kVector, false},         {38, "lvsr", kVector, false},
            {231, "stvx", kVector, false},   {487, "stvxl", kVector, false},      {135, "stvebx", kVector, false},
            {167, "stvehx", kVector, false}, {199, "stvewx", kVector, false},
    };
    const uint32_t xo = mWord.Xo();
    for (const Form& form : kForms) {
        if (form.xo != xo) continue;
        switch (form.kind) {
        case kRecordForm:
            if (!mWord.Rc()) Invalid();
            break;
        case kFloat: break;  // bit 0 is ignored on the floating-point forms
        default:
            if (!Require(kRc)) return true;
            break;
        }
        // Catches the record form rejected just above, whose break leaves only the inner switch.
        // The test works because Run cleared the flags before dispatch.
        if (mData.mFlags & kDasmFlagInvalid) return true;
        Op("%s", form.name);
        const char letter = form.kind == kFloat ? 'f' : form.kind == kVector ? 'v' : 'r';
        Args("%c%u,r%u,r%u", letter, mWord.Rt(), mWord.Ra(), mWord.Rb());
        if (form.is64) Flag(kDasmFlagPPC64);
        if (form.kind == kVector) {
            Flag(kDasmFlagPPCAltiVec);
            // Vector store names start with "s" and the others with "l", so a new entry must
            // follow that pattern to get the right type.
            Type(form.name[0] == 's' ? kInstructionStore : kInstructionLoad);
        }
        return true;
    }
    if (xo == 597 || xo == 725) {
        if (!Require(kRc)) return true;
        Op(xo == 597 ? "lswi" : "stswi");
        // The third operand is a byte count in the RB position, not a register, and is printed as
        // encoded.
        Args("r%u,r%u,%u", mWord.Rt(), mWord.Ra(), mWord.Rb());
        return true;
    }
    return false;
}

// Cache, synchronisation, segment, special register and stream instructions. Returns false only
// for an unknown extended opcode, which lets Arithmetic31 try next.
bool Decoder::System31() {
    const uint32_t xo = mWord.Xo();
    struct Cache {
        uint32_t xo;
        const char* name;
    };
    static const Cache kCache[] = {{86, "dcbf"},   {54, "dcbst"}, {278, "dcbt"}, {246, "dcbtst"},
                                   {1014, "dcbz"}, {470, "dcbi"}, {982, "icbi"}};
    for (const Cache& form : kCache) {
        if (form.xo != xo) continue;
        if (!Require(kRT | kRc)) return true;
        Op("%s", form.name);
        Args("r%u,r%u", mWord.Ra(), mWord.Rb());
        return true;
    }
    static const Cache kBare[] = {{370, "tlbia"}, {498, "slbia"}, {566, "tlbsync"}, {598, "sync"}, {854, "eieio"}};
    for (const Cache& form : kBare) {
        if (form.xo != xo) continue;
        if (!Require(kRT | kRA | kRB | kRc)) return true;
        Op("%s", form.name);
        Flag(kDasmFlagPPCSupervisor | (xo == 498 ? kDasmFlagPPC64 : 0));
        return true;
    }
    switch (xo) {
    case 306:
    case 434:
        if (!Require(kRT | kRA | kRc)) return true;
        Op(xo == 306 ? "tlbie" : "slbie");
        Args("r%u", mWord.Rb());
        Flag(kDasmFlagPPCSupervisor | (xo == 434 ? kDasmFlagPPC64 : 0));
        return true;
    case 19:
    case 83:
    case 146:
        if (!Require(kRA | kRB | kRc)) return true;
        Op(xo == 19 ? "mfcr" : xo == 83 ? "mfmsr" : "mtmsr");
        Args("r%u", mWord.Rt());
        if (xo != 19) Flag(kDasmFlagPPCSupervisor);
        return true;
    case 144: {
        // Bits 20 and 11 frame the eight-bit field mask and are reserved. A mask of 0xFF writes
        // the whole condition register and gets the shorter "mtcr".
        if (!Require(1u << 20 | 1u << 11 | kRc)) return true;
        const uint32_t fxm = mWord.Bits(19, 12);
        if (fxm == 0xFF) {
            Op("mtcr");
            Args("r%u", mWord.Rt());
        } else {
            Op("mtcrf");
            Args("0x%02x,r%u", fxm, mWord.Rt());
        }
        return true;
    }
    case 595:
    case 210: {
        if (!Require(1u << 20 | kRB | kRc)) return true;
        const bool from = xo == 595;
        Op("m%csr", from ? 'f' : 't');
        // Operands are printed destination first, so the segment register number changes sides
        // with the direction of the move.
        if (from) {
            Args("r%u,%u", mWord.Rt(), mWord.Bits(19, 16));
        } else {
            Args("%u,r%u", mWord.Bits(19, 16), mWord.Rt());
        }
        Flag(kDasmFlagPPCSupervisor);
        return true;
    }
    case 659:
    case 242:
        if (!Require(kRA | kRc)) return true;
        Op(xo == 659 ? "mfsrin" : "mtsrin");
        Args("r%u,r%u", mWord.Rt(), mWord.Rb());
        Flag(kDasmFlagPPCSupervisor);
        return true;
    case 512:
        if (!Require(0x007FF800 | kRc)) return true;
        Op("mcrxr");
        Args("cr%u", mWord.Crf());
        return true;
    case 339:
    case 467:
        if (!Require(kRc)) return true;
        SpecialRegister(xo == 467);
        return true;
    case 371: {
        if (!Require(kRc)) return true;
        // The register number is stored with its five-bit halves swapped: 268 is encoded as 12 in
        // the RA position and 8 in the RB position, and 12 + 8 * 32 restores it.
        const uint32_t tbr = mWord.Ra() | mWord.Rb() << 5;
        if (tbr == 268 || tbr == 269) {
            Op("mftb%c", tbr == 268 ? 'l' : 'u');
            Args("r%u", mWord.Rt());
        } else {
            Op("mftb");
            Args("r%u,%u", mWord.Rt(), tbr);
            Flag(kDasmFlagPPCSupervisor);
        }
        return true;
    }
    case 342:
    case 374:
        if (!Require(0x01800000 | kRc)) return true;
        // Bit 25 marks the transient variant and adds a "t", giving "dstt" or "dststt". Bits 22
        // and 21 hold the stream number.
        Op("d%s%s", xo == 342 ? "st" : "stst", mWord.Bits(25, 25) ? "t" : "");
        Args("r%u,r%u,%u", mWord.Ra(), mWord.Rb(), mWord.Bits(22, 21));
        Flag(kDasmFlagPPCAltiVec);
        return true;
    case 822:
        if (!Require(0x01800000 | kRA | kRB | kRc)) return true;
        if (mWord.Bits(25, 25)) {
            // The variant that stops all streams has no use for a stream number, so those two bits
            // must be zero.
            if (!Require(0x00600000)) return true;
            Op("dssall");
        } else {
            Op("dss");
            Args("%u", mWord.Bits(22, 21));
        }
        Flag(kDasmFlagPPCAltiVec);
        return true;
    default: return false;
    }
}

void Decoder::SpecialRegister(bool toRegister) {
    // Uses the same swapped halves as the time base number above. In 0x7C0802A6 the RA position
    // holds 8 and the RB position 0, so the number is 8 and the text is "mflr r0".
    const uint32_t spr = mWord.Ra() | mWord.Rb() << 5;
    const uint32_t rt = mWord.Rt();
    const char direction = toRegister ? 't' : 'f';
    const char* name = nullptr;
    switch (spr) {
    case 1: name = "xer"; break;
    case 8: name = "lr"; break;
    case 9: name = "ctr"; break;
    case 18: name = "dsisr"; break;
    case 19: name = "dar"; break;
    case 22: name = "dec"; break;
    case 25: name = "sdr1"; break;
    case 26: name = "srr0"; break;
    case 27: name = "srr1"; break;
    case 280: name = "asr"; break;
    case 282: name = "ear"; break;
    case 284: name = "tbl"; break;
    case 285: name = "tbu"; break;
    case 1013: name = "dabr"; break;
    default: break;
    }
    // XER, LR and CTR are the three registers left unmarked here; any other number gets the
    // supervisor flag, including numbers without a name.
    if (spr != 1 && spr != 8 && spr != 9) Flag(kDasmFlagPPCSupervisor);
    if (name) {
        Op("m%c%s", direction, name);
        Args("r%u", rt);
        return;
    }
    const char* family = "spr";
    uint32_t number = spr;
    // Numbered families print their index as an operand instead of as part of the mnemonic. The
    // BAT registers come in upper and lower pairs, even numbers being upper: 533 gives "ibatl" and
    // (533 - 528) / 2 = 2.
    if (spr >= 272 && spr <= 275) {
        family = "sprg", number = spr - 272;
    } else if (spr >= 528 && spr <= 535) {
        family = spr & 1 ? "ibatl" : "ibatu", number = (spr - 528) / 2;
    } else if (spr >= 536 && spr <= 543) {
        family = spr & 1 ? "dbatl" : "dbatu", number = (spr - 536) / 2;
    }
    Op("m%c%s", direction, family);
    // The special register number goes first when it is the destination and last when it is the
    // source.
    if (toRegister) {
        Args("%u,r%u", number, rt);
    } else {
        Args("r%u,%u", rt, number);
    }
}

void Decoder::Group31() {
    const uint32_t xo = mWord.Xo();
    if (xo == 0 || xo == 32) {
        // The register compares reserve the same bit 22 as CompareImmediate, and the record bit as
        // well.
        if (!Require(1u << 22 | kRc)) return;
        const uint32_t l = mWord.Bits(21, 21);
        Op("%s", kCompare[(xo == 32 ? 2 : 0) + l]);
        if (mWord.Crf() != 0) {
            Args("cr%c,r%u,r%u", '0' + mWord.Crf(), mWord.Ra(), mWord.Rb());
        } else {
            Args("r%u,r%u", mWord.Ra(), mWord.Rb());
        }
        if (l) Flag(kDasmFlagPPC64);
        return;
    }
    if (xo == 4 || xo == 68) return Trap(xo == 68, false);
    // The first three match all ten extended opcode bits and claim a word by returning true.
    // Arithmetic31 must come last because it reports Invalid when nothing matches, which would
    // spoil the record for a later lookup.
    if (Logical31() || Memory31() || System31()) return;
    Arithmetic31();
}

void Decoder::DoubleForm(bool store) {
    // The two lowest bits choose the instruction within the opcode, which is possible because the
    // displacement is a multiple of four.
    const uint32_t variant = mWord.Bits(1, 0);
    const char* name = store ? (variant == 0   ? "std"
                                : variant == 1 ? "stdu"
                                               : nullptr)
                             : (variant == 0   ? "ld"
                                : variant == 1 ? "ldu"
                                : variant == 2 ? "lwa"
                                               : nullptr);
    if (!name) return Invalid();
    // The selector bits must be removed before sign extension: a low half of 0xFFF9 means variant
    // 1 with displacement -8, not -7.
    const int32_t displacement = static_cast<int16_t>(mWord.w & 0xFFFC);
    Op("%s", name);
    Args("r%u,%d(r%u)", mWord.Rt(), displacement, mWord.Ra());
    Type(store ? kInstructionStore : kInstructionLoad);
    mData.mImmediate = displacement;
    Flag(kDasmFlagPPC64);
}

// Serves opcode 59 (single) and 63 (double). The arithmetic forms need just five opcode bits,
// since bits 10 to 6 hold a third register.
void Decoder::FloatingPoint(bool single) {
    const uint32_t xo5 = mWord.Bits(5, 1);
    // The extended opcodes that FloatX knows have low five bits below 16, so this test separates
    // the two layouts. Opcode 59 has no such forms here.
    if (xo5 < 16) {
        if (single) return Invalid();
        return FloatX();
    }
    // Names the source fields an operation reads. It drives both the reserved-bit check and the
    // operand order.
    enum Uses : uint8_t { kAB = 1, kAC, kACB, kB };
    const char* name = nullptr;
    Uses uses = kAB;
    switch (xo5) {
    case 18: name = "div"; break;
    case 20: name = "sub"; break;
    case 21: name = "add"; break;
    case 22: name = "sqrt", uses = kB; break;
    // A null name rejects an operation in the precision that lacks it: "sel" and "sqrte" are
    // accepted for double only, "re" for single only.
    case 23: name = single ? nullptr : "sel", uses = kACB; break;
    case 24: name = single ? "re" : nullptr, uses = kB; break;
    case 25: name = "mul", uses = kAC; break;
    case 26: name = single ? nullptr : "sqrte", uses = kB; break;
    case 28: name = "msub", uses = kACB; break;
    case 29: name = "madd", uses = kACB; break;
    case 30: name = "nmsub", uses = kACB; break;
    case 31: name = "nmadd", uses = kACB; break;
    default: break;
    }
    if (!name) return Invalid();
    // Source fields an operation does not read must be zero. A multiply reads A and C, so B is
    // checked; a square root reads B, so A and C are.
    const uint32_t unused = uses == kAB ? kRC : uses == kAC ? kRB : uses == kB ? kRA | kRC : 0;
    if (!Require(unused)) return;
    Op("f%s%s%s", name, single ? "s" : "", kRecord[mWord.Rc()]);
    const uint32_t t = mWord.Rt(), a = mWord.Ra(), b = mWord.Rb(), c = mWord.Rc5();
    switch (uses) {
    case kAB: Args("f%u,f%u,f%u", t, a, b); break;
    case kAC: Args("f%u,f%u,f%u", t, a, c); break;
    // The multiplier in field C is printed before the addend in field B, although B precedes C in
    // the word.
    case kACB: Args("f%u,f%u,f%u,f%u", t, a, c, b); break;
    case kB: Args("f%u,f%u", t, b); break;
    }
}

// Handles opcode 63 forms with a ten-bit extended opcode. The first switch collects those that
// share the layout of one target and one source; the second deals with compares and status
// register moves, which have layouts of their own.
void Decoder::FloatX() {
    const uint32_t xo = mWord.Xo();
    const char* record = kRecord[mWord.Rc()];
    const char* name = nullptr;
    switch (xo) {
    case 12: name = "frsp"; break;
    case 14: name = "fctiw"; break;
    case 15: name = "fctiwz"; break;
    case 40: name = "fneg"; break;
    case 72: name = "fmr"; break;
    case 136: name = "fnabs"; break;
    case 264: name = "fabs"; break;
    case 814: name = "fctid"; break;
    case 815: name = "fctidz"; break;
    case 846: name = "fcfid"; break;
    default: break;
    }
    if (name) {
        if (!Require(kRA)) return;
        Op("%s%s", name, record);
        Args("f%u,f%u", mWord.Rt(), mWord.Rb());
        // The conversions to and from 64-bit integers are the named entries numbered 814 and up.
        if (xo >= 814) Flag(kDasmFlagPPC64);
        return;
    }
    switch (xo) {
    case 0:
    case 32:
        if (!Require(0x00600000 | kRc)) return;
        Op("fcmp%c", xo == 0 ? 'u' : 'o');
        Args("cr%u,f%u,f%u", mWord.Crf(), mWord.Ra(), mWord.Rb());
        return;
    case 583:
        if (!Require(kRA | kRB)) return;
        Op("mffs%s", record);
        Args("f%u", mWord.Rt());
        return;
    case 64:
        if (!Require(0x00600000 | 0x0003F800 | kRc)) return;
        Op("mcrfs");
        Args("cr%u,cr%u", mWord.Crf(), mWord.Bits(20, 18));
        return;
    case 70:
    case 38:
        if (!Require(kRA | kRB)) return;
        Op("mtfsb%d%s", xo == 38 ? 1 : 0, record);
        Args("%u", mWord.Rt());
        return;
    case 134:
        // Bits 22 to 16 and bit 11 surround the four-bit immediate and are reserved.
        if (!Require(0x007F0000 | 0x00000800)) return;
        Op("mtfsfi%s", record);
        Args("%u,%u", mWord.Crf(), mWord.Bits(15, 12));
        return;
    case 711:
        // Bits 25 and 16 lie on either side of the eight-bit field mask and must be clear.
        if (!Require(1u << 25 | 1u << 16)) return;
        Op("mtfsf%s", record);
        Args("%u,f%u", mWord.Bits(24, 17), mWord.Rb());
        return;
    default: return Invalid();
    }
}

void Decoder::AltiVec() {
    const uint32_t d = mWord.Rt(), a = mWord.Ra(), b = mWord.Rb(), c = mWord.Rc5();
    const uint32_t va = mWord.Bits(5, 0);
    // These four-operand forms use bits 10 to 6 for an operand, so they are recognised by the low
    // six bits before the wider comparisons below.
    if (va >= 32 && va <= 47) {
        static const char* const kVA[16] = {"vmhaddshs", "vmhraddshs", "vmladduhm", nullptr,    "vmsumubm", "vmsummbm",
                                            "vmsumuhm",  "vmsumuhs",   "vmsumshm",  "vmsumshs", "vsel",     "vperm",
                                            "vsldoi",    nullptr,      "vmaddfp",   "vnmsubfp"};
        const char* name = kVA[va - 32];
        if (!name) return Invalid();
        if (va == 44) {
            // Here the fourth operand is a byte shift from 0 to 15 in bits 9 to 6, which leaves
            // bit 10 reserved.
            if (!Require(1u << 10)) return;
            Op("%s", name);
            Args("v%u,v%u,v%u,%u", d, a, b, mWord.Bits(9, 6));
        } else {
            Op("%s", name);
            Args("v%u,v%u,v%u,v%u", d, a, b, c);
        }
        Flag(kDasmFlagPPCAltiVec);
        return;
    }
    struct Compare {
        uint32_t xo;
        const char* name;
    };
    static const Compare kCompares[] = {{966, "vcmpbfp"},  {198, "vcmpeqfp"}, {6, "vcmpequb"},   {70, "vcmpequh"},
                                        {134, "vcmpequw"}, {454, "vcmpgefp"}, {710, "vcmpgtfp"}, {774, "vcmpgtsb"},
                                        {838, "vcmpgtsh"}, {902, "vcmpgtsw"}, {518, "vcmpgtub"}, {582, "vcmpgtuh"},
                                        {646, "vcmpgtuw"}};
    // Bit 10 is the record flag of the compares, so it is left out of the lookup and printed as a
    // dot: 198 with bit 10 set becomes "vcmpeqfp.".
    const uint32_t vc = mWord.Bits(9, 0);
    for (const Compare& form : kCompares) {
        if (form.xo != vc) continue;
        Op("%s%s", form.name, mWord.Bits(10, 10) ? "." : "");
        Args("v%u,v%u,v%u", d, a, b);
        Flag(kDasmFlagPPCAltiVec);
        return;
    }
    // Operand shapes: 3 VD,VA,VB; 2 VD,VB; U VD,UIMM,VB; S VD,SIMM; F mfvscr; T mtvscr.
    struct Form {
        uint16_t xo;
        char shape;
        const char* name;
    };
    static const Form kForms[] = {
            {0, '3', "vaddubm"},     {64, '3', "vadduhm"},    {128, '3', "vadduwm"},   {384, '3', "vaddcuw"},
            {512, '3', "vaddubs"},   {576, '3', "vadduhs"},   {640, '3', "vadduws"},   {768, '3', "vaddsbs"},
            {832, '3', "vaddshs"},   {896, '3', "vaddsws"},   {1024, '3', "vsububm"},  {1088, '3', "vsubuhm"},
            {1152, '3', "vsubuwm"},  {1408, '3', "vsubcuw"},  {1536, '3', "vsububs"},  {1600, '3', "vsubuhs"},
            {1664, '3', "vsubuws"},  {1792, '3', "vsubsbs"},  {1856, '3', "vsubshs"},  {1920, '3', "vsubsws"},
            {2, '3', "vmaxub"},      {66, '3', "vmaxuh"},     {130, '3', "vmaxuw"},    {258, '3', "vmaxsb"},
            {322, '3', "vmaxsh"},    {386, '3', "vmaxsw"},    {514, '3', "vminub"},    {578, '3', "vminuh"},
            {642, '3', "vminuw"},    {770, '3', "vminsb"},    {834, '3', "vminsh"},    {898, '3', "vminsw"},
            {1026, '3', "vavgub"},   {1090, '3', "vavguh"},   {1154, '3', "vavguw"},   {1282, '3', "vavgsb"},
            {1346, '3', "vavgsh"},   {1410, '3', "vavgsw"},   {4, '3', "vrlb"},        {68, '3', "vrlh"},
            {132, '3', "vrlw"},      {260, '3', "vslb"},      {324, '3', "vslh"},      {388, '3', "vslw"},
            {452, '3', "vsl"},       {516, '3', "vsrb"},      {580, '3', "vsrh"},      {644, '3', "vsrw"},
            {708, '3', "vsr"},       {772, '3', "vsrab"},     {836, '3', "vsrah"},     {900, '3', "vsraw"},
            {1028, '3', "vand"},     {1092, '3', "vandc"},    {1156, '3', "vor"},      {1284, '3', "vnor"},
            {1220, '3', "vxor"},     {1540, 'F', "mfvscr"},   {1604, 'T', "mtvscr"},   {8, '3', "vmuloub"},
            {72, '3', "vmulouh"},    {264, '3', "vmulosb"},   {328, '3', "vmulosh"},   {520, '3', "vmuleub"},
            {584, '3', "vmuleuh"},   {776, '3', "vmulesb"},   {840, '3', "vmulesh"},   {1544, '3', "vsum4ubs"},
            {1800, '3', "vsum4sbs"}, {1608, '3', "vsum4shs"}, {1672, '3', "vsum2sws"}, {1928, '3', "vsumsws"},
            {10, '3', "vaddfp"},     {74, '3', "vsubfp"},     {266, '2', "vrefp"},     {330, '2', "vrsqrtefp"},
            {394, '2', "vexptefp"},  {458, '2', "vlogefp"},   {522, '2', "vrfin"},     {586, '2', "vrfiz"},
            {650, '2', "vrfip"},     {714, '2', "vrfim"},     {778, 'U', "vcfux"},     {842, 'U', "vcfsx"},
            {906, 'U', "vctuxs"},    {970, 'U', "vctsxs"},    {1034, '3', "vmaxfp"},   {1098, '3', "vminfp"},
            {12, '3', "vmrghb"},     {76, '3', "vmrghh"},     {140, '3', "vmrghw"},    {268, '3', "vmrglb"},
            {332, '3', "vmrglh"},    {396, '3', "vmrglw"},    {524, 'U', "vspltb"},    {588, 'U', "vsplth"},
            {652, 'U', "vspltw"},    {780, 'S', "vspltisb"},  {844, 'S', "vspltish"},  {908, 'S', "vspltisw"},
            {1036, '3', "vslo"},     {1100, '3', "vsro"},     {14, '3', "vpkuhum"},    {78, '3', "vpkuwum"},
            {142, '3', "vpkuhus"},   {206, '3', "vpkuwus"},   {270, '3', "vpkshus"},   {334, '3', "vpkswus"},
            {398, '3', "vpkshss"},   {462, '3', "vpkswss"},   {526, '2', "vupkhsb"},   {590, '2', "vupkhsh"},
            {654, '2', "vupklsb"},   {718, '2', "vupklsh"},   {782, '3', "vpkpx"},     {846, '2', "vupkhpx"},
            {974, '2', "vupklpx"},
    };
    // The remaining forms have no record bit, so all eleven low bits take part in the match.
    const uint32_t vx = mWord.Bits(10, 0);
    for (const Form& form : kForms) {
        if (form.xo != vx) continue;
        switch (form.shape) {
        case '2':
            if (!Require(kRA)) return;
            Args("v%u,v%u", d, b);
            break;
        case 'U': Args("v%u,%u,v%u", d, a, b); break;
        case 'S':
            if (!Require(kRB)) return;
            // The five-bit immediate occupies the VA field. Shifting it to the top of the word and
            // back arithmetically extends its sign: 31 becomes -1 and 16 becomes -16.
            Args("v%u,%d", d, static_cast<int32_t>(a << 27) >> 27);
            break;
        case 'F': Args("v%u", d); break;  // mfvscr ignores VA and VB
        case 'T':
            if (!Require(kRT | kRA)) return;
            Args("v%u", b);
            break;
        default: Args("v%u,v%u,v%u", d, a, b); break;
        }
        Op("%s", form.name);
        Flag(kDasmFlagPPCAltiVec);
        return;
    }
    Invalid();
}

// Entry point for a decode. The reset has to come first, because Flag only adds bits, Target
// appends to mOperands, and Memory31 reads the invalid flag back.
void Decoder::Run() {
    mData.mInstructionType = kInstructionOther;
    mData.mFlags = 0;
    // Forms without operands or immediate leave nothing behind from an earlier word.
    mData.mOperands[0] = 0;
    mData.mImmediate = 0;
    const uint32_t opcd = mWord.Opcd();
    switch (opcd) {
    case 2:
    case 3: return Trap(opcd == 2, true);
    case 4: return AltiVec();
    case 7:
    case 8:
        Op(opcd == 7 ? "mulli" : "subfic");
        Args("r%u,r%u,%d", mWord.Rt(), mWord.Ra(), mWord.Simm());
        Type(kInstructionData);
        mData.mImmediate = mWord.Simm();
        return;
    case 10:
    case 11: return CompareImmediate();
    case 12:
    case 13:
    case 14:
    case 15: return AddImmediate();
    case 16: return BranchConditional(0);
    case 17:
        // Apart from the opcode, bit 1 must be the only bit set for a system call.
        if ((mWord.w & 0x03FFFFFF) != 2) return Invalid();
        Op("sc");
        return;
    case 18: return Branch();
    case 19: return Group19();
    case 20:
    case 21:
    case 23: return Rotate32();
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29: {
        static const char* const kNames[6] = {"ori", "oris", "xori", "xoris", "andi.", "andis."};
        // OR with zero into the same register changes nothing, whichever register it is, so it is
        // shown as "nop" without operands. The type, flag and immediate are still set below, as
        // for the other logical immediates.
        if (opcd == 24 && mWord.Ra() == mWord.Rt() && mWord.Uimm() == 0) {
            Op("nop");
        } else {
            Op("%s", kNames[opcd - 24]);
            Args("r%u,r%u,%d", mWord.Ra(), mWord.Rt(), mWord.Uimm());
        }
        Type(kInstructionData);
        Flag(kDasmFlagPPCUnsigned);
        mData.mImmediate = static_cast<int32_t>(mWord.Uimm());
        return;
    }
    case 30: return Rotate64();
    case 31: return Group31();
    case 58: return DoubleForm(false);
    case 62: return DoubleForm(true);
    case 59: return FloatingPoint(true);
    case 63: return FloatingPoint(false);
    default: break;
    }
    // Opcodes 32 to 55 share one layout and are looked up by position. From 48 upwards the data
    // register is a floating-point one, hence the "f" prefix.
    if (opcd >= 32 && opcd <= 55) {
        const char* name = kDForm[opcd - 32];
        Op("%s", name);
        Args("%c%u,%d(r%u)", opcd >= 48 ? 'f' : 'r', mWord.Rt(), mWord.Simm(), mWord.Ra());
        // Store names in this table start with "s" and loads with "l".
        Type(name[0] == 's' ? kInstructionStore : kInstructionLoad);
        mData.mImmediate = mWord.Simm();
        return;
    }
    Invalid();
}

}  // namespace

// Fills data in place and keeps no state between calls. Bad encodings are reported through
// kDasmFlagInvalid in the record, not through a return value.
void DecodePowerPC(uint32_t word, DasmData& data) { Decoder(word, data).Run(); }

}  // namespace Quarn::Dasm
