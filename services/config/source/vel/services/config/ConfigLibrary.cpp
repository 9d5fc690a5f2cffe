/*
 * Keeps one JSON document per user in memory and judges each store in it by the age of its stamp.
 * Loading a user selects the document that the freshness and data queries answer from, while
 * saving works on the user it is given and leaves that selection alone. Freshness is worked out
 * anew on each query from the clock and the configured intervals. The mutex covers the map and the
 * current user; storage is read and written outside it.
 */
#include <vel/services/config/ConfigLibrary.h>

#include <vel/services/config/QaSettings.h>
#include <vel/services/logging/Log.h>

#include <chrono>

namespace vel::services::config {

namespace {

using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;
namespace storage = vel::services::localStorage;

storage::SerializationConfigBase storageEntry(const UserId& userId) {
    storage::SerializationConfigBase entry;
    entry.category = ConfigLibrary::kStorageCategory;
    entry.userId = userId;
    return entry;
}

// Falls back to the default also when the process has no ConfigSystem instance.
int64_t configSeconds(const char* key, int64_t defaultValue) {
    const ConfigSystem* store = Singleton<ConfigSystem>::getMutableUnchecked();
    return store != nullptr ? store->get<int64_t>(key, defaultValue) : defaultValue;
}

}  // namespace

// The names double as keys in the stored documents, so renaming one makes data already on disk
// unreachable.
std::string_view toString(ConfigStore store) {
    switch (store) {
    case ConfigStore::CloudConfig: return "CloudConfig";
    case ConfigStore::Statsig: return "Statsig";
    }
    return "Unknown";
}

int64_t ConfigLibrary::currentTimeSeconds() {
    const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return readQaSetting<int64_t>("qa.currentTime", now);
}

void ConfigLibrary::loadFromFile(const UserId& userId) {
    storage::SerializationConfigBase entry = storageEntry(userId);
    nlohmann::json document = nlohmann::json::object();
    if (storage::resolveStorageFilePath(entry, false)) {
        auto loaded = storage::syncLoadUserDataStorage(entry);
        // An entry that parses to something other than an object, such as an array, is logged and
        // dropped like a damaged one. A missing entry is not logged.
        if (loaded.isOk() && loaded.peekUnchecked().is_object()) {
            document = loaded.unwrapUnchecked();
        } else if (loaded.isOk() ||
                   loaded.peekErrorUnchecked() != storage::UserDataStorageResult::StorageDoesNotExist) {
            VEL_LOG(ERROR, "Failed to deserialize the config store");
        }
    }
    std::lock_guard lock(mMutex);
    // Replaces what memory held for this user, including stamped data whose write failed.
    mDocuments[userId.get()] = std::move(document);
    mCurrentUser = userId.get();
}

bool ConfigLibrary::saveToFile(const nlohmann::json& data, ConfigStore store, const UserId& userId) {
    nlohmann::json document;
    {
        std::lock_guard lock(mMutex);
        nlohmann::json& held = mDocuments[userId.get()];
        // For a user not yet in the map, operator[] has just inserted null. The document then
        // starts empty and holds only stores saved from here on.
        if (!held.is_object()) held = nlohmann::json::object();
        held["version"] = kDocumentVersion;
        held[std::string(toString(store))] = {{"lastRefresh", currentTimeSeconds()}, {"data", data}};
        // The copy lets the write below run without the lock.
        document = held;
    }
    storage::SerializationConfigBase entry = storageEntry(userId);
    if (!storage::resolveStorageFilePath(entry, true) ||
        storage::syncSaveUserDataStorage(entry, document, true).isError()) {
        VEL_LOG(ERROR, "Failed to serialize the config store");
        return false;
    }
    return true;
}

// The caller must hold mMutex, which is not recursive.
StoreFreshness ConfigLibrary::freshnessLocked(ConfigStore store) const {
    const auto found = mDocuments.find(mCurrentUser);
    if (found == mDocuments.end()) return StoreFreshness::Expired;
    const nlohmann::json::json_pointer pointer("/" + std::string(toString(store)) + "/lastRefresh");
    if (!found->second.contains(pointer)) return StoreFreshness::Expired;
    const nlohmann::json& value = found->second.at(pointer);
    if (!value.is_number_integer()) return StoreFreshness::Expired;
    const int64_t lastRefresh = value.get<int64_t>();
    const int64_t now = currentTimeSeconds();
    // A stamp read from the file may be anything: the sums saturate instead of wrapping.
    const auto before = [&](int64_t interval) {
        int64_t end = 0;
        // The far-future stamp INT64_MAX plus 30 overflows, and the positive interval makes the
        // answer true.
        if (__builtin_add_overflow(lastRefresh, interval, &end)) return interval > 0;
        return now < end;
    };
    // With the defaults, a stamp of 1000 is fresh while now is below 1030, stale from 1030 to
    // 605799 and expired from 605800.
    if (before(configSeconds("app.configCacheFreshnessIntervalS", 30))) return StoreFreshness::Fresh;
    if (before(configSeconds("app.configCacheExpiryIntervalS", 604'800))) return StoreFreshness::Stale;
    return StoreFreshness::Expired;
}

StoreFreshness ConfigLibrary::getStoreFreshness(ConfigStore store) const {
    std::lock_guard lock(mMutex);
    return freshnessLocked(store);
}

vel::Result<nlohmann::json, std::string> ConfigLibrary::getStoreData(ConfigStore store) const {
    std::lock_guard lock(mMutex);
    // Stale data is still handed out. Passing this check also proves that the current user's
    // document exists, so the at() below finds it.
    if (freshnessLocked(store) == StoreFreshness::Expired) {
        return vel::makeError(vel::expandFormatToStr("Config store {} has expired", toString(store)));
    }
    const nlohmann::json::json_pointer pointer("/" + std::string(toString(store)) + "/data");
    const nlohmann::json& document = mDocuments.at(mCurrentUser);
    // A stamped store without "data" yields a successful null value.
    return vel::makeOk(document.contains(pointer) ? document.at(pointer) : nlohmann::json());
}

}  // namespace vel::services::config
