#include <ambrel/mac/ZelIPCProxy.h>

#include <unistd.h>

#include <cstring>
#include <string>

using Ambrel::Mac::MachPort;
using Ambrel::Mac::MachPortSet;

namespace {

constexpr unsigned long kBufferSize = Ambrel::Mac::kMaxInlineData;

int32_t readI32(const char* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | uint8_t(at[i]);
    return int32_t(value);
}

}  // namespace

ZelIPCProxy::ZelIPCProxy(ZelIPCProxyConfig config) : mConfig(std::move(config)) {}

ZelIPCProxy::~ZelIPCProxy() {
    stop();
    releasePorts();
}

bool ZelIPCProxy::start() {
    if (mRunning.load()) return true;
    mServicePort = MachPort(kQueueLimit);
    if (!mServicePort.IsValid()) {
        mServicePort = MachPort::_nullPort;
        return false;
    }
    if (!mServicePort.CheckInService(mConfig.serviceName.c_str())) {
        mServicePort = MachPort::_nullPort;
        return false;
    }
    mControlPort = MachPort(kQueueLimit);
    mPortSet = new MachPortSet();
    if (!mControlPort.IsValid() || mPortSet->Name() == 0) {
        mServicePort = MachPort::_nullPort;
        mControlPort = MachPort::_nullPort;
        delete mPortSet;
        mPortSet = nullptr;
        return false;
    }
    mPortSet->Add(&mServicePort);
    mPortSet->Add(&mControlPort);
    mRunning = true;
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = "ZelIPCProxy";
    mThread = Quarn::Thread::MakeThread([this] { messageLoop(); }, parameters);
    return true;
}

void ZelIPCProxy::stop() {
    if (!mRunning.exchange(false)) return;
    if (mControlPort.IsValid()) {
        const char zero[4] = {};
        mControlPort.Send(zero, sizeof(zero), 0);
    }
    mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
    releasePorts();
}

void ZelIPCProxy::releasePorts() {
    delete mPortSet;
    mPortSet = nullptr;
    mControlPort = MachPort::_nullPort;
    mServicePort = MachPort::_nullPort;
    mHostPort = MachPort::_nullPort;
    mHostControlPort = MachPort::_nullPort;
    mHostDeathWatchPort = MachPort::_nullPort;
    mClients.clear();
}

void ZelIPCProxy::messageLoop() {
    const uid_t self = ::geteuid();
    while (mRunning.load()) {
        MachPort peerPort(0u, false, false);
        char data[kBufferSize];
        unsigned long length = 0;
        Ambrel::Mac::audit_token_t token{};
        const MachPort port = mPortSet->Listen(data, sizeof(data), -1, &length, &peerPort, &token);
        if (port.Name() == 0) continue;
        if (port.Name() == mControlPort.Name()) break;
        // Only peers of our own user take part (a dead-name notice is the kernel's own).
        if (!port.IsDeadNotification() && token.uid != self) continue;
        if (port.Name() == mServicePort.Name()) {
            handleNewConnection(data, length, peerPort, token.pid);
        } else if (port.IsDeadNotification()) {
            MachPort dead = port;
            handleDeadName(dead);
        } else if (port.Name() == mHostControlPort.Name()) {
            handleControlMessage(data, length);
        } else {
            handleClientMessage(data, length, port, peerPort);
        }
        // Whatever right no handler took goes with peerPort here.
    }
}

void ZelIPCProxy::handleNewConnection(char* data, unsigned long length, MachPort& peerPort, int pid) {
    if (!peerPort.IsValid()) return;
    if (mConfig.hostVerifier && mConfig.hostVerifier(pid)) {
        resetConnections();
        mHostPort = peerPort;
        mHostPid = pid;
        mHostDeathWatchPort = MachPort(-1);
        mHostDeathWatchPort.Watch(mHostPort);
        mPortSet->Add(&mHostDeathWatchPort);
        mHostControlPort = MachPort(kQueueLimit);
        if (mHostControlPort.IsValid()) {
            mPortSet->Add(&mHostControlPort);
            mHostControlPort.ForwardSendRights(mHostPort, nullptr, 0, kIntroductionTimeoutMs);
        }
        return;
    }
    if (mConfig.clientVerifier && !mConfig.clientVerifier(pid, mAllowedPids)) return;
    if (!mHostPort.IsValid() || mClients.size() >= kMaxClients) return;
    // The greeting names the game to the host: it must be the sender the kernel names.
    if (length < 4 || readI32(data) != pid) {
        if (mConfig.warningLog)
            mConfig.warningLog("Greeting does not name its sender, pid [" + std::to_string(pid) + "]");
        return;
    }
    ClientConnection& connection = mClients.emplace_back();
    connection.clientPort = peerPort;
    connection.pid = pid;
    connection.deathWatchPort = MachPort(-1);
    connection.deathWatchPort.Watch(connection.clientPort);
    mPortSet->Add(&connection.deathWatchPort);
    connection.fromHostPort = MachPort(kQueueLimit);
    if (connection.fromHostPort.IsValid()) {
        mPortSet->Add(&connection.fromHostPort);
        if (mHostPort.IsValid())
            connection.fromHostPort.ForwardSendRights(mHostPort, data, length, kIntroductionTimeoutMs);
    }
}

void ZelIPCProxy::handleControlMessage(char* data, unsigned long length) {
    if (length < 8 || readI32(data) != 1) return;
    std::vector<pid_t> allowed;
    for (unsigned long at = 8; at + 4 <= length; at += 4) allowed.push_back(readI32(data + at));
    mAllowedPids = std::move(allowed);
}

void ZelIPCProxy::handleClientMessage(char* data, unsigned long length, const MachPort& port, MachPort& peerPort) {
    for (ClientConnection& connection : mClients) {
        if (connection.fromHostPort.Name() == port.Name()) {
            if (peerPort.IsValid()) {
                connection.hostPort = peerPort;
                if (connection.fromClientPort.IsValid()) mPortSet->Remove(&connection.fromClientPort);
                connection.fromClientPort = MachPort(kQueueLimit);
                if (connection.fromClientPort.IsValid()) {
                    mPortSet->Add(&connection.fromClientPort);
                    if (connection.clientPort.IsValid())
                        connection.fromClientPort.ForwardSendRights(connection.clientPort, data, length,
                                                                    kIntroductionTimeoutMs);
                }
            } else if (connection.clientPort.IsValid()) {
                connection.clientPort.Send(data, length, 0);
            }
            return;
        }
        if (connection.fromClientPort.IsValid() && connection.fromClientPort.Name() == port.Name()) {
            if (connection.hostPort.IsValid()) connection.hostPort.Send(data, length, 0);
            return;
        }
    }
}

void ZelIPCProxy::handleDeadName(MachPort& port) {
    if (mHostDeathWatchPort.IsValid() && port.Name() == mHostDeathWatchPort.Name()) {
        resetConnections();
        return;
    }
    for (auto it = mClients.begin(); it != mClients.end(); ++it) {
        if (it->deathWatchPort.IsValid() && it->deathWatchPort.Name() == port.Name()) {
            removeClientFromPortSet(*it);
            mClients.erase(it);
            return;
        }
    }
}

void ZelIPCProxy::removeClientFromPortSet(ClientConnection& connection) {
    if (connection.deathWatchPort.IsValid()) mPortSet->Remove(&connection.deathWatchPort);
    if (connection.fromHostPort.IsValid()) mPortSet->Remove(&connection.fromHostPort);
    if (connection.fromClientPort.IsValid()) mPortSet->Remove(&connection.fromClientPort);
}

void ZelIPCProxy::resetConnections() {
    if (mHostDeathWatchPort.IsValid()) mPortSet->Remove(&mHostDeathWatchPort);
    if (mHostControlPort.IsValid()) mPortSet->Remove(&mHostControlPort);
    for (ClientConnection& connection : mClients) removeClientFromPortSet(connection);
    mClients.clear();
    mAllowedPids.clear();
    mHostPort = MachPort::_nullPort;
    mHostControlPort = MachPort::_nullPort;
    mHostDeathWatchPort = MachPort::_nullPort;
    mHostPid = 0;
}
