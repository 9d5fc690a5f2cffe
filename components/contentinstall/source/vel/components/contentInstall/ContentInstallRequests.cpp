#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/DateTime.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vel::components::contentInstall {

namespace {

namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
namespace content = vel::domain::messages::content;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::content::EntitlementRef;

constexpr const char kDateFormat[] = "{year}-{month:02}-{day:02}";

std::string joinOfferIds(const std::vector<vel::domain::model::OfferId>& offerIds) {
    std::string joined;
    for (const auto& id : offerIds) {
        if (!joined.empty()) joined += ',';
        joined += id.get();
    }
    return joined;
}

vel::SystemTimePoint timeOf(const vel::domain::model::content::OptionalDate& date) {
    return vel::SystemTimePoint(std::chrono::seconds(date.valid ? static_cast<int64_t>(date.date) : 0));
}

// The walk of one collectMissingDependencies call: each software id is looked at once, and a
// dependency back onto the path is a cycle, reported once.
struct DependencyWalk {
    std::unordered_set<vel::domain::model::SoftwareId> visited;
    std::unordered_set<vel::domain::model::SoftwareId> onPath;
    bool cycleReported = false;
};

}  // namespace

nlohmann::json queueErrorsToJson(const std::vector<InstallQueue::AddResult>& results) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& result : results) {
        if (result.isOk()) continue;
        const auto& error = result.peekErrorUnchecked();
        errors.push_back({{"emsg", error.message}, {"offerId", error.offerId.get()}});
    }
    return errors;
}

void ContentInstallComponent::Impl::handleMessage(const content::InstallContentRequestMsg& message) {
    const InstallContentRequest& request = message.data;
    VEL_LOG(INFO, "[Content] Handling Content Install request");
    sendTelemetryOnInstallRequested(request);

    if (request.offerIds.empty()) {
        const std::string text = "install content request must specify an offer id";
        sendTelemetryOnInstallRejected(request, PrepareErrorCode::InvalidRequest, text);
        onPrepareFlowError({"", "", request.trigger, PrepareErrorCode::InvalidRequest, text});
        return;
    }
    const OfferId& firstOffer = request.offerIds.front();
    if (request.isITD) {
        VEL_LOG(INFO, "This is ITD (install through disc) request for offerId=[{}] contentLocation=[{}]",
                joinOfferIds(request.offerIds), request.contentLocation);
    }
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<content::CatalogRequestRefresh>>(
                    content::CatalogRequestRefresh{request.offerIds}));

    std::string catalogSlug;
    if (mCatalogStore) {
        auto entry = mCatalogStore->getEntry(firstOffer);
        if (entry) {
            const auto& found = entry.value();
            catalogSlug = found.catalogIds.slug.get();
            if (found.catalogIds.softwareId.get().empty() || found.catalogDef.isPULC) {
                const std::string text = fmt::format(
                        "Attempted to install something without a softwareId or is it an ingame unlock=[{}]",
                        found.catalogDef.isPULC);
                sendTelemetryOnInstallRejected(request, PrepareErrorCode::EmptySoftwareId, text);
                onPrepareFlowError(
                        {firstOffer.get(), catalogSlug, request.trigger, PrepareErrorCode::EmptySoftwareId, text});
                return;
            }
        }
    }
    if (!verifyInstallRequest(request)) {
        const std::string text = "install content request includes externally managed offer";
        sendTelemetryOnInstallRejected(request, PrepareErrorCode::ExternallyManaged, text);
        onPrepareFlowError({firstOffer.get(), catalogSlug, request.trigger, PrepareErrorCode::ExternallyManaged, text});
        return;
    }
    mPendingEntitlementUpdateGate.reset();

    InstallContentRequest copy = request;
    for (const auto& dependency : collectMissingDependencies(copy, false)) {
        copy.offerIds.push_back(dependency->catalogIds.offerId);
    }
    copy = removeNotYetDownloadableOffers(checkDownloadStartDates(copy), copy);
    if (copy.offerIds.empty()) return;

    std::optional<vel::domain::model::VolumeInfo> volume;
    auto found = getVolumeInfoForPath(copy.installPath, false);
    if (found.isError()) {
        VEL_LOG(ERROR, "Failed to get device info for the install request to path[{}]. Error: {}", copy.installPath,
                found.peekErrorUnchecked());
        sendTelemetryOnInstallRequestWarning(copy, PrepareErrorCode::DeviceNotFound, found.peekErrorUnchecked());
    } else {
        volume = found.peekUnchecked();
        VEL_LOG(DEBUG, "Volume deviceId={} devicePath={}", volume->deviceId, volume->devicePath);
    }

    const auto results = mInstallQueue.queueInstall(copy, mCatalogStore, volume);
    const auto failed = static_cast<size_t>(
            std::count_if(results.begin(), results.end(), [](const auto& result) { return result.isError(); }));
    if (failed == 0) return;
    const std::string text = fmt::format("failed to add {}/{} install jobs, errors: [{}]", failed, results.size(),
                                         queueErrorsToJson(results).dump());
    sendTelemetryOnControlWarning(ControlProblem::AddJobFailed, text, copy.offerIds.front());
    if (failed == results.size()) {
        onPrepareFlowError({firstOffer.get(), "", request.trigger, PrepareErrorCode::SilentError, text});
    }
}

bool ContentInstallComponent::Impl::verifyInstallRequest(const InstallContentRequest& request) const {
    const OfferId& firstOffer = request.offerIds.front();
    const auto entitlements = entitlementHelpers::findAllByOfferId(mEntitlementStore, firstOffer, true);
    if (entitlements.empty()) {
        VEL_LOG(WARN,
                "Install request has offer [{}] but we failed to find corresponding entitlement (maybe we'll have it "
                "later after entitlements reload).",
                firstOffer.get());
        return true;
    }
    const auto base = std::find_if(entitlements.begin(), entitlements.end(),
                                   [](const EntitlementRef& e) { return e && !e->isExternallyManaged(); });
    if (base == entitlements.end()) {
        VEL_LOG(ERROR, "Content request only includes externally managed offer");
        return false;
    }
    const auto& b = **base;
    const std::string& baseOffer = b.catalogIds.offerId.get();
    if (b.catalogDef.isBaseGame && request.offerIds.size() > 1) {
        std::vector<OfferId> orphans;
        for (size_t i = 1; i < request.offerIds.size(); ++i) {
            const OfferId& offer = request.offerIds[i];
            const auto dlc = entitlementHelpers::findInstallable(mEntitlementStore, offer, true);
            if (!dlc) {
                VEL_LOG(WARN, "Failed to find internally installable entitlement for DLC [{}]", offer.get());
                continue;
            }
            if (dlc->catalogDef.isBaseGame) {
                VEL_LOG(WARN, "Install request contains multiple pieces base software [{}] is not a child of [{}]",
                        offer.get(), baseOffer);
                continue;
            }
            const auto& parents = dlc->parentEntitlements;
            if (std::find(parents.begin(), parents.end(), b.catalogIds.offerId) == parents.end()) {
                VEL_LOG(WARN,
                        "[ALERT] entitlement for dlc offer [{}] ([{}]) does not have game base offer [{}] as parent.",
                        offer.get(), dlc->catalogIds.slug.get(), baseOffer);
                orphans.push_back(offer);
            }
        }
        if (!orphans.empty()) {
            logTelemetryOnRequestControlError(
                    ControlProblem::MissingParentEntitlement,
                    fmt::format("install content request includes DLCs [{}] missing the parent base game offer [{}]",
                                joinOfferIds(orphans), baseOffer),
                    request);
        }
        return true;
    }
    if (!b.catalogDef.isBaseGame && b.catalogDef.isPULC) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "not entitlement->isPULC()", "",
                                              __LINE__, "verifyInstallRequest", 0,
                                              "Somehow the catalog check for premium unlock passed and we are checking "
                                              "the entitlement now for instal");
    }
    return true;
}

std::vector<EntitlementRef> ContentInstallComponent::Impl::collectMissingDependencies(
        const InstallContentRequest& request, bool forUpdate) {
    std::vector<EntitlementRef> found;
    if (!mEntitlementStore) return found;
    DependencyWalk walk;
    // Depth first, as the catalog lists them; the path set stops a cycle of dependent software.
    std::function<void(const std::vector<OfferId>&)> collect = [&](const std::vector<OfferId>& offerIds) {
        for (const auto& offerId : offerIds) {
            const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, true);
            if (!entitlement) continue;
            const auto& own = entitlement->catalogIds.softwareId;
            const bool rooted = walk.onPath.insert(own).second;
            walk.visited.insert(own);
            for (const auto& softwareId : entitlementHelpers::getDependentSoftwareIds(*entitlement)) {
                if (walk.onPath.count(softwareId) != 0) {
                    if (!walk.cycleReported) {
                        VEL_LOG(WARN, "Dependency cycle through softwareId=[{}] of offerId=[{}]; it is followed once",
                                softwareId.get(), offerId.get());
                        walk.cycleReported = true;
                    }
                    continue;
                }
                if (!walk.visited.insert(softwareId).second) continue;
                const auto dependency = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, true);
                if (!dependency) continue;
                if (!entitlementHelpers::getDependentSoftwareIds(*dependency).empty()) {
                    collect({dependency->catalogIds.offerId});
                }
                if (mInstallStore) {
                    const auto record = mInstallStore->getInfo(dependency->catalogIds.softwareId);
                    if (record && vel::domain::model::content::isInstalled(*record)) {
                        if (!forUpdate) continue;
                        auto reason = validateUpdateAvailable(*dependency);
                        if (reason) continue;
                    }
                }
                if (findJobBySoftwareId(dependency->catalogIds.softwareId)) continue;
                const bool listed = std::any_of(found.begin(), found.end(), [&](const EntitlementRef& e) {
                    return e->catalogIds.offerId == dependency->catalogIds.offerId;
                });
                if (!listed) found.push_back(dependency);
            }
            if (rooted) walk.onPath.erase(own);
        }
    };
    collect(request.offerIds);
    return found;
}

std::vector<ContentInstallComponent::Impl::DownloadCheck> ContentInstallComponent::Impl::checkDownloadStartDates(
        const InstallContentRequest& request) const {
    std::vector<DownloadCheck> checks;
    const auto now = mClock.systemNow();
    for (const auto& offerId : request.offerIds) {
        const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, true);
        if (!entitlement) continue;
        const int32_t permission = entitlement->ostrelEntitlement.permission;
        if (permission == 1 || permission == 2) {
            checks.emplace_back(offerId);
            continue;
        }
        const auto& def = entitlement->catalogDef;
        const bool forced = vel::services::config::readQaSetting<bool>(
                fmt::format("qa.{}.downloadStartDateInFuture", offerId.get()), false);
        if (!forced && def.downloadStartDate.valid && timeOf(def.downloadStartDate) <= now) {
            checks.emplace_back(offerId);
            continue;
        }
        FutureDownload future;
        future.offerId = offerId;
        future.message = fmt::format(
                "Download date starts in the future for offerId=[{}] gameTitle=[{}] startDate=[{}] releaseDate=[{}]",
                offerId.get(), def.gameTitle,
                vel::foundation::formatDateTime(timeOf(def.downloadStartDate), false, kDateFormat),
                vel::foundation::formatDateTime(timeOf(def.releaseDate), false, kDateFormat));
        future.releaseDate = timeOf(def.releaseDate);
        future.entitlement = entitlement;
        checks.emplace_back(std::move(future));
    }
    return checks;
}

InstallContentRequest ContentInstallComponent::Impl::removeNotYetDownloadableOffers(
        const std::vector<DownloadCheck>& checks, const InstallContentRequest& request) {
    const bool anyFuture = std::any_of(checks.begin(), checks.end(), [](const DownloadCheck& check) {
        return std::holds_alternative<FutureDownload>(check);
    });
    if (!anyFuture) return request;

    std::vector<OfferId> kept;
    std::vector<std::string> messages;
    const FutureDownload* reported = nullptr;
    InstallTelemetryParams params;
    for (const auto& check : checks) {
        if (const auto* offerId = std::get_if<OfferId>(&check)) {
            kept.push_back(*offerId);
            continue;
        }
        const auto& future = std::get<FutureDownload>(check);
        messages.push_back(future.message);
        if (reported == nullptr) reported = &future;
        if (future.entitlement->catalogDef.isBaseGame) {
            params = makeInstallTelemetryParams(future.entitlement, request);
            break;
        }
        if (future.releaseDate < reported->releaseDate) {
            reported = &future;
            params = makeInstallTelemetryParams(future.entitlement, request);
        }
    }
    std::string joined;
    for (const auto& text : messages) {
        if (!joined.empty()) joined += ", ";
        joined += text;
    }
    if (!kept.empty()) {
        ModifyContentFlowError error;
        error.category = InstallFlowErrorCategory::Prepare;
        error.errorCode = static_cast<uint32_t>(PrepareErrorCode::DownloadStartDateInFuture);
        error.message = joined;
        sendTelemetryOnInstallError(params, error);
    } else {
        sendTelemetryOnInstallRejected(request, PrepareErrorCode::DownloadStartDateInFuture, joined);
    }
    onPrepareFlowError({reported->offerId.get(), reported->entitlement->catalogIds.slug.get(), request.trigger,
                        PrepareErrorCode::DownloadStartDateInFuture, reported->message});
    InstallContentRequest remaining = request;
    remaining.offerIds = std::move(kept);
    return remaining;
}

}  // namespace vel::components::contentInstall
