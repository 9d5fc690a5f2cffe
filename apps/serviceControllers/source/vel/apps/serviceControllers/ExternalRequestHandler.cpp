/*
 * Holds actions requested from outside in a queue until a client collects them. A push goes
 * through handlePushRequest, which either diverts the action to Tamber migration or queues it and
 * then tries to announce it; handlePopRequest later hands it out. The announcement is held back
 * while the update state forbids it and is tried again on later pushes and network changes. Some
 * actions are also saved through the preserved launch request, under a separate owner for
 * migration and for general use. One mutex guards the queue and the pending-launch flag.
 */
#include <vel/apps/serviceControllers/ExternalRequestHandler.h>

#include <vel/apps/protocol/PreservedLaunchRequest.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/NetworkState.h>
#include <vel/services/settings/Mode.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>

namespace vel::apps {

namespace {

using vel::domain::messages::application::ExternalAction;
using vel::domain::messages::application::ExternalActionType;
using vel::domain::model::ownership::PlatformType;
using vel::domain::model::ownership::RequestSource;
using vel::foundation::utils::Singleton;
namespace update = vel::domain::messages::update;

// The handler's own area of the connectivity service.
constexpr vel::domain::model::FeatureArea kNetworkArea{12};

// The range tests below work on these numbers, so renumbering the enumerators would change their
// answers without a compile error.
int32_t typeValue(const ExternalAction& action) { return static_cast<int32_t>(action.type); }

// The pending link request is decided by its own flag before the numbers are looked at. For the
// other types 1 to 11, 15 and 16 qualify, so 11 can be saved but 12, 13 and 14 cannot.
bool isPreservable(const ExternalAction& action) {
    const int32_t type = typeValue(action);
    if (action.type == ExternalActionType::PendingLink2QuarnRequest) return action.requiresPreservation;
    return (type >= 1 && type <= 11) || type == 15 || type == 16;
}

// Wider than isPreservable: type 12 counts here, and the preservation flag plays no part.
bool countsAsPending(const ExternalAction& action) {
    const int32_t type = typeValue(action);
    return (type >= 1 && type <= 12) || type == 15 || type == 16;
}

bool asksForSilentStart(const ExternalAction& action) {
    switch (action.type) {
    case ExternalActionType::GameLaunch:
    case ExternalActionType::Link2QuarnRequest:
    case ExternalActionType::PendingLink2QuarnRequest:
    case ExternalActionType::ProtocolReplay: return true;
    default: return false;
    }
}

std::string platformText(const ExternalAction& action) {
    return vel::domain::model::ownership::toString(action.platformType);
}

// The taxonomy is the only difference between push and pop events. Without a telemetry service
// nothing is sent.
void sendActionTelemetry(const char* taxonomy, const ExternalAction& action) {
    auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked();
    if (telemetry == nullptr) return;
    vel::foundation::TelemetryEvent event(taxonomy);
    event.setParam("platform", platformText(action));
    event.setParam("ext_content_id", action.externalAppId.get());
    event.setParam("ext_act_type", std::string(toString(action.type)));
    telemetry->logTelemetryEvent(event);
}

// Both conditions must hold: in Tamber mode a Steam action still takes the normal queue.
bool needsTamberMigration(const ExternalAction& action) {
    return vel::services::settings::isTamberMode() && action.platformType != PlatformType::Steam;
}

void logTamberMigrationNeeded(const ExternalAction& action) {
    VEL_LOG(INFO,
            "Tamber migration is needed for action [{}] on platform [{}], because tamber mode is enabled and "
            "platform is not Steam.",
            toString(action.type), platformText(action));
}

}  // namespace

std::string_view toString(ExternalRequestHandler::HoldReason reason) {
    switch (reason) {
    case ExternalRequestHandler::HoldReason::UpdateCheckNotCompleted: return "update check not completed";
    case ExternalRequestHandler::HoldReason::UpdateRequired: return "update required";
    }
    // Reached only by a value outside the enumeration. With no default case above, compilers can
    // warn when a new reason is left out.
    return "unknown";
}

// The network callback captures this object, so it has to be removed before the object goes.
ExternalRequestHandler::~ExternalRequestHandler() { term(); }

void ExternalRequestHandler::init(vel::foundation::WorkQueueHandle queue) {
    // Set before the callback is registered, because the handler drops notifications while the
    // queue is invalid.
    mWorkQueue = queue;
    // Without the platform's network services (a test, a tool) nothing is watched.
    if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
        mNetworkCallbackId = connectivity->addNetworkAvailabilityChangedCb(
                kNetworkArea, [this](bool available) { handleNetworkAvailabilityChanged(available); });
    }
    // Not a statement that the network is down, since the argument is ignored: it schedules a
    // first attempt to announce what is queued.
    handleNetworkAvailabilityChanged(false);
}

void ExternalRequestHandler::term() {
    // Makes repeated calls harmless, such as an explicit term() followed by the destructor's. The
    // id is cleared below even if the connectivity service has already gone.
    if (!mNetworkCallbackId) return;
    if (auto* connectivity = Singleton<vel::services::platform::IFeatureConnectivity>::getMutableUnchecked()) {
        connectivity->removeNetworkAvailabilityChangedCb(kNetworkArea, *mNetworkCallbackId);
    }
    mNetworkCallbackId.reset();
}

// Going online and going offline are treated alike, because trySendActionRequestAvailable reads
// the current update state itself. The attempt is pushed to the work queue and not made inside the
// network callback.
void ExternalRequestHandler::handleNetworkAvailabilityChanged(bool) {
    if (!mWorkQueue.isValid()) return;
    mWorkQueue.push(vel::foundation::WrappedTask<void()>([this] { trySendActionRequestAvailable(); },
                                                         {"", "handleNetworkAvailabilityChanged", __LINE__}));
}

void ExternalRequestHandler::handlePushRequest(const ExternalAction& action, std::optional<uint32_t> senderUid) {
    VEL_LOG(DEBUG, "Push external action, type: [{}]", toString(action.type));
    // Sent before the migration branch, so it also counts actions that are then diverted or
    // discarded.
    sendActionTelemetry("extActHandler.push.success", action);

    if (needsTamberMigration(action)) {
        if (action.type == ExternalActionType::PendingLink2QuarnRequest) {
            VEL_LOG(INFO,
                    "Pending Link2Quarn request is discarded during Tamber migration flows as it'll start Quarn app "
                    "only for it to be shutdown during migration");
            return;
        }
        logTamberMigrationNeeded(action);
        // Saved under the migration owner, which keeps it out of hasPendingExternalAction;
        // resumePreservedTamberAction picks it up later.
        if (isPreservable(action)) {
            savePreserveLaunchRequestData(buildPreserveLaunchRequestData(action),
                                          PreserveLaunchRequestOwner::TamberMigration);
        } else {
            VEL_LOG(INFO,
                    "Action [{}] on platform [{}] cannot be preserved, so it will be discarded during Tamber migration",
                    toString(action.type), platformText(action));
        }
        // Fired whether or not the action could be saved. The action is not queued in either case.
        tamberMigrationEvent.notify();
        return;
    }
    // The mutex is released between these two calls. If a client pops the action in that gap, the
    // second call finds an empty queue and does nothing.
    queueAction(action, senderUid);
    trySendActionRequestAvailable();
}

void ExternalRequestHandler::queueAction(const ExternalAction& action, std::optional<uint32_t> ownerUid) {
    std::lock_guard lock(mMutex);
    // An action without an owner can be collected by any requester; one with an owner only by that
    // user.
    mRequests.push_back({action, ownerUid});
    if (!isPreservable(action)) return;
    // A copy is saved if the action asks for it, if no update check has completed or if an update
    // is required. With a completed check, no required update and no such flag, the action lives
    // in the queue alone.
    if (action.requiresPreservation || !hasAnUpdateCheckCompleted() || getUpdateInfo().isUpdateRequired()) {
        savePreserveLaunchRequestData(buildPreserveLaunchRequestData(action), PreserveLaunchRequestOwner::Generic);
    }
}

void ExternalRequestHandler::trySendActionRequestAvailable() const {
    std::lock_guard lock(mMutex);
    if (mRequests.empty()) return;

    const update::UpdateInfo info = getUpdateInfo();
    std::optional<HoldReason> hold;
    // Tested first, so with updates disabled or offline the actions are announced even if no check
    // has completed, and do not wait for one.
    if (info.source == update::UpdateInfoSource::Disabled || info.source == update::UpdateInfoSource::Offline) {
        hold.reset();
    } else if (!hasAnUpdateCheckCompleted()) {
        hold = HoldReason::UpdateCheckNotCompleted;
    } else if (info.isUpdateRequired()) {
        hold = HoldReason::UpdateRequired;
    }

    // Held actions stay in the queue. The update-required event fires on each attempt held for
    // that reason, so its listeners can hear it more than once.
    if (hold) {
        VEL_LOG(DEBUG, "Hold external action notification, reason: [{}]", toString(*hold));
        if (*hold == HoldReason::UpdateRequired) updateRequiredEvent.notify();
        return;
    }
    // False only when the whole queue consists of ClientLaunchMigration actions. One InsertDisk
    // beside such an action is enough to make it true.
    const bool startClient = std::any_of(mRequests.begin(), mRequests.end(), [](const QueuedAction& queued) {
        return queued.action.type != ExternalActionType::ClientLaunchMigration;
    });
    VEL_LOG(DEBUG, "Send external action notification, start-client:[{}]", startClient);
    // Announcing removes nothing: until the actions are popped, a further attempt notifies again.
    // The mutex is held here, so a listener called directly must not wait for a thread that needs
    // this handler.
    actionRequestAvailableEvent.notify(startClient);
}

std::vector<ExternalAction> ExternalRequestHandler::handlePopRequest(std::optional<uint32_t> requesterUid) {
    std::lock_guard lock(mMutex);
    tryDeleteLaunchRequestFile(false);
    std::vector<ExternalAction> popped;
    std::deque<QueuedAction> kept;
    for (auto& queued : mRequests) {
        // With owners none, 501 and 502, requester 501 gets the first two and the third is kept. A
        // requester without a uid gets only the ownerless one, since an empty optional differs
        // from any set uid.
        if (queued.ownerUid && queued.ownerUid != requesterUid) {
            kept.push_back(std::move(queued));
            continue;
        }
        popped.push_back(std::move(queued.action));
        VEL_LOG(DEBUG, "Pop external action, type: [{}]", toString(popped.back().type));
        sendActionTelemetry("extActHandler.pop.success", popped.back());
    }
    // Puts back what belongs to others, still in its original order.
    mRequests = std::move(kept);
    return popped;
}

void ExternalRequestHandler::dropRequestBy(const std::function<bool(const ExternalAction&)>& predicate) {
    VEL_ASSERT(Error, predicate, "");
    // Calling an empty std::function would throw, so a missing predicate drops nothing. A given
    // one runs with the mutex held and must not call back into the handler.
    if (!predicate) return;
    std::lock_guard lock(mMutex);
    std::erase_if(mRequests, [&predicate](const QueuedAction& queued) { return predicate(queued.action); });
}

// Removes such requests from the queue only; preserved data is not touched.
void ExternalRequestHandler::handleClearLink2QuarnPendingReq() {
    dropRequestBy(
            [](const ExternalAction& action) { return action.type == ExternalActionType::PendingLink2QuarnRequest; });
}

void ExternalRequestHandler::pushExternalGameLaunch(
        const vel::domain::messages::application::ExternalUserInfo& userInfo,
        const vel::domain::model::content::OfferKey& offerKey, const vel::domain::model::Slug& slug,
        const std::string& cmdParams, const vel::domain::model::ownership::RequestData& requestData,
        const std::string& launchHelperArgument, std::optional<uint32_t> senderUid) {
    ExternalAction action;
    action.type = ExternalActionType::GameLaunch;
    action.userInfo = userInfo;
    action.offerKey = offerKey;
    action.slug = slug;
    action.cmdParams = cmdParams;
    action.requestData = requestData;
    action.launchHelperArgument = launchHelperArgument;
    // Copied from the request's owner because the migration test looks at platformType and not at
    // requestData.
    action.platformType = requestData.requestOwner;
    handlePushRequest(action, senderUid);
}

// The disk number travels in param1. No sender uid is passed on with the action.
void ExternalRequestHandler::pushInsertDisk(const vel::domain::model::OfferId& offerId,
                                            const vel::domain::model::Slug& slug, uint32_t disk) {
    ExternalAction action;
    action.type = ExternalActionType::InsertDisk;
    action.offerKey = {offerId, 0};
    action.slug = slug;
    action.requestData.requestSource = RequestSource::Itd;
    action.requestData.param1 = disk;
    handlePushRequest(action);
}

// Until it is popped, a request queued here can be withdrawn with handleClearLink2QuarnPendingReq.
void ExternalRequestHandler::pushPendingLink2QuarnRequest() {
    ExternalAction action;
    action.type = ExternalActionType::PendingLink2QuarnRequest;
    handlePushRequest(action);
}

void ExternalRequestHandler::resumePreservedTamberAction() {
    const auto preserved = getPreservedLaunchRequestData(PreserveLaunchRequestOwner::TamberMigration);
    if (!preserved) return;
    // The mode is tested again, since migration may still be due. In that case the action is saved
    // once more and migration is signalled, with nothing queued.
    if (needsTamberMigration(*preserved)) {
        logTamberMigrationNeeded(*preserved);
        savePreserveLaunchRequestData(buildPreserveLaunchRequestData(*preserved),
                                      PreserveLaunchRequestOwner::TamberMigration);
        tamberMigrationEvent.notify();
        return;
    }
    VEL_LOG(INFO, "Resuming preserved launch request from previous installer flow");
    // Deleted before queueing, because queueAction may save a fresh copy that a later delete could
    // remove.
    tryDeleteLaunchRequestFile(true);
    // Queued directly and not through handlePushRequest, so the action is not counted as pushed a
    // second time. It has no owner, and any requester can collect it.
    queueAction(*preserved, std::nullopt);
    trySendActionRequestAvailable();
}

// Makes both hasPendingExternalAction and requiresSilentClientStart true, even with an empty
// queue.
void ExternalRequestHandler::setGameLaunchPending() {
    std::lock_guard lock(mMutex);
    mGameLaunchPending = true;
}

bool ExternalRequestHandler::hasPendingExternalAction() const {
    std::lock_guard lock(mMutex);
    if (mGameLaunchPending || std::any_of(mRequests.begin(), mRequests.end(),
                                          [](const QueuedAction& queued) { return countsAsPending(queued.action); }))
        return true;
    // Consulted only when the flag and the queue give no answer. Data saved for Tamber migration
    // does not count.
    return getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic).has_value();
}

// Narrower than hasPendingExternalAction: it accepts only the four types of asksForSilentStart and
// does not look at preserved data.
bool ExternalRequestHandler::requiresSilentClientStart() const {
    std::lock_guard lock(mMutex);
    return mGameLaunchPending || std::any_of(mRequests.begin(), mRequests.end(), [](const QueuedAction& queued) {
               return asksForSilentStart(queued.action);
           });
}

bool ExternalRequestHandler::hasSteamLauncherRequest() const {
    std::lock_guard lock(mMutex);
    return std::any_of(mRequests.begin(), mRequests.end(), [](const QueuedAction& queued) {
        return queued.action.requestData.requestSource == RequestSource::SteamLauncher;
    });
}

// The callback must be set before the first action is queued; an attempt on an empty queue returns
// before it gets here. It is called with the mutex held, so it must not call back into methods
// that lock it.
update::UpdateInfo ExternalRequestHandler::getUpdateInfo() const {
    VEL_ASSERT(Fatal, doGetUpdateInfo, "");
    return doGetUpdateInfo();
}

// Has the same precondition as getUpdateInfo and is likewise called under the mutex.
bool ExternalRequestHandler::hasAnUpdateCheckCompleted() const {
    VEL_ASSERT(Fatal, doHasAnUpdateCheckCompleted, "");
    return doHasAnUpdateCheckCompleted();
}

}  // namespace vel::apps
