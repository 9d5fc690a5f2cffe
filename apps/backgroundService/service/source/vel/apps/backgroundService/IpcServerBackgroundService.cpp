/*
 * Puts an IPC server between the service and its clients. Both constructors raise the descriptor
 * limit, build the server over a pipe or a TCP port, and end in bindRpcHandlers, which carries the
 * server's two events onto the owner's work queue. From there a message goes through
 * receiveAsMessage to handleMessage, and a connection change goes out through
 * mConnectivityChanged. Outgoing messages do not pass through that queue: they go straight to the
 * server on the calling thread.
 */
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/logging/Log.h>

#include <sys/resource.h>

namespace vel::apps {

namespace {

constexpr const char kServiceName[] = "bgs";

vel::services::ipc::IpcServerOptions serverOptions() {
    vel::services::ipc::IpcServerOptions options;
    options.name = kServiceName;
    options.keepaliveTimeMs = vel::config::configuredValue<int>("ipc.server.keepaliveTimeMs", 0);
    return options;
}

}  // namespace

// With a soft limit of 1024 and a hard one of 4096 this gives 4096, or 1024 when the system
// refuses the change. 0 means the limit could not even be read. A second call finds soft equal to
// hard and returns early, without a log line.
uint64_t raiseDescriptorSoftLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        VEL_LOG(WARN, "Cannot raise the descriptor limit from [{}] to [{}]: errno [{}]", before, limit.rlim_max, errno);
        return before;
    }
    VEL_LOG(INFO, "Descriptor limit raised from [{}] to [{}]", before, limit.rlim_cur);
    return limit.rlim_cur;
}

IpcServerBackgroundService::IpcServerBackgroundService(vel::foundation::WorkQueueHandle queue)
    : mWorkQueue(std::move(queue)) {
    (void)raiseDescriptorSoftLimit();
    auto options = serverOptions();
    mServer = std::make_unique<vel::services::ipc::IpcServer>(getPipeIpcEndpoint(kServiceName), std::move(options),
                                                              vel::foundation::messaging::getMessageRegistryBinary());
    bindRpcHandlers();
}

IpcServerBackgroundService::IpcServerBackgroundService(int port, vel::foundation::WorkQueueHandle queue)
    : mWorkQueue(std::move(queue)) {
    (void)raiseDescriptorSoftLimit();
    auto options = serverOptions();
    mServer = std::make_unique<vel::services::ipc::IpcServer>(getIpcServerCredentials(), port, std::move(options),
                                                              vel::foundation::messaging::getMessageRegistryBinary());
    // Read back from the server rather than copied from the argument, because a requested port 0
    // is replaced by the one the system chose.
    mPort = vel::services::ipc::IpcPort(mServer->port());
    bindRpcHandlers();
}

// Defined here because the header only forward-declares IpcServer, and destroying the unique_ptr
// needs the complete type.
IpcServerBackgroundService::~IpcServerBackgroundService() = default;

bool IpcServerBackgroundService::listening() const { return mServer->listening(); }

void IpcServerBackgroundService::broadcastToClients(const vel::foundation::messaging::MessagePtr& message) {
    mServer->broadcastAsAnyMessage(message);
}

void IpcServerBackgroundService::broadcastToUser(uint32_t uid, const vel::foundation::messaging::MessagePtr& message) {
    mServer->broadcastToUser(uid, message);
}

bool IpcServerBackgroundService::sendToConnection(const vel::services::ipc::IpcSender& sender,
                                                  const vel::foundation::messaging::MessagePtr& message) {
    return mServer->sendToConnection(sender, message);
}

void IpcServerBackgroundService::bindRpcHandlers() {
    const vel::foundation::SourceLocation location{"", "bindRpcHandlers", __LINE__};
    // The handlers capture a bare this, so they are tied to mLifetime, which ends before mServer
    // and the other members do.
    mServer->messageReceived.add(
            mWorkQueue, mLifetime,
            [this](const vel::foundation::messaging::MessagePtr& message) { receiveAsMessage(message); }, location);
    mServer->clientConnectionChanged.add(
            mWorkQueue, mLifetime,
            [this](const std::string& clientName, bool connected) {
                mConnectivityChanged.notify(clientName, connected);
            },
            location);
}

void IpcServerBackgroundService::receiveAsMessage(const vel::foundation::messaging::MessagePtr& message) {
    // Calling an empty std::function would throw; an unset handler is reported as a fatal
    // assertion instead, and the message is dropped should that call return.
    if (!handleMessage) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "handleMessage", "", __LINE__,
                                              "receiveAsMessage", 0, {});
        return;
    }
    handleMessage(message);
}

}  // namespace vel::apps
