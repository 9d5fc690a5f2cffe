#pragma once
// The record of one handled exception: when, where, which thread, the registers and the text
// that describes it.
#include <quarn/callstack/CallstackAllocator.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace Quarn::Debug {

// Laid out as the x86-64 thread context record of the other platform's headers; only the
// segment registers, flags, the sixteen general registers and Rip are filled or read.
struct alignas(16) RegisterContext {
    uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    uint32_t ContextFlags;
    uint32_t MxCsr;
    uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    uint32_t EFlags;
    uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
    uint64_t Rip;
    uint8_t FltSave[512];
    uint8_t VectorRegister[26 * 16];
    uint64_t VectorControl;
    uint64_t DebugControl, LastBranchToRip, LastBranchFromRip, LastExceptionToRip, LastExceptionFromRip;
};
static_assert(sizeof(RegisterContext) == 1232);
static_assert(offsetof(RegisterContext, Rax) == 0x78 && offsetof(RegisterContext, Rip) == 0xF8);

struct ExceptionInfo {
    static constexpr size_t kCallstackCapacity = 24;
    static constexpr size_t kThreadNameCapacity = 24;
    static constexpr size_t kCodeCapacity = 4;

    ExceptionInfo() = default;
    // Back to the empty record.
    void Clear();

    tm mTime{};  // local time when handling began
    void* mCallstack[kCallstackCapacity]{};
    uint64_t mCallstackCount = 0;
    pthread_t mThread{};
    uint32_t mSysThreadId = 0;
    char mThreadName[kThreadNameCapacity]{};
    uint64_t mExceptionAddress = 0;  // the instruction
    uint64_t mFaultAddress = 0;      // the memory of an access fault, else 0
    RegisterContext mContext{};
    Quarn::Callstack::FixedString mDescription;
    uint32_t mCpuExceptionId = 0;    // the processor's trap number
    uint32_t mCpuExceptionInfo = 0;  // its error code
    uint64_t mCodes[kCodeCapacity]{};
    uint32_t mCodeCount = 0;
    uint64_t mType = 0;  // the Mach exception type, or the simulated kind
};

}  // namespace Quarn::Debug
