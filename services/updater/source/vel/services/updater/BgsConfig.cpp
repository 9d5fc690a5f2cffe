/*
 * Builds the updater's configuration record by taking over the two given strings and deriving the
 * staging parent from the shared application folder.
 */
#include <vel/services/updater/BgsConfig.h>

#include <vel/foundation/platform/KorvoUtils.h>

#include <utility>

namespace vel::services::updater::bgs {

Config::Config(std::string language, std::string clientFolder)
    : mLanguage(std::move(language)),
      mClientFolderPath(std::move(clientFolder)),
      mStagingParentPath(vel::PlatformUtils::getSharedPath(".temp", nullptr, false)) {}

}  // namespace vel::services::updater::bgs
