#include <ZelIPCProxyHost.h>

#include "ZelIPCInternal.h"

#include <ambrel/mac/MachPort.h>
#include <common/ScopedLocks.h>
#include <logger/ZelLogger.h>

#include <unistd.h>

#include <cstring>

using Ambrel::FutexLock;
using Ambrel::Mac::MachPort;
using Ambrel::Mac::MachPortSet;
using ZelIPCInternal::kWakeUp;

namespace {

constexpr uint32_t kAllowedPidsCommand = 1;

void putU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(value >> (8 * i));
}

}  // namespace

ZelIPCProxyHost::ZelIPCProxyHost(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                                 Ambrel::ITelemetry* telemetry)
    : mName(name != nullptr ? name : ""), mImageBinSize(imageBinSize), mLogger(logger), mTelemetry(telemetry) {}

ZelIPCProxyHost::~ZelIPCProxyHost() { stop(); }

void ZelIPCProxyHost::setHandler(ZelIPCHandler* handler) { mHandler.store(handler); }

bool ZelIPCProxyHost::start() {
    if (mRunning.load()) return true;
    // A thread the relay's death ended is joined before a new one starts.
    if (mThread.GetStatus() != Quarn::Thread::Thread::kStatusNone) mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
    MachPort relay(mName.c_str());
    if (!relay.IsValid()) return false;

    auto hostPort = std::make_unique<MachPort>(ZelIPCConnection::kQueueLimit);
    int32_t pid = int32_t(::getpid());
    if (!hostPort->IsValid() ||
        hostPort->ForwardSendRights(relay, &pid, sizeof pid, ZelIPCConnection::kHandshakeTimeoutMs) !=
                Ambrel::Mac::kMPSuccess)
        return false;
    uint8_t answer[Ambrel::Mac::kMaxInlineData];
    unsigned long length = 0;
    MachPort control(0u, false, false);
    if (hostPort->Recv(answer, sizeof answer, ZelIPCConnection::kHandshakeTimeoutMs, &length, &control) !=
                Ambrel::Mac::kMPSuccess ||
        !control.IsValid())
        return false;
    {
        FutexLock lock(mLock);
        mRelayControlPort = std::make_unique<MachPort>(control);
    }
    mHostPort = std::move(hostPort);

    mQuitPort = std::make_unique<MachPort>(ZelIPCConnection::kQueueLimit);
    mWriteRequestPort = std::make_unique<MachPort>(ZelIPCConnection::kQueueLimit);
    mPortSet = std::make_unique<MachPortSet>();
    const auto undo = [this] {
        resetConnections();
        mPortSet.reset();
        mQuitPort.reset();
        mWriteRequestPort.reset();
        mHostPort.reset();
        return false;
    };
    if (!mQuitPort->IsValid() || !mWriteRequestPort->IsValid() || mPortSet->Name() == 0 ||
        !mPortSet->Add(mHostPort.get()) || !mPortSet->Add(mQuitPort.get()) || !mPortSet->Add(mWriteRequestPort.get()))
        return undo();
    {
        FutexLock lock(mLock);
        if (mRelayControlPort->IsValid()) {
            mRelayWatchPort = std::make_unique<MachPort>(-1);
            if (mRelayWatchPort->Watch(*mRelayControlPort)) mPortSet->Add(mRelayWatchPort.get());
        }
    }
    mRunning = true;
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = kThreadName;
    mThread = Quarn::Thread::MakeThread([this] { listenerThread(); }, parameters);
    if (mThread.GetId() == 0) {
        mRunning = false;
        return undo();
    }
    return true;
}

void ZelIPCProxyHost::stop() {
    mRunning = false;
    if (mQuitPort != nullptr && mQuitPort->IsValid()) mQuitPort->Send(kWakeUp, sizeof kWakeUp, 0);
    if (mThread.GetStatus() != Quarn::Thread::Thread::kStatusNone) mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
    resetConnections();
    teardown();
}

void ZelIPCProxyHost::teardown() {
    mPortSet.reset();
    mQuitPort.reset();
    mWriteRequestPort.reset();
    mHostPort.reset();
}

void ZelIPCProxyHost::listenerThread() {
    while (mRunning.load()) {
        uint8_t buffer[Ambrel::Mac::kMaxInlineData];
        unsigned long length = 0;
        MachPort carried(0u, false, false);
        const MachPort port = mPortSet->Listen(buffer, sizeof buffer, -1, &length, &carried, nullptr);
        const unsigned name = port.Name();
        if (name == 0) continue;
        if (name == mQuitPort->Name()) break;
        if (name == mWriteRequestPort->Name()) {
            processWriteRequests();
        } else if (name == mHostPort->Name() && carried.IsValid()) {
            handleIncomingConnection(buffer, length, carried);
        } else if (port.IsDeadNotification()) {
            processDeadName(port);
        } else {
            processClientData(buffer, length, port);
        }
    }
}

void ZelIPCProxyHost::processWriteRequests() {
    for (const auto& connection : mConnections) connection->processWrite();
    for (size_t i = 0; i < mConnections.size();) {
        if (!mConnections[i]->isBroken()) {
            ++i;
            continue;
        }
        if (ZelIPCHandler* handler = mHandler.load()) handler->handleDisconnect(mConnections[i].get(), nullptr);
        dropConnection(i);
    }
}

void ZelIPCProxyHost::handleIncomingConnection(const void* data, uint64_t length, MachPort port) {
    if (length != 4) return;
    int32_t id = 0;
    std::memcpy(&id, data, sizeof id);
    for (const auto& connection : mConnections) {
        if (connection->connectionId() == ConnectionID(id)) return;
    }
    if (mConnections.size() >= kMaxConnections) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "ZelIPCProxyHost: %d games are connected; pid %d refused",
                                                 int(mConnections.size()), int(id));
        return;
    }
    MachPort writeRequest = mWriteRequestPort->AddSendRights();
    if (!writeRequest.IsValid()) return;
    auto connection = std::make_unique<ZelIPCConnection>(mName.c_str(), mImageBinSize);
    if (!connection->connect(ConnectionID(id), port, writeRequest)) return;
    connection->joinSet(*mPortSet);
    ZelIPCConnection* added = connection.get();
    {
        FutexLock lock(mLock);
        mConnections.push_back(std::move(connection));
    }
    if (ZelIPCHandler* handler = mHandler.load()) handler->handleConnect(added);
}

void ZelIPCProxyHost::processDeadName(const MachPort& port) {
    bool relayGone = false;
    {
        FutexLock lock(mLock);
        relayGone = mRelayWatchPort != nullptr && port.Name() == mRelayWatchPort->Name();
    }
    if (relayGone) {
        mRunning = false;
        resetConnections();
        return;
    }
    for (size_t i = 0; i < mConnections.size(); ++i) {
        if (!mConnections[i]->ownsWatchPort(port.Name())) continue;
        if (ZelIPCHandler* handler = mHandler.load()) handler->handleDisconnect(mConnections[i].get(), nullptr);
        dropConnection(i);
        return;
    }
}

void ZelIPCProxyHost::processClientData(const void* data, uint64_t length, const MachPort& port) {
    for (const auto& connection : mConnections) {
        if (!connection->ownsReceivePort(port.Name())) continue;
        if (connection->processRead(data, length)) {
            if (ZelIPCHandler* handler = mHandler.load())
                handler->handleIPCMessage(connection.get(), connection->currentMessage(), nullptr);
        }
        return;
    }
}

void ZelIPCProxyHost::dropConnection(size_t index) {
    std::unique_ptr<ZelIPCConnection> dropped;
    {
        FutexLock lock(mLock);
        dropped = std::move(mConnections[index]);
        mConnections.erase(mConnections.begin() + std::ptrdiff_t(index));
    }
    if (mPortSet != nullptr) dropped->leaveSet(*mPortSet);
}

void ZelIPCProxyHost::resetConnections() {
    std::vector<std::unique_ptr<ZelIPCConnection>> connections;
    std::unique_ptr<MachPort> watch, control;
    {
        FutexLock lock(mLock);
        connections.swap(mConnections);
        watch = std::move(mRelayWatchPort);
        control = std::move(mRelayControlPort);
    }
    // The handler runs without the lock, so it may call sendAllowedPids from any thread.
    ZelIPCHandler* handler = mHandler.load();
    for (const auto& connection : connections) {
        if (handler != nullptr) handler->handleDisconnect(connection.get(), nullptr);
        if (mPortSet != nullptr) connection->leaveSet(*mPortSet);
    }
    connections.clear();
    if (watch != nullptr && mPortSet != nullptr) mPortSet->Remove(watch.get());
}

void ZelIPCProxyHost::disconnectClient(ZelIPCConnection* connection) {
    if (connection == nullptr) return;
    if (ZelIPCHandler* handler = mHandler.load()) handler->handleDisconnect(connection, nullptr);
    if (mPortSet != nullptr) connection->leaveSet(*mPortSet);
}

bool ZelIPCProxyHost::sendAllowedPids(const std::vector<int32_t>& pids) {
    FutexLock lock(mLock);
    if (mRelayControlPort == nullptr || !mRelayControlPort->IsValid() || pids.size() > kMaxAllowedPids) return false;
    uint8_t block[8 + 4 * kMaxAllowedPids];
    putU32(block, kAllowedPidsCommand);
    putU32(block + 4, uint32_t(4 * pids.size()));
    for (size_t i = 0; i < pids.size(); ++i) putU32(block + 8 + 4 * i, uint32_t(pids[i]));
    return mRelayControlPort->Send(block, 8 + 4 * pids.size(), ZelIPCConnection::kHandshakeTimeoutMs) ==
           Ambrel::Mac::kMPSuccess;
}
