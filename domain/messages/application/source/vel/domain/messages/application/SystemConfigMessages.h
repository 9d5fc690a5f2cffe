#pragma once

// Machine settings, configuration refreshes and cache clearing asked of the service by its IPC
// clients, and the service's answer to a refresh.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::domain::messages::application {

// A new value for one key of the machine scope ("machine."...); the service checks the key.
struct MachineSettingUpdated {
    std::string key;
    std::string newValue;

    bool operator==(const MachineSettingUpdated&) const = default;
    friend constexpr auto wireFields(std::type_identity<MachineSettingUpdated>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("key", &MachineSettingUpdated::key),
                               wire::field("newValue", &MachineSettingUpdated::newValue));
    }
};

// One value, not a set of flags; any number loads and is answered.
enum class SystemConfigType : int32_t { UrlSchemeHandlers = 0, CloudConfig = 1, All = 2 };

struct RefreshSystemConfig {
    SystemConfigType configTypesToRefresh = SystemConfigType::All;

    bool operator==(const RefreshSystemConfig&) const = default;
    friend constexpr auto wireFields(std::type_identity<RefreshSystemConfig>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("configTypesToRefresh", &RefreshSystemConfig::configTypesToRefresh));
    }
};

struct SystemConfigRefreshed {
    bool succeeded = false;

    bool operator==(const SystemConfigRefreshed&) const = default;
    friend constexpr auto wireFields(std::type_identity<SystemConfigRefreshed>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("succeeded", &SystemConfigRefreshed::succeeded));
    }
};

// The service does not act on sendLogs.
struct ClearAppCache {
    bool sendLogs = false;

    bool operator==(const ClearAppCache&) const = default;
    friend constexpr auto wireFields(std::type_identity<ClearAppCache>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("sendLogs", &ClearAppCache::sendLogs));
    }
};

}  // namespace vel::domain::messages::application
