#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/messages/content/OutcomeNotifications.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/LocaleMatching.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::messages::content;
namespace model = vel::domain::model;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;

template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

const model::OfferId& offerIdOf(const ContentInstallComponent::Impl::RepairOrChangeLanguage& request) {
    return std::visit([](const auto& r) -> const model::OfferId& { return r.offerId; }, request);
}
std::string triggerOf(const ContentInstallComponent::Impl::RepairOrChangeLanguage& request) {
    return std::visit([](const auto& r) { return r.trigger; }, request);
}

}  // namespace

void ContentInstallComponent::Impl::rejectRepair(const RepairOrChangeLanguage& request, const OfferId& offerId,
                                                 const std::string& slug, PrepareErrorCode code,
                                                 const std::string& message) {
    sendTelemetryOnRepairRejected(request, code, message);
    onPrepareFlowError(PrepareFlowError{offerId.get(), slug, triggerOf(request), code, message});
}

void ContentInstallComponent::Impl::handleRepairOrChangeLanguage(const RepairOrChangeLanguage& request) {
    sendTelemetryOnRepairRequested(request);
    const OfferId offerId = offerIdOf(request);
    VEL_LOG(INFO, "[Content] Handling {} for offerId=[{}].",
            request.index() == 0 ? "RepairContentRequest" : "LanguageChangeRequest", offerId.get());
    if (offerId.get().empty()) {
        rejectRepair(request, offerId, "", PrepareErrorCode::InvalidRequest,
                     "repair content request must specify offer id");
        return;
    }
    if (const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, true)) {
        repairWithEntitlement(entitlement, request);
        return;
    }
    requestEntitlementRefreshForRepair(offerId, request, triggerOf(request));
}

void ContentInstallComponent::Impl::requestEntitlementRefreshForRepair(const OfferId& offerId,
                                                                       const RepairOrChangeLanguage& request,
                                                                       std::string trigger) {
    VEL_LOG(INFO, "Entitlement not foun repair request offerId=[{}], requesting entitlement refresh", offerId.get());
    attachCatalogWait(offerId, [this, offerId, request, trigger](const model::catalog::CatalogEntryOpt& entry) {
        static_cast<void>(entry.hasValue());
        handleEntitlmentRefreshResultForRepair(offerId, request, trigger);
    });
    broadcast(content::ReloadEntitlements{model::content::EntitlementLoadTrigger::PendingInstall, true, {}});
}

void ContentInstallComponent::Impl::handleEntitlmentRefreshResultForRepair(const OfferId& offerId,
                                                                           const RepairOrChangeLanguage& request,
                                                                           std::string trigger) {
    if (const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, true)) {
        VEL_LOG(INFO, "Entitlement found after refresh for repair request offerId=[{}], proceeding with repair",
                offerId.get());
        repairWithEntitlement(entitlement, request);
        return;
    }
    static_cast<void>(trigger);
    const auto any = entitlementHelpers::findAnyByOfferId(mEntitlementStore, offerId);
    if (any && any->isExternallyManaged()) {
        rejectRepair(request, offerId, "", PrepareErrorCode::ExternallyManaged,
                     "Repair contet request includes externally managed offer after refresh");
    } else if (any) {
        rejectRepair(request, offerId, "", PrepareErrorCode::EntitlementNotFound,
                     fmt::format("Repair request has offer [{}] that is NOT internally installable after refresh",
                                 offerId.get()));
    } else {
        rejectRepair(request, offerId, "", PrepareErrorCode::EntitlementNotFound,
                     fmt::format("After entitlement refresh, attempted to repair a game that we could not find in "
                                 "entitlement store: offerId=[{}]",
                                 offerId.get()));
    }
}

void ContentInstallComponent::Impl::repairWithEntitlement(const model::content::EntitlementRef& entitlement,
                                                          const RepairOrChangeLanguage& request) {
    const OfferId offerId = offerIdOf(request);
    reconcileContentInstallInfo(entitlement);
    std::vector<OfferId> family{offerId};
    family.insert(family.end(), entitlement->childEntitlements.begin(), entitlement->childEntitlements.end());
    for (const auto& member : family) {
        if (mInstallQueue.findJobByOfferId(member)) {
            rejectRepair(request, member, entitlement->catalogIds.slug.get(), PrepareErrorCode::AlreadyInQueue,
                         fmt::format("Attempted to repair a queued game, offerId=[{}] in queue", member.get()));
            return;
        }
    }
    const auto offerIds = collectRepairOfferIds(*entitlement, offerId);
    broadcast(content::CatalogRequestRefresh{offerIds});
    const auto volume = resolveRepairDeviceInfo(entitlement->catalogIds.softwareId, request);
    const auto results = mInstallQueue.queueRepair(request, offerIds, mCatalogStore, volume);
    const auto failed = static_cast<size_t>(
            std::count_if(results.begin(), results.end(), [](const auto& result) { return result.isError(); }));
    if (failed != 0) {
        sendTelemetryOnControlWarning(ControlProblem::AddJobFailed,
                                      fmt::format("failed to add {}/{} repair jobs, errors: [{}]", failed,
                                                  results.size(), queueErrorsToJson(results).dump()),
                                      offerId);
    }
    reconcileDependencies(offerId, RepairDependencies::Repair);
}

std::vector<model::OfferId> ContentInstallComponent::Impl::collectRepairOfferIds(
        const model::content::Entitlement& entitlement, const OfferId& offerId) {
    std::vector<OfferId> offerIds{offerId};
    for (const auto& child : entitlement.childEntitlements) {
        const auto childEntitlement = entitlementHelpers::findInstallable(mEntitlementStore, child, true);
        if (!childEntitlement) {
            VEL_LOG(INFO, "Skipped repair for DLC childOfferId=[{}], no internally managed offer found", child.get());
            continue;
        }
        const auto record = mInstallStore ? mInstallStore->getInfo(childEntitlement->catalogIds.softwareId) : nullptr;
        if (!record || !isInstallCheckPresent(*record)) {
            VEL_LOG(INFO, "Skipped repair for DLC childOfferId=[{}], install check does not exist", child.get());
            continue;
        }
        offerIds.push_back(child);
    }
    return offerIds;
}

std::optional<model::VolumeInfo> ContentInstallComponent::Impl::resolveRepairDeviceInfo(
        const SoftwareId& softwareId, const RepairOrChangeLanguage& request) {
    auto found = getInstallFolderVolumeInfo(softwareId);
    if (found.isError()) {
        VEL_LOG(ERROR, "Failed to get device info for the repair request. Error: {}", found.peekErrorUnchecked());
        sendTelemetryOnRepairRequestWarning(request, PrepareErrorCode::DeviceNotFound, found.peekErrorUnchecked());
        return std::nullopt;
    }
    const auto& volume = found.peekUnchecked();
    VEL_LOG(DEBUG, "Volume deviceId={} devicePath={}", volume.deviceId, volume.devicePath);
    return volume;
}

void ContentInstallComponent::Impl::handleMessage(const content::RefreshInstallStateRequest& message) {
    for (const auto& softwareId : message.softwareIds) {
        const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, false);
        if (!entitlement) {
            VEL_LOG(ERROR, "No entitlement found for SoftwareId=[{}]", softwareId.get());
            continue;
        }
        reconcileContentInstallInfo(entitlement);
        for (const auto& child : entitlement->childEntitlements) {
            const auto childEntitlement = entitlementHelpers::findAnyByOfferId(mEntitlementStore, child);
            if (childEntitlement && childEntitlement->isActive()) {
                reconcileContentInstallInfo(childEntitlement);
            } else {
                VEL_LOG(ERROR, "No entitlement found for child OfferId=[{}]", child.get());
            }
        }
    }
    requestBundleDetection(message.softwareIds);
    broadcast(content::RefreshInstallStateCompleted{message.softwareIds, !mModifiedSoftwareIds.empty()});
}

void ContentInstallComponent::Impl::handleMessage(const content::RefreshInstallLocaleRequest& message) {
    for (const auto& softwareId : message.softwareIds) {
        const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, false);
        if (!entitlement) {
            VEL_LOG(ERROR, "Couldn't find entitlement for softwareId [{}]", softwareId.get());
            continue;
        }
        const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
        if (!record) {
            VEL_LOG(ERROR, "[Info] Couldn't find installInfo for softwareId [{}]", softwareId.get());
            continue;
        }
        record->installedLocale = model::content::getRegistryLocale(*entitlement, *mInstallStore,
                                                                    entitlement->catalogDef.supportedLocales);
        mModifiedSoftwareIds.insert(softwareId);
    }
}

void ContentInstallComponent::Impl::handleMessage(const content::CheckGameInstalledRequest& message) {
    if (!mCatalogStore) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to check for game install without a catalog store");
        return;
    }
    withCatalogEntry(message.offerId, [this](const model::catalog::CatalogEntryOpt& entry) {
        if (!entry) {
            VEL_LOG(ERROR, "Attempted to add game check but failed without catalog definition");
            return;
        }
        mStateWatcher.addGameCheckInstall(entry.value().catalogIds.softwareId,
                                          model::content::getInstallCheck(entry.value()));
    });
}

void ContentInstallComponent::Impl::handleMessage(const content::ChangeInstalledLocale& message) {
    if (!mCatalogStore) {
        VEL_LOG(ERROR,
                "ChangeInstalledLocale: Attempted to change installed locale without a catalog or entitlement store");
        return;
    }
    auto entry = mCatalogStore->getEntry(OfferId(message.offerId));
    if (!entry && !message.contentId.empty()) {
        entry = mCatalogStore->findEntry([&](const model::catalog::CatalogEntry& candidate) {
            return candidate.catalogIds.contentId == message.contentId;
        });
    }
    if (!entry) {
        VEL_LOG(ERROR, "ChangeInstalledLocale: No catalog entry found for OfferId=[{}]", message.offerId);
        return;
    }
    const SoftwareId softwareId = entry.value().catalogIds.softwareId;
    const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
    if (!record) {
        VEL_LOG(ERROR, "ChangeInstalledLocale: No install info found for SoftwareId=[{}]", softwareId.get());
        return;
    }
    if (record->installedLocale == message.locale) {
        VEL_LOG(INFO, "ChangeInstalledLocale: Installed locale matches the requested locale {}", message.locale);
        return;
    }
    const std::string& supported = record->localInstallProperties.supportedLocales;
    if (supported.empty()) {
        VEL_LOG(ERROR, "ChangeInstalledLocale: No locally supported locales in installerdata.xml");
        return;
    }
    const std::string chosen = model::content::chooseInstalledLocale(message.locale, supported);
    VEL_LOG(INFO, "ChangeInstalledLocale: Updating game language to {}", chosen);
    record->installedLocale = chosen;
    mModifiedSoftwareIds.insert(softwareId);
}

}  // namespace vel::components::contentInstall
