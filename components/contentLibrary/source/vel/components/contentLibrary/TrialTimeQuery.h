#pragma once

// How many seconds of trial time remain for one content of the signed-in user: one GraphQL
// request, no retries, no state. Callable from any thread.

#include <vel/domain/model/auth/AccessToken.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/result/Result.h>

#include <functional>
#include <string>

namespace vel::components::contentLibrary {

// The document, as the backend expects it.
extern const char* const kTrialTimeQuery;

// The callback runs exactly once, on queue, with the seconds or an error text.
void fetchEntitlementTrialTime(vel::foundation::WorkQueueHandle queue,
                               const vel::domain::model::auth::AccessToken& accessToken, const std::string& contentId,
                               std::function<void(vel::Result<long long, std::string>&&)> callback);

}  // namespace vel::components::contentLibrary
