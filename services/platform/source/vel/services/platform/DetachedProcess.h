#pragma once

// Programs that outlive their starter, and whether the desktop client runs.

#include <vel/services/process/Process.h>

#include <memory>
#include <string>

namespace vel::services::platform {

// Starts folder/name with the arguments (split at every space) as a breakaway child with an
// empty environment; unless startSuspended it is resumed at once, else the caller runs it
// through the same Process (made here when the pointer is empty). A failed start is only logged.
void runDetachedProcess(std::unique_ptr<process::Process>& process, const std::string& folder, const std::string& name,
                        const std::string& arguments, bool startSuspended);
// The same with a Process of its own, released once the child runs; the child keeps running.
void runDetachedProcess(const std::string& folder, const std::string& name, const std::string& arguments);

// Whether a process of the name "app.DesktopAppExecutableName" holds its machine-wide lock.
bool isDesktopAppRunning();

}  // namespace vel::services::platform
