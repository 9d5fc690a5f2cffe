#pragma once

// The process's configuration store: text values under case-insensitive
// dotted keys, in a base layer and an override layer that wins every read.
// Each key remembers the sources (scopes) that wrote it; a write that changes
// the effective value notifies the change event, on the writing thread with
// the store's lock held. Any thread may use it.

#include <vel/foundation/event/Event.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/KVPs.h>

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace vel::config {

// Where a value came from; precedence is the layer's, never the scope's.
enum class ConfigScope : int32_t {
    None = 0,
    App = 1,
    User = 2,
    Reserved = 3,
    Cloud = 4,
    Experiment = 5,
    Machine = 6,
};

class ConfigSystem {
public:
    using ChangedEvent = vel::foundation::Event<ConfigScope, const std::string&>;

    ConfigSystem() = default;
    ConfigSystem(const ConfigSystem&) = delete;
    ConfigSystem& operator=(const ConfigSystem&) = delete;

    // Typed read of the effective value: the default when the key is absent;
    // a present text that does not convert reads as 0 (numbers) or, when
    // empty, the default (bool). With requireCloudConfig, a read before the
    // cloud configuration arrived is reported (Fatal) and answered anyway.
    // T: std::string, bool, 32- and 64-bit integers, float, double.
    template <class T>
    T get(const std::string& key, const T& defaultValue, bool requireCloudConfig = false) const;
    std::string get(const std::string& key, const char* defaultValue, bool requireCloudConfig = false) const {
        return get<std::string>(key, defaultValue != nullptr ? defaultValue : "", requireCloudConfig);
    }
    // The text split at the delimiter's first character, each item trimmed;
    // the default when the text is absent or empty.
    std::vector<std::string> get(const std::string& key, const std::vector<std::string>& defaultValue,
                                 const char* delimiter) const;
    std::string getLowerCase(const std::string& key, const std::string& defaultValue) const;

    // T: std::string, const char*, bool, 32- and 64-bit integers.
    template <class T>
    void set(const std::string& key, const T& value, ConfigScope scope, bool overrideLayer = false);
    void set(const std::string& key, const char* value, ConfigScope scope, bool overrideLayer = false) {
        set<const char*>(key, value, scope, overrideLayer);
    }
    // Cloud marks the cloud configuration loaded, also with no pairs.
    void setAll(const vel::KVPs& pairs, ConfigScope scope, bool overrideLayer = false);

    vel::Result<void, std::string> loadFile(const std::string& path, bool overrideLayer, ConfigScope scope);
    // Base layer, scope App; the caller writes the dump header.
    void loadStream(std::istream& in);

    bool hasKey(const std::string& key) const;
    bool hasOverride(const std::string& key) const;
    std::vector<std::string> getKeysStartingWith(const std::string& prefix) const;
    // Effective pairs (lower-cased keys) that the predicate accepts.
    vel::KVPs filter(const std::function<bool(const std::string& key, const std::string& value)>& predicate) const;
    // Effective pairs of every key ever written with the scope.
    vel::KVPs filterByScope(ConfigScope scope) const;
    // From both layers and the scope's key set; notifies no one.
    void removeScopeKeysWithPrefix(ConfigScope scope, const std::string& prefix);
    // Notifies no one.
    void clearOverrides();

    // For callers that make several operations atomic.
    std::recursive_mutex& getMutex() const { return mMutex; }

    // Recorded only in developer mode.
    void addSettingsDumpHeader(const std::string& source);
    void addSettingsDumpLine(const std::string& key, const std::string& value);
    std::string getSettingsDump() const;

    // (scope of the write, key as the writer spelled it)
    ChangedEvent& onChanged() { return mOnChanged; }

private:
    static constexpr size_t kScopeCount = 7;

    // The effective layer holding the lower-cased key, or null. mMutex held.
    const vel::KVPs::Pairs::value_type* findEffective(const std::string& lowerKey) const;

    ChangedEvent mOnChanged;
    // The rest guarded by mMutex.
    vel::KVPs mValues;
    vel::KVPs mOverrides;
    std::array<std::unordered_set<std::string>, kScopeCount> mScopeKeys;
    bool mCloudConfigLoaded = false;
    std::vector<std::string> mSettingsDump;
    mutable std::recursive_mutex mMutex;
};

}  // namespace vel::config
