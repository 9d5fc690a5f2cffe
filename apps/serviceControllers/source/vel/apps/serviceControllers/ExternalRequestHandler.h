#pragma once

// The queue of launch requests from outside the desktop client, with the events that tell the
// owner when they may be announced, are held for an update, or need the edition migration.
// Actions that must outlive a client update or the migration go to the preserved launch request.
// An action carries one user's credentials: one a client sent is queued with the client's OS user
// and handed out only to that user's pops, beside the actions the service queued itself.

#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalUserInfo.h>
#include <vel/domain/messages/update/UpdateAvailabilityMessages.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vel::apps {

class ExternalRequestHandler {
public:
    using ExternalAction = vel::domain::messages::application::ExternalAction;

    enum class HoldReason : int32_t {
        UpdateCheckNotCompleted = 0,
        UpdateRequired = 1,
    };

    // The owner of an action whose sender the operating system could not name: no pop matches it.
    static constexpr uint32_t kUnknownUser = UINT32_MAX;

    ExternalRequestHandler() = default;
    ~ExternalRequestHandler();
    ExternalRequestHandler(const ExternalRequestHandler&) = delete;
    ExternalRequestHandler& operator=(const ExternalRequestHandler&) = delete;

    // Stores the queue and, while the platform's network services run, watches the network
    // (each change posts one announcement attempt to the queue); then queues a first attempt.
    void init(vel::foundation::WorkQueueHandle queue);
    // Stops watching the network.
    void term();
    void handleNetworkAvailabilityChanged(bool available);

    // Listeners run on the firing thread with the handler's lock held; they may call back into
    // the handler.
    mutable vel::foundation::Event<bool> actionRequestAvailableEvent;  // startClient
    mutable vel::foundation::Event<> updateRequiredEvent;
    mutable vel::foundation::Event<> tamberMigrationEvent;

    // Set by the owner before the handler asks for them.
    std::function<vel::domain::messages::update::UpdateInfo()> doGetUpdateInfo;
    std::function<bool()> doHasAnUpdateCheckCompleted;

    // senderUid: the OS user of the client that sent it; none for an action of the service's own.
    void handlePushRequest(const ExternalAction& action, std::optional<uint32_t> senderUid = std::nullopt);
    // The queued actions of the requester's user and those of the service's own, oldest first; they
    // leave the queue, other users' actions stay. Without a requester only the service's own.
    std::vector<ExternalAction> handlePopRequest(std::optional<uint32_t> requesterUid = std::nullopt);
    // Announces the queue or holds it; an empty queue does nothing.
    void trySendActionRequestAvailable() const;
    // An empty predicate is reported and drops nothing.
    void dropRequestBy(const std::function<bool(const ExternalAction&)>& predicate);
    void handleClearLink2QuarnPendingReq();

    void pushExternalGameLaunch(const vel::domain::messages::application::ExternalUserInfo& userInfo,
                                const vel::domain::model::content::OfferKey& offerKey,
                                const vel::domain::model::Slug& slug, const std::string& cmdParams,
                                const vel::domain::model::ownership::RequestData& requestData,
                                const std::string& launchHelperArgument,
                                std::optional<uint32_t> senderUid = std::nullopt);
    void pushInsertDisk(const vel::domain::model::OfferId& offerId, const vel::domain::model::Slug& slug,
                        uint32_t disk);
    // A default pending account-link request, pushed as any other.
    void pushPendingLink2QuarnRequest();
    // The action preserved for the edition migration: preserved again while it still needs the
    // migration, else taken from the file into the queue.
    void resumePreservedTamberAction();
    // Stays set for the life of the process.
    void setGameLaunchPending();

    bool hasPendingExternalAction() const;
    bool requiresSilentClientStart() const;
    bool hasSteamLauncherRequest() const;

protected:
    // An empty provider is reported and then raises std::bad_function_call.
    vel::domain::messages::update::UpdateInfo getUpdateInfo() const;
    bool hasAnUpdateCheckCompleted() const;

private:
    struct QueuedAction {
        ExternalAction action;
        std::optional<uint32_t> ownerUid;  // none: queued by the service itself
    };

    void queueAction(const ExternalAction& action, std::optional<uint32_t> ownerUid);

    vel::foundation::WorkQueueHandle mWorkQueue;
    std::optional<uint32_t> mNetworkCallbackId;
    mutable std::recursive_mutex mMutex;
    std::deque<QueuedAction> mRequests;  // guarded by mMutex
    bool mGameLaunchPending = false;     // guarded by mMutex
};

std::string_view toString(ExternalRequestHandler::HoldReason reason);

}  // namespace vel::apps
