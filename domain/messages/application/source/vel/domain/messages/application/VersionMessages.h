#pragma once

// The desktop client's question for the service's build and the service's answer; and the
// request that has the per-user agent start one of the suite's executables.

#include <vel/domain/messagecore/WireForm.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace vel::domain::messages::application {

struct CheckVersion {
    bool operator==(const CheckVersion&) const = default;
    friend constexpr auto wireFields(std::type_identity<CheckVersion>) {
        return vel::serialization::fieldList<CheckVersion>();
    }
};

struct BgsVersionInfo {
    std::string version;      // major.minor.patch-build-commit
    std::string environment;  // the configuration environment chosen at start-up
    std::string location;     // the folder of the service's executable

    bool operator==(const BgsVersionInfo&) const = default;
    friend constexpr auto wireFields(std::type_identity<BgsVersionInfo>) {
        namespace wire = vel::serialization;
        using B = BgsVersionInfo;
        return wire::fieldList(wire::field("version", &B::version), wire::field("environment", &B::environment),
                               wire::field("location", &B::location));
    }
};

// Which executable the agent starts; travels as its number, any value loads.
enum class AppId : int32_t {
    LaunchHelper = 0,
    Launcher = 1,
    DesktopClient = 2,
    Updater = 3,
    Link2Quarn = 4,
    SteamLauncher = 5,
    EgsLauncher = 6,
};

struct LaunchAppInfo {
    // Every sender sets it; a record left unset still packs a defined value.
    AppId appId = AppId::LaunchHelper;
    std::vector<std::string> cmdArgs;  // one string per argument, in order

    bool operator==(const LaunchAppInfo&) const = default;
    friend constexpr auto wireFields(std::type_identity<LaunchAppInfo>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("appId", &LaunchAppInfo::appId),
                               wire::field("cmdArgs", &LaunchAppInfo::cmdArgs));
    }
};

}  // namespace vel::domain::messages::application
