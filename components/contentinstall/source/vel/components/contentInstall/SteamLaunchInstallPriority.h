#pragma once

// The Steam launch that the content install component reconciles first, before the full pass
// over every entitlement: the one launch request seen while the service starts, the entitlement
// it resolves to, and whether that game's run has been seen. Used on the component's work queue
// only; the launch flag alone may be read elsewhere.

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/gls/GameRunStatus.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/result/Result.h>

#include <atomic>
#include <optional>
#include <string>

namespace vel::components::contentInstall {

class SteamLaunchInstallPriority {
public:
    using ExternalAction = vel::domain::messages::application::ExternalAction;
    using GameRunStatus = vel::domain::messages::gls::GameRunStatus;
    using OfferKey = vel::domain::model::content::OfferKey;

    // Records a Steam launcher's launch request; any other action, or a second different
    // request, requires the full reconciliation until reset.
    void observeExternalAction(const ExternalAction& action);
    // A request is recorded and the action is not that request.
    bool conflictsWith(const ExternalAction& action) const;
    bool hasEligibleRequest() const { return mExternalAppId.has_value() && !mRequiresFullReconciliation; }
    // The one entitlement the recorded request names, or why there is none.
    vel::Result<vel::domain::model::content::EntitlementConstRef, std::string> findEntitlement(
            const vel::domain::model::content::EntitlementStoreConstRef& store) const;

    void setPrioritizedOffer(const OfferKey& offerKey) { mPrioritizedOffer = offerKey; }
    bool hasPrioritizedOffer() const { return mPrioritizedOffer.has_value(); }
    // True once between resets: for the first run status of the prioritized offer from the
    // request's source.
    bool observeGameRunStatus(const GameRunStatus& status);
    bool launchObserved() const { return mLaunchObserved.load(std::memory_order_acquire); }

    // Forgets the recorded request, the prioritized offer, the completion and the match.
    void reset();

private:
    std::optional<vel::domain::model::ExternalAppId> mExternalAppId;
    vel::domain::model::ownership::PlatformType mRequestOwner = vel::domain::model::ownership::PlatformType::Null;
    vel::domain::model::ownership::RequestSource mRequestSource = vel::domain::model::ownership::RequestSource::None;
    OfferKey mRequestOfferKey;
    std::optional<OfferKey> mPrioritizedOffer;
    bool mRequiresFullReconciliation = false;
    std::atomic<bool> mLaunchObserved{false};
};

}  // namespace vel::components::contentInstall
