#pragma once

// Who is at the other end of a local IPC connection, as the operating system
// tells it, and whether that peer may use the client name it sends.

#include <vel/services/ipc/IpcSender.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::ipc {

struct PeerProcess {
    bool found = false;  // the connecting socket was seen
    uint32_t uid = 0;
    int32_t pid = 0;  // 0 when no process could be seen holding it
    // Every process holding the connecting socket (a peer may have handed it to a child).
    std::vector<int32_t> holders;
};

// The connecting end of a loopback connection to serverPort whose gRPC peer
// text is "ipv4:127.0.0.1:<port>" or "ipv6:[::1]:<port>".
PeerProcess findLoopbackPeer(const std::string& grpcPeer, uint16_t serverPort);

// The suite's program names, which only those programs may claim.
bool isSuiteProgramName(const std::string& name);

// The rule itself: root peers pass; others must run as the server's user
// (any user for a root server), and a peer claiming a suite program's name
// must be that program under installFolder.
bool peerRuleHolds(uint32_t peerUid, const std::string& peerExecutable, const std::string& claimedName,
                   uint32_t serverUid, const std::string& installFolder);

// The rule for a peer process; its executable is read from /proc.
bool peerMayClaim(uint32_t peerUid, int32_t peerPid, const std::string& claimedName, uint32_t serverUid,
                  const std::string& installFolder);

// The rule for every process holding the peer's socket: a peer that connected, kept the
// socket in a child and exec'ed the claimed program does not pass (the child is another
// program). No holders seen: as peerMayClaim without a program.
bool holdersMayClaim(uint32_t peerUid, const std::vector<int32_t>& holders, const std::string& claimedName,
                     uint32_t serverUid, const std::string& installFolder);

// Whether a process id the sender reports is its own: a live process of the connection's
// user (as the operating system named it), never root, and, when executable is given, that
// program from inside the suite's install folder.
bool isPidOfPeer(const IpcSender& sender, int32_t pid, const std::string& executable);

// The user running the process a client reports as its own executable: none, with an ERROR line
// when the process's user cannot be read and a WARN when it is not the sender's own (or the
// report came from no client).
std::optional<std::string> reportedClientUserName(const std::optional<IpcSender>& sender, uint32_t processId,
                                                  const std::string& executable);

}  // namespace vel::services::ipc
