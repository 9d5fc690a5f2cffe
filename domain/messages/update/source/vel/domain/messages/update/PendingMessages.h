#pragma once

// Registered message types whose catalogue is not built yet: each has its home and its name here,
// and both its factories refuse (NotBuiltYet). The catalogue completes each in place.

#include <vel/domain/messagecore/ConcreteMessage.h>

namespace vel::domain::messages::update {

struct ClientAutoUpdateValuesUpdated : foundation::messaging::NotBuiltYet {};
struct CheckUpdateInformation : foundation::messaging::NotBuiltYet {};
struct AcceptUpdate : foundation::messaging::NotBuiltYet {};
struct BeginUpdate : foundation::messaging::NotBuiltYet {};
struct UpdateInfo : foundation::messaging::NotBuiltYet {};
struct UpdateStepCompleted : foundation::messaging::NotBuiltYet {};
struct UpdateDownloadProgress : foundation::messaging::NotBuiltYet {};
struct UpdateStagingProgress : foundation::messaging::NotBuiltYet {};

struct InitialUpdateInfo : foundation::messaging::NotBuiltYet {};
struct AcceptUpdateCompleted : foundation::messaging::NotBuiltYet {};
struct BeginUpdateCompleted : foundation::messaging::NotBuiltYet {};
}  // namespace vel::domain::messages::update
