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

// Emits the JSON, binary and blank factories for message groups too small to fill units of their
// own: auth, cloudsync, debug and the first of the download messages. The groups share nothing but
// the template, so each needs its own headers included above.
template struct Factories<msg::auth::AccountAuthUpdate>;
template struct Factories<msg::auth::AccountAuthUpdateReplay>;
template struct Factories<msg::auth::RefreshAuth>;
template struct Factories<msg::cloudsync::CloudSyncStatusUpdate>;
template struct Factories<msg::cloudsync::ResolvePrivilegedCloudSyncConflict>;
template struct Factories<msg::cloudsync::RestoreBackupFinished>;
template struct Factories<msg::cloudsync::RestorePrivilegedBackupRequest>;
template struct Factories<msg::cloudsync::RestorePrivilegedBackupResponse>;
template struct Factories<msg::cloudsync::StartCloudSyncRequest>;
template struct Factories<msg::cloudsync::StartCloudSyncResponse>;
// The binary registry holds this type and ReloadOverridesCfg; ExtraGroupTest sends both through
// it.
template struct Factories<msg::debug::ProfilerControlRequest>;
template struct Factories<msg::debug::ReloadOverridesCfg>;
// Compiled here like the rest, binary factory included, yet the binary registry has no entry for
// it, so decoding it there by name ends in kNoRegisteredUnpacker.
template struct Factories<msg::debug::TriggerAssert>;
template struct Factories<msg::download::ClientDownloadStateUpdate>;

}  // namespace vel::foundation::messaging::registration
