#pragma once

// The process's cache of remote configuration stores (the cloud configuration, the experiments'
// answer), one document per user kept in local storage:
//   {"version": 1, "<store name>": {"lastRefresh": <epoch seconds>, "data": <the store's data>}}.
// A store is fresh for "app.configCacheFreshnessIntervalS" seconds after its refresh (30), then
// stale until "app.configCacheExpiryIntervalS" (604800), then expired. "Now" is the test
// setting "qa.currentTime" in configurable builds, else the wall clock. Any thread; one mutex.

#include <vel/foundation/result/Result.h>
#include <vel/services/localStorage/LocalStorage.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::services::config {

enum class ConfigStore : int32_t { CloudConfig = 0, Statsig = 1 };
enum class StoreFreshness : int32_t { Fresh = 0, Stale = 1, Expired = 2 };

std::string_view toString(ConfigStore store);

using vel::services::localStorage::UserId;

class ConfigLibrary {
public:
    static constexpr int kDocumentVersion = 1;
    // The local-storage category (and file name) of the documents.
    static constexpr const char kStorageCategory[] = "CFGLB";

    // Reads the user's cached stores and makes that user the current one. A missing or damaged
    // entry leaves the user with no stores ("Failed to deserialize the config store").
    void loadFromFile(const UserId& userId);
    // Stores the data as the store of the user, stamped with now, and writes the user's document.
    // Returns false when the document could not be written ("Failed to serialize the config
    // store"); the stamped data stays in memory either way.
    bool saveToFile(const nlohmann::json& data, ConfigStore store, const UserId& userId);

    // Of the current user's store.
    StoreFreshness getStoreFreshness(ConfigStore store) const;
    // The store's data, or "Config store <name> has expired" when it is expired or absent.
    vel::Result<nlohmann::json, std::string> getStoreData(ConfigStore store) const;

    // "qa.currentTime" (configurable builds only) or the wall clock, in epoch seconds.
    static int64_t currentTimeSeconds();

private:
    StoreFreshness freshnessLocked(ConfigStore store) const;

    mutable std::mutex mMutex;
    // guarded by mMutex
    std::unordered_map<std::string, nlohmann::json> mDocuments;
    std::string mCurrentUser;
};

}  // namespace vel::services::config
