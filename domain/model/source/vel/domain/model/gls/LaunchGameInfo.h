/*
 * Defines a plain value type that gathers what is known about one game launch, with defaults for
 * the numbers and flags and a comparison over the whole. It holds no logic, so keeping related
 * fields consistent is up to whoever fills it in.
 */
#pragma once

// The launch information of a game: who launches, what, how and on whose request. The system
// only carries it; the programs that fill and read it lie outside.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/auth/AccessToken.h>
#include <vel/domain/model/auth/AuthCode.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/ownership/Ownership.h>

#include <cstdint>
#include <string>

namespace vel::domain::model::gls {

struct LaunchGameInfo {
    uint64_t userId = 0;
    std::string quarnId;
    std::string userSessionId;
    std::string gameSessionId;
    auth::AccessToken accessToken;
    // Has the same type as accessToken, so swapping the two compiles without complaint.
    auth::AccessToken accessTokenJWS;
    auth::AuthCode authCode;
    std::string masterTitleId;
    std::string multiplayerId;
    std::string executable;
    std::string proxiedExecutable;
    std::string commandLineArgs;
    std::string workingDirectory;
    std::string installDirectory;
    std::string rtpCode;
    std::string contentId;
    content::OfferKey offerKey;
    std::string gameLocale;
    std::string environment;
    std::string steamAppId;
    std::string externalSource;
    std::string launchOwner;
    std::string titleLaunchSource;
    std::string titleLaunchRedirect;
    std::string presenceSessionId;
    std::string gameLauncherUrl;
    std::string gameLauncherUrlClientId;
    std::string itemSubTypeStr;
    bool managedExternally = false;
    bool runElevated = false;
    bool playGameInOfflineMode = false;
    bool requireAllowVms = false;
    bool monitorTermination = false;
    // The one flag here that starts as true; a default-constructed value therefore has it on while
    // isZelApiEnabled is off.
    bool isZelEnabled = true;
    bool isZelApiEnabled = false;
    bool zelInjectionRequired = false;
    bool isCloudSaveSupported = false;
    std::string saveFileCriteria;
    std::string zelLogDirPath;
    std::string zelCacheDirPath;
    uint32_t pemxPort = 3216;  // the game SDK's local socket
    // Starts at 0, unlike pemxPort, which has a usable port number from the start.
    uint32_t externalLauncherIpcPort = 0;
    Slug slug;
    ownership::RequestData requestData;
    SoftwareId softwareId;
    uint64_t requestTimestamp = 0;
    int32_t thirdPartyPresence = 0;
    bool isLauncherElevated = false;
    std::string launcherCommandLine;

    // Compares member by member, both tokens and the timestamp included, so two otherwise equal
    // launches with different timestamps differ. A new field joins the comparison by itself, but
    // its type must have an equality operator.
    bool operator==(const LaunchGameInfo&) const = default;
};

}  // namespace vel::domain::model::gls
