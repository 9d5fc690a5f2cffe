#pragma once
// One instruction at a time into a caller-owned record: mnemonic, operands,
// a coarse class and flags. The disassembler objects hold no state and may be
// shared between threads; each thread brings its own DasmData.
#include <cstdint>

namespace Quarn::Dasm {

enum CPUType : uint32_t {
    kCPUTypeNone = 0,
    kCPUTypeX86 = 1,
    kCPUTypeARM = 3,
    kCPUTypePowerPC = 4,
};

enum InstructionType : uint32_t {
    kInstructionNone = 0,     // nothing decoded
    kInstructionUnknown = 1,  // invalid or not classified
    kInstructionBranch = 2,
    kInstructionLoad = 3,
    kInstructionStore = 4,
    kInstructionData = 5,   // arithmetic, logic, compare, move, shift
    kInstructionOther = 6,  // system, hints, coprocessor, group names
};

// mFlags. Invalid holds on every processor; the others depend on mCPUType.
constexpr uint32_t kDasmFlagInvalid = 0x01;
constexpr uint32_t kDasmFlagARMState = 0x08;
constexpr uint32_t kDasmFlagThumbState = 0x10;
constexpr uint32_t kDasmFlagPPCUnsigned = 0x04;  // mImmediate is to be read as unsigned
constexpr uint32_t kDasmFlagPPCSupervisor = 0x08;
constexpr uint32_t kDasmFlagPPCAltiVec = 0x10;
constexpr uint32_t kDasmFlagPPC64 = 0x80;

// mOptionFlags.
constexpr uint32_t kDasmOptionReadLiterals = 0x100;
constexpr uint32_t kDasmOptionForceARM = 0x1000;
constexpr uint32_t kDasmOptionForceThumb = 0x2000;

constexpr uint32_t kDasmLiteralRangeCapacity = 6;

// Zero-fill before a run and pass the same record to every call of the run.
struct DasmData {
    uint32_t mOptionFlags;  // ORed in by every call, never reset
    char mAddressText[17];  // 8 or 16 lowercase hex digits
    char mOperation[32];    // mnemonic with its suffixes
    char mOperands[96];     // operands
    char mHelp[256];        // explanation; may be empty
    uint32_t mCPUType;      // CPUType of the disassembler that wrote the record
    uint32_t mInstructionType;
    uint32_t mFlags;
    char mBytesText[20];     // the encoding as hex text
    uint64_t mAddress;       // address the instruction is shown under
    int32_t mImmediate;      // PowerPC: immediate, displacement or branch offset
    uint64_t mStartAddress;  // display address of the first call of the run
    struct LiteralRange {
        uint32_t mStart;
        uint32_t mSize;
    } mLiteralRanges[kDasmLiteralRangeCapacity];  // constants inside code read by earlier loads
    uint32_t mLiteralRangeCount;
};

class Disassembler {
public:
    virtual ~Disassembler() = default;
    // Decodes the instruction at pBegin and returns the address just past it,
    // or pEnd when too few bytes remain (then mFlags is kDasmFlagInvalid).
    // displayAddress 0 shows the instruction under the value of pBegin.
    virtual const void* Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags = 0,
                                    uint64_t displayAddress = 0) = 0;
};

class DisassemblerARM final : public Disassembler {
public:
    const void* Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags = 0,
                            uint64_t displayAddress = 0) override;
};

class DisassemblerPowerPC final : public Disassembler {
public:
    const void* Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags = 0,
                            uint64_t displayAddress = 0) override;
};

// Answers only that disassembly is not available; consumes the whole block.
class DisassemblerX86 final : public Disassembler {
public:
    const void* Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags = 0,
                            uint64_t displayAddress = 0) override;
};

// Fills mOperation, mOperands, mInstructionType, mFlags and mImmediate from one
// PowerPC word (the value, read big-endian from memory); mHelp is not written.
void DecodePowerPC(uint32_t word, DasmData& data);

// Fills mOperation, mOperands, mHelp and mInstructionType from one ARM-state
// word (the value, read little-endian from memory). Expects the texts empty,
// mInstructionType kInstructionUnknown and mFlags kDasmFlagARMState; an empty
// mOperation afterwards means the word is invalid.
void DecodeARM(uint32_t word, DasmData& data);

// Decodes one Thumb instruction from its first halfword and, for a 32-bit one,
// its second; returns the length in halfwords (1 or 2). Marks invalid results
// itself. Reads mAddress and mOptionFlags; pc-relative loads add to the
// literal ranges.
uint32_t DecodeThumb(uint16_t first, uint16_t second, DasmData& data);

// Guesses the processor of a block of code from its first 2048 bytes.
CPUType GuessCPUType(const void* pBegin, const void* pEnd);

}  // namespace Quarn::Dasm
