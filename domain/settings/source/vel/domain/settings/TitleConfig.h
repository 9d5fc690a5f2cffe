#pragma once

// Per-title and test settings the install code consults. Every call reads the process's
// configuration store afresh (defaults without one); nothing is cached. The "qa." keys are read
// only in configurable builds: a release build answers with the defaults.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/RegistryFilePath.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/foundation/result/Result.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace vel::config::titleConfig {

// "title.slugBasedParents": master title ids whose add-ons relate to them by base-game slug.
std::vector<std::string> getSlugBasedParents();
bool isSlugBasedParent(const std::string& masterTitleId);
// Some listed id is among the given ones.
bool isSlugBasedParent(const std::vector<std::string>& masterTitleIds);
bool isSlugBasedParent(const std::unordered_set<std::string>& masterTitleIds);

// "qa.<offer id>.OverrideUpToDateStatus" when it reads true, else "qa.disableGameUpdates".
bool isUpToDateStatusOverridden(const vel::domain::model::OfferId& offerId);

// "user.pauseDownloadsWhenInGame", true by default; the setter writes the user scope and notifies.
bool shouldPauseDownloadsWhenInGame();
void setPauseDownloadsWhenInGame(bool pause);

// "gls.skipTouchupCheckSoftwareIds" lists the id (exact match); the mode is 0 then, else 2.
bool shouldSkipTouchupCheck(const vel::domain::model::SoftwareId& softwareId);
int32_t getTouchupCheckMode(const vel::domain::model::SoftwareId& softwareId);

// "qa.<offer id>.OverrideExecuteRegistryKey" and "...OverrideExecuteFilename", both required.
vel::Result<vel::domain::model::RegistryFilePath, std::string> getOverrideExecuteCheck(
        const vel::domain::model::OfferId& offerId);
// That override resolved to a file-system path; the resolver's error unchanged.
vel::Result<std::string, std::string> getOverrideExecutePath(const vel::domain::model::OfferId& offerId);

// The translated "DEVELOPER_MODE_UNRELEASED_GAME" for an unreleased game, else its display name.
std::string getGameDisplayName(const vel::domain::model::content::CatalogDefinition& definition);

}  // namespace vel::config::titleConfig
