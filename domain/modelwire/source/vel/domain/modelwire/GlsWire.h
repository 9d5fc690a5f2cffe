#pragma once

// Wire form of the launch record: its 49 members in declaration order, the offer key and the
// request data in their own forms.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/gls/LaunchGameInfo.h>
#include <vel/domain/modelwire/ContentWire.h>
#include <vel/domain/modelwire/OwnershipWire.h>

#include <type_traits>

namespace vel::domain::model::gls {

constexpr auto wireFields(std::type_identity<LaunchGameInfo>) {
    namespace wire = vel::serialization;
    using L = LaunchGameInfo;
    return wire::fieldList(
            wire::field("userId", &L::userId), wire::field("quarnId", &L::quarnId),
            wire::field("userSessionId", &L::userSessionId), wire::field("gameSessionId", &L::gameSessionId),
            wire::field("accessToken", &L::accessToken), wire::field("accessTokenJWS", &L::accessTokenJWS),
            wire::field("authCode", &L::authCode), wire::field("masterTitleId", &L::masterTitleId),
            wire::field("multiplayerId", &L::multiplayerId), wire::field("executable", &L::executable),
            wire::field("proxiedExecutable", &L::proxiedExecutable),
            wire::field("commandLineArgs", &L::commandLineArgs), wire::field("workingDirectory", &L::workingDirectory),
            wire::field("installDirectory", &L::installDirectory), wire::field("rtpCode", &L::rtpCode),
            wire::field("contentId", &L::contentId), wire::field("offerKey", &L::offerKey),
            wire::field("gameLocale", &L::gameLocale), wire::field("environment", &L::environment),
            wire::field("steamAppId", &L::steamAppId), wire::field("externalSource", &L::externalSource),
            wire::field("launchOwner", &L::launchOwner), wire::field("titleLaunchSource", &L::titleLaunchSource),
            wire::field("titleLaunchRedirect", &L::titleLaunchRedirect),
            wire::field("presenceSessionId", &L::presenceSessionId),
            wire::field("gameLauncherUrl", &L::gameLauncherUrl),
            wire::field("gameLauncherUrlClientId", &L::gameLauncherUrlClientId),
            wire::field("itemSubTypeStr", &L::itemSubTypeStr), wire::field("managedExternally", &L::managedExternally),
            wire::field("runElevated", &L::runElevated),
            wire::field("playGameInOfflineMode", &L::playGameInOfflineMode),
            wire::field("requireAllowVms", &L::requireAllowVms),
            wire::field("monitorTermination", &L::monitorTermination), wire::field("isZelEnabled", &L::isZelEnabled),
            wire::field("isZelApiEnabled", &L::isZelApiEnabled),
            wire::field("zelInjectionRequired", &L::zelInjectionRequired),
            wire::field("isCloudSaveSupported", &L::isCloudSaveSupported),
            wire::field("saveFileCriteria", &L::saveFileCriteria), wire::field("zelLogDirPath", &L::zelLogDirPath),
            wire::field("zelCacheDirPath", &L::zelCacheDirPath), wire::field("pemxPort", &L::pemxPort),
            wire::field("externalLauncherIpcPort", &L::externalLauncherIpcPort), wire::field("slug", &L::slug),
            wire::field("requestData", &L::requestData), wire::field("softwareId", &L::softwareId),
            wire::field("requestTimestamp", &L::requestTimestamp),
            wire::field("thirdPartyPresence", &L::thirdPartyPresence),
            wire::field("isLauncherElevated", &L::isLauncherElevated),
            wire::field("launcherCommandLine", &L::launcherCommandLine));
}

}  // namespace vel::domain::model::gls
