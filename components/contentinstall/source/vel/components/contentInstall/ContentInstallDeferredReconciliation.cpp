/*
 * Runs the install reconciliation that was put off while one offer had priority, and broadcasts
 * requests to detect bundles. Scheduling arms a single-shot timer on the component's work queue;
 * when it fires, the pass clears the deferral, reconciles entitlements, legacy installations,
 * catalog data and the queue in turn, then asks for bundle detection and saves. Bundle detection
 * can also be requested for a given list of software ids, and both forms build their entries the
 * same way.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace messaging = vel::foundation::messaging;

template <class M>
void broadcast(M message) {
    messaging::Mailbox::broadcast(std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(message)));
}

// Base games only; a key that does not resolve still sends its entry, without a folder.
void addBundleEntry(const content::Entitlement& entitlement, std::vector<content::BGSBundleInfo>& bundles) {
    if (!entitlement.catalogDef.isBaseGame) return;
    content::BGSBundleInfo bundle;
    bundle.softwareId = entitlement.catalogIds.softwareId;
    bundle.installCheck = content::getInstallCheck(entitlement);
    auto folder = bundle.installCheck.resolveKey();
    if (folder.isOk()) bundle.bundlePath = folder.unwrapUnchecked();
    bundles.push_back(std::move(bundle));
}

void sendDetectBundles(const std::vector<content::BGSBundleInfo>& bundles) {
    broadcast(vel::domain::messages::content::DetectBundles{bundles});
}

}  // namespace

// The timer thread holds timers weakly, so the one dropped here never fires; the task runs on
// this queue and only while the component lives.
void ContentInstallComponent::Impl::scheduleDeferredInstallReconciliation(std::chrono::seconds delay) {
    // Each call starts the wait again. With a delay of 1 s, calls at 0 s and 0.6 s lead to one run
    // at about 1.6 s.
    mDeferredReconciliationTimer.reset();
    mDeferredReconciliationTimer = mWorkQueue.createTimer(
            vel::foundation::WrappedTask<void()>(
                    mLifetime.guardedCall([this] { completeDeferredInstallReconciliation(); }),
                    vel::foundation::SourceLocation{"", "scheduleDeferredInstallReconciliation", __LINE__}),
            vel::foundation::WorkQueueTimerMode::SingleShot,
            std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

// The fired timer stays held: it does nothing more, and the next schedule replaces it.
void ContentInstallComponent::Impl::completeDeferredInstallReconciliation() {
    // Checked when the timer fires, not when it is set, because the deferral may have ended in
    // between.
    if (!mDeferredReconciliation.hasPrioritizedOffer()) return;
    // Cleared before the store is tested, so a pass that stops for lack of entitlement data also
    // ends the deferral, but leaves mInstallsReconciled as it was.
    mDeferredReconciliation.reset();
    if (!mEntitlementStore) {
        VEL_LOG(WARN, "Deferred install reconciliation needs entitlement data; waiting for the next update");
        return;
    }
    VEL_LOG(INFO, "Reconciling remaining installs after Steam launch priority pass");
    mInstallsReconciled = true;
    reconcileContentInstallInfoForAllEntitlements();
    importLegacyInstallations();
    if (mCatalogStore) mInstallQueue.reconcileCatalogData(mCatalogStore);
    reconcileContentStoreAndQueue();
    requestBundleDetection();
    // Comes last, so that changes made by the steps above are included in the save.
    saveModifiedContentInfo();
}

void ContentInstallComponent::Impl::requestBundleDetection() {
    std::vector<content::BGSBundleInfo> bundles;
    if (mEntitlementStore) {
        mEntitlementStore->forEachEntitlement([&bundles](const content::EntitlementRef& entitlement) {
            if (entitlement) addBundleEntry(*entitlement, bundles);
        });
    }
    // Sent even when the list is empty, as it is without an entitlement store or without base
    // games.
    sendDetectBundles(bundles);
}

void ContentInstallComponent::Impl::requestBundleDetection(const std::vector<SoftwareId>& softwareIds) {
    std::vector<content::BGSBundleInfo> bundles;
    for (const auto& softwareId : softwareIds) {
        // Externally managed entitlements have bundles too.
        const auto entitlement = content::entitlementHelpers::findInstallable(mEntitlementStore, softwareId, false);
        // An unknown id is logged and skipped, and the rest are still sent. Of three ids, one
        // unknown and one not a base game, a single entry goes out. An id given twice gives two
        // entries.
        if (!entitlement) {
            VEL_LOG(ERROR, "No entitlement found for SoftwareId=[{}]", softwareId.get());
            continue;
        }
        addBundleEntry(*entitlement, bundles);
    }
    sendDetectBundles(bundles);
}

}  // namespace vel::components::contentInstall
