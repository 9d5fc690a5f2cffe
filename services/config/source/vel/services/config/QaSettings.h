#pragma once

// Test settings ("qa." keys) that production code reads: faked clocks, skipped checks, forced
// dumps. They are answered from the configuration only in configurable builds; any other build
// gets the default, whatever a configuration file says.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/utils/Singleton.h>

#include <string>

namespace vel::services::config {

// The key's value when the build is configurable and a store is given, else the default. The
// build switch is a parameter so that tests can ask for a release build's answer.
template <class T>
T readQaSetting(const vel::config::ConfigSystem* store, const std::string& key, const T& defaultValue,
                bool configurableBuild = vel::isConfigurableBuild) {
    if (!configurableBuild || store == nullptr) {
        return defaultValue;
    }
    return store->get<T>(key, defaultValue);
}

// The same over the process's configuration store.
template <class T>
T readQaSetting(const std::string& key, const T& defaultValue, bool configurableBuild = vel::isConfigurableBuild) {
    return readQaSetting<T>(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked(), key,
                            defaultValue, configurableBuild);
}

}  // namespace vel::services::config
