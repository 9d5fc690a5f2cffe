#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::application {

struct ClearAppCache : foundation::messaging::NotBuiltYet {};
struct MachineSettingUpdated : foundation::messaging::NotBuiltYet {};
struct RefreshSystemConfig : foundation::messaging::NotBuiltYet {};
struct CheckVersion : foundation::messaging::NotBuiltYet {};
struct LaunchAppInfo : foundation::messaging::NotBuiltYet {};

struct GeneralErrorMessage : foundation::messaging::NotBuiltYet {};
struct SystemConfigRefreshed : foundation::messaging::NotBuiltYet {};
struct BgsVersionInfo : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::application
