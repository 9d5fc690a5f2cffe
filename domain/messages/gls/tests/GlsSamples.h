#pragma once

// The fixed records of gls_messages.py, built here the same way.

#include <vel/domain/messages/gls/GameLaunchMessages.h>

#include <cstdint>
#include <string>

namespace vel::domain::messages::gls::test {

using namespace vel::domain::model;

inline content::OfferKey offerKey() { return {OfferId("OFR.1"), -3}; }

inline ownership::RequestData requestData() {
    return {static_cast<ownership::PlatformType>(7),
            static_cast<ownership::RequestSource>(-2),
            INT64_MIN,
            "p2",
            1700000000123ull,
            "user-1"};
}

inline GameRunStatus runStatus() {
    GameRunStatus s;
    s.masterTitleId = "MT-1";
    s.offerKey = offerKey();
    s.slug = Slug("game-slug");
    s.state = GameRunStatus::kStateRunning;
    s.errorCode = -7;
    s.processHandle = static_cast<ProcessHandle>(UINT64_MAX);
    s.processId = UINT32_MAX;
    s.threadId = 77;
    s.exitCode = -1;
    s.runElevated = true;
    s.requestSource = ownership::RequestSource::SteamLauncher;
    s.rtssInjectedInLauncher = true;
    s.launchErrorTelemetrySent = 1;
    s.extraContext = "ctx \"q\"\n\xc3\xa9";
    return s;
}

// Every text member holds "<key>-<its index in the table>".
inline model::gls::LaunchGameInfo launchGameInfo() {
    model::gls::LaunchGameInfo l;
    l.userId = UINT64_MAX;
    l.quarnId = "quarnId-1";
    l.userSessionId = "userSessionId-2";
    l.gameSessionId = "gameSessionId-3";
    l.accessToken = auth::AccessToken("eyJ.token\"x");
    l.accessTokenJWS = auth::AccessToken("accessTokenJWS-5");
    l.authCode = auth::AuthCode("auth-code-secret");
    l.masterTitleId = "masterTitleId-7";
    l.multiplayerId = "multiplayerId-8";
    l.executable = "executable-9";
    l.proxiedExecutable = "proxiedExecutable-10";
    l.commandLineArgs = "commandLineArgs-11";
    l.workingDirectory = "workingDirectory-12";
    l.installDirectory = "installDirectory-13";
    l.rtpCode = "rtpCode-14";
    l.contentId = "contentId-15";
    l.offerKey = offerKey();
    l.gameLocale = "gameLocale-17";
    l.environment = "environment-18";
    l.steamAppId = "steamAppId-19";
    l.externalSource = "externalSource-20";
    l.launchOwner = "launchOwner-21";
    l.titleLaunchSource = "titleLaunchSource-22";
    l.titleLaunchRedirect = "titleLaunchRedirect-23";
    l.presenceSessionId = "presenceSessionId-24";
    l.gameLauncherUrl = "gameLauncherUrl-25";
    l.gameLauncherUrlClientId = "gameLauncherUrlClientId-26";
    l.itemSubTypeStr = "itemSubTypeStr-27";
    l.managedExternally = true;
    l.playGameInOfflineMode = true;
    l.monitorTermination = true;
    l.isZelEnabled = false;
    l.zelInjectionRequired = true;
    l.saveFileCriteria = "saveFileCriteria-37";
    l.zelLogDirPath = "zelLogDirPath-38";
    l.zelCacheDirPath = "zelCacheDirPath-39";
    l.pemxPort = UINT32_MAX;
    l.externalLauncherIpcPort = 1;
    l.slug = Slug("slug-42");
    l.requestData = requestData();
    l.softwareId = SoftwareId("softwareId-44");
    l.requestTimestamp = 1700000000;
    l.thirdPartyPresence = -1;
    l.isLauncherElevated = true;
    l.launcherCommandLine = "launcherCommandLine-48";
    return l;
}

}  // namespace vel::domain::messages::gls::test
