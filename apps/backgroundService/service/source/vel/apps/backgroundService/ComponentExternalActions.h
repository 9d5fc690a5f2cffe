#pragma once

// Helpers of the service component's external-action handlers.

#include <vel/domain/model/catalog/CatalogStore.h>

#include <string>

namespace vel::apps {

// For a launch URL that carries "platform=steam" (any case): asks the content library to refresh
// the catalog entries of the URL's Steam App ID (CatalogRequestRefreshBySteamAppId, inside the
// service only). Logs, and asks nothing, when the id is empty or no catalog store is known.
void handlePotentialSteamEarlyCatalogQuery(const std::string& url,
                                           const vel::domain::model::catalog::CatalogStoreConstRef& catalogStore);

// The folder of the service's executable, as the suite's layout places it.
std::string serviceExecutableFolder();

}  // namespace vel::apps
