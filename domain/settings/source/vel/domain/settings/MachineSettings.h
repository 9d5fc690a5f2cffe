#pragma once

// machine.ini: the machine-scope keys ("machine.*") of the configuration store, one "key=value" a
// line, in the shared folder (vel::PlatformUtils::getMachineIniPath). Every process loads it at
// start-up; the background service creates it and rewrites it whole on every machine-scope change.
// Failures are logged and otherwise ignored. The file is not locked: only one process writes it.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utilities/KVPs.h>

#include <string>

namespace vel::domain::settings::machine {

// Creates the file when missing; an existing one keeps its content. As root the file is made
// root's, 0644, through its own descriptor (a link in its place is refused, never followed).
void createMachineSettingsFile();
// Replaces the file's content with the pairs; one whose key or value holds CR or LF is left out
// and logged (it would read back as other keys). As root the result is root's, 0644.
void saveMachineSettingsToFile(const vel::KVPs& settings);
// The file's pairs; empty on any failure.
vel::KVPs loadMachineSettingsFromFile();
// The file's "machine." pairs into the store's base values with the machine scope.
void loadMachineSettingsToConfigSys();
// The handler of the store's change event that the background service and the destager
// subscribe: a machine-scope change saves every machine-scope key of the store. Runs on the
// notifying thread, with the store's lock held.
void saveOnMachineScopeChange(vel::config::ConfigScope scope, const std::string& key);

}  // namespace vel::domain::settings::machine
