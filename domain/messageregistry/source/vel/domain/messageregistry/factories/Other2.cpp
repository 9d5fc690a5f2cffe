// The factories of these message types; see MessageFactories.h.

#include "FactoriesDefinition.h"

#include <vel/domain/messages/auth/AccountAuthUpdate.h>
#include <vel/domain/messages/auth/RefreshAuth.h>
#include <vel/domain/messages/cloudsync/CloudSyncRequests.h>
#include <vel/domain/messages/cloudsync/CloudSyncResults.h>
#include <vel/domain/messages/debug/DebugMessages.h>
#include <vel/domain/messages/download/DownloadMessages.h>
#include <vel/domain/messages/personae/PersonaeInfo.h>
#include <vel/domain/messages/telemetry/TelemetryEvent.h>
#include <vel/domain/messages/update/UpdateMessages.h>

namespace vel::foundation::messaging::registration {

namespace msg = vel::domain::messages;

// Emits the factories for the remaining download message and for the personae, telemetry and
// update messages. Each line works alone, so the mix of namespaces has no effect beyond the
// includes it requires.
template struct Factories<msg::download::ModifyContentProgress>;
template struct Factories<msg::personae::PersonaeInfo>;
template struct Factories<msg::telemetry::TelemetryEvent>;
// The steps of an update and their completions, such as AcceptUpdate and AcceptUpdateCompleted,
// are separate types. Adding a step with a completion message takes two lines, because a missing
// one is noticed only when something refers to its factories and the link fails.
template struct Factories<msg::update::AcceptUpdate>;
template struct Factories<msg::update::AcceptUpdateCompleted>;
template struct Factories<msg::update::BeginUpdate>;
template struct Factories<msg::update::BeginUpdateCompleted>;
template struct Factories<msg::update::CheckUpdateInformation>;
template struct Factories<msg::update::ClientAutoUpdateValuesUpdated>;
template struct Factories<msg::update::InitialUpdateInfo>;
template struct Factories<msg::update::UpdateDownloadProgress>;
template struct Factories<msg::update::UpdateInfo>;
template struct Factories<msg::update::UpdateStagingProgress>;
template struct Factories<msg::update::UpdateStepCompleted>;

}  // namespace vel::foundation::messaging::registration
