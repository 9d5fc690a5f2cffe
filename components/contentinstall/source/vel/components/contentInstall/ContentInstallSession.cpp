/*
 * Takes over the token and user id when a user session starts or changes, and unwinds pending work
 * when it ends. Session messages carry only a cache id, so start and change first fetch the
 * record, do nothing if it is gone, and then meet in one method that treats an unauthenticated
 * record as signed out. The remaining functions serve the install data: marking changed records in
 * mModifiedSoftwareIds for a later save, emptying id sets into vectors and finding a base game's
 * slug.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::auth::AuthInfo;
using vel::foundation::utils::Singleton;

// The session record, while the cache still holds it.
std::shared_ptr<AuthInfo> findSession(uint64_t cacheId) {
    const auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked();
    // lock() turns the cache's weak reference into an owner, so the record stays alive until the
    // calling handler returns; it gives null once the record is gone.
    return cache != nullptr ? cache->getObject<AuthInfo>(cacheId).lock() : nullptr;
}

}  // namespace

void ContentInstallComponent::Impl::handleUserSessionStarted(uint64_t userSessionCacheId) {
    const auto auth = findSession(userSessionCacheId);
    if (!auth) return;
    VEL_LOG(DEBUG, "authenticated={}", static_cast<int>(auth->authenticated));
    handleUserSessionActive(*auth);
}

void ContentInstallComponent::Impl::handleUserSessionModified(uint64_t userSessionCacheId) {
    const auto auth = findSession(userSessionCacheId);
    if (!auth) return;
    VEL_LOG(DEBUG, "authenticated={}", static_cast<int>(auth->authenticated));
    handleUserSessionActive(*auth);
    // Unlike a session start, a change also publishes the queue, and only after the token above
    // has been taken over.
    if (mNetworkOnline && auth->authenticated) publishInstallQueue(false);
}

void ContentInstallComponent::Impl::handleUserSessionActive(const AuthInfo& auth) {
    if (auth.authenticated) {
        mModifyContentFlow.setAuthToken(auth.accessToken);
        mAuthToken = auth.accessToken.get();
        mAuthTokenExpired = false;
        mUserId = auth.userId;
        // An existing timer is left alone, so repeated session changes do not schedule again.
        if (!mAutoUpdateTimer) scheduleAutoUpdateCheck();
        const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
        VEL_LOG(INFO, "Configuration variable app.multipleInstances=[{}]",
                config != nullptr && config->get<bool>("app.multipleInstances", false));
    } else {
        mAuthToken.reset();
        mUserId.clear();
        mAutoUpdateTimer.reset();
    }
    // Neither the token nor the account hash goes to the log.
    VEL_LOG(INFO, "AuthToken set to [{}], ostrelhash=[{}]", mAuthToken ? "value" : "null",
            mUserId.empty() ? std::string() : vel::foundation::computeHash(mUserId));
}

void ContentInstallComponent::Impl::handleUserSessionEnded() {
    // Puts reconciliation back to its start: with mInstallsReconciled false, external actions are
    // observed again and the next EntitlementCacheUpdated may again handle one game first.
    mDeferredReconciliationTimer.reset();
    mDeferredReconciliation.reset();
    mInstallsReconciled = false;
    mAutoUpdateTimer.reset();
    mPendingEntitlementUpdateGate.reset();
    mAuthToken.reset();
    VEL_LOG(INFO, "AuthToken set to [null]");

    if (mModifyContentFlow.isRunning()) stopFlow();
    // The wait is bounded by mSessionEndFlowWait. A flow that ends in time is settled below by
    // onFlowCompleted and then reset; one still going fails the isCompleted test and is left
    // alone.
    if (mModifyContentFlow.isStarted() && !mModifyContentFlow.waitForCompletion(mSessionEndFlowWait)) {
        // The completion handler applies the outcome once the flow ends.
        VEL_LOG(WARN, "Install flow did not stop within {} ms of the session end; its outcome is applied when it ends",
                mSessionEndFlowWait.count());
    }
    if (mModifyContentFlow.isCompleted()) {
        onFlowCompleted();
        mModifyContentFlow.reset();
    }
    mRunningGames.clear();
    mStateWatcher.clearGameCheckInstalls();
}

void ContentInstallComponent::Impl::updateContentInstallInfo(const SoftwareId& softwareId,
                                                             vel::domain::model::content::ModifyType modifyType,
                                                             const std::string& baseInstallPath) {
    if (softwareId.get().empty()) {
        sendTelemetryOnControlError(ControlProblem::EmptySoftwareId, "SoftwareId is empty", softwareId);
        return;
    }
    const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
    if (!record) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Unable to find install info to update for software [{}]", softwareId.get());
        sendTelemetryOnControlError(
                ControlProblem::MissingInstall,
                fmt::format("Could not find install info for softwareId [{}]. Failed to update type to [{}].",
                            softwareId.get(), vel::domain::model::content::getString(modifyType)),
                softwareId);
        return;
    }
    // A base path is filled in but not replaced. If the record has none, "/Games" is stored and
    // the id marked even when the type stays the same; if it already has "/Apps", "/Games" is
    // ignored and only a different type marks the id.
    if (!baseInstallPath.empty() && record->baseInstallPath.empty()) {
        record->baseInstallPath = baseInstallPath;
        record->detailedState.modifyType = modifyType;
        mModifiedSoftwareIds.insert(softwareId);
    } else if (record->detailedState.modifyType != modifyType) {
        record->detailedState.modifyType = modifyType;
        mModifiedSoftwareIds.insert(softwareId);
    }
}

std::vector<ContentInstallComponent::Impl::SoftwareId> ContentInstallComponent::Impl::extractVector(
        std::unordered_set<SoftwareId>& values) {
    // Set elements are const in place, so each node is extracted to let its value be moved out.
    // The caller's set ends up empty.
    std::vector<SoftwareId> extracted;
    extracted.reserve(values.size());
    while (!values.empty()) extracted.push_back(std::move(values.extract(values.begin()).value()));
    VEL_ASSERT(Error, values.empty(), "extract error");
    return extracted;
}

vel::domain::model::Slug ContentInstallComponent::Impl::getBaseSlug(
        const vel::domain::model::content::Entitlement& entitlement,
        const vel::domain::model::content::EntitlementConstRef& parent) const {
    // The first non-empty slug wins. An add-on without a baseGameSlug whose parent has slug "abc"
    // yields "abc", and the store is not asked. If every source fails, the empty slug is returned
    // after the log line, so callers must expect it.
    vel::domain::model::Slug slug;
    if (entitlement.catalogDef.isBaseGame) {
        slug = entitlement.catalogIds.slug;
    } else {
        slug = entitlement.catalogIds.baseGameSlug;
        if (slug.get().empty() && parent) slug = parent->catalogIds.slug;
    }
    if (slug.get().empty() && mEntitlementStore) slug = mEntitlementStore->getBaseSlug(entitlement);
    if (slug.get().empty()) {
        VEL_LOG(ERROR, "Unable to get base slug for entitlement with offerId=[{}] slug [{}]",
                entitlement.catalogIds.offerId.get(), entitlement.catalogIds.slug.get());
    }
    return slug;
}

}  // namespace vel::components::contentInstall
