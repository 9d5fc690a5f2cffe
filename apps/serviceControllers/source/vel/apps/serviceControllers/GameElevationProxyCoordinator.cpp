#include <vel/apps/serviceControllers/GameElevationProxyCoordinator.h>

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/content/InstallStateNotifications.h>
#include <vel/domain/messages/content/LibraryStoreMessages.h>
#include <vel/domain/messages/gls/ElevatedLaunch.h>
#include <vel/domain/model/content/EntitlementHelpers.h>
#include <vel/domain/model/content/EnvironmentHelpers.h>
#include <vel/domain/settings/TitleConfig.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/concurrency/Executors.h>
#include <vel/foundation/event/Lifetime.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/statemachine/StateMachineBase.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>
#include <vel/services/process/Process.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

namespace vel::apps {

namespace {

namespace messaging = vel::foundation::messaging;
namespace msg = vel::domain::messages;
namespace content = vel::domain::model::content;
using vel::domain::model::gls::GameErrorCode;
using vel::foundation::utils::Singleton;

template <class M>
messaging::MessagePtr makeMessage(M payload) {
    return std::make_shared<const messaging::detail::ConcreteMessage<M>>(std::move(payload));
}

bool configBool(const std::string& key, bool defaultValue) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<bool>(key, defaultValue) : defaultValue;
}

std::string configText(const std::string& key) {
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<std::string>(key, std::string()) : std::string();
}

// The real QuarnGEP process.
class ServiceGepProcess final : public GepProcess {
public:
    int32_t create(const vel::services::process::LaunchProcessInfo& info) override {
        return static_cast<int32_t>(mProcess.createProcess(info));
    }
    int32_t run() override { return static_cast<int32_t>(mProcess.run()); }
    int32_t pid() const override { return mProcess.getPid(); }

private:
    vel::services::process::Process mProcess;
};

// The record's folder is there: installed, and a directory on disk.
bool hasInstallFolder(const content::ContentInstallInfo& info) {
    const auto folder = info.getInstallLocation();
    if (folder.isError()) return false;
    struct stat st {};
    return ::stat(folder.peekUnchecked().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file there, or an application bundle (a folder named ".app") that the platform opens.
bool isLaunchable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    return S_ISDIR(st.st_mode) && vel::PlatformUtils::isAppBundlePath(path);
}

// The master title ids the entitlement is known by.
bool entitlementHasMasterTitleId(const content::Entitlement& entitlement, const std::string& masterTitleId) {
    if (entitlement.catalogIds.masterTitleId == masterTitleId) return true;
    for (const auto& id : entitlement.catalogIds.masterTitleIds) {
        if (id == masterTitleId) return true;
    }
    return false;
}

}  // namespace

uint64_t drawLaunchToken() {
    for (;;) {
        uint64_t token = 0;
        const ssize_t got = ::getrandom(&token, sizeof token, 0);
        if (got == static_cast<ssize_t>(sizeof token) && token != 0) return token;
        if (got < 0 && errno != EINTR) {
            // No kernel source: not fatal for the launch, but it must not be predictable.
            VEL_ASSERT_UNCONDITIONAL(Fatal, "getrandom failed, errno [{}]", errno);
        }
    }
}

vel::Result<void, std::string> checkGepExecutable(const std::string& path) {
    if (path.empty() || path.front() != '/') return vel::makeError("not an absolute path: [" + path + "]");
    // Opened without following a link at the last component; the checks read the open file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return vel::makeError(fmt::format("cannot open [{}]: errno [{}]", path, errno));
    struct stat st {};
    const int statted = ::fstat(fd, &st);
    ::close(fd);
    if (statted != 0) return vel::makeError(fmt::format("cannot stat [{}]: errno [{}]", path, errno));
    if (!S_ISREG(st.st_mode)) return vel::makeError("not a regular file: [" + path + "]");
    if (::geteuid() == 0) {
        if (st.st_uid != 0) return vel::makeError(fmt::format("[{}] is owned by uid [{}], not root", path, st.st_uid));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return vel::makeError(fmt::format("[{}] is writable by others (mode {:o})", path, st.st_mode & 07777));
        }
    }
    return vel::makeOk();
}

// The machine and the launch context. Everything runs on mQueue.
class GameElevationProxyCoordinator::FsmHost {
public:
    static constexpr uint64_t kResponseTimeoutMs = 3500;

    FsmHost(GameElevationProxyCoordinator& coordinator, vel::foundation::WorkQueueHandle queue)
        : mCoordinator(coordinator), mQueue(queue) {
        using namespace vel::foundation;
        mMachine.setHost(this);
        mMachine.setExecutor(concurrency::WorkQueueExecutor(mQueue));
        mMachine.setName("GameElevationProxyFSM");
        mMachine.registerEvent(eventIdOf<RunGameElevationProxy>(), sizeof(RunGameElevationProxy),
                               alignof(RunGameElevationProxy), nullptr, RunGameElevationProxy::kNameShort);
        mMachine.registerEvent(eventIdOf<CheckGepProcessStatus>(), sizeof(CheckGepProcessStatus),
                               alignof(CheckGepProcessStatus), nullptr, CheckGepProcessStatus::kNameShort);
        mMachine.registerEvent(eventIdOf<GepCommunicationStatus>(), sizeof(GepCommunicationStatus),
                               alignof(GepCommunicationStatus), nullptr, GepCommunicationStatus::kNameShort);
        const State idle = mMachine.addState("idle");
        const State create = mMachine.addState("createGepProcess");
        const State running = mMachine.addState("gepRunning");
        mMachine.setStart(idle);

        const Action reset = mMachine.registerAction("resetState", INVALID_EVENT,
                                                     [](void* host, const void*) { self(host).resetState(); });
        const Action createProcess = mMachine.registerAction(
                "createGepProcess", INVALID_EVENT, [](void* host, const void*) { self(host).doCreateGepProcess(); });
        const Action failure =
                mMachine.registerAction("notifyGepProcessFailure", INVALID_EVENT,
                                        [](void* host, const void*) { self(host).doNotifyGepProcessFailure(); });
        const Action notifyRunning = mMachine.registerAction(
                "notifyGepRunning", eventIdOf<GepCommunicationStatus>(), [](void* host, const void* event) {
                    self(host).doNotifyGepResult(*static_cast<const GepCommunicationStatus*>(event));
                });
        const Action startTimer = mMachine.registerAction("doStartTimer", INVALID_EVENT,
                                                          [](void* host, const void*) { self(host).doStartTimer(); });
        const Action stopTimer = mMachine.registerAction("doStopTimer", INVALID_EVENT,
                                                         [](void* host, const void*) { self(host).doStopTimer(); });
        const Condition created =
                mMachine.registerCondition("isGepProcessCreated", INVALID_EVENT, [](void* host, const void*) {
                    const FsmHost& h = self(host);
                    return h.mProcess != nullptr && h.mCreateError == 0 && h.mRunError == 0;
                });
        (void)created;

        mMachine.setOnEnter(idle, &reset, 1);
        mMachine.setOnEnter(create, &createProcess, 1);
        mMachine.setOnEnter(running, &startTimer, 1);
        mMachine.setOnExit(running, &stopTimer, 1);

        mMachine.addStateTransition(idle, eventIdOf<RunGameElevationProxy>(), Condition(), nullptr, 0, create);
        mMachine.addStateTransition(create, eventIdOf<CheckGepProcessStatus>(),
                                    mMachine.getCondition("isGepProcessCreated"), nullptr, 0, running);
        mMachine.addStateTransition(create, eventIdOf<CheckGepProcessStatus>(),
                                    mMachine.getCondition("!isGepProcessCreated"), &failure, 1, idle);
        mMachine.addStateTransition(running, eventIdOf<GepCommunicationStatus>(), Condition(), &notifyRunning, 1, idle);
        mMachine.start();
    }

    ~FsmHost() {
        // The context first (process handle, timer), then the machine; queued tasks are guarded.
        mTimer.reset();
        mProcess.reset();
    }

    // Allocates the event in the machine's queue, copies it in and posts one dispatch task.
    template <class E>
    int32_t queue(const E& event) {
        if (!mMachine.isRunning()) return 0;
        void* buffer = mMachine.allocEvent(vel::foundation::eventIdOf<E>());
        if (buffer == nullptr) return 0;
        new (buffer) E(event);
        mQueue.push(vel::foundation::WrappedTask<void()>(
                mLifetime.guardedCall([this] { mMachine.dispatchQueued(mMachine.getQueueSize()); }),
                {"", "GameElevationProxyFSM::queue", __LINE__}));
        return mMachine.getQueueSize();
    }

    bool idle() const { return stateName() == "idle"; }
    bool gepRunning() const { return stateName() == "gepRunning"; }
    std::string stateName() const {
        const auto id = mMachine.getCurrentStateId();
        return id == vel::foundation::INVALID_STATE ? std::string() : mMachine.getStateData(id).name;
    }

    // The launch context.
    std::unique_ptr<GepProcess> mProcess;
    int32_t mRunError = 0;
    int32_t mCreateError = 0;
    std::string mContentId;
    content::OfferKey mOfferKey;
    std::string mMasterTitleId;
    std::string mExePath;
    std::string mProxiedExePath;
    std::string mCmdArgs;
    uint64_t mToken = 0;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mTimer;
    // Ours: the client that asked for this launch, to whom its token and outcome go.
    std::optional<vel::services::ipc::IpcSender> mRequester;
    int32_t mGepPid = 0;  // the QuarnGEP this launch started; 0: none

    std::string mGepPath;  // empty: <install folder>/QuarnGEP
    GepProcessFactory mFactory;

private:
    static FsmHost& self(void* host) { return *static_cast<FsmHost*>(host); }

    void sendToRequester(messaging::MessagePtr message) const {
        if (!mRequester) {
            VEL_LOG(WARN, "Elevated launch: no requesting client to tell [{}]", message->getTypeNameView());
            return;
        }
        if (!vel::services::ipc::sendToConnection(*mRequester, message)) {
            VEL_LOG(INFO, "Elevated launch: client [{}] has gone, [{}] not sent", mRequester->clientName,
                    message->getTypeNameView());
        }
    }

    std::string gepPath() const {
        return mGepPath.empty() ? vel::fs::joinPath(vel::platform::installFolder(), "QuarnGEP") : mGepPath;
    }

    void resetState() {
        mProcess.reset();
        mRunError = 0;
        mCreateError = 0;
        mContentId.clear();
        mOfferKey = content::OfferKey{};
        mMasterTitleId.clear();
        mExePath.clear();
        mProxiedExePath.clear();
        mCmdArgs.clear();
        mToken = 0;
        mTimer.reset();
        mRequester.reset();
        mGepPid = 0;
    }

    void doCreateGepProcess() {
        const std::string path = gepPath();
        mProcess.reset();
        mGepPid = 0;
        auto allowed = checkGepExecutable(path);
        if (allowed.isError()) {
            // No process: the status check reports 19.
            VEL_LOG(ERROR, "QuarnGEP may not be started: {}", allowed.peekErrorUnchecked());
            mCreateError = static_cast<int32_t>(vel::services::process::Process::Error::ExecutableInvalid);
            queue(CheckGepProcessStatus{});
            return;
        }
        mProcess = mFactory ? mFactory() : std::make_unique<ServiceGepProcess>();
        vel::services::process::LaunchProcessInfo info;
        info.exe = path;
        info.args = mCmdArgs;
        // Its own folder, not the service's.
        const size_t slash = path.rfind('/');
        info.dir = slash == 0 ? std::string("/") : path.substr(0, slash);
        info.env.clear();
        info.breakaway = true;
        info.existingPid = 0;
        mCreateError = mProcess->create(info);
        if (mCreateError != 0) {
            VEL_LOG(ERROR, "Could not create QuarnGEP process. Error code=[{}]", mCreateError);
        } else {
            mRunError = mProcess->run();
            if (mRunError != 0) VEL_LOG(ERROR, "Could not run QuarnGEP process. Error code=[{}]", mRunError);
            else mGepPid = mProcess->pid();
        }
        queue(CheckGepProcessStatus{});
    }

    void doNotifyGepProcessFailure() {
        if (!mProcess || mCreateError != 0) {
            sendToRequester(makeMessage(msg::gls::GepReady{mMasterTitleId, 0, 0, gepCodes::kGepProcessCreationFailed}));
        } else if (mRunError != 0) {
            sendToRequester(makeMessage(msg::gls::GepReady{mMasterTitleId, 0, 0, gepCodes::kGepProcessRunFailed}));
        }
    }

    void doStartTimer() {
        mTimer = mQueue.createTimer(
                vel::foundation::WrappedTask<void()>(mLifetime.guardedCall([this] {
                    queue(GepCommunicationStatus{1, 0});
                }),
                                                     vel::foundation::SourceLocation{"", "doStartTimer", __LINE__}),
                vel::foundation::WorkQueueTimerMode::SingleShot, std::chrono::milliseconds(kResponseTimeoutMs));
    }

    void doStopTimer() { mTimer.reset(); }

    void doNotifyGepResult(const GepCommunicationStatus& status) {
        if (status.status == 0) {
            sendToRequester(makeMessage(msg::gls::GepReady{mMasterTitleId, mToken, status.port, gepCodes::kNone}));
        } else if (status.status == 1) {
            VEL_LOG(ERROR, "QuarnGEP didn't respond in time. The elevated game launch will not succeed.");
            sendToRequester(
                    makeMessage(msg::gls::GepReady{mMasterTitleId, 0, status.port, gepCodes::kGepResponseTimeout}));
        }
    }

    GameElevationProxyCoordinator& mCoordinator;
    vel::foundation::StateMachineBase mMachine;
    vel::foundation::WorkQueueHandle mQueue;
    // Last: gone first, so tasks still queued do nothing.
    vel::foundation::Lifetime mLifetime;
};

GameElevationProxyCoordinator::GameElevationProxyCoordinator(messaging::Mailbox& mailbox,
                                                             vel::foundation::WorkQueueHandle queue)
    : mMailbox(mailbox), mFsmHost(std::make_unique<FsmHost>(*this, queue)) {
    const auto subscribe = [this](messaging::MessageId id, auto handler, int line) {
        mMailbox.subscribe(id,
                           messaging::MessageHandler(std::move(handler), {"", "GameElevationProxyCoordinator", line}),
                           messaging::SubscriptionType::Shared);
    };
    subscribe(
            messaging::detail::ConcreteMessage<msg::content::EntitlementDataLoaded>::kPayloadTypeHash,
            [this](const messaging::MessagePtr& m) {
                if (const auto* loaded = m->get<msg::content::EntitlementDataLoaded>())
                    onEntitlementDataLoaded(loaded->entitlementStoreCacheId);
            },
            __LINE__);
    subscribe(
            messaging::detail::ConcreteMessage<msg::content::EntitlementDataUnloaded>::kPayloadTypeHash,
            [this](const messaging::MessagePtr&) { onEntitlementDataUnloaded(); }, __LINE__);
    subscribe(
            messaging::detail::ConcreteMessage<msg::content::InstallStoreAdded>::kPayloadTypeHash,
            [this](const messaging::MessagePtr& m) {
                if (const auto* added = m->get<msg::content::InstallStoreAdded>())
                    onInstallStoreAdded(added->installStoreCacheId);
            },
            __LINE__);
    subscribe(
            messaging::detail::ConcreteMessage<msg::gls::RequestElevatedGameLaunch>::kPayloadTypeHash,
            [this](const messaging::MessagePtr& m) { onRequestElevatedGameLaunch(m); }, __LINE__);
    subscribe(
            messaging::detail::ConcreteMessage<msg::gls::ElevatedLaunchInfoRequest>::kPayloadTypeHash,
            [this](const messaging::MessagePtr& m) { onElevatedLaunchInfoRequest(m); }, __LINE__);
}

GameElevationProxyCoordinator::~GameElevationProxyCoordinator() {
    mFsmHost.reset();
    mInstallStore.reset();
    mEntitlementStore.reset();
    mOverrideMasterTitleIds.clear();
}

void GameElevationProxyCoordinator::init() {
    loadElevatedContentOverrides();
    mInitialised = true;
}

void GameElevationProxyCoordinator::loadElevatedContentOverrides() {
    std::unordered_set<std::string> ids;
    // splitToSet trims each part; an empty part ("id1,") would make "" eligible, so it goes.
    for (const auto& id : vel::foundation::splitToSet(configText("gls.elevatedContentOverrideMasterTitleIds"))) {
        const std::string trimmed = vel::foundation::trim(id);
        if (!trimmed.empty()) ids.insert(trimmed);
    }
    mOverrideMasterTitleIds = std::move(ids);
}

vel::Result<uint64_t, GameErrorCode> GameElevationProxyCoordinator::handleLaunchElevatedGame(
        const std::string& masterTitleId, const content::OfferKey& offerKey, const std::string& cmdParams) {
    FsmHost& host = *mFsmHost;
    if (configBool("flags.enableCmdParamValidation", true) &&
        !vel::foundation::process::isValidCommandLine(cmdParams)) {
        VEL_LOG(WARN,
                "Invalid command parameters are passed with the elevated game launch request. masterTitleId=[{}] "
                "cmdParams[{}]",
                masterTitleId, cmdParams);
        return vel::makeError(gepCodes::kInvalidCommandParameters);
    }
    const content::EntitlementRef entitlement =
            mEntitlementStore ? content::entitlementHelpers::findByOfferKey(mEntitlementStore, offerKey) : nullptr;
    if (!entitlement) {
        VEL_LOG(WARN,
                "Invalid launch elevated game request. Unable to find entitlement for offerId=[{}] externalType=[{}]",
                offerKey.offerId, offerKey.externalType);
        return vel::makeError(gepCodes::kEntitlementNotFound);
    }
    if (!mInstallStore) {
        VEL_LOG(WARN,
                "Invalid launch elevated game request. Unable to find InstallStore for offerId=[{}] externalType=[{}]",
                offerKey.offerId, offerKey.externalType);
        return vel::makeError(gepCodes::kInstallStoreUnavailable);
    }
    const auto info = mInstallStore->getInfo(entitlement->catalogIds.softwareId);
    if (!info) {
        VEL_LOG(WARN,
                "Invalid launch elevated game request. Unable to find install info for offerId=[{}] softwareId=[{}]",
                offerKey.offerId, entitlement->catalogIds.softwareId);
        return vel::makeError(gepCodes::kInstallInfoNotFound);
    }
    VEL_LOG(DEBUG, "Elevated game launch requested. masterTitleId=[{}]", masterTitleId);

    // Into locals: a busy machine's running launch keeps its context.
    std::string exePath;
    std::string proxiedExePath;
    std::string cmdArgs;
    int32_t unused = 0;
    content::environmentHelpers::FeatureFlags flags;
    flags.overlay = configBool("user.ZelEnabled", true);
    auto paths = content::environmentHelpers::getPathAndArgsLaunchParams(*entitlement, *info, exePath, proxiedExePath,
                                                                         cmdArgs, std::string(), unused, flags);
    if (paths.isError()) {
        VEL_LOG(WARN, "Elevated game launch: no executable for offerId=[{}]: {}", offerKey.offerId,
                paths.peekErrorUnchecked());
    }
    // Nothing that is not there is handed to QuarnGEP to launch.
    const bool installed = hasInstallFolder(*info);
    for (std::string* path : {&exePath, &proxiedExePath}) {
        if (path->empty() || isLaunchable(*path)) continue;
        VEL_LOG(WARN, "Elevated game launch: executable [{}] of offerId=[{}] is not there", *path, offerKey.offerId);
        path->clear();
    }
    const std::string& execPath = proxiedExePath.empty() ? exePath : proxiedExePath;
    VEL_ASSERT(Fatal, !execPath.empty(), "execPath should not be empty here");
    if (execPath.empty()) {
        // Refused, not granted: the client learns that no launch follows.
        const GameErrorCode code = installed ? gepCodes::kNoUsableExecutable : gepCodes::kInstallInfoNotFound;
        VEL_LOG(WARN,
                "Invalid launch elevated game request. No executable to launch for offerId=[{}] softwareId=[{}], "
                "errorCode=[{}]",
                offerKey.offerId, entitlement->catalogIds.softwareId, static_cast<int32_t>(code));
        return vel::makeError(code);
    }

    // Eligible: listed, and the request's title is the entitlement's own (a client may not
    // elevate any installed game under a listed id). isEligibleForElevation is false here.
    const bool listed = mOverrideMasterTitleIds.count(masterTitleId) != 0 &&
                        entitlementHasMasterTitleId(*entitlement, masterTitleId);
    if (!listed &&
        !vel::foundation::process::isEligibleForElevation(execPath, vel::foundation::process::ElevationSettings{})) {
        VEL_LOG(WARN, "Invalid launch elevated game request. Game is not eligible for elevation. masterTitleId=[{}]",
                masterTitleId);
        return vel::makeError(gepCodes::kNotEligibleForElevation);
    }
    // Busy from acceptance (the token set) until the machine is back in "idle" and reset.
    if (!host.idle() || host.mToken != 0) {
        VEL_LOG(WARN, "Elevated game launch refused: a launch is running. masterTitleId=[{}]", masterTitleId);
        return vel::makeError(gepCodes::kGepResponseTimeout);
    }
    const uint64_t token = drawLaunchToken();
    host.mExePath = std::move(exePath);
    host.mProxiedExePath = std::move(proxiedExePath);
    host.mToken = token;
    host.mContentId = entitlement->catalogIds.contentId;
    host.mMasterTitleId = masterTitleId;
    host.mOfferKey = entitlement->getOfferKey();
    host.mCmdArgs = cmdParams;
    host.queue(RunGameElevationProxy{});
    return vel::makeOk(token);
}

void GameElevationProxyCoordinator::onRequestElevatedGameLaunch(const messaging::MessagePtr& message) {
    const auto* request = message->get<msg::gls::RequestElevatedGameLaunch>();
    if (request == nullptr) return;
    const auto sender = vel::services::ipc::senderOf(message);
    auto result = handleLaunchElevatedGame(request->masterTitleId, request->offerKey, request->cmdParams);
    msg::gls::ElevatedGameLaunchToken answer{request->masterTitleId, 0, gepCodes::kNone};
    if (result.isOk()) {
        answer.token = result.peekUnchecked();
        // The launch's token and outcome go to this client alone.
        mFsmHost->mRequester = sender;
    } else {
        answer.errorCode = result.peekErrorUnchecked();
    }
    if (!sender) {
        VEL_LOG(WARN, "Elevated launch request without an IPC sender: the answer goes nowhere");
        return;
    }
    if (!vel::services::ipc::sendToConnection(*sender, makeMessage(std::move(answer)))) {
        VEL_LOG(INFO, "Elevated launch: client [{}] has gone, token not sent", sender->clientName);
    }
}

void GameElevationProxyCoordinator::onElevatedLaunchInfoRequest(const messaging::MessagePtr& message) {
    const auto* request = message->get<msg::gls::ElevatedLaunchInfoRequest>();
    if (request == nullptr) return;
    VEL_LOG(DEBUG, "QuarnGEP asked for elevated game launch information");
    FsmHost& host = *mFsmHost;
    const auto sender = vel::services::ipc::senderOf(message);
    // Only the QuarnGEP this machine started, while it is awaited, as the OS names its peer.
    const bool fromOurGep = sender && sender->peerKnown && host.mGepPid != 0 && sender->pid == host.mGepPid;
    if (!host.gepRunning() || !fromOurGep) {
        VEL_LOG(WARN, "Elevated launch information refused: state [{}], peer pid [{}], QuarnGEP pid [{}]",
                host.stateName(), sender ? sender->pid : 0, host.mGepPid);
        return;
    }
    msg::gls::ElevatedLaunchInfo info;
    info.contentId = host.mContentId;
    info.offerKey = host.mOfferKey;
    info.masterTitleId = host.mMasterTitleId;
    info.execPath = host.mExePath;
    if constexpr (vel::isConfigurableBuild) {
        auto overridden = vel::config::titleConfig::getOverrideExecutePath(host.mOfferKey.offerId);
        if (overridden.isOk() && !overridden.peekUnchecked().empty()) info.execPath = overridden.unwrapUnchecked();
    }
    info.cmdArgs = host.mCmdArgs;
    info.token = host.mToken;
    info.zelInjectionRequired = false;
    if (!vel::services::ipc::sendToConnection(*sender, makeMessage(std::move(info)))) {
        VEL_LOG(WARN, "Elevated launch information not sent: QuarnGEP's connection has gone");
    }
    host.queue(GepCommunicationStatus{0, request->gepPort});
}

void GameElevationProxyCoordinator::onEntitlementDataLoaded(uint64_t entitlementStoreCacheId) {
    VEL_LOG(DEBUG, "Elevation proxy: entitlement store [{}] announced", entitlementStoreCacheId);
    std::shared_ptr<content::EntitlementStore> store;
    if (auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked()) {
        store = cache->getObject<content::EntitlementStore>(entitlementStoreCacheId).lock();
    }
    mEntitlementStore = store;
    if (!mEntitlementStore) {
        VEL_LOG(WARN, "Entitlement Store is null while receiving an entitlement refresh, cacheId=[{}]",
                entitlementStoreCacheId);
    }
}

void GameElevationProxyCoordinator::onEntitlementDataUnloaded() { mEntitlementStore.reset(); }

void GameElevationProxyCoordinator::onInstallStoreAdded(uint64_t installStoreCacheId) {
    VEL_LOG(DEBUG, "Elevation proxy: install store [{}] announced", installStoreCacheId);
    std::shared_ptr<content::InstallStore> store;
    if (auto* cache = Singleton<vel::foundation::ObjectCache>::getMutableUnchecked()) {
        store = cache->getObject<content::InstallStore>(installStoreCacheId).lock();
    }
    mInstallStore = store;
}

void GameElevationProxyCoordinator::setGepPathForTests(std::string path) { mFsmHost->mGepPath = std::move(path); }

void GameElevationProxyCoordinator::setGepProcessFactoryForTests(GepProcessFactory factory) {
    mFsmHost->mFactory = std::move(factory);
}

std::string GameElevationProxyCoordinator::stateName() const { return mFsmHost->stateName(); }

}  // namespace vel::apps
