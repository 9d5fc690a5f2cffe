/*
 * Gives the process one shared manager behind free functions that look it up and forward to it.
 * initSubscriptions must come first; at the end disconnectSubscriptions goes before
 * destroySubscriptions, because the manager's destructor expects the Shutdown phase.
 */
#include <vel/services/graphql/Subscriptions.h>

#include <vel/foundation/assert/Assert.h>

#include <utility>

namespace vel::services::graphql {

// The manager locks its own state, but this slot has no lock: filling or emptying it must not
// overlap with the other functions.
std::unique_ptr<GlobalComputeSubscriptionManager> gGlobalSubManager;

namespace {

// The manager, or null after the Fatal report naming the empty slot.
GlobalComputeSubscriptionManager* manager(const char* function) {
    // If the report returns, the result is null, which is why each caller tests it before use.
    if (gGlobalSubManager == nullptr) {
        foundation::detail::assertFailed(foundation::AssertLevel::Fatal, "gGlobalSubManager", "", __LINE__, function, 0,
                                         "");
    }
    return gGlobalSubManager.get();
}

}  // namespace

void initSubscriptions(std::unique_ptr<ISubscriptionTransport> transport) {
    // The new manager is built before the assignment destroys one already in the slot.
    gGlobalSubManager = std::make_unique<GlobalComputeSubscriptionManager>(std::move(transport));
}

void destroySubscriptions() {
    // Out of the slot first, so nothing reaches it while it goes.
    std::unique_ptr<GlobalComputeSubscriptionManager> owned = std::move(gGlobalSubManager);
    owned.reset();
}

void authenticateSubscriptions(const domain::model::auth::AccessToken& token) {
    if (auto* subs = manager("authenticateSubscriptions")) {
        subs->authenticate(token);
    }
}

void clearAuthToken() {
    if (auto* subs = manager("clearAuthToken")) {
        subs->clearAuthToken();
    }
}

void suspendSubscriptions() {
    if (auto* subs = manager("suspendSubscriptions")) {
        subs->suspend();
    }
}

void resumeSubscriptions() {
    if (auto* subs = manager("resumeSubscriptions")) {
        subs->resume();
    }
}

// Leaves the manager in the slot in its final phase; authenticating or resuming it afterwards has
// no effect.
void disconnectSubscriptions() {
    if (auto* subs = manager("disconnectSubscriptions")) {
        subs->shutdown();
    }
}

SubscriptionHandle subscribe(const std::string& query, SubscriptionCallback&& callback,
                             foundation::WorkQueueHandle queue, const std::string& name) {
    if (auto* subs = manager("subscribe")) {
        return subs->addSubscription(query, std::move(callback), queue, name);
    }
    // No subscription has handle 0, so it tells the caller that nothing was recorded.
    return 0;
}

void unsubscribe(SubscriptionHandle handle) {
    if (auto* subs = manager("unsubscribe")) {
        subs->removeSubscription(handle);
    }
}

}  // namespace vel::services::graphql
