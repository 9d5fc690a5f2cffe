#pragma once

// The catalog: one entry per offer, read under a shared (reader) lock from any thread. Every read
// hands out copies. The content library's store derives from it and writes the table.

#include <vel/domain/model/Identifiers.h>
#include <vel/domain/model/content/CatalogDefinition.h>
#include <vel/foundation/result/Option.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vel::domain::model::catalog {

struct CatalogEntry {
    content::CatalogIds catalogIds;
    content::CatalogDefinition catalogDef;

    bool operator==(const CatalogEntry&) const = default;
};

using CatalogEntryOpt = vel::Option<CatalogEntry>;
using CatalogEntries = std::unordered_map<OfferId, CatalogEntry>;

class CatalogStore {
public:
    CatalogStore();
    virtual ~CatalogStore();

    // The slot order of these five is part of the interface the content library overrides.
    virtual CatalogEntryOpt getEntry(const OfferId& offerId) const;
    // The entries of the listed ids that the table holds.
    virtual CatalogEntries getEntries(const std::vector<OfferId>& offerIds) const;
    // The first match in table order.
    virtual CatalogEntryOpt findEntry(std::function<bool(const CatalogEntry&)> predicate) const;
    virtual CatalogEntries findEntries(std::function<bool(const CatalogEntry&)> predicate) const;
    // Holds the shared lock for the whole walk; an empty function throws std::bad_function_call.
    virtual void forEachEntry(std::function<void(const CatalogEntry&)> visit) const;

protected:
    CatalogEntries mEntries;  // guarded by mEntriesMutex
    mutable std::shared_mutex mEntriesMutex;
};

using CatalogStoreRef = std::shared_ptr<CatalogStore>;
using CatalogStoreConstRef = std::shared_ptr<const CatalogStore>;

}  // namespace vel::domain::model::catalog
