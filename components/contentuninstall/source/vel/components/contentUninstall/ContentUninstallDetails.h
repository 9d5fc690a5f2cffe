#pragma once

// The record that travels with one uninstall, from the request through the checks to the end.

#include <vel/domain/model/ownership/Ownership.h>

#include <string>

namespace vel::components::contentUninstall {

struct ContentUninstallDetails {
    std::string offerId;  // the request's, then the matching catalog entry's
    std::string softwareId;
    std::string uninstallCommand;
    std::string uninstallParameters;
    std::string slug;  // the request's, then the catalog entry's
    std::string contentId;
    std::string masterTitleId;
    vel::domain::model::ownership::PlatformType requestOwner = vel::domain::model::ownership::PlatformType::Null;
    vel::domain::model::ownership::RequestSource requestSource = vel::domain::model::ownership::RequestSource::None;
    bool isBaseGame = true;
    bool silent = false;
    bool skipGameIsRunningCheck = false;
    // The desktop user a root service runs the game's uninstaller as; empty: none known.
    std::string desktopUserName;

    bool operator==(const ContentUninstallDetails&) const = default;
};

}  // namespace vel::components::contentUninstall
