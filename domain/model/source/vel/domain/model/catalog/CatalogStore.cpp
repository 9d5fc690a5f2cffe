#include <vel/domain/model/catalog/CatalogStore.h>

#include <mutex>

namespace vel::domain::model::catalog {

CatalogStore::CatalogStore() { mEntries.max_load_factor(1.0f); }

CatalogStore::~CatalogStore() = default;

CatalogEntryOpt CatalogStore::getEntry(const OfferId& offerId) const {
    std::shared_lock lock(mEntriesMutex);
    const auto it = mEntries.find(offerId);
    if (it == mEntries.end()) {
        return {};
    }
    return it->second;
}

CatalogEntries CatalogStore::getEntries(const std::vector<OfferId>& offerIds) const {
    CatalogEntries found;
    std::shared_lock lock(mEntriesMutex);
    for (const auto& offerId : offerIds) {
        const auto it = mEntries.find(offerId);
        if (it != mEntries.end()) {
            found.emplace(it->first, it->second);
        }
    }
    return found;
}

CatalogEntryOpt CatalogStore::findEntry(std::function<bool(const CatalogEntry&)> predicate) const {
    if (!predicate) {
        throw std::bad_function_call();
    }
    std::shared_lock lock(mEntriesMutex);
    for (const auto& [offerId, entry] : mEntries) {
        if (predicate(entry)) {
            return entry;
        }
    }
    return {};
}

CatalogEntries CatalogStore::findEntries(std::function<bool(const CatalogEntry&)> predicate) const {
    if (!predicate) {
        throw std::bad_function_call();
    }
    CatalogEntries found;
    std::shared_lock lock(mEntriesMutex);
    for (const auto& [offerId, entry] : mEntries) {
        if (predicate(entry)) {
            found.emplace(offerId, entry);
        }
    }
    return found;
}

void CatalogStore::forEachEntry(std::function<void(const CatalogEntry&)> visit) const {
    if (!visit) {
        throw std::bad_function_call();
    }
    std::shared_lock lock(mEntriesMutex);
    for (const auto& [offerId, entry] : mEntries) {
        visit(entry);
    }
}

}  // namespace vel::domain::model::catalog
