#pragma once
// Where a thread is: the return addresses of its active calls, found by
// walking the chain of frame records (frame pointers only, no unwind tables),
// and the library allocator of the call-stack library.
#include <quarn/allocator/ICoreAllocator.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Callstack {

// The starting point of a walk. Zero-fill one built by hand.
struct CallstackContext {
    uint64_t mStackBase;    // highest address of the thread's stack; 0 when unknown
    uint64_t mStackLimit;   // lowest address of the thread's stack; 0 when unknown
    uint32_t mThreadFlags;  // bit 0: the walk is bounded by mStackLimit..mStackBase
    uint64_t mIP;           // first address of the call stack
    uint64_t mSP;           // not read by a walk
    uint64_t mFP;           // innermost frame record
};

// A kernel thread id (gettid), the thread port of this platform.
using ThreadPort = uint32_t;

// Writes at most capacity - 1 return addresses, innermost first, and a null
// entry after them; returns the number of addresses. Without a context it walks
// the calling thread from this call's own frame record, so the first address
// is the return address into the caller. capacity must be at least 1.
//
// Takes no lock and allocates nothing. A record inside the known stack of the
// thread (the context's bounds; without a context the calling thread's stack
// as the thread library recorded it) is read directly, any other through
// process_vm_readv, so a corrupt chain ends the walk instead of faulting.
size_t GetCallstack(void* addresses[], size_t capacity, const CallstackContext* context);

// Walks from the context's mFP while every frame lies strictly inside the
// calling thread's own stack; at most capacity addresses, no null entry, mIP
// not stored.
size_t GetCallstackWithinThreadStack(void* addresses[], size_t capacity, const CallstackContext& context);

// Fills the context of a thread of this process. A null handle, 0x7FFFFFFF or
// the caller's own handle mean the calling thread (its mIP is the return
// address of this call and its mFP this call's frame record). Another thread is
// suspended for the moment its registers are read and resumed before the call
// returns; false when it cannot be (then mIP, mSP and mFP are 0). Stack bounds
// come from the thread library's records; mThreadFlags is always 0.
bool GetCallstackContext(CallstackContext& context, pthread_t thread);
bool GetCallstackContextFromMachThread(CallstackContext& context, ThreadPort thread);

// Copies Rip, Rsp and Rbp of the exception handler's register record
// (Quarn::Debug::RegisterContext) to mIP, mSP and mFP; the rest stays.
template <typename Registers>
void GetCallstackContextFromRegisters(CallstackContext& context, const Registers& registers) {
    context.mIP = static_cast<uint64_t>(registers.Rip);
    context.mSP = static_cast<uint64_t>(registers.Rsp);
    context.mFP = static_cast<uint64_t>(registers.Rbp);
}

// The caller's stack pointer as it was at the call: just above the pushed
// return address.
void GetStackPointer(void*& stackPointer);
// The return address of the call, an address inside the caller.
void GetInstructionPointer(void*& instructionPointer);

// The allocator of every object of the library; on first use the process
// default allocator, kept from then on.
Quarn::Allocator::ICoreAllocator* GetAllocator();
void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);

// Load address of the image that contains the address (dladdr); 0 for a null
// address or one in no image.
uint64_t GetModuleBaseAddress(const void* address);

// Path of the image that contains the address, cut to fit the buffer and
// always terminated; an unknown or null address gives "". Returns the length of
// the whole path, which is capacity or more when it was cut.
size_t GetModuleFileName(const void* address, char* buffer, size_t capacity);

}  // namespace Quarn::Callstack
