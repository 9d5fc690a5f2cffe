#pragma once

// The overlay IPC proxy as the agent runs it: its service and the checks of its peers.

#include <ambrel/mac/ZelIPCProxy.h>

#include <sys/types.h>

#include <vector>

namespace vel::apps {

// The service name the agent's job declares.
inline constexpr const char kZelServiceName[] = "quarn.ambrel.zel";

// "quarn.ambrel.zel", the two checks below, and the proxy's warnings at WARN.
ZelIPCProxyConfig makeZelProxyConfig();
// True when the process runs the desktop client of the installation.
bool verifyZelIpcProxyHost(const pid_t pid);
// True when the host's latest list names the process.
bool verifyZelIpcProxyClient(const pid_t pid, const std::vector<pid_t>& allowedPids);

}  // namespace vel::apps
