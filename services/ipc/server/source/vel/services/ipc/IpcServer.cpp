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
    backend->runInternal(port, tls);
}

IpcServer::IpcServer(apps::PipeIpcEndpoint endpoint, IpcServerOptions options,
                     const foundation::messaging::MessageRegistryBinary& registry)
    : mRegistry(registry) {
    auto backend = std::make_shared<PipeImpl>(*this, std::move(endpoint), std::move(options));
    mBackend = backend;
    backend->start();
}

IpcServer::~IpcServer() { stop(); }

void IpcServer::stop() {
    try {
        std::visit([](auto& backend) { backend->stop(); }, mBackend);
    } catch (...) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Exception in IpcServer stop");
    }
}

void IpcServer::broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message) {
    std::visit([&](auto& backend) { backend->broadcastAsAnyMessage(message); }, mBackend);
}

int IpcServer::port() const {
    return std::visit([](const auto& backend) { return backend->port(); }, mBackend);
}

bool IpcServer::hasNoClients() const {
    return std::visit([](const auto& backend) { return backend->hasNoClients(); }, mBackend);
}

}  // namespace vel::services::ipc
