#pragma once

// The server end of the local IPC: receives the messages clients send,
// writes the messages its owner broadcasts to the clients subscribed to their
// type, and reports clients coming, going and subscribing. Owners attach
// their handlers with a work queue; what fires before the first handler of an
// event is attached is held and handed to that handler, in order, once.
// Every message handed to messageReceived carries its sender (senderOf) while
// it is held; sendToConnection answers that one connection alone.

#include <vel/apps/PipeIpcEndpoint.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/messaging/Message.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/ipc/IpcServerImpl.h>

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace vel::services::ipc {

// An event that keeps what it fires until its first listener comes.
template <class... Args>
class HeldEvent {
public:
    using Callback = typename foundation::Event<Args...>::Callback;

    uint32_t add(foundation::WorkQueueHandle queue, const foundation::Lifetime& lifetime, const Callback& handler,
                 const foundation::SourceLocation& location) {
        std::lock_guard lock(mMutex);
        const uint32_t id = mEvent.add(std::move(queue), lifetime, handler, location);
        handOver();
        return id;
    }
    uint32_t add(const Callback& handler, const foundation::SourceLocation& location) {
        std::lock_guard lock(mMutex);
        const uint32_t id = mEvent.addListener({handler, foundation::Event<Args...>::nextId(), location});
        handOver();
        return id;
    }
    bool remove(uint32_t id) { return mEvent.remove(id); }

    void notify(Args... args) {
        std::lock_guard lock(mMutex);
        if (!mBound) {
            mHeld.emplace_back(std::decay_t<Args>(args)...);
            return;
        }
        mEvent.notify(args...);
    }

private:
    void handOver() {  // mMutex held
        if (mBound) return;
        mBound = true;
        auto held = std::move(mHeld);
        mHeld.clear();
        for (auto& values : held) std::apply([this](auto&... v) { mEvent.notify(v...); }, values);
    }

    std::mutex mMutex;
    bool mBound = false;
    std::vector<std::tuple<std::decay_t<Args>...>> mHeld;
    foundation::Event<Args...> mEvent;
};

class IpcServer {
public:
    class PipeImpl;

    // Serves from here on; returns once it listens or both addresses failed.
    IpcServer(const grpc::SslServerCredentialsOptions& tls, int port, IpcServerOptions options,
              const foundation::messaging::MessageRegistryBinary& registry);
    // The pipe road: listens on the endpoint's socket from here on (options.name names it in logs).
    IpcServer(apps::PipeIpcEndpoint endpoint, IpcServerOptions options,
              const foundation::messaging::MessageRegistryBinary& registry);
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Never throws.
    void stop();
    void broadcastAsAnyMessage(const foundation::messaging::MessagePtr& message);
    // To the sender's connection alone, when it is one of this server's, still open and
    // subscribed to the message's type; false otherwise. From any thread.
    bool sendToConnection(const IpcSender& sender, const foundation::messaging::MessagePtr& message);
    // To the registered connections whose peer the system names as uid and that are subscribed
    // to the message's type; a connection of unknown peer gets none. From any thread.
    void broadcastToUser(uint32_t uid, const foundation::messaging::MessagePtr& message);
    // The server id of the senders this server marks.
    uint64_t senderServer() const { return mSenderServer; }
    int port() const;
    // Whether the constructor's listen succeeded (a port was bound, or the pipe's socket and its
    // lock taken).
    bool listening() const;
    bool hasNoClients() const;

    const foundation::messaging::MessageRegistryBinary& registry() const { return mRegistry; }

    HeldEvent<const foundation::messaging::MessagePtr&> messageReceived;
    HeldEvent<const std::string&, const std::string&> clientSubscribed;  // (client name, type name)
    HeldEvent<const std::string&, bool> clientConnectionChanged;         // (client name, connected)

private:
    // Enters the backend in the senders' registry (held weakly there).
    template <class Backend>
    void registerSenders(const std::shared_ptr<Backend>& backend);

    std::variant<std::shared_ptr<IpcServerImpl>, std::shared_ptr<PipeImpl>> mBackend;
    foundation::messaging::MessageRegistryBinary mRegistry;
    uint64_t mSenderServer = 0;
};

}  // namespace vel::services::ipc
