/*
 * Keeps install records and the install queue in step with software that appears or disappears
 * outside the normal install flow. Uninstall notices are first mapped from offer to software
 * through the catalog, waiting for the entry if it is not there yet, and then update the record
 * and drop the jobs concerned. Detected game folders are verified and registered so that their
 * install check resolves, after which the record is reconciled. Interrupted installations found at
 * start are put into the queue once.
 */
#include <vel/components/contentInstall/AmbrelInitiatedInstallations.h>
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/InstallLocation.h>

#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/MacUtilsImpl.h>
#include <vel/platform/plist/Plist.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::messages::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::InstallContentRequest;
using vel::domain::model::content::ContentInstallStatus;

// The CFBundleIdentifier of the folder's Contents/Info.plist; empty when it has none.
std::string bundleIdentifierOf(const std::string& folder) {
    // A file that can't be opened gives an empty identifier, as do the failures below, so the
    // caller has one case to handle.
    std::ifstream file(folder + "/Contents/Info.plist", std::ios::binary);
    if (!file) return {};
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto plist = vel::platform::plist::parse(bytes);
    // The pointer is null both when parsing fails and when the root of the plist is not a
    // dictionary.
    const auto* dictionary = plist ? plist->get<vel::platform::plist::Dictionary>() : nullptr;
    if (dictionary == nullptr) return {};
    const auto entry = dictionary->find("CFBundleIdentifier");
    if (entry == dictionary->end()) return {};
    // A value of another type gives null, which is returned as an empty string.
    const std::string* identifier = entry->second.get<std::string>();
    return identifier != nullptr ? *identifier : std::string();
}

}  // namespace

void ContentInstallComponent::Impl::nonDipInstallDetected(const SoftwareId& softwareId) {
    VEL_LOG(INFO, "Notified of non-DiP installation detected for software [{}].", softwareId.get());
    reconcileContentInstallInfo(softwareId);
}

// Decides from the install check whether software is gone, and cleans the queue if so.
void ContentInstallComponent::Impl::checkForUninstall(const SoftwareId& softwareId) {
    // A running install may not have its check file in place yet. Without this return that would
    // count as an uninstall, and the job in progress would be removed or cancelled.
    if (mModifyContentFlow.isStarted() && mModifyContentFlow.getParams().softwareId == softwareId.get()) {
        VEL_LOG(DEBUG, "Skip uninstall check for the installing software, softwareId: [{}].", softwareId.get());
        return;
    }
    VEL_LOG(INFO, "Checking for potential uninstall, softwareId: [{}].", softwareId.get());
    reconcileContentInstallInfo(softwareId);
    // Read after the reconciliation, so that the decision rests on the refreshed record. With no
    // record there is nothing to clean up.
    const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    if (record && !isInstallCheckPresent(*record)) reconcileQueueOnUninstall(softwareId);
}

// Clears finished jobs first, then removes or cancels one still in the queue, and repeats both
// steps for the child offers of the software.
void ContentInstallComponent::Impl::reconcileQueueOnUninstall(const SoftwareId& softwareId) {
    VEL_LOG(INFO, "Reconcile queue on uninstall, softwareId [{}]", softwareId.get());
    mInstallQueue.removeCompletedJob(softwareId);
    const auto softwareIdOf = [](const vel::domain::model::InstallQueueJob& job) {
        // Used for the log lines; a job without catalog data is shown with an empty id.
        return job.catalogData ? job.catalogData->softwareId.get() : std::string();
    };
    if (const auto job = mInstallQueue.findJobBySoftwareId(softwareId)) {
        VEL_LOG(INFO, "Remove/cancel job on uninstall, offerId: [{}] softwareId: [{}]", job->offerId.get(),
                softwareIdOf(*job));
        removeOrCancelInstall(*job);
    }
    // The children are known through the entitlement alone, so without one the clean-up ends with
    // the software itself.
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, true);
    if (!entitlement) return;
    // Add-on content can't stay queued once its parent is gone, so each child gets the same
    // treatment, looked up by offer.
    for (const auto& child : entitlement->childEntitlements) {
        mInstallQueue.removeCompletedJobsOfOffer(child);
        if (const auto job = mInstallQueue.findJobByOfferId(child)) {
            VEL_LOG(INFO, "Remove/cancel child job on uninstall, offerId: [{}] softwareId: [{}]", job->offerId.get(),
                    softwareIdOf(*job));
            removeOrCancelInstall(*job);
        }
    }
}

// withCatalogEntry needs a catalog store, so a missing one is reported here and the status change
// is dropped.
void ContentInstallComponent::Impl::handleMessage(const content::ContentUninstallStatus& message) {
    if (!mCatalogStore) {
        sendTelemetryOnControlError(ControlProblem::InvalidState,
                                    "catalog store not loaded to handle uninstall request", message.offerId);
        return;
    }
    // The offer and the state are captured by value because the callback may run long after the
    // message has been destroyed.
    withCatalogEntry(message.offerId, [this, offerId = message.offerId, state = message.uninstallState](
                                              const vel::domain::model::catalog::CatalogEntryOpt& entry) {
        setUninstallStatusStates(offerId, state, entry);
    });
}

// Runs the callback at once when the entry is known. Otherwise it is parked until a
// CatalogEntriesUpdate names the offer; no refresh is requested here. The caller must have checked
// mCatalogStore.
void ContentInstallComponent::Impl::withCatalogEntry(const OfferId& offerId, CatalogWait callback) {
    auto entry = mCatalogStore->getEntry(offerId);
    if (entry) {
        callback(entry);
        return;
    }
    attachCatalogWait(offerId, std::move(callback));
}

void ContentInstallComponent::Impl::setUninstallStatusStates(
        const OfferId& offerId, content::UninstallState state,
        const vel::domain::model::catalog::CatalogEntryOpt& entry) {
    // A parked callback can also get an empty entry, since an announced offer may still not be
    // found in the store.
    if (!entry) {
        sendTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed,
                                      "on uninstall status change could not obtain catalog from offerId", offerId);
        return;
    }
    const SoftwareId softwareId = entry.value().catalogIds.softwareId;
    if (softwareId.get().empty()) {
        sendTelemetryOnControlWarning(ControlProblem::GatheringInfoFailed,
                                      "on uninstall status change could not map due to empty softwareId", offerId);
        return;
    }
    // The record is marked as Uninstalling before the jobs are dropped, and no reconciliation
    // follows while the uninstall runs.
    if (state == content::UninstallState::Started) {
        updateContentInstallInfo(softwareId, ContentInstallStatus::Uninstalling, "");
        reconcileQueueOnUninstall(softwareId);
        return;
    }
    const auto record = mInstallStore ? mInstallStore->getInfo(softwareId) : nullptr;
    if (!record) {
        VEL_ASSERT_UNCONDITIONAL(Error, "installInfo");
    } else if (record->detailedState.installStatus == ContentInstallStatus::Uninstalling) {
        updateContentInstallInfo(softwareId, ContentInstallStatus::Installed, "");
    }
    reconcileContentInstallInfo(softwareId);
}

// A message that arrives this way has no IPC sender, which is what lets it pass the first test of
// the other overload.
void ContentInstallComponent::Impl::handleMessage(const content::VerifyDetectedBundles& message) {
    handleMessage(message, std::nullopt);
}

// A registered folder becomes the one its key resolves to, where reconciliation then moves the
// game's install folder: it must be a real, allowed folder that carries that very key.
vel::Result<void, std::string> ContentInstallComponent::Impl::checkDetectedBundle(
        const vel::domain::model::content::Entitlement& entitlement, const std::string& bundlePath) const {
    // The empty test must come first, because front() on an empty string is undefined.
    if (bundlePath.empty() || bundlePath.front() != '/') {
        return vel::makeError(fmt::format("Bundle path is not absolute [{}]", bundlePath));
    }
    auto allowed = checkInstallLocationAllowed(bundlePath);
    if (allowed.isError()) return vel::makeError(allowed.unwrapErrorUnchecked());
    // Trailing slashes are cut because realpath returns none: "/Games/A.app/" becomes
    // "/Games/A.app" and can match below. The size test keeps "/" itself.
    std::string folder = bundlePath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // realpath allocates its result with malloc, so it must be released with free and not delete.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return vel::makeError(fmt::format("Bundle path does not exist [{}]", bundlePath));
    // The comparison is textual, so a path with "..", "." or a doubled slash is refused as well:
    // "/Games/../Games/A.app" resolves to "/Games/A.app" and differs.
    if (folder != real.get()) return vel::makeError(fmt::format("Bundle path goes through a link [{}]", bundlePath));
    struct stat entry {};
    if (::stat(folder.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) {
        return vel::makeError(fmt::format("Bundle path is not a folder [{}]", bundlePath));
    }
    const std::string key = vel::domain::model::content::getInstallCheck(entitlement).registryKey();
    const std::string identifier = bundleIdentifierOf(folder);
    // Without the test for an empty key, a folder with no identifier would match an install check
    // with no key.
    if (key.empty() || identifier != key) {
        return vel::makeError(
                fmt::format("Bundle [{}] is [{}], not the install check's [{}]", bundlePath, identifier, key));
    }
    return vel::makeOk();
}

void ContentInstallComponent::Impl::handleMessage(const content::VerifyDetectedBundles& message,
                                                  const std::optional<vel::services::ipc::IpcSender>& sender) {
    // Registering a folder changes what a key resolves to, so messages that carry an IPC sender
    // are turned away before any lookup.
    if (sender) {
        VEL_LOG(WARN, "Detected bundles sent by an IPC client [{}] are ignored", sender->clientName);
        return;
    }
    if (!mEntitlementStore) {
        VEL_LOG(ERROR, "Could not obtain entitlement store");
        return;
    }
    if (!mInstallStore) {
        VEL_LOG(ERROR, "Could not obtain install store");
        return;
    }
    for (const auto& bundle : message.detectedBundles) {
        const SoftwareId& softwareId = bundle.softwareId;
        if (!mInstallStore->getInfo(softwareId)) continue;
        const auto entitlement = entitlementHelpers::findBySoftwareId(mEntitlementStore, softwareId);
        if (!entitlement) {
            VEL_LOG(ERROR, "Could not find entitlement for softwareId=[{}]", softwareId.get());
            continue;
        }
        if (!entitlement->catalogDef.isBaseGame) continue;
        // A key that already resolves has its folder, and registering another could change the
        // result.
        if (vel::domain::model::content::getInstallCheck(*entitlement).resolveKey().isOk()) continue;
        const auto checked = checkDetectedBundle(*entitlement, bundle.bundlePath);
        // A bundle that fails is skipped and the loop goes on, so one bad entry does not block the
        // rest.
        if (checked.isError()) {
            VEL_LOG(ERROR, "Could not verify bundle for softwareId=[{}]. {}", softwareId.get(),
                    checked.peekErrorUnchecked());
            continue;
        }
        VEL_LOG(INFO, "Detected bundle [{}]. Registering with launch services.", softwareId.get());
        const auto registered = vel::PlatformUtils::registerBundlePath(bundle.bundlePath);
        if (registered.isError()) {
            VEL_LOG(ERROR, "Could not verify bundle for softwareId=[{}]. {}", softwareId.get(),
                    registered.peekErrorUnchecked());
            continue;
        }
        VEL_LOG(INFO, "Succesfully registered softwareId=[{}] with launch services.", softwareId.get());
        // Comes after the registration, since the key did not resolve before it.
        reconcileContentInstallInfo(softwareId);
    }
}

void ContentInstallComponent::Impl::importLegacyInstallations() {
    if (!mImportLegacyPending) return;
    // Cleared before the work starts, so the import is tried once and not repeated if requests
    // fail.
    mImportLegacyPending = false;
    std::vector<InstallContentRequest> requests;
    ambrelInitiatedInstallations::addInterruptedInstallations(mEntitlementStore, mInstallStore, requests);
    for (const auto& request : requests) {
        std::optional<vel::domain::model::VolumeInfo> volume;
        auto found = getVolumeInfoForPath(request.installPath, false);
        // An unknown volume does not stop the request: it is reported as a warning and the job is
        // queued with no volume.
        if (found.isError()) {
            VEL_LOG(ERROR, "Failed to get device info for the install request. Error: [{}]",
                    found.peekErrorUnchecked());
            sendTelemetryOnInstallRequestWarning(request, PrepareErrorCode::DeviceNotFound, found.peekErrorUnchecked());
        } else {
            volume = found.peekUnchecked();
            VEL_LOG(DEBUG, "Volume deviceId={} devicePath={} ", volume->deviceId, volume->devicePath);
        }
        for (const auto& result : mInstallQueue.queueInstall(request, mCatalogStore, volume)) {
            if (result.isError()) VEL_LOG(WARN, "{}", result.peekErrorUnchecked().message);
        }
    }
}

}  // namespace vel::components::contentInstall
