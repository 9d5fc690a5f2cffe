/*
 * Forwards the server's public calls to one of two backends, gRPC over TLS or a pipe, which the
 * constructor picks and a variant holds. Both constructors create the backend, enter it in the
 * senders' registry and only then start it, so that a message arriving at once already carries
 * this server's id. The destructor stops the backend before its registry entry goes.
 */
#include <vel/foundation/assert/Assert.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/ipc/IpcServerPipe.h>

#include <exception>

namespace vel::services::ipc {

IpcServer::IpcServer(const grpc::SslServerCredentialsOptions& tls, int port, IpcServerOptions options,
                     const foundation::messaging::MessageRegistryBinary& registry)
    : mRegistry(registry) {
    auto backend = std::make_shared<IpcServerImpl>(*this, std::move(options));
    mBackend = backend;
    registerSenders(backend);
    backend->runInternal(port, tls);
}

IpcServer::IpcServer(apps::PipeIpcEndpoint endpoint, IpcServerOptions options,
                     const foundation::messaging::MessageRegistryBinary& registry)
    : mRegistry(registry) {
    auto backend = std::make_shared<PipeImpl>(*this, std::move(endpoint), std::move(options));
    mBackend = backend;
    registerSenders(backend);
    backend->start();
}

template <class Backend>
void IpcServer::registerSenders(const std::shared_ptr<Backend>& backend) {
    // A weak pointer, so the registry does not keep the backend alive. A send that comes through
    // the registry after the backend has gone fails to lock it and returns false.
    mSenderServer = senders::addServer([weak = std::weak_ptr<Backend>(backend)](
                                               uint64_t connection, const foundation::messaging::MessagePtr& message) {
        const auto self = weak.lock();
        return self != nullptr && self->sendToConnection(connection, message);
    });
    backend->setSenderServer(mSenderServer);
}

IpcServer::~IpcServer() {
    stop();
    senders::removeServer(mSenderServer);
}

void IpcServer::stop() {
    // The destructor calls this too, and an exception leaving a destructor would end the process.
    try {
        std::visit([](auto& backend) { backend->stop(); }, mBackend);
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Exception in IpcServer stop");
    }
}

void IpcServer::broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message) {
    std::visit([&](auto& backend) { backend->broadcastAsAnyMessage(message); }, mBackend);
}

void IpcServer::broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message) {
    try {
        std::visit([&](auto& backend) { backend->broadcastToUser(uid, message); }, mBackend);
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Exception in IpcServer broadcastToUser");
    }
}

bool IpcServer::sendToConnection(const IpcSender& sender, const foundation::messaging::MessagePtr& message) {
    // A connection number is looked up only for senders this server marked itself.
    if (sender.server != mSenderServer) return false;
    try {
        return std::visit([&](auto& backend) { return backend->sendToConnection(sender.connection, message); },
                          mBackend);
    } catch (...) {
        return false;
    }
}

int IpcServer::port() const {
    return std::visit([](const auto& backend) { return backend->port(); }, mBackend);
}

bool IpcServer::listening() const {
    return std::visit([](const auto& backend) { return backend->listening(); }, mBackend);
}

bool IpcServer::hasNoClients() const {
    return std::visit([](const auto& backend) { return backend->hasNoClients(); }, mBackend);
}

}  // namespace vel::services::ipc
