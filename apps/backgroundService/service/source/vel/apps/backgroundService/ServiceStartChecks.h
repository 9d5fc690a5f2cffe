#pragma once

// What must hold before the service starts its kernel, each failure one sentence for the one
// ERROR line the service ends with: a machine root it can work in, and an IPC endpoint (the
// pipe's socket with its lock, or a fixed TCP port) that no other process holds.

#include <vel/apps/ipcTargets/IpcTargets.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vel::apps {

// The folders of a machine root the suite's programs expect to find, relative to the root, each
// with the mode it is made with ("var/lib/shared" is sticky and open to every user).
struct MachineRootFolder {
    const char* path;
    mode_t mode;
};
const std::vector<MachineRootFolder>& machineRootFolders();

// Makes what is missing of the machine root (QUARN_MACHINE_ROOT, else /var/lib/quarn) and of its
// folders where this process may; folders that are there are left as they are. None when the
// service can then write its socket folder and its port file's folder; otherwise what is wrong
// and what to do.
std::optional<std::string> prepareMachineRoot();

// "pid <n> (<program>, user <uid>)", with the program's path where it can be read, else its name.
std::string describeProcess(pid_t pid);

// The process that holds the flock of the file at path, from /proc/locks; 0 when none does (or
// the file is not there).
pid_t flockHolder(const std::string& path);

// Why the service cannot listen on the target at all, whoever holds it: a socket path longer than
// a socket address holds. None when it can (or the endpoint cannot be told).
std::optional<std::string> unusableEndpoint(const FixedIpcTarget& target);

// Who holds what the service would listen on: the pipe socket's lock, or a loopback listener on
// a fixed port. None when nobody does (or the endpoint cannot be told).
std::optional<std::string> findListenHolder(const FixedIpcTarget& target);

}  // namespace vel::apps
