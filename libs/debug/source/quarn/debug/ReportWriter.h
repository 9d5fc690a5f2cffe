/*
 * Produces the crash report through one stdio stream that stays open between calls, so the order
 * matters: open the report, begin it, write each section between its begin and end, end the
 * report, then close it. The faulting thread and its call stack are handed over beforehand and
 * kept in members for the sections that need them. The stream, the format buffer and the scratch
 * buffer are shared by the whole object, which is why two threads must not use it together. A
 * separate open, read and close sequence gives a finished report back.
 */
#pragma once
// The exception report as a text file: sections, the text primitives they are made of, and the
// process and host queries behind each section. Every operation is virtual, so a program can
// replace single sections. One thread at a time.
#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/callstack/Callstack.h>
#include <quarn/debug/ExceptionInfo.h>

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace Quarn::Callstack {
// A declaration is enough because the cache is passed only by pointer here.
class AddressRepCache;
}

namespace Quarn::Debug {

class ReportWriter {
public:
    // Indexes into mOptions, not bits: they are passed one at a time to GetOption and SetOption
    // and must not be combined with or. With kOptionCount at 4 the array has the slots 0 to 3,
    // each starting at 0.
    enum Option : int {
        kOptionReportProcessList = 1,   // write the process list
        kOptionReportComputerName = 2,  // write the computer name
    };
    static constexpr int kOptionCount = 4;
    static constexpr size_t kReportPathCapacity = 256;
    static constexpr size_t kFormatBufferSize = 1024;
    static constexpr size_t kScratchBufferSize = 512;
    // Twice the 24 addresses an ExceptionInfo can hold, so a full recorded stack fits with room to
    // spare.
    static constexpr size_t kCallstackCapacity = 48;

    explicit ReportWriter(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    virtual ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    virtual Quarn::Allocator::ICoreAllocator* GetAllocator();
    virtual void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);
    virtual int GetOption(int index);
    virtual void SetOption(int index, int value);
    // The writer's members hold both ids as values. They let the thread list mark the faulting
    // thread and tell it from the others.
    virtual void SetExceptionThread(const pthread_t* thread, const uint32_t* sysThreadId);
    virtual void SetExceptionCallstack(void* const* addresses, size_t count);
    virtual size_t GetFileNameExtension(char* out, size_t capacity);
    virtual bool OpenReport(const char* path);
    virtual bool CloseReport();
    virtual bool BeginReport(const char* title);
    virtual bool EndReport();
    virtual bool BeginSection(const char* name);
    virtual bool EndSection(const char* name);
    virtual bool WriteText(const char* text, bool lineEnd);
    virtual bool WriteFormatted(const char* format, ...);  // the runtime's formatter: I64 too
    virtual bool WriteKeyValue(const char* key, const char* value);
    virtual bool WriteKeyValueFormatted(const char* key, const char* format, ...);
    virtual bool WriteNewLine();
    virtual bool Flush();
    virtual bool Write(const void* data, size_t length);  // (size_t)-1: up to the terminator
    virtual int64_t GetPosition();
    virtual bool SetPosition(int64_t offset);
    virtual bool OpenReportForReading();
    virtual int64_t Read(void* buffer, size_t length);
    virtual bool CloseReportForReading();
    virtual size_t FormatTime(char* out, size_t capacity, const tm* time);
    virtual size_t FormatDate(char* out, size_t capacity, const tm* time, bool fourDigitYear);
    virtual size_t GetComputerName(char* out, size_t capacity);
    virtual size_t GetModuleNameForAddress(const void* address, char* out, size_t capacity, int* a, int* b);
    virtual bool FormatAddress(const void* address, char* out, size_t capacity);
    virtual size_t GetAdditionalInfo(char* out);
    virtual bool WriteSystemInfo();
    virtual bool WriteApplicationInfo();
    virtual bool WriteOpenFileList();
    virtual bool WriteThreadList();
    virtual bool WriteProcessList();
    // A subclass that overrides only one of the two WriteMemory forms hides the other for calls
    // through the subclass type, unless it adds a using-declaration.
    virtual bool WriteMemory(const void* address, size_t length, const void* marked);
    virtual bool WriteMemory(const void* address, size_t length, const void* marked, const char* prefix);
    virtual bool WriteStackMemory(const void* address, size_t length);
    virtual bool WriteModuleList();
    virtual bool WriteRegisters(const RegisterContext* context);
    virtual bool WriteRegisterMemory(const RegisterContext* context);
    virtual bool WriteThreadCallstack(pthread_t thread, uint32_t sysThreadId, bool isCallingThread,
                                      Quarn::Callstack::AddressRepCache* cache);
    // This form and the two below differ in their starting point: a register record, a call stack
    // context, or a finished address list that needs no walk.
    virtual bool WriteCallstack(const RegisterContext* context, int repFlags, bool flag,
                                Quarn::Callstack::AddressRepCache* cache);
    virtual bool WriteCallstackFromContext(const Quarn::Callstack::CallstackContext& context, int repFlags, bool flag,
                                           Quarn::Callstack::AddressRepCache* cache);
    virtual bool WriteCallstackAddresses(void* const* addresses, size_t count, int repFlags, bool flag,
                                         Quarn::Callstack::AddressRepCache* cache);

protected:
    // A variadic function cannot pass its "..." on to another one, so the shared formatting takes
    // a va_list instead.
    bool WriteFormattedV(const char* format, va_list arguments);
    // The keys, the prefixes and RegisterValue share one index from 0 to 15. Their order has to
    // agree, or a value would appear under another register's name.
    static const char* const kRegisterKeys[16];
    static const char* const kRegisterPrefixes[16];
    static uint64_t RegisterValue(const RegisterContext& context, int index);

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    int mOptions[kOptionCount] = {};
    char mReportPath[kReportPathCapacity] = {};
    // Null while no report is open.
    FILE* mpFile = nullptr;
    // Holds at most 1023 characters and the terminator, and is reused, so its text lasts only
    // until the next formatted write.
    char mFormatBuffer[kFormatBufferSize] = {};
    char mScratchBuffer[kScratchBufferSize] = {};
    int mSectionDepth = 0;
    pthread_t mExceptionThread{};
    uint32_t mExceptionSysThreadId = 0;
    void* mExceptionCallstack[kCallstackCapacity] = {};
    // Says how many entries of mExceptionCallstack are valid; 0 until a stack has been handed
    // over.
    size_t mExceptionCallstackCount = 0;
};

}  // namespace Quarn::Debug
