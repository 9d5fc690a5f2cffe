#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcClientImpl.h>
#include <vel/services/ipc/IpcClientPipe.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <condition_variable>

namespace vel::services::ipc {

std::string toString(const ConnectError& error) {
    struct Text {
        std::string operator()(const ConnectErrorIpcClientStopping&) const { return "ConnectErrorIpcClientStopping"; }
        std::string operator()(const ConnectErrorEmptyHost&) const { return "ConnectErrorEmptyHost"; }
        std::string operator()(const ConnectErrorInvalidPort& e) const {
            return fmt::format("ConnectErrorInvalidPort[port={}]", e.port);
        }
        std::string operator()(const ConnectErrorFailedToCreateChannel&) const {
            return "ConnectErrorFailedToCreateChannel";
        }
        std::string operator()(const ConnectErrorFailedToCreateStub&) const { return "ConnectErrorFailedToCreateStub"; }
        std::string operator()(const ConnectErrorFailedToStartConnectionThread& e) const {
            return fmt::format("ConnectErrorFailedToStartConnectionThread[error={}]", e.error);
        }
        std::string operator()(const ConnectErrorReentrantCall& e) const {
            return fmt::format("ConnectErrorReentrantCall[method={}]", e.method);
        }
        std::string operator()(const ConnectErrorFailedToConnectToTarget&) const {
            return "ConnectErrorFailedToConnectToTarget";
        }
        std::string operator()(const ConnectErrorFailedToSubscribe&) const { return "ConnectErrorFailedToSubscribe"; }
    };
    return std::visit(Text{}, error);
}

// Counts the user callbacks being delivered, and stops new ones once the
// client is being destroyed. A delivery keeps the shared state alive.
class IpcClient::UserCallbackGate {
public:
    struct Counters {
        bool accepting = true;
        uint64_t inFlight = 0;
    };
    struct SharedState {
        foundation::LockedValue<Counters> counters;
        std::condition_variable condition;  // notified whenever inFlight goes down
    };
    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The client whose delivery runs on this thread.
thread_local const IpcClient* tCurrentCallbackOwner = nullptr;
}  // namespace

IpcClient::IpcClient(std::function<IpcPort()> portResolver, std::optional<grpc::SslCredentialsOptions> tls,
                     std::string name, std::vector<std::string> subscriptionPlan,
                     const foundation::messaging::MessageRegistryBinary& registry, SubscriptionsCheck check,
                     uint64_t disconnectGraceMs, std::optional<uint32_t> expectedListenerUid)
    : mRegistry(registry),
      mGate(std::make_unique<UserCallbackGate>()),
      mBackend(std::make_unique<Impl>(*this, std::move(portResolver), std::move(tls), std::move(name),
                                      std::move(subscriptionPlan), check == SubscriptionsCheck::Enabled,
                                      disconnectGraceMs, expectedListenerUid)) {}

IpcClient::IpcClient(apps::PipeIpcEndpoint endpoint, std::string name, std::vector<std::string> subscriptionPlan,
                     const foundation::messaging::MessageRegistryBinary& registry,
                     std::optional<uint32_t> expectedServerUid)
    : mRegistry(registry), mGate(std::make_unique<UserCallbackGate>()) {
    auto backend = std::make_shared<PipeImpl>(*this, std::move(endpoint), std::move(name), subscriptionPlan,
                                              expectedServerUid);
    mBackend = backend;
    backend->startLifecycleThread();
}

IpcClient::~IpcClient() {
    const bool invokedFromCallback = tCurrentCallbackOwner == this;
    VEL_ASSERT(Fatal, not invokedFromCallback,
               "IpcClient cannot be destroyed synchronously from one of its callbacks; schedule destruction after the "
               "callback returns");
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    const auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    };
    const std::shared_ptr<UserCallbackGate::SharedState> gate = mGate->state;
    gate->counters.lock()->accepting = false;

    auto drained = std::visit([&](const auto& backend) { return backend->drain(remaining()); }, mBackend);
    if (drained.isError()) {
        VEL_LOG(WARN, "Failed to drain pending IPC requests during destruction: [{}]", drained.peekErrorUnchecked());
    }
    if (!invokedFromCallback) {
        auto counters = gate->counters.lock();
        const bool done =
                gate->condition.wait_for(counters.lockHandle(), remaining(), [&] { return counters->inFlight == 0; });
        if (!done) VEL_LOG(WARN, "Timed out draining IPC user callbacks during destruction");
    }
    std::visit(Overloaded{[](std::unique_ptr<Impl>& backend) {
                              backend->stop();
                              backend.reset();
                          },
                          [](std::shared_ptr<PipeImpl>& backend) {
                              backend->term();
                              backend.reset();
                          }},
               mBackend);
}

template <class Fire>
void IpcClient::deliver(Fire&& fire) {
    // Only locals are used once the event has fired: a handler may have
    // destroyed this client meanwhile.
    const std::shared_ptr<UserCallbackGate::SharedState> gate = mGate->state;
    {
        auto counters = gate->counters.lock();
        if (!counters->accepting) return;
        ++counters->inFlight;
    }
    const auto leave = [&gate] {
        {
            auto counters = gate->counters.lock();
            VEL_ASSERT(Fatal, counters->inFlight > 0, "IPC user callback gate count underflow");
            if (counters->inFlight > 0) --counters->inFlight;
        }
        gate->condition.notify_all();
    };
    const IpcClient* const previous = tCurrentCallbackOwner;
    const IpcClient& owner = *this;
    if (!VEL_VERIFY(Fatal, tCurrentCallbackOwner == nullptr || tCurrentCallbackOwner == &owner,
                    "Nested callbacks from different IpcClient instances are prohibited")) {
        leave();
        return;
    }
    tCurrentCallbackOwner = this;
    try {
        fire();
    } catch (...) {
        tCurrentCallbackOwner = previous;
        leave();
        throw;
    }
    tCurrentCallbackOwner = previous;
    leave();
}

void IpcClient::invokeRequired(bool connected) {
    deliver([&] { connectionChanged.notify(connected); });
}

void IpcClient::invokeRequired(const foundation::messaging::MessagePtr& message) {
    deliver([&] { messageReceived.notify(message); });
}

bool IpcClient::isConnected() const {
    return std::visit([](const auto& backend) { return backend->isConnected(); }, mBackend);
}

vel::Result<void, ConnectError> IpcClient::connect(std::chrono::milliseconds timeout) {
    return std::visit([&](const auto& backend) { return backend->connect(timeout); }, mBackend);
}

void IpcClient::disconnect() {
    std::visit(Overloaded{[](const std::unique_ptr<Impl>& backend) { backend->disconnect(); },
                          [](const std::shared_ptr<PipeImpl>& backend) { backend->stop(); }},
               mBackend);
}

vel::Result<IpcClient::SendOutcome, std::string> IpcClient::send(const foundation::messaging::MessagePtr& message) {
    return std::visit(
            Overloaded{[&](const std::unique_ptr<Impl>& backend) { return backend->send(message); },
                       [&](const std::shared_ptr<PipeImpl>& backend) { return backend->sendAsAnyMessage(message); }},
            mBackend);
}

IpcClient::Subscriptions IpcClient::subscriptions() const {
    return std::visit([](const auto& backend) { return backend->subscriptions(); }, mBackend);
}

IpcClient::Subscriptions IpcClient::querySubscriptions() {
    return std::visit([](const auto& backend) { return backend->querySubscriptions(); }, mBackend);
}

}  // namespace vel::services::ipc
