#include <vel/apps/launchHelper/CommandProtocolController.h>

#include <vel/apps/launchHelper/GameLaunchTelemetry.h>
#include <vel/apps/protocol/PreservedLaunchRequest.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/model/ownership/Ownership.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vel::apps {

namespace {

using domain::messages::application::ExternalAction;
using domain::messages::application::ExternalActionType;
using domain::model::ownership::PlatformType;
using domain::model::ownership::RequestSource;

// The settings the URL parser reads as credentials.
constexpr std::array<std::string_view, 3> kCredentialKeys = {"authCode", "platformToken", "AUTH_PASSWORD"};

bool isQuote(char c) { return c == '"' || c == '\''; }

bool isSteamOrEpic(PlatformType platform) { return platform == PlatformType::Steam || platform == PlatformType::Epic; }

std::string_view actionKindName(ActionType type) {
    switch (type) {
    case ActionType::Invalid: return "Invalid";
    case ActionType::GameLaunch: return "GameLaunch";
    case ActionType::LibraryOpen: return "LibraryOpen";
    case ActionType::StoreOpen: return "StoreOpen";
    case ActionType::StoreCheckout: return "StoreCheckout";
    case ActionType::LaunchQuarnConnect: return "LaunchQuarnConnect";
    default: return "Unknown";
    }
}

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string redactCommandProtocolUrl(std::string_view url) {
    // The query is found as the parser finds it: after "://" (backslashes read as '/') and the
    // first '?'; its pairs end at '&' or '#', and keys are trimmed.
    std::string unified(url);
    std::replace(unified.begin(), unified.end(), '\\', '/');
    const size_t scheme = unified.find("://");
    if (scheme == std::string::npos) return std::string(url);
    const size_t query = unified.find('?', scheme + 3);
    if (query == std::string::npos) return std::string(url);

    std::string out(url.substr(0, query + 1));
    size_t start = query + 1;
    while (start <= url.size()) {
        size_t end = url.find_first_of("&#", start);
        if (end == std::string_view::npos) end = url.size();
        const std::string_view pair = url.substr(start, end - start);
        const size_t equals = pair.find('=');
        const std::string_view key = trimmed(pair.substr(0, equals));
        const bool secret = equals != std::string_view::npos &&
                            std::find(kCredentialKeys.begin(), kCredentialKeys.end(), key) != kCredentialKeys.end();
        out += secret ? pair.substr(0, equals + 1) : pair;
        if (end == url.size()) break;
        out += url[end];
        start = end + 1;
    }
    return out;
}

class CommandProtocolController::Impl {
public:
    explicit Impl(decltype(CommandProtocolController::notificationCallback)& callback) : mCallback(callback) {}

    void setCommandProtocolUrl(std::string text) {
        while (!text.empty() && isQuote(text.front()) && isQuote(text.back())) {
            text.erase(0, 1);
            if (!text.empty()) text.pop_back();
        }
        mCommandProtocolUrl = std::move(text);
    }

    void processCommandProtocol() {
        mExternalAction.reset();
        mResumedPreservedAction = false;
        if (!mCommandProtocolUrl) return;
        const std::string& url = *mCommandProtocolUrl;
        VEL_LOG(INFO, "Processing command protocol request: [{}]", redactCommandProtocolUrl(url));
        const ProtocolParser parser(url);
        const ParsedRequest& parsed = parser.action();

        if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked()) {
            foundation::TelemetryEvent event("dci.prot.info");
            event.setParam("raw", redactCommandProtocolUrl(url));
            event.setParam("cmd", parser.command());
            event.setParam("act", std::string(actionKindName(parsed.type)));
            event.setParam("id_list", joinCatalogIds(parsed.anyCatalogIds));
            event.setParam("cprm", parsed.cmdParams);
            telemetry->logTelemetryEvent(event);
        }

        if (parsed.type == ActionType::ResumePreservedAction) {
            mExternalAction = processResumePreservedAction();
            mResumedPreservedAction = mExternalAction.has_value();
        } else if (!parsed.platform.empty()) {
            mExternalAction = makeExternalAction(parsed);
        } else {
            VEL_LOG(ERROR, "Failed to determine protocol platform");
        }
    }

    std::optional<ExternalAction> processResumePreservedAction() const {
        VEL_LOG(INFO, "Attempting to recover preserved action request");
        auto action = getPreservedLaunchRequestData(PreserveLaunchRequestOwner::Generic);
        if (!action) {
            VEL_LOG(WARN, "Failed to recover preserved action request");
            return std::nullopt;
        }
        const bool relayed = isSteamOrEpic(action->platformType);
        if (action->type == ExternalActionType::None && relayed) action->type = ExternalActionType::Link2QuarnRequest;
        auto& request = action->requestData;
        if (request.requestSource == RequestSource::None)
            request.requestSource = relayed ? RequestSource::Link2Quarn : RequestSource::Rtp;
        if (request.requestOwner == PlatformType::Null)
            request.requestOwner = relayed ? action->platformType : PlatformType::Quarn;
        return action;
    }

    ExternalAction makeExternalAction(const ParsedRequest& parsed) const {
        ExternalAction action;
        action.anyCatalogIds = parsed.anyCatalogIds;
        action.cmdParams = foundation::urlDecode(parsed.cmdParams);
        auto platform = domain::model::ownership::platformTypeFromString(parsed.platform);
        action.platformType = platform.isOk() ? platform.unwrapUnchecked() : PlatformType::Null;
        action.userInfo.authCode = parsed.authCode;
        action.userInfo.platformToken = domain::model::auth::AuthCode(parsed.platformToken);
        action.externalAppId = domain::model::ExternalAppId(parsed.externalAppId);
        action.trackingId = parsed.trackingId;
        action.clientPage = parsed.clientPage;
        action.gameInvite.platformType = static_cast<uint32_t>(parsed.gameInvitePlatform);
        action.gameInvite.payload = parsed.gameInvitePayload;
        action.gameInvite.fromUserId = parsed.gameInviteFromUserId;
        action.gameInvite.initial = parsed.gameInviteInitial;
        action.protocolUrl = parsed.protocolUrl;
        const bool relayed = isSteamOrEpic(action.platformType);
        const ExternalActionType converted = convertActionType(parsed.type);
        action.type = relayed ? ExternalActionType::Link2QuarnRequest : converted;
        action.requestData.requestSource = relayed ? RequestSource::Link2Quarn : RequestSource::Rtp;
        action.requestData.requestOwner =
                action.platformType != PlatformType::Null ? action.platformType : PlatformType::Quarn;
        return action;
    }

    void tryExecuteExternalAction() {
        if (!mExternalAction) return;
        if (mReadyState != 1) {
            VEL_LOG(INFO, "Postpone command protocol request because is not ready");
            return;
        }
        if (mResumedPreservedAction) {
            tryDeleteLaunchRequestFile(true);
        } else {
            mCallback(*mExternalAction, VEL_SOURCE_LOCATION);
        }
        VEL_LOG(DEBUG, "Send external action to BGS, type: [{}], platform: [{}]", toString(mExternalAction->type),
                domain::model::ownership::toString(mExternalAction->platformType));
        foundation::messaging::Mailbox::broadcast(
                std::make_shared<const foundation::messaging::detail::ConcreteMessage<ExternalAction>>(
                        *mExternalAction));
        clear();
    }

    void clear() {
        mCommandProtocolUrl.reset();
        mExternalAction.reset();
        mResumedPreservedAction = false;
    }

    decltype(CommandProtocolController::notificationCallback)& mCallback;
    int32_t mReadyState = 0;
    std::optional<std::string> mCommandProtocolUrl;
    std::optional<ExternalAction> mExternalAction;
    bool mResumedPreservedAction = false;
};

CommandProtocolController::CommandProtocolController(const foundation::CommandLineParser& parser)
    : mImpl(std::make_unique<Impl>(notificationCallback)) {
    std::string request;
    const auto positional = parser.getUnconsumedParameters();
    if (!positional.empty() && !positional.front().empty()) {
        request = positional.front();
    } else if (!parser.tryGetCommandOptionValue("launchHelperArgument", request)) {
        request.clear();
    }
    if (request.empty()) return;

    std::lock_guard lock(mMutex);
    VEL_LOG(INFO, "Received command protocol request on boot: [{}]", redactCommandProtocolUrl(request));
    mImpl->setCommandProtocolUrl(std::move(request));
    mImpl->processCommandProtocol();
}

CommandProtocolController::~CommandProtocolController() = default;

bool CommandProtocolController::hasPendingAction() const {
    std::lock_guard lock(mMutex);
    return mImpl->mCommandProtocolUrl.has_value() && mImpl->mExternalAction.has_value();
}

std::optional<ParsedRequest> CommandProtocolController::getParsedRequest() const {
    std::optional<std::string> url;
    {
        std::lock_guard lock(mMutex);
        url = mImpl->mCommandProtocolUrl;
    }
    if (!url) return std::nullopt;
    return ProtocolParser(*url).action();
}

std::optional<std::string> CommandProtocolController::getCommandProtocolUrl() const {
    std::lock_guard lock(mMutex);
    return mImpl->mCommandProtocolUrl;
}

void CommandProtocolController::clearRequest() {
    std::lock_guard lock(mMutex);
    mImpl->clear();
}

void CommandProtocolController::handleStartupFlowCompleted() {
    std::lock_guard lock(mMutex);
    VEL_LOG(INFO, "Startup flow completed");
    mImpl->mReadyState = 1;
    mImpl->tryExecuteExternalAction();
}

}  // namespace vel::apps
