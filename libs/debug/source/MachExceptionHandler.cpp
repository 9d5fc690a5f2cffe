/*
 * Catches machine faults and C++ exceptions and takes both through the same stages: fill mInfo,
 * notify, report, notify again, then act on the mode. Faults arrive as messages on an exception
 * port, read by a dedicated thread in Serve; thrown exceptions are caught by RunGuarded around a
 * call. mHandlingInProgress admits one exception at a time and so keeps mInfo to a single writer,
 * while mMutex guards the state of the installation. Installing opens the port, registers it and
 * starts the thread; removing stops the thread before it closes the port.
 */
#include <quarn/debug/MachExceptionHandler.h>

#include <quarn/callstack/Callstack.h>
#include <quarn/debug/ExceptionHandler.h>
#include <quarn/stdc/DateTime.h>
#include <quarn/stdc/Printf.h>
#include <quarn/thread/Thread.h>
#include <quarn/thread/ThreadTime.h>
#include <vel/platform/hostinfo/HostInfo.h>
#include <vel/platform/mach/ExceptionPort.h>
#include <vel/platform/mach/MachThread.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace Quarn::Debug {

namespace mach = vel::platform::mach;

namespace {

// The handler constructed last, until it is destroyed. The destructor clears it just when it still
// names that object.
std::atomic<MachExceptionHandler*> gCurrent{nullptr};

// Every dedicated thread gets an alternate signal stack, so that a stack overflow reaches
// the handler.
void GiveThreadAlternateStack() { mach::ensureAlternateSignalStack(); }

// Holds the recursive mutex for a scope.
class Locked {
public:
    // The same thread may lock again while it holds the mutex: SetType does so by calling
    // SetEnabled.
    explicit Locked(Quarn::Thread::Futex& futex) : mFutex(futex) { mFutex.Lock(); }
    ~Locked() { mFutex.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Quarn::Thread::Futex& mFutex;
};

void LocalTimeNow(tm& out) {
    const time_t now = time(nullptr);
    // The _r form fills the caller's struct, not a static buffer that other threads share.
    localtime_r(&now, &out);
}

// The name, up to its end or its array's, cut to capacity - 1 characters and ended; no library
// call, as on a crash path.
void CopyName(char* out, size_t capacity, const char* name, size_t nameSize) {
    size_t i = 0;
    for (; i + 1 < capacity && i < nameSize && name[i] != '\0'; ++i) out[i] = name[i];
    // Written without a test, so the capacity must be at least 1.
    out[i] = '\0';
}

void ThreadName(uint32_t sysThreadId, char* out, size_t capacity) {
    vel::platform::hostinfo::ThreadInfo info;
    // Emptied first: when the thread cannot be read the name stays empty, and the report then
    // prints "(unavailable)".
    out[0] = '\0';
    if (!vel::platform::hostinfo::readThreadInfo(static_cast<pid_t>(sysThreadId), info)) return;
    CopyName(out, capacity, info.name, sizeof info.name);
}

// The Mach exception each signal stands for: its type and its two codes.
void MachCodes(const mach::ExceptionMessage& message, uint64_t& type, uint64_t codes[2]) {
    const siginfo_t& info = message.info;
    codes[0] = 0;
    codes[1] = 0;
    switch (message.signal) {
    case SIGSEGV:
    case SIGBUS:
        type = MachExceptionHandler::kExcBadAccess;
        // Tested first, because on x86-64 Linux a general protection fault comes as SIGSEGV with
        // this code and no usable address. Reading through a null pointer gives SEGV_MAPERR
        // instead, so the codes are 1 and 0.
        if (info.si_code == SI_KERNEL) codes[0] = 13;                                     // EXC_I386_GPFLT
        else if (message.signal == SIGSEGV && info.si_code == SEGV_MAPERR) codes[0] = 1;  // KERN_INVALID_ADDRESS
        else codes[0] = 2;                                                                // KERN_PROTECTION_FAILURE
        codes[1] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.si_addr));
        break;
    case SIGILL:
        type = MachExceptionHandler::kExcBadInstruction;
        codes[0] = 1;  // EXC_I386_INVOP
        break;
    case SIGFPE:
        type = MachExceptionHandler::kExcArithmetic;
        // An integer division by zero gives 1, which ExceptionCodeText turns into "EXC_I386_DIV".
        // Floating-point causes share the 8.
        if (info.si_code == FPE_INTDIV) codes[0] = 1;
        else if (info.si_code == FPE_INTOVF) codes[0] = 2;
        else codes[0] = 8;  // EXC_I386_SSEEXTERR
        break;
    // Other signals count as a crash and keep both codes at 0.
    default: type = MachExceptionHandler::kExcCrash; break;
    }
}

}  // namespace

MachExceptionHandler::MachExceptionHandler(ExceptionHandler* owner) : mpOwner(owner) {
    mInfo.Clear();
    gCurrent.store(this);
    // Stored as kTypeMachExceptions. Catching starts with SetEnabled, not here.
    SetType(4);
}

MachExceptionHandler::~MachExceptionHandler() {
    SetEnabled(false, kCallerOwner);
    {
        Locked lock(mMutex);
        // During a handling SetEnabled just notes the wish, so the port or the thread may still be
        // there and has to be released here.
        if (mPortOpen || mThreadCreated) Remove();
        mInstalled = false;
    }
    MachExceptionHandler* self = this;
    gCurrent.compare_exchange_strong(self, nullptr);
}

MachExceptionHandler* MachExceptionHandler::GetCurrent() { return gCurrent.load(); }

bool MachExceptionHandler::SetType(int type) {
    Locked lock(mMutex);
    // Types 2 and 4 are the same thing here and are stored as one value, so the switch in
    // SetEnabled needs a single case.
    const int stored = (type == 2 || type == 4) ? kTypeMachExceptions : type;
    if (!mInstalled) {
        mType = stored;
        return true;
    }
    if (type == mType) return false;
    // The type changes while nothing is installed, because SetEnabled chooses by mType how to
    // remove: the old type must undo its own installation first.
    SetEnabled(false, kCallerOwner);
    // Still installed means that the removal was postponed by a handling in progress; the type
    // then stays.
    if (mInstalled) return false;
    mType = stored;
    SetEnabled(true, kCallerOwner);
    return true;
}

int MachExceptionHandler::GetType() {
    Locked lock(mMutex);
    return mType;
}

// Three callers share this: the owner, and Serve at the start and at the end of a handling.
// mDesired holds what the owner wants, mInstalled what is in place now.
bool MachExceptionHandler::SetEnabled(bool enable, int caller) {
    Locked lock(mMutex);
    if (caller == kCallerHandlingEnds) {
        // The owner withdrew during the handling: the port is not registered again, and Serve sees
        // mDesired and leaves.
        if (mDesired != enable) return true;
    } else if (caller == kCallerHandlingBegins) {
        // Assumes that catching goes on after the handling. An owner call made meanwhile can
        // overwrite this, and the end of the handling reads it.
        mDesired = true;
    } else if (mHandlingInProgress.load() != 0) {
        // The wish takes effect when the handling ends.
        mDesired = enable;
        return true;
    } else {
        mDesired = enable;
    }
    switch (mType) {
    case kTypeMachExceptions:
        // Just the owner's calls install or remove in full. A call for a state that is already in
        // place succeeds without doing anything.
        if (caller == kCallerOwner) {
            if (enable && !mInstalled) {
                mInstalled = Install();
                return mInstalled;
            }
            if (!enable && mInstalled) {
                Remove();
                mInstalled = false;
            }
            return true;
        }
        if (caller == kCallerHandlingBegins) {
            // A fault during the handling, on any thread, goes to the previous handlers.
            mach::restoreExceptionHandlers();
            mInstalled = false;
        } else {
            // The port is still open and its thread still running, so registering again is enough.
            mach::registerExceptionPort();
            mInstalled = true;
        }
        return true;
    // Nothing to install: RunGuarded reads mInstalled to decide whether to catch.
    case kTypeThrownExceptions: mInstalled = enable; return true;
    case kTypeNone:
        if (!enable) {
            mInstalled = false;
            return true;
        }
        // This type has nothing to switch on, so enabling reports the state as it is.
        return mInstalled;
    default: return false;
    }
}

bool MachExceptionHandler::IsEnabled() {
    Locked lock(mMutex);
    return mInstalled;
}

void MachExceptionHandler::SetMode(int mode, int exitCode) {
    // Atomics, because the serving thread reads the mode and the exit code without taking the
    // mutex.
    mMode.store(mode);
    mExitCode.store(exitCode);
}

int MachExceptionHandler::GetMode(int* exitCode) {
    if (exitCode != nullptr) *exitCode = mExitCode.load();
    return mMode.load();
}

// Called with mMutex held. Each step that fails calls Remove, which undoes what the earlier steps
// did, so a failure leaves no open port behind.
bool MachExceptionHandler::Install() {
    if (!mPortOpen) {
        mach::SavedExceptionHandlers saved;
        if (!mach::openExceptionPort(saved)) {
            Remove();
            return false;
        }
        mPortOpen = true;
    }
    if (!mach::registerExceptionPort()) {
        Remove();
        return false;
    }
    mach::ensureAlternateSignalStack();
    // The call above covers the current thread; the hook covers threads that start later.
    Quarn::Thread::SetThreadStartHook(&GiveThreadAlternateStack);
    // A thread that left Serve by itself after a withdrawal is finished but not joined. It has to
    // be joined before mThread is overwritten, or its resources would be lost.
    if (mThreadCreated && mThreadDone.load()) {
        pthread_join(mThread, nullptr);
        mThreadCreated = false;
    }
    if (!mThreadCreated) {
        // Both flags are set before the thread is created, since it reads mKeepRunning at once and
        // sets mThreadDone when it leaves.
        mKeepRunning.store(true);
        mThreadDone.store(false);
        if (pthread_create(&mThread, nullptr, &MachExceptionHandler::ThreadMain, this) != 0) {
            Remove();
            return false;
        }
        mThreadCreated = true;
    }
    return true;
}

// Called with mMutex held, and fit for a half-done installation: the port and the thread are each
// tested on their own.
void MachExceptionHandler::Remove() {
    if (mPortOpen) {
        if (mThreadCreated && mach::sendExceptionPortStop()) {
            // Waits at most two seconds. The serving thread may need the mutex held here and then
            // cannot confirm, so the deadline is what ends the wait.
            const uint64_t deadline = Quarn::StdC::GetTimeNanoseconds() + 2000000000ull;
            while (!mThreadDone.load() && Quarn::StdC::GetTimeNanoseconds() < deadline)
                Quarn::Thread::ThreadSleep(Quarn::Thread::ThreadTime(0, 50000000));
        }
        // The previous handlers come back before the port closes, so that no fault is sent to a
        // closed port in between.
        mach::restoreExceptionHandlers();
        mach::closeExceptionPort();
        mPortOpen = false;
    }
    if (mThreadCreated) {
        mKeepRunning.store(false);
        // A thread that did not confirm the stop may be waiting for this mutex: joining it here
        // would never end.
        if (pthread_equal(mThread, pthread_self()) || !mThreadDone.load()) pthread_detach(mThread);
        else pthread_join(mThread, nullptr);
        // Makes the next Install start a new thread.
        mThreadCreated = false;
    }
}

void* MachExceptionHandler::ThreadMain(void* self) {
    static_cast<MachExceptionHandler*>(self)->Serve();
    return nullptr;
}

// Loop of the dedicated thread: receive a message, claim the handling, run it, reply. It ends on a
// stop message, a closed port, mKeepRunning being cleared, or a withdrawal by the owner.
void MachExceptionHandler::Serve() {
    mRunning.store(true);
    while (mKeepRunning.load()) {
        mach::ExceptionMessage message;
        const mach::ReceiveResult received = mach::receiveExceptionMessage(message);
        if (received == mach::ReceiveResult::kStop) break;
        if (received == mach::ReceiveResult::kError) {
            // An error on an open port is taken as passing and the wait starts again; on a closed
            // port it would repeat forever.
            if (!mach::exceptionPortIsOpen()) break;
            continue;
        }
        int32_t expected = 0;
        // The claim is an exchange from 0 to 1, shared with SimulateException and HandleThrown, so
        // that two exceptions cannot fill mInfo at the same time.
        if (!mHandlingInProgress.compare_exchange_strong(expected, 1)) {
            // A simulated or thrown exception is being handled: this one is not.
            mach::replyToExceptionMessage(mach::ExceptionReply::kDecline);
            continue;
        }
        SetEnabled(false, kCallerHandlingBegins);
        const int reply = HandleException(message);
        // Done before the claim is released: until then an owner's SetEnabled merely notes its
        // wish and cannot install or remove in the middle of this.
        SetEnabled(true, kCallerHandlingEnds);
        mHandlingInProgress.store(0);
        mach::replyToExceptionMessage(static_cast<mach::ExceptionReply>(reply));
        Locked lock(mMutex);
        // True after an owner's disable during the handling, and after a handling in default mode,
        // which withdraws by itself.
        if (!mDesired) {
            // Withdrawn for good: release the port (what waits in it is declined) and leave.
            mach::closeExceptionPort();
            mPortOpen = false;
            mInstalled = false;
            break;
        }
    }
    mRunning.store(false);
    // Set last, when the mutex is free again: whoever sees it may join the thread without a long
    // wait.
    mThreadDone.store(true);
}

int MachExceptionHandler::HandleException(const mach::ExceptionMessage& message) {
    const greg_t* r = message.registers;
    // Thread data comes from the message, since this code runs on the serving thread and not on
    // the one that faulted.
    mInfo.mThread = message.thread;
    mInfo.mSysThreadId = static_cast<uint32_t>(message.threadId);
    ThreadName(mInfo.mSysThreadId, mInfo.mThreadName, sizeof mInfo.mThreadName);
    LocalTimeNow(mInfo.mTime);

    RegisterContext& c = mInfo.mContext;
    std::memset(&c, 0, sizeof c);
    c.ContextFlags = ~0u;
    // One register slot packs the selectors, 16 bits each: cs lowest, then gs, then fs. A value of
    // 0x33 gives SegCs 0x33 and 0 for the other two.
    const auto csgsfs = static_cast<uint64_t>(r[REG_CSGSFS]);
    c.SegCs = static_cast<uint16_t>(csgsfs);
    c.SegGs = static_cast<uint16_t>(csgsfs >> 16);
    c.SegFs = static_cast<uint16_t>(csgsfs >> 32);
    c.EFlags = static_cast<uint32_t>(r[REG_EFL]);
    c.Rax = static_cast<uint64_t>(r[REG_RAX]);
    c.Rbx = static_cast<uint64_t>(r[REG_RBX]);
    c.Rcx = static_cast<uint64_t>(r[REG_RCX]);
    c.Rdx = static_cast<uint64_t>(r[REG_RDX]);
    c.Rsi = static_cast<uint64_t>(r[REG_RSI]);
    c.Rdi = static_cast<uint64_t>(r[REG_RDI]);
    c.Rsp = static_cast<uint64_t>(r[REG_RSP]);
    c.Rbp = static_cast<uint64_t>(r[REG_RBP]);
    c.R8 = static_cast<uint64_t>(r[REG_R8]);
    c.R9 = static_cast<uint64_t>(r[REG_R9]);
    c.R10 = static_cast<uint64_t>(r[REG_R10]);
    c.R11 = static_cast<uint64_t>(r[REG_R11]);
    c.R12 = static_cast<uint64_t>(r[REG_R12]);
    c.R13 = static_cast<uint64_t>(r[REG_R13]);
    c.R14 = static_cast<uint64_t>(r[REG_R14]);
    c.R15 = static_cast<uint64_t>(r[REG_R15]);
    c.Rip = static_cast<uint64_t>(r[REG_RIP]);

    // The low 16 bits are the processor's trap number: 14 is read as "page fault" by
    // CpuExceptionText.
    mInfo.mCpuExceptionId = static_cast<uint32_t>(static_cast<uint64_t>(r[REG_TRAPNO]) & 0xFFFF);
    mInfo.mCpuExceptionInfo = static_cast<uint32_t>(r[REG_ERR]);
    const bool accessFault = message.signal == SIGSEGV || message.signal == SIGBUS;
    // For other signals si_addr is not the address of a failed memory access, so 0 is stored.
    mInfo.mFaultAddress = accessFault ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.info.si_addr)) : 0;
    mInfo.mExceptionAddress = c.Rip;

    Quarn::Callstack::CallstackContext walk{};
    // Starts the walk from the registers of the faulting thread; without it the walk would show
    // the serving thread's own stack.
    Quarn::Callstack::GetCallstackContextFromRegisters(walk, c);
    mInfo.mCallstackCount = Quarn::Callstack::GetCallstack(mInfo.mCallstack, ExceptionInfo::kCallstackCapacity, &walk);

    uint64_t codes[2];
    MachCodes(message, mInfo.mType, codes);
    mInfo.mCodes[0] = codes[0];
    mInfo.mCodes[1] = codes[1];
    mInfo.mCodeCount = 2;
    FormatDescription();

    // Comes after the record is complete, because the clients and the report writer read it from
    // here on.
    RunStages();

    switch (mMode.load()) {
    case kModeForward: return static_cast<int>(mach::ExceptionReply::kForward);
    // Does not return, so the next case is not reached from here.
    case kModeExit: ExitProcess();
    // One exception is enough in this mode. As the handling is in progress the call just sets
    // mDesired to false, and Serve then closes the port and ends.
    case kModeDefault: SetEnabled(false, kCallerOwner); return static_cast<int>(mach::ExceptionReply::kDecline);
    default: return static_cast<int>(mach::ExceptionReply::kDecline);
    }
}

// Builds the text in three pieces in a stack buffer. Snprintf returns the length it wanted, which
// can exceed the buffer, so each offset is cut to 1023 at most: a wanted 1500 leaves one byte for
// the terminator.
void MachExceptionHandler::FormatDescription() {
    char text[1024];
    int used = Quarn::StdC::Snprintf(text, sizeof text, "Mach exception type: %llu (%s)\r\n",
                                     static_cast<unsigned long long>(mInfo.mType), ExceptionTypeName(mInfo.mType));
    if (used < 0) used = 0;
    const uint64_t code0 = mInfo.mCodeCount > 0 ? mInfo.mCodes[0] : 0;
    const uint64_t code1 = mInfo.mCodeCount > 1 ? mInfo.mCodes[1] : 0;
    const size_t at = static_cast<size_t>(used) < sizeof text ? static_cast<size_t>(used) : sizeof text - 1;
    // The I64 prefix is not standard C, so this call cannot simply be exchanged for std::snprintf.
    int more =
            Quarn::StdC::Snprintf(text + at, sizeof text - at, "Mach exception codes: %I64u (%s), 0x%I64x (%I64u).\r\n",
                                  code0, ExceptionCodeText(mInfo.mType, code0), code1, code1);
    size_t next = at + (more > 0 ? static_cast<size_t>(more) : 0);
    if (next >= sizeof text) next = sizeof text - 1;
    Quarn::StdC::Snprintf(text + next, sizeof text - next,
                          "CPU codes: exception id: %u (%s), exception info: %u, fault memory address: %p",
                          mInfo.mCpuExceptionId, CpuExceptionText(mInfo.mCpuExceptionId), mInfo.mCpuExceptionInfo,
                          reinterpret_cast<void*>(static_cast<uintptr_t>(mInfo.mFaultAddress)));
    mInfo.mDescription.assign(text);
}

const char* MachExceptionHandler::ExceptionTypeName(uint64_t type) {
    static const char* const kNames[] = {
            "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",   "EXC_EMULATION", "EXC_SOFTWARE",
            "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH"};
    // Types start at 1: 1 gives "EXC_BAD_ACCESS" and 10 "EXC_CRASH". Simulated kinds can be any
    // number, so the range is tested.
    return type >= 1 && type <= 10 ? kNames[type - 1] : "EXC_???";
}

const char* MachExceptionHandler::CpuExceptionText(uint32_t id) {
    static const char* const kTexts[] = {"integer divide by zero",
                                         "breakpoint fault",
                                         "non-maskable hardware interrupt",
                                         "int 3 breakpoint",
                                         "overflow",
                                         "bounds check failure",
                                         "invalid instruction",
                                         "coprocessor unavailable",
                                         "exception within exception",
                                         "coprocessor segment overrun",
                                         "invalid task switch",
                                         "segment not present",
                                         "stack exception",
                                         "general protection fault",
                                         "page fault",
                                         "unknown",
                                         "coprocessor error"};
    // The index is the x86 trap number; the table covers 0 to 16.
    return id <= 16 ? kTexts[id] : "unknown";
}

const char* MachExceptionHandler::ExceptionCodeText(uint64_t type, uint64_t code) {
    if (type == kExcBadInstruction && code == 1) return "EXC_I386_INVOP";
    // Code 1 is the first entry and code 8 the last. Codes of a bad access have no entry in this
    // function and read "unknown".
    if (type == kExcArithmetic && code >= 1 && code <= 8) {
        static const char* const kTexts[] = {"EXC_I386_DIV",    "EXC_I386_INTO",     "EXC_I386_NOEXT",
                                             "EXC_I386_EXTOVR", "EXC_I386_EXTERR",   "EXC_I386_EMERR",
                                             "EXC_I386_BOUND",  "EXC_I386_SSEEXTERR"};
        return kTexts[code - 1];
    }
    if (type == kExcBreakpoint && code == 1) return "EXC_I386_SGL";
    if (type == kExcBreakpoint && code == 2) return "EXC_I386_BPT";
    return "unknown";
}

// The caller has claimed the handling and filled mInfo. Clients hear the end event also when no
// report was asked for or its file could not be opened, and in the order of their own end
// priorities.
void MachExceptionHandler::RunStages() {
    mpOwner->NotifyClients(ExceptionHandler::kEventExceptionBegin);
    if (mpOwner->GetAction() & ExceptionHandler::kActionWriteReport) mpOwner->WriteExceptionReport();
    mpOwner->NotifyClients(ExceptionHandler::kEventExceptionEnd);
}

void MachExceptionHandler::ExitProcess() {
    // Not exit(): atexit handlers and static destructors must not run while the crashed
    // process's other threads go on.
    _exit(mExitCode.load());
}

// For simulated and thrown exceptions, which are handled on the thread they happened on;
// HandleException takes these values from the message instead.
void MachExceptionHandler::SetCallingThread() {
    mInfo.mThread = pthread_self();
    mInfo.mSysThreadId = mach::currentThreadPort();
    ThreadName(mInfo.mSysThreadId, mInfo.mThreadName, sizeof mInfo.mThreadName);
    LocalTimeNow(mInfo.mTime);
}

// Kept out of line so that it has a frame of its own, from which the instruction, stack and frame
// pointers are taken.
__attribute__((noinline)) int MachExceptionHandler::SimulateException(int kind) {
    int32_t expected = 0;
    if (!mHandlingInProgress.compare_exchange_strong(expected, 1)) return kBusy;
    RegisterContext& c = mInfo.mContext;
    // The three registers set below are the ones a stack walk needs; the others stay 0.
    std::memset(&c, 0, sizeof c);
    // This call's own frame: it stays live while the report walks from it.
    void* instruction = nullptr;
    void* stack = nullptr;
    Quarn::Callstack::GetInstructionPointer(instruction);
    Quarn::Callstack::GetStackPointer(stack);
    c.Rip = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(instruction));
    c.Rsp = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(stack));
    c.Rbp = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    SetCallingThread();
    mInfo.mType = static_cast<uint64_t>(kind);
    mInfo.mExceptionAddress = c.Rip;
    mInfo.mCpuExceptionId = 0;
    mInfo.mCpuExceptionInfo = 0;
    mInfo.mFaultAddress = 0;
    char text[64];
    Quarn::StdC::Snprintf(text, sizeof text, "Simulated exception %d", kind);
    mInfo.mDescription.assign(text);
    RunStages();
    // Just the exit mode counts here: no real fault needs to be declined or forwarded.
    if (mMode.load() == kModeExit) ExitProcess();
    // Released after the stages, since they read mInfo.
    mHandlingInProgress.store(0);
    return 0;
}

intptr_t MachExceptionHandler::RunGuarded(int kind, void* callable, void* context, bool* exceptionOccurred) {
    auto run = [&]() -> intptr_t {
        // Casts the pointer back to the type it had in ExceptionHandler, as the kind says. The
        // plain function has no result, so 0 is returned for it.
        switch (kind) {
        case kGuardedFunction: reinterpret_cast<void (*)(void*)>(callable)(context); return 0;
        case kGuardedIntFunction: return reinterpret_cast<intptr_t (*)(void*)>(callable)(context);
        default: return static_cast<Quarn::Thread::IRunnable*>(callable)->Run(context);
        }
    };
    bool guarded = false;
    {
        // The state is read once and the lock released before the call, so a long-running callable
        // does not block other threads.
        Locked lock(mMutex);
        guarded = mInstalled && mType == kTypeThrownExceptions;
    }
    bool occurred = false;
    intptr_t result = 0;
    if (!guarded) {
        // Without guarding, an exception passes through to the caller and the lines below are
        // skipped.
        result = run();
    } else {
        try {
            result = run();
        } catch (const std::exception& exception) {
            occurred = true;
            HandleThrown(exception);
        } catch (...) {
            occurred = true;
            // A thrown value that is not a std::exception has no text to record, so a fixed one
            // stands for it.
            HandleThrown(std::runtime_error("generic"));
        }
    }
    mExceptionOccurred = occurred;
    if (exceptionOccurred != nullptr) *exceptionOccurred = occurred;
    return occurred ? 0 : result;
}

void MachExceptionHandler::HandleThrown(const std::exception& exception) {
    int32_t expected = 0;
    // When another exception is being handled, the record and the report are skipped, but the mode
    // below still applies.
    if (mHandlingInProgress.compare_exchange_strong(expected, 1)) {
        // Set here as well, because in forward mode this function leaves by throwing and
        // RunGuarded does not reach its own assignment.
        mExceptionOccurred = true;
        mInfo.mCpuExceptionId = 0;
        mInfo.mCpuExceptionInfo = 0;
        mInfo.mExceptionAddress = 0;
        mInfo.mFaultAddress = 0;
        mInfo.mDescription.assign(exception.what());
        std::memset(&mInfo.mContext, 0, sizeof mInfo.mContext);
        SetCallingThread();
        // The catch has already unwound the stack to RunGuarded, so the frames shown lead to the
        // guarded call and not to the place of the throw.
        mInfo.mCallstackCount =
                Quarn::Callstack::GetCallstack(mInfo.mCallstack, ExceptionInfo::kCallstackCapacity, nullptr);
        RunStages();
        mHandlingInProgress.store(0);
    }
    const int mode = mMode.load();
    // Leaves RunGuarded too, since it is thrown inside a catch block. The caller gets a plain
    // std::exception, not the original object.
    if (mode == kModeForward) throw std::exception();
    if (mode == kModeExit) ExitProcess();
}

// Copies as many frames as fit and returns that number: 20 recorded with a capacity of 8 give 8.
size_t MachExceptionHandler::GetCallstack(void** addresses, size_t capacity) const {
    size_t count = mInfo.mCallstackCount < capacity ? static_cast<size_t>(mInfo.mCallstackCount) : capacity;
    for (size_t i = 0; i < count; ++i) addresses[i] = mInfo.mCallstack[i];
    return count;
}

bool MachExceptionHandler::FindThreadName(uint32_t sysThreadId, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = '\0';
    constexpr size_t kMaxThreads = 32;
    Quarn::Thread::ThreadEnumData threads[kMaxThreads];
    const size_t count = Quarn::Thread::EnumerateThreads(threads, kMaxThreads);
    bool found = false;
    // The count is tested against the array size as well, so a larger total than 32 cannot lead
    // past the end.
    for (size_t i = 0; i < count && i < kMaxThreads && !found; ++i) {
        const Quarn::Thread::QuarnThreadDynamicData* data = threads[i].mpThreadDynamicData;
        // An entry may come without thread data and is then passed over. Just the first 32 threads
        // are searched, so a missing name does not prove that the thread is gone.
        if (data != nullptr && data->mSysThreadId.load() == sysThreadId) {
            CopyName(out, capacity, data->mName, sizeof data->mName);
            found = true;
        }
    }
    return found;
}

void ExceptionInfo::Clear() {
    mTime = tm{};
    for (void*& address : mCallstack) address = nullptr;
    mCallstackCount = 0;
    mThread = pthread_t{};
    mSysThreadId = 0;
    mThreadName[0] = '\0';
    mExceptionAddress = 0;
    mFaultAddress = 0;
    std::memset(&mContext, 0, sizeof mContext);
    mDescription.clear();
    mCpuExceptionId = 0;
    mCpuExceptionInfo = 0;
    for (uint64_t& code : mCodes) code = 0;
    mCodeCount = 0;
    mType = 0;
}

bool IsDebuggerPresent() { return vel::platform::hostinfo::isDebuggerPresent(); }

}  // namespace Quarn::Debug
