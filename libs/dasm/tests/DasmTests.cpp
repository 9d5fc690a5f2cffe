/*
 * Checks the decoders by running them on small hand-built byte blocks and comparing the DasmData
 * they fill with expected values. Instruction words are written as 32-bit numbers, turned into
 * big-endian bytes, and passed to Disassemble as a begin and end pointer; the pointer it returns
 * is where the next call starts. DasmData carries state from one call to the next, so tests start
 * from a zeroed one and reuse it only to decode a run. The table of PowerPC words serves twice:
 * once for exact results word by word, and once as a code block that several threads decode
 * through one shared object.
 */
#include <quarn/dasm/Dasm.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Quarn::Dasm;

namespace {

// Shifts rather than copying memory, so the result is the same on a little-endian host: 0x4E800020
// becomes 4E 80 00 20.
std::vector<unsigned char> BigEndian(std::initializer_list<uint32_t> words) {
    std::vector<unsigned char> bytes;
    for (uint32_t w : words) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(w >> shift));
    }
    return bytes;
}

// Decodes one word into a fresh result. An address of 0 makes the decoder use the pointer to the
// local buffer instead, which differs between runs, so table rows whose operands show a branch
// target pass a nonzero address.
DasmData DecodeAt(uint32_t word, uint64_t address) {
    DasmData data{};
    const auto bytes = BigEndian({word});
    DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data, 0, address);
    return data;
}

// With begin equal to end there is nothing to decode: the same pointer comes back and the result
// is marked invalid. The operation text is first filled with 31 'x' characters, the last byte
// staying zero, so the empty string expected afterwards can only come from the call clearing it.
TEST(Disassembler, EmptyRangeIsInvalidOnEveryProcessor) {
    DisassemblerARM arm;
    DisassemblerPowerPC powerPC;
    DisassemblerX86 x86;
    const unsigned char byte = 0;
    for (Disassembler* d : std::initializer_list<Disassembler*>{&arm, &powerPC, &x86}) {
        DasmData data{};
        std::memset(data.mOperation, 'x', sizeof data.mOperation - 1);
        EXPECT_EQ(d->Disassemble(&byte, &byte, data, 0, 0x1000), &byte);
        EXPECT_EQ(data.mFlags, kDasmFlagInvalid);
        EXPECT_STREQ(data.mOperation, "");
        EXPECT_EQ(data.mInstructionType, kInstructionNone);
    }
}

// Three bytes are less than one instruction. The call returns the end pointer, not the start, so a
// loop that runs until it reaches the end still finishes on a trailing piece.
TEST(Disassembler, PowerPCNeedsFourBytes) {
    const auto bytes = BigEndian({0x60000000});
    DasmData data{};
    EXPECT_EQ(DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 3, data), bytes.data() + 3);
    EXPECT_EQ(data.mFlags, kDasmFlagInvalid);
    EXPECT_EQ(data.mCPUType, 0u);  // the early return leaves the run's fields alone
}

// PowerPC and ARM print 8 hex digits while the address fits in 32 bits and 16 once it does not;
// x86 stays at 8 digits and shows the low half. 2^32 is the smallest address that tells them
// apart, since its low half is all zeros.
TEST(Disassembler, AddressTextWidthByProcessor) {
    const auto bytes = BigEndian({0x60000000});
    const uint64_t big = uint64_t{1} << 32;
    DasmData data{};
    EXPECT_EQ(DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data, 0, big), bytes.data() + 4);
    EXPECT_STREQ(data.mAddressText, "0000000100000000");
    EXPECT_STREQ(data.mBytesText, "60000000");
    EXPECT_EQ(data.mCPUType, kCPUTypePowerPC);
    EXPECT_EQ(data.mAddress, big);

    data = DasmData{};
    DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data, 0, 0xABCDEF);
    EXPECT_STREQ(data.mAddressText, "00abcdef");

    data = DasmData{};
    // The range is empty here, yet the address text and CPU type are expected to be filled in,
    // unlike the PowerPC call on a short range, which leaves the CPU type at 0.
    DisassemblerARM().Disassemble(bytes.data(), bytes.data(), data, 0, big);
    EXPECT_STREQ(data.mAddressText, "0000000100000000");
    EXPECT_EQ(data.mCPUType, kCPUTypeARM);

    data = DasmData{};
    DisassemblerX86().Disassemble(bytes.data(), bytes.data() + 4, data, 0, big);
    EXPECT_STREQ(data.mAddressText, "00000000");
}

// Leaving out the display address means 0, which selects the real pointer for mAddress while
// mStartAddress stays 0.
TEST(Disassembler, ZeroDisplayAddressShowsThePointer) {
    const auto bytes = BigEndian({0x60000000});
    DasmData data{};
    DisassemblerPowerPC().Disassemble(bytes.data(), bytes.data() + 4, data);
    EXPECT_EQ(data.mAddress, reinterpret_cast<uintptr_t>(bytes.data()));
    EXPECT_EQ(data.mStartAddress, 0u);
}

// Two calls share one DasmData. The start address is fixed by the first call (0x2000) and survives
// the second, mAddress follows the latest call (0x9000), and the option flags add up: 0x100 then
// 0x1000 gives 0x1100. Clearing the struct between calls would lose both the start address and the
// earlier options.
TEST(Disassembler, RunKeepsStartAddressAndAccumulatesOptions) {
    const auto bytes = BigEndian({0x60000000, 0x4E800020});
    DisassemblerPowerPC d;
    DasmData data{};
    const void* next = d.Disassemble(bytes.data(), bytes.data() + 8, data, 0x100, 0x2000);
    d.Disassemble(next, bytes.data() + 8, data, 0x1000, 0x9000);
    EXPECT_EQ(data.mStartAddress, 0x2000u);
    EXPECT_EQ(data.mAddress, 0x9000u);
    EXPECT_EQ(data.mOptionFlags, 0x1100u);
    EXPECT_STREQ(data.mOperation, "blr");
}

// The x86 class decodes nothing and consumes the whole range in one step, so a loop over a block
// ends after one call. The odd length of 37 shows that no instruction size is assumed.
TEST(Disassembler, X86StubTakesTheWholeBlock) {
    const std::vector<unsigned char> block(37, 0x90);
    DasmData data{};
    // A marker that must survive, since this class does not write the bytes text.
    std::strcpy(data.mBytesText, "keep");
    const void* end = block.data() + block.size();
    EXPECT_EQ(DisassemblerX86().Disassemble(block.data(), end, data, 0, 0x401000), end);
    EXPECT_STREQ(data.mOperation, "Disassember not available");
    EXPECT_STREQ(data.mOperands, "");
    EXPECT_EQ(data.mFlags, kDasmFlagInvalid);
    EXPECT_EQ(data.mInstructionType, kInstructionNone);
    EXPECT_EQ(data.mCPUType, kCPUTypeX86);
    EXPECT_STREQ(data.mBytesText, "keep");
    EXPECT_STREQ(data.mAddressText, "00401000");
}

// Two valid words are enough for a verdict. A zero word is invalid, and a range of two bytes or
// none holds no whole instruction, so these give kCPUTypeNone.
TEST(GuessCPUType, SmallBlocks) {
    const auto twoWords = BigEndian({0x38600001, 0x4E800020});
    EXPECT_EQ(GuessCPUType(twoWords.data(), twoWords.data() + 8), kCPUTypePowerPC);
    const auto zero = BigEndian({0});
    EXPECT_EQ(GuessCPUType(zero.data(), zero.data() + 4), kCPUTypeNone);
    EXPECT_EQ(GuessCPUType(twoWords.data(), twoWords.data() + 2), kCPUTypeNone);
    EXPECT_EQ(GuessCPUType(twoWords.data(), twoWords.data()), kCPUTypeNone);
}

TEST(GuessCPUType, ThresholdAndLimit) {
    // 2 valid of 5 is 0.4 exactly, which is not enough; 3 of 5 is.
    const auto twoOfFive = BigEndian({0x60000000, 0x60000000, 0, 0, 0});
    EXPECT_EQ(GuessCPUType(twoOfFive.data(), twoOfFive.data() + 20), kCPUTypeNone);
    const auto threeOfFive = BigEndian({0x60000000, 0x60000000, 0x60000000, 0, 0});
    EXPECT_EQ(GuessCPUType(threeOfFive.data(), threeOfFive.data() + 20), kCPUTypePowerPC);
    // A trailing piece counts as one invalid step: 1 valid of 2.
    const auto oneAndPiece = BigEndian({0x60000000, 0});
    EXPECT_EQ(GuessCPUType(oneAndPiece.data(), oneAndPiece.data() + 6), kCPUTypePowerPC);
    // Only the first 2048 bytes count: 512 valid words, then garbage.
    std::vector<unsigned char> block(2048, 0);
    // Writing 0x60 to the first byte of each group makes 512 words of 0x60000000. The resize then
    // appends 1536 zero words; if they counted, the share would be 512 of 2048, or 0.25, and miss
    // the 0.4 threshold.
    for (size_t i = 0; i < block.size(); i += 4) block[i] = 0x60;
    block.resize(8192, 0);
    EXPECT_EQ(GuessCPUType(block.data(), block.data() + block.size()), kCPUTypePowerPC);
}

// The sizes include the terminating zero: 17 is 16 hex digits plus one. Code that copies these
// texts or depends on the struct's layout is affected when one changes.
TEST(DasmData, TextFieldSizes) {
    DasmData data{};
    EXPECT_EQ(sizeof data.mAddressText, 17u);
    EXPECT_EQ(sizeof data.mOperation, 32u);
    EXPECT_EQ(sizeof data.mOperands, 96u);
    EXPECT_EQ(sizeof data.mHelp, 256u);
    EXPECT_EQ(sizeof data.mBytesText, 20u);
    EXPECT_EQ(sizeof data.mLiteralRanges / sizeof data.mLiteralRanges[0], 6u);
}

// One expected decode. In the table, type is 2 for branches that print a target, 3 and 4 for loads
// and stores with a displacement as well as lvx and stvx, 5 for immediate arithmetic, compares and
// traps, and 6 for the rest, indexed lwzx and invalid words included. For branches the immediate
// is the displacement, not the target.
struct Case {
    uint32_t word;
    uint64_t address;
    const char* operation;
    const char* operands;
    uint32_t type;
    uint32_t flags;
    int32_t immediate;
};

constexpr uint32_t kU = kDasmFlagPPCUnsigned, kS = kDasmFlagPPCSupervisor, kV = kDasmFlagPPCAltiVec,
                   k64 = kDasmFlagPPC64, kI = kDasmFlagInvalid;

// Negative addends are printed as subtraction: 0x3864FFF0 holds -16 and becomes "subi r3,r4,16"
// with immediate 16 and the unsigned flag. The extreme 0x8000 turns into 32768, which no longer
// fits a signed 16-bit value. Conditional branches get a hint sign: with the hint bit clear, +8
// prints "beq-" and -8 prints "beq+". Rejected words put their hex value in the operation text and
// leave the operands empty.
const Case kCases[] = {
        {0x7C0802A6, 0, "mflr", "r0", 6, 0, 0},
        {0x7C1202A6, 0, "mfdsisr", "r0", 6, kS, 0},
        {0x7C3F42A6, 0, "mfspr", "r1,287", 6, kS, 0},
        {0x7C7043A6, 0, "mtsprg", "0,r3", 6, kS, 0},
        {0x7C9083A6, 0, "mtibatu", "0,r4", 6, kS, 0},
        {0x7C0C42E6, 0, "mftbl", "r0", 6, 0, 0},
        {0x7C0D42E6, 0, "mftbu", "r0", 6, 0, 0},
        {0x4E800020, 0, "blr", "", 6, 0, 0},
        {0x4E800421, 0, "bctrl", "", 6, 0, 0},
        {0x4D820020, 0, "beqlr-", "", 6, 0, 0},
        {0x4DA20020, 0, "beqlr+", "", 6, 0, 0},
        {0x41820008, 4096, "beq-", "0x00001008", 2, 0, 8},
        {0x4182FFF8, 4096, "beq+", "0x00000ff8", 2, 0, -8},
        {0x419E0008, 4096, "beq-", "cr7,0x00001008", 2, 0, 8},
        {0x4200FFF8, 4096, "bdnz+", "0x00000ff8", 2, 0, -8},
        {0x4000FFF8, 4096, "bdnzf+", "0,0x00000ff8", 2, 0, -8},
        {0x42800008, 4096, "bc", "20,0,0x00001008", 2, 0, 8},
        {0x48000001, 0x100, "bl", "0x00000100", 2, 0, 0},
        {0x4BFFFFFC, 0x100, "b", "0x000000fc", 2, 0, -4},
        {0x4BFFFFFE, 0x100, "ba", "0xfffffffffffffffc", 2, 0, -4},
        {0x48000012, 0x100, "ba", "0x00000010", 2, 0, 16},
        {0x38600001, 0, "li", "r3,1", 5, 0, 1},
        {0x3864FFF0, 0, "subi", "r3,r4,16", 5, kU, 16},
        {0x38648000, 0, "subi", "r3,r4,32768", 5, kU, 32768},
        {0x3C60FFFF, 0, "lis", "r3,-1", 5, 0, -1},
        {0x3C640010, 0, "addis", "r3,r4,16", 5, kU, 16},
        {0x3464FFFF, 0, "subic.", "r3,r4,1", 5, kU, 1},
        {0x9421FFF0, 0, "stwu", "r1,-16(r1)", 4, 0, -16},
        {0x80610008, 0, "lwz", "r3,8(r1)", 3, 0, 8},
        {0xC8230010, 0, "lfd", "f1,16(r3)", 3, 0, 16},
        {0xE8610010, 0, "ld", "r3,16(r1)", 3, k64, 16},
        {0xE861FFFE, 0, "lwa", "r3,-4(r1)", 3, k64, -4},
        {0xF821FF81, 0, "stdu", "r1,-128(r1)", 4, k64, -128},
        {0xE8610013, 0, "(invalid) 0xe8610013", "", 6, kI, 0},
        {0x7C832378, 0, "mr", "r3,r4", 6, 0, 0},
        {0x7C631B78, 0, "cctph (mr r3, r3)", "", 6, 0, 0},
        {0x7C8320F8, 0, "not", "r3,r4", 6, 0, 0},
        {0x60000000, 0, "nop", "", 5, kU, 0},
        {0x6064FFFF, 0, "ori", "r4,r3,65535", 5, kU, 65535},
        {0x7F832000, 0, "cmpw", "cr7,r3,r4", 6, 0, 0},
        {0x7C032040, 0, "cmplw", "r3,r4", 6, 0, 0},
        {0x7C232000, 0, "cmpd", "r3,r4", 6, k64, 0},
        {0x2B83FFFF, 0, "cmplwi", "cr7,r3,65535", 5, kU, 65535},
        {0x2C23FFFF, 0, "cmpdi", "r3,-1", 5, k64, -1},
        {0x2C43FFFF, 0, "(invalid) 0x2c43ffff", "", 6, kI, 0},
        {0x7FE00008, 0, "trap", "", 6, 0, 0},
        {0x7FE00088, 0, "td", "31, 0, 0", 6, k64, 0},
        {0x0C830010, 0, "tweq", "r3,16", 5, 0, 16},
        {0x08A3FFFF, 0, "tdlge", "r3,-1", 5, k64, -1},
        {0x0C630010, 0, "(invalid) 0x0c630010", "", 6, kI, 0},
        {0x7C642850, 0, "sub", "r3,r5,r4", 6, 0, 0},
        {0x7C642E15, 0, "addo.", "r3,r4,r5", 6, 0, 0},
        {0x7C642E96, 0, "(invalid) 0x7c642e96", "", 6, kI, 0},
        {0x7C6401D4, 0, "addme", "r3,r4", 6, 0, 0},
        {0x7C6429D4, 0, "(invalid) 0x7c6429d4", "", 6, kI, 0},
        {0x7C6429D2, 0, "mulld", "r3,r4,r5", 6, k64, 0},
        {0x7C831E76, 0, "sradi", "r3,r4,35", 6, k64, 0},
        {0x7C830774, 0, "extsb", "r3,r4", 6, 0, 0},
        {0x7C64282E, 0, "lwzx", "r3,r4,r5", 6, 0, 0},
        {0x7C64292D, 0, "stwcx.", "r3,r4,r5", 6, 0, 0},
        {0x7C64292C, 0, "(invalid) 0x7c64292c", "", 6, kI, 0},
        {0x7C242C2F, 0, "lfsx", "f1,r4,r5", 6, 0, 0},
        {0x7C0018AC, 0, "dcbf", "r0,r3", 6, 0, 0},
        {0x7C0004AC, 0, "sync", "", 6, kS, 0},
        {0x7C2004AC, 0, "(invalid) 0x7c2004ac", "", 6, kI, 0},
        {0x7C6FF120, 0, "mtcr", "r3", 6, 0, 0},
        {0x7C680120, 0, "mtcrf", "0x80,r3", 6, 0, 0},
        {0x7C6000A6, 0, "mfmsr", "r3", 6, kS, 0},
        {0x7C6204A6, 0, "mfsr", "r3,2", 6, kS, 0},
        {0x7C0320CE, 0, "lvx", "v0,r3,r4", 3, kV, 0},
        {0x7C0321CE, 0, "stvx", "v0,r3,r4", 4, kV, 0},
        {0x7E0322AC, 0, "dstt", "r3,r4,0", 6, kV, 0},
        {0x7E00066C, 0, "dssall", "", 6, kV, 0},
        {0x7C60066C, 0, "dss", "3", 6, kV, 0},
        {0xFC20069C, 0, "fcfid", "f1,f0", 6, k64, 0},
        {0xFC22182A, 0, "fadd", "f1,f2,f3", 6, 0, 0},
        {0xEC2200F3, 0, "fmuls.", "f1,f2,f3", 6, 0, 0},
        {0xFC2218FA, 0, "fmadd", "f1,f2,f3,f3", 6, 0, 0},
        {0xFC22182C, 0, "(invalid) 0xfc22182c", "", 6, kI, 0},
        {0xFF822000, 0, "fcmpu", "cr7,f2,f4", 6, 0, 0},
        {0x78832980, 0, "rldicl", "r3,r4,5,6", 6, k64, 0},
        {0x78832990, 0, "rldcl", "r3,r4,r5,6", 6, k64, 0},
        {0x788329A4, 0, "(invalid) 0x788329a4", "", 6, kI, 0},
        {0x5483103A, 0, "rlwinm", "r3,r4,2,0,29", 6, 0, 0},
        {0x5C83283F, 0, "rlwnm.", "r3,r4,r5,0,31", 6, 0, 0},
        {0x4CC63182, 0, "crclr", "6,6", 6, 0, 0},
        {0x4C221A02, 0, "crand", "1,2,3", 6, 0, 0},
        {0x4F9C0000, 0, "mcrf", "cr7,cr7", 6, 0, 0},
        {0x4C00012C, 0, "isync", "", 6, 0, 0},
        {0x4C000064, 0, "rfi", "", 6, kS, 0},
        {0x00000000, 0, "(invalid) 0x00000000", "", 6, kI, 0},
        {0x44000002, 0, "sc", "", 6, 0, 0},
        {0x44000000, 0, "(invalid) 0x44000000", "", 6, kI, 0},
        {0x10642E04, 0, "mfvscr", "v3", 6, kV, 0},
        {0x10002E44, 0, "mtvscr", "v5", 6, kV, 0},
        {0x10652E44, 0, "(invalid) 0x10652e44", "", 6, kI, 0},
        {0x10641000, 0, "vaddubm", "v3,v4,v2", 6, kV, 0},
        {0x1064116C, 0, "vsldoi", "v3,v4,v2,5", 6, kV, 0},
        {0x1064112A, 0, "vsel", "v3,v4,v2,v4", 6, kV, 0},
        {0x107F038C, 0, "vspltisw", "v3,-1", 6, kV, 0},
        {0x10641486, 0, "vcmpequw.", "v3,v4,v2", 6, kV, 0},
        {0x10640023, 0, "(invalid) 0x10640023", "", 6, kI, 0},
};

TEST(DecodePowerPC, Table) {
    for (const Case& c : kCases) {
        // Puts the word in hex into a failure message, since the checks below are the same for all
        // rows.
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        const DasmData data = DecodeAt(c.word, c.address);
        EXPECT_STREQ(data.mOperation, c.operation);
        EXPECT_STREQ(data.mOperands, c.operands);
        EXPECT_EQ(data.mInstructionType, c.type);
        EXPECT_EQ(data.mFlags, c.flags);
        EXPECT_EQ(data.mImmediate, c.immediate);
        EXPECT_STREQ(data.mHelp, "");
    }
}

// Eight threads use one decoder object, each with its own DasmData, so the decoder must keep no
// changing state of its own. The texts are compared with each other, not with the table, whose
// correctness is tested above.
TEST(DecodePowerPC, SharedDecoderAcrossThreads) {
    DisassemblerPowerPC shared;
    std::vector<unsigned char> code;
    for (const Case& c : kCases) {
        const auto bytes = BigEndian({c.word});
        code.insert(code.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::string> texts(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop counter is captured by value because it changes while the threads run; the rest
        // is shared by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                DasmData data{};
                std::string text;
                for (const void* p = code.data(); p < code.data() + code.size();) {
                    p = shared.Disassemble(p, code.data() + code.size(), data, 0, 0x1000);
                    text += data.mOperation;
                    text += data.mOperands;
                }
                // Each thread writes its own slot of a vector sized beforehand, so no lock is
                // needed. The slots are read only after the joins.
                texts[t] = text;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& text : texts) EXPECT_EQ(text, texts[0]);
}

}  // namespace
