#pragma once

// Feature flags, the manual-offline switch and the choice of the pipe IPC transport. Every read
// asks the process's configuration store (Singleton<vel::config::ConfigSystem>) afresh; before
// the store exists the flags answer their defaults and nothing is reported, logged or written.
// Any thread may call. Telemetry and log lines are sent with no lock of this module held, so a
// telemetry sender may read flags itself.

#include <string>
#include <string_view>

namespace vel::services::featureFlags {

struct FeatureValue {
    bool value = false;
    // experimentsStatus is exactly "loaded".
    bool isLoaded = false;
    // "experimentSystemStatus" at the time of the read, empty when unset.
    std::string experimentsStatus;
};

// "features.<name>" as a boolean, else defaultValue. A read before the experiment values are
// loaded sends "expr.flag.erro" once per name (as written) and logs a warning every time.
FeatureValue getFeatureValue(std::string_view name, bool defaultValue);
// getFeatureValue, and "statsig::gate_exposure" once per signed-in user, lower-cased name and value.
bool isFeatureEnabled(std::string_view name, bool defaultValue);

// "user.manualOffline" when the flag "connectivity_experience_persistence" is on, else
// "app.manualOffline"; false when absent.
bool isManualOffline();
// Writes the key isManualOffline reads (the user key in the base layer, the application key in
// the override layer) and logs "Setting manual offline flag [{}]".
void setManualOffline(bool manualOffline);

// Whether this process speaks IPC over the pipe transport rather than gRPC: in a configurable
// build the executable's own "qa.<executable>.usePipeIpcBackend", else "qa.usePipeIpcBackend"
// (both defaulting to developer mode); else the flag "pipe_ipc_backend". Settled by the first call for the life of the process.
bool usePipeIpcBackend();

// With "flags.enableStartOnBoot" on (default), turns "app.silentStartOs.inProgress" off when it
// is on and logs the reason.
void clearSilentStartOsInProgess(const std::string& reason);
// clearSilentStartOsInProgess, then the same for "app.silentStart.inProgress" under
// "app.silentStart.enabled".
void clearSilentStartInProgress(const std::string& reason);

}  // namespace vel::services::featureFlags
