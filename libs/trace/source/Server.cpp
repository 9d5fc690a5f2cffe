#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>
#include <quarn/trace/Server.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <new>

#include "TraceLock.h"

namespace Quarn::Trace {

namespace {

constexpr const char* kFormatBufferName = "QuarnTrace/Server/FormatBuffer";
constexpr int32_t kStackFormatSize = 256;

// The servers whose message this thread is reporting, innermost first.
struct ReportFrame {
    const Server* mpServer;
    ReportFrame* mpOuter;
};
thread_local ReportFrame* tpReportFrames = nullptr;

// The block holds the capacity in its first 32-bit word; the text area follows.
char* AllocateFormatBuffer(ICoreAllocator* allocator, int32_t capacity) {
    void* block = allocator ? allocator->Alloc(size_t(capacity) + 4, kFormatBufferName, 0) : nullptr;
    if (!block) return nullptr;
    *static_cast<int32_t*>(block) = capacity;
    return static_cast<char*>(block) + 4;
}

void FreeFormatBuffer(ICoreAllocator* allocator, char* text) {
    if (text) allocator->Free(text - 4, 0);
}

}  // namespace

// One message's turn: marks this thread as reporting for the server and holds the mutex (report
// under lock) or the report mutex (otherwise) until the message has been delivered. A nested
// message from the reporting thread gets no turn.
class Server::ReportScope {
public:
    explicit ReportScope(Server& server) : mServer(server) {
        for (ReportFrame* frame = tpReportFrames; frame; frame = frame->mpOuter)
            if (frame->mpServer == &server) return;
        mFrame = {&server, tpReportFrames};
        tpReportFrames = &mFrame;
        if (server.mbReportUnderLock) server.mMutex.Lock();
        else server.mReportMutex.lock();
        mbEntered = true;
    }
    ~ReportScope() {
        if (!mbEntered) return;
        if (mServer.mbReportUnderLock) mServer.mMutex.Unlock();
        else mServer.mReportMutex.unlock();
        tpReportFrames = mFrame.mpOuter;
    }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
    explicit operator bool() const { return mbEntered; }

private:
    Server& mServer;
    ReportFrame mFrame{};
    bool mbEntered = false;
};

Server::Server(ICoreAllocator* allocator, bool reportUnderLock)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()), mbReportUnderLock(reportUnderLock) {
    mpFormatBuffer = AllocateFormatBuffer(mpAllocator, kInitialFormatCapacity);
    mnFormatCapacity = mpFormatBuffer ? kInitialFormatCapacity : 0;
    mReporters.reserve(8);
}

Server::Server(const Server& other)
    : IServer(), ITracer(), ZoneObject(), mpAllocator(other.mpAllocator), mbReportUnderLock(other.mbReportUnderLock) {
    mpFormatBuffer = AllocateFormatBuffer(mpAllocator, kInitialFormatCapacity);
    mnFormatCapacity = mpFormatBuffer ? kInitialFormatCapacity : 0;
    mReporters.reserve(8);
    SetDefaultFilter(other.mpDefaultFilter.load());
    SetDefaultFormatter(other.mpDefaultFormatter.load());
}

Server::~Server() {
    FreeFormatBuffer(mpAllocator, mpFormatBuffer);
    RemoveAllReporters();
    SetDefaultFormatter(nullptr);
    SetDefaultFilter(nullptr);
}

void* Server::AsInterface(uint32_t id) {
    if (id == kIIDServer || id == kCIDServer || id == kIIDUnknown32) return static_cast<IServer*>(this);
    if (id == kIIDTracer) return static_cast<ITracer*>(this);
    return nullptr;
}

namespace {
// Adds an object of count 0 and drops the maker's hold again.
template <typename T>
void AddNew(Server& server, T* reporter) {
    if (!reporter) return;
    reporter->AddRef();
    server.AddReporter(reporter, false);
    reporter->Release();
}
}  // namespace

void Server::Init() {
    {
        Internal::MutexGuard lock(mMutex);
        if (!mpDefaultFilter.load())
            SetDefaultFilter(new (mpAllocator, "QuarnTrace/Server/DefaultFilter/LogFilterGroupLevels", 0)
                                     LogFilterGroupLevels("DefaultFilter"));
        if (!mpDefaultFormatter.load())
            SetDefaultFormatter(new (mpAllocator, "QuarnTrace/Server/DefaultFormatter", 0)
                                        LogFormatterSimple("DefaultFormatter"));
        if (mReporters.empty()) {
            AddNew(*this,
                   new (mpAllocator, "QuarnTrace/Server/LogReporterDebugger", 0) LogReporterDebugger("AppDebugger"));
            AddNew(*this, new (mpAllocator, "QuarnTrace/Server/LogReporterDialog", 0)
                                  LogReporterDialog("AppAlertDialog", TraceHelper::kOutputAlert));
        }
    }
    RefreshHelpers();
}

void Server::RefreshHelpers() {
    if (ITraceHelperTable* table = GetTraceHelperTable()) table->RefreshHelpers();
}

void Server::SetAllHelpersEnabled(bool enabled) {
    if (ITraceHelperTable* table = GetTraceHelperTable()) table->SetAllHelpersEnabled(enabled);
}

bool Server::AddReporter(ILogReporter* reporter, bool keepExisting) {
    if (!reporter) return false;
    Internal::MutexGuard lock(mMutex);
    ILogReporter* existing = nullptr;
    GetReporter(reporter->GetName(), &existing, 0);
    if (existing == reporter) {
        existing->Release();
        return true;
    }
    if (existing) {
        if (!keepExisting) RemoveReporter(existing);
        existing->Release();
    }
    ILogFormatter* defaultFormatter = mpDefaultFormatter.load();
    if (!reporter->GetFormatter() && defaultFormatter)
        if (ILogFormatter* copy = defaultFormatter->Clone()) {
            copy->SetName(reporter->GetName());
            reporter->SetFormatter(copy);
        }
    ILogFilter* defaultFilter = mpDefaultFilter.load();
    if (!reporter->GetFilter() && defaultFilter)
        if (ILogFilter* copy = defaultFilter->Clone()) {
            copy->SetName(reporter->GetName());
            reporter->SetFilter(copy);
        }
    try {
        mReporters.push_back(reporter);
    } catch (const std::bad_alloc&) {
        return false;
    }
    reporter->AddRef();
    return true;
}

bool Server::RemoveReporter(ILogReporter* reporter) {
    Internal::MutexGuard lock(mMutex);
    auto it = std::find(mReporters.begin(), mReporters.end(), reporter);
    if (it == mReporters.end() || !reporter) return false;
    mReporters.erase(it);
    reporter->Release();
    return true;
}

void Server::RemoveAllReporters() {
    std::vector<ILogReporter*> old;
    {
        Internal::MutexGuard lock(mMutex);
        old.swap(mReporters);
    }
    ReleaseAll(old);
}

int32_t Server::GetReporters(ILogReporter** reporters, int32_t maxCount) {
    if (!reporters || maxCount <= 0) return 0;
    Internal::MutexGuard lock(mMutex);
    int32_t n = std::min<int32_t>(maxCount, int32_t(mReporters.size()));
    for (int32_t i = 0; i < n; ++i) {
        reporters[i] = mReporters[size_t(i)];
        reporters[i]->AddRef();
    }
    return n;
}

bool Server::GetReporter(const char* name, ILogReporter** reporter, int32_t index) {
    if (reporter) *reporter = nullptr;
    if (!name || !reporter) return false;
    Internal::MutexGuard lock(mMutex);
    int32_t seen = 0;
    for (ILogReporter* candidate : mReporters) {
        if (StdC::Stricmp(candidate->GetName(), name) != 0) continue;
        if (seen++ == index) {
            candidate->AddRef();
            *reporter = candidate;
            return true;
        }
    }
    return false;
}

void Server::ChangeGroup(ILogFilter* filter, const char* groupName, int32_t level) {
    auto* groups = filter ? static_cast<LogFilterGroupLevels*>(filter->AsInterface(kCIDLogFilterGroupLevels)) : nullptr;
    if (!groups) return;
    if (level == 0) groups->RemoveGroup(groupName);
    else groups->SetGroupLevel(groupName, level);
}

bool Server::SetGroupLevel(const char* reporterName, const char* groupName, int32_t level, int32_t index) {
    Internal::MutexGuard lock(mMutex);
    if (reporterName) {
        ILogReporter* reporter = nullptr;
        if (!GetReporter(reporterName, &reporter, index)) return false;
        ChangeGroup(reporter->GetFilter(), groupName, level);
        reporter->Release();
        return true;
    }
    ChangeGroup(mpDefaultFilter.load(), groupName, level);
    for (ILogReporter* reporter : mReporters) ChangeGroup(reporter->GetFilter(), groupName, level);
    return true;
}

void Server::SetDefaultFilter(ILogFilter* filter) {
    if (filter) filter->AddRef();
    if (ILogFilter* old = mpDefaultFilter.exchange(filter)) old->Release();
}

void Server::SetDefaultFormatter(ILogFormatter* formatter) {
    if (formatter) formatter->AddRef();
    if (ILogFormatter* old = mpDefaultFormatter.exchange(formatter)) old->Release();
}

std::vector<ILogReporter*> Server::CopyReporters() {
    Internal::MutexGuard lock(mMutex);
    std::vector<ILogReporter*> copy(mReporters);
    for (ILogReporter* reporter : copy) reporter->AddRef();
    return copy;
}

void Server::ReleaseAll(std::vector<ILogReporter*>& reporters) {
    for (ILogReporter* reporter : reporters) reporter->Release();
    reporters.clear();
}

int32_t Server::Deliver(TraceHelper* helper, const char* text) {
    std::vector<ILogReporter*> reporters;
    int32_t sequence;
    try {
        Internal::MutexGuard lock(mMutex);
        reporters = CopyReporters();
        sequence = mnCounter++;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    // The copy keeps every reporter alive while it reports, even if another thread removes it.
    LogRecord record(sequence, helper, text);
    int32_t result = 0;
    for (ILogReporter* reporter : reporters)
        if (!reporter->IsRecordFiltered(&record)) result |= reporter->Report(&record);
    ReleaseAll(reporters);
    return result;
}

int32_t Server::Trace(TraceHelper* helper, const char* text) {
    if (!text) return 0;
    ReportScope scope(*this);
    if (!scope) return 0;
    return Deliver(helper, text);
}

int32_t Server::TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) {
    if (!format) return 0;
    ReportScope scope(*this);
    if (!scope) return 0;

    char small[kStackFormatSize];
    va_list copy;
    va_copy(copy, arguments);
    int n = StdC::Vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    small[kStackFormatSize - 1] = 0;
    if (n < -1) return 0;
    if (n >= 0 && n < kStackFormatSize) return Deliver(helper, small);

    if (n >= mnFormatCapacity) {
        int64_t capacity = mnFormatCapacity > 0 ? mnFormatCapacity : kInitialFormatCapacity;
        while (capacity <= n) capacity *= 2;
        if (capacity > INT32_MAX - 4) return 0;
        char* larger = AllocateFormatBuffer(mpAllocator, int32_t(capacity));
        if (!larger) return 0;  // the message cannot be formatted
        FreeFormatBuffer(mpAllocator, mpFormatBuffer);
        mpFormatBuffer = larger;
        mnFormatCapacity = int32_t(capacity);
    }
    if (!mpFormatBuffer) return 0;
    va_copy(copy, arguments);
    StdC::Vsnprintf(mpFormatBuffer, size_t(mnFormatCapacity), format, copy);
    va_end(copy);
    mpFormatBuffer[mnFormatCapacity - 1] = 0;
    return Deliver(helper, mpFormatBuffer);
}

bool Server::IsFiltered(const TraceHelper* helper) {
    std::vector<ILogReporter*> reporters;
    try {
        reporters = CopyReporters();
    } catch (const std::bad_alloc&) {
        return true;
    }
    bool filtered = true;
    for (ILogReporter* reporter : reporters)
        if (!reporter->IsFiltered(helper)) {
            filtered = false;
            break;
        }
    ReleaseAll(reporters);
    return filtered;
}

IServer* GetServer() {
    if (IsShutDown()) return nullptr;
    ITracer* tracer = Trace::GetTracer();
    return tracer ? static_cast<IServer*>(tracer->AsInterface(kIIDServer)) : nullptr;
}

void SetServer(IServer* server) { Trace::SetTracer(server ? server->GetTracer() : nullptr); }

}  // namespace Quarn::Trace
