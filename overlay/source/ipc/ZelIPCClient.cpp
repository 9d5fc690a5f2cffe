#include <ZelIPCClient.h>

#include <ambrel/mac/MachPort.h>
#include <common/ScopedLocks.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

using Ambrel::FutexLock;
using Ambrel::Mac::MachPort;

namespace {

uint32_t monotonicMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000);
}

std::atomic<ZelIPCClient::UptimeClock> sUptimeClock{&monotonicMilliseconds};

}  // namespace

void ZelIPCClient::SetUptimeClock(UptimeClock clock) {
    sUptimeClock.store(clock != nullptr ? clock : &monotonicMilliseconds);
}

uint32_t ZelIPCClient::Uptime() { return sUptimeClock.load()(); }

ZelIPCClient::ZelIPCClient(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                           Ambrel::ITelemetry* telemetry)
    : ZelIPCConnection(name, imageBinSize), mLogger(logger), mTelemetry(telemetry) {}

ZelIPCClient::~ZelIPCClient() { stop(nullptr); }

bool ZelIPCClient::start() {
    FutexLock clientLock(mClientLock);
    {
        FutexLock lock(mLock);
        if (mRecvPort != nullptr) return false;
    }
    const uint32_t now = Uptime();
    if (now - mLastAttempt < kAttemptIntervalMs) return false;
    mLastAttempt = now;

    if (!handshake()) return false;
    // The handler runs without the connection's lock: it may send from other threads too.
    if (mHandler != nullptr) mHandler->handleConnect(this);
    return true;
}

bool ZelIPCClient::handshake() {
    FutexLock lock(mLock);
    const auto pid = static_cast<int32_t>(::getpid());
    char name[kMaxImageBinName + 1];
    if (!imageBinName(name, sizeof name, ConnectionID(pid))) return false;
    mImageBin = new ZelIPCImageBin(name, int64_t(mImageBinSize), ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
    if (!mImageBin->IsValid()) {
        cleanupComm(true);
        return false;
    }
    MachPort service(mName.c_str());
    if (!service.IsValid()) {
        cleanupComm(true);
        return false;
    }
    // The greeting is our process id; the host checks it against what the kernel says.
    mRecvPort = new MachPort(kQueueLimit);
    int32_t greeting = pid;
    if (!mRecvPort->IsValid() || mRecvPort->ForwardSendRights(service, &greeting, sizeof greeting,
                                                              kHandshakeTimeoutMs) != Ambrel::Mac::kMPSuccess) {
        cleanupComm(true);
        return false;
    }
    uint8_t answer[Ambrel::Mac::kMaxInlineData];
    unsigned long length = 0;
    MachPort host(0u, false, false);
    if (mRecvPort->Recv(answer, sizeof answer, kHandshakeTimeoutMs, &length, &host) != Ambrel::Mac::kMPSuccess ||
        !host.IsValid()) {
        cleanupComm(true);
        return false;
    }
    mSendPort = new MachPort(host);
    mConnectionId = ConnectionID(pid);
    return true;
}

void ZelIPCClient::stop(void* context) {
    FutexLock clientLock(mClientLock);
    {
        FutexLock lock(mLock);
        if (mRecvPort == nullptr) return;
    }
    if (mHandler != nullptr) mHandler->handleDisconnect(this, context);
    cleanupComm(false);
}

void ZelIPCClient::abandonAfterFork() {
    new (&mClientLock) Quarn::Thread::Futex();
    ZelIPCConnection::abandonAfterFork();
}

void ZelIPCClient::processMessages(void* context) {
    FutexLock clientLock(mClientLock);
    uint8_t block[ZelIPCMessage::kMaxBlockSize];
    uint64_t length = 0;
    while (recvRaw(block, sizeof block, &length)) {
        if (mHandler == nullptr || !ZelIPCMessage::IsWholeBlock(block, length)) continue;
        if (mHandler->handleIPCMessage(this, std::make_shared<ZelIPCMessage>(block), context)) break;
    }
}
