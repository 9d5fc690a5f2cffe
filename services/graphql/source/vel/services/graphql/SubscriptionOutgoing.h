#pragma once

// The texts the manager sends: compact JSON, object keys in byte order.

#include <vel/domain/model/auth/AccessToken.h>
#include <vel/services/graphql/Subscription.h>

#include <string>

namespace vel::services::graphql::outgoing {

std::string connectionInit(const domain::model::auth::AccessToken& token);
std::string connectionTerminate();
// type: "subscribe" or "start".
std::string subscribe(SubscriptionHandle handle, const std::string& type, const std::string& query);
// type: "complete" or "stop".
std::string stop(SubscriptionHandle handle, const std::string& type);
std::string pong();

}  // namespace vel::services::graphql::outgoing
