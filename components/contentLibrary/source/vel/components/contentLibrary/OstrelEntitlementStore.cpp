#include <vel/components/contentLibrary/OstrelEntitlementStore.h>

#include <vel/components/contentLibrary/EntitlementTelemetry.h>
#include <vel/components/contentLibrary/QueryUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace vel::components::contentLibrary {

namespace {

using vel::domain::model::auth::AuthInfo;
using vel::domain::model::content::EntitlementLoadTrigger;
using vel::domain::model::content::OstrelEntitlement;
using vel::services::localStorage::UserDataStorageResult;
namespace storage = vel::services::localStorage;

constexpr vel::domain::model::FeatureArea kEntitlementsArea{7};
constexpr std::chrono::seconds kPageTimeout{60};
constexpr const char kCacheCategory[] = "NS";
constexpr const char kFailureRateKey[] = "qa.ostrelQueryFailureRate";
constexpr const char kQueryFailed[] = "Ostrel entitlement query failed";

int64_t processNowSeconds() {
    if (const auto* clock = vel::foundation::utils::Singleton<vel::IClock>::getMutableUnchecked()) {
        return clock->nowSeconds();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
}

int32_t pageSize() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const int32_t size =
            config != nullptr ? config->get<int32_t>("graphql.entitlementsQueryPageSize", 100, false) : 100;
    return size <= 0 ? 1 : size;
}

std::string messageOf(const std::exception& e) {
    const char* text = e.what();
    return (text == nullptr || *text == '\0') ? std::string("Unspecified") : std::string(text);
}

void reportCritical(unsigned code, const std::string& text, EntitlementLoadTrigger trigger,
                    const query::QueryResult& result) {
    reportOstrelCriticalError(
            code, text, trigger, result.requestId.value_or(std::string()),
            vel::foundation::toHexString(result.certificateFingerprint.data(), result.certificateFingerprint.size()));
}

// Reads the page into the accumulator; the empty text is success.
std::string getQueryErrorString(const query::QueryResult& result, OstrelQueryResult& accumulated,
                                EntitlementLoadTrigger trigger) {
    if (shouldIntentionallyFail(kFailureRateKey)) {
        VEL_LOG(DEBUG, "intentionally fail");
        return "intentional error";
    }
    if (result.status != 200) {
        const unsigned code = result.networkError != 0 ? static_cast<unsigned>(result.networkError)
                                                       : static_cast<unsigned>(result.responseCode);
        reportCritical(code, result.body, trigger, result);
        return kQueryFailed;
    }
    unsigned kind = 0;
    std::string message;
    try {
        const auto answer = nlohmann::json::parse(result.body, nullptr, true, false);
        if (readLegacyEntitlementsPage(answer, accumulated)) return {};
        message = result.body;
    } catch (const nlohmann::json::exception& e) {
        message = messageOf(e);
    } catch (const std::invalid_argument& e) {
        kind = 1;
        message = messageOf(e);
    } catch (const std::out_of_range& e) {
        kind = 2;
        message = messageOf(e);
    } catch (const std::exception& e) {
        message = messageOf(e);
    }
    reportCritical(kind, message, trigger, result);
    return message;
}

}  // namespace

OstrelEntitlementStore::OstrelEntitlementStore(vel::foundation::WorkQueueHandle queue) : mQueue(queue) {
    mPendingReloads.max_load_factor(1.0f);
}

// Members go in reverse: the pending reloads with their runners (nothing more is delivered), the
// user store, the lifetime token, the event.
OstrelEntitlementStore::~OstrelEntitlementStore() = default;

void OstrelEntitlementStore::reloadEntitlements(ReloadEntitlementCallback&& callback, const AuthInfo& auth,
                                                EntitlementLoadTrigger trigger) {
    VEL_LOG(INFO, "reloadEntitlements() called with trigger=[{}]", getString(trigger));
    if (mPendingReloads.contains(auth.userId)) {
        VEL_LOG(WARN, "reloadEntitlements() was called while it was already in progress, skipping call trigger=[{}]",
                getString(trigger));
        return;
    }
    PendingReload& entry = mPendingReloads[auth.userId];
    entry.callbacks.push_back(std::move(callback));
    entry.startTime = std::chrono::steady_clock::now();
    // Stored before any answer can be handled: the answers come on this queue, after this call.
    entry.runner = sendRequest(auth, OstrelQueryResult{}, trigger);
}

std::unique_ptr<query::QueryRunner> OstrelEntitlementStore::sendRequest(const AuthInfo& auth,
                                                                        OstrelQueryResult&& accumulated,
                                                                        EntitlementLoadTrigger trigger) {
    VEL_LOG(VERBOSE, "OstrelEntitlementStore::sendRequest called with trigger=[{}]", getString(trigger));
    vel::services::graphql::Query query(kLegacyEntitlementsQuery, kEntitlementsArea);
    query.setHeader("Authorization", fmt::format("Bearer {}", auth.accessToken.get()));
    query.setVariable("limit", static_cast<int>(pageSize()));
    query.setTimeout(kPageTimeout);
    if (!accumulated.next.empty()) query.setVariable("next", accumulated.next);
    if (vel::services::settings::isLunaMode()) {
        query.setVariable("storeFronts", "Quarn");
    } else {
        query.setVariable("storeFronts", std::vector<std::string>{"Quarn", "EPIC", "STEAM"});
    }
    query::QueryConfig config{"Ostrel Query", mQueue, 3, std::chrono::milliseconds(500), 5.0f};
    // The runner is owned by the pending entry, which the store outlives: `this` stays valid.
    query::QueryCallback completion(
            [this, auth, trigger, accumulated = std::move(accumulated)](query::QueryResult&& result) mutable {
                completePage(auth, std::move(accumulated), trigger, std::move(result));
            },
            VEL_SOURCE_LOCATION);
    return std::make_unique<query::QueryRunner>(std::move(query), std::move(config), std::move(completion));
}

void OstrelEntitlementStore::failReload(const OstrelUserId& userId, const std::string& error) {
    std::vector<ReloadEntitlementCallback> callbacks;
    if (const auto found = mPendingReloads.find(userId); found != mPendingReloads.end()) {
        callbacks = std::move(found->second.callbacks);
    }
    for (auto& callback : callbacks) {
        if (callback) callback(vel::makeError(std::string(error)));
    }
    // Found again: a callback may have started another user's reload, which can rehash the map.
    mPendingReloads.erase(userId);
}

void OstrelEntitlementStore::completePage(const AuthInfo& auth, OstrelQueryResult&& accumulated,
                                          EntitlementLoadTrigger trigger, query::QueryResult&& result) {
    const std::string error = getQueryErrorString(result, accumulated, trigger);
    const auto found = mPendingReloads.find(auth.userId);
    if (!error.empty()) {
        failReload(auth.userId, error);
        return;
    }
    if (!accumulated.next.empty()) {
        if (found != mPendingReloads.end()) {
            PendingReload& entry = found->second;
            const bool repeated = !entry.cursors.insert(accumulated.next).second;
            if (repeated || entry.cursors.size() >= kMaxEntitlementPages) {
                const std::string reason =
                        repeated ? fmt::format("Ostrel entitlement paging repeated the cursor [{}]", accumulated.next)
                                 : fmt::format("Ostrel entitlement paging passed {} pages", kMaxEntitlementPages);
                VEL_LOG(ERROR, "{}; the reload ends as failed", reason);
                failReload(auth.userId, reason);
                return;
            }
            // Replaces the runner whose answer this is; it is not touched after its callback.
            entry.runner = sendRequest(auth, std::move(accumulated), trigger);
        }
        return;
    }

    std::vector<ReloadEntitlementCallback> callbacks;
    auto startTime = std::chrono::steady_clock::now();
    if (found != mPendingReloads.end()) {
        callbacks = std::move(found->second.callbacks);
        startTime = found->second.startTime;
    }
    const auto duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startTime).count();
    auto& entitlements = accumulated.entitlements;
    reportOstrelLoadSuccess(static_cast<int>(entitlements.size()), trigger, duration);

    std::erase_if(entitlements, [](const OstrelEntitlement& entitlement) { return entitlement.offerId.empty(); });
    std::unordered_map<std::string, int64_t> trialTimes;
    for (const auto& entitlement : entitlements) {
        if (entitlement.trialTimeRemainingSeconds != -1) {
            trialTimes.try_emplace(entitlement.offerId.get(), entitlement.trialTimeRemainingSeconds);
        }
    }
    for (auto& entitlement : entitlements) {
        if (const auto time = trialTimes.find(entitlement.offerId.get()); time != trialTimes.end()) {
            entitlement.trialTimeRemainingSeconds = time->second;
        }
    }

    mUserStore = std::make_unique<OstrelUserStore>(
            OstrelUserStore{auth.userId, std::move(entitlements), processNowSeconds()});
    saveCacheForUser(auth.userId);
    for (auto& callback : callbacks) {
        if (callback) callback(vel::makeOk());
    }
    mChanged.notify();
    // Erased only now: a callback asking for another reload of this user is still turned away.
    mPendingReloads.erase(auth.userId);
}

void OstrelEntitlementStore::saveCacheForUser(const OstrelUserId& userId) {
    if (!mUserStore) {
        VEL_LOG(WARN, "Attempted to serialize an unloaded user");
        return;
    }
    if (mUserStore->userId != userId) {
        VEL_LOG(WARN, "Attempted to serialize for a different user then the logged in one");
        return;
    }
    storage::SaveSerializationConfig config;
    config.category = kCacheCategory;
    config.userId = storage::UserId(userId);
    config.fileSystemQueue = vel::foundation::getGlobalIoQueue();
    config.callbackQueue = mQueue;
    // A copy: later changes of the store do not reach a save in progress.
    config.serializeFn = [entitlements = mUserStore->entitlements, lastRefresh = mUserStore->lastRefresh] {
        return nlohmann::json::parse(vel::domain::serialize::content::serializeOstrelStore(
                entitlements, static_cast<uint64_t>(lastRefresh)));
    };
    config.completeFn = mLifetime.guardedCall([](UserDataStorageResult result) {
        if (result != UserDataStorageResult::Success) {
            VEL_LOG(WARN, "Ostrel Store failed to save, reason=[{}]", static_cast<int32_t>(result));
        }
    });
    storage::saveUserDataStorage(config);
}

void OstrelEntitlementStore::loadCacheForUser(const std::string& userId,
                                              std::function<void(UserDataStorageResult)> done) {
    auto loaded = std::make_shared<OstrelUserStore>();
    storage::LoadSerializationConfig config;
    config.category = kCacheCategory;
    config.userId = storage::UserId(userId);
    config.fileSystemQueue = vel::foundation::getGlobalIoQueue();
    config.callbackQueue = mQueue;
    // Fills a user store nobody else sees until the completion installs it on mQueue.
    config.deserializeFn = mLifetime.guardedCall([loaded, userId](const nlohmann::json& document) {
        loaded->userId = userId;
        uint64_t lastRefresh = 0;
        if (!vel::domain::serialize::content::deserializeOstrelStore(document, loaded->entitlements, lastRefresh)) {
            return false;
        }
        loaded->lastRefresh = static_cast<int64_t>(lastRefresh);
        return true;
    });
    config.completeFn = mLifetime.guardedCall([this, loaded, done = std::move(done)](UserDataStorageResult result) {
        if (result == UserDataStorageResult::Success) {
            mUserStore = std::make_unique<OstrelUserStore>(std::move(*loaded));
            mChanged.notify();
        }
        if (done) done(result);
    });
    storage::loadUserDataStorage(config);
}

void OstrelEntitlementStore::setTrialTimeRemaining(const OstrelUserId& userId,
                                                   const vel::domain::model::OfferId& offerId, int64_t seconds) {
    if (!mUserStore) {
        VEL_LOG(ERROR, "Attempted to set trial time remaining when there was no user store");
        return;
    }
    if (mUserStore->userId != userId) {
        VEL_LOG(ERROR, "Attempted to set trial time on a different user then the loaded one");
        return;
    }
    for (auto& entitlement : mUserStore->entitlements) {
        if (entitlement.offerId == offerId) entitlement.trialTimeRemainingSeconds = seconds;
    }
    saveCacheForUser(userId);
    mChanged.notify();
}

vel::Result<std::pair<std::vector<OstrelEntitlement>, int64_t>, bool> OstrelEntitlementStore::getUserEntitlements(
        const std::string& userId) const {
    if (mUserStore && mUserStore->userId == userId) {
        return vel::makeOk(std::make_pair(mUserStore->entitlements, mUserStore->lastRefresh));
    }
    return vel::makeError(mPendingReloads.contains(userId));
}

void OstrelEntitlementStore::unloadUser() { mUserStore.reset(); }

}  // namespace vel::components::contentLibrary
