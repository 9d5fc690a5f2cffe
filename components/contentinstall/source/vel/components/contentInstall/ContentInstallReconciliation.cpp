#include <vel/components/contentInstall/ContentInstallComponentImpl.h>
#include <vel/components/contentInstall/LocalInstallProperties.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/model/content/ContentChecks.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/LocaleMatching.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vel::components::contentInstall {

namespace {

namespace content = vel::domain::model::content;
namespace entitlementHelpers = vel::domain::model::content::entitlementHelpers;
using vel::domain::model::JobStatus;
using vel::domain::model::content::ContentInstallInfo;
using vel::domain::model::content::ContentInstallInfoRef;
using vel::domain::model::content::ContentInstallStatus;
using vel::domain::model::content::EntitlementRef;
using vel::domain::model::content::ModifyType;

template <class T>
T readConfig(const std::string& key, const T& fallback) {
    const auto* store = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return store != nullptr ? store->get<T>(key, fallback) : fallback;
}

// Folders compare without their trailing separators: the key's folder ends in one, a stored
// path may not.
bool sameFolder(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
    while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
    return a == b;
}

}  // namespace

// Keeps a software id on the reconciliation call chain while the object lives.
class ContentInstallComponent::Impl::ChainEntry {
public:
    ChainEntry(Impl& impl, const SoftwareId& softwareId)
        : mImpl(impl), mSoftwareId(softwareId), mInserted(impl.mReconcileChain.insert(softwareId).second) {}
    ~ChainEntry() {
        if (mInserted) mImpl.mReconcileChain.erase(mSoftwareId);
        // The outermost call ends: a later pass warns about its cycles again.
        if (mImpl.mReconcileChain.empty()) mImpl.mReportedCycles.clear();
    }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    Impl& mImpl;
    SoftwareId mSoftwareId;
    bool mInserted;
};

bool ContentInstallComponent::Impl::isOnReconcileChain(const SoftwareId& from, const SoftwareId& dependency) {
    if (mReconcileChain.count(dependency) == 0) return false;
    if (mReportedCycles.insert(from.get() + '\n' + dependency.get()).second) {
        VEL_LOG(WARN, "Dependency cycle: software [{}] depends on [{}], which is being reconciled. Skipping it.",
                from.get(), dependency.get());
    }
    return true;
}

void ContentInstallComponent::Impl::reconcileContentInstallInfo(const EntitlementRef& entitlement) {
    if (!entitlement || !mInstallStore) return;
    const auto& e = *entitlement;
    if (!e.isActive()) {
        VEL_LOG(ERROR, "Unable to create install info for inactive entitlement, offerId [{}]",
                e.catalogIds.offerId.get());
        return;
    }
    const content::EntitlementConstRef parent = entitlementHelpers::findInstalledParent(mEntitlementStore, e);
    const auto& softwareId = e.catalogIds.softwareId;
    if (softwareId.get().empty()) {
        if (e.catalogDef.isBaseGame || e.catalogDef.isPDLC) {
            VEL_LOG(ERROR, "Unable to create install info for offerId [{}] due to missing softwareId.",
                    e.catalogIds.offerId.get());
        }
        return;
    }
    const ChainEntry chainEntry(*this, softwareId);
    bool changed = false;

    auto record = mInstallStore->getMutableInfo(softwareId);
    if (!record) {
        record = std::make_shared<ContentInstallInfo>();
        record->softwareId = softwareId;
        record->dependentSoftwares = entitlementHelpers::getDependentSoftwareIds(e);
        mInstallStore->updateInfo(softwareId, record);
        changed = true;
    }

    const auto slug = getBaseSlug(e, parent);
    if (slug != record->baseSlug) {
        if (!slug.get().empty()) {
            record->baseSlug = slug;
            changed = true;
        } else {
            VEL_LOG(ERROR, "Attempt to clear field 'baseSlug' on install info for software [{}].", softwareId.get());
        }
    }

    const auto installCheck = content::getInstallCheck(e);
    if (installCheck != record->installCheck && (record->installCheck.empty() || installCheck.exists())) {
        record->installCheck = installCheck;
        changed = true;
    }

    const std::string dlcSubPath =
            e.catalogDef.isPDLC && !e.catalogDef.isBaseGame ? e.catalogDef.defaultInstallFolder : std::string();
    if (dlcSubPath != record->dlcSubPath) {
        record->dlcSubPath = dlcSubPath;
        changed = true;
    }

    const auto& supported = e.catalogDef.supportedLocales;
    if (record->installedLocale.empty() && e.catalogDef.isPDLC && parent) {
        auto parentLocale = content::readInstalledLocale(*parent, *mInstallStore);
        if (parentLocale.isOk() && parentLocale.peekUnchecked() != record->installedLocale) {
            record->installedLocale = parentLocale.unwrapUnchecked();
            changed = true;
        }
    }
    if (record->installedLocale.empty()) {
        auto fallback = content::getRegistryLocale(e, *mInstallStore, supported);
        if (!fallback.empty()) {
            VEL_LOG(INFO, "Install info did not have locale [{}], using registry fallback [{}].", softwareId.get(),
                    fallback);
            record->installedLocale = std::move(fallback);
            changed = true;
        }
    }
    if (!supported.empty() || e.catalogDef.isBaseGame) {
        const auto& installed = record->installedLocale;
        const std::string chosen = readConfig<bool>("flags.grayMarketEnabled", false)
                                           ? content::chooseRankedLocale(installed, supported)
                                           : content::matchSupportedLocale(installed, supported).value_or(installed);
        if (chosen != installed) {
            VEL_LOG(INFO, "The installed locale [{}] was not supported for software [{}], using fallback [{}].",
                    installed, softwareId.get(), chosen);
            record->installedLocale = chosen;
            changed = true;
        }
    }

    reconcileContentInstallInfo(record, false);

    if (content::isInstalled(*record)) {
        const bool propertiesChanged = fillLocalInstallProperties(e, parent, *record);
        const bool tested =
                e.catalogDef.isBaseGame && record->detailedState.installStatus != ContentInstallStatus::Uninstalling;
        const auto& executableCheck = record->executableCheck;
        if (tested) {
            if (!executableCheck.valid()) {
                VEL_LOG(ERROR, "Software [{}] installed but executable check registry key is invalid [{}]",
                        softwareId.get(), executableCheck.toString());
            }
            if (!executableCheck.exists()) {
                VEL_LOG(ERROR, "Software [{}] installed but executable file does not exist [{}]", softwareId.get(),
                        executableCheck.toString());
            }
        }
        changed = changed || propertiesChanged;
        auto executablePath = executableCheck.toPath();
        if (executablePath.isOk()) {
            if (executablePath.peekUnchecked() != record->executablePath) {
                record->executablePath = executablePath.unwrapUnchecked();
                changed = true;
            }
        } else if (tested) {
            VEL_LOG(ERROR, "Software [{}] installed but failed to make executable path. Error [{}]", softwareId.get(),
                    executablePath.peekErrorUnchecked());
        }
    }

    for (const auto& dependency : entitlementHelpers::getDependentSoftwareIds(e)) {
        if (isOnReconcileChain(softwareId, dependency)) continue;
        const auto dependencyEntitlement = entitlementHelpers::findInstallable(mEntitlementStore, dependency, true);
        if (dependencyEntitlement) reconcileContentInstallInfo(dependencyEntitlement);
    }

    if (changed) mModifiedSoftwareIds.insert(softwareId);
}

void ContentInstallComponent::Impl::reconcileContentInstallInfo(const ContentInstallInfoRef& infoRef,
                                                                bool repairEarlierRun) {
    if (!infoRef) return;
    ContentInstallInfo& info = *infoRef;
    VEL_ASSERT(Error, !info.softwareId.get().empty(), "invalid software id");
    const SoftwareId softwareId = info.softwareId;
    const ChainEntry chainEntry(*this, softwareId);
    bool changed = false;

    if (repairEarlierRun) {
        const auto repair = [&](ContentInstallStatus status, const char* text) {
            VEL_LOG(INFO, "{}", fmt::format(fmt::runtime(text), softwareId.get()));
            info.setInstallStatus(status);
            changed = true;
        };
        switch (info.detailedState.installStatus) {
        case ContentInstallStatus::Active:
            repair(ContentInstallStatus::Paused,
                   "Content info for software [{}] was marked as active. Setting state to Paused");
            break;
        case ContentInstallStatus::Canceling:
            repair(ContentInstallStatus::Paused,
                   "Content info for software [{}] was marked as canceling. Setting state to Paused");
            break;
        case ContentInstallStatus::Uninstalling:
            repair(ContentInstallStatus::NotInstalled,
                   "Content info for software [{}] was marked as uninstalling. Assuming completed and setting "
                   "state to NotInstalled");
            break;
        default: break;
        }
    }

    const auto& check = info.installCheck;
    std::string expectedPath =
            info.baseInstallPath.empty() ? std::string() : check.toPathFromBase(info.baseInstallPath);

    bool found = false;
    if (!check.valid()) {
        VEL_LOG(DEBUG, "Install check invalid for software[{}]", softwareId.get());
    } else {
        bool byKey = false;
        auto folder = check.resolveKey();
        if (folder.isOk()) {
            const std::string keyFolder = folder.unwrapUnchecked();
            auto exists = check.existsInBase(keyFolder);
            if (exists.isError()) {
                VEL_LOG(WARN, "{}", exists.peekErrorUnchecked());
            } else if (exists.peekUnchecked()) {
                expectedPath = check.toPathFromBase(keyFolder);
                if (!sameFolder(keyFolder, info.baseInstallPath)) {
                    if (!info.baseInstallPath.empty()) {
                        VEL_LOG(INFO, "Detected software [{}] moved from [{}] to [{}]", softwareId.get(),
                                info.baseInstallPath, keyFolder);
                    }
                    info.baseInstallPath = keyFolder;
                    changed = true;
                }
                byKey = true;
                found = true;
            }
        }
        if (!byKey && !info.baseInstallPath.empty()) {
            auto exists = check.existsInBase(info.baseInstallPath);
            if (exists.isError()) {
                VEL_LOG(WARN, "Failed base install check err=[{}] path=[{}]", exists.peekErrorUnchecked(),
                        info.baseInstallPath);
            } else if (exists.peekUnchecked()) {
                VEL_LOG(INFO,
                        "Detected software [{}] at last known base install path [{}] but registry key based check "
                        "failed [{}]",
                        softwareId.get(), info.baseInstallPath, check.toString());
                if (readConfig<bool>("indev.enableHealGameRegistry", true) && !info.executablePath.empty()) {
                    content::healGameRegistry(check, info.baseInstallPath);
                }
                found = true;
            }
        }
    }

    bool satisfied = true;
    // A copy: reconciling a dependency may replace records of the store, never this list.
    const auto dependencies = info.dependentSoftwares;
    for (const auto& dependency : dependencies) {
        if (!isOnReconcileChain(softwareId, dependency)) reconcileContentInstallInfo(dependency);
        const auto installInfo = mInstallStore ? mInstallStore->getInfo(dependency) : nullptr;
        if (!installInfo) {
            VEL_ASSERT(Error, installInfo, "Could not find InstallInfo for dependent software: [{}][{}]",
                       softwareId.get(), dependency.get());
            continue;
        }
        if (content::isInstalled(*installInfo) || findJobBySoftwareId(dependency)) continue;
        VEL_LOG(INFO,
                "Dependent software [{}] for software [{}] is not installed nor in queue. Marking software as not "
                "installed.",
                dependency.get(), softwareId.get());
        satisfied = false;
    }

    const auto status = info.detailedState.installStatus;
    if (found && satisfied) {
        mStateWatcher.watchPath(softwareId, expectedPath);
        if (status == ContentInstallStatus::NotInstalled || status == ContentInstallStatus::Queued) {
            if (!repairEarlierRun) {
                VEL_LOG(INFO, "Located files for software [{}]. Setting state to Installed", softwareId.get());
            }
            info.setInstallStatus(ContentInstallStatus::Installed);
            changed = true;
        }
    } else {
        if (!expectedPath.empty()) mStateWatcher.removePath(softwareId);
        if (status == ContentInstallStatus::Installed) {
            VEL_LOG(INFO, "Unable to locate files for software [{}]. Setting state to NotInstalled", softwareId.get());
            info.setInstallStatus(ContentInstallStatus::NotInstalled);
            changed = true;
        }
    }
    if (changed) mModifiedSoftwareIds.insert(softwareId);
}

void ContentInstallComponent::Impl::reconcileContentInstallInfo(const SoftwareId& softwareId) {
    const auto entitlement = entitlementHelpers::findInstallable(mEntitlementStore, softwareId, true);
    if (entitlement) {
        reconcileContentInstallInfo(entitlement);
        return;
    }
    const auto record = mInstallStore ? mInstallStore->getMutableInfo(softwareId) : nullptr;
    if (record) {
        reconcileContentInstallInfo(record, false);
        return;
    }
    VEL_LOG(INFO, "Unable to reconcile install state for software [{}]. No ContentInstallState entry",
            softwareId.get());
}

void ContentInstallComponent::Impl::reconcileContentStoreAndQueueItem(ContentInstallInfoRef& info) {
    if (!info) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Attempted to reconcile content store and queue on empty installInfo");
        return;
    }
    const SoftwareId softwareId = info->softwareId;
    const auto job = findJobBySoftwareId(softwareId);
    const bool present = isInstallCheckPresent(*info);
    if (!present) mInstallQueue.removeCompletedJob(softwareId);

    const auto status = info->detailedState.installStatus;
    if (job && (present || info->detailedState.modifyType == ModifyType::Install)) {
        if (status == ContentInstallStatus::Installed || status == ContentInstallStatus::Uninstalling) {
            VEL_LOG(WARN, "Unexpected install status [{}] for a job [{}] offerId=[{}] in the queue",
                    content::getString(status), job->id.get(), job->offerId.get());
            const auto builtIn = readConfig<std::string>("contentInstall.builtInOfferId", std::string());
            if (status == ContentInstallStatus::Installed && !builtIn.empty() && job->offerId.get() == builtIn) {
                VEL_LOG(WARN,
                        "It seems game [{}] associated with offerId=[{}] of the job [{}] is already installed, "
                        "marking the job as finished (without processing).",
                        info->baseSlug.get(), job->offerId.get(), job->id.get());
                const auto finishResult = mInstallQueue.completeJob(job->id);
                VEL_ASSERT(Error, finishResult.isOk(), "{}",
                           finishResult.isOk() ? std::string() : finishResult.peekErrorUnchecked());
                return;
            }
        }
        switch (job->status) {
        case JobStatus::NotStarted:
        case JobStatus::Pending:
            updateContentInstallInfo(softwareId, ContentInstallStatus::Queued, std::string());
            break;
        case JobStatus::Started:
            updateContentInstallInfo(softwareId, ContentInstallStatus::Active, std::string());
            break;
        case JobStatus::Paused:
            updateContentInstallInfo(softwareId, ContentInstallStatus::Paused, std::string());
            break;
        case JobStatus::Finished: break;
        case JobStatus::Canceling:
            updateContentInstallInfo(softwareId, ContentInstallStatus::Canceling, std::string());
            break;
        default: VEL_ASSERT_UNCONDITIONAL(Error, "invalid job status"); break;
        }
        const std::string installPath = job->modifyType == ModifyType::Install && job->request.isInstall()
                                                ? job->request.getAsInstall().installPath
                                                : std::string();
        updateContentInstallInfo(softwareId, job->modifyType, installPath);
        return;
    }

    if (status != ContentInstallStatus::Queued && status != ContentInstallStatus::Active &&
        status != ContentInstallStatus::Paused && status != ContentInstallStatus::Canceling) {
        return;
    }
    VEL_LOG(WARN, "Setting softwareId [{}] - offer [{}] as not Installed", softwareId.get(), info->offerId.get());
    updateContentInstallInfo(softwareId, ContentInstallStatus::NotInstalled, std::string());
    updateContentInstallInfo(softwareId, ModifyType::Install, std::string());
    reconcileContentInstallInfo(softwareId);
    if (job && mModifyContentFlow.isStarted() && !mModifyContentFlow.isCompleted() &&
        mModifyContentFlow.getParams().jobId != job->id.get()) {
        const auto removeResult = mInstallQueue.removeJobAndDependents(job->id);
        VEL_ASSERT(Error, removeResult.isOk(), "{}",
                   removeResult.isOk() ? std::string() : removeResult.peekErrorUnchecked());
    }
}

void ContentInstallComponent::Impl::onInstallStoreLoadComplete() {
    VEL_LOG(INFO, "Content info store loaded. Validating info state.");
    if (!mInstallStore) return;
    mInstallStore->forEachInfo(std::function<void(ContentInstallInfoRef&)>(makeInstallStoreReconcileStep()));
    reconcileContentStoreAndQueue();
}

}  // namespace vel::components::contentInstall
