/*
 * Steps through code for several processors: each Disassemble call fills a DasmData record for the
 * bytes at pBegin and returns where the next call should begin. PowerPC and ARM pass the assembled
 * word or halfwords to a decoder, while the x86 version only marks the block invalid. For ARM the
 * same record should be passed from call to call, since it carries the option flags and the
 * constants noted by earlier loads. GuessCPUType runs the PowerPC disassembler over the start of a
 * block and judges by the share of valid results.
 */
#include <quarn/dasm/Dasm.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>

#include <cstddef>

namespace Quarn::Dasm {
namespace {

using StdC::Snprintf;

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

// An empty or reversed range counts as 0 bytes, so the subtraction cannot wrap to a huge size.
size_t Available(const void* pBegin, const void* pEnd) {
    return pBegin < pEnd ? static_cast<size_t>(Bytes(pEnd) - Bytes(pBegin)) : 0;
}

// Clears what belongs to one instruction. The option flags, start address and literal ranges stay,
// because they carry over between calls.
void ClearResult(DasmData& data) {
    data.mOperation[0] = 0;
    data.mOperands[0] = 0;
    data.mHelp[0] = 0;
    data.mInstructionType = kInstructionNone;
    data.mFlags = 0;
    data.mImmediate = 0;
}

// Low32 cuts the address to eight digits, so 0x100008000 appears as 00008000. The other two switch
// to sixteen digits once the upper half is non-zero.
enum class AddressStyle { Wide, Narrow, Low32 };

// Steps shared by every processor once the bytes are known to suffice.
void SetAddress(DasmData& data, const void* pBegin, uint32_t optionFlags, uint64_t displayAddress, CPUType cpu,
                AddressStyle style) {
    // Options accumulate in the record: one passed once stays on for later calls, even if those
    // pass 0.
    data.mOptionFlags |= optionFlags;
    data.mCPUType = cpu;
    // Keeps the first non-zero display address that was given.
    if (data.mStartAddress == 0) data.mStartAddress = displayAddress;
    // A display address of 0 stands for "use the real address of the bytes".
    data.mAddress = displayAddress != 0 ? displayAddress : reinterpret_cast<uintptr_t>(pBegin);
    const bool wide = (data.mAddress >> 32) != 0;
    if (style == AddressStyle::Narrow && !wide) {
        Snprintf(data.mAddressText, sizeof data.mAddressText, "%08I32x", static_cast<uint32_t>(data.mAddress));
    } else if (style == AddressStyle::Low32 || !wide) {
        Snprintf(data.mAddressText, sizeof data.mAddressText, "%08x", static_cast<uint32_t>(data.mAddress));
    } else if (style == AddressStyle::Wide) {
        Snprintf(data.mAddressText, sizeof data.mAddressText, "%016llx",
                 static_cast<unsigned long long>(data.mAddress));
    } else {
        Snprintf(data.mAddressText, sizeof data.mAddressText, "%016I64x", data.mAddress);
    }
}

}  // namespace

const void* DisassemblerX86::Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags,
                                         uint64_t displayAddress) {
    ClearResult(data);
    if (!(pBegin < pEnd)) {
        data.mFlags = kDasmFlagInvalid;
        return pEnd;
    }
    SetAddress(data, pBegin, optionFlags, displayAddress, kCPUTypeX86, AddressStyle::Low32);
    Snprintf(data.mOperation, sizeof data.mOperation, "%s", "Disassember not available");
    data.mFlags |= kDasmFlagInvalid;
    return pEnd;
}

const void* DisassemblerPowerPC::Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags,
                                             uint64_t displayAddress) {
    ClearResult(data);
    // Returning pEnd for a short rest also ends a caller's loop; one to three trailing bytes cost
    // one invalid step.
    if (Available(pBegin, pEnd) < 4) {
        data.mFlags = kDasmFlagInvalid;
        return pEnd;
    }
    SetAddress(data, pBegin, optionFlags, displayAddress, kCPUTypePowerPC, AddressStyle::Wide);
    const unsigned char* p = Bytes(pBegin);
    // PowerPC words are stored with the highest byte first. Building them bytewise works for any
    // host byte order and alignment.
    const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    DecodePowerPC(word, data);
    Snprintf(data.mBytesText, sizeof data.mBytesText, "%08x", word);
    return p + 4;
}

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t LittleEndian16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A constant that an earlier pc-relative load read lies at the address.
bool InLiteral(const DasmData& data) {
    const uint32_t a = static_cast<uint32_t>(data.mAddress);
    // The second bound keeps the loop inside the array even if the count in the record is too
    // large.
    for (uint32_t i = 0; i < data.mLiteralRangeCount && i < kDasmLiteralRangeCapacity; ++i) {
        const DasmData::LiteralRange& r = data.mLiteralRanges[i];
        if (r.mStart < a + 4 && a < r.mStart + r.mSize) return true;
    }
    return false;
}

// ARM code when at least a quarter of the words carry the "always" condition.
bool LooksLikeARM(const unsigned char* p, size_t available) {
    const size_t window = available < 256 ? available : 256;
    const size_t words = window / 4;
    size_t always = 0;
    for (size_t i = 0; i < words; ++i) {
        if ((LittleEndian32(p + 4 * i) >> 28) == 0xE) ++always;
    }
    // A full window of 64 words needs 16 matches. Below four words the threshold would be 0 and
    // anything would pass, so the caller asks for more than 16 bytes.
    return always >= words / 4;
}

// A new function begins: the constants of the previous one are forgotten.
void ResetAtFunctionStart(DasmData& data) {
    // Works on the printed text, so a change to how a decoder spells these operands also changes
    // when the constants are forgotten.
    const bool stackAdd = StdC::Strcmp(data.mOperation, "add") == 0 && StdC::StartsWith(data.mOperands, "sp, ");
    const bool push = StdC::Strcmp(data.mOperation, "push") == 0 && StdC::Strstr(data.mOperands, "lr }");
    if (stackAdd || push) data.mLiteralRangeCount = 0;
}

}  // namespace

const void* DisassemblerARM::Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags,
                                         uint64_t displayAddress) {
    ClearResult(data);
    // Comes before the size checks because InLiteral needs the address and the mode choice needs
    // the merged options.
    SetAddress(data, pBegin, optionFlags, displayAddress, kCPUTypeARM, AddressStyle::Narrow);
    const unsigned char* p = Bytes(pBegin);
    const size_t available = Available(pBegin, pEnd);

    if (data.mLiteralRangeCount != 0 && InLiteral(data)) {
        if (available < 4) {
            data.mFlags = kDasmFlagInvalid;
            return pEnd;
        }
        const uint32_t value = LittleEndian32(p);
        Snprintf(data.mOperation, sizeof data.mOperation, "%s", "word");
        // Large values print as signed, so 0xFFFFFFFF appears as -1. Below 0x80000000 the two
        // forms look the same.
        Snprintf(data.mOperands, sizeof data.mOperands, value >= 0x100001 ? "%d" : "%u", value);
        Snprintf(data.mHelp, sizeof data.mHelp, "%s",
                 "This is a numerical const stored in code, used by earlier code.");
        Snprintf(data.mBytesText, sizeof data.mBytesText, "%08x", value);
        ResetAtFunctionStart(data);
        return p + 4;
    }

    bool arm;
    // Thumb wins if both force options are set.
    if (data.mOptionFlags & kDasmOptionForceThumb) {
        arm = false;
    } else if (data.mOptionFlags & kDasmOptionForceARM) {
        arm = true;
    } else {
        arm = available > 16 && LooksLikeARM(p, available);
    }

    const void* next;
    if (arm) {
        if (available < 4) {
            data.mFlags = kDasmFlagInvalid;
            return pEnd;
        }
        const uint32_t word = LittleEndian32(p);
        data.mInstructionType = kInstructionUnknown;
        data.mFlags = kDasmFlagARMState;
        data.mOperation[0] = 0;
        data.mOperands[0] = 0;
        DecodeARM(word, data);
        // DecodeARM reports failure through the text alone, by leaving the operation empty or by
        // writing "invalid" into it.
        if (data.mOperation[0] == 0 || StdC::StrstrNoCase(data.mOperation, "invalid")) {
            data.mInstructionType = kInstructionUnknown;
            data.mFlags |= kDasmFlagInvalid;
            Snprintf(data.mOperation, sizeof data.mOperation, "%s", "<invalid>");
            Snprintf(data.mHelp, sizeof data.mHelp, "%s", "Invalid instruction as of ARM7.");
        }
        Snprintf(data.mBytesText, sizeof data.mBytesText, "%08x", word);
        next = p + 4;
    } else {
        if (available < 2) {
            data.mFlags = kDasmFlagInvalid;
            return pEnd;
        }
        const uint16_t first = LittleEndian16(p);
        uint16_t second = 0;
        // With only two or three bytes left second stays 0, which is harmless for a 16-bit
        // instruction because DecodeThumb does not read it then.
        if (available >= 4) {
            second = LittleEndian16(p + 2);
        } else if ((first >> 13) == 7 && ((first >> 11) & 3) != 0) {
            data.mFlags = kDasmFlagInvalid;  // a 32-bit instruction cut after its first half
            return pEnd;
        }
        const uint32_t length = DecodeThumb(first, second, data);
        if (length == 1) {
            Snprintf(data.mBytesText, sizeof data.mBytesText, "%04x", first);
        } else {
            Snprintf(data.mBytesText, sizeof data.mBytesText, "%04x %04x", first, second);
        }
        // DecodeThumb counts in halfwords, so the step is 2 or 4 bytes.
        next = p + 2 * length;
    }
    ResetAtFunctionStart(data);
    return next;
}

CPUType GuessCPUType(const void* pBegin, const void* pEnd) {
    if (!(pBegin < pEnd)) return kCPUTypeNone;
    // At most the first 2048 bytes are examined, which bounds the work for large blocks.
    const void* limit = Available(pBegin, pEnd) > 2048 ? Bytes(pBegin) + 2048 : pEnd;

    DisassemblerPowerPC powerPC;
    DasmData data{};
    unsigned steps = 0;
    unsigned valid = 0;
    for (const void* p = pBegin; p < limit; ++steps) {
        p = powerPC.Disassemble(p, limit, data, 0, 0);
        if ((data.mFlags & kDasmFlagInvalid) == 0) ++valid;
    }
    // steps is at least 1 here, since an empty range has already returned. Ten bytes make two
    // words and one cut step, so the ratio is at most 2/3.
    float ratio = static_cast<float>(valid) / static_cast<float>(steps);
    CPUType result = kCPUTypePowerPC;
    // At or below 0.4 the PowerPC guess is dropped and its ratio zeroed, so it no longer competes
    // with the next candidate.
    if (!(ratio > 0.4f)) {
        ratio = 0;
        result = kCPUTypeNone;
    }
    if (ratio >= 0.85f) return result;

    // The x86 stand-in takes the block in one step and never decodes it.
    DisassemblerX86 x86;
    DasmData x86Data{};
    x86.Disassemble(pBegin, limit, x86Data, 0, 0);
    const float x86Ratio = (x86Data.mFlags & kDasmFlagInvalid) == 0 ? 1.0f : 0.0f;
    if (x86Ratio > 0.4f && x86Ratio > ratio) result = kCPUTypeX86;
    return result;
}

}  // namespace Quarn::Dasm
