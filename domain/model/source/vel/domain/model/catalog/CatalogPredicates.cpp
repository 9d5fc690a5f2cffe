#include <vel/domain/model/catalog/CatalogPredicates.h>

#include <algorithm>
#include <utility>

namespace vel::domain::model::catalog {

CatalogPredicate suppresses(const OfferId& offerId) {
    return [offerId](const CatalogEntry& entry) {
        const auto& suppressed = entry.catalogDef.suppressedOfferIds;
        return std::find(suppressed.begin(), suppressed.end(), offerId.get()) != suppressed.end();
    };
}

CatalogPredicate isOfferId(const OfferId& offerId) {
    return [offerId](const CatalogEntry& entry) { return entry.catalogIds.offerId == offerId; };
}

CatalogPredicate hasSlug(const Slug& slug) {
    return [slug](const CatalogEntry& entry) { return !slug.get().empty() && entry.catalogIds.slug == slug; };
}

CatalogPredicate hasSoftwareId() {
    return [](const CatalogEntry& entry) { return !entry.catalogIds.softwareId.get().empty(); };
}

CatalogPredicate hasOfferIds(const std::unordered_set<OfferId>& offerIds) {
    return [offerIds](const CatalogEntry& entry) { return offerIds.count(entry.catalogIds.offerId) != 0; };
}

CatalogPredicate hasMasterTitleIds(const std::unordered_set<MasterTitleId>& masterTitleIds) {
    return [masterTitleIds](const CatalogEntry& entry) {
        const auto& own = entry.catalogIds.masterTitleIds;
        return std::any_of(own.begin(), own.end(),
                           [&](const std::string& id) { return masterTitleIds.count(MasterTitleId(id)) != 0; });
    };
}

CatalogPredicate hasBaseGameSlugs(const std::unordered_set<Slug>& slugs) {
    return [slugs](const CatalogEntry& entry) { return slugs.count(entry.catalogIds.baseGameSlug) != 0; };
}

CatalogPredicate hasBaseGameSlug(const Slug& slug) {
    return [slug](const CatalogEntry& entry) { return entry.catalogIds.baseGameSlug == slug; };
}

CatalogPredicate isDLC() {
    return [](const CatalogEntry& entry) { return entry.catalogDef.isPDLC; };
}

CatalogPredicate isBaseGame() {
    return [](const CatalogEntry& entry) { return entry.catalogDef.isBaseGame; };
}

CatalogPredicate relatedTo(const CatalogEntry& baseGame, const std::vector<MasterTitleId>& slugBasedParents) {
    const auto& ids = baseGame.catalogIds;
    const bool slugBased =
            !ids.baseGameSlug.get().empty() &&
            std::any_of(ids.masterTitleIds.begin(), ids.masterTitleIds.end(), [&](const std::string& id) {
                return std::find(slugBasedParents.begin(), slugBasedParents.end(), MasterTitleId(id)) !=
                       slugBasedParents.end();
            });
    if (slugBased) return hasBaseGameSlug(ids.baseGameSlug);
    std::unordered_set<MasterTitleId> own;
    for (const auto& id : ids.masterTitleIds) own.insert(MasterTitleId(id));
    return hasMasterTitleIds(own);
}

CatalogPredicate operator&&(CatalogPredicate a, CatalogPredicate b) {
    return [a = std::move(a), b = std::move(b)](const CatalogEntry& entry) { return a(entry) && b(entry); };
}

CatalogPredicate operator||(CatalogPredicate a, CatalogPredicate b) {
    return [a = std::move(a), b = std::move(b)](const CatalogEntry& entry) { return a(entry) || b(entry); };
}

}  // namespace vel::domain::model::catalog
