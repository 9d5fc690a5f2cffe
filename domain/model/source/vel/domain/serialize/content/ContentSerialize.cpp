/*
 * Converts the catalog, the content store, the install store and the entitlement list to versioned
 * JSON texts and back. Writers build a document with a "schema" version, let the record functions
 * fill in the parts, and pass it to one compact writer. Readers take an already parsed document,
 * build scratch values inside readAll, which turns exceptions into a logged false, and touch their
 * target only afterwards. What they then do differs: the catalog is merged into the target, the
 * entitlement list replaces it, and the two stores are updated through their own methods.
 */
#include <vel/domain/serialize/content/ContentSerialize.h>

#include <vel/domain/serialize/content/RecordJson.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utilities/Json.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace vel::domain::serialize::content {
namespace {

using nlohmann::json;
namespace mc = model::content;

// The documents carry backend texts; the writer replaces invalid UTF-8 instead of throwing, so a
// failure here is a fault of the writer itself.
std::string writeCompact(const json& document, const char* what) {
    auto text = foundation::json::serialize(document);
    if (text.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "Failed to serialize the {} document: {}", what, text.peekErrorUnchecked());
        // Reached only if the assertion returns; the caller then gets an empty text, which is not
        // a JSON document.
        return {};
    }
    return text.unwrapUnchecked();
}

json schema(uint64_t version) { return {{"version", version}}; }

// The call is qualified, so argument-dependent lookup does not apply and overloads are looked up
// where this template is defined. The to_json and from_json of a new record type must therefore be
// declared in a header included above.
template <class T>
json jsonOf(const T& value) {
    json out;
    content::to_json(out, value);
    return out;
}

// Lets exceptions from the record reader through, so it belongs inside readAll. The record starts
// value-initialized.
template <class T>
T recordOf(const json& value) {
    T record{};
    content::from_json(value, record);
    return record;
}

// Looking a key up in something that is not an object finds nothing, so that case ends in the same
// error. The kind must match exactly, and JSON keeps signed and unsigned integers as separate
// kinds, so numbers go through requireUnsigned instead. The returned reference points into the
// given object.
const json& requireMember(const json& object, const char* key, json::value_t kind) {
    const auto it = object.find(key);
    if (it == object.end() || it->type() != kind) {
        throw std::runtime_error(std::string("missing or mistyped [") + key + "]");
    }
    return *it;
}

// Non-negative integers only: a document built in code holds small numbers as signed ones.
std::optional<uint64_t> asUnsigned(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    // The sign is tested before the cast, since -1 would otherwise become the largest 64-bit
    // value. A floating number such as 3.0 is neither kind and gives nothing.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    return std::nullopt;
}

uint64_t requireUnsigned(const json& object, const char* key) {
    const auto it = object.find(key);
    const auto number = it == object.end() ? std::nullopt : asUnsigned(*it);
    if (!number) {
        throw std::runtime_error(std::string("missing or mistyped [") + key + "]");
    }
    return *number;
}

// Runs a reader that throws on the first bad key; the target is written only after it returned.
template <class Read>
bool readAll(const char* what, Read&& read) {
    try {
        // Exceptions are used only up to this point. The JSON library's own errors derive from
        // std::exception too, so a type error inside a record reader also ends as false.
        read();
        return true;
    } catch (const std::exception& e) {
        VEL_LOG(ERROR, "Failed to read the {} document: {}", what, e.what());
        return false;
    }
}

}  // namespace

bool checkVersion(const json& document, uint64_t expectedVersion) {
    // Stays null when the document is not an object, has no "schema" object or has no "version" in
    // it; the log then says "none".
    const json* found = nullptr;
    if (document.is_object()) {
        const auto schemaIt = document.find("schema");
        if (schemaIt != document.end() && schemaIt->is_object()) {
            const auto versionIt = schemaIt->find("version");
            if (versionIt != schemaIt->end()) {
                found = &*versionIt;
            }
        }
    }
    // An empty optional equals no number, so a version stored as the text "1" is a mismatch even
    // when 1 is expected.
    if (found != nullptr && asUnsigned(*found) == expectedVersion) {
        return true;
    }
    // Dumping with replacement keeps a version text holding invalid UTF-8 from throwing while the
    // mismatch is being logged.
    const std::string foundText =
            found == nullptr ? std::string("none") : found->dump(-1, ' ', false, json::error_handler_t::replace);
    VEL_LOG(ERROR, "Version mismatch, expected {} but found {}", expectedVersion, foundText);
    return false;
}

std::string serializeCatalogEntries(const model::catalog::CatalogEntries& entries) {
    json document = json::object();
    document["schema"] = schema(kCatalogSchemaVersion);
    // Starts as null and becomes an object with the first entry, so an empty catalog is written
    // with "data": null. The reader below accepts null for this reason.
    json data = nullptr;
    for (const auto& [offerId, entry] : entries) {
        data[offerId.get()] = jsonOf(entry);
    }
    document["data"] = std::move(data);
    return writeCompact(document, "catalog");
}

bool deserializeCatalogEntries(const json& document, model::catalog::CatalogEntries& entries) {
    if (!checkVersion(document, kCatalogSchemaVersion)) {
        return false;
    }
    model::catalog::CatalogEntries read;
    if (!readAll("catalog", [&] {
            // The version check has already established that the document is an object.
            const auto it = document.find("data");
            if (it == document.end() || !(it->is_null() || it->is_object())) {
                throw std::runtime_error("missing or mistyped [data]");
            }
            if (it->is_object()) {
                for (const auto& [offerId, value] : it->items()) {
                    read.insert_or_assign(model::OfferId(offerId), recordOf<model::catalog::CatalogEntry>(value));
                }
            }
        })) {
        return false;
    }
    // Merges into the target: entries with the same offer id are replaced, and others already
    // there stay. To load a catalog from scratch, the caller must pass an empty one.
    for (auto& [offerId, entry] : read) {
        entries.insert_or_assign(offerId, std::move(entry));
    }
    return true;
}

std::string serializeContentStore(const mc::EntitlementStore& store) {
    json document = json::object();
    document["schema"] = schema(kContentStoreSchemaVersion);
    std::vector<std::pair<std::string, mc::EntitlementRef>> byId;
    {
        // Held until the fields have been copied into JSON, because byId holds shared references
        // to the store's entitlements, not copies. The block ends before the text is written, so
        // the lock is not held for that.
        const auto lock = store.lock();
        document["metadata"] = {{"lastLegacyQueryRefresh", store.getLastLegacyQueryRefresh()}};
        store.forEachEntitlement([&](const mc::EntitlementRef& entitlement) {
            byId.emplace_back(entitlement->getEntitlementId().get(), entitlement);
        });
        // Sorting by id makes the output independent of the order in which the store visits its
        // entitlements.
        std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        json infos = json::array();
        for (const auto& [id, entitlement] : byId) {
            json parents = json::array();
            for (const auto& parent : entitlement->parentEntitlements) {
                parents.push_back(parent.get());
            }
            json children = json::array();
            for (const auto& child : entitlement->childEntitlements) {
                children.push_back(child.get());
            }
            infos.push_back({{"entitlementID", id},
                             {"catalogDef", jsonOf(entitlement->catalogDef)},
                             {"catalogIds", jsonOf(entitlement->catalogIds)},
                             {"ostrelEntitlement", jsonOf(entitlement->ostrelEntitlement)},
                             {"parentEntitlements", std::move(parents)},
                             {"childEntitlements", std::move(children)}});
        }
        document["contentInfos"] = std::move(infos);
    }
    return writeCompact(document, "content store");
}

bool deserializeContentStoreV1(const json& document, mc::EntitlementStore& store) {
    if (!checkVersion(document, kContentStoreSchemaVersion)) {
        return false;
    }
    // Both values are collected outside the store, so a bad entry late in the list leaves the
    // store untouched.
    uint64_t lastLegacyQueryRefresh = 0;
    std::vector<mc::EntitlementRef> read;
    if (!readAll("content store", [&] {
            const json& metadata = requireMember(document, "metadata", json::value_t::object);
            lastLegacyQueryRefresh = requireUnsigned(metadata, "lastLegacyQueryRefresh");
            for (const json& info : requireMember(document, "contentInfos", json::value_t::array)) {
                if (!info.is_object()) {
                    throw std::runtime_error("a content info is not an object");
                }
                // Only the presence and type of the id are checked; its value is not used. The
                // entitlement is rebuilt from the three records and two lists that follow.
                requireMember(info, "entitlementID", json::value_t::string);
                auto entitlement = std::make_shared<mc::Entitlement>();
                entitlement->catalogDef =
                        recordOf<mc::CatalogDefinition>(requireMember(info, "catalogDef", json::value_t::object));
                entitlement->catalogIds =
                        recordOf<mc::CatalogIds>(requireMember(info, "catalogIds", json::value_t::object));
                entitlement->ostrelEntitlement = recordOf<mc::OstrelEntitlement>(
                        requireMember(info, "ostrelEntitlement", json::value_t::object));
                // Both lists have the same form, so one loop reads them and the key chooses the
                // target. A new key added here would land in childEntitlements unless the choice
                // below is extended.
                for (const char* key : {"parentEntitlements", "childEntitlements"}) {
                    auto& list = std::string_view(key) == "parentEntitlements" ? entitlement->parentEntitlements
                                                                               : entitlement->childEntitlements;
                    for (const json& offerId : requireMember(info, key, json::value_t::array)) {
                        if (!offerId.is_string()) {
                            throw std::runtime_error(std::string("[") + key + "] holds a value that is not a string");
                        }
                        list.emplace_back(offerId.get<std::string>());
                    }
                }
                read.push_back(std::move(entitlement));
            }
        })) {
        return false;
    }
    // Taken only once parsing is over, then held across the additions and the refresh time, so
    // other code that takes this lock does not see a half-loaded store.
    const auto lock = store.lock();
    for (auto& entitlement : read) {
        store.addEntitlement(std::move(entitlement));
    }
    store.setLastLegacyQueryRefresh(lastLegacyQueryRefresh);
    return true;
}

std::string serializeInstallStore(const mc::InstallStore& store) {
    std::vector<mc::ContentInstallInfoConstRef> infos;
    store.forEachInfo([&](const mc::ContentInstallInfoConstRef& info) {
        // Null references are dropped here because the sort and the loop below dereference each
        // one.
        if (info) {
            infos.push_back(info);
        }
    });
    // Ordered by software id so that the same records give the same text whatever the visiting
    // order.
    std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a->softwareId < b->softwareId; });
    json list = json::array();
    for (const auto& info : infos) {
        list.push_back(jsonOf(*info));
    }
    json document = json::object();
    document["installInfos"] = std::move(list);
    document["schema"] = schema(kInstallStoreSchemaVersion);
    return writeCompact(document, "install store");
}

// Does not look at the schema version, so a caller that needs the check uses
// deserializeInstallStore. That is also why it tests for an object itself.
bool deserializeInstallStoreV1(const json& document, mc::InstallStore& store) {
    model::umap<model::SoftwareId, mc::ContentInstallInfoRef> read;
    if (!readAll("install store", [&] {
            if (!document.is_object()) {
                throw std::runtime_error("the document is not an object");
            }
            for (const json& item : requireMember(document, "installInfos", json::value_t::array)) {
                auto info = std::make_shared<mc::ContentInstallInfo>(recordOf<mc::ContentInstallInfo>(item));
                // Copied before the pointer is moved, so the key does not refer into the object
                // being handed over. If two items share an id, the later one wins.
                const model::SoftwareId id = info->softwareId;
                read.insert_or_assign(id, std::move(info));
            }
        })) {
        return false;
    }
    // The whole map is handed over in one call, after every item has been read.
    store.updateInfos(std::move(read));
    return true;
}

bool deserializeInstallStore(const json& document, mc::InstallStore& store) {
    // The order matters: a version mismatch stops here, before an item is read or the store is
    // touched.
    return checkVersion(document, kInstallStoreSchemaVersion) && deserializeInstallStoreV1(document, store);
}

// Keeps the entitlements in the order given; unlike the two store writers, it does not sort.
std::string serializeOstrelStore(const std::vector<mc::OstrelEntitlement>& entitlements, uint64_t lastRefresh) {
    json list = json::array();
    for (const auto& entitlement : entitlements) {
        list.push_back(jsonOf(entitlement));
    }
    json document = json::object();
    document["entitlements"] = std::move(list);
    document["lastRefresh"] = lastRefresh;
    document["schema"] = schema(kOstrelStoreSchemaVersion);
    return writeCompact(document, "NS");
}

bool deserializeOstrelStore(const json& document, std::vector<mc::OstrelEntitlement>& entitlements,
                            uint64_t& lastRefresh) {
    if (!checkVersion(document, kOstrelStoreSchemaVersion)) {
        return false;
    }
    // Both results are held back until the reading has succeeded, so the list and its refresh time
    // change together or not at all.
    std::vector<mc::OstrelEntitlement> read;
    uint64_t readRefresh = 0;
    if (!readAll("NS", [&] {
            readRefresh = requireUnsigned(document, "lastRefresh");
            for (const json& item : requireMember(document, "entitlements", json::value_t::array)) {
                read.push_back(recordOf<mc::OstrelEntitlement>(item));
            }
        })) {
        return false;
    }
    // Replaces the caller's list instead of adding to it, unlike the catalog reader; an empty
    // array in the document leaves an empty list.
    entitlements = std::move(read);
    lastRefresh = readRefresh;
    return true;
}

}  // namespace vel::domain::serialize::content
