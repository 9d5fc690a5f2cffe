/*
 * Runs the content install component from start to stop: it holds the install store, sets up its
 * load and save, and lets the queue's active job run only while the conditions for it hold. The
 * constructor creates the store and the queue, onPreInit binds the events and starts the load, and
 * onUpdate then drives jobs, saves and queue messages. At shutdown onPreTerm closes the gate for
 * new jobs, and onPostTerm waits for the flow, applies its last result and removes the mount
 * callbacks.
 */
#include <vel/components/contentInstall/ContentInstallComponentImpl.h>

#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/serialize/content/ContentSerialize.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/config/QaSettings.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/WorkspaceServices.h>
#include <vel/services/qtUtils/FileSystemWatcher.h>
#include <vel/services/settings/Mode.h>

#include <atomic>
#include <utility>

namespace vel::components::contentInstall {

namespace {

namespace localStorage = vel::services::localStorage;
using vel::foundation::SourceLocation;
using vel::foundation::WrappedTask;
using vel::foundation::utils::Singleton;

constexpr const char kInstallStoreCategory[] = "IS";
constexpr const char kInstallStoreTypeName[] = "vel::domain::model::content::InstallStore";

// The location every binding of onPreInit carries.
constexpr SourceLocation kPreInitLocation{"", "onPreInit", 0};

// The gate's last logged result, for the process: a first true result is not logged.
std::atomic<bool> gLastModifyContentResult{true};

}  // namespace

ContentInstallComponent::ContentInstallComponent(vel::foundation::WorkQueueHandle queue,
                                                 ModifyContentFlow::Pipeline pipeline, const vel::IClockSource& clock)
    : AppComponentBase("ContentComponent", queue), mImpl(std::make_unique<Impl>(*this, std::move(pipeline), clock)) {}

ContentInstallComponent::~ContentInstallComponent() { mImpl.reset(); }

void ContentInstallComponent::onPreInit() { mImpl->onPreInit(); }
void ContentInstallComponent::onUpdate() { mImpl->onUpdate(); }
void ContentInstallComponent::onPreTerm() { mImpl->onPreTerm(); }
void ContentInstallComponent::onPostTerm() { mImpl->onPostTerm(); }

ContentInstallComponent::Impl::Impl(ContentInstallComponent& component, ModifyContentFlow::Pipeline pipeline,
                                    const vel::IClockSource& clock)
    : mComponent(component),
      mClock(clock),
      mModifyContentFlow(pipeline ? std::move(pipeline) : ModifyContentFlow::Pipeline(&RunModifyContentFlowSteps)),
      mProgressThrottle(clock),
      mRunningGameLog(clock) {
    subscribeToMessages();
    initInstallStore();
    initInstallQueue();
}

// The object-cache entry lives exactly as long as the Impl. The flow was stopped, awaited and
// reset by onPostTerm; its destructor reports it otherwise. The state watcher stops first: a
// change its listeners are handling on the queue ends before the members they use go.
ContentInstallComponent::Impl::~Impl() {
    mStateWatcher.stop();
    // The key stays 0 when there was no cache at construction, so there is no entry to remove.
    if (mInstallStoreDeletionKey != 0) {
        if (auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked()) {
            cache->removeObject(mInstallStoreDeletionKey);
        }
    }
}

// Creates the store and fills both storage configurations around it. The load and save functions
// and the cache entry hold this same pointer, so mInstallStore must not be pointed at a new object
// later: a load would still fill the old one.
void ContentInstallComponent::Impl::initInstallStore() {
    mInstallStore = std::make_shared<vel::domain::model::content::InstallStore>();
    if (auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked()) {
        cache->addObject(std::shared_ptr<void>(mInstallStore), kInstallStoreTypeName, localStorage::kAllUsersGenericId,
                         mInstallStoreCacheId, mInstallStoreDeletionKey);
    }

    // Both documents are stored without the machine binding: changing it would make the stored
    // files unreadable.
    mInstallStoreLoadConfig.category = kInstallStoreCategory;
    mInstallStoreLoadConfig.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    mInstallStoreLoadConfig.fileSystemQueue = vel::foundation::getGlobalIoQueue();
    mInstallStoreLoadConfig.bindToMachine = false;
    mInstallStoreLoadConfig.deserializeFn = makeInstallStoreLoadStep();
    mInstallStoreLoadConfig.completeFn = makeInstallStoreLoadCompletion();

    mInstallStoreSaveConfig.category = kInstallStoreCategory;
    mInstallStoreSaveConfig.userId = localStorage::UserId(localStorage::kAllUsersGenericId);
    mInstallStoreSaveConfig.fileSystemQueue = mInstallStoreLoadConfig.fileSystemQueue;
    mInstallStoreSaveConfig.bindToMachine = false;
    mInstallStoreSaveConfig.serializeFn = makeInstallStoreSaveStep();
}

// The step shares ownership of the store, so the object outlives the component while a load is
// under way. The lifetime is tested only at the start: a load step that begins after the component
// is gone answers true and leaves the store as it is.
std::function<bool(const nlohmann::json&)> ContentInstallComponent::Impl::makeInstallStoreLoadStep() {
    return [store = mInstallStore, lifetime = mLifetime.weak()](const nlohmann::json& document) {
        if (lifetime.expired()) return true;
        const bool accepted = vel::domain::serialize::content::deserializeInstallStore(document, *store);
        const bool dumpAll = vel::services::config::readQaSetting<bool>("qa.dumpSerialize", false);
        // The general switch is only the default of the narrower one: with qa.dumpSerialize true
        // and qa.dumpSerialize.install false, nothing is logged.
        if (vel::services::config::readQaSetting<bool>("qa.dumpSerialize.install", dumpAll)) {
            VEL_LOG(DEBUG, "load install store:\n[{}]", document.dump(0));
        }
        return accepted;
    };
}

// Guarded: a load that ends after the component was destroyed touches nothing.
std::function<void(localStorage::UserDataStorageResult)>
ContentInstallComponent::Impl::makeInstallStoreLoadCompletion() {
    return mLifetime.guardedCall([this](localStorage::UserDataStorageResult result) {
        // Only a successful load is reconciled, but the store is announced after every result, so
        // listeners also learn its cache id on a first run with no stored file.
        if (result == localStorage::UserDataStorageResult::Success) onInstallStoreLoadComplete();
        using vel::domain::messages::content::InstallStoreAdded;
        vel::foundation::messaging::Mailbox::broadcast(
                std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<InstallStoreAdded>>(
                        InstallStoreAdded{mInstallStoreCacheId}));
    });
}

// Captures the store alone, not the component, so a queued save does not depend on the component
// still being there. The serializer's text is parsed back into a JSON value; parse throws if that
// text is not valid JSON.
std::function<nlohmann::json()> ContentInstallComponent::Impl::makeInstallStoreSaveStep() const {
    return [store = mInstallStore] {
        return nlohmann::json::parse(vel::domain::serialize::content::serializeInstallStore(*store));
    };
}

std::function<void(vel::domain::model::content::ContentInstallInfoRef&)>
ContentInstallComponent::Impl::makeInstallStoreReconcileStep() {
    return [this](vel::domain::model::content::ContentInstallInfoRef& info) {
        const vel::domain::model::content::ContentInstallInfoRef held = info;
        reconcileContentInstallInfo(held, true);
    };
}

void ContentInstallComponent::Impl::onPreInit() {
    vel::services::qtUtils::FileSystemWatcher::init();
    mWorkQueue = mComponent.mWorkQueue;

    mModifyContentFlow.progressChanged.add(
            mWorkQueue, mLifetime,
            [this] {
                // Progress events are queued, so one can arrive after its flow has ended and been
                // reset; the test drops it.
                if (mModifyContentFlow.isStarted()) publishModifyContentProgress(false);
            },
            kPreInitLocation);
    mModifyContentFlow.warningRecorded.add(
            mWorkQueue, mLifetime, [this] { handleModifyContentFlowWarnings(); }, kPreInitLocation);
    mModifyContentFlow.completed.add(
            mWorkQueue, mLifetime,
            [this] {
                // The end of a flow may already have been handled directly, as onPostTerm does,
                // and the flow reset. The late event then returns here, and the outcome is not
                // applied twice.
                if (!mModifyContentFlow.isCompleted()) return;
                onFlowCompleted();
                mModifyContentFlow.reset();
            },
            kPreInitLocation);

    // The constructor filled the rest of both configurations. The queue for their completions must
    // be set before the load is queued below.
    mInstallStoreLoadConfig.callbackQueue = mWorkQueue;
    mInstallStoreSaveConfig.callbackQueue = mWorkQueue;

    // The watcher fires on this queue, inside its own operations: its listeners are called
    // directly.
    mStateWatcher.init(mWorkQueue);
    using SoftwareIdEvent = vel::foundation::Event<const SoftwareId&>;
    // These listeners hold a bare this without the lifetime guard, so they rely on the destructor
    // stopping the watcher before any member goes.
    mStateWatcher.mUninstallCheckEvent.addListener(
            {[this](const SoftwareId& softwareId) { checkForUninstall(softwareId); }, SoftwareIdEvent::nextId(),
             kPreInitLocation});
    mStateWatcher.mNonDipInstallDetectedEvent.addListener(
            {[this](const SoftwareId& softwareId) { nonDipInstallDetected(softwareId); }, SoftwareIdEvent::nextId(),
             kPreInitLocation});

    // On the mount-table watcher's thread: only post.
    const auto reconcileAll = mLifetime.guardedCall([this] { reconcileContentInstallInfoForAllEntitlements(); });
    // The queue handle is captured by value, so the mount thread reads no member of the component.
    // Mount and unmount share one function because either can change which installed files are
    // reachable.
    const auto postReconcile = [queue = mWorkQueue, reconcileAll] {
        queue.push(WrappedTask<void()>(reconcileAll, SourceLocation{"", "onPreInit", __LINE__}));
    };
    mDeviceMountCbId = vel::services::platform::addDeviceMountCb(postReconcile);
    mDeviceUnmountCbId = vel::services::platform::addDeviceUnmountCb(postReconcile);

    // The path is formed before the request is queued; without one the load ends at once, still
    // on this component's queue.
    if (localStorage::resolveStorageFilePath(mInstallStoreLoadConfig, false)) {
        localStorage::queueLoadUserDataStorage(mInstallStoreLoadConfig);
    } else {
        // This result is not Success, so the completion skips the reconciliation and only
        // announces the store.
        mWorkQueue.push(WrappedTask<void()>(
                [complete = mInstallStoreLoadConfig.completeFn] {
                    complete(localStorage::UserDataStorageResult::StorageDoesNotExist);
                },
                VEL_SOURCE_LOCATION));
    }
}

void ContentInstallComponent::Impl::onUpdate() {
    offerTopJob();
    saveModifiedContentInfo();
    publishInstallQueue(false);
}

// Decides on each tick whether the active job may run. A running flow is stopped when the
// entitlement store is missing, the gate is closed, no job is active, or a game with the job's own
// offer id runs. A running game of another offer does not hold the job back here. Because the
// checks repeat, a job still active after its game ends is offered again.
void ContentInstallComponent::Impl::offerTopJob() {
    const bool flowRuns = mModifyContentFlow.isRunning();
    if (mEntitlementStore == nullptr || !canModifyContent()) {
        if (flowRuns) stopFlow();
        return;
    }
    const auto job = mInstallQueue.getActiveJob();
    if (!job || mRunningGames.count(job->offerId) != 0) {
        if (flowRuns) stopFlow();
        return;
    }
    // Reached on every tick while the conditions hold, also when a flow already runs, so
    // handleTopJob must cope with repeated calls for the same job.
    handleTopJob(*job);
}

void ContentInstallComponent::Impl::onPreTerm() {
    if (mIsShuttingDown) return;
    // Set before the flow is stopped: canModifyContent and isAutomaticUpdateEnabled answer false
    // from now on, so a later tick offers no further job.
    mIsShuttingDown = true;
    VEL_LOG(INFO, "Application stopping; stopping game downloads");
    mAutoUpdateTimer.reset();
    if (mModifyContentFlow.isRunning()) stopFlow();
}

void ContentInstallComponent::Impl::onPostTerm() {
    mDeferredReconciliationTimer.reset();
    if (mModifyContentFlow.isRunning()) stopFlow();
    // The flow must end before the Impl does; the last outcome is applied in memory only.
    mModifyContentFlow.waitForCompletion();
    // The kernel thread does not run at this point, so the completion handler bound in onPreInit
    // cannot be relied on; its two steps are done here directly.
    if (mModifyContentFlow.isCompleted()) {
        onFlowCompleted();
        mModifyContentFlow.reset();
    }
    vel::services::platform::removeDeviceMountCb(mDeviceMountCbId);
    vel::services::platform::removeDeviceUnmountCb(mDeviceUnmountCbId);
    vel::services::qtUtils::FileSystemWatcher::term();
}

// The user's setting is read last and cannot override a refusal. With it on, a running game still
// gives false if the title configuration pauses downloads during play. Without a configuration or
// a stored value the answer is false.
bool ContentInstallComponent::Impl::isAutomaticUpdateEnabled() const {
    if (mIsShuttingDown || vel::services::settings::isTamberMode() || vel::services::featureFlags::isManualOffline()) {
        return false;
    }
    if (vel::config::titleConfig::shouldPauseDownloadsWhenInGame() && !mRunningGames.empty()) return false;
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr && config->get<bool>("user.automaticContentUpdates", false);
}

bool ContentInstallComponent::Impl::canModifyContent() const {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const bool continued = config != nullptr && config->get<bool>("user.continuedContentInstalls", false);
    // Example: online and signed in with no client connected, the result is false, but true if
    // user.continuedContentInstalls is on. With one client connected that setting makes no
    // difference.
    const bool result = !mIsShuttingDown && mNetworkOnline && (mClientConnected != 0 || continued) && mAuthToken;
    // exchange stores the new result and returns the previous one in a single step, so only a
    // change is logged: from the initial value, the results true, false, false, true log the
    // second and the fourth.
    if (gLastModifyContentResult.exchange(result) != result) {
        VEL_LOG(INFO,
                "canModifyContent=[{}] based on (!mIsShuttingDown={} && mNetworkOnline={} && (mClientConnected={} || "
                "continuedContentInstalls={}) && mAuthToken={})",
                result, !mIsShuttingDown, mNetworkOnline, mClientConnected, continued, mAuthToken.has_value());
    }
    return result;
}

// Restores the initial value, so a test whose first result is false gets its log line whatever an
// earlier test left behind.
void ContentInstallComponent::Impl::resetModifyContentGateForTests() { gLastModifyContentResult = true; }

}  // namespace vel::components::contentInstall
