#include <vel/components/contentLibrary/ExternalRefreshContext.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/HttpClient.h>
#include <vel/services/settings/Mode.h>

#include <chrono>
#include <string>
#include <utility>

namespace vel::components::contentLibrary {

namespace {

constexpr vel::domain::model::FeatureArea kEntitlementsArea{7};

template <class T>
T setting(const char* key, const T& fallback) {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, fallback, false) : fallback;
}

std::chrono::milliseconds pause(const char* key, int32_t fallbackMs) {
    return std::chrono::milliseconds(setting<int32_t>(key, fallbackMs));
}

}  // namespace

std::shared_ptr<ExternalRefreshContext> ExternalRefreshContext::start(
        const domain::model::auth::AuthInfo& auth, foundation::WorkQueueHandle queue, StatusHandler statusHandler,
        CompletionHandler onComplete, const domain::model::ContentId& firstPartyOfferId) {
    const auto maxRetries = setting<int64_t>("app.maxRetryLoadEntitlementAttempts", 5);
    const auto gateway = setting<std::string>("app.gateway.url", std::string());

    auto context = std::make_shared<ExternalRefreshContext>();
    context->mStatusHandler = std::move(statusHandler);
    context->mOnComplete = std::move(onComplete);
    context->mAttemptsLeft = maxRetries;
    context->mWorkQueue = queue;

    // Both ids are encoded: a '&', '#', '?' or '/' in one would change the request's query or path.
    std::string url = gateway + "/proxy/commerce/pids/" + vel::foundation::urlEncode(auth.userId) +
                      "/refreshexternalentitlements?status=ACTIVE";
    if (services::settings::isLunaMode()) url += "&externalType=LUNA_VAULT_GAME";
    if (!firstPartyOfferId.get().empty()) {
        url += "&firstpartyofferid=" + vel::foundation::urlEncode(firstPartyOfferId.get());
    }

    services::HttpRequest request;
    request.url = std::move(url);
    request.headers["X-Bypass-Inventory-Cache"] = "true";
    request.headers["Authorization"] = "Bearer " + auth.accessToken.get();
    request.timeout = std::chrono::milliseconds(setting<int64_t>("app.refreshExtEntsTimeoutS", 30) * 1000);
    request.featureArea = kEntitlementsArea;

    context->sendRequest(std::move(request));
    return context;
}

void ExternalRefreshContext::sendRequest(services::HttpRequest&& request) {
    std::weak_ptr<ExternalRefreshContext> weak = weak_from_this();
    services::executeHttpRequest(
            std::move(request), mWorkQueue,
            [weak](services::HttpRequest&& sent, services::HttpResponse&& response) {
                if (auto self = weak.lock()) self->handleResponse(std::move(sent), response);
            },
            foundation::SourceLocation{__FILE__, "sendRequest", __LINE__});
}

void ExternalRefreshContext::handleResponse(services::HttpRequest&& request, const services::HttpResponse& response) {
    const services::HttpStatus status = mStatusHandler(response);
    const int64_t retriesLeft = mAttemptsLeft--;
    std::weak_ptr<ExternalRefreshContext> weak = weak_from_this();

    const auto code = static_cast<uint32_t>(status);
    if (code == 200 || code == 403) {
        mTimer = mWorkQueue.createTimer(foundation::WrappedTask<void()>(
                                                [weak, status] {
                                                    if (auto self = weak.lock()) self->mOnComplete(status);
                                                },
                                                VEL_SOURCE_LOCATION),
                                        foundation::WorkQueueTimerMode::SingleShot,
                                        pause("app.refreshContentAfterExternalEntitlementDelay", 5000));
        return;
    }
    if (retriesLeft != 0) {
        mTimer = mWorkQueue.createTimer(foundation::WrappedTask<void()>(
                                                [weak, request = std::move(request)]() mutable {
                                                    if (auto self = weak.lock()) self->sendRequest(std::move(request));
                                                },
                                                VEL_SOURCE_LOCATION),
                                        foundation::WorkQueueTimerMode::SingleShot,
                                        pause("app.retryLoadEntitlementDelayMS", 3000));
        return;
    }
    mOnComplete(status);
}

}  // namespace vel::components::contentLibrary
