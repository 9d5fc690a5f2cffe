#pragma once

// Where the client self-updater finds the client and puts its files. Built once by the service's
// update controller and copied into the update state machine.

#include <string>

namespace vel::services::updater::bgs {

struct Config {
    // The staging parent is named, not made: whoever writes into it first makes it.
    Config(std::string language, std::string clientFolder);

    std::string mLanguage;           // culture text of the configured language
    std::string mClientFolderPath;   // the client's install folder, ending in one '/'
    std::string mStagingParentPath;  // <shared application folder>/.temp; never empty once built
};

}  // namespace vel::services::updater::bgs
