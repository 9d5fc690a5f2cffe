/*
 * Ties the service's parts together through messages. The constructor subscribes to the
 * component's mailbox in three groups: handlers that act, relays that pass a message to the IPC
 * clients, and forwards to the per-user agent. onPreInit() then creates the IPC server, whose
 * incoming messages are broadcast into the process and so meet the same subscriptions as the
 * service's own; the sender attached to a message tells the two apart. Until then relays drop what
 * they get. Teardown is spread over onPreTerm(), onTerm(), onPostTerm() and the destructor, which
 * undo in steps what was set up.
 */
#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>

#include <vel/apps/backgroundService/AgentRequestFilter.h>
#include <vel/apps/backgroundService/BootSessionTelemetry.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/startup/ConnectivityMessageAdapter.h>
#include <vel/apps/telemetryUtils/MemoryTelemetry.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/settings/MachineSettings.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/platform/Connectivity.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/platform/PowerState.h>
#include <vel/services/graphql/Subscriptions.h>
#include <vel/services/logging/Log.h>
#include <vel/services/servertime/ServerTime.h>
#include <vel/services/tolmHttp/TolmWebsocketSubsTransport.h>

#include <mutex>
#include <vector>

namespace vel::apps {

namespace {

namespace messaging = vel::foundation::messaging;
namespace msg = vel::domain::messages;
namespace content = vel::domain::model::content;
using vel::foundation::utils::Singleton;

// The form in which a payload M travels: its type hash is the key of a subscription, its type name
// goes to the recorder and the log.
template <class M>
using Concrete = messaging::detail::ConcreteMessage<M>;

std::mutex gRecorderMutex;
componentMessages::SubscriptionRecorder gRecorder;  // guarded by gRecorderMutex

// Does nothing without a recorder. The recorder is called with the mutex held, so it must not call
// setSubscriptionRecorder(), which would wait for the same mutex.
void record(componentMessages::Kind kind, messaging::MessageId id, std::string_view typeName) {
    std::lock_guard lock(gRecorderMutex);
    if (gRecorder) gRecorder(kind, id, typeName);
}

using componentSupport::broadcast;
using componentSupport::lockCached;

}  // namespace

// Has to be called before the component is built, since the subscriptions are recorded in its
// constructor. An empty recorder switches recording off.
void componentMessages::setSubscriptionRecorder(SubscriptionRecorder recorder) {
    std::lock_guard lock(gRecorderMutex);
    gRecorder = std::move(recorder);
}

BackgroundServiceComponent::Impl::Impl(BackgroundServiceComponent& component, vel::foundation::WorkQueueHandle queue,
                                       const BackgroundServiceComponentParams& params)
    : mComponent(component),
      mGameElevationProxyCoordinator(component.mMailbox, queue),
      mUserSessionController(queue),
      mUpdateController(setupUpdaterConfig()),
      mStartActionHandler(params.startActionHandler),
      mSuiteUtils(params.suiteUtils),
      mTamberMigrator([this](RequestSource source) { restart(source); }),
      mBackgroundAgentController(queue),
      mQueue(queue) {
    // The handlers come first, so that for a type in more than one group the service has acted on
    // a message before it is relayed or forwarded.
    subscribeHandlers();
    subscribeRelays();
    subscribeAgentForwarding();

    // Undone by destroySubscriptions() in the destructor, and disconnected before that in
    // onTerm().
    vel::services::graphql::initSubscriptions(std::make_unique<vel::services::graphql::TolmWebsocketSubsTransport>());

    VEL_ASSERT(Fatal, mStartActionHandler, "");
    VEL_ASSERT(Fatal, mSuiteUtils, "");

    auto& config = Singleton<vel::config::ConfigSystem>::getMutable();
    // Made before the listener below is added, which saves to the machine settings when a
    // configuration value changes.
    vel::domain::settings::machine::createMachineSettingsFile();
    // Kept for the process's life: it refers to the configuration store only.
    config.onChanged().addListener({[](vel::config::ConfigScope scope, const std::string& key) {
                                        vel::domain::settings::machine::saveOnMachineScopeChange(scope, key);
                                    },
                                    vel::config::ConfigSystem::ChangedEvent::nextId(),
                                    {"", "Impl", __LINE__}});

    // The helpers keep a pointer to a member of this object, so the destructor has to take it
    // back.
    if (mSuiteUtils != nullptr) mSuiteUtils->setAgent(&mBackgroundAgentController);
}

BackgroundServiceComponent::Impl::~Impl() {
    untrackNetworkState(mConnectivityListenerHandle);
    // 0 means that no callback was registered: onPreInit() sets up either this one or the tracked
    // network state, depending on a feature flag, and may not have run at all.
    if (mNetworkStateCallbackId != 0) {
        vel::services::platform::removeAppNetworkStateChangedCb(static_cast<uint32_t>(mNetworkStateCallbackId));
    }
    removeTelemetryRelay(mTelemetryRelayId);
    // Ours from pre-initialisation; its tasks were for the component's queue, which is gone.
    if (mOwnsServerTime) Singleton<vel::services::servertime::ServerTime>::destroy();
    vel::services::graphql::destroySubscriptions();
    // The suite helpers outlive the agent controller.
    if (mSuiteUtils != nullptr) mSuiteUtils->resetAgent();
}

template <class M, class Handle>
void BackgroundServiceComponent::Impl::subscribeHandler(Handle handle, int line) {
    // The line number comes from the calling row, so that the source location of a handler names
    // its own row and not this template.
    record(componentMessages::Kind::Handler, Concrete<M>::kPayloadTypeHash, Concrete<M>::kTypeName);
    mComponent.mMailbox.subscribe(Concrete<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [this, handle](const messaging::MessagePtr& message) {
                                              // A message without a payload of type M is passed
                                              // over. The handler gets this object as an argument,
                                              // so the rows need no capture.
                                              if (const M* payload = message->get<M>()) handle(*this, *payload);
                                          },
                                          {"", "Impl", line}),
                                  messaging::SubscriptionType::Shared);
}

template <class M, class Handle>
void BackgroundServiceComponent::Impl::subscribeSenderHandler(Handle handle, int line) {
    // As subscribeHandler(), but the handler also learns which IPC client sent the message; the
    // sender is empty for a message of the service itself.
    record(componentMessages::Kind::Handler, Concrete<M>::kPayloadTypeHash, Concrete<M>::kTypeName);
    mComponent.mMailbox.subscribe(Concrete<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [this, handle](const messaging::MessagePtr& message) {
                                              if (const M* payload = message->get<M>())
                                                  handle(*this, *payload, vel::services::ipc::senderOf(message));
                                          },
                                          {"", "Impl", line}),
                                  messaging::SubscriptionType::Shared);
}

template <class M>
void BackgroundServiceComponent::Impl::subscribeRelay() {
    record(componentMessages::Kind::Relay, Concrete<M>::kPayloadTypeHash, Concrete<M>::kTypeName);
    mComponent.mMailbox.subscribe(Concrete<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [this](const messaging::MessagePtr& message) {
                                              // Before onPreInit() there is no server and so no
                                              // client to tell; the message is dropped, not kept
                                              // for later.
                                              if (!mIpcServer) return;
                                              // Types marked as user relayed go back only to the
                                              // clients of the user who sent them. The same type
                                              // from the service itself has no sender and goes on
                                              // to the broadcast below.
                                              if constexpr (componentMessages::kUserRelayed<M>) {
                                                  if (const auto sender = vel::services::ipc::senderOf(message)) {
                                                      relayToUser(*sender, message, Concrete<M>::kTypeName);
                                                      return;
                                                  }
                                              }
                                              mIpcServer->broadcastToClients(message);
                                          },
                                          {"", "subscribeRelays", __LINE__}),
                                  messaging::SubscriptionType::Shared);
}

template <class M>
void BackgroundServiceComponent::Impl::subscribeAgent() {
    record(componentMessages::Kind::Agent, Concrete<M>::kPayloadTypeHash, Concrete<M>::kTypeName);
    mComponent.mMailbox.subscribe(Concrete<M>::kPayloadTypeHash,
                                  messaging::MessageHandler(
                                          [this](const messaging::MessagePtr& message) {
                                              // The filter logs what it turns away, so nothing
                                              // more is needed here.
                                              if (!mayForwardToAgent(message, Concrete<M>::kTypeName)) return;
                                              // Sent through the watch rather than straight to the
                                              // controller; onUpdate() asks the same watch whether
                                              // the service has to stop.
                                              mRestartRequestWatch.forward(mBackgroundAgentController, message);
                                          },
                                          {"", "subscribeAgentForwarding", __LINE__}),
                                  messaging::SubscriptionType::Shared);
}

// The rows pick the matching handleMessage() overload by the type of the payload. A type whose
// handling depends on who asked uses subscribeSenderHandler() instead.
void BackgroundServiceComponent::Impl::subscribeHandlers() {
    using Self = Impl;
    // One row a type, in this order: for a type another subscriber of this mailbox also handles,
    // the earlier subscription runs first.
    subscribeHandler<msg::content::EntitlementDataLoaded>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                          __LINE__);
    subscribeHandler<msg::content::ContentInstallStateChanged>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                               __LINE__);
    subscribeHandler<msg::content::BaseGameInstallStateChanged>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::content::CatalogStoreAdded>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                      __LINE__);
    subscribeHandler<msg::content::InstallStoreAdded>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                      __LINE__);
    subscribeHandler<msg::application::ClearAppCache>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                      __LINE__);
    subscribeHandler<msg::application::CrashBgs>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::application::UserActivity>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                     __LINE__);
    subscribeHandler<msg::application::ClientPemxPort>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                       __LINE__);
    subscribeHandler<msg::application::SimulateNoNetwork>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                          __LINE__);
    subscribeHandler<msg::application::ManualOfflineStatusChanged>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::application::ChangeComServerStatusRequest>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::application::MachineSettingUpdated>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                              __LINE__);
    subscribeHandler<msg::application::RefreshSystemConfig>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                            __LINE__);
    subscribeHandler<msg::application::CheckClientRunning>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                           __LINE__);
    subscribeHandler<msg::auth::AccountAuthUpdate>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::auth::AccountAuthUpdateReplay>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                         __LINE__);
    subscribeHandler<msg::personae::PersonaeInfo>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::update::ClientAutoUpdateValuesUpdated>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::update::CheckUpdateInformation>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                          __LINE__);
    subscribeHandler<msg::update::AcceptUpdate>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::update::BeginUpdate>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::debug::ReloadOverridesCfg>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                     __LINE__);
    subscribeHandler<msg::debug::ProfilerControlRequest>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                         __LINE__);
    subscribeSenderHandler<msg::application::ExternalAction>(
            [](Self& self, const auto& m, const auto& sender) { self.handleMessage(m, sender); }, __LINE__);
    subscribeSenderHandler<msg::application::ExternalGameLaunchRequest>(
            [](Self& self, const auto& m, const auto& sender) { self.handleMessage(m, sender); }, __LINE__);
    subscribeSenderHandler<msg::application::PopExternalActions>(
            [](Self& self, const auto& m, const auto& sender) { self.handleMessage(m, sender); }, __LINE__);
    subscribeHandler<msg::application::CheckVersion>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                     __LINE__);
    subscribeHandler<msg::content::GetInstallStatus>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                     __LINE__);
    subscribeHandler<msg::application::ClearLink2QuarnPendingRequest>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::content::CheckBgsFileAccess>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                       __LINE__);
    subscribeHandler<msg::application::ShutdownBgs>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    // Activity in the user interface holds the update controller back.
    subscribeHandler<msg::ui::UserInteracting>([](Self& self, const auto&) { self.mUpdateController.pause(); },
                                               __LINE__);
    // The request is turned into the change itself. When the service asked, the change is
    // broadcast inside the process; when a client asked, it goes only to the clients of that
    // client's user, or nowhere while there is no server.
    subscribeSenderHandler<msg::ui::RequestChangeSplashVisibility>(
            [](Self& self, const auto& m, const std::optional<vel::services::ipc::IpcSender>& sender) {
                const msg::ui::ChangeSplashVisibility change{m.change.reason, m.change.type,
                                                             m.change.antiCheatProcessId};
                if (!sender) {
                    broadcast(change);
                } else if (self.mIpcServer) {
                    self.relayToUser(*sender, std::make_shared<const Concrete<msg::ui::ChangeSplashVisibility>>(change),
                                     Concrete<msg::ui::ChangeSplashVisibility>::kTypeName);
                }
            },
            __LINE__);
    subscribeHandler<msg::ui::RequestSplashArtworkUpdate>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                          __LINE__);
    subscribeHandler<msg::download::DownloadStateUpdate>([](Self& self, const auto& m) { self.handleMessage(m); },
                                                         __LINE__);
    subscribeHandler<msg::download::InsertDisk>(
            [](Self& self, const auto& m) {
                // Without a connected desktop client the request is dropped.
                if (self.mClientAlive.load() != 0)
                    self.mExternalRequestHandler.pushInsertDisk(m.offerId, vel::domain::model::Slug(m.slug), m.diskNo);
            },
            __LINE__);
    subscribeHandler<msg::gls::GameLaunchPending>([](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
    subscribeHandler<msg::gls::RequestExternalLauncherElevatedRelaunch>(
            [](Self& self, const auto& m) { self.handleMessage(m); }, __LINE__);
}

// The caller has to make sure that mIpcServer exists; it is used here without a test.
void BackgroundServiceComponent::Impl::relayToUser(const vel::services::ipc::IpcSender& sender,
                                                   const messaging::MessagePtr& message, std::string_view typeName) {
    // Without a known user there is no one the message may be limited to. It is dropped rather
    // than sent to all clients, which would show one user's message to the others.
    if (!sender.peerKnown) {
        VEL_LOG(WARN, "Not relaying [{}] from client [{}]: its user is not known", typeName, sender.clientName);
        return;
    }
    mIpcServer->broadcastToUser(sender.uid, message);
}

void BackgroundServiceComponent::Impl::subscribeRelays() {
    // The empty TypeList argument only carries the types; the fold then makes one subscription for
    // each of them, in the order of the list. A type is relayed by adding it to
    // componentMessages::Relayed.
    [this]<class... M>(componentMessages::TypeList<M...>) { (subscribeRelay<M>(), ...); }(componentMessages::Relayed{});
}

void BackgroundServiceComponent::Impl::subscribeAgentForwarding() {
    // Built like subscribeRelays(), over the list of types meant for the agent.
    [this]<class... M>(componentMessages::TypeList<M...>) {
        (subscribeAgent<M>(), ...);
    }(componentMessages::ForwardedToAgent{});
}

// Works in two steps: the announcement goes out at once on the caller's thread, and the stopping
// and the restart follow as a task on the component's queue, so the caller does not wait for the
// processes to end.
void BackgroundServiceComponent::Impl::restart(RequestSource source) const {
    messaging::Mailbox::broadcast(std::make_shared<const Concrete<msg::application::ShutdownAppSuite>>(
            msg::application::ShutdownAppSuite{source}));
    mComponent.mWorkQueue.push(vel::foundation::WrappedTask<void()>(
            [this, source] {
                // The other processes get up to 5000 ms. If they cannot be stopped, the task ends
                // here and this service keeps running.
                if (!mStopSuiteProcesses(suite::RepairStateApp::BackgroundService, std::chrono::milliseconds(5000))) {
                    VEL_LOG(WARN, "Failed to enter repair state, skipping request [{}]", toString(source));
                    return;
                }
                if (source == RequestSource::AppRecovery) {
                    // Set before the restart is asked for, as it has to be in place when the
                    // service goes down; start actions are carried out from onUpdate().
                    mStartActionHandler->setStartAction(StartAction::ClearAppCache);
                }
                mSuiteUtils->restartService(BgsRestartOptions{});
            },
            {"", "restart", __LINE__}));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::EntitlementDataLoaded& message) {
    // The message carries a cache id, not the store; the store is looked up and kept for the later
    // counts, which need the entitlements and the installs together.
    mEntitlementStore = lockCached<content::EntitlementStore>(message.entitlementStoreCacheId);
    content::entitlementHelpers::sendLibraryCountsTelemetry(mEntitlementStore, mInstallStore);
}

// Turns an internal change into the InstallUpdated that clients understand. The message names a
// store by its cache id, which means nothing in another process, so the install details are read
// out of the store and sent in full.
void BackgroundServiceComponent::Impl::handleMessage(const msg::content::ContentInstallStateChanged& message) {
    content::entitlementHelpers::sendLibraryCountsTelemetry(mEntitlementStore, mInstallStore);
    VEL_LOG(INFO, "Received 'ContentInstallStateChanged' msg, forwarding InstallUpdated.");
    msg::content::InstallUpdated updated;
    updated.offerKeys = message.offerKeys;
    const content::InstallStoreConstRef store = lockCached<content::InstallStore>(message.installStoreCacheId);
    updated.contentInfo = componentSupport::installInfosFromStore(store);
    updated.softwareIds = message.softwareIds;
    // Only to the IPC clients: no component of the service receives this one.
    if (mIpcServer) {
        mIpcServer->broadcastToClients(
                std::make_shared<const Concrete<msg::content::InstallUpdated>>(std::move(updated)));
    }
}

// The order matters: the server is created first, then its connection events are wired, then its
// incoming messages are let into the process, and the controllers that depend on the queue follow.
void BackgroundServiceComponent::Impl::onPreInit() {
    auto configured = getConfiguredBgsIpcTarget();
    if (configured.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "Failed to determine configured BGS IPC target, error: [{}]",
                                 configured.peekErrorUnchecked());
    }
    // A configuration that cannot be read is not the end: the target falls back to a default
    // IpcPort, and the port branch below is taken.
    const FixedIpcTarget target =
            configured.isOk() ? configured.peekUnchecked() : FixedIpcTarget::fromPort(vel::services::ipc::IpcPort());
    if (target.isPipe()) {
        mIpcServer = std::make_shared<IpcServerBackgroundService>(mQueue);
        // Published only when the server listens; passIpcPortInfo() checks that.
        passIpcPortInfo(target);
    } else {
        mIpcServer = std::make_shared<IpcServerBackgroundService>(target.port().value(), mQueue);
        // The port is taken from the server and not from the configuration, so that the port file
        // names the one the server itself holds.
        passIpcPortInfo(FixedIpcTarget::fromPort(mIpcServer->mPort));
    }

    using ServerEvent = vel::foundation::Event<const std::string&, bool>;
    // The event is moved to the component's queue, so the tracker is used from there only. The
    // name arrives by reference and is copied into the task, and mLifetime guards the call in case
    // the task is reached after this object is gone. The id is kept for onTerm().
    mIpcServerListenerId = static_cast<int>(mIpcServer->mConnectivityChanged.addListener(
            {[this](const std::string& name, bool connected) {
                 mQueue.push(vel::foundation::WrappedTask<void()>(
                         mLifetime.guardedCall([this, name, connected] {
                             mIpcConnectivityTracker.connectivityChanged(name, connected);
                         }),
                         vel::foundation::SourceLocation{"", "operator()", __LINE__}));
             },
             ServerEvent::nextId(),
             {"", "onPreInit", __LINE__}}));
    // The tracker picks out the desktop client's connections; these drive the count in
    // mClientAlive.
    mIpcConnectivityTracker.mDesktopClientConnectivityChanged.addListener(
            {[this](bool connected) { onDesktopClientConnectivityChanged(connected); },
             vel::foundation::Event<bool>::nextId(),
             {"", "onPreInit", __LINE__}});
    // Unlike the event above, this one reports clients by name to the whole process. The name is
    // only a view and is copied, as the message can outlive it.
    mIpcConnectivityTracker.mClientConnectivityChanged.addListener(
            {[](std::string_view name, bool connected) {
                 broadcast(msg::application::IpcClientConnectionChanged{std::string(name), connected});
             },
             vel::foundation::Event<std::string_view, bool>::nextId(),
             {"", "onPreInit", __LINE__}});

    wireExternalRequests();

    // The way in for what clients send: a broadcast reaches this component's own mailbox too,
    // where the message is handled, relayed or forwarded.
    mIpcServer->handleMessage = [](const messaging::MessagePtr& message) { messaging::Mailbox::broadcast(message); };

    // The coordinator's override list, read once here.
    mGameElevationProxyCoordinator.init();

    // Runs every 5000 ms, and the same 5 seconds are handed to sendMemoryUsage(), so the two
    // values belong together.
    mMemoryUsageTimer = mQueue.createTimer(
            vel::foundation::WrappedTask<void()>(
                    [] {
                        vel::apps::telemetryUtils::sendMemoryUsage(std::chrono::seconds(5), "QuarnBackgroundService");
                    },
                    vel::foundation::SourceLocation{"", "onPreInit", __LINE__}),
            vel::foundation::WorkQueueTimerMode::Repeating, std::chrono::milliseconds(5000));

    // The update controller can ask whether an external action is still waiting, and through its
    // callback the handler tries again to announce one.
    mUpdateController.init(
            mQueue, [this] { return mExternalRequestHandler.hasPendingExternalAction(); },
            [this](bool) { mExternalRequestHandler.trySendActionRequestAvailable(); });
    mExternalRequestHandler.init(mQueue);

    // A new server time is cut to whole microseconds, the unit of the message, and told to the
    // process.
    Singleton<vel::services::servertime::ServerTime>::create(mQueue, [](std::chrono::system_clock::time_point time) {
        broadcast(msg::application::TrustedClockUpdated{std::chrono::time_point_cast<std::chrono::microseconds>(time)});
    });
    // Lets the destructor destroy the instance only when it was created here; a component torn
    // down before this point must leave it alone.
    mOwnsServerTime = true;

    mCloudSyncController.emplace(mQueue, mComponent.mMailbox);

    // One of the two ways to follow the network is chosen once, at start; the flag is not looked
    // at again here. The destructor undoes either.
    if (vel::services::featureFlags::isFeatureEnabled("connectivity_experience_ux", false)) {
        trackNetworkState(mConnectivityListenerHandle);
    } else {
        // Reports arrive through the queue, and mLifetime guards the callback against one that
        // comes after teardown. The id is kept for the destructor.
        mNetworkStateCallbackId = static_cast<int>(startAppConnectivityReports(
                platformAppConnectivity(), mQueue,
                mLifetime.guardedCall([this](bool online) { onAppConnectivityChanged(online, mOfflineCount); })));
    }
    sendBootSessionStart();
    mTelemetryRelayId = addTelemetryRelay();
}

// Acts on the first client that comes and the last that goes. First in: the count becomes 1 and
// ClientConnected is sent. Second in: it becomes 2 and the method returns. One leaves: it is 1
// again, but this is no connect, so neither branch runs. The last leaves: it is 0 and
// ClientDisconnected is sent.
void BackgroundServiceComponent::Impl::onDesktopClientConnectivityChanged(bool connected) {
    // The atomic calls return the value from before the change, hence the correction by one.
    const int32_t alive = connected ? mClientAlive.fetch_add(1) + 1 : mClientAlive.fetch_sub(1) - 1;
    if (alive > 1) return;
    if (connected && alive == 1) {
        mBackgroundAgentController.resetAttempts();
        broadcast(msg::application::ClientConnected{});
        // The trusted time is told again because a client that has just connected missed earlier
        // broadcasts. Nothing is sent when there is no clock or no trusted time yet.
        if (const auto* clock = Singleton<vel::IClock>::getMutableUnchecked()) {
            if (const auto trusted = clock->trustedNow()) broadcast(msg::application::TrustedClockUpdated{*trusted});
        }
        mUpdateController.handleClientConnected();
    } else if (!connected && alive == 0) {
        broadcast(msg::application::ClientDisconnected{});
        mClientStartAttempted.exchange(false);
        // To the IPC clients only.
        mIpcServer->broadcastToClients(
                std::make_shared<const Concrete<msg::ui::ChangeSplashVisibility>>(msg::ui::ChangeSplashVisibility{
                        msg::ui::ChangeSplashVisibility::Reason{10}, msg::ui::ChangeSplashVisibility::Type::Close, 0}));
    }
}

void BackgroundServiceComponent::Impl::onUpdate() {
    mBackgroundAgentController.update();
    // The launch helper the agent starts restarts the service.
    if (mRestartRequestWatch.stopDue()) {
        vel::OsServiceController::quit();
        return;
    }
    // The start action is only carried out when the handler says it can be. If it leaves a restart
    // pending, the watch is set waiting, and a later update finds stopDue() and quits.
    if (mStartActionHandler != nullptr && mStartActionHandler->canHandleStartAction() &&
        mStartActionHandler->handleOnStartAction() == StartActionResult::RestartPending)
        mRestartRequestWatch.await();
    mTamberMigrator.update();
}

// The subscriptions are suspended before the machine sleeps; onResume() takes them up again.
void BackgroundServiceComponent::Impl::onSuspend() {
    vel::services::graphql::suspendSubscriptions();
    mUpdateController.pause();
}

// The server time is asked for again because the machine has slept since the last answer. Before
// onPreInit() there is no such object, and the query is left out.
void BackgroundServiceComponent::Impl::onResume() {
    mUserSessionController.onResume();
    vel::services::graphql::resumeSubscriptions();
    // Does nothing while a query is in flight.
    if (auto* serverTime = Singleton<vel::services::servertime::ServerTime>::getMutableUnchecked()) serverTime->query();
}

// The update controller is taken down in two stages: it is warned here, before the other parts
// stop, and ended in onPostTerm().
void BackgroundServiceComponent::Impl::onPreTerm() { mUpdateController.onPreTerm(); }

void BackgroundServiceComponent::Impl::onTerm() {
    vel::services::graphql::disconnectSubscriptions();
    vel::services::platform::networkState::stop();
    vel::services::platform::powerState::term();
    // The listener refers to this object, while ipcServer() hands out shares that can keep the
    // server alive for longer; a later connection event must not reach it. There is no server when
    // onPreInit() did not run.
    if (mIpcServer) mIpcServer->mConnectivityChanged.remove(static_cast<uint32_t>(mIpcServerListenerId));
}

void BackgroundServiceComponent::Impl::onPostTerm() {
    // Removed only when this process wrote it. A service that failed to listen would otherwise
    // delete the file of the one that holds the endpoint.
    if (mPortFilePublished) mPortFile.remove();
    mExternalRequestHandler.term();
    mUpdateController.onTerm();
}

void BackgroundServiceComponent::Impl::passIpcPortInfo(const FixedIpcTarget& target) {
    // An endpoint that is not listening is not made known, since clients would be sent to a
    // service that cannot answer there. BackgroundService::run() makes the same check and ends the
    // start.
    if (!mIpcServer || !mIpcServer->listening()) return;
    mPortFile.publish(target);
    // Remembered for onPostTerm(), which removes the file on the strength of this flag.
    mPortFilePublished = true;
}

}  // namespace vel::apps
