#include <quarn/dasm/Dasm.h>
#include <quarn/stdc/Printf.h>

#include <cstddef>

namespace Quarn::Dasm {
namespace {

using StdC::Snprintf;

const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

size_t Available(const void* pBegin, const void* pEnd) {
    return pBegin < pEnd ? static_cast<size_t>(Bytes(pEnd) - Bytes(pBegin)) : 0;
}

void ClearResult(DasmData& data) {
    data.mOperation[0] = 0;
    data.mOperands[0] = 0;
    data.mHelp[0] = 0;
    data.mInstructionType = kInstructionNone;
    data.mFlags = 0;
    data.mImmediate = 0;
}

enum class AddressStyle { Wide, Narrow, Low32 };

// Steps shared by every processor once the bytes are known to suffice.
void SetAddress(DasmData& data, const void* pBegin, uint32_t optionFlags, uint64_t displayAddress, CPUType cpu,
                AddressStyle style) {
    data.mOptionFlags |= optionFlags;
    data.mCPUType = cpu;
    if (data.mStartAddress == 0) data.mStartAddress = displayAddress;
    data.mAddress = displayAddress != 0 ? displayAddress : reinterpret_cast<uintptr_t>(pBegin);
    const bool wide = (data.mAddress >> 32) != 0;
    if (style == AddressStyle::Low32 || !wide) {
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
    if (Available(pBegin, pEnd) < 4) {
        data.mFlags = kDasmFlagInvalid;
        return pEnd;
    }
    SetAddress(data, pBegin, optionFlags, displayAddress, kCPUTypePowerPC, AddressStyle::Wide);
    const unsigned char* p = Bytes(pBegin);
    const uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    DecodePowerPC(word, data);
    Snprintf(data.mBytesText, sizeof data.mBytesText, "%08x", word);
    return p + 4;
}

// The ARM and Thumb decoders are not part of this library yet: after the
// common steps every call reports an invalid instruction and ends the run.
const void* DisassemblerARM::Disassemble(const void* pBegin, const void* pEnd, DasmData& data, uint32_t optionFlags,
                                         uint64_t displayAddress) {
    ClearResult(data);
    SetAddress(data, pBegin, optionFlags, displayAddress, kCPUTypeARM, AddressStyle::Narrow);
    data.mFlags = kDasmFlagInvalid;
    return pEnd;
}

CPUType GuessCPUType(const void* pBegin, const void* pEnd) {
    if (!(pBegin < pEnd)) return kCPUTypeNone;
    const void* limit = Available(pBegin, pEnd) > 2048 ? Bytes(pBegin) + 2048 : pEnd;

    DisassemblerPowerPC powerPC;
    DasmData data{};
    unsigned steps = 0;
    unsigned valid = 0;
    for (const void* p = pBegin; p < limit; ++steps) {
        p = powerPC.Disassemble(p, limit, data, 0, 0);
        if ((data.mFlags & kDasmFlagInvalid) == 0) ++valid;
    }
    float ratio = static_cast<float>(valid) / static_cast<float>(steps);
    CPUType result = kCPUTypePowerPC;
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
