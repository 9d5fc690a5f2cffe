#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::content {

struct InstallConfigUpdated : foundation::messaging::NotBuiltYet {};
struct InstallGameRequest : foundation::messaging::NotBuiltYet {};
struct InstallContentRequestMsg : foundation::messaging::NotBuiltYet {};
struct ContentControlRequest : foundation::messaging::NotBuiltYet {};
struct ContentUninstallRequest : foundation::messaging::NotBuiltYet {};
struct ClearInstallFinishList : foundation::messaging::NotBuiltYet {};
struct UpdateContentRequestMsg : foundation::messaging::NotBuiltYet {};
struct RepairContentRequestMsg : foundation::messaging::NotBuiltYet {};
struct LanguageChangeRequestMsg : foundation::messaging::NotBuiltYet {};
struct RefreshInstallLocaleRequest : foundation::messaging::NotBuiltYet {};
struct CheckGameInstalledRequest : foundation::messaging::NotBuiltYet {};
struct GetCatalogStoreReq : foundation::messaging::NotBuiltYet {};
struct GetInstallQueue : foundation::messaging::NotBuiltYet {};
struct RefreshInstallStateRequest : foundation::messaging::NotBuiltYet {};
struct ChangeInstalledLocale : foundation::messaging::NotBuiltYet {};
struct CheckBgsFileAccess : foundation::messaging::NotBuiltYet {};
struct PreLaunchError : foundation::messaging::NotBuiltYet {};
struct ContentInstallStateChanged : foundation::messaging::NotBuiltYet {};
struct BaseGameInstallStateChanged : foundation::messaging::NotBuiltYet {};

struct CheckBgsFileAccessCompleted : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::content
