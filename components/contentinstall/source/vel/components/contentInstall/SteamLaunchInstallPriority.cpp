/*
 * Keeps one Steam launch request, resolves it to the entitlement to reconcile first, and notices
 * when that game runs. observeExternalAction either records the request or sets a flag that makes
 * findEntitlement refuse until reset. findEntitlement only reads this state; the caller hands the
 * chosen offer back through setPrioritizedOffer, and before that observeGameRunStatus matches
 * nothing.
 */
#include <vel/components/contentInstall/SteamLaunchInstallPriority.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/ownership/EntitlementQueries.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <fmt/format.h>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace helpers = vel::domain::model::content::entitlementHelpers;
namespace ownership = vel::domain::model::ownership;
using vel::domain::messages::application::ExternalActionType;

ownership::PlatformType platformOf(const content::Entitlement& entitlement) {
    return ownership::platformFromExternalType(
            static_cast<content::ExternalType>(entitlement.ostrelEntitlement.externalType));
}

}  // namespace

void SteamLaunchInstallPriority::observeExternalAction(const ExternalAction& action) {
    // A pending request changes nothing: it is not recorded, and it does not force the full
    // reconciliation either.
    if (action.type == ExternalActionType::PendingLink2QuarnRequest) return;
    // The launch must name an app id and be Steam's throughout: the action's platform, the
    // request's owner and its source all have to agree.
    const bool steamLaunch = action.type == ExternalActionType::Link2QuarnRequest &&
                             !action.externalAppId.get().empty() &&
                             action.platformType == action.requestData.requestOwner &&
                             action.platformType == ownership::PlatformType::Steam &&
                             action.requestData.requestSource == ownership::RequestSource::SteamLauncher;
    // A repeat of the recorded request passes and stores the same values again. A different one
    // leaves the first in place and falls through to the flag below.
    if (steamLaunch && !conflictsWith(action)) {
        mExternalAppId = action.externalAppId;
        mRequestOwner = action.requestData.requestOwner;
        mRequestSource = action.requestData.requestSource;
        mRequestOfferKey = action.offerKey;
        return;
    }
    mRequiresFullReconciliation = true;
}

// With nothing recorded there is no conflict, which lets the first request in. Afterwards a
// difference in app id, owner, source, offer id or external type is enough.
bool SteamLaunchInstallPriority::conflictsWith(const ExternalAction& action) const {
    if (!mExternalAppId) return false;
    return action.externalAppId != *mExternalAppId || action.requestData.requestOwner != mRequestOwner ||
           action.requestData.requestSource != mRequestSource || action.offerKey.offerId != mRequestOfferKey.offerId ||
           action.offerKey.externalType != mRequestOfferKey.externalType;
}

vel::Result<content::EntitlementConstRef, std::string> SteamLaunchInstallPriority::findEntitlement(
        const content::EntitlementStoreConstRef& store) const {
    if (!store || !mExternalAppId || mRequiresFullReconciliation) {
        return vel::makeError(
                std::string("No eligible Steam launcher request available for prioritized reconciliation"));
    }
    auto found =
            ownership::findBestPlayableEntitlementByExternalId(store, *mExternalAppId, mRequestOwner, mRequestSource);
    if (found.isError()) {
        return vel::makeError(
                fmt::format("Unable to resolve Steam launch entitlement: {}", found.peekErrorUnchecked()));
    }
    const content::EntitlementRef resolved = found.unwrapUnchecked();
    // A successful lookup can still hold a null reference, so it is tested before use and reported
    // with an empty offer id.
    if (!resolved || !helpers::isInternallyInstallable(*resolved)) {
        return vel::makeError(fmt::format("Steam launch entitlement [{}] is not installable",
                                          resolved ? resolved->catalogIds.offerId.get() : std::string()));
    }

    // Every playable base game that the app id names must be this software with these
    // dependencies, or the launch does not tell which one to reconcile.
    const std::string& appId = mExternalAppId->get();
    // The app id is compared without regard to case. Base games with an empty software id are left
    // out, as they could not be compared with the resolved one.
    const auto named = helpers::findAll(
            store,
            [&](const content::Entitlement& e) {
                return e.catalogDef.isBaseGame && !e.catalogIds.softwareId.get().empty() &&
                       platformOf(e) == mRequestOwner &&
                       vel::foundation::equalsIgnoreCase(content::getExternalAppId(e, std::nullopt), appId);
            },
            true);
    const auto dependencies = helpers::getDependentSoftwareIds(*resolved);
    for (const auto& entitlement : named) {
        if (!helpers::isPlayableNow(*entitlement)) continue;
        // Several offers for the same game are fine: two editions with equal software id and equal
        // dependencies pass, while one that adds a dependency makes the launch ambiguous.
        if (entitlement->catalogIds.softwareId != resolved->catalogIds.softwareId ||
            helpers::getDependentSoftwareIds(*entitlement) != dependencies) {
            return vel::makeError(
                    fmt::format("External app ID [{}] maps to multiple installable games or dependencies", appId));
        }
    }
    return vel::makeOk(content::EntitlementConstRef(resolved));
}

bool SteamLaunchInstallPriority::observeGameRunStatus(const GameRunStatus& status) {
    // Once the launch has been observed, later statuses are refused here, which gives the caller a
    // single true between resets.
    if (!mPrioritizedOffer || mLaunchObserved.load(std::memory_order_acquire) ||
        status.requestSource != mRequestSource || status.offerKey.offerId != mPrioritizedOffer->offerId ||
        status.offerKey.externalType != mPrioritizedOffer->externalType) {
        return false;
    }
    // Pairs with the acquire load in launchObserved, which may run on another thread.
    mLaunchObserved.store(true, std::memory_order_release);
    return true;
}

void SteamLaunchInstallPriority::reset() {
    mExternalAppId.reset();
    mRequestOwner = ownership::PlatformType::Null;
    mRequestSource = ownership::RequestSource::None;
    mRequestOfferKey = {};
    mPrioritizedOffer.reset();
    mRequiresFullReconciliation = false;
    mLaunchObserved.store(false, std::memory_order_release);
}

}  // namespace vel::components::contentInstall
