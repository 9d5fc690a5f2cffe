#include <vel/apps/backgroundService/ComponentExternalActions.h>

#include <vel/apps/AppEnvironment.h>
#include <vel/apps/BuildVersion.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/apps/protocol/ProtocolParser.h>
#include <vel/domain/messages/content/CatalogRequestRefreshBySteamAppId.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/platform/Folders.h>
#include <vel/services/ipc/IpcSender.h>
#include <vel/services/logging/Log.h>

#include <string_view>
#include <utility>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
using componentSupport::broadcast;

constexpr std::string_view kSteamPlatformPair = "platform=steam";

// The queue owner of what a client sent: its OS user, or nobody's when the system did not name it.
std::optional<uint32_t> ownerOf(const std::optional<vel::services::ipc::IpcSender>& sender) {
    if (!sender) return std::nullopt;
    return sender->peerKnown ? sender->uid : ExternalRequestHandler::kUnknownUser;
}

}  // namespace

void handlePotentialSteamEarlyCatalogQuery(const std::string& url,
                                           const vel::domain::model::catalog::CatalogStoreConstRef& catalogStore) {
    const std::string lowered = vel::foundation::toLower(url.data(), url.size());
    if (lowered.size() < kSteamPlatformPair.size() || lowered.find(kSteamPlatformPair) == std::string::npos) return;
    // The id keeps the case it has in the URL.
    std::string steamAppId = ProtocolParser(url).action().externalAppId;
    if (steamAppId.empty()) {
        VEL_LOG(WARN, "Steam launch request has empty Steam App ID");
        return;
    }
    if (!catalogStore) {
        VEL_LOG(WARN, "CatalogStore not available for early Steam catalog query");
        return;
    }
    VEL_LOG(INFO, "Unconditional refresh to get the latest, triggering early catalog refresh for Steam App ID [{}]",
            steamAppId);
    broadcast(msg::content::CatalogRequestRefreshBySteamAppId{std::move(steamAppId)});
}

std::string serviceExecutableFolder() {
    const std::string executable = vel::platform::installedExecutable(
            getAppDirectoryFor("backgroundService", kBackgroundServiceExecutable) + "/" + kBackgroundServiceExecutable);
    const size_t slash = executable.rfind('/');
    return slash == std::string::npos ? std::string() : executable.substr(0, slash);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ExternalAction& message,
                                                     const std::optional<vel::services::ipc::IpcSender>& sender) {
    using msg::application::ExternalActionType;
    if (message.type == ExternalActionType::Link2QuarnRequest &&
        message.requestData.requestSource == vel::domain::model::ownership::RequestSource::SteamLauncher) {
        handlePotentialSteamEarlyCatalogQuery(message.launchHelperArgument, mCatalogStore);
    } else if (message.type == ExternalActionType::PendingLink2QuarnRequest) {
        handleLunaProtocol(message.launchHelperArgument);
        handlePotentialSteamEarlyCatalogQuery(message.launchHelperArgument, mCatalogStore);
    }
    // Whatever came before, the action goes to the queue as it came.
    mExternalRequestHandler.handlePushRequest(message, ownerOf(sender));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ExternalGameLaunchRequest& message,
                                                     const std::optional<vel::services::ipc::IpcSender>& sender) {
    mExternalRequestHandler.pushExternalGameLaunch(message.userInfo, message.offerKey, message.slug, message.cmdParams,
                                                   message.requestData, message.launchHelperArgument, ownerOf(sender));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::PopExternalActions&,
                                                     const std::optional<vel::services::ipc::IpcSender>& sender) {
    // The answer carries credentials: it goes to the asker alone, and only a client can ask.
    if (!sender) {
        VEL_LOG(WARN, "PopExternalActions without a client connection is not answered");
        return;
    }
    const std::optional<uint32_t> requester = sender->peerKnown ? std::optional<uint32_t>(sender->uid) : std::nullopt;
    msg::application::PoppedExternalActions answer{mExternalRequestHandler.handlePopRequest(requester)};
    const size_t count = answer.actions.size();
    if (!vel::services::ipc::sendToConnection(*sender, componentSupport::makeMessage(std::move(answer))))
        VEL_LOG(WARN, "Popped external actions could not be sent to client [{}]; [{}] dropped", sender->clientName,
                count);
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ClearLink2QuarnPendingRequest& message) {
    mExternalRequestHandler.handleClearLink2QuarnPendingReq();
    if (message.requestCameFromLink2Quarn && mClientAlive.load() != 0)
        broadcast(msg::application::ClearLink2QuarnPending{});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::CheckVersion&) {
    broadcast(msg::application::BgsVersionInfo{getBuildVersionString(), vel::foundation::toString(getAppEnvironment()),
                                               mServiceLocation});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::debug::ProfilerControlRequest&) {}

}  // namespace vel::apps
