#pragma once

#include <vel/services/graphql/SubscriptionManager.h>

#include <memory>
#include <string>

namespace vel::services::graphql {

// The process's manager. Created and destroyed while no other thread uses it;
// read by the functions below without a lock.
extern std::unique_ptr<GlobalComputeSubscriptionManager> gGlobalSubManager;

// Replaces (destroys) a manager stored before.
void initSubscriptions(std::unique_ptr<ISubscriptionTransport> transport);
void destroySubscriptions();

// Without a manager each reports a Fatal assertion and does nothing.
void authenticateSubscriptions(const domain::model::auth::AccessToken& token);
void clearAuthToken();
void suspendSubscriptions();
void resumeSubscriptions();
void disconnectSubscriptions();
// 0 without a manager.
SubscriptionHandle subscribe(const std::string& query, SubscriptionCallback&& callback,
                             foundation::WorkQueueHandle queue, const std::string& name);
void unsubscribe(SubscriptionHandle handle);

}  // namespace vel::services::graphql
