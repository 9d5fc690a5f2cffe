#pragma once

// One filled record of each request kind, for the tests that write and read them.

#include <vel/domain/model/installJobs/InstallQueueRequest.h>

namespace vel::domain::model::samples {

inline ownership::RequestData requestData(int64_t param1) {
    ownership::RequestData data;
    data.requestOwner = ownership::PlatformType::Steam;
    data.requestSource = ownership::RequestSource::SteamLauncher;
    data.param1 = param1;
    data.param2 = "p2";
    data.requestTimestamp = 1700000000123ull;
    data.userId = "user-1";
    return data;
}

inline InstallContentRequest install() {
    InstallContentRequest request;
    request.offerIds = {OfferId("Origin.OFR.50.0001"), OfferId("Origin.OFR.50.0002")};
    request.slug = Slug("the-game");
    request.installPath = "/games/The Game";
    request.preferredLanguage = "en_US";
    request.keepUpToDate = true;
    request.touchupArgument = "-locale en_US";
    request.trigger = "library";
    request.requestData = requestData(1);
    request.isITD = true;
    request.contentLocation = "/media/disc";
    return request;
}

inline UpdateContentRequest update() {
    UpdateContentRequest request;
    request.offerIds = {OfferId("Origin.OFR.50.0003"), OfferId("Origin.OFR.50.0004")};
    request.slug = Slug("other-game");
    request.autoUpdate = true;
    request.skipDlcDiscovery = true;
    request.requestData = requestData(2);
    request.trigger = "auto";
    return request;
}

inline RepairContentRequest repair() {
    RepairContentRequest request;
    request.offerId = OfferId("Origin.OFR.50.0005");
    request.slug = Slug("third");
    request.trigger = "repair-button";
    request.requestData = requestData(3);
    request.launchWhenDone = true;
    return request;
}

inline ChangeLanguageContentRequest changeLanguage() {
    ChangeLanguageContentRequest request;
    request.offerId = OfferId("Origin.OFR.50.0006");
    request.slug = Slug("fourth");
    request.trigger = "settings";
    request.requestData = requestData(4);
    return request;
}

}  // namespace vel::domain::model::samples
