#pragma once
// The report manager. A host makes one MirelockMgr with its MirelockConfig and calls one
// report operation per event: the manager fills the record's defaults, generates the report,
// writes the report files and hands the report to its kind's uploader. One report runs at a
// time; a report that comes while another runs waits in its kind's ring queue of ten and
// runs from Update. Crash reports (and synchronous asserts) finish inside the call; desync,
// server, session, asynchronous assert and file uploads are finished by Update, which the
// host calls until it answers false.
//
// Threads: any operation may be called from any thread. Each holds the manager's recursive
// report lock for its whole run (a crash report through its upload); Update never waits for
// it. The upload callback and the hooks run on the operation's thread inside the lock; from
// there Update, CancelUpload and ProcessPendingReport do nothing (they would end the upload
// that is calling out). The session id and the sequence counter are the process's, shared by
// every manager.
#include <quarn/mirelock/MirelockConfig.h>
#include <quarn/mirelock/RawBuffer.h>
#include <quarn/mirelock/ReportGenerator.h>
#include <quarn/mirelock/ReportRecords.h>

#include <atomic>
#include <cstdint>

namespace Quarn::Thread {
class Futex;
}

namespace Quarn::Mirelock {

class AssertReportGenerator;
class ReportUploader;

// The manager's side of one report: the record being reported, the generator of its kind,
// the uploader and the manager's configuration, and the upload window of the rate limit.
// Used inside the manager's report lock.
class Reporter {
public:
    enum class Form {
        kXml,   // the compact XML report (no context data)
        kJson,  // the JSON event
    };
    // Uploads counted against the limit are those of the last 60000 ms.
    static constexpr uint32_t kUploadWindowMs = 60000;
    static constexpr const char* kWindowNodeName = "Quarn::Mirelock::UploadTimeNode";

    Reporter() = default;
    // Frees the window's nodes.
    virtual ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The record and generator of the running report (not owned), its uploader (made and
    // destroyed by the manager) and the manager's configuration copy.
    BugData* mpCurrentRecord = nullptr;
    ReportGenerator* mpCurrentGenerator = nullptr;
    ReportUploader* mpCurrentUploader = nullptr;
    MirelockConfig* mpConfig = nullptr;

    // Binds the configuration; the window's nodes come from its allocator from then on (from
    // the process's default allocator before).
    void Bind(MirelockConfig* config);

    // Writes the current record's form into buffer (capacity bytes) through a memory
    // writer. Nothing is written without a current record, generator or configuration;
    // the result is the generator's (false then too).
    bool GenerateToMemory(void* buffer, int32_t capacity, Form form) const;

    // Runs the current report: the process's session id and next sequence number into the
    // record, the binding, the size fitting (downsample levels from the start level to 3
    // until the report is below kMaxReportSize, a level whose screenshot cannot be
    // compressed counting as too big; without a fit the report screenshot is switched off in
    // config for good, and so is the memory dump when it leaves the report too big), the
    // report files and, with the upload flag, Upload. False only when the upload flag is on
    // and the upload was not started.
    bool GenerateAndUpload(MirelockConfig& config);
    // The compact pass's bytes plus the generator's extra size; 0 without a record or
    // generator, and the compact part 0 when the generation fails.
    int32_t GetReportSize() const;
    // Starts the current uploader unless the uploads of the last 60000 ms already reach the
    // configuration's limit (a limit of 0 or less blocks every upload). False, starting
    // nothing, then and without a record, uploader or configuration.
    bool Upload();
    // Whether an upload would be let through now.
    bool CanUpload();
    // Uploads in the window as last pruned.
    int32_t GetWindowCount() const { return mWindowCount; }

private:
    struct UploadTimeNode {
        UploadTimeNode* mpNext;
        UploadTimeNode* mpPrevious;
        uint32_t mStartMs;
        Quarn::Allocator::ICoreAllocator* mpAllocator;  // the one that frees it
    };
    // Drops the nodes older than the window. Ages are wrapping 32-bit differences, so the
    // window holds across the tick's wrap.
    void PruneWindow(uint32_t now);
    bool UnderLimit() const;
    void WriteReportFiles(const MirelockConfig& config);

    UploadTimeNode* mpWindowHead = nullptr;  // oldest first
    UploadTimeNode* mpWindowTail = nullptr;
    Quarn::Allocator::ICoreAllocator* mpWindowAllocator = nullptr;  // null: the default
    int32_t mWindowCount = 0;
};

// The server a session report names (login sessions only); both texts stay the caller's.
struct ServerInfo {
    const char* mServerType = nullptr;
    const char* mServerName = nullptr;
};

class MirelockMgrBase {
public:
    static constexpr int32_t kQueueCapacity = 10;
    static constexpr int32_t kStateIdle = 0;
    static constexpr const char* kReportMutexName = "Quarn::Mirelock::ReportMutex";

    // Copies the configuration and makes the report lock from its allocator. Without an
    // allocator, or when it has no memory for the lock, the manager reports nothing (one
    // ERROR line says so).
    explicit MirelockMgrBase(const MirelockConfig& config);
    // Ends an upload left running, frees the lock and every queued report.
    virtual ~MirelockMgrBase();
    MirelockMgrBase(const MirelockMgrBase&) = delete;
    MirelockMgrBase& operator=(const MirelockMgrBase&) = delete;

    // Session types above 2 are ignored.
    virtual void ReportSession(int32_t sessionType, ServerInfo serverInfo);
    virtual void ReportSessionWithContext(int32_t sessionType, ServerInfo serverInfo, const SharedText& contextData);
    // The record is the caller's; the manager fills its defaults, session id, sequence
    // number and, when it has none, its stack. A queued crash keeps the record's texts (cut to
    // 1023 and 255 characters), stack, threads and screenshot; the screenshot's pixels and
    // the memory dump stay the caller's until it has run.
    virtual void ReportCrashData(CrashData& crash);
    virtual void ReportCrash(void* context, int32_t code, const char* contextData, const char* categoryId) = 0;
    // The desync data text is read until the upload has ended; a queued one keeps 1023
    // characters of it.
    virtual void ReportDesyncData(DesyncData& desync);
    virtual void ReportDesync(const char* categoryId, const char* desyncId, const char* desyncData, int32_t group) = 0;
    // Error kinds 0 "connectionfailure" and 1 "disconnect"; any other kind is ignored. The
    // screenshot may be null.
    virtual void ReportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                   int32_t errorKind, const SharedText& contextData, const ScreenshotImage* screenshot);
    virtual void ReportServerErrorText(const char* categoryId, const char* serverName, const char* serverType,
                                       const char* errorText, const SharedText& contextData,
                                       const ScreenshotImage* screenshot);
    virtual void ReportAssert(const char* categoryId, const char* condition, const char* message, const char* function,
                              const char* file, int32_t line);
    // Nothing for a null record, and nothing in production mode unless asserts in
    // production are on. The report is generated inside the call, also when it has to wait.
    virtual void ReportAssertData(AssertData* assertion);
    // A file of XML reports, or of JSON events, posted line by line; nothing happens while
    // another report runs.
    virtual void UploadReportFile(const char* path);
    virtual void UploadEventFile(const char* path);
    // 24 lowercase hex digits into buffer (33 bytes): the CRC-64/WE of the MAC address's
    // number, the tick and a random number, then the low 32 bits of the Unix time.
    virtual void GenerateSessionId(char* buffer);
    // Hooks around crash and desync reports, and around asserts with screenshots.
    virtual void OnReportBegin() {}
    virtual void OnAssertBegin(AssertData&) {}
    virtual void OnReportEnd() {}
    virtual void OnAssertEnd(AssertData&) {}
    // Fills the stack of a crash record that has none.
    virtual void CaptureCallstack(CrashData&) {}

    // Drives the running upload and then starts at most one queued report (crash, desync,
    // assert, server, session, in that order). True while there is work left; true at once
    // when another thread holds the report lock.
    bool Update();
    // Runs one queued report in the same order, without driving the upload; false when
    // nothing is queued or a report is running.
    bool ProcessPendingReport();
    // Ends a running desync, server, session, asynchronous assert or file upload: its posts
    // are dropped and not told to the callback. True when one was ended.
    bool CancelUpload();
    // The same without the lock and without touching the state: for a caller that holds
    // the lock or knows that no other thread uses the manager. The next Update finds
    // nothing running and lets the queued reports go on.
    void CancelUploadUnlocked();
    // Up to capacity return addresses of the calling thread; with the absolute-stack flag
    // they are also copied to absoluteAddresses (when given) and the first list becomes
    // offsets from each address's module. True.
    bool CollectCallstack(void** addresses, void** absoluteAddresses, int32_t capacity, int32_t* count,
                          int32_t* absoluteCount);

    // The process's session id: at most 32 characters of the text (null changes nothing), or
    // the number in decimal.
    static void SetSessionId(const char* text);
    static void SetSessionId(uint64_t number);

    // The configuration setters change the manager's copy only while no report runs
    // (state 0) and then answer true; otherwise they change nothing and answer false. A null
    // text sets nothing but still answers.
    bool SetMode(int32_t mode);
    bool SetSendJson(bool on);
    bool SetSendXml(bool on);
    bool SetAsyncAssert(bool on);
    bool SetEtPrefix(const char* text);
    bool SetRel(const char* text);
    bool SetPlat(const char* text);
    bool SetLoc(const char* text);
    bool SetPidt(const char* text);
    bool SetPid(const char* text);
    bool SetMac(const char* text);
    bool SetLev(const char* text);
    bool SetDob(const char* text);
    bool SetCustom(const char* text);
    bool SetDidm(const char* text);
    bool SetPidm(const char* text);
    bool SetExpInfo(const char* text);
    bool SetMid(const char* text);
    bool SetGoid(const char* text);
    // The paths stay the caller's for the manager's life.
    bool SetXmlFilePath(const char* path);
    bool SetJsonFilePath(const char* path);
    bool SetUpload(bool on);
    bool SetWriteXmlFile(bool on);
    bool SetWriteJsonFile(bool on);
    bool SetAppendToFiles(bool on);
    bool SetUploadCallback(UploadCallback callback);
    bool SetCallbackUserData(void* userData);
    // Valid until the text's setter runs again.
    const char* GetLev() const { return mConfig.mLev.Get(); }
    const char* GetDob() const { return mConfig.mDob.Get(); }
    // A copy of the manager's configuration, taken under the lock.
    MirelockConfig GetConfig() const;

    // 0 idle, else the type code of the running report (1 session, 2 crash, 7 desync,
    // 8 server, 9 assert, 10 file upload).
    int32_t GetState() const { return mState.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kContextCapacity = 1024;
    static constexpr size_t kTextCapacity = 256;

    struct CrashEntry {
        bool mUsed = false;
        void* mpContext = nullptr;
        int32_t mCode = 0;
        FixedText<kContextCapacity> mContextData;
        FixedText<kTextCapacity> mCategoryId;
        ScreenshotImage mScreenshot;
        const uint8_t* mpMemoryDump = nullptr;
        uint32_t mMemoryDumpSize = 0;
        int32_t mAbsoluteStackCount = 0;
        int32_t mStackCount = 0;
        // The record's own stacks, so that a queued crash reports the stack of its crash.
        void* mStack[kMaxStackAddresses] = {};
        void* mAbsoluteStack[kMaxStackAddresses] = {};
        ThreadInfo mThreads[CrashData::kMaxThreads];
        int32_t mThreadCount = 0;
    };
    struct DesyncEntry {
        bool mUsed = false;
        FixedText<kTextCapacity> mCategoryId;
        FixedText<kTextCapacity> mDesyncId;
        FixedText<kContextCapacity> mDesyncData;
        ScreenshotImage mScreenshot;
        int32_t mGroup = 0;
    };
    // Owns its buffer.
    struct AssertEntry {
        AssertEntry() = default;
        AssertEntry(AssertEntry&& other) noexcept { *this = static_cast<AssertEntry&&>(other); }
        AssertEntry& operator=(AssertEntry&& other) noexcept;
        ~AssertEntry() { RawBuffer::Destroy(mpBuffer); }

        bool mUsed = false;
        RawBuffer* mpBuffer = nullptr;
    };
    struct ServerEntry {
        bool mUsed = false;
        FixedText<kTextCapacity> mCategoryId;
        FixedText<kTextCapacity> mServerName;
        FixedText<kTextCapacity> mServerType;
        FixedText<kTextCapacity> mErrorText;
        int32_t mErrorKind = kServerErrorText;
        SharedText mContextData;
        ScreenshotImage mScreenshot;
    };
    struct SessionEntry {
        bool mUsed = false;
        int32_t mSessionType = 0;
        ServerInfo mServerInfo;
        SharedText mContextData;
    };
    // Read and write index -1 while empty; pending while it holds a report.
    template <typename Entry>
    struct RingQueue {
        Entry mEntries[kQueueCapacity];
        int32_t mRead = -1;
        int32_t mWrite = -1;
        bool mPending = false;
    };

    // Holds the report lock and counts how deep this thread holds it.
    class ReportLock;

    // A free slot at the end of the queue for a new report, or null when the queue is full
    // and the oldest stays. The caller fills it, marks it used and pending, and then tells
    // the callback of the report it displaced (*displaced, overwrite-oldest) or, for null, of
    // the one it dropped.
    template <typename Entry>
    Entry* ReserveEntry(RingQueue<Entry>& queue, bool* displaced);
    // Moves the oldest entry out and frees its slot; false when the queue is empty.
    template <typename Entry>
    bool TakeOldest(RingQueue<Entry>& queue, Entry* out);

    void QueueCrash(const CrashData& crash);
    void QueueDesync(const DesyncData& desync);
    void QueueAssert(RawBuffer* buffer);
    void QueueServer(const char* categoryId, const char* serverName, const char* serverType, int32_t errorKind,
                     const char* errorText, const SharedText& contextData, const ScreenshotImage* screenshot);
    void QueueSession(int32_t sessionType, ServerInfo serverInfo, const SharedText& contextData);

    bool RunPendingReport();
    bool RunQueuedCrash();
    bool RunQueuedDesync();
    bool RunQueuedAssert();
    bool RunQueuedServer();
    bool RunQueuedSession();

    void ReportServer(const char* categoryId, const char* serverName, const char* serverType, int32_t errorKind,
                      const char* errorText, const SharedText& contextData, const ScreenshotImage* screenshot);
    // The desync, server and session run: generated, filed and, with upload on, started;
    // the uploader (made by make) stays until Update ends it.
    void RunAsyncReport(int32_t type, BugData& record, ReportGenerator& generator,
                        ReportUploader* (MirelockMgrBase::*make)());
    void RunAssert(AssertData& record, AssertReportGenerator& generator);
    void StartFileUpload(const char* path, bool events);

    ReportUploader* MakeDesyncUploader();
    ReportUploader* MakeServerUploader();
    ReportUploader* MakeSessionUploader();
    void DestroyUploader();
    // Ends the running report: uploader gone, no current record or generator, state 0.
    void EndReport();
    void ApplyDefaults(BugData& record) const;
    // Tells the callback that a report of the type was not sent: one failed result for each
    // post the configuration asks for (nothing with upload off or without a callback).
    void TellNotSent(int32_t type) const;
    void TellNotSent(int32_t type, bool xml, bool json) const;

    template <typename Value>
    bool SetWhileIdle(Value& field, Value value);
    template <size_t N>
    bool SetTextWhileIdle(FixedText<N>& field, const char* text);

    Reporter mReporter;
    MirelockConfig mConfig;
    std::atomic<int32_t> mState{kStateIdle};  // written under the lock
    RingQueue<CrashEntry> mCrashQueue;        // the queues: guarded by the lock
    RingQueue<DesyncEntry> mDesyncQueue;
    RingQueue<AssertEntry> mAssertQueue;
    RingQueue<ServerEntry> mServerQueue;
    RingQueue<SessionEntry> mSessionQueue;
    // The desync data of the queued desync being run: its uploader reads it until it ends.
    char mDesyncData[kContextCapacity] = {};
    Quarn::Thread::Futex* mpReportMutex = nullptr;  // null: the manager reports nothing
    int32_t mLockDepth = 0;                         // written by the lock's holder only
};

class MirelockMgr : public MirelockMgrBase {
public:
    // Makes the process's session id when it is empty.
    explicit MirelockMgr(const MirelockConfig& config);
    ~MirelockMgr() override = default;

    void ReportCrash(void* context, int32_t code, const char* contextData, const char* categoryId) override;
    void ReportDesync(const char* categoryId, const char* desyncId, const char* desyncData, int32_t group) override;
    // Up to 50 return addresses of the calling thread into the stack list; the absolute
    // list stays empty.
    void CaptureCallstack(CrashData& crash) override;

    virtual void ReportCrashWithDump(void* context, int32_t code, const char* contextData,
                                     const ScreenshotImage* screenshot, const uint8_t* memoryDump,
                                     uint32_t memoryDumpSize, const char* categoryId);
    virtual void ReportCrashWithScreenshot(void* context, int32_t code, const char* contextData,
                                           const ScreenshotImage* screenshot, const char* categoryId);
    virtual void ReportDesyncWithScreenshot(const char* categoryId, const char* desyncId, const char* desyncData,
                                            const ScreenshotImage* screenshot, int32_t group);
};

}  // namespace Quarn::Mirelock
