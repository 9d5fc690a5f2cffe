/*
 * Ties the crash settings, the registered clients and the report writing to one embedded platform
 * handler. A program sets name, directory, mode and flags beforehand; when a fault is caught, the
 * platform handler works back through its owner: clients hear the begin event, the report is
 * written, clients hear the end event. The clients sit in two lists under one reader-writer mutex.
 * The report writer and the address cache each exist as an embedded default plus a pointer to the
 * one in use, which a setter can exchange.
 */
#pragma once
// The crash-handling front of the debug library: owns the platform handling, keeps the
// settings that decide what happens when a crash is caught, tells registered clients about each
// stage and writes the exception report through a ReportWriter. It also runs callers'
// functions guarded, so that an escaping exception becomes a handled crash.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/callstack/AddressRepCache.h>
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/debug/ExceptionInfo.h>
#include <quarn/debug/MachExceptionHandler.h>
#include <quarn/debug/ReportWriter.h>
#include <quarn/thread/RWMutex.h>
#include <quarn/thread/Runnable.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <new>

namespace Quarn::Debug {

class ExceptionHandler;

// The client lists store bare pointers to this interface, so a client has to stay alive for as
// long as it is registered.
class ExceptionHandlerClient {
public:
    virtual ~ExceptionHandlerClient() = default;
    // Receives an EventId as a plain int. It can run in the middle of crash handling, so it should
    // do little: a client that faults in the begin stage ends the process before the end stage is
    // reached.
    virtual void Notify(ExceptionHandler* handler, int eventId) = 0;
};

bool IsDebuggerPresent();

class alignas(64) ExceptionHandler {
public:
    enum EventId : int {
        kEventExceptionBegin = 0,
        kEventExceptionEnd = 1,
        kEventEnabled = 2,
        kEventDisabled = 3,
        kEventWriteExtra = 4,
        kEventWriteExtraEnd = 5,
    };
    enum Action : int { kActionWriteReport = 1 };
    // One bit per report section, to be combined with or. Header and call stack alone are 1 | 2 =
    // 3; clearing only the open files from a full set is flags & ~64.
    enum ReportFlag : int {
        kReportFlagHeader = 1 << 0,
        kReportFlagCallstack = 1 << 1,
        kReportFlagRegisters = 1 << 2,
        kReportFlagModules = 1 << 3,
        kReportFlagExtra = 1 << 4,
        kReportFlagRegisterMemory = 1 << 5,
        kReportFlagOpenFiles = 1 << 6,
        kReportFlagProcessList = 1 << 7,
    };
    enum ReportFile : int { kReportFileText = 1, kReportFileDump = 2 };
    // Counts array elements, terminator included, not bytes: the char16_t arrays of this size take
    // 2048 bytes, the char path 1024.
    static constexpr size_t kPathCapacity = 1024;
    static constexpr size_t kPrefixCapacity = 64;
    static constexpr const char* kCallstackVersion = "2.09.06";
    static constexpr const char* kExceptionHandlerVersion = "1.20.04";

    explicit ExceptionHandler(bool enableReportAction);
    virtual ~ExceptionHandler();
    ExceptionHandler(const ExceptionHandler&) = delete;
    ExceptionHandler& operator=(const ExceptionHandler&) = delete;

    virtual bool IsInitialized();
    virtual Quarn::Allocator::ICoreAllocator* GetAllocator();
    virtual void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);
    virtual bool SetType(int type);
    virtual bool Enable(bool enable);
    virtual bool IsEnabled();
    virtual void SetBuildInfo(const char* text);
    virtual const char* GetBuildInfo();
    virtual void SetMode(int mode, int exitCode);
    virtual int GetMode(int* exitCode);
    virtual void SetExitOnException(bool exit);
    virtual bool GetExitOnException();
    // wchar_t is a type of its own even where it is as wide as char32_t, as on Linux, so an L""
    // literal needs its own overload.
    virtual void SetName(const char* name);
    virtual void SetName(const char16_t* name);
    virtual void SetName(const char32_t* name);
    virtual void SetName(const wchar_t* name);
    virtual void SetReportDirectory(const char* directory);
    virtual void SetReportDirectory(const char16_t* directory);
    virtual void SetReportDirectory(const char32_t* directory);
    virtual void SetReportDirectory(const wchar_t* directory);
    virtual const char16_t* GetReportDirectory();
    virtual size_t GetReportPath(char* out, size_t capacity, int kind);
    virtual size_t BuildReportPath(char* out, size_t capacity, int kind);
    virtual bool DeleteReportFiles(int which);
    virtual ReportWriter* GetReportWriter();
    virtual void SetReportWriter(ReportWriter* writer);
    virtual Quarn::Callstack::AddressRepCache* GetAddressRepCache();
    virtual void SetAddressRepCache(Quarn::Callstack::AddressRepCache* cache);
    // The callable's type picks the overload. MachExceptionHandler::RunGuarded takes the same
    // three forms as a GuardedKind of 0, 1 or 2 and an untyped pointer, so kind and pointer must
    // be passed on as a matching pair.
    virtual bool RunGuarded(void (*function)(void*), void* context);
    virtual intptr_t RunGuarded(intptr_t (*function)(void*), void* context);
    virtual intptr_t RunGuarded(Quarn::Thread::IRunnable* runnable, void* context);
    virtual ExceptionInfo* GetExceptionInfo();
    virtual void SetAction(int bits);
    virtual int GetAction();
    virtual void SetFlags(int flags);
    virtual int GetFlags();
    virtual int GetCallstackRepFlags();
    virtual void SetCallstackRepFlags(int flags);
    virtual int GetReservedValue();
    virtual void SetReservedValue(int value);
    virtual bool OpenDumpFile();
    virtual int64_t ReadDumpFile(void* buffer, size_t length);
    virtual void CloseDumpFile();
    // The platform handler answers a simulation with kBusy, -1, while another handling runs, since
    // both would fill the same exception record.
    virtual int SimulateExceptionHandling(int kind);
    virtual void WriteExceptionReport();
    virtual void RegisterClient(ExceptionHandlerClient* client, bool add, uint64_t priorities);
    virtual void NotifyClients(int eventId);

    // The platform handler's copies.
    size_t GetExceptionCallstack(void** addresses, size_t capacity);
    const RegisterContext* GetExceptionContext();
    void GetExceptionThread(uint32_t* sysThreadId, char* name, size_t nameCapacity, pthread_t* thread);

    // Creating and destroying the platform handler on request; destroying is refused during a
    // guarded call.
    bool CreatePlatformHandler();
    bool DestroyPlatformHandler();

    static ExceptionHandler* GetCurrent();
    static void SetCurrent(ExceptionHandler* handler);

    // Plain operator new need not honour the class's 64-byte alignment, so the aligned form is
    // called here. The delete below has to pass the same alignment, because a block must be
    // released through the form that matches its allocation.
    static void* operator new(size_t size) { return ::operator new(size, std::align_val_t(64)); }
    static void operator delete(void* block) { ::operator delete(block, std::align_val_t(64)); }

private:
    struct ClientEntry {
        ExceptionHandlerClient* client;
        int32_t priority;
    };
    using ClientList = Quarn::Callstack::Vector<ClientEntry>;

    // Static and handed the list, so the same code serves both client lists. It cannot reach
    // mClientMutex from here, so the caller has to hold it.
    static void Insert(ClientList& list, ExceptionHandlerClient* client, int32_t priority);
    static void Erase(ClientList& list, ExceptionHandlerClient* client);
    void WriteHeader();

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    // Null while no platform handler exists.
    MachExceptionHandler* mpPlatform = nullptr;
    // Raw room for one MachExceptionHandler, sized and aligned so that it can be built in place
    // without the heap. No constructor or destructor runs for plain bytes, so creating and
    // destroying the handler are explicit steps.
    alignas(MachExceptionHandler) unsigned char mPlatformStorage[sizeof(MachExceptionHandler)];
    ReportWriter mDefaultWriter;
    // Has no initializer here, nor do mpAllocator and mpCache, so the constructor must set all
    // three.
    ReportWriter* mpWriter;
    // All bits set, so kActionWriteReport starts on: ~0 & 1 is 1. mFlags starts the same way, with
    // every ReportFlag on.
    int mAction = ~0;
    int mFlags = ~0;
    Quarn::Callstack::AddressRepCache mDefaultCache;
    Quarn::Callstack::AddressRepCache* mpCache;
    int mCallstackRepFlags = 11;
    char mPathSpaceReplacement = ' ';
    int mReservedValue = 0;
    // Atomic because one thread may be inside a guarded call while another asks for the platform
    // handler's destruction.
    std::atomic<bool> mInGuardedCall{false};
    ClientList mClients;     // guarded by mClientMutex; every event but kEventExceptionEnd
    // An entry carries a single priority, so a separate list lets a client take another place in
    // the end stage than in the earlier ones.
    ClientList mEndClients;  // guarded by mClientMutex; kEventExceptionEnd
    Quarn::Callstack::FixedString mBuildInfo;
    char16_t mReportName[kPathCapacity] = {};
    char16_t mReportDirectory[kPathCapacity] = {};
    char mNamePrefix[kPrefixCapacity] = {};
    char mReportPath[kPathCapacity] = {};
    FILE* mpDumpFile = nullptr;
    Quarn::Thread::RWMutex mClientMutex;
};

}  // namespace Quarn::Debug
