#pragma once

// The application messages the tests pack, by the row names of application_messages.py.

#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/ClientPresence.h>
#include <vel/domain/messages/application/ConnectivityMessages.h>
#include <vel/domain/messages/application/ExternalAction.h>
#include <vel/domain/messages/application/ExternalActionQueue.h>
#include <vel/domain/messages/application/ExternalLaunchRequests.h>
#include <vel/domain/messages/application/GeneralErrorMessage.h>
#include <vel/domain/messages/application/ShutdownMessages.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vel::domain::messages::application::test {

namespace messaging = vel::foundation::messaging;
using model::ownership::PlatformType;
using model::ownership::RequestSource;

using Factory = vel::Result<messaging::MessagePtr, std::string> (*)(const std::string& payload);

// A message packed by its ConcreteMessage, with the check that both factories rebuild it from
// given payloads, and its factories.
struct Sample : vel::domain::messagecore::test::PackedMessage {
    Factory fromBinary;
    Factory fromJson;
};

template <class M>
Sample sample(const M& value) {
    return {vel::domain::messagecore::test::packMessage(value, false), &messaging::makeMessageFromBinary<M>,
            &messaging::makeMessageFromJson<M>};
}

inline ExternalUserInfo fullUser() {
    return {"code-1", "id.token", "1000123", model::auth::AuthCode("platform\"token"), "steam:765", true};
}

inline model::ownership::RequestData fullRequest() {
    return {PlatformType::Steam, RequestSource::SteamLauncher, INT64_MIN, "p2", UINT64_MAX, "user-1"};
}

inline ExternalAction fullAction() {
    using namespace vel::domain::model;
    ExternalAction a;
    a.type = ExternalActionType::StoreCheckout;
    a.userInfo = fullUser();
    a.anyCatalogIds = {AnyCatalogId(),
                       AnyCatalogId(std::string("any-1")),
                       AnyCatalogId(OfferId("OFR.9")),
                       AnyCatalogId(ContentId("content-3")),
                       AnyCatalogId(MasterTitleId("MT-4")),
                       AnyCatalogId(Slug("slug-5"))};
    a.offerKey = {OfferId("OFR.1"), INT32_MIN};
    a.slug = Slug("slug-a");
    a.requestData = fullRequest();
    a.cmdParams = "-cmd";
    a.launchHelperArgument = "helper";
    a.trackingId = "track-1";
    a.externalAppId = ExternalAppId("570");
    a.platformType = static_cast<PlatformType>(UINT32_MAX);
    a.cookieToInject = "c=1";
    a.clientPage = "store";
    a.gameInvite = {UINT32_MAX, "lobby", UINT64_MAX, true};
    a.thirdPartyPresence = INT32_MAX;
    a.protocolUrl = "quarn2://game/launch?offerIds=OFR.9";
    a.isLauncherElevated = true;
    a.shutdownAfter = false;
    a.requiresPreservation = true;
    return a;
}

inline ExternalAction oddAction() {
    ExternalAction a;
    a.type = static_cast<ExternalActionType>(-1);
    a.platformType = static_cast<PlatformType>(6);
    return a;
}

inline TrustedClockUpdated clockAt(int64_t micros) {
    return TrustedClockUpdated{vel::SystemTimePoint(std::chrono::microseconds(micros))};
}

inline std::map<std::string, Sample> ourForms() {
    return {
            {"ExternalAction", sample(ExternalAction{})},
            {"ExternalAction.full", sample(fullAction())},
            {"ExternalAction.odd", sample(oddAction())},
            {"ExternalGameLaunchRequest", sample(ExternalGameLaunchRequest{})},
            {"ExternalGameLaunchRequest.full", sample(ExternalGameLaunchRequest{fullUser(),
                                                                                {model::OfferId("OFR.1"), INT32_MAX},
                                                                                model::Slug("slug-l"),
                                                                                "-x \"y\"",
                                                                                fullRequest(),
                                                                                "link2quarn://x"})},
            {"ClearLink2QuarnPendingRequest", sample(ClearLink2QuarnPendingRequest{})},
            {"ClearLink2QuarnPendingRequest.set", sample(ClearLink2QuarnPendingRequest{true})},
            {"ClearLink2QuarnPending", sample(ClearLink2QuarnPending{})},
            {"ExternalActionQueued", sample(ExternalActionQueued{})},
            {"ExternalActionHeldForUpdate", sample(ExternalActionHeldForUpdate{})},
            {"PopExternalActions", sample(PopExternalActions{})},
            {"PoppedExternalActions", sample(PoppedExternalActions{})},
            {"PoppedExternalActions.one", sample(PoppedExternalActions{{ExternalAction{}}})},
            {"PoppedExternalActions.two", sample(PoppedExternalActions{{fullAction(), oddAction()}})},
            {"ShutdownAppSuite", sample(ShutdownAppSuite{})},
            {"ShutdownAppSuite.odd", sample(ShutdownAppSuite{static_cast<ShutdownAppSuite::RequestSource>(-1)})},
            {"ShutdownClient", sample(ShutdownClient{})},
            {"ShutdownClient.uri",
             sample(ShutdownClient{ShutdownOption::ShutdownAndOpenUri, "updater", "https://example.test/a?b=1"})},
            {"ShutdownBgs", sample(ShutdownBgs{})},
            {"CrashBgs", sample(CrashBgs{})},
            {"CheckClientRunning", sample(CheckClientRunning{})},
            {"CheckClientRunning.rtp", sample(CheckClientRunning{true})},
            {"ClientRunningStatus", sample(ClientRunningStatus{true})},
            {"ClientConnected", sample(ClientConnected{})},
            {"ClientDisconnected", sample(ClientDisconnected{})},
            {"IpcClientConnectionChanged", sample(IpcClientConnectionChanged{"QuarnDesktop", true})},
            {"IpcClientConnectionChanged.empty", sample(IpcClientConnectionChanged{})},
            {"ClientProcessId", sample(ClientProcessId{UINT32_MAX})},
            {"ClientPemxPort", sample(ClientPemxPort{3216})},
            {"ClientVisibilityChanged", sample(ClientVisibilityChanged{true})},
            {"UserActivity", sample(UserActivity{})},
            {"UserActivity.odd", sample(UserActivity{static_cast<UserActivityStatus>(-1)})},
            {"SimulateNoNetwork", sample(SimulateNoNetwork{})},
            {"SimulateNoNetwork.off", sample(SimulateNoNetwork{false})},
            {"ManualOfflineStatusChanged", sample(ManualOfflineStatusChanged{})},
            {"ManualOfflineStatusChanged.forced",
             sample(ManualOfflineStatusChanged{false, static_cast<OfflineCause>(INT32_MIN), true})},
            {"ChangeComServerStatusRequest", sample(ChangeComServerStatusRequest{})},
            {"ChangeComServerStatusRequest.max",
             sample(ChangeComServerStatusRequest{static_cast<ComServerStatus>(UINT32_MAX)})},
            {"TrustedClockUpdated", sample(TrustedClockUpdated{})},
            {"TrustedClockUpdated.2024", sample(clockAt(1704067200000000))},
            {"TrustedClockUpdated.before1970", sample(clockAt(-1000000))},
            {"GeneralErrorMessage", sample(GeneralErrorMessage{"OfflineCacheFailed"})},
            {"GeneralErrorMessage.empty", sample(GeneralErrorMessage{})},
    };
}

}  // namespace vel::domain::messages::application::test
