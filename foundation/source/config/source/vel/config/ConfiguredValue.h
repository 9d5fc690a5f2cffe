#pragma once

// A setting of the process's configuration, or the default while there is none (before start-up
// makes it and after teardown destroys it).

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>

#include <string>

namespace vel::config {

template <class T>
T configuredValue(const std::string& key, const T& defaultValue) {
    const auto* config = vel::foundation::utils::Singleton<ConfigSystem>::getMutableUnchecked();
    return config != nullptr ? config->get<T>(key, defaultValue) : defaultValue;
}

}  // namespace vel::config
