#pragma once
// Tables and formatters shared by the ARM-state and Thumb decoders.
#include "RecordText.h"

#include <cstddef>
#include <cstdint>

namespace Quarn::Dasm::Arm {

extern const char* const kRegisterNames[16];

constexpr uint32_t kConditionAlways = 14;

// Suffix and explanation of a condition index; both empty for 14 and 15.
const char* ConditionSuffix(uint32_t condition);
const char* ConditionHelp(uint32_t condition);

// Barrier option names and descriptions: "<invalid>" and empty for the
// options that have none.
const char* BarrierName(uint32_t option);
const char* BarrierHelp(uint32_t option);

inline uint32_t Bits(uint32_t w, int high, int low) { return (w >> low) & ((1u << (high - low + 1)) - 1); }
inline bool Bit(uint32_t w, int n) { return ((w >> n) & 1) != 0; }

// Writes a hint's mnemonic and explanation with the condition's suffix and
// explanation; leaves the record's texts alone for a value without a hint.
void DecodeHint(DasmData& data, uint32_t condition, uint32_t hint);

struct ShiftOperand {
    uint32_t type = 0;    // 0 lsl, 1 lsr, 2 asr, 3 ror (rrx when amount 1 from imm5 0)
    uint32_t amount = 0;  // 0 means the register is not shifted
    bool rrx = false;
    char text[16] = {};         // "lsl #2"
    char description[32] = {};  // "r2 shifted left by 2]"
};

// The immediate shift of word: type at bits typeLow+1:typeLow, the amount at
// bits amountLow+4:amountLow, the shifted register at bits registerLow+3:registerLow.
ShiftOperand FormatShiftOperand(uint32_t word, int typeLow = 5, int amountLow = 7, int registerLow = 0);

// "[r1 + (r2 shifted left by 2)]" for a shifted register offset, cut at 31 characters.
void FormatShiftAddress(const ShiftOperand& shift, const char* base, const char* sign, const char* offset,
                        char (&buffer)[32]);

// The word of a register-shifted operand ("lsl") and its explanation ("shift left").
const char* RegisterShiftWord(uint32_t type);
const char* RegisterShiftHelp(uint32_t type);

// "{ r4, r5, lr }" from the set bits first..last of mask, names counted from
// r0 at bit first; extra (may be null) comes last.
void FormatRegisterList(uint32_t mask, int first, int last, const char* extra, char* buffer, size_t size);

// True when text holds "invalid" in any letter case.
bool SaysInvalid(const char* text);

}  // namespace Quarn::Dasm::Arm
