/*
 * Collects return addresses by following the chain of saved frame pointers, and names the module
 * an address lies in. A walk starts from the current frame or from a CallstackContext, which holds
 * the registers and stack bounds of a thread. Records within known stack bounds are read directly;
 * others are read through the kernel, so a bad pointer ends the walk instead of the process. The
 * chain is complete only where code keeps frame pointers.
 */
#include <quarn/callstack/Callstack.h>

#include <quarn/stdc/String.h>
#include <quarn/thread/ThreadBase.h>
#include <quarn/thread/ThreadDynamicData.h>
#include <vel/platform/dyld/ImageList.h>
#include <vel/platform/mach/MachThread.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Quarn::Callstack {

namespace {

Quarn::Allocator::ICoreAllocator* gpAllocator = nullptr;

// The calling thread's stack, filled on first use and kept for the thread's life.
thread_local uint64_t tStackLimit = 0;
thread_local uint64_t tStackBase = 0;
thread_local bool tStackKnown = false;

void OwnStack(uint64_t& limit, uint64_t& base) {
    if (!tStackKnown) {
        tStackLimit = reinterpret_cast<uint64_t>(Quarn::Thread::GetStackLimit());
        tStackBase = reinterpret_cast<uint64_t>(Quarn::Thread::GetStackBase());
        tStackKnown = true;
    }
    limit = tStackLimit;
    base = tStackBase;
}

// The calling thread's stack as the thread library recorded it when the
// thread started: no query, no lock, no allocation. 0 and 0 without a record.
void RecordedStack(uint64_t& limit, uint64_t& base) {
    limit = 0;
    base = 0;
    if (const Quarn::Thread::QuarnThreadDynamicData* record = Quarn::Thread::GetCurrentThreadDynamicData()) {
        limit = reinterpret_cast<uint64_t>(record->mpStackLimit);
        base = reinterpret_cast<uint64_t>(record->mpStackBase);
    }
}

// Memory a walk may read directly: a thread's stack. Anything else is read
// through the kernel, which reports an unmapped address instead of faulting.
struct Readable {
    uint64_t low = 0;
    uint64_t high = 0;
    pid_t pid = 0;
};

// Missing or reversed bounds leave the range empty, so ReadRecord then takes the kernel's way for
// each record.
Readable MakeReadable(uint64_t limit, uint64_t base) {
    Readable r;
    if (limit != 0 && base > limit) {
        r.low = limit;
        r.high = base;
    }
    return r;
}

// Reads the frame record at frame: the saved frame pointer and the return address.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool ReadRecord(Readable& readable, uint64_t frame,
                                                                               uint64_t& next,
                                                                               uint64_t& returnAddress) {
    // A record is 16 bytes and must fit below high: with high at 0x8000 the last frame read
    // directly is 0x7FF0. The test for 0 comes first because high - 16 would wrap around.
    if (readable.high != 0 && frame >= readable.low && frame <= readable.high - 16) {
        const auto* record = reinterpret_cast<const volatile uint64_t*>(frame);
        next = record[0];
        returnAddress = record[1];
        return true;
    }
    uint64_t record[2];
    iovec local{record, sizeof record};
    iovec remote{reinterpret_cast<void*>(frame), sizeof record};
    // Kept in readable, so one walk asks for the process id once at most.
    if (readable.pid == 0) readable.pid = getpid();
    // A record that could be read just in part counts as unreadable.
    if (process_vm_readv(readable.pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof record)) return false;
    next = record[0];
    returnAddress = record[1];
    return true;
}

size_t Walk(void* addresses[], size_t count, size_t capacity, uint64_t frame, uint64_t lower, uint64_t upper,
            Readable& readable) {
    // One slot stays free for the null that GetCallstack writes: a capacity of 4 gives at most 3
    // addresses. The same limit ends a chain that loops back on itself.
    while (count + 1 < capacity && frame != 0) {
        uint64_t next = 0;
        uint64_t returnAddress = 0;
        if (!ReadRecord(readable, frame, next, returnAddress)) break;
        // Checked before the address is stored, so the outermost record, whose saved frame pointer
        // is 0, is not listed.
        if (next <= lower || next > upper || returnAddress == 0 || next == 0) break;
        addresses[count++] = reinterpret_cast<void*>(returnAddress);
        frame = next;
    }
    return count;
}

// The common part of both context functions.
bool ThreadContext(CallstackContext& context, Quarn::Thread::QuarnThreadDynamicData* record, ThreadPort port, bool self,
                   uint64_t frame, uint64_t returnAddress) {
    context = CallstackContext{};
    // The public function takes its own frame and return address and passes them in; taken here
    // they would describe a deeper call.
    if (self) {
        uint64_t limit = 0;
        uint64_t base = 0;
        OwnStack(limit, base);
        context.mStackBase = base;
        context.mStackLimit = limit;
        context.mIP = returnAddress;
        context.mSP = 0;
        context.mFP = frame;
        return true;
    }
    if (record != nullptr) {
        context.mStackBase = reinterpret_cast<uint64_t>(record->mpStackBase);
        context.mStackLimit = reinterpret_cast<uint64_t>(record->mpStackLimit);
    }
    // The thread stands still from here to resumeThread. Don't allocate or take a lock in between:
    // the suspended thread may hold that lock, and the wait would never end.
    if (!vel::platform::mach::suspendThread(port)) return false;
    vel::platform::mach::ThreadRegisters registers;
    const bool read = vel::platform::mach::getThreadRegisters(port, registers);
    context.mIP = registers.rip;
    context.mSP = registers.rsp;
    context.mFP = registers.rbp;
    vel::platform::mach::resumeThread(port);
    // The context is filled in even if the registers could not be read, so its contents count only
    // if the result is true.
    return read;
}

}  // namespace

// Not inlined, because the walk without a context starts at this function's own frame record.
__attribute__((noinline)) size_t GetCallstack(void* addresses[], size_t capacity, const CallstackContext* context) {
    if (addresses == nullptr || capacity == 0) return 0;
    size_t count = 0;
    uint64_t frame = 0;
    Readable readable;
    if (context != nullptr) {
        // A context without an instruction pointer describes no thread; addresses is left
        // unwritten.
        if (context->mIP == 0) return 0;
        uint64_t lower = 0;
        uint64_t upper = UINT64_MAX;
        // The stack bounds limit the chain just when this flag is set. Otherwise they merely
        // decide which records are read directly.
        if (context->mThreadFlags & 1) {
            lower = context->mStackLimit;
            upper = context->mStackBase;
        }
        // With a capacity of 1 the single slot belongs to the closing null.
        if (capacity > 1) addresses[count++] = reinterpret_cast<void*>(context->mIP);
        readable = MakeReadable(context->mStackLimit, context->mStackBase);
        count = Walk(addresses, count, capacity, context->mFP, lower, upper, readable);
    } else {
        uint64_t limit = 0;
        uint64_t base = 0;
        RecordedStack(limit, base);
        readable = MakeReadable(limit, base);
        // This call's own record: its return address leads into the caller.
        frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
        count = Walk(addresses, count, capacity, frame, 0, UINT64_MAX, readable);
    }
    addresses[count] = nullptr;
    return count;
}

// Meant for a context of the calling thread, whose bounds it uses. Unlike GetCallstack it writes
// no closing null, can fill the whole capacity, and leaves out the context's instruction pointer.
size_t GetCallstackWithinThreadStack(void* addresses[], size_t capacity, const CallstackContext& context) {
    uint64_t limit = 0;
    uint64_t base = 0;
    OwnStack(limit, base);
    if (capacity == 0 || addresses == nullptr) return 0;
    uint64_t frame = context.mFP;
    // A frame outside the calling thread's stack, such as one from another thread, gives 0
    // addresses.
    if (frame == 0 || frame >= base || frame <= limit) return 0;
    Readable readable = MakeReadable(limit, base);
    size_t count = 0;
    for (;;) {
        uint64_t next = 0;
        uint64_t returnAddress = 0;
        if (!ReadRecord(readable, frame, next, returnAddress) || returnAddress == 0) break;
        addresses[count++] = reinterpret_cast<void*>(returnAddress);
        // Checked after the address is stored, so the outermost record is listed here, unlike in
        // Walk.
        if (count == capacity || next == 0 || next >= base || next <= limit) break;
        frame = next;
    }
    return count;
}

__attribute__((noinline)) bool GetCallstackContext(CallstackContext& context, pthread_t thread) {
    const auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    const auto returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    // The values 0 and 0x7FFFFFFF both stand for the calling thread, which must not reach the
    // branch that suspends its target.
    if (thread == 0 || thread == static_cast<pthread_t>(0x7FFFFFFF) || pthread_equal(thread, pthread_self()))
        return ThreadContext(context, nullptr, 0, true, frame, returnAddress);
    return ThreadContext(context, Quarn::Thread::FindThreadDynamicData(thread), Quarn::Thread::GetSysThreadId(thread),
                         false, frame, returnAddress);
}

__attribute__((noinline)) bool GetCallstackContextFromMachThread(CallstackContext& context, ThreadPort thread) {
    const auto frame = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    const auto returnAddress = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    if (thread == vel::platform::mach::currentThreadPort())
        return ThreadContext(context, nullptr, 0, true, frame, returnAddress);
    return ThreadContext(context, Quarn::Thread::FindThreadDynamicData(static_cast<Quarn::Thread::SysThreadId>(thread)),
                         thread, false, frame, returnAddress);
}

__attribute__((noinline)) void GetStackPointer(void*& stackPointer) {
    // Above this call's frame record (saved frame pointer, return address).
    stackPointer = static_cast<char*>(__builtin_frame_address(0)) + 16;
}

// Not inlined, so that the return address lies in the function that asked.
__attribute__((noinline)) void GetInstructionPointer(void*& instructionPointer) {
    instructionPointer = __builtin_return_address(0);
}

Quarn::Allocator::ICoreAllocator* GetAllocator() {
    if (gpAllocator == nullptr) gpAllocator = Quarn::Allocator::GetDefaultAllocator();
    return gpAllocator;
}

// Setting null makes the next GetAllocator call fetch the default allocator again.
void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) { gpAllocator = allocator; }

// Gives 0 for null and for an address that lies in no loaded module.
uint64_t GetModuleBaseAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return 0;
    return reinterpret_cast<uint64_t>(info.dli_fbase);
}

size_t GetModuleFileName(const void* address, char* buffer, size_t capacity) {
    // Emptied first, so a failure leaves an empty string and not old contents.
    if (buffer != nullptr && capacity != 0) buffer[0] = '\0';
    Dl_info info{};
    link_map* map = nullptr;
    if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        info.dli_fname == nullptr)
        return 0;
    // The loader names the main program by its argv[0]; give the resolved path
    // the image list gives it.
    const char* path = info.dli_fname;
    // The loader's link map gives the main program an empty name, which tells it apart from the
    // libraries.
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0')
        path = vel::platform::dyld::mainProgramPath();
    if (path[0] == '\0') return 0;
    // Without a buffer the length alone is returned, not counting the terminator, so a caller must
    // add 1 when it allocates.
    if (buffer == nullptr || capacity == 0) return Quarn::StdC::Strlen(path);
    return Quarn::StdC::Strlcpy(buffer, path, capacity);
}

}  // namespace Quarn::Callstack
