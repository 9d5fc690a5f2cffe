// Call sites, tracers and the library's process-wide state.
//
// A call site (TraceHelper) sends its messages to one process-wide tracer: the plain Tracer,
// which prints to standard output and raises alerts, or a Server (Server.h). Every live call site
// is registered with the call-site table, through which a change of tracer reaches it.
#pragma once

#include <quarn/thread/Mutex.h>
#include <quarn/trace/TraceObject.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Quarn::Trace {

enum Level : int32_t {
    kLevelAll = 1,
    kLevelMin = 2,
    kLevelDebug = 25,
    kLevelInfo = 50,
    kLevelWarn = 100,
    kLevelError = 150,
    kLevelFatal = 200,
    kLevelMax = 250,
    kLevelNone = 251,
};

// Messages of at least this level get the location line from the simple formatter and the
// plain tracer.
constexpr int32_t kLocationLevel = kLevelWarn;

// The keyword's value, whole text, case ignored below 256; 0 when no keyword matches.
int32_t ParseLevel(const wchar_t* text);
// "Debug", "Info", "Warn", "Error" or "Fatal".
const char* GetLevelName(int32_t level);

// Alert answers: bit 0 asks to break into the debugger, bit 1 to ignore the call site from now on.
enum : int32_t { kAlertContinue = 0, kAlertBreak = 1, kAlertIgnore = 2 };

struct TraceLocation {
    const char* mpFile = nullptr;
    int32_t mnLine = 0;
    const char* mpFunction = nullptr;
};

class ITracer;

class TraceHelper {
public:
    enum TraceHelperType : uint32_t { kTypeAssert = 0, kTypeVerify = 1, kTypeTrace = 2, kTypeFail = 3 };
    enum OutputFlags : uint32_t { kOutputLog = 1, kOutputAlert = 2 };

    // Registers with the call-site table; born disabled when the library is shut down or no
    // table can be made.
    TraceHelper(uint32_t type, const char* groupName, int32_t level, const TraceLocation& location);
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;
    virtual ~TraceHelper();

    // Makes the cached filter answer stale.
    virtual void SetTracer(ITracer* tracer);
    virtual uint32_t GetType() const { return mnType; }
    virtual uint32_t GetOutputFlags() const { return mnOutputFlags; }
    virtual int32_t GetLevel() const { return mnLevel; }
    virtual const char* GetGroupName() const { return mpGroupName; }
    virtual const TraceLocation* GetLocation() const { return &mLocation; }
    virtual void SetEnabled(bool enabled) { mbEnabled.store(enabled, std::memory_order_relaxed); }

    void SetGroupAndLevel(const char* groupName, int32_t level);
    bool GetEnabled() const { return mbEnabled.load(std::memory_order_relaxed); }
    ITracer* GetTracer() const { return mpTracer.load(std::memory_order_acquire); }
    // Whether the cached filter answer is current.
    bool IsDecided() const { return mbDecided.load(std::memory_order_relaxed); }

    // Asks the tracer's IsFiltered once until the answer goes stale.
    bool IsTracing();
    // The alert answer; an answer with kAlertIgnore disables this call site. What kAlertBreak
    // does is the caller's choice.
    int32_t Trace(const char* text);
    int32_t TraceFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int32_t TraceFormattedV(const char* format, va_list arguments);

private:
    int32_t Answer(int32_t answer);

    // Plain fields in the original; atomics here so that tracing threads and a tracer change
    // on another thread do not race.
    std::atomic<bool> mbEnabled{true};
    std::atomic<bool> mbFiltered{true};
    std::atomic<bool> mbDecided{false};
    uint32_t mnType;
    uint32_t mnOutputFlags;
    int32_t mnLevel;
    const char* mpGroupName;
    TraceLocation mLocation;
    std::atomic<ITracer*> mpTracer{nullptr};
};

// One message on its way through a server's reporters; lives for one call.
class LogRecord {
public:
    LogRecord(int32_t sequence, TraceHelper* helper, const char* text)
        : mnSequence(sequence),
          mpHelper(helper),
          mpText(text),
          mpLevelName(Trace::GetLevelName(helper ? helper->GetLevel() : 0)) {}
    virtual ~LogRecord() = default;

    virtual int32_t GetSequenceNumber() const { return mnSequence; }
    virtual const char* GetLevelName() const { return mpLevelName; }
    virtual const char* GetText() const { return mpText; }
    TraceHelper* GetHelper() const { return mpHelper; }

private:
    int32_t mnSequence;
    TraceHelper* mpHelper;
    const char* mpText;
    const char* mpLevelName;
};

class ITracer : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDTracer;
    virtual int32_t Trace(TraceHelper* helper, const char* text) = 0;
    virtual int32_t TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) = 0;
    // True when no destination wants messages of that call site.
    virtual bool IsFiltered(const TraceHelper* helper) = 0;
    virtual void SetAutoFlush(bool autoFlush) = 0;
    virtual bool GetAutoFlush() const = 0;
};

class ITraceHelperTable : public IUnknown32 {
public:
    static constexpr uint32_t kIID = kIIDTraceHelperTable;
    virtual void RefreshHelpers() = 0;
    virtual void SetTracer(ITracer* tracer) = 0;
    virtual void SetAllHelpersEnabled(bool enabled) = 0;
    virtual void AddHelper(TraceHelper* helper) = 0;
    virtual void RemoveHelper(TraceHelper* helper) = 0;
    // From the library allocator; null when it does not deliver.
    virtual TraceHelper* CreateHelper(uint32_t type, const char* groupName, int32_t level,
                                      const TraceLocation& location) = 0;
};

// Prints to standard output and raises alerts through the alert callback.
class Tracer : public ITracer, public ZoneObject {
public:
    static constexpr size_t kBufferSize = 2048;

    Tracer() = default;

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override;
    void* AsInterface(uint32_t id) override;

    int32_t Trace(TraceHelper* helper, const char* text) override;
    // A message longer than the buffer is cut to its first 2047 characters.
    int32_t TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) override;
    bool IsFiltered(const TraceHelper*) override { return false; }
    void SetAutoFlush(bool autoFlush) override { mbAutoFlush.store(autoFlush, std::memory_order_relaxed); }
    bool GetAutoFlush() const override { return mbAutoFlush.load(std::memory_order_relaxed); }

    virtual void Destroy() { delete this; }

private:
    char mBuffer[kBufferSize] = {};  // guarded by mMutex
    bool mbBusy = false;             // guarded by mMutex
    std::atomic<bool> mbAutoFlush{false};
    std::atomic<int32_t> mnRefCount{0};
    Thread::Mutex mMutex;
};

class TraceHelperTable : public ITraceHelperTable, public ZoneObject {
public:
    explicit TraceHelperTable(ICoreAllocator* allocator = nullptr);
    // Same descriptors, no tracer.
    TraceHelperTable(const TraceHelperTable& other);
    TraceHelperTable& operator=(const TraceHelperTable&) = delete;

    int32_t AddRef() override { return mnRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Release() override;
    void* AsInterface(uint32_t id) override;

    void RefreshHelpers() override;
    void SetTracer(ITracer* tracer) override;
    void SetAllHelpersEnabled(bool enabled) override;
    void AddHelper(TraceHelper* helper) override;
    void RemoveHelper(TraceHelper* helper) override;
    TraceHelper* CreateHelper(uint32_t type, const char* groupName, int32_t level,
                              const TraceLocation& location) override;

    size_t GetHelperCount() const;

private:
    ITracer* mpTracer = nullptr;         // guarded by mMutex
    std::vector<TraceHelper*> mHelpers;  // guarded by mMutex
    ICoreAllocator* mpAllocator;
    std::atomic<int32_t> mnRefCount{0};
    mutable Thread::Mutex mMutex;
};

// Descriptors made on demand for call sites that have none of their own, one per file and line.
class TraceHelperCache {
public:
    explicit TraceHelperCache(ICoreAllocator* allocator = nullptr);
    ~TraceHelperCache();
    TraceHelperCache(const TraceHelperCache&) = delete;
    TraceHelperCache& operator=(const TraceHelperCache&) = delete;

    // Destroys every cached descriptor and disables the cache for good.
    void Clear();
    // Null once cleared, after shut-down, or when no descriptor can be made.
    TraceHelper* GetHelper(uint32_t type, const char* groupName, int32_t level, const TraceLocation& location);
    void SetAllocator(ICoreAllocator* allocator) { mpAllocator = allocator; }
    ICoreAllocator* GetAllocator() const { return mpAllocator; }

private:
    struct Key {
        const char* mpFile;
        int32_t mnLine;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const;
    };

    Thread::Mutex mMutex;
    std::unordered_map<Key, TraceHelper*, KeyHash, KeyEqual> mHelpers;  // guarded by mMutex
    ICoreAllocator* mpAllocator;
    bool mbEnabled = true;  // guarded by mMutex
};

// Process-wide state. GetTracer makes the plain tracer when none is set; both getters answer
// null after Shutdown, which nothing undoes.
ITracer* GetTracer();
void SetTracer(ITracer* tracer);
ITraceHelperTable* GetTraceHelperTable();
void SetTraceHelperTable(ITraceHelperTable* table);
void Shutdown();
bool IsShutDown();

void SetTracingEnabled(bool enabled);
bool GetTracingEnabled();

using AlertCallback = int32_t (*)(const char* title, const char* message, void* context);
void SetAlertCallback(AlertCallback callback, void* context);
AlertCallback GetAlertCallback(void** context);
// Without a system alert dialog the default alert, in dialog mode 1, writes title and message to
// standard error; it answers kAlertBreak in every mode.
AlertCallback GetDefaultAlertCallback(void** context);
void SetAlertDialogMode(int32_t mode);
bool IsAlertDialogMode();

// Whether a tracer (debugger, strace) is attached to this process.
bool IsDebuggerAttached();

}  // namespace Quarn::Trace
