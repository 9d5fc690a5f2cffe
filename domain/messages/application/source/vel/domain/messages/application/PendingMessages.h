#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::application {

struct CrashBgs : foundation::messaging::NotBuiltYet {};
struct UserActivity : foundation::messaging::NotBuiltYet {};
struct ClientProcessId : foundation::messaging::NotBuiltYet {};
struct ClientPemxPort : foundation::messaging::NotBuiltYet {};
struct ClientVisibilityChanged : foundation::messaging::NotBuiltYet {};
struct SimulateNoNetwork : foundation::messaging::NotBuiltYet {};
struct ManualOfflineStatusChanged : foundation::messaging::NotBuiltYet {};
struct ChangeComServerStatusRequest : foundation::messaging::NotBuiltYet {};
struct ClearLink2QuarnPendingRequest : foundation::messaging::NotBuiltYet {};
struct ShutdownBgs : foundation::messaging::NotBuiltYet {};
struct PopExternalActions : foundation::messaging::NotBuiltYet {};
struct ShutdownAppSuite : foundation::messaging::NotBuiltYet {};
struct ExternalGameLaunchRequest : foundation::messaging::NotBuiltYet {};
struct ClientRunningStatus : foundation::messaging::NotBuiltYet {};
struct ExternalActionHeldForUpdate : foundation::messaging::NotBuiltYet {};
struct CheckClientRunning : foundation::messaging::NotBuiltYet {};
struct ShutdownClient : foundation::messaging::NotBuiltYet {};

struct TrustedClockUpdated : foundation::messaging::NotBuiltYet {};
struct GeneralErrorMessage : foundation::messaging::NotBuiltYet {};
struct PoppedExternalActions : foundation::messaging::NotBuiltYet {};
struct ExternalActionQueued : foundation::messaging::NotBuiltYet {};
struct ClearLink2QuarnPending : foundation::messaging::NotBuiltYet {};
struct ClientDisconnected : foundation::messaging::NotBuiltYet {};
struct IpcClientConnectionChanged : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::application
