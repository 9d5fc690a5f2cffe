#pragma once

// The backend's answer to a catalog query (by offer ids or by a Steam App ID; both have the same
// shape) turned into catalog entries. No state but four look-up tables built once; any thread,
// concurrently.
//
// A missing required member, a member of the wrong type or an unknown download type throws
// (nlohmann's out_of_range and type_error, std::invalid_argument): the answer as a whole is
// refused and no partial map is returned. Offers without an id and unknown display types are
// reported through the assertion handler and parsing goes on.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/CatalogDefinition.h>

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace vel::components::contentLibrary {

// The whole answer ("/data/legacyOffers" and "/data/gameProducts/items") by offer id.
std::unordered_map<vel::domain::model::OfferId, vel::domain::model::catalog::CatalogEntry> parseCatalogQueryResponse(
        const nlohmann::json& response);

// Overwrites the fields of definition that one legacy offer carries; the other stores' ids and an
// override the offer gets wrong keep their values. offerId only names the offer in messages.
void parseCatalogDefinition(const vel::domain::model::OfferId& offerId, const nlohmann::json& offer,
                            vel::domain::model::content::CatalogDefinition& definition);

// The product's slugs, title, age rating and age gate into an existing entry; a base game that
// the product calls an expansion pack becomes a DLC.
void parseProduct(const nlohmann::json& product, vel::domain::model::catalog::CatalogEntry& entry);

}  // namespace vel::components::contentLibrary
