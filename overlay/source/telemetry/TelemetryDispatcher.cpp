/*
 * Queues telemetry messages from calling threads and sends them as fixed-size records from one
 * worker thread. Send formats and logs in the caller, then PushMsg copies the entry into the ring
 * and wakes the worker; Listen pops entries, and DispatchMsg builds each record and hands it to
 * the connection. mSpinLock covers the ring, the session fields and the worker pointer, and is let
 * go before logging or sending. BeginSession may queue before RecordSession has started a worker,
 * as entries wait in the ring. Once mStopped is set nothing here clears it, so a stopped
 * dispatcher accepts no further messages or workers.
 */
#include <telemetry/TelemetryDispatcher.h>

#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCMessage.h>

#include <common/ZelFork.h>
#include <logger/ZelLogger.h>

#include <quarn/stdc/Printf.h>
#include <quarn/stdc/String.h>

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

// Indexed by the TelemetryRenderer value, so the order must follow the enum; kContextNames does
// the same for TelemetryContext.
constexpr const char* kRendererNames[] = {"UNKNOWN", "DX7",    "DX8",    "DX9",      "DX10", "DX11",
                                          "DX12",    "MANTLE", "OPENGL", "CALLBACK", "METAL"};
constexpr const char* kContextNames[] = {"Generic", "3rdParty", "MHook", "Resource", "Hardware"};
// DispatchMsg drops function codes above this one, so a value added after Event needs this moved
// too.
constexpr int32_t kLastFcn = int32_t(TelemetryFcn::Event);

// Record field offsets.
constexpr size_t kVersionAt = 0;
constexpr size_t kPidAt = 4;
constexpr size_t kTimestampAt = 8;
constexpr size_t kProductAt = 16;
constexpr size_t kFcnAt = 48;
constexpr size_t kContextAt = 52;
constexpr size_t kContextSize = 16;
constexpr size_t kInfoAt = 68;

// Lowest byte first whatever the host's byte order: 288 in width 4 becomes 0x20, 0x01, 0, 0.
void putLittle(uint8_t* at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) at[i] = uint8_t(value >> (8 * i));
}

// A text cut to fit a field of size bytes, the rest of the field zero.
void putText(uint8_t* at, size_t size, const char* text) {
    // One byte is kept for the terminator, which is not written here: the field must already be
    // zero. A 40-character text in a 32-byte field keeps its first 31.
    const size_t length = ::strnlen(text, size - 1);
    std::memcpy(at, text, length);
}

// Session begin and end records carry an empty renderer name and text, not "UNKNOWN".
TelemetryInfo emptyInfo() { return TelemetryInfo{}; }

// The dispatcher once built; the fork handlers leave a process without one alone.
std::atomic<TelemetryDispatcher*> sBuilt{nullptr};

[[maybe_unused]] const bool kForkHandlers = [] {
    return AmbrelZel::RegisterForkHandlers(
            AmbrelZel::ForkRank::Telemetry,
            {&TelemetryDispatcher::ForkPrepare, &TelemetryDispatcher::ForkParent, &TelemetryDispatcher::ForkChild});
}();

}  // namespace

void TelemetryDispatcher::SpinLock::lock() {
    // Waiters spin on a plain read and retry the exchange only once the flag looks clear, so they
    // do not keep taking the cache line from the holder. Acquire pairs with the release in unlock,
    // making the holder's writes visible.
    while (mFlag.test_and_set(std::memory_order_acquire)) {
        while (mFlag.test(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
}

TelemetryDispatcher& TelemetryDispatcher::instance() {
    static Quarn::Thread::NoDestructor<TelemetryDispatcher> dispatcher;
    return *dispatcher;
}

TelemetryDispatcher::TelemetryDispatcher() { sBuilt.store(this); }

void TelemetryDispatcher::ForkPrepare() {
    // Holding the lock across the fork means that the child's copy of the ring is never caught
    // half written, nor its lock owned by a thread that does not exist there.
    if (TelemetryDispatcher* self = sBuilt.load()) self->mSpinLock.lock();
}

void TelemetryDispatcher::ForkParent() {
    if (TelemetryDispatcher* self = sBuilt.load()) self->mSpinLock.unlock();
}

void TelemetryDispatcher::ForkChild() {
    TelemetryDispatcher* self = sBuilt.load();
    if (self == nullptr) return;
    // The worker and the channel's connection are the parent's: neither is joined nor closed
    // here, and nothing is queued any more.
    self->mWorker = nullptr;
    // Makes PushMsg and RecordSession return early in the child; with mWorker null, EndSession
    // does too.
    self->mStopped.store(true);
    self->mConnection.store(nullptr);
    self->mWakeSemaphore.AbandonAfterFork();
    // The child's copy of the lock was taken by ForkPrepare, so it has to be released here as well
    // as in the parent.
    self->mSpinLock.unlock();
}

const char* TelemetryDispatcher::RendererName(int32_t renderer) {
    return renderer >= 0 && renderer < int32_t(std::size(kRendererNames)) ? kRendererNames[renderer] : nullptr;
}

const char* TelemetryDispatcher::ContextName(int32_t context) {
    return context >= 0 && context < int32_t(std::size(kContextNames)) ? kContextNames[context] : nullptr;
}

void TelemetryDispatcher::Send(TelemetryFcn fcn, TelemetryContext context, TelemetryRenderer renderer,
                               const char* format, ...) {
    const char* rendererName = RendererName(int32_t(renderer));
    if (rendererName == nullptr || format == nullptr) return;
    TelemetryInfo info{};
    // Cuts the name to 7 characters: "CALLBACK" is carried as "CALLBAC".
    Quarn::StdC::Strlcpy(info.renderer, rendererName, sizeof info.renderer);
    va_list arguments;
    va_start(arguments, format);
    const int length = Quarn::StdC::Vsnprintf(info.text, kMaxText + 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    // Logged before queueing, so a message still reaches the log when the dispatcher has stopped
    // or the ring later drops it.
    ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                             "TelemetryMsg: fcn=%d, ctxt=%d, renderer:%s,  msg:%s", int(fcn),
                                             int(context), info.renderer, info.text);
    PushMsg(int32_t(fcn), int32_t(context), info);
}

void TelemetryDispatcher::BeginSession() {
    const char* productId = std::getenv("ZIG_TELEMETRY_PRODID");
    const char* timestamp = std::getenv("ZIG_TELEMETRY_TS");
    {
        // The worker reads the product id and timestamp under this lock while it fills a record.
        std::lock_guard lock(mSpinLock);
        if (productId != nullptr) {
            mProductIdLength = ::strnlen(productId, kMaxProductId);
            std::memcpy(mProductId, productId, mProductIdLength);
            mProductId[mProductIdLength] = '\0';
        } else {
            mProductId[0] = '\0';
            mProductIdLength = 0;
        }
        // A missing timestamp leaves the earlier value in place, whereas a missing product id
        // clears the stored one. Text that does not start with a number gives 0.
        if (timestamp != nullptr) mSessionTimestamp = std::strtoll(timestamp, nullptr, 10);
    }
    if (productId == nullptr)
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "Unable to retrieve telemetry prod id");
    if (timestamp == nullptr)
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "Unable to retrieve telemetry timestamp");
    ZelIPCClient* connection = mConnection.load();
    if (connection == nullptr) {
        connection = ZelIPC::instance()->createClient(ZelIPC::kTelemetryServiceName, ZelIPC::kTelemetryImageBinSize,
                                                      nullptr, nullptr);
        // Set before start, so that the handler is in place when the connection begins to work. A
        // later BeginSession reuses the same client.
        connection->mHandler = this;
        mConnection.store(connection);
    }
    connection->start();
    PushMsg(int32_t(TelemetryFcn::SessionBegin), int32_t(TelemetryContext::Generic), emptyInfo());
}

void TelemetryDispatcher::RecordSession() {
    int startError = 0;
    bool noSemaphore = false;
    {
        // Held while the thread starts, so two callers cannot start two workers. Failures are only
        // noted here and logged after the lock is released.
        std::lock_guard lock(mSpinLock);
        if (mWorker != nullptr || mStopped.load()) return;
        if (!mWakeSemaphore.IsValid()) {
            mStopped = true;
            noSemaphore = true;
        } else {
            auto* worker = new Quarn::Thread::Thread;
            if (worker->Begin(&TelemetryDispatcher::StartThread, this) == Quarn::Thread::kThreadIdInvalid) {
                // startError doubles as the failure flag below, so it must not stay 0 when errno
                // was not set.
                startError = errno != 0 ? errno : EAGAIN;
                // A failed start is final: later calls return at the mStopped check, and PushMsg
                // takes nothing more.
                mStopped = true;
                delete worker;
            } else {
                mWorker = worker;
            }
        }
    }
    if (noSemaphore)
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "Unable to create telemetry wake semaphore");
    if (startError != 0)
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "Unable to create telemetry thread (err=%d)", startError);
}

void TelemetryDispatcher::EndSession() {
    Quarn::Thread::Thread* worker = nullptr;
    {
        std::lock_guard lock(mSpinLock);
        worker = mWorker;
    }
    if (worker == nullptr) return;
    // After a failed join the worker is kept and mStopped is already set, so another call only
    // retries the join. The end record must be queued before the flag is set, or PushMsg would
    // refuse it.
    if (!mStopped.load()) {
        PushMsg(int32_t(TelemetryFcn::SessionEnd), int32_t(TelemetryContext::Generic), emptyInfo());
        mStopped = true;
    }
    // The worker may have sent the end record and gone back to waiting before mStopped was set;
    // without this signal it could sleep out its 2 seconds.
    mWakeSemaphore.Signal();
    intptr_t result = 0;
    if (worker->WaitForEnd(Quarn::Thread::kTimeoutNone, &result) != Quarn::Thread::Thread::kStatusEnded) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "Unable to join telemetry thread (err=%d)", EINVAL);
        // The thread may still be running, so its object is neither deleted nor forgotten.
        return;
    }
    {
        // Not held during the join, because the worker needs this lock to drain the ring.
        std::lock_guard lock(mSpinLock);
        mWorker = nullptr;
    }
    delete worker;
}

void TelemetryDispatcher::PushMsg(int32_t fcn, int32_t context, const TelemetryInfo& info) {
    bool firstOverflow = false;
    {
        std::lock_guard lock(mSpinLock);
        if (mStopped.load()) return;
        const bool full = mCount == kRingCapacity;
        if (full && !mOverflowReported) {
            mOverflowReported = true;
            firstOverflow = true;
        }
        // The slot at mWritePos is always unused, as at most 24 of the 25 hold entries. When full
        // with read 0 and write 24, the new entry goes into slot 24, write wraps to 0 and read
        // moves to 1: slot 0, the oldest, is dropped and the count stays 24.
        mRing[mWritePos] = TelemetryQueueEntry{fcn, context, info};
        mWritePos = (mWritePos + 1) % kRingSize;
        if (full) {
            mReadPos = (mReadPos + 1) % kRingSize;
        } else {
            ++mCount;
        }
        // One signal covers all pushes until the worker wakes and clears the flag, so a burst does
        // not pile up semaphore counts.
        if (!mSignalled) {
            mSignalled = true;
            mWakeSemaphore.Signal();
        }
    }
    if (firstOverflow)
        ZelLogger::instance()->writeFormattedLog(
                "WARN", __FILE__, __LINE__, true,
                "Telemetry queue overflow: dropping oldest messages, retaining newest %u", unsigned(kRingCapacity));
}

// The caller must hold mSpinLock. The entry is copied out, so its slot may be overwritten as soon
// as the lock is released.
bool TelemetryDispatcher::PopMsg(TelemetryQueueEntry& entry) {
    if (mCount == 0) return false;
    entry = mRing[mReadPos];
    mReadPos = (mReadPos + 1) % kRingSize;
    --mCount;
    return true;
}

intptr_t TelemetryDispatcher::StartThread(void* self) {
    static_cast<TelemetryDispatcher*>(self)->Listen();
    return 0;
}

void TelemetryDispatcher::Listen() {
    TelemetryQueueEntry entry{};
    while (!mStopped.load()) {
        mSpinLock.lock();
        if (!PopMsg(entry)) {
            mSpinLock.unlock();
            mWakeSemaphore.Wait(kWakeWaitMs);
            {
                // Cleared before the next pop: a message pushed earlier is found by that pop, and
                // one pushed later signals again. A leftover signal costs just one empty pass.
                std::lock_guard lock(mSpinLock);
                mSignalled = false;
            }
            continue;
        }
        mSpinLock.unlock();
        DispatchMsg(entry);
    }
    // What was queued before the end still goes, in order.
    for (;;) {
        {
            std::lock_guard lock(mSpinLock);
            if (!PopMsg(entry)) break;
        }
        DispatchMsg(entry);
    }
}

void TelemetryDispatcher::DispatchMsg(const TelemetryQueueEntry& entry) {
    // Entries hold plain integers, so both codes are checked before they are used; a bad entry is
    // dropped silently.
    if (entry.fcn < 0 || entry.fcn > kLastFcn || ContextName(entry.context) == nullptr) return;
    uint8_t record[kRecordSize];
    {
        std::lock_guard lock(mSpinLock);
        FillRecord(record, int32_t(::getpid()), mSessionTimestamp, mProductId, entry.fcn, entry.context, entry.info);
    }
    ZelIPCClient* connection = mConnection.load();
    // Without a connection the entry is lost, as it has already left the ring.
    if (connection == nullptr) return;
    connection->send(std::shared_ptr<ZelIPCMessage>(
            ZelIPC::instance()->createMessage(static_cast<ZelIPC::MessageType>(kRecordType), record, sizeof record)));
}

void TelemetryDispatcher::FillRecord(uint8_t (&record)[kRecordSize], int32_t pid, int64_t timestamp,
                                     const char* productId, int32_t fcn, int32_t context, const TelemetryInfo& info) {
    // putText relies on this for its terminators and padding.
    std::memset(record, 0, sizeof record);
    putLittle(record + kVersionAt, kRecordVersion, 4);
    putLittle(record + kPidAt, uint32_t(pid), 4);
    putLittle(record + kTimestampAt, uint64_t(timestamp), 8);
    putText(record + kProductAt, kRecordProductId + 1, productId);
    putLittle(record + kFcnAt, uint32_t(fcn), 4);
    const char* contextName = ContextName(context);
    putText(record + kContextAt, kContextSize, contextName != nullptr ? contextName : "");
    // Works on a copy so that both texts end within their fields even if the caller's do not.
    TelemetryInfo terminated = info;
    terminated.renderer[sizeof terminated.renderer - 1] = '\0';
    terminated.text[sizeof terminated.text - 1] = '\0';
    // The last field: 68 + 136 bytes fills the 204-byte record exactly.
    std::memcpy(record + kInfoAt, &terminated, sizeof terminated);
}

void TelemetryDispatcher::handleConnect(ZelIPCConnection* connection) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, "Telemetry connect: %d",
                                             int(connection->connectionId()));
}

void TelemetryDispatcher::handleDisconnect(ZelIPCConnection* connection, void*) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, "Telemetry disconnect: %d",
                                             int(connection->connectionId()));
}

bool TelemetryDispatcher::handleIPCMessage(ZelIPCConnection*, std::shared_ptr<ZelIPCMessage> message, void*) {
    // A null message is logged as type 0.
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, "Telemetry msg type=%d",
                                             message != nullptr ? int(message->type()) : 0);
    return true;
}
