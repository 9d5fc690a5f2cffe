#include <quarn/callstack/Callstack.h>
#include <quarn/mirelock/MirelockCallstack.h>
#include <quarn/mirelock/MirelockLog.h>
#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/MirelockSources.h>
#include <quarn/mirelock/ReportFile.h>
#include <quarn/mirelock/ReportGenerators.h>
#include <quarn/mirelock/ReportUploaders.h>
#include <quarn/mirelock/ReportWriter.h>
#include <quarn/stdc/Hash.h>
#include <quarn/stdc/NumberParse.h>
#include <quarn/stdc/Printf.h>
#include <quarn/thread/Futex.h>

#include <netsdk/core/Tolm.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace Quarn::Mirelock {

namespace {

using Quarn::Allocator::ICoreAllocator;

// The process's session id and report sequence counter, shared by every manager. The id
// has its own lock, so managers on several threads (and their constructors) never race on
// it; the lock is a leaf: nothing else is taken while it is held.
std::mutex gSessionIdMutex;
char gSessionId[BugData::kSessionIdCapacity] = {};  // guarded by gSessionIdMutex
std::atomic<uint32_t> gSequenceCounter{0};

void CopySessionId(FixedText<BugData::kSessionIdCapacity>& out) {
    const std::lock_guard<std::mutex> lock(gSessionIdMutex);
    out.Set(gSessionId);
}

void StoreSessionId(const char* text) {
    const std::lock_guard<std::mutex> lock(gSessionIdMutex);
    const size_t length = strnlen(text, sizeof gSessionId - 1);
    std::memcpy(gSessionId, text, length);
    gSessionId[length] = '\0';
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The number of "$" and 12 hex digits; 0 for any other text ("" when the SDK reads no
// address). Never reads past the text's end.
uint64_t MacNumber(const char* text) {
    constexpr int kDigits = 12;
    if (text == nullptr || text[0] != '$') return 0;
    char digits[kDigits + 1];
    for (int i = 0; i < kDigits; ++i) {
        if (!IsHexDigit(text[1 + i])) return 0;
        digits[i] = text[1 + i];
    }
    digits[kDigits] = '\0';
    return Quarn::StdC::StrtoU64(digits, nullptr, 16);
}

void PutLittleEndian(uint8_t* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename Object, typename... Arguments>
Object* NewObject(ICoreAllocator* allocator, const char* name, Arguments&&... arguments) {
    if (allocator == nullptr) return nullptr;
    void* memory = allocator->Alloc(sizeof(Object), name, Quarn::Allocator::MEM_TEMP);
    return memory != nullptr ? new (memory) Object(std::forward<Arguments>(arguments)...) : nullptr;
}

template <typename Object>
void DeleteObject(ICoreAllocator* allocator, Object* object) {
    if (object == nullptr) return;
    object->~Object();
    allocator->Free(object, 0);
}

}  // namespace

// ---- Reporter

Reporter::~Reporter() {
    while (mpWindowHead != nullptr) {
        UploadTimeNode* node = mpWindowHead;
        mpWindowHead = node->mpNext;
        node->mpAllocator->Free(node, 0);
    }
}

void Reporter::Bind(MirelockConfig* config) {
    mpConfig = config;
    if (config != nullptr && config->mpAllocator != nullptr) mpWindowAllocator = config->mpAllocator;
}

bool Reporter::GenerateToMemory(void* buffer, int32_t capacity, Form form) const {
    if (mpCurrentRecord == nullptr || mpCurrentGenerator == nullptr || mpConfig == nullptr || buffer == nullptr)
        return false;
    ReportMemoryWriter writer(buffer, capacity);
    if (form == Form::kJson) return mpCurrentGenerator->GenerateJson(&writer, mpCurrentRecord, mpConfig);
    return mpCurrentGenerator->GenerateXml(&writer, mpCurrentRecord, mpConfig, false);
}

int32_t Reporter::GetReportSize() const {
    if (mpCurrentRecord == nullptr || mpCurrentGenerator == nullptr || mpConfig == nullptr) return 0;
    ReportMemoryStatsWriter counter;
    const int64_t compact =
            mpCurrentGenerator->GenerateXml(&counter, mpCurrentRecord, mpConfig, false) ? counter.GetTotal() : 0;
    const int64_t total = compact + mpCurrentGenerator->GetExtraSize(mpCurrentRecord);
    return total < INT32_MAX ? static_cast<int32_t>(total) : INT32_MAX;
}

bool Reporter::GenerateAndUpload(MirelockConfig& config) {
    Bind(&config);
    if (mpCurrentRecord == nullptr || mpCurrentGenerator == nullptr) return !config.mUpload;
    BugData& record = *mpCurrentRecord;
    CopySessionId(record.mSessionId);
    record.mSequenceNumber = static_cast<int32_t>(gSequenceCounter.fetch_add(1, std::memory_order_relaxed));

    bool fits = false;
    for (int32_t level = config.mStartDownsampleLevel; level <= 3; ++level) {
        record.mScreenshot.mDownsampleLevel = level;
        // A screenshot left out at this size would be lost, not fitted: try a smaller one.
        if (GetReportSize() < kMaxReportSize && !mpCurrentGenerator->ScreenshotLeftOut()) {
            fits = true;
            break;
        }
    }
    if (!fits) config.mReportScreenshot = false;
    if (record.mpMemoryDump != nullptr && record.mMemoryDumpSize != 0 && GetReportSize() >= kMaxReportSize)
        config.mMemoryDump = false;

    WriteReportFiles(config);
    return !config.mUpload || Upload();
}

void Reporter::WriteReportFiles(const MirelockConfig& config) {
    // The full form: a file line is a report as the service takes it, context data included.
    if (config.mWriteXmlFile) {
        ReportFileWriter writer(config.mXmlFilePath, config.mAppendToFiles);
        if (writer.IsOpen()) mpCurrentGenerator->GenerateXml(&writer, mpCurrentRecord, &config, true);
    }
    if (config.mWriteJsonFile) {
        ReportFileWriter writer(config.mJsonFilePath, config.mAppendToFiles);
        if (writer.IsOpen()) mpCurrentGenerator->GenerateJson(&writer, mpCurrentRecord, &config);
    }
}

void Reporter::PruneWindow(uint32_t now) {
    while (mpWindowHead != nullptr && now - mpWindowHead->mStartMs > kUploadWindowMs) {
        UploadTimeNode* node = mpWindowHead;
        mpWindowHead = node->mpNext;
        if (mpWindowHead != nullptr) mpWindowHead->mpPrevious = nullptr;
        else mpWindowTail = nullptr;
        --mWindowCount;
        node->mpAllocator->Free(node, 0);
    }
}

bool Reporter::UnderLimit() const { return mpConfig != nullptr && mWindowCount < mpConfig->mUploadsPerMinute; }

bool Reporter::CanUpload() {
    PruneWindow(GetTickMs());
    return UnderLimit();
}

bool Reporter::Upload() {
    if (mpCurrentRecord == nullptr || mpCurrentUploader == nullptr || mpConfig == nullptr) return false;
    const uint32_t now = GetTickMs();
    PruneWindow(now);
    if (!UnderLimit()) return false;
    ICoreAllocator* allocator =
            mpWindowAllocator != nullptr ? mpWindowAllocator : Quarn::Allocator::GetDefaultAllocator();
    // Without memory for its node the upload still goes: a lost report costs more than one
    // upload the window does not count.
    if (auto* node = NewObject<UploadTimeNode>(allocator, kWindowNodeName,
                                               UploadTimeNode{nullptr, mpWindowTail, now, allocator})) {
        (mpWindowTail != nullptr ? mpWindowTail->mpNext : mpWindowHead) = node;
        mpWindowTail = node;
        ++mWindowCount;
    }
    mpCurrentUploader->Upload(*this);
    return true;
}

// ---- The report lock

class MirelockMgrBase::ReportLock {
public:
    struct Adopt {};
    explicit ReportLock(MirelockMgrBase& manager) : mManager(manager) {
        mManager.mpReportMutex->Lock();
        ++mManager.mLockDepth;
    }
    // For a lock taken already (TryLock).
    ReportLock(MirelockMgrBase& manager, Adopt) : mManager(manager) { ++mManager.mLockDepth; }
    ~ReportLock() {
        --mManager.mLockDepth;
        mManager.mpReportMutex->Unlock();
    }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

    // Taken again by a thread inside one of the manager's operations: a callback or hook.
    bool Nested() const { return mManager.mLockDepth > 1; }

private:
    MirelockMgrBase& mManager;
};

// ---- Construction and destruction

MirelockMgrBase::AssertEntry& MirelockMgrBase::AssertEntry::operator=(AssertEntry&& other) noexcept {
    if (this != &other) {
        RawBuffer::Destroy(mpBuffer);
        mUsed = other.mUsed;
        mpBuffer = other.mpBuffer;
        other.mUsed = false;
        other.mpBuffer = nullptr;
    }
    return *this;
}

MirelockMgrBase::MirelockMgrBase(const MirelockConfig& config) : mConfig(config) {
    mpReportMutex = NewObject<Quarn::Thread::Futex>(mConfig.mpAllocator, kReportMutexName);
    if (mpReportMutex == nullptr) {
        LogError("report manager without a report lock (no allocator or no memory): it reports nothing");
        return;
    }
    mpReportMutex->CreateFSemaphore();
}

MirelockMgrBase::~MirelockMgrBase() {
    const int32_t state = GetState();
    if (mReporter.mpCurrentUploader != nullptr && state != kStateIdle && state != kTypeCrash && state != -1)
        DestroyUploader();
    if (mpReportMutex != nullptr) {
        mpReportMutex->DestroyFSemaphore();
        DeleteObject(mConfig.mpAllocator, mpReportMutex);
    }
    // The queues' owned buffers and context references go with them.
}

MirelockMgr::MirelockMgr(const MirelockConfig& config) : MirelockMgrBase(config) {
    const std::lock_guard<std::mutex> lock(gSessionIdMutex);
    if (gSessionId[0] == '\0') GenerateSessionId(gSessionId);
}

// ---- Helpers

void MirelockMgrBase::ApplyDefaults(BugData& record) const {
    if (record.mBuildSignature == nullptr) record.mBuildSignature = mConfig.mBuildSignature;
    if (record.mSku == nullptr) record.mSku = mConfig.mSku;
    if (record.mTitleIdType == nullptr) record.mTitleIdType = mConfig.mTitleIdType;
}

void MirelockMgrBase::TellNotSent(int32_t type, bool xml, bool json) const {
    if (!mConfig.mUpload || mConfig.mUploadCallback == nullptr) return;
    for (const bool isJson : {false, true}) {
        if (!(isJson ? json : xml)) continue;
        UploadResult result;
        result.json = isJson ? 1 : 0;
        result.type = type;
        mConfig.mUploadCallback(&result, mConfig.mpCallbackUserData);
    }
}

void MirelockMgrBase::TellNotSent(int32_t type) const {
    // Asserts post their report only; file uploads tell their own.
    TellNotSent(type, mConfig.mSendXml, type != kTypeAssert && mConfig.mSendJson);
}

void MirelockMgrBase::DestroyUploader() {
    DeleteObject(mConfig.mpAllocator, mReporter.mpCurrentUploader);
    mReporter.mpCurrentUploader = nullptr;
}

void MirelockMgrBase::EndReport() {
    DestroyUploader();
    mReporter.mpCurrentRecord = nullptr;
    mReporter.mpCurrentGenerator = nullptr;
    mState.store(kStateIdle, std::memory_order_relaxed);
}

ReportUploader* MirelockMgrBase::MakeDesyncUploader() {
    return NewObject<DesyncReportUploader>(mConfig.mpAllocator, "Quarn::Mirelock::DesyncReportUploader",
                                           mConfig.mpAllocator);
}

ReportUploader* MirelockMgrBase::MakeServerUploader() {
    return NewObject<ServerReportUploader>(mConfig.mpAllocator, "Quarn::Mirelock::ServerReportUploader",
                                           mConfig.mpAllocator);
}

ReportUploader* MirelockMgrBase::MakeSessionUploader() {
    return NewObject<SessionReportUploader>(mConfig.mpAllocator, "Quarn::Mirelock::SessionReportUploader",
                                            mConfig.mpAllocator);
}

// ---- Queues

template <typename Entry>
Entry* MirelockMgrBase::ReserveEntry(RingQueue<Entry>& queue, bool* displaced) {
    *displaced = false;
    const bool overwrite = mConfig.mOverwriteOldest;
    if (!overwrite && queue.mRead == (queue.mWrite + 1) % kQueueCapacity) return nullptr;
    if (queue.mRead == -1 && queue.mWrite == -1) {
        queue.mRead = 0;
        queue.mWrite = 0;
    } else {
        queue.mWrite = (queue.mWrite + 1) % kQueueCapacity;
    }
    Entry& entry = queue.mEntries[queue.mWrite];
    *displaced = entry.mUsed;
    entry = Entry();
    if (overwrite && queue.mRead == queue.mWrite) {
        const int32_t next = (queue.mRead + 1) % kQueueCapacity;
        if (queue.mEntries[next].mUsed) queue.mRead = next;
    }
    return &entry;
}

template <typename Entry>
bool MirelockMgrBase::TakeOldest(RingQueue<Entry>& queue, Entry* out) {
    if (queue.mRead < 0) return false;
    Entry& entry = queue.mEntries[queue.mRead];
    *out = std::move(entry);
    entry = Entry();
    // The index moves before the report runs, so that a report queued while it runs (from
    // a callback) never lands on the slot it is read from.
    if (queue.mRead == queue.mWrite) {
        queue.mRead = -1;
        queue.mWrite = -1;
        queue.mPending = false;
    } else {
        queue.mRead = (queue.mRead + 1) % kQueueCapacity;
    }
    return true;
}

void MirelockMgrBase::QueueCrash(const CrashData& crash) {
    bool displaced = false;
    CrashEntry* entry = ReserveEntry(mCrashQueue, &displaced);
    if (entry == nullptr) {
        TellNotSent(kTypeCrash);
        return;
    }
    entry->mpContext = crash.mpContext;
    entry->mCode = crash.mCode;
    entry->mContextData.Set(crash.mContextData);
    entry->mCategoryId.Set(crash.mCategoryId);
    entry->mScreenshot = crash.mScreenshot;
    entry->mpMemoryDump = crash.mpMemoryDump;
    entry->mMemoryDumpSize = crash.mMemoryDumpSize;
    const auto clamp = [](int32_t count) {
        return count < 0 ? 0 : count > kMaxStackAddresses ? kMaxStackAddresses : count;
    };
    entry->mStackCount = clamp(crash.mStackCount);
    entry->mAbsoluteStackCount = clamp(crash.mAbsoluteStackCount);
    std::memcpy(entry->mStack, crash.mStack, sizeof entry->mStack);
    std::memcpy(entry->mAbsoluteStack, crash.mAbsoluteStack, sizeof entry->mAbsoluteStack);
    entry->mThreadCount = crash.mThreadCount < 0                        ? 0
                          : crash.mThreadCount > CrashData::kMaxThreads ? CrashData::kMaxThreads
                                                                        : crash.mThreadCount;
    for (int32_t i = 0; i < entry->mThreadCount; ++i) entry->mThreads[i] = crash.mThreads[i];
    entry->mUsed = true;
    mCrashQueue.mPending = true;
    if (displaced) TellNotSent(kTypeCrash);
}

void MirelockMgrBase::QueueDesync(const DesyncData& desync) {
    bool displaced = false;
    DesyncEntry* entry = ReserveEntry(mDesyncQueue, &displaced);
    if (entry == nullptr) {
        TellNotSent(kTypeDesync);
        return;
    }
    entry->mCategoryId.Set(desync.mCategoryId);
    entry->mDesyncId.Set(desync.mDesyncId);
    entry->mDesyncData.Set(desync.mDesyncData);
    entry->mScreenshot = desync.mScreenshot;
    entry->mGroup = desync.mGroup;
    entry->mUsed = true;
    mDesyncQueue.mPending = true;
    if (displaced) TellNotSent(kTypeDesync);
}

void MirelockMgrBase::QueueAssert(RawBuffer* buffer) {
    bool displaced = false;
    AssertEntry* entry = ReserveEntry(mAssertQueue, &displaced);
    if (entry == nullptr) {
        RawBuffer::Destroy(buffer);
        TellNotSent(kTypeAssert);
        return;
    }
    entry->mpBuffer = buffer;
    entry->mUsed = true;
    mAssertQueue.mPending = true;
    if (displaced) TellNotSent(kTypeAssert);
}

void MirelockMgrBase::QueueServer(const char* categoryId, const char* serverName, const char* serverType,
                                  int32_t errorKind, const char* errorText, const SharedText& contextData,
                                  const ScreenshotImage* screenshot) {
    bool displaced = false;
    ServerEntry* entry = ReserveEntry(mServerQueue, &displaced);
    if (entry == nullptr) {
        TellNotSent(kTypeServer);
        return;
    }
    entry->mCategoryId.Set(categoryId);
    entry->mServerName.Set(serverName);
    entry->mServerType.Set(serverType);
    entry->mErrorText.Set(errorText);
    entry->mErrorKind = errorKind;
    entry->mContextData = contextData;
    if (screenshot != nullptr) entry->mScreenshot = *screenshot;
    entry->mUsed = true;
    mServerQueue.mPending = true;
    if (displaced) TellNotSent(kTypeServer);
}

void MirelockMgrBase::QueueSession(int32_t sessionType, ServerInfo serverInfo, const SharedText& contextData) {
    bool displaced = false;
    SessionEntry* entry = ReserveEntry(mSessionQueue, &displaced);
    if (entry == nullptr) {
        TellNotSent(kTypeSession);
        return;
    }
    entry->mSessionType = sessionType;
    entry->mServerInfo = serverInfo;
    entry->mContextData = contextData;
    entry->mUsed = true;
    mSessionQueue.mPending = true;
    if (displaced) TellNotSent(kTypeSession);
}

bool MirelockMgrBase::RunPendingReport() {
    // A queued report would only queue again while another runs.
    if (GetState() != kStateIdle) return false;
    if (mCrashQueue.mPending) return RunQueuedCrash();
    if (mDesyncQueue.mPending) return RunQueuedDesync();
    if (mAssertQueue.mPending) return RunQueuedAssert();
    if (mServerQueue.mPending) return RunQueuedServer();
    if (mSessionQueue.mPending) return RunQueuedSession();
    return false;
}

bool MirelockMgrBase::RunQueuedCrash() {
    CrashEntry entry;
    if (!TakeOldest(mCrashQueue, &entry)) return false;
    CrashData crash;
    crash.mpContext = entry.mpContext;
    crash.mCode = entry.mCode;
    crash.mContextData = entry.mContextData.Get();
    crash.mCategoryId = entry.mCategoryId.Get();
    crash.mScreenshot = entry.mScreenshot;
    crash.mpMemoryDump = entry.mpMemoryDump;
    crash.mMemoryDumpSize = entry.mMemoryDumpSize;
    crash.mStackCount = entry.mStackCount;
    crash.mAbsoluteStackCount = entry.mAbsoluteStackCount;
    std::memcpy(crash.mStack, entry.mStack, sizeof crash.mStack);
    std::memcpy(crash.mAbsoluteStack, entry.mAbsoluteStack, sizeof crash.mAbsoluteStack);
    for (int32_t i = 0; i < entry.mThreadCount; ++i) crash.AddThread(entry.mThreads[i]);
    ReportCrashData(crash);
    return true;
}

bool MirelockMgrBase::RunQueuedDesync() {
    DesyncEntry entry;
    if (!TakeOldest(mDesyncQueue, &entry)) return false;
    const size_t length = entry.mDesyncData.Length();
    std::memcpy(mDesyncData, entry.mDesyncData.Get(), length);
    mDesyncData[length] = '\0';
    DesyncData desync;
    desync.mCategoryId = entry.mCategoryId.Get();
    desync.mDesyncId = entry.mDesyncId.Get();
    desync.mDesyncData = mDesyncData;
    desync.mScreenshot = entry.mScreenshot;
    desync.mGroup = entry.mGroup;
    ReportDesyncData(desync);
    return true;
}

bool MirelockMgrBase::RunQueuedAssert() {
    AssertEntry entry;
    if (!TakeOldest(mAssertQueue, &entry)) return false;
    AssertReportGenerator generator;
    generator.TakeBuffer(entry.mpBuffer);
    entry.mpBuffer = nullptr;
    AssertData record;
    ApplyDefaults(record);
    RunAssert(record, generator);
    return true;
}

bool MirelockMgrBase::RunQueuedServer() {
    ServerEntry entry;
    if (!TakeOldest(mServerQueue, &entry)) return false;
    // Replayed by the kind it came with: a text form with an empty text stays a text form.
    if (entry.mErrorKind == kServerErrorText)
        ReportServerErrorText(entry.mCategoryId.Get(), entry.mServerName.Get(), entry.mServerType.Get(),
                              entry.mErrorText.Get(), entry.mContextData, &entry.mScreenshot);
    else
        ReportServerError(entry.mCategoryId.Get(), entry.mServerName.Get(), entry.mServerType.Get(), entry.mErrorKind,
                          entry.mContextData, &entry.mScreenshot);
    return true;
}

bool MirelockMgrBase::RunQueuedSession() {
    SessionEntry entry;
    if (!TakeOldest(mSessionQueue, &entry)) return false;
    ReportSessionWithContext(entry.mSessionType, entry.mServerInfo, entry.mContextData);
    return true;
}

// ---- Report operations

void MirelockMgrBase::ReportCrashData(CrashData& crash) {
    if (!mConfig.GetCrashReports() || mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) {
        // Captured now, so that the queued report tells where this crash happened.
        if (crash.mStackCount < 1 && crash.mAbsoluteStackCount < 1) CaptureCallstack(crash);
        QueueCrash(crash);
        return;
    }
    mState.store(kTypeCrash, std::memory_order_relaxed);
    ApplyDefaults(crash);
    CrashReportGenerator generator;
    mReporter.mpCurrentRecord = &crash;
    mReporter.mpCurrentGenerator = &generator;
    mReporter.mpCurrentUploader = NewObject<CrashReportUploader>(
            mConfig.mpAllocator, "Quarn::Mirelock::CrashReportUploader", mConfig.mpAllocator);
    if (crash.mStackCount < 1 && crash.mAbsoluteStackCount < 1) CaptureCallstack(crash);
    OnReportBegin();
    if (!mReporter.GenerateAndUpload(mConfig)) TellNotSent(kTypeCrash);
    OnReportEnd();
    EndReport();
}

void MirelockMgrBase::RunAsyncReport(int32_t type, BugData& record, ReportGenerator& generator,
                                     ReportUploader* (MirelockMgrBase::*make)()) {
    mState.store(type, std::memory_order_relaxed);
    ApplyDefaults(record);
    mReporter.mpCurrentRecord = &record;
    mReporter.mpCurrentGenerator = &generator;
    const bool upload = mConfig.mUpload;
    if (upload) mReporter.mpCurrentUploader = (this->*make)();
    const bool desync = type == kTypeDesync;
    if (desync) OnReportBegin();
    const bool started = mReporter.GenerateAndUpload(mConfig);
    if (desync) OnReportEnd();
    if (!started) TellNotSent(type);
    // The uploader holds what it sends: neither the caller's record nor the generator on
    // the stack is used after the call.
    mReporter.mpCurrentRecord = nullptr;
    mReporter.mpCurrentGenerator = nullptr;
    if (!upload || !started) EndReport();
}

void MirelockMgrBase::ReportDesyncData(DesyncData& desync) {
    if (!mConfig.GetDesyncReports() || mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) {
        QueueDesync(desync);
        return;
    }
    DesyncReportGenerator generator;
    RunAsyncReport(kTypeDesync, desync, generator, &MirelockMgrBase::MakeDesyncUploader);
}

void MirelockMgrBase::ReportServer(const char* categoryId, const char* serverName, const char* serverType,
                                   int32_t errorKind, const char* errorText, const SharedText& contextData,
                                   const ScreenshotImage* screenshot) {
    if (mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) {
        QueueServer(categoryId, serverName, serverType, errorKind, errorText, contextData, screenshot);
        return;
    }
    ServerData server;
    server.mCategoryId = categoryId;
    server.mServerName = serverName;
    server.mServerType = serverType;
    server.mErrorText = errorText;
    server.mErrorKind = errorKind;
    server.mContextData = contextData;
    if (screenshot != nullptr) server.mScreenshot = *screenshot;
    ServerReportGenerator generator;
    RunAsyncReport(kTypeServer, server, generator, &MirelockMgrBase::MakeServerUploader);
}

void MirelockMgrBase::ReportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                        int32_t errorKind, const SharedText& contextData,
                                        const ScreenshotImage* screenshot) {
    if (!mConfig.GetServerReports()) return;
    if (errorKind != kServerConnectionFailure && errorKind != kServerDisconnect) return;
    ReportServer(categoryId, serverName, serverType, errorKind, nullptr, contextData, screenshot);
}

void MirelockMgrBase::ReportServerErrorText(const char* categoryId, const char* serverName, const char* serverType,
                                            const char* errorText, const SharedText& contextData,
                                            const ScreenshotImage* screenshot) {
    if (!mConfig.GetServerReports()) return;
    ReportServer(categoryId, serverName, serverType, kServerErrorText, errorText, contextData, screenshot);
}

void MirelockMgrBase::ReportSession(int32_t sessionType, ServerInfo serverInfo) {
    ReportSessionWithContext(sessionType, serverInfo, SharedText());
}

void MirelockMgrBase::ReportSessionWithContext(int32_t sessionType, ServerInfo serverInfo,
                                               const SharedText& contextData) {
    if (!mConfig.GetSessionReports() || sessionType > kSessionLogin || mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) {
        QueueSession(sessionType, serverInfo, contextData);
        return;
    }
    SessionData session;
    session.mSessionType = sessionType;
    session.mServerType = serverInfo.mServerType;
    session.mServerName = serverInfo.mServerName;
    session.mContextData = contextData;
    SessionReportGenerator generator;
    RunAsyncReport(kTypeSession, session, generator, &MirelockMgrBase::MakeSessionUploader);
}

void MirelockMgrBase::ReportAssert(const char* categoryId, const char* condition, const char* message,
                                   const char* function, const char* file, int32_t line) {
    if (!mConfig.GetAssertReports()) return;
    AssertData assertion;
    assertion.mCategoryId = categoryId;
    assertion.mCondition = condition;
    assertion.mMessage = message;
    assertion.mFunction = function;
    assertion.mFile = file;
    assertion.mLine = line;
    assertion.mSeverity = 0;
    ReportAssertData(&assertion);
}

void MirelockMgrBase::ReportAssertData(AssertData* assertion) {
    if (assertion == nullptr || !mConfig.GetAssertReports() || mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (mConfig.mMode == kModeProduction && !mConfig.mAssertsInProduction) return;
    if (assertion->mStackCount < 1)
        CollectCallstack(assertion->mStack, assertion->mAbsoluteStack, kMaxStackAddresses, &assertion->mStackCount,
                         &assertion->mAbsoluteStackCount);
    // Fitting may switch the screenshots off: the end hook pairs with the begin hook.
    const bool screenshots = mConfig.mAssertScreenshot;
    if (screenshots) OnAssertBegin(*assertion);
    ApplyDefaults(*assertion);
    CopySessionId(assertion->mSessionId);
    AssertReportGenerator generator;
    generator.GenerateToMemory(*assertion, mConfig);
    if (mConfig.mWriteXmlFile && generator.GetBuffer() != nullptr && generator.GetBuffer()->GetSize() > 0) {
        ReportFileWriter writer(mConfig.mXmlFilePath, mConfig.mAppendToFiles);
        writer.Write(generator.GetBuffer()->GetBytes(), generator.GetBuffer()->GetSize());
    }
    if (GetState() != kStateIdle) QueueAssert(generator.ReleaseBuffer());
    else RunAssert(*assertion, generator);
    if (screenshots) OnAssertEnd(*assertion);
}

void MirelockMgrBase::RunAssert(AssertData& record, AssertReportGenerator& generator) {
    mState.store(kTypeAssert, std::memory_order_relaxed);
    mReporter.mpCurrentRecord = &record;
    mReporter.mpCurrentGenerator = &generator;
    mReporter.Bind(&mConfig);
    const bool upload = mConfig.mUpload;
    const bool asynchronous = mConfig.mAsyncAssert;
    bool started = false;
    if (upload) {
        mReporter.mpCurrentUploader = NewObject<AssertReportUploader>(
                mConfig.mpAllocator, "Quarn::Mirelock::AssertReportUploader", mConfig.mpAllocator, asynchronous);
        started = mReporter.Upload();
        if (!started) TellNotSent(kTypeAssert);
    }
    mReporter.mpCurrentRecord = nullptr;
    mReporter.mpCurrentGenerator = nullptr;
    if (!started || !asynchronous) EndReport();
}

void MirelockMgrBase::UploadReportFile(const char* path) { StartFileUpload(path, false); }

void MirelockMgrBase::UploadEventFile(const char* path) { StartFileUpload(path, true); }

void MirelockMgrBase::StartFileUpload(const char* path, bool events) {
    if (mpReportMutex == nullptr) return;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) return;
    mState.store(kTypeFile, std::memory_order_relaxed);
    BugData empty;
    mReporter.mpCurrentRecord = &empty;
    mReporter.mpCurrentUploader = NewObject<FileReportUploader>(
            mConfig.mpAllocator, "Quarn::Mirelock::FileReportUploader", mConfig.mpAllocator, path, events);
    mReporter.Bind(&mConfig);
    const bool started = mReporter.Upload();
    if (!started) TellNotSent(kTypeFile, !events, events);
    mReporter.mpCurrentRecord = nullptr;
    if (!started) EndReport();
}

// ---- Driving

bool MirelockMgrBase::Update() {
    if (mpReportMutex == nullptr) return false;
    if (!mpReportMutex->TryLock()) return true;
    ReportLock lock(*this, ReportLock::Adopt{});
    if (lock.Nested()) return true;
    if (ReportUploader* uploader = mReporter.mpCurrentUploader) {
        if (!uploader->IsComplete() && uploader->SendMore()) return true;
        const int32_t state = GetState();
        if (state != kStateIdle && state != kTypeCrash && state != -1) EndReport();
        mState.store(kStateIdle, std::memory_order_relaxed);
    } else if (GetState() != kStateIdle) {
        // Nothing runs that could end this report (its uploader was cancelled unlocked).
        EndReport();
    }
    return RunPendingReport();
}

bool MirelockMgrBase::ProcessPendingReport() {
    if (mpReportMutex == nullptr) return false;
    // Under the lock: the queues are touched from every reporting thread.
    ReportLock lock(*this);
    if (lock.Nested()) return false;
    return RunPendingReport();
}

bool MirelockMgrBase::CancelUpload() {
    if (mpReportMutex == nullptr) return false;
    ReportLock lock(*this);
    if (lock.Nested()) return false;
    const int32_t state = GetState();
    if (mReporter.mpCurrentUploader == nullptr || state == kStateIdle || state == kTypeCrash || state == -1)
        return false;
    EndReport();
    return true;
}

void MirelockMgrBase::CancelUploadUnlocked() {
    DestroyUploader();
    mReporter.mpCurrentRecord = nullptr;
}

bool MirelockMgrBase::CollectCallstack(void** addresses, void** absoluteAddresses, int32_t capacity, int32_t* count,
                                       int32_t* absoluteCount) {
    int32_t stored = 0;
    GetCallstack(addresses, capacity, &stored);
    if (count != nullptr) *count = stored;
    if (absoluteCount != nullptr) *absoluteCount = 0;
    if (mConfig.mAbsoluteStack && addresses != nullptr) {
        if (absoluteAddresses != nullptr) {
            std::memcpy(absoluteAddresses, addresses, sizeof(void*) * static_cast<size_t>(stored));
            if (absoluteCount != nullptr) *absoluteCount = stored;
        }
        for (int32_t i = 0; i < stored; ++i) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(addresses[i]);
            addresses[i] = reinterpret_cast<void*>(
                    address - static_cast<uintptr_t>(Quarn::Callstack::GetModuleBaseAddress(addresses[i])));
        }
    }
    return true;
}

// ---- Session id

void MirelockMgrBase::GenerateSessionId(char* buffer) {
    if (buffer == nullptr) return;
    uint8_t bytes[16];
    PutLittleEndian(bytes, MacNumber(GetMacText()), 8);
    PutLittleEndian(bytes + 8, GetTickMs(), 4);
    PutLittleEndian(bytes + 12, GetRandom(0xFFFFFFFFu), 4);
    const uint64_t crc = Quarn::StdC::CRC64(bytes, sizeof bytes, ~uint64_t{0}, true);
    const auto now = static_cast<uint32_t>(TolmTimeSeconds());
    Quarn::StdC::Snprintf(buffer, BugData::kSessionIdCapacity, "%016llx%08x", static_cast<unsigned long long>(crc),
                          now);
}

void MirelockMgrBase::SetSessionId(const char* text) {
    if (text != nullptr) StoreSessionId(text);
}

void MirelockMgrBase::SetSessionId(uint64_t number) {
    char text[BugData::kSessionIdCapacity];
    Quarn::StdC::Snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(number));
    StoreSessionId(text);
}

// ---- Configuration

template <typename Value>
bool MirelockMgrBase::SetWhileIdle(Value& field, Value value) {
    if (mpReportMutex == nullptr) return false;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) return false;
    field = value;
    return true;
}

template <size_t N>
bool MirelockMgrBase::SetTextWhileIdle(FixedText<N>& field, const char* text) {
    if (mpReportMutex == nullptr) return false;
    ReportLock lock(*this);
    if (GetState() != kStateIdle) return false;
    field.Set(text);
    return true;
}

bool MirelockMgrBase::SetMode(int32_t mode) { return SetWhileIdle(mConfig.mMode, mode); }
bool MirelockMgrBase::SetSendJson(bool on) { return SetWhileIdle(mConfig.mSendJson, on); }
bool MirelockMgrBase::SetSendXml(bool on) { return SetWhileIdle(mConfig.mSendXml, on); }
bool MirelockMgrBase::SetAsyncAssert(bool on) { return SetWhileIdle(mConfig.mAsyncAssert, on); }
bool MirelockMgrBase::SetEtPrefix(const char* text) { return SetTextWhileIdle(mConfig.mEtPrefix, text); }
bool MirelockMgrBase::SetRel(const char* text) { return SetTextWhileIdle(mConfig.mRel, text); }
bool MirelockMgrBase::SetPlat(const char* text) { return SetTextWhileIdle(mConfig.mPlat, text); }
bool MirelockMgrBase::SetLoc(const char* text) { return SetTextWhileIdle(mConfig.mLoc, text); }
bool MirelockMgrBase::SetPidt(const char* text) { return SetTextWhileIdle(mConfig.mPidt, text); }
bool MirelockMgrBase::SetPid(const char* text) { return SetTextWhileIdle(mConfig.mPid, text); }
bool MirelockMgrBase::SetMac(const char* text) { return SetTextWhileIdle(mConfig.mMac, text); }
bool MirelockMgrBase::SetLev(const char* text) { return SetTextWhileIdle(mConfig.mLev, text); }
bool MirelockMgrBase::SetDob(const char* text) { return SetTextWhileIdle(mConfig.mDob, text); }
bool MirelockMgrBase::SetCustom(const char* text) { return SetTextWhileIdle(mConfig.mCustom, text); }
bool MirelockMgrBase::SetDidm(const char* text) { return SetTextWhileIdle(mConfig.mDidm, text); }
bool MirelockMgrBase::SetPidm(const char* text) { return SetTextWhileIdle(mConfig.mPidm, text); }
bool MirelockMgrBase::SetExpInfo(const char* text) { return SetTextWhileIdle(mConfig.mExpInfo, text); }
bool MirelockMgrBase::SetMid(const char* text) { return SetTextWhileIdle(mConfig.mMid, text); }
bool MirelockMgrBase::SetGoid(const char* text) { return SetTextWhileIdle(mConfig.mGoid, text); }
bool MirelockMgrBase::SetXmlFilePath(const char* path) { return SetWhileIdle(mConfig.mXmlFilePath, path); }
bool MirelockMgrBase::SetJsonFilePath(const char* path) { return SetWhileIdle(mConfig.mJsonFilePath, path); }
bool MirelockMgrBase::SetUpload(bool on) { return SetWhileIdle(mConfig.mUpload, on); }
bool MirelockMgrBase::SetWriteXmlFile(bool on) { return SetWhileIdle(mConfig.mWriteXmlFile, on); }
bool MirelockMgrBase::SetWriteJsonFile(bool on) { return SetWhileIdle(mConfig.mWriteJsonFile, on); }
bool MirelockMgrBase::SetAppendToFiles(bool on) { return SetWhileIdle(mConfig.mAppendToFiles, on); }
bool MirelockMgrBase::SetUploadCallback(UploadCallback callback) {
    return SetWhileIdle(mConfig.mUploadCallback, callback);
}
bool MirelockMgrBase::SetCallbackUserData(void* userData) { return SetWhileIdle(mConfig.mpCallbackUserData, userData); }

MirelockConfig MirelockMgrBase::GetConfig() const {
    if (mpReportMutex == nullptr) return mConfig;
    auto& self = const_cast<MirelockMgrBase&>(*this);
    ReportLock lock(self);
    return mConfig;
}

// ---- MirelockMgr

void MirelockMgr::ReportCrash(void* context, int32_t code, const char* contextData, const char* categoryId) {
    ReportCrashWithDump(context, code, contextData, nullptr, nullptr, 0, categoryId);
}

void MirelockMgr::ReportCrashWithScreenshot(void* context, int32_t code, const char* contextData,
                                            const ScreenshotImage* screenshot, const char* categoryId) {
    ReportCrashWithDump(context, code, contextData, screenshot, nullptr, 0, categoryId);
}

void MirelockMgr::ReportCrashWithDump(void* context, int32_t code, const char* contextData,
                                      const ScreenshotImage* screenshot, const uint8_t* memoryDump,
                                      uint32_t memoryDumpSize, const char* categoryId) {
    CrashData crash;
    crash.mpContext = context;
    crash.mCode = code;
    crash.mContextData = contextData;
    crash.mCategoryId = categoryId;
    if (screenshot != nullptr) crash.mScreenshot = *screenshot;
    crash.mpMemoryDump = memoryDump;
    crash.mMemoryDumpSize = memoryDump != nullptr ? memoryDumpSize : 0;
    ReportCrashData(crash);
}

void MirelockMgr::ReportDesync(const char* categoryId, const char* desyncId, const char* desyncData, int32_t group) {
    ReportDesyncWithScreenshot(categoryId, desyncId, desyncData, nullptr, group);
}

void MirelockMgr::ReportDesyncWithScreenshot(const char* categoryId, const char* desyncId, const char* desyncData,
                                             const ScreenshotImage* screenshot, int32_t group) {
    DesyncData desync;
    desync.mCategoryId = categoryId;
    desync.mDesyncId = desyncId;
    desync.mDesyncData = desyncData;
    if (screenshot != nullptr) desync.mScreenshot = *screenshot;
    desync.mGroup = group;
    ReportDesyncData(desync);
}

void MirelockMgr::CaptureCallstack(CrashData& crash) {
    GetCallstack(crash.mStack, kMaxStackAddresses, &crash.mStackCount);
}

}  // namespace Quarn::Mirelock
