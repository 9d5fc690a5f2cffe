#pragma once

// Predicates over catalog entries for the catalog store's searches, combined with && and ||.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/catalog/CatalogStore.h>

#include <functional>
#include <unordered_set>
#include <vector>

namespace vel::domain::model::catalog {

using CatalogPredicate = std::function<bool(const CatalogEntry&)>;

// The entry lists the offer among the offers it suppresses.
CatalogPredicate suppresses(const OfferId& offerId);
CatalogPredicate isOfferId(const OfferId& offerId);
// Exact; an empty slug matches nothing.
CatalogPredicate hasSlug(const Slug& slug);
// The entry has a software id.
CatalogPredicate hasSoftwareId();
CatalogPredicate hasOfferIds(const std::unordered_set<OfferId>& offerIds);
// One of the entry's master title ids is in the set.
CatalogPredicate hasMasterTitleIds(const std::unordered_set<MasterTitleId>& masterTitleIds);
CatalogPredicate hasBaseGameSlugs(const std::unordered_set<Slug>& slugs);
CatalogPredicate hasBaseGameSlug(const Slug& slug);
CatalogPredicate isDLC();
CatalogPredicate isBaseGame();
// Entries of the same family as the base game: by its base-game slug when it has one and one of
// its master title ids is slug-based, else by its master title ids.
CatalogPredicate relatedTo(const CatalogEntry& baseGame, const std::vector<MasterTitleId>& slugBasedParents);

CatalogPredicate operator&&(CatalogPredicate a, CatalogPredicate b);
CatalogPredicate operator||(CatalogPredicate a, CatalogPredicate b);

}  // namespace vel::domain::model::catalog
