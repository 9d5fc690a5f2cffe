#pragma once
// The platform part of the exception handler: catches the faults of the exception mask (on
// this platform the signals standing for it, platform/mach) on a thread of its own, fills the
// exception record, runs the owner's stages (clients, report, clients) and then ends the
// process, passes the fault on or declines it, as its mode says. It also runs the handling of
// simulated exceptions and of exceptions thrown out of a guarded call.
#include <quarn/debug/ExceptionInfo.h>
#include <quarn/thread/Futex.h>
#include <quarn/thread/Runnable.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace vel::platform::mach {
struct ExceptionMessage;
}

namespace Quarn::Debug {

class ExceptionHandler;

class MachExceptionHandler {
public:
    enum Type : int { kTypeNone = 0, kTypeThrownExceptions = 1, kTypeMachExceptions = 3 };
    enum Mode : int { kModeExit = 1, kModeForward = 2, kModeDefault = 3 };
    enum Caller : int { kCallerOwner = 0, kCallerHandlingBegins = 1, kCallerHandlingEnds = 2 };
    enum GuardedKind : int { kGuardedFunction = 0, kGuardedIntFunction = 1, kGuardedRunnable = 2 };
    static constexpr uint32_t kExceptionMask = 0x40E;
    static constexpr int kBusy = -1;  // SimulateException while another handling runs

    // Mach exception types of the mask.
    enum : uint64_t {
        kExcBadAccess = 1,
        kExcBadInstruction = 2,
        kExcArithmetic = 3,
        kExcBreakpoint = 6,
        kExcCrash = 10
    };

    explicit MachExceptionHandler(ExceptionHandler* owner);
    ~MachExceptionHandler();
    MachExceptionHandler(const MachExceptionHandler&) = delete;
    MachExceptionHandler& operator=(const MachExceptionHandler&) = delete;

    bool SetType(int type);
    int GetType();
    bool SetEnabled(bool enable, int caller);
    bool IsEnabled();
    void SetMode(int mode, int exitCode);
    int GetMode(int* exitCode);

    intptr_t RunGuarded(int kind, void* callable, void* context, bool* exceptionOccurred);
    int SimulateException(int kind);

    ExceptionInfo& GetExceptionInfo() { return mInfo; }
    const RegisterContext& GetRegisterContext() const { return mInfo.mContext; }
    size_t GetCallstack(void** addresses, size_t capacity) const;
    uint32_t GetSysThreadId() const { return mInfo.mSysThreadId; }
    const char* GetThreadName() const { return mInfo.mThreadName; }
    pthread_t GetThread() const { return mInfo.mThread; }
    const char* GetDescription() const { return mInfo.mDescription.c_str(); }
    bool ExceptionOccurred() const { return mExceptionOccurred; }

    // Handles one fault message on the handler thread; the answer it gives.
    int HandleException(const vel::platform::mach::ExceptionMessage& message);

    // The name of a thread of the thread library (among its first 32) by kernel thread id,
    // terminated; false and empty when none has that id.
    static bool FindThreadName(uint32_t sysThreadId, char* out, size_t capacity);

    // The most recently constructed handler, null after its destruction.
    static MachExceptionHandler* GetCurrent();

    // Texts of the description.
    static const char* ExceptionTypeName(uint64_t type);
    static const char* CpuExceptionText(uint32_t id);
    static const char* ExceptionCodeText(uint64_t type, uint64_t code);
    // The three lines of a caught exception's description.
    void FormatDescription();

private:
    bool Install();
    void Remove();
    void StopThread();
    static void* ThreadMain(void* self);
    void Serve();
    void RunStages();
    [[noreturn]] void ExitProcess();
    void HandleThrown(const std::exception& exception);
    void SetCallingThread();

    ExceptionHandler* mpOwner;
    bool mInstalled = false;  // guarded by mMutex
    bool mDesired = false;    // guarded by mMutex
    Quarn::Thread::Futex mMutex;
    int mType = kTypeMachExceptions;  // guarded by mMutex
    std::atomic<int> mMode{kModeDefault};
    std::atomic<int> mExitCode{-1};
    std::atomic<int32_t> mHandlingInProgress{0};
    std::atomic<bool> mExceptionOccurred{false};  // written by every guarded thread as it ends
    ExceptionInfo mInfo;                          // written by the path holding mHandlingInProgress
    bool mPortOpen = false;                       // guarded by mMutex
    // Handler thread.
    bool mThreadCreated = false;  // guarded by mMutex
    std::atomic<bool> mKeepRunning{true};
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mThreadDone{true};
    pthread_t mThread{};
};

}  // namespace Quarn::Debug
