#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/ZoneObject.h>
#include <quarn/stdc/Hash.h>
#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>
#include <quarn/trace/Trace.h>

#include "TraceLock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>

namespace Quarn::Trace {

namespace {

std::atomic<ICoreAllocator*> gAllocator{nullptr};

// Process-wide pointers. gStateMutex only guards the swaps; it is never held while a tracer or
// a table runs, so their own mutexes always come second.
std::mutex gStateMutex;
ITracer* gpTracer = nullptr;                  // guarded by gStateMutex
ICoreAllocator* gpTracerAllocator = nullptr;  // guarded by gStateMutex
ITraceHelperTable* gpTable = nullptr;         // guarded by gStateMutex
ICoreAllocator* gpTableAllocator = nullptr;   // guarded by gStateMutex
std::atomic<bool> gbShutDown{false};
std::atomic<bool> gbTracingEnabled{true};
std::atomic<int32_t> gnAlertDialogMode{1};

int32_t DefaultAlert(const char* title, const char* message, void*) {
    if (gnAlertDialogMode.load(std::memory_order_relaxed) != 1) return kAlertBreak;
    // No system alert dialog here: the alert goes to standard error and answers as a dialog-less
    // mode does.
    std::fprintf(stderr, "%s\n%s", title ? title : "", message ? message : "");
    size_t n = message ? std::strlen(message) : 0;
    if (n == 0 || message[n - 1] != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
    return kAlertBreak;
}

std::mutex gAlertMutex;
AlertCallback gpAlertCallback = DefaultAlert;  // guarded by gAlertMutex
void* gpAlertContext = nullptr;                // guarded by gAlertMutex

int32_t RaiseAlert(const char* title, const char* message) {
    void* context = nullptr;
    AlertCallback callback = GetAlertCallback(&context);
    return callback ? callback(title, message, context) : kAlertContinue;
}

// Releases the tracer and the table when the program ends; call sites destroyed later see the
// library shut down and leave the table alone. Armed when the first of them is stored, that is
// after the allocator they came from, so it runs before that allocator goes away.
void ArmExitRelease() {
    struct ExitRelease {
        ~ExitRelease() { Shutdown(); }
    };
    static ExitRelease sRelease;
}

}  // namespace

// ---- allocator and zone objects

ICoreAllocator* GetAllocator() {
    ICoreAllocator* allocator = gAllocator.load(std::memory_order_acquire);
    if (!allocator) {
        allocator = Allocator::GetDefaultAllocator();
        gAllocator.store(allocator, std::memory_order_release);
    }
    return allocator;
}

void SetAllocator(ICoreAllocator* allocator) { gAllocator.store(allocator, std::memory_order_release); }

namespace {
constexpr const char* kZoneName = "QuarnTrace/ZoneObject";
void* ZoneNew(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) {
    return Allocator::ZoneAllocate(size, allocator ? allocator : GetAllocator(), name, flags);
}
}  // namespace

void* ZoneObject::operator new(size_t size) noexcept { return ZoneNew(size, nullptr, kZoneName, 0); }
void* ZoneObject::operator new(size_t size, ICoreAllocator* allocator) noexcept {
    return ZoneNew(size, allocator, kZoneName, 0);
}
void* ZoneObject::operator new(size_t size, ICoreAllocator* allocator, const char* name, unsigned int flags) noexcept {
    return ZoneNew(size, allocator, name, flags);
}
void* ZoneObject::operator new(size_t size, const char* name, unsigned int flags) noexcept {
    return ZoneNew(size, nullptr, name, flags);
}
void ZoneObject::operator delete(void* object) noexcept { Allocator::ZoneFree(object); }

// ---- levels

namespace {
struct LevelKeyword {
    const wchar_t* mpName;
    int32_t mnLevel;
};
constexpr LevelKeyword kLevelKeywords[] = {
        {L"all", kLevelAll},     {L"min", kLevelMin},   {L"debug", kLevelDebug},
        {L"info", kLevelInfo},   {L"warn", kLevelWarn}, {L"error", kLevelError},
        {L"fatal", kLevelFatal}, {L"max", kLevelMax},   {L"none", kLevelNone},
};
}  // namespace

int32_t ParseLevel(const wchar_t* text) {
    if (!text) return 0;
    for (const LevelKeyword& keyword : kLevelKeywords)
        if (StdC::Stricmp(text, keyword.mpName) == 0) return keyword.mnLevel;
    return 0;
}

const char* GetLevelName(int32_t level) {
    if (level <= kLevelDebug) return "Debug";
    if (level <= kLevelInfo) return "Info";
    if (level <= kLevelWarn) return "Warn";
    if (level <= kLevelError) return "Error";
    return "Fatal";
}

// ---- call sites

TraceHelper::TraceHelper(uint32_t type, const char* groupName, int32_t level, const TraceLocation& location)
    : mnType(type),
      mnOutputFlags(kOutputLog | kOutputAlert),
      mnLevel(level),
      mpGroupName(groupName),
      mLocation(location) {
    const char* defaultGroup = "<Unknown>";
    switch (type) {
    case kTypeAssert:
        defaultGroup = "Assert";
        if (level == 0) mnLevel = kLevelError;
        break;
    case kTypeVerify:
        defaultGroup = "Verify";
        if (level == 0) mnLevel = kLevelError;
        break;
    case kTypeTrace:
        mnOutputFlags = kOutputLog;
        if (level == 0) mnLevel = kLevelDebug;
        break;
    case kTypeFail:
        defaultGroup = "Fail";
        mnLevel = kLevelError;
        break;
    default: mnOutputFlags = kOutputLog; break;
    }
    if (!mpGroupName) mpGroupName = defaultGroup;

    if (ITraceHelperTable* table = GetTraceHelperTable()) {
        table->AddHelper(this);
    } else {
        mbEnabled.store(false, std::memory_order_relaxed);
        mbDecided.store(true, std::memory_order_relaxed);
    }
}

TraceHelper::~TraceHelper() {
    if (IsShutDown()) return;
    if (ITraceHelperTable* table = GetTraceHelperTable()) table->RemoveHelper(this);
}

void TraceHelper::SetTracer(ITracer* tracer) {
    mpTracer.store(tracer, std::memory_order_release);
    mbFiltered.store(true, std::memory_order_relaxed);
    mbDecided.store(false, std::memory_order_release);
}

void TraceHelper::SetGroupAndLevel(const char* groupName, int32_t level) {
    mpGroupName = groupName;
    mnLevel = level;
    mbDecided.store(false, std::memory_order_release);
}

bool TraceHelper::IsTracing() {
    if (!mbDecided.load(std::memory_order_acquire)) {
        ITracer* tracer = mpTracer.load(std::memory_order_acquire);
        bool filtered = !tracer || tracer->IsFiltered(this);
        mbFiltered.store(filtered, std::memory_order_relaxed);
        mbDecided.store(true, std::memory_order_release);
    }
    return GetEnabled() && !mbFiltered.load(std::memory_order_relaxed);
}

int32_t TraceHelper::Answer(int32_t answer) {
    if (answer & kAlertIgnore) SetEnabled(false);
    return answer;
}

int32_t TraceHelper::Trace(const char* text) {
    ITracer* tracer = mpTracer.load(std::memory_order_acquire);
    if (!GetTracingEnabled() || !GetEnabled() || !tracer) return 0;
    return Answer(tracer->Trace(this, text));
}

int32_t TraceHelper::TraceFormatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int32_t answer = TraceFormattedV(format, arguments);
    va_end(arguments);
    return answer;
}

int32_t TraceHelper::TraceFormattedV(const char* format, va_list arguments) {
    ITracer* tracer = mpTracer.load(std::memory_order_acquire);
    if (!GetTracingEnabled() || !GetEnabled() || !tracer) return 0;
    return Answer(tracer->TraceFormatted(this, format, arguments));
}

// ---- plain tracer

int32_t Tracer::Release() {
    int32_t before = mnRefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1) return before - 1;
    mnRefCount.store(1, std::memory_order_relaxed);  // as in ReleaseKeepingOne, through Destroy
    Destroy();
    return 0;
}

void* Tracer::AsInterface(uint32_t id) {
    if (id == kIIDTracer || id == kIIDUnknown32) return static_cast<ITracer*>(this);
    return nullptr;
}

int32_t Tracer::Trace(TraceHelper* helper, const char* text) {
    if (!GetTracingEnabled() || !text || !helper) return 0;
    Internal::MutexGuard lock(mMutex);
    if (mbBusy) return 0;  // a nested call from our own output, an alert callback that traces
    mbBusy = true;
    uint32_t flags = helper->GetOutputFlags();
    int32_t answer = 0;
    if (flags & TraceHelper::kOutputLog) {
        StdC::Printf("%s", text);
        size_t n = std::strlen(text);
        if (n && text[n - 1] != '\n') StdC::Printf("\n");
        if (helper->GetLevel() >= kLocationLevel) {
            const TraceLocation* at = helper->GetLocation();
            StdC::Printf("%s(%d): %s\n", at->mpFile ? at->mpFile : "", at->mnLine,
                         at->mpFunction ? at->mpFunction : "");
        }
        if (GetAutoFlush()) std::fflush(stdout);
    }
    if (flags & TraceHelper::kOutputAlert) answer = RaiseAlert("Alert", text);
    mbBusy = false;
    return answer;
}

int32_t Tracer::TraceFormatted(TraceHelper* helper, const char* format, va_list arguments) {
    if (!GetTracingEnabled() || !format) return 0;
    Internal::MutexGuard lock(mMutex);
    if (mbBusy) return 0;
    // Vsnprintf cuts and terminates a longer text: it arrives as its first 2047 characters.
    if (StdC::Vsnprintf(mBuffer, kBufferSize, format, arguments) < 0) return 0;
    return Trace(helper, mBuffer);
}

// ---- call-site table

TraceHelperTable::TraceHelperTable(ICoreAllocator* allocator)
    : mpAllocator(allocator ? allocator : Trace::GetAllocator()) {}

TraceHelperTable::TraceHelperTable(const TraceHelperTable& other)
    : ITraceHelperTable(), ZoneObject(), mpAllocator(other.mpAllocator) {
    Internal::MutexGuard lock(other.mMutex);
    mHelpers = other.mHelpers;
}

int32_t TraceHelperTable::Release() { return Internal::ReleaseKeepingOne(mnRefCount, this); }

void* TraceHelperTable::AsInterface(uint32_t id) {
    if (id == kIIDTraceHelperTable || id == kIIDUnknown32) return static_cast<ITraceHelperTable*>(this);
    return nullptr;
}

void TraceHelperTable::RefreshHelpers() {
    Internal::MutexGuard lock(mMutex);
    SetTracer(mpTracer);
}

void TraceHelperTable::SetTracer(ITracer* tracer) {
    Internal::MutexGuard lock(mMutex);
    mpTracer = tracer;
    for (TraceHelper* helper : mHelpers) helper->SetTracer(tracer);
}

void TraceHelperTable::SetAllHelpersEnabled(bool enabled) {
    Internal::MutexGuard lock(mMutex);
    for (TraceHelper* helper : mHelpers) helper->SetEnabled(enabled);
}

void TraceHelperTable::AddHelper(TraceHelper* helper) {
    if (!helper) return;
    Internal::MutexGuard lock(mMutex);
    helper->SetTracer(mpTracer);
    if (mHelpers.capacity() == 0) mHelpers.reserve(4096);
    mHelpers.push_back(helper);
}

void TraceHelperTable::RemoveHelper(TraceHelper* helper) {
    if (!helper) return;
    Internal::MutexGuard lock(mMutex);
    helper->SetTracer(nullptr);
    auto it = std::find(mHelpers.begin(), mHelpers.end(), helper);
    if (it != mHelpers.end()) mHelpers.erase(it);
}

TraceHelper* TraceHelperTable::CreateHelper(uint32_t type, const char* groupName, int32_t level,
                                            const TraceLocation& location) {
    ICoreAllocator* allocator = Trace::GetAllocator();
    void* memory = allocator ? allocator->Alloc(sizeof(TraceHelper), "QuarnTrace/TraceHelper", 0) : nullptr;
    if (!memory) return nullptr;
    return new (memory) TraceHelper(type, groupName, level, location);
}

size_t TraceHelperTable::GetHelperCount() const {
    Internal::MutexGuard lock(mMutex);
    return mHelpers.size();
}

// ---- location cache

size_t TraceHelperCache::KeyHash::operator()(const Key& key) const {
    return size_t(StdC::FNV1HashString(key.mpFile ? key.mpFile : "", 0x811C9DC5u) * uint32_t(key.mnLine));
}

bool TraceHelperCache::KeyEqual::operator()(const Key& a, const Key& b) const {
    return a.mnLine == b.mnLine && StdC::Strcmp(a.mpFile ? a.mpFile : "", b.mpFile ? b.mpFile : "") == 0;
}

TraceHelperCache::TraceHelperCache(ICoreAllocator* allocator)
    : mHelpers(1), mpAllocator(allocator ? allocator : Trace::GetAllocator()) {
    mHelpers.max_load_factor(1.0f);
}

TraceHelperCache::~TraceHelperCache() { Clear(); }

void TraceHelperCache::Clear() {
    Internal::MutexGuard lock(mMutex);
    for (auto& [key, helper] : mHelpers) {
        helper->~TraceHelper();
        // CreateHelper took the block from the library allocator.
        if (ICoreAllocator* allocator = Trace::GetAllocator()) allocator->Free(helper, 0);
    }
    mHelpers.clear();
    mbEnabled = false;
}

TraceHelper* TraceHelperCache::GetHelper(uint32_t type, const char* groupName, int32_t level,
                                         const TraceLocation& location) {
    Internal::MutexGuard lock(mMutex);
    if (!mbEnabled) return nullptr;
    Key key{location.mpFile, location.mnLine};
    auto it = mHelpers.find(key);
    if (it != mHelpers.end()) return it->second;
    if (IsShutDown()) return nullptr;
    ITraceHelperTable* table = GetTraceHelperTable();
    TraceHelper* helper = table ? table->CreateHelper(type, groupName, level, location) : nullptr;
    if (!helper) return nullptr;
    // Keyed by the descriptor's own copy of the location.
    mHelpers.emplace(Key{helper->GetLocation()->mpFile, helper->GetLocation()->mnLine}, helper);
    return helper;
}

// ---- process-wide state

bool IsShutDown() { return gbShutDown.load(std::memory_order_acquire); }

ITraceHelperTable* GetTraceHelperTable() {
    if (IsShutDown()) return nullptr;
    std::lock_guard lock(gStateMutex);
    if (!gpTable) {
        TraceHelperTable* table = new (gpTableAllocator ? gpTableAllocator : GetAllocator(),
                                       "QuarnTrace/TraceHelperTable", 0) TraceHelperTable();
        if (!table) return nullptr;
        ArmExitRelease();
        table->AddRef();
        gpTable = table;
        if (gpTracer) table->SetTracer(gpTracer);
    }
    return gpTable;
}

void SetTraceHelperTable(ITraceHelperTable* table) {
    if (table) {
        ArmExitRelease();
        table->AddRef();
    }
    ITraceHelperTable* old;
    {
        std::lock_guard lock(gStateMutex);
        old = gpTable;
        gpTable = table;
    }
    if (old) old->Release();
}

void SetTracer(ITracer* tracer) {
    if (tracer) {
        ArmExitRelease();
        tracer->AddRef();
    }
    ITracer* old;
    {
        std::lock_guard lock(gStateMutex);
        old = gpTracer;
        gpTracer = tracer;
    }
    // Call sites move to the new tracer before the old one can go away.
    if (!IsShutDown())
        if (ITraceHelperTable* table = GetTraceHelperTable()) table->SetTracer(tracer);
    if (old) old->Release();
}

ITracer* GetTracer() {
    if (IsShutDown()) return nullptr;
    ICoreAllocator* allocator;
    {
        std::lock_guard lock(gStateMutex);
        if (gpTracer) return gpTracer;
        allocator = gpTracerAllocator ? gpTracerAllocator : GetAllocator();
    }
    ITraceHelperTable* table = GetTraceHelperTable();
    Tracer* tracer = new (allocator, "QuarnTrace/Tracer", 0) Tracer();
    if (!tracer) return nullptr;
    ArmExitRelease();
    tracer->AddRef();
    ITracer* current;
    {
        std::lock_guard lock(gStateMutex);
        if (!gpTracer) gpTracer = tracer;
        current = gpTracer;
    }
    if (current != tracer) {  // another thread made one first
        tracer->Release();
        return current;
    }
    if (table) table->SetTracer(tracer);
    return tracer;
}

void Shutdown() {
    gbShutDown.store(true, std::memory_order_release);
    ITraceHelperTable* table;
    {
        std::lock_guard lock(gStateMutex);
        table = gpTable;
        gpTable = nullptr;
    }
    if (table) {
        // Live call sites must not keep pointing at the tracer released below.
        table->SetTracer(nullptr);
        table->Release();
    }
    SetTracer(nullptr);
}

void SetTracingEnabled(bool enabled) { gbTracingEnabled.store(enabled, std::memory_order_relaxed); }
bool GetTracingEnabled() { return gbTracingEnabled.load(std::memory_order_relaxed); }

void SetAlertCallback(AlertCallback callback, void* context) {
    std::lock_guard lock(gAlertMutex);
    gpAlertCallback = callback;
    gpAlertContext = context;
}

AlertCallback GetAlertCallback(void** context) {
    std::lock_guard lock(gAlertMutex);
    if (context) *context = gpAlertContext;
    return gpAlertCallback;
}

AlertCallback GetDefaultAlertCallback(void** context) {
    if (context) *context = nullptr;
    return DefaultAlert;
}

void SetAlertDialogMode(int32_t mode) { gnAlertDialogMode.store(mode, std::memory_order_relaxed); }
bool IsAlertDialogMode() { return gnAlertDialogMode.load(std::memory_order_relaxed) == 1; }

bool IsDebuggerAttached() {
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return false;
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return tracer != 0;
}

}  // namespace Quarn::Trace
