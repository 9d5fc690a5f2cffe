/*
 * Wraps one IPC client aimed at the per-user agent; the two constructors differ in how the
 * endpoint is found, by the user's pipe or by a given port. After construction, init() puts the
 * two listeners on the callback queue, and connect() comes after it so that no early event is
 * missed. Incoming messages pass isRelayedFromAgent before they are broadcast, and outgoing ones
 * go through forwardAsAnyMessage. The subscription list and the incoming filter are built from the
 * same function, so they name the same types.
 */
#include <vel/apps/serviceControllers/BackgroundAgentIpcClient.h>

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/domain/messages/content/DetectBundles.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Fnv1a.h>
#include <vel/services/logging/Log.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vel::apps {

namespace {

using foundation::messaging::MessagePtr;

// The single source for what is subscribed and what is let through: a type added here is both
// requested from the agent and accepted by isRelayedFromAgent.
std::vector<std::string> agentSubscriptions() {
    return subscribeRegistered({std::string(foundation::messaging::detail::ConcreteMessage<
                                            domain::messages::content::VerifyDetectedBundles>::kTypeName)});
}

}  // namespace

// Keeps the order of first appearance. With {A, B, A} and B not registered, the plan is {A, B} and
// the report names B.
std::vector<std::string> subscribeRegistered(const std::vector<std::string>& typeNames) {
    const auto& registry = foundation::messaging::getMessageRegistryBinary();
    std::vector<std::string> unknown;
    std::vector<std::string> plan;
    for (const std::string& name : typeNames) {
        if (registry.find(name) == registry.end()) unknown.push_back(name);
        if (std::find(plan.begin(), plan.end(), name) == plan.end()) plan.push_back(name);
    }
    // Reported once after the loop, so a single message carries the whole list of unknown names.
    if (!unknown.empty()) {
        foundation::detail::assertFailed(
                foundation::AssertLevel::Error, "unregistered.empty()", "", __LINE__, "subscribeRegistered", 0,
                vel::expandFormatToStr("Non-registered types [{}]", nlohmann::json(unknown).dump()));
    }
    return plan;
}

bool isRelayedFromAgent(const foundation::messaging::Message& message) {
    // A message's id is the hash of its qualified type name, the name it is subscribed by.
    static const std::vector<foundation::messaging::MessageId> relayed = [] {
        // Built once, on the first call, with the thread-safe initialisation of a function-local
        // static; later calls only compare ids.
        std::vector<foundation::messaging::MessageId> ids;
        for (const std::string& name : agentSubscriptions()) ids.push_back(foundation::utils::fnv1a64(name));
        return ids;
    }();
    return std::find(relayed.begin(), relayed.end(), message.getMessageId()) != relayed.end();
}

// The user id goes in twice: it selects that user's pipe and, as the last argument, tells the
// client whose server to expect.
BackgroundAgentIpcClient::BackgroundAgentIpcClient(uint32_t userId, foundation::WorkQueueHandle callbackQueue)
    : mClient(std::make_unique<services::ipc::IpcClient>(getPipeIpcEndpoint(kAgentPipeServiceName, userId),
                                                         kAgentIpcClientName, agentSubscriptions(),
                                                         foundation::messaging::getMessageRegistryBinary(), userId)),
      mCallbackQueue(callbackQueue) {}

// The port is settled at construction, so an agent that comes back on another port needs a new
// object.
BackgroundAgentIpcClient::BackgroundAgentIpcClient(services::ipc::IpcPort port, uint32_t expectedUid,
                                                   foundation::WorkQueueHandle callbackQueue)
    : mClient(std::make_unique<services::ipc::IpcClient>(
              services::ipc::fixedIpcPort(port), getIpcClientCredentials(), kAgentIpcClientName, agentSubscriptions(),
              foundation::messaging::getMessageRegistryBinary(), services::ipc::IpcClient::SubscriptionsCheck::Disabled,
              0, expectedUid)),
      mCallbackQueue(callbackQueue) {}

// The client goes first: it waits for its deliveries in flight, whose handlers the token guards.
BackgroundAgentIpcClient::~BackgroundAgentIpcClient() { mClient.reset(); }

// A second call would add both listeners again, and a relayed message would then be broadcast
// twice.
void BackgroundAgentIpcClient::init() { bindRpcHandlers(); }

void BackgroundAgentIpcClient::bindRpcHandlers() {
    // This listener uses the object itself, hence the lifetime token. Members are destroyed in
    // reverse order of declaration, which would end mLifetime before mClient; the destructor
    // resets the client explicitly to turn that round.
    mClient->connectionChanged.add(mCallbackQueue, mLifetime,
                                   [this](bool connected) { connectionChanged.notify(connected); },
                                   {"", "bindRpcHandlers", __LINE__});
    mClient->messageReceived.add(
            mCallbackQueue, mLifetime,
            [](const MessagePtr& message) {
                // A broadcast reaches the service's own subscribers, so the type is tested first
                // and anything else stops here with a warning.
                if (!isRelayedFromAgent(*message)) {
                    VEL_LOG(WARN, "Dropped message [{}] from the background agent: not a type the service asked for",
                            message->getTypeName());
                    return;
                }
                foundation::messaging::Mailbox::broadcast(message, {});
            },
            {"", "bindRpcHandlers", __LINE__});
}

vel::Result<void, services::ipc::ConnectError> BackgroundAgentIpcClient::connect(std::chrono::milliseconds timeout) {
    return mClient->connect(timeout);
}

bool BackgroundAgentIpcClient::isConnected() const { return mClient->isConnected(); }

// True means only that the client accepted the message, not that the agent has handled it. A send
// error and a refusal both give false, but only the error is reported here.
bool BackgroundAgentIpcClient::forwardAsAnyMessage(const MessagePtr& message) {
    auto sent = mClient->send(message);
    if (sent.isError()) {
        foundation::detail::assertFailed(foundation::AssertLevel::Warning, "false", "", __LINE__, "forwardAsAnyMessage",
                                         0,
                                         vel::expandFormatToStr("Failed to forward message [{}] to the background "
                                                                "agent: {}",
                                                                message->getTypeNameView(), sent.peekErrorUnchecked()));
        return false;
    }
    // The client logged the refusal itself.
    return !sent.peekUnchecked().refused;
}

}  // namespace vel::apps
