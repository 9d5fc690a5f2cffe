#pragma once
// Where a thread is: the return addresses of its active calls, found by
// walking the chain of frame records (frame pointers only, no unwind tables),
// and the loaded image each address lies in.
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

// Writes at most capacity - 1 return addresses, innermost first, and a null
// entry after them; returns the number of addresses. Without a context it walks
// the calling thread from this call's own frame record, so the first address
// is the return address into the caller. capacity must be at least 1.
size_t GetCallstack(void* addresses[], size_t capacity, const CallstackContext* context);

// Load address of the image that contains the address, or null.
void* GetModuleBaseAddress(const void* address);

// Path of the image that contains the address, cut to fit the buffer; an
// unknown or null address gives "". Returns the length written.
size_t GetModuleFileName(const void* address, char* buffer, size_t size);

}  // namespace Quarn::Callstack
