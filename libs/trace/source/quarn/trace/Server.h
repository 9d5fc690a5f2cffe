// The trace server: hands every message of a call site, as a log record, to its reporters.
#pragma once

#include <quarn/trace/LogReporter.h>

#include <mutex>
#include <vector>

namespace Quarn::Trace {

class IServer : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDServer;
    // The server's tracer view, no reference added.
    virtual ITracer* GetTracer() = 0;
    // Default filter and formatter when missing; "AppDebugger" and "AppAlertDialog" when the
    // list is empty.
    virtual void Init() = 0;
    virtual void RefreshHelpers() = 0;
    virtual void SetAllHelpersEnabled(bool enabled) = 0;
    // Without keepExisting, a reporter of the same name (any case) is replaced. A reporter
    // without a filter or formatter gets a clone of the default one.
    virtual bool AddReporter(ILogReporter* reporter, bool keepExisting) = 0;
    virtual bool RemoveReporter(ILogReporter* reporter) = 0;
    virtual void RemoveAllReporters() = 0;
    // Each stored reporter carries a reference for the caller.
    virtual int32_t GetReporters(ILogReporter** reporters, int32_t maxCount) = 0;
    // The index-th reporter of that name (any case), with a reference; out is null without one.
    virtual bool GetReporter(const char* name, ILogReporter** reporter, int32_t index) = 0;
    // Level 0 removes the group. Without a reporter name: the default filter and every reporter.
    virtual bool SetGroupLevel(const char* reporterName, const char* groupName, int32_t level, int32_t index) = 0;
    virtual void SetDefaultFilter(ILogFilter* filter) = 0;
    virtual void SetDefaultFormatter(ILogFormatter* formatter) = 0;
    virtual int32_t Trace(TraceHelper* helper, const char* text) = 0;
    virtual int32_t TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) = 0;
    virtual bool IsFiltered(const TraceHelper* helper) = 0;
};

// Records are numbered and reported one at a time, in the order they got in. With report under
// lock the server's mutex is held while reporters run; without it the mutex is free meanwhile
// (other server calls go on) and messages of other threads wait their turn. A nested message
// from a reporter on the reporting thread is turned away.
class Server : public IServer, public ITracer, public ZoneObject {
public:
    static constexpr uint32_t kCID = kCIDServer;
    static constexpr int32_t kInitialFormatCapacity = 4096;

    explicit Server(ICoreAllocator* allocator = nullptr, bool reportUnderLock = true);
    // Shares the other's allocator, lock setting, default filter and formatter; no reporters.
    Server(const Server& other);
    // Leaves the target unchanged.
    Server& operator=(const Server&) { return *this; }
    ~Server() override;

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override { return Internal::ReleaseKeepingOne(mnRefCount, this); }
    void* AsInterface(uint32_t id) override;

    ITracer* GetTracer() override { return this; }
    void Init() override;
    void RefreshHelpers() override;
    void SetAllHelpersEnabled(bool enabled) override;
    bool AddReporter(ILogReporter* reporter, bool keepExisting) override;
    bool RemoveReporter(ILogReporter* reporter) override;
    void RemoveAllReporters() override;
    int32_t GetReporters(ILogReporter** reporters, int32_t maxCount) override;
    bool GetReporter(const char* name, ILogReporter** reporter, int32_t index) override;
    bool SetGroupLevel(const char* reporterName, const char* groupName, int32_t level, int32_t index) override;
    void SetDefaultFilter(ILogFilter* filter) override;
    void SetDefaultFormatter(ILogFormatter* formatter) override;
    int32_t Trace(TraceHelper* helper, const char* text) override;
    int32_t TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) override;
    bool IsFiltered(const TraceHelper* helper) override;
    void SetAutoFlush(bool) override {}
    bool GetAutoFlush() const override { return false; }

protected:
    int32_t GetFormatCapacity() const { return mnFormatCapacity; }

private:
    class ReportScope;

    // The caller is inside a ReportScope.
    int32_t Deliver(TraceHelper* helper, const char* text);
    std::vector<ILogReporter*> CopyReporters();
    static void ReleaseAll(std::vector<ILogReporter*>& reporters);
    static void ChangeGroup(ILogFilter* filter, const char* groupName, int32_t level);

    ICoreAllocator* mpAllocator;
    bool mbReportUnderLock;
    char* mpFormatBuffer = nullptr;         // text area; guarded by the report scope
    int32_t mnFormatCapacity = 0;           // guarded by the report scope
    int32_t mnCounter = 0;                  // guarded by mMutex
    std::vector<ILogReporter*> mReporters;  // guarded by mMutex
    std::atomic<ILogFilter*> mpDefaultFilter{nullptr};
    std::atomic<ILogFormatter*> mpDefaultFormatter{nullptr};
    std::atomic<int32_t> mnRefCount{0};
    Thread::Mutex mMutex;
    // Without report under lock: held by the thread whose message is being reported.
    std::mutex mReportMutex;
};

// The process-wide tracer as a server: null until a server is set, and after shut-down.
IServer* GetServer();
void SetServer(IServer* server);

}  // namespace Quarn::Trace
