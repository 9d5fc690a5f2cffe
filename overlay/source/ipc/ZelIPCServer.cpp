#include <ZelIPCServer.h>

#include "ZelIPCInternal.h"

#include <ambrel/mac/MachPort.h>
#include <logger/ZelLogger.h>

#include <cstring>

using Ambrel::Mac::MachPort;
using Ambrel::Mac::MachPortSet;
using ZelIPCInternal::destroy;
using ZelIPCInternal::kWakeUp;

ZelIPCServer::ZelIPCServer(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                           Ambrel::ITelemetry* telemetry)
    : mName(name != nullptr ? name : ""), mImageBinSize(imageBinSize), mLogger(logger), mTelemetry(telemetry) {}

ZelIPCServer::~ZelIPCServer() { stop(); }

void ZelIPCServer::setHandler(ZelIPCHandler* handler) { mHandler.store(handler); }

void ZelIPCServer::handleIPCMessage(ZelIPCConnection* connection, std::shared_ptr<ZelIPCMessage> message,
                                    void* context) {
    if (ZelIPCHandler* handler = mHandler.load()) handler->handleIPCMessage(connection, std::move(message), context);
}

bool ZelIPCServer::start(bool acceptOnly) {
    if (mPortSet != nullptr) return false;
    mServicePort = new MachPort(ZelIPCConnection::kQueueLimit);
    mControlPort = new MachPort(ZelIPCConnection::kQueueLimit);
    mWriteRequestPort = new MachPort(ZelIPCConnection::kQueueLimit);
    mPortSet = new MachPortSet();
    if (!mServicePort->IsValid() || !mServicePort->RegisterService(mName.c_str()) || !mControlPort->IsValid() ||
        !mWriteRequestPort->IsValid() || mPortSet->Name() == 0 || !mPortSet->Add(mServicePort) ||
        !mPortSet->Add(mControlPort) || !mPortSet->Add(mWriteRequestPort)) {
        CleanupPorts();
        return false;
    }
    Quarn::Thread::ThreadParameters parameters;
    parameters.mpName = acceptOnly ? kAcceptOnlyThreadName : kThreadName;
    mThread = Quarn::Thread::MakeThread([this, acceptOnly] { messageLoop(acceptOnly); }, parameters);
    if (mThread.GetId() == 0) {
        CleanupPorts();
        return false;
    }
    return true;
}

void ZelIPCServer::stop() {
    if (mPortSet == nullptr) return;
    mControlPort->Send(kWakeUp, sizeof kWakeUp, 0);
    mThread.WaitForEnd(Quarn::Thread::kTimeoutNone);
    for (const auto& connection : mConnections) connection->leaveSet(*mPortSet);
    mConnections.clear();
    CleanupPorts();
}

void ZelIPCServer::CleanupPorts() {
    if (mPortSet != nullptr) {
        for (MachPort* port : {mServicePort, mControlPort, mWriteRequestPort}) {
            if (port != nullptr) mPortSet->Remove(port);
        }
    }
    destroy(mControlPort);
    destroy(mWriteRequestPort);
    destroy(mPortSet);
    destroy(mServicePort);
}

void ZelIPCServer::messageLoop(bool acceptOnly) {
    for (;;) {
        uint8_t buffer[Ambrel::Mac::kMaxInlineData];
        unsigned long length = 0;
        MachPort carried(0u, false, false);
        Ambrel::Mac::audit_token_t sender{};
        const MachPort port = mPortSet->Listen(buffer, sizeof buffer, -1, &length, &carried, &sender);
        const unsigned name = port.Name();
        if (name == 0) continue;
        if (name == mControlPort->Name()) return;
        if (name == mServicePort->Name()) {
            handleConnectionRequest(buffer, length, carried, sender.pid);
            if (acceptOnly && !mConnections.empty()) return;
            continue;
        }
        if (acceptOnly) continue;
        if (name == mWriteRequestPort->Name()) {
            flushWrites();
            continue;
        }
        if (port.IsDeadNotification()) {
            for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
                if (!(*it)->ownsWatchPort(name)) continue;
                if (ZelIPCHandler* handler = mHandler.load()) handler->handleDisconnect(it->get(), nullptr);
                dropConnection(it);
                break;
            }
            continue;
        }
        for (const auto& connection : mConnections) {
            if (!connection->ownsReceivePort(name)) continue;
            if (connection->processRead(buffer, length) && mHandler.load() != nullptr)
                handleIPCMessage(connection.get(), connection->currentMessage(), nullptr);
            break;
        }
    }
}

void ZelIPCServer::flushWrites() {
    for (const auto& connection : mConnections) connection->processWrite();
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (!(*it)->isBroken()) {
            ++it;
            continue;
        }
        if (ZelIPCHandler* handler = mHandler.load()) handler->handleDisconnect(it->get(), nullptr);
        auto next = std::next(it);
        dropConnection(it);
        it = next;
    }
}

void ZelIPCServer::dropConnection(std::list<std::unique_ptr<ZelIPCConnection>>::iterator connection) {
    (*connection)->leaveSet(*mPortSet);
    mConnections.erase(connection);
}

void ZelIPCServer::handleConnectionRequest(const void* data, uint64_t length, MachPort port, pid_t sender) {
    if (length != 4 || !port.IsValid()) return;
    int32_t claimed = 0;
    std::memcpy(&claimed, data, sizeof claimed);
    if (claimed != sender) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "ZelIPCServer: a connection request naming pid %d came from pid %d; "
                                                 "ignored",
                                                 int(claimed), int(sender));
        return;
    }
    addNewConnection(ConnectionID(claimed), port);
}

bool ZelIPCServer::addNewConnection(ConnectionID id, MachPort port) {
    for (const auto& connection : mConnections) {
        if (connection->connectionId() == id) return false;
    }
    if (mConnections.size() >= kMaxConnections) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, true,
                                                 "ZelIPCServer: %d games are connected; pid %d refused",
                                                 int(mConnections.size()), int(id));
        return false;
    }
    MachPort writeRequest = mWriteRequestPort->AddSendRights();
    if (!writeRequest.IsValid()) return false;
    auto connection = std::make_unique<ZelIPCConnection>(mName.c_str(), mImageBinSize);
    if (!connection->connect(id, port, writeRequest)) return false;
    ZelIPCConnection* added = connection.get();
    mConnections.push_back(std::move(connection));
    if (ZelIPCHandler* handler = mHandler.load()) handler->handleConnect(added);
    added->joinSet(*mPortSet);
    return true;
}
