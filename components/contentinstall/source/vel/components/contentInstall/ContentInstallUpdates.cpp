/*
 * Decides which installed content can be updated and turns update requests into queue jobs for a
 * game and its add-ons. When the catalog or the entitlement may be out of date, the request is
 * parked as a callback per offer; the next catalog announcement runs it, and the pending update is
 * then resumed, refused or dropped. Automatic checks run from a timer, apply the same validation
 * and feed ordinary requests into the same handler. Dependencies go through those handlers too, so
 * queueing, telemetry and errors behave alike whoever asked.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStatusRequests.h>
#include <vel/domain/model/catalog/CatalogPredicates.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/ownership/InstallOwner.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace catalog = vel::domain::model::catalog;
namespace content = vel::domain::model::content;
namespace messages = vel::domain::messages::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
namespace ownership = vel::domain::model::ownership;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::InstallQueueRequest;
using vel::domain::model::JobStatus;
using vel::domain::model::UpdateContentRequest;
using vel::domain::model::VolumeInfo;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::ModifyType;
using vel::foundation::file::VersionInfo;
using vel::foundation::utils::Singleton;

// onPrepareFlowError compares with this exact text to keep failures of automatic updates from
// listeners.
constexpr const char kAutomaticTrigger[] = "bgs_automatic";
// Marks requests made by reconcileDependencies; unlike the automatic trigger it does not silence
// prepare errors.
constexpr const char kDependencyTrigger[] = "dependency";

// Takes the message by value and moves it into a shared const object, so receivers share one
// unchangeable copy.
template <class M>
void broadcast(M message) {
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// unpendUpdate compares this text with the version on record, so the four-part form without
// padding matters.
std::string versionText(const VersionInfo& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

// Number by number; equal is not lower.
bool isLower(const std::string& installed, const VersionInfo& offered) {
    return !(VersionInfo::fromString(installed) >= offered);
}

// A number outside the table is given as digits, so 7 becomes "7" and the text still tells which
// status was met.
std::string statusName(int32_t status) {
    switch (status) {
    case 0: return "Unknown";
    case 1: return "Active";
    case 2: return "Deleted";
    case 3: return "Disabled";
    case 4: return "Banned";
    case 5: return "Pending";
    default: return std::to_string(status);
    }
}

// May return null, so callers must test the pointer and have a default ready.
vel::config::ConfigSystem* config() { return Singleton<vel::config::ConfigSystem>::getMutableUnchecked(); }

size_t countErrors(const std::vector<InstallQueue::AddResult>& results) {
    return static_cast<size_t>(
            std::count_if(results.begin(), results.end(), [](const auto& result) { return result.isError(); }));
}

// Tells a repeated update apart from an update that meets some other kind of job on the same
// content.
PrepareErrorCode inQueueCode(ModifyType modifyType) {
    return modifyType == ModifyType::Update ? PrepareErrorCode::AlreadyInQueueForSameModifyType
                                            : PrepareErrorCode::AlreadyInQueue;
}

}  // namespace

// Update availability and dependencies.

vel::Option<PrepareFlowError> ContentInstallComponent::Impl::validateUpdateAvailable(
        const content::Entitlement& entitlement) const {
    // An empty result means that an update may start; otherwise the result holds the first reason
    // against it. The checks run from the entitlement through the install record and the disk to
    // the queue, and the catalog version is compared last, so NoUpdateAvailable means that nothing
    // else stood in the way.
    const OfferId& offerId = entitlement.catalogIds.offerId;
    const SoftwareId& softwareId = entitlement.catalogIds.softwareId;
    // The trigger is left empty because no request is known at this point.
    const auto refuse = [&](PrepareErrorCode code, std::string detail) {
        return vel::Option<PrepareFlowError>(
                PrepareFlowError{offerId.get(), entitlement.catalogIds.slug.get(), "", code, std::move(detail)});
    };
    const auto& account = entitlement.ostrelEntitlement;
    if (!entitlement.isActive()) {
        // A disabled entitlement counts as an expired subscription if its reason code says so;
        // other inactive ones get the general code.
        const bool expired = account.status == 3 && account.statusReasonCode == "SUBSCRIPTION_EXPIRED";
        return refuse(expired ? PrepareErrorCode::SubscriptionExpired : PrepareErrorCode::InactiveEntitlement,
                      fmt::format("inactive entitlement, status [{}]", statusName(account.status)));
    }
    if (softwareId.get().empty()) {
        return refuse(PrepareErrorCode::EmptySoftwareId,
                      fmt::format("The softwareId is empty for offerId [{}]", offerId.get()));
    }
    // A missing store is treated like missing software, so the code below can rely on record.
    const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    if (!record) return refuse(PrepareErrorCode::MissingInstall, "install info not found");
    if (entitlement.isExternallyManaged()) return refuse(PrepareErrorCode::ExternallyManaged, "externally managed");

    const auto& state = record->detailedState;
    const std::string statusText = content::getString(state.installStatus);
    switch (state.installStatus) {
    // The record alone is enough to refuse here. The queue is asked again further down, because a
    // job may exist while the record still says Installed.
    case ContentInstallStatus::Queued:
    case ContentInstallStatus::Active:
    case ContentInstallStatus::Paused:
        return refuse(inQueueCode(state.modifyType),
                      fmt::format("offer is already in queue for [{}], installStatus=[{}]",
                                  content::getString(state.modifyType), statusText));
    case ContentInstallStatus::Canceling: return refuse(PrepareErrorCode::CancelInProgress, "offer is cancelling");
    case ContentInstallStatus::Installed: break;
    // Statuses not named above, such as Uninstalling, end here; Installed alone goes on to the
    // remaining checks.
    default:
        return refuse(PrepareErrorCode::MissingInstall,
                      fmt::format("offer is not installed or uninstalling, status [{}]", statusText));
    }

    // Separate from the test at the top: an entitlement that is still active can carry this reason
    // too.
    if (account.subscriptionStatusReason == 1)
        return refuse(PrepareErrorCode::SubscriptionExpired, "expired subscription");
    // The check through the entitlement may fail although the files are there. The folder on
    // record is then tried with the check stored beside it, and a hit there lets the update go on
    // with a warning.
    if (!content::getInstallCheck(entitlement).exists()) {
        bool inFolder = false;
        if (!record->baseInstallPath.empty() && record->installCheck.valid()) {
            const auto found = record->installCheck.existsInBase(record->baseInstallPath);
            if (found.isError()) {
                // An error while looking counts as not found, so the update is refused with
                // MissingInstall.
                VEL_LOG(WARN, "{}", found.peekErrorUnchecked());
            } else if (found.peekUnchecked()) {
                VEL_LOG(WARN,
                        "Failed to find 'install check file' based on registry, however it does exist in the install "
                        "folder=[{}]",
                        record->baseInstallPath);
                inFolder = true;
            }
        }
        if (!inFolder) return refuse(PrepareErrorCode::MissingInstall, "install check file not found");
    }
    // Asks two sources, the offers known to be running and the process log, and either one blocks
    // the update.
    if (mRunningGames.count(offerId) != 0 || isGameProcessRunning(offerId)) {
        return refuse(PrepareErrorCode::GameIsRunning, "game is running");
    }
    if (const auto job = mInstallQueue.findJobByOfferId(offerId)) {
        return refuse(inQueueCode(job->modifyType),
                      fmt::format("already in install queue by offerId, installStatus=[{}]", statusText));
    }
    // Another offer can map to the same software, so a search by offer alone could miss a job for
    // these files.
    if (const auto job = mInstallQueue.findJobBySoftwareId(softwareId)) {
        return refuse(inQueueCode(job->modifyType),
                      fmt::format("already in install queue by softwareId [{}], installStatus=[{}]", softwareId.get(),
                                  statusText));
    }
    // Without a catalog entry the build keeps its default values, and the comparison rests on the
    // entitlement and the record.
    content::CatalogDefinition::BuildMetaData build;
    if (mCatalogStore) {
        const auto entry = mCatalogStore->getEntry(offerId);
        if (entry) build = catalog::getLiveBuild(entry.value());
    }
    if (content::isUpdateAvailable(entitlement, *record, build)) return vel::Option<PrepareFlowError>();
    return refuse(PrepareErrorCode::NoUpdateAvailable, "nothing eligible for an update");
}

// Looks up the running game log by install folder. Add-on content gives false, as does a game
// whose entitlement, record or folder can't be found.
bool ContentInstallComponent::Impl::isGameProcessRunning(const OfferId& offerId) const {
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerId, true);
    if (!entitlement || !entitlement->catalogDef.isBaseGame || !mInstallStore) return false;
    const auto record = mInstallStore->getInfo(entitlement->catalogIds.softwareId);
    if (!record) return false;
    const auto location = record->getInstallLocation();
    if (location.isError()) return false;
    return !mRunningGameLog.find(location.peekUnchecked()).empty();
}

// Goes through the dependencies of an offer and picks at most one action for each: install if it
// is not installed, update if validation has no objection, or repair if the mode asks for it.
void ContentInstallComponent::Impl::reconcileDependencies(const OfferId& offerId, RepairDependencies mode) {
    InstallContentRequest queried;
    queried.offerIds = {offerId};
    for (const auto& dependency : collectMissingDependencies(queried, true)) {
        const OfferId& dependencyOffer = dependency->catalogIds.offerId;
        const SoftwareId& softwareId = dependency->catalogIds.softwareId;
        // A job already in the queue will deal with the dependency, so no second request is made.
        if (findJobBySoftwareId(softwareId)) continue;
        const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
        auto owner = ownership::PlatformType::Null;
        // The owner is worked out just when the folder on record also resolves; otherwise it stays
        // Null.
        if (record && !record->baseInstallPath.empty() && record->getInstallLocation().isOk()) {
            owner = ownership::detectInstallOwner(record->baseInstallPath);
        }
        // Read per offer with false as default. When set, the update branch is skipped, so the
        // dependency is treated as current.
        const bool upToDate = vel::services::config::readQaSetting<bool>(
                fmt::format("qa.{}.OverrideUpToDateStatus", dependencyOffer.get()), false);
        ownership::RequestData requestData;
        requestData.requestOwner = owner;
        requestData.requestSource = ownership::RequestSource::Client;

        if (!record || !content::isInstalled(*record)) {
            VEL_LOG(DEBUG, "Missing dependency with offerId[{}] for queried offer[{}]", dependencyOffer.get(),
                    offerId.get());
            InstallContentRequest install;
            install.offerIds = {dependencyOffer};
            install.trigger = kDependencyTrigger;
            install.requestData = requestData;
            // Calls the handler directly, so the dependency takes the same path as an install
            // requested by message.
            handleMessage(messages::InstallContentRequestMsg{install});
            continue;
        }
        // An objection need not mean a fault: NoUpdateAvailable also lands here and leads on to
        // the repair step.
        const auto objection = validateUpdateAvailable(*dependency);
        if (!objection && !upToDate) {
            VEL_LOG(DEBUG, "Update available for dependency with offerId[{}] for queried offer[{}]",
                    dependencyOffer.get(), offerId.get());
            UpdateContentRequest update;
            update.offerIds = {dependencyOffer};
            update.trigger = kDependencyTrigger;
            update.requestData = requestData;
            handleMessage(messages::UpdateContentRequestMsg{update});
            continue;
        }
        // With InstallOrUpdate, a dependency that is installed and has no update to run is left
        // alone.
        if (mode != RepairDependencies::Repair) continue;
        VEL_LOG(DEBUG, "Repairing dependency offerId[{}] for queried offer[{}]", dependencyOffer.get(), offerId.get());
        vel::domain::model::RepairContentRequest repair;
        repair.offerId = dependencyOffer;
        repair.trigger = kDependencyTrigger;
        repair.requestData = requestData;
        // Index 0 selects the repair alternative of the variant.
        handleRepairOrChangeLanguage(RepairOrChangeLanguage(std::in_place_index<0>, repair));
    }
}

// Update requests.

void ContentInstallComponent::Impl::rejectUpdate(const OfferId& offerId, const UpdateContentRequest& request,
                                                 PrepareErrorCode code, const std::string& telemetryText,
                                                 const std::string& detail) {
    // Telemetry and listeners each get their own text. The telemetry goes out for automatic
    // requests as well, while the second call filters those by trigger.
    sendTelemetryOnRequestError(InstallQueueRequest(request), code, telemetryText);
    onPrepareFlowError({offerId.get(), request.slug.get(), request.trigger, code, detail});
}

// Queues the update of one offer and its add-ons. Whatever can't be settled with the catalog at
// hand waits for refreshed entries and is finished by unpendUpdate. If neither the base nor an
// add-on could be queued, the install record decides how the failure is reported.
void ContentInstallComponent::Impl::handleMessage(const messages::UpdateContentRequestMsg& message) {
    const UpdateContentRequest& request = message.data;
    sendTelemetryOnUpdateRequested(request);
    if (request.offerIds.empty()) {
        const std::string text = "update content request must specify offer id";
        rejectUpdate(OfferId(), request, PrepareErrorCode::InvalidRequest, text, text);
        return;
    }
    // The first offer is the one to update; the others name the add-ons to go with it. The list is
    // known not to be empty here, so front() and begin() + 1 are valid.
    OfferId offerId = request.offerIds.front();
    const std::unordered_set<OfferId> furtherOffers(request.offerIds.begin() + 1, request.offerIds.end());
    VEL_LOG(INFO, "[Content] Handling UpdateContentRequest for offerId=[{}]", offerId.get());

    // A newer offer that suppresses the requested one is updated in its place.
    CatalogEntryMap candidates;
    catalog::CatalogEntryOpt chosen;
    if (mCatalogStore) {
        candidates = mCatalogStore->findEntries((catalog::suppresses(offerId) || catalog::isOfferId(offerId)) &&
                                                catalog::hasSoftwareId());
        // Takes the first candidate with an installable entitlement, in the order of the map. With
        // none, chosen stays empty and the request goes on with the offer it named.
        for (const auto& [candidate, entry] : candidates) {
            if (entitlementHelpers::findInstallable(mEntitlementStore, candidate, true)) {
                chosen = entry;
                break;
            }
        }
    }
    const bool hasChosen = chosen.hasValue();
    if (hasChosen && chosen.value().catalogIds.offerId != offerId) {
        VEL_LOG(INFO, "A better offerId was found for update, changing from=[{}] to=[{}]", offerId.get(),
                chosen.value().catalogIds.offerId.get());
        offerId = chosen.value().catalogIds.offerId;
    }

    SoftwareId softwareId;
    // Stays empty when the folder's volume can't be found; the job is queued all the same.
    std::optional<VolumeInfo> volume;
    if (hasChosen && !chosen.value().catalogIds.softwareId.get().empty()) {
        softwareId = chosen.value().catalogIds.softwareId;
        auto found = getInstallFolderVolumeInfo(softwareId);
        if (found.isOk()) volume = found.unwrapUnchecked();
    }
    const auto record = softwareId.get().empty() || !mInstallStore ? nullptr : mInstallStore->getInfo(softwareId);
    // True if the installed version is provably behind the catalog and the software is not managed
    // by another store. Reading chosen.value() is valid because a record needs a software id, and
    // that is taken from chosen alone.
    const bool activate = record && content::isInstalled(*record) && !record->isOwnedBySteamOrXbox() &&
                          isLower(record->installedVersion, catalog::getLiveBuild(chosen.value()).version);

    const auto results = mInstallQueue.queueUpdate(request, {offerId}, mCatalogStore, volume, activate);
    bool baseFailed = false;
    if (results.empty() || results.front().isError()) {
        // Without software information there is no record to explain the refusal, so it is
        // reported as already queued and the add-ons are not tried.
        if (!hasChosen || softwareId.get().empty() || !mCatalogStore) {
            reconcileContentStoreAndQueue();
            sendTelemetryOnUpdateRequestWarning(request, PrepareErrorCode::AlreadyInQueue,
                                                "already in queue (no software info)");
            return;
        }
        // The failure is just noted, since the add-ons may still have updates to queue.
        baseFailed = true;
    }

    std::vector<OfferId> waits;
    // The catalog did not show a newer version, so the entries of the candidates are refreshed
    // before unpendUpdate judges the job.
    if (!activate) {
        for (const auto& [candidate, entry] : candidates) waits.push_back(candidate);
    }
    const bool dlcQueued = queueDlcUpdates(request, offerId, furtherOffers, chosen, candidates, volume, waits);
    // One queued job, base or add-on, is enough for the request to go on. With nothing to wait
    // for, the work is done.
    if (!baseFailed || dlcQueued) {
        if (waits.empty()) return;
        // The countdown is shared by the waits, so the update is finished once, after the last of
        // them.
        auto pending = std::make_shared<UpdatePendInfo>(UpdatePendInfo{waits.size(), offerId, request});
        // The waits run on this queue from the CatalogEntriesUpdate handler, and die with the table.
        for (const auto& wait : waits) {
            attachCatalogWait(wait, [this, pending](const catalog::CatalogEntryOpt&) {
                // With three offers the count goes from 3 to 2 to 1, and the third call finds 1
                // and finishes the update. The last call does not lower the count.
                if (pending->remainingWaits < 2) {
                    unpendUpdate(pending->offerId, pending->request);
                } else {
                    --pending->remainingWaits;
                }
            });
        }
        // Sent after the waits are attached, so that an answer finds them in the table.
        broadcast(messages::CatalogRequestRefresh{waits});
        return;
    }

    // Nothing was queued and nothing is known about the software, so the fault is reported as
    // internal.
    if (!record) {
        onPrepareFlowError({offerId.get(), request.slug.get(), request.trigger, PrepareErrorCode::InternalError,
                            "install store software missing"});
        sendTelemetryOnControlError(ControlProblem::InvalidState, "install store did not have software", softwareId);
        return;
    }
    reconcileContentStoreAndQueue();
    switch (record->detailedState.installStatus) {
    case ContentInstallStatus::Queued:
    case ContentInstallStatus::Active:
    case ContentInstallStatus::Paused: {
        const auto modifyType = record->detailedState.modifyType;
        // A change of language counts as the same kind of job here, unlike in inQueueCode, which
        // accepts Update alone.
        const bool same = modifyType == ModifyType::Update || modifyType == ModifyType::ChangeLanguage;
        sendTelemetryOnUpdateRequestWarning(
                request, same ? PrepareErrorCode::AlreadyInQueueForSameModifyType : PrepareErrorCode::AlreadyInQueue,
                "already in queue");
        break;
    }
    // The queue refused the job although the record shows none in progress, so the two disagree.
    default: sendTelemetryOnControlError(ControlProblem::InvalidState, "store and queue desync", softwareId); break;
    }
}

// Chooses the add-ons to update. Offers named in the request come first and override
// skipDlcDiscovery; otherwise add-ons are searched for, and just when the chosen offer is a base
// game. Returns whether at least one job was added.
bool ContentInstallComponent::Impl::queueDlcUpdates(const UpdateContentRequest& request, const OfferId& offerId,
                                                    const std::unordered_set<OfferId>& furtherOffers,
                                                    const catalog::CatalogEntryOpt& chosen,
                                                    const CatalogEntryMap& candidates,
                                                    const std::optional<VolumeInfo>& volume,
                                                    std::vector<OfferId>& waits) {
    CatalogEntryMap dlc;
    if (!furtherOffers.empty()) {
        if (mCatalogStore)
            dlc = mCatalogStore->findEntries(catalog::hasOfferIds(furtherOffers) && catalog::hasSoftwareId());
    } else if (request.skipDlcDiscovery) {
        return false;
    } else if (chosen.hasValue() && chosen.value().catalogDef.isBaseGame) {
        // Searches with the whole candidate map, so add-ons listed under the requested offer or
        // under one that suppresses it are found.
        dlc = findDlcOf(candidates);
    }
    return queueDlcUpdateJobs(dlc, request, offerId, volume, waits);
}

// Sorts the add-ons into those to queue now and those to look at again after a catalog refresh.
// The latter are appended to waits, which the caller turns into callbacks.
bool ContentInstallComponent::Impl::queueDlcUpdateJobs(const CatalogEntryMap& dlc, const UpdateContentRequest& request,
                                                       const OfferId& offerId, const std::optional<VolumeInfo>& volume,
                                                       std::vector<OfferId>& waits) {
    std::vector<OfferId> updates;
    for (const auto& [dlcOffer, entry] : dlc) {
        if (!entitlementHelpers::findInstallable(mEntitlementStore, dlcOffer, true)) {
            waits.push_back(dlcOffer);
            continue;
        }
        // Content with a job in the queue is neither queued again nor waited for.
        if (mInstallQueue.findJobBySoftwareId(entry.catalogIds.softwareId)) continue;
        const auto record = mInstallStore ? mInstallStore->getInfo(entry.catalogIds.softwareId) : nullptr;
        // A version that does not look lower may just mean an old catalog entry, so the offer
        // waits for a fresh one instead of being dropped.
        if (!record || !isLower(record->installedVersion, catalog::getLiveBuild(entry).version)) {
            waits.push_back(dlcOffer);
            continue;
        }
        // Known but not installed content is passed over, because an update must not install it.
        if (content::isInstalled(*record)) updates.push_back(dlcOffer);
    }
    if (updates.empty()) return false;
    const auto results = mInstallQueue.queueUpdate(request, updates, mCatalogStore, volume, true);
    const size_t failed = countErrors(results);
    if (failed != 0) {
        sendTelemetryOnControlWarning(ControlProblem::AddJobFailed,
                                      fmt::format("failed to add {}/{} jobs in update errors=[{}]", failed,
                                                  updates.size(), queueErrorsToJson(results).dump()),
                                      offerId);
    }
    // True as soon as one job got in: 1 failure out of 3 gives true, 3 out of 3 gives false.
    return failed < updates.size();
}

// Finds the add-ons that belong to the given games, by base game slug or by master title id
// depending on the title's configuration. No catalog or no games gives an empty map.
ContentInstallComponent::Impl::CatalogEntryMap ContentInstallComponent::Impl::findDlcOf(
        const CatalogEntryMap& baseEntries) const {
    if (!mCatalogStore || baseEntries.empty()) return {};
    std::unordered_set<vel::domain::model::MasterTitleId> masterTitleIds;
    std::unordered_set<vel::domain::model::Slug> slugs;
    std::vector<std::string> titleList;
    for (const auto& [offer, entry] : baseEntries) {
        for (const auto& id : entry.catalogIds.masterTitleIds) {
            // The ids are kept twice: typed for the predicate and as plain strings for the
            // configuration lookup.
            masterTitleIds.insert(vel::domain::model::MasterTitleId(id));
            titleList.push_back(id);
        }
        if (!entry.catalogIds.baseGameSlug.get().empty()) slugs.insert(entry.catalogIds.baseGameSlug);
    }
    catalog::CatalogPredicate family;
    if (vel::config::titleConfig::isSlugBasedParent(titleList)) {
        // The form for one slug is used when there is exactly one entry with a slug; two entries,
        // even with the same slug, use the set form.
        family = baseEntries.size() == 1 && slugs.size() == 1 ? catalog::hasBaseGameSlug(*slugs.begin())
                                                              : catalog::hasBaseGameSlugs(slugs);
    } else {
        family = catalog::hasMasterTitleIds(masterTitleIds);
    }
    // Entries without a software id are left out, since the callers look up records and jobs by
    // it.
    return mCatalogStore->findEntries(catalog::isDLC() && catalog::hasSoftwareId() && family);
}

// The table holds one callable per offer, so a further wait is joined to the one present instead
// of replacing it.
void ContentInstallComponent::Impl::attachCatalogWait(const OfferId& offerId, CatalogWait wait) {
    const auto found = mCatalogWaits.find(offerId);
    if (found == mCatalogWaits.end()) {
        mCatalogWaits.emplace(offerId, std::move(wait));
        return;
    }
    // Both callables are moved into the new one before the slot is overwritten. They run in the
    // order they were attached, with the same entry.
    CatalogWait chained = [first = std::move(found->second),
                           second = std::move(wait)](const catalog::CatalogEntryOpt& entry) {
        first(entry);
        second(entry);
    };
    found->second = std::move(chained);
}

// Each wait leaves the table before it runs, so it runs at most once and a wait it attaches
// stays for a later listing of its offer. Without a catalog store the waits stay.
void ContentInstallComponent::Impl::handleMessage(const messages::CatalogEntriesUpdate& message) {
    if (!mCatalogStore) {
        VEL_LOG(DEBUG, "Catalog entries announced before the catalog store; [{}] waits kept", mCatalogWaits.size());
        return;
    }
    for (const auto& offerId : message.offerIds) {
        const auto found = mCatalogWaits.find(offerId);
        if (found == mCatalogWaits.end()) continue;
        // Erasing invalidates found, so the callable has to be taken out first.
        CatalogWait wait = std::move(found->second);
        mCatalogWaits.erase(found);
        // The offer was announced but may still be absent from the store; a wait must be ready for
        // an empty entry.
        auto entry = mCatalogStore->getEntry(offerId);
        (void)entry.hasValue();  // a wait may ignore the entry
        wait(entry);
    }
}

// Parks the update until the offer is next announced in the catalog and asks for the entitlements
// to be loaded again. The wait is attached first so that the answer can't come before it, and the
// lambda copies its data because it outlives this call.
void ContentInstallComponent::Impl::requestEntitlementRefreshForUpdate(const OfferId& offerId,
                                                                       const UpdateContentRequest& request) {
    VEL_LOG(INFO, "Entitlement not found for update request offerId=[{}], requesting entitlement refresh",
            offerId.get());
    attachCatalogWait(offerId, [this, offerId, request](const catalog::CatalogEntryOpt&) {
        handleEntitlementRefreshResult(offerId, request);
    });
    broadcast(messages::ReloadEntitlements{content::EntitlementLoadTrigger::PendingInstall, true, {}});
}

// Second look after the refresh. If the entitlement is there, the update starts over in
// unpendUpdate; if not, its job and the dependents are removed and the request is refused.
void ContentInstallComponent::Impl::handleEntitlementRefreshResult(const OfferId& offerId,
                                                                   const UpdateContentRequest& request) {
    if (entitlementHelpers::findInstallable(mEntitlementStore, offerId, true)) {
        VEL_LOG(INFO, "Entitlement found after refresh for offerId=[{}], continuing with update", offerId.get());
        unpendUpdate(offerId, request);
        return;
    }
    const auto job = mInstallQueue.findJobByOfferId(offerId);
    (void)mInstallQueue.removeJobAndDependents(job ? job->id : InstallQueue::Uuid());
    const std::string text = "no active entitlement after refresh";
    rejectUpdate(offerId, request, PrepareErrorCode::EntitlementNotFound, text, text);
}

// Settles an update once the catalog has been refreshed. The refusals come first: no catalog
// entry, no software id, no files on disk. Then the base game and its add-ons are compared with
// the live versions, and the job is dropped, resumed or left to wait its turn.
void ContentInstallComponent::Impl::unpendUpdate(const OfferId& offerId, const UpdateContentRequest& request) {
    const auto job = mInstallQueue.findJobByOfferId(offerId);
    // With no job the id is a default one, so the removal calls below can be made without testing
    // for a job each time.
    const InstallQueue::Uuid jobId = job ? job->id : InstallQueue::Uuid();
    const bool pending = job && job->status == JobStatus::Pending;
    const auto removeWithDependents = [&] { (void)mInstallQueue.removeJobAndDependents(jobId); };
    const auto refuse = [&](PrepareErrorCode code, const std::string& telemetryText, const std::string& detail) {
        rejectUpdate(offerId, request, code, telemetryText, detail);
    };

    auto found = mCatalogStore ? mCatalogStore->getEntry(offerId) : catalog::CatalogEntryOpt();
    if (!found) {
        removeWithDependents();
        refuse(PrepareErrorCode::NetworkError, "could not get catalog definition", "could not get catalog definition");
        return;
    }
    // Copied, so the code below does not depend on the lookup result.
    const catalog::CatalogEntry entry = found.value();
    const SoftwareId softwareId = entry.catalogIds.softwareId;
    if (softwareId.get().empty()) {
        removeWithDependents();
        refuse(PrepareErrorCode::EmptySoftwareId, "could not get software", "could not get software");
        return;
    }
    const auto installCheck = content::getInstallCheck(entry);
    const bool onDisk = installCheck.exists();
    auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    // Software without a record gets one here, even if the request is then refused for missing
    // files. It starts as Queued or NotInstalled depending on the install check.
    if (!record && mInstallStore) {
        auto made = std::make_shared<content::ContentInstallInfo>();
        made->offerId = offerId;
        made->softwareId = softwareId;
        made->dependentSoftwares = entitlementHelpers::getDependentSoftwareIds(entry);
        auto folder = installCheck.resolveKey();
        if (folder.isOk()) made->baseInstallPath = folder.unwrapUnchecked();
        made->detailedState.installStatus = onDisk ? ContentInstallStatus::Queued : ContentInstallStatus::NotInstalled;
        made->detailedState.modifyType = ModifyType::Update;
        mInstallStore->updateInfo(softwareId, made);
        // Notes that this record was changed here.
        mModifiedSoftwareIds.insert(softwareId);
        record = made;
    }
    if (!onDisk) {
        // A job in another state than Pending is left alone, while the request is refused in
        // either case.
        if (pending) removeWithDependents();
        refuse(PrepareErrorCode::MissingInstall, "software not installed", "software not installed");
        return;
    }
    const bool external = record && record->isOwnedBySteamOrXbox();
    // Tested after the disk so that no refresh is requested for software that isn't there. The
    // update comes back here through handleEntitlementRefreshResult.
    if (!entitlementHelpers::findInstallable(mEntitlementStore, offerId, true)) {
        requestEntitlementRefreshForUpdate(offerId, request);
        return;
    }
    const bool baseGame = entry.catalogDef.isBaseGame;
    const bool baseDone =
            baseGame &&
            (external || (record && record->installedVersion == versionText(catalog::getLiveBuild(entry).version)));
    VEL_LOG(DEBUG, "Parent update install state external=[{}] removeJob=[{}]", external, baseDone);

    std::vector<OfferId> dlcUpdates;
    bool dlcQueued = false;
    if (baseGame) {
        for (const auto& [dlcOffer, dlc] : findDlcOf({{offerId, entry}})) {
            const bool queued = mInstallQueue.findJobByOfferId(dlcOffer).has_value();
            // An add-on already in the queue counts as remaining work and keeps the request from
            // being refused below.
            dlcQueued |= queued;
            if (queued || !entitlementHelpers::findInstallable(mEntitlementStore, dlcOffer, true)) continue;
            const auto dlcRecord = mInstallStore ? mInstallStore->getInfo(dlc.catalogIds.softwareId) : nullptr;
            if (!dlcRecord || !content::isInstalled(*dlcRecord)) continue;
            // A differing version is enough here, whereas queueDlcUpdateJobs requires a lower one.
            if (dlcRecord->installedVersion != versionText(catalog::getLiveBuild(dlc).version)) {
                dlcUpdates.push_back(dlcOffer);
            }
        }
    }

    // Neither the base game nor an add-on has work left, so the job goes with its dependents and
    // the reason is reported.
    if (baseDone && !dlcQueued && dlcUpdates.empty()) {
        removeWithDependents();
        if (external) {
            refuse(PrepareErrorCode::ExternallyManaged, "externally managed installation", "externally managed");
        } else {
            refuse(PrepareErrorCode::NoUpdateAvailable,
                   fmt::format("No update found installed=[{}]", record ? record->installedVersion : std::string()),
                   "no update available");
        }
        return;
    }
    // The base game is current but add-ons remain, so its job is removed alone; taking the
    // dependents with it could drop the add-on jobs too.
    if (baseDone) {
        (void)mInstallQueue.removeJob(jobId, false);
    } else if (pending) {
        // With another job active, this one is put back to not started so that it waits its turn;
        // on an idle queue it resumes at once.
        if (mInstallQueue.getActiveJob()) {
            (void)mInstallQueue.setJobNotStarted(jobId);
        } else {
            (void)mInstallQueue.resumeJob(jobId);
        }
    }
    if (dlcUpdates.empty()) return;
    std::optional<VolumeInfo> volume;
    // The add-ons are queued with the volume of the base game's folder, or with none if that can't
    // be found.
    auto volumeFound = getInstallFolderVolumeInfo(softwareId);
    if (volumeFound.isOk()) volume = volumeFound.unwrapUnchecked();
    const auto results = mInstallQueue.queueUpdate(request, dlcUpdates, mCatalogStore, volume, true);
    const size_t failed = countErrors(results);
    if (failed != 0) {
        sendTelemetryOnControlWarning(ControlProblem::AddJobFailed,
                                      fmt::format("failed to add {}/{} dlc jobs in update pend errors=[{}]", failed,
                                                  results.size(), queueErrorsToJson(results).dump()),
                                      offerId);
    }
    // Reached just when add-on updates were handed to the queue. This mode installs or updates
    // dependencies but repairs none.
    reconcileDependencies(offerId, RepairDependencies::InstallOrUpdate);
}

// Automatic updates.

// The check runs before the next periodic entitlement refresh, which schedules a new one.
void ContentInstallComponent::Impl::scheduleAutoUpdateCheck() {
    // Turning updates off also drops a check that was already scheduled.
    if (!isAutomaticUpdateEnabled()) {
        mAutoUpdateTimer.reset();
        return;
    }
    const auto* store = config();
    // The default is 180 seconds, with or without a configuration store.
    int32_t delay = store != nullptr ? store->get<int32_t>("app.automaticContentUpdateDelayInSeconds", 180) : 180;
    if (store != nullptr && store->hasKey("app.entitlementRefreshPeriodInSeconds")) {
        const int32_t period = store->get<int32_t>("app.entitlementRefreshPeriodInSeconds", 0);
        // A delay that reaches the period would let the refresh replace the timer before it fires.
        // With a period of 100 the default 180 becomes 95, with 7 it becomes 2, and below 7 it
        // becomes 1, which keeps the result positive.
        if (delay >= period) {
            delay = period < 7 ? 1 : period - 5;
            VEL_LOG(WARN,
                    "Auto-update delay time must be less than the entitlement refresh period: adjusting to [{}] secs",
                    delay);
        }
    }
    VEL_LOG(INFO, "Schedule auto-update check in [{}] secs", delay);
    mAutoUpdateTimer.reset();
    // The guard ties the callback to mLifetime, since it uses this. The delay is widened to 64
    // bits before the multiplication, because in 32 bits anything above 2147483 seconds would
    // overflow.
    mAutoUpdateTimer = mWorkQueue.createTimer(
            vel::foundation::WrappedTask<void()>(
                    mLifetime.guardedCall([this] { checkAutoUpdates(); }),
                    vel::foundation::SourceLocation{"", "scheduleAutoUpdateCheck", __LINE__}),
            vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(int64_t{delay} * 1000));
}

// The firing timer is held by its task while it runs, so dropping it here is safe.
void ContentInstallComponent::Impl::checkAutoUpdates() {
    mAutoUpdateTimer.reset();
    // Asked again because the setting may have changed since the timer was started.
    if (!isAutomaticUpdateEnabled()) return;
    VEL_LOG(INFO, "Auto-update checking all titles");
    // The list is complete before the first update is triggered, so the changes that triggering
    // makes don't disturb the search.
    for (const auto& offerId : offersWithUpdates()) triggerAutoUpdate({offerId, 0});
}

// The entitlements are copied out first: the checks look the store up again.
std::vector<ContentInstallComponent::Impl::OfferId> ContentInstallComponent::Impl::offersWithUpdates() const {
    // A set, so a game with an update of its own and two add-ons with updates gives one request,
    // not three. The order of the result is unspecified.
    std::unordered_set<OfferId> offers;
    const auto all = entitlementHelpers::findAll(mEntitlementStore, [](const content::Entitlement&) { return true; });
    for (const auto& entitlement : all) {
        if (!entitlement || !entitlement->isActive() || !entitlementHelpers::isInternallyInstallable(*entitlement)) {
            continue;
        }
        const auto objection = validateUpdateAvailable(*entitlement);
        if (objection) {
            VEL_LOG(DEBUG, "Skip update check, offerId=[{}] softwareId=[{}], reason=[{}]",
                    entitlement->catalogIds.offerId.get(), entitlement->catalogIds.softwareId.get(),
                    objection.value().errorDetail);
            continue;
        }
        if (entitlement->catalogDef.isBaseGame) {
            offers.insert(entitlement->catalogIds.offerId);
        } else {
            // An add-on is updated through its parents: their request searches for add-ons and
            // picks this one up.
            offers.insert(entitlement->parentEntitlements.begin(), entitlement->parentEntitlements.end());
        }
    }
    return std::vector<OfferId>(offers.begin(), offers.end());
}

// Checks a single offer and cancels the scheduled check of all titles. An offer that is refused is
// just logged; no error reaches listeners.
void ContentInstallComponent::Impl::checkAutoUpdate(const content::OfferKey& offerKey) {
    mAutoUpdateTimer.reset();
    if (!isAutomaticUpdateEnabled()) return;
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, offerKey.offerId, true);
    if (!entitlement) {
        VEL_LOG(WARN, "Content update check, skip for offerId=[{}] externalType=[{}], reason: Entitlement not found",
                offerKey.offerId.get(), content::toString(static_cast<content::ExternalType>(offerKey.externalType)));
        return;
    }
    const auto objection = validateUpdateAvailable(*entitlement);
    if (objection) {
        VEL_LOG(WARN, "Content update check, skip for softwareId=[{}] offerId=[{}], reason=[{}]",
                entitlement->catalogIds.softwareId.get(), offerKey.offerId.get(), objection.value().errorDetail);
        return;
    }
    VEL_LOG(INFO, "Content update check, softwareId=[{}] offerId=[{}]", entitlement->catalogIds.softwareId.get(),
            offerKey.offerId.get());
    triggerAutoUpdate(offerKey);
}

// Builds an ordinary update request, so the offer may still be exchanged for one that suppresses
// it, and add-ons are included. The trigger text makes onPrepareFlowError keep failures to the
// log.
void ContentInstallComponent::Impl::triggerAutoUpdate(const content::OfferKey& offerKey) {
    VEL_LOG(INFO, "Auto-update initiating update for offerId=[{}]", offerKey.offerId.get());
    UpdateContentRequest request;
    request.offerIds = {offerKey.offerId};
    request.autoUpdate = true;
    request.requestData.requestOwner = ownership::PlatformType::Quarn;
    request.requestData.requestSource = ownership::RequestSource::Client;
    request.trigger = kAutomaticTrigger;
    handleMessage(messages::UpdateContentRequestMsg{request});
}

// Stores the new settings and applies them to the running component, so that no restart is needed.
void ContentInstallComponent::Impl::handleMessage(const messages::InstallConfigUpdated& message) {
    VEL_LOG(DEBUG,
            "automaticContentUpdates=[{}], continuedContentInstalls=[{}], throttleBandwidthKbps=[{}], "
            "pauseDownloadsWhenInGame=[{}]",
            message.automaticContentUpdates, message.continuedContentInstalls, message.throttleBandwidthKbps,
            message.pauseDownloadsWhenInGame);
    // Without a configuration store the first three values are not saved, but the steps after this
    // block still run.
    if (auto* store = config()) {
        store->set("user.automaticContentUpdates", message.automaticContentUpdates, vel::config::ConfigScope::App);
        store->set("user.continuedContentInstalls", message.continuedContentInstalls, vel::config::ConfigScope::App);
        store->set("user.throttle.bandwidthKbps", message.throttleBandwidthKbps, vel::config::ConfigScope::App);
    }
    vel::config::titleConfig::setPauseDownloadsWhenInGame(message.pauseDownloadsWhenInGame);
    mProgressThrottle.resetRate();
    // Reaches the modify flow directly, in addition to the saved value.
    mModifyContentFlow.setThrottleBandwidthKbps(message.throttleBandwidthKbps);
    // Last, so that the saved setting for automatic updates is in place when the timer is set up
    // again or dropped.
    scheduleAutoUpdateCheck();
}

}  // namespace vel::components::contentInstall
