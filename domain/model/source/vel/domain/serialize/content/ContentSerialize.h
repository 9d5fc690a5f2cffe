#pragma once

// The persisted documents of the catalog, the content (entitlement) store, the install store and
// the "NS" store of the backend's entitlement records. Writers give compact text (keys sorted;
// invalid UTF-8 written as U+FFFD) and never throw. Readers are all-or-nothing: another schema
// version, a missing key or a value of the wrong kind or range gives false and leaves the target
// untouched.

#include <vel/domain/model/catalog/CatalogStore.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/model/content/EntitlementStore.h>
#include <vel/domain/model/content/InstallStore.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vel::domain::serialize::content {

inline constexpr uint64_t kCatalogSchemaVersion = 10;
inline constexpr uint64_t kContentStoreSchemaVersion = 53;
inline constexpr uint64_t kInstallStoreSchemaVersion = 24;
inline constexpr uint64_t kOstrelStoreSchemaVersion = 2;

// {"data": {<offer id>: <entry>, ...} or null when empty, "schema": {"version": 10}}
std::string serializeCatalogEntries(const model::catalog::CatalogEntries& entries);
// Adds every entry of "data", replacing one of the same offer.
bool deserializeCatalogEntries(const nlohmann::json& document, model::catalog::CatalogEntries& entries);

// {"contentInfos": [...by entitlement id...], "metadata": {"lastLegacyQueryRefresh": n},
//  "schema": {"version": 53}}, written under the store's lock.
std::string serializeContentStore(const model::content::EntitlementStore& store);
// Schema 53 only; adds every entitlement (replacing one of the same id) and sets
// lastLegacyQueryRefresh.
bool deserializeContentStoreV1(const nlohmann::json& document, model::content::EntitlementStore& store);

// {"installInfos": [...by software id...], "schema": {"version": 24}}
std::string serializeInstallStore(const model::content::InstallStore& store);
// True when "/schema/version" is the expected number; logs the mismatch otherwise.
bool checkVersion(const nlohmann::json& document, uint64_t expectedVersion);
// Reads the layout only (no version check); stores every record, replacing one of the same id.
bool deserializeInstallStoreV1(const nlohmann::json& document, model::content::InstallStore& store);
// checkVersion with 24, then deserializeInstallStoreV1.
bool deserializeInstallStore(const nlohmann::json& document, model::content::InstallStore& store);

// {"entitlements": [...in list order...], "lastRefresh": seconds, "schema": {"version": 2}}
std::string serializeOstrelStore(const std::vector<model::content::OstrelEntitlement>& entitlements,
                                 uint64_t lastRefresh);
// Replaces the list and the time on success.
bool deserializeOstrelStore(const nlohmann::json& document,
                            std::vector<model::content::OstrelEntitlement>& entitlements, uint64_t& lastRefresh);

}  // namespace vel::domain::serialize::content
