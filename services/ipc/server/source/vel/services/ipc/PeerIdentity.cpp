/*
 * Ties a local gRPC connection to the user and processes behind it and decides whether a claimed
 * client name fits them. findLoopbackPeer turns gRPC's peer text into a uid and the socket's
 * holders; holdersMayClaim puts each holder through peerMayClaim, which resolves its executable
 * and leaves the verdict to peerRuleHolds. isPidOfPeer works the other way, from a reported pid
 * back to the connection's user. Failed lookups come back as empty values, which fail a check that
 * needs a program.
 */
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Proc.h>
#include <vel/platform/ProcNetTcp.h>
#include <vel/services/ipc/PeerIdentity.h>
#include <vel/services/logging/Log.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace vel::services::ipc {
namespace {

// The error_code overload keeps a vanished process or an unreadable link from throwing; the empty
// result then fails isProgramInFolder.
std::string readLink(const std::string& path) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    return error ? std::string() : target.string();
}

// The program named name, directly inside installFolder.
bool isProgramInFolder(const std::string& peerExecutable, const std::string& name, const std::string& installFolder) {
    if (peerExecutable.empty() || installFolder.empty()) return false;
    const std::filesystem::path executable = std::filesystem::path(peerExecutable).lexically_normal();
    std::filesystem::path folder = std::filesystem::path(installFolder).lexically_normal();
    // A trailing slash survives normalisation: "/opt/suite/" has no filename, so its parent
    // "/opt/suite" is taken, the form executable.parent_path() has. Without this step the
    // comparison below would fail for such a folder.
    if (!folder.has_filename()) folder = folder.parent_path();
    return executable.parent_path() == folder && executable.filename() == name;
}

}  // namespace

PeerProcess findLoopbackPeer(const std::string& grpcPeer, uint16_t serverPort) {
    PeerProcess peer;
    const bool v4 = grpcPeer.rfind("ipv4:", 0) == 0;
    const bool v6 = grpcPeer.rfind("ipv6:", 0) == 0;
    // The last colon, because an IPv6 address has its own: in "ipv6:[::1]:50412" only the text
    // after the final one is the port.
    const auto colon = grpcPeer.rfind(':');
    if ((!v4 && !v6) || colon == std::string::npos) return peer;
    uint16_t port = 0;
    const char* begin = grpcPeer.data() + colon + 1;
    const char* end = grpcPeer.data() + grpcPeer.size();
    const auto parsed = std::from_chars(begin, end, port);
    // The whole rest must be a port: "50412x" stops before end, and 70000 does not fit uint16_t
    // and sets ec.
    if (parsed.ec != std::errc() || parsed.ptr != end || port == 0) return peer;
    // The kernel asked by port first; the tables, read piecewise, only where it cannot be asked.
    platform::TcpSocketEntry entry;
    bool found = false;
    // The return value tells whether the kernel could be asked, found whether it knew the
    // connection, so an answered "not there" is final and skips the tables.
    if (!platform::lookupLoopbackConnection(port, serverPort, entry, found)) {
        std::vector<platform::TcpSocketEntry> table;
        if (!platform::readProcNetTcp(table)) return peer;
        const platform::TcpSocketEntry* row = platform::loopbackConnection(table, port, serverPort);
        found = row != nullptr;
        if (found) entry = *row;
    }
    if (!found) return peer;
    peer.found = true;
    peer.uid = entry.uid;
    peer.holders = platform::processesHoldingSocket(entry.inode);
    // A found peer may still have pid 0: the uid comes from the socket entry and needs no visible
    // holder.
    peer.pid = peer.holders.empty() ? 0 : peer.holders.front();
    return peer;
}

bool isSuiteProgramName(const std::string& name) {
    static const std::unordered_set<std::string> kNames = {
            "QuarnDesktop", "QuarnBackgroundService", "QuarnBackgroundAgent", "QuarnLaunchHelper", "QuarnCrashReporter",
            "QuarnUpdater", "QuarnDestager",          "QuarnCefSubProcess",   "ErrorReporter"};
    return kNames.count(name) != 0;
}

bool peerRuleHolds(uint32_t peerUid, const std::string& peerExecutable, const std::string& claimedName,
                   uint32_t serverUid, const std::string& installFolder) {
    if (peerUid == 0) return true;
    // With serverUid 1000 a peer of uid 1001 stops here; with serverUid 0 it goes on to the name
    // check.
    if (serverUid != 0 && peerUid != serverUid) return false;
    // Other names pass without a look at peerExecutable, so an empty path matters only for a suite
    // name.
    if (!isSuiteProgramName(claimedName)) return true;
    return isProgramInFolder(peerExecutable, claimedName, installFolder);
}

bool holdersMayClaim(uint32_t peerUid, const std::vector<int32_t>& holders, const std::string& claimedName,
                     uint32_t serverUid, const std::string& installFolder) {
    // Nobody seen holding it: only what needs no program passes.
    if (holders.empty()) return peerMayClaim(peerUid, 0, claimedName, serverUid, installFolder);
    for (const int32_t pid : holders) {
        if (!peerMayClaim(peerUid, pid, claimedName, serverUid, installFolder)) return false;
    }
    return true;
}

bool peerMayClaim(uint32_t peerUid, int32_t peerPid, const std::string& claimedName, uint32_t serverUid,
                  const std::string& installFolder) {
    const std::string executable = peerPid > 0 ? readLink("/proc/" + std::to_string(peerPid) + "/exe") : std::string();
    return peerRuleHolds(peerUid, executable, claimedName, serverUid, installFolder);
}

bool isPidOfPeer(const IpcSender& sender, int32_t pid, const std::string& executable) {
    if (!sender.peerKnown || sender.uid == 0 || pid <= 0) return false;
    platform::ProcRecord record;
    // A zombie keeps its pid until it is reaped but runs nothing any more, so it does not count as
    // live.
    if (platform::readProcRecord(pid, record) != 0 || record.state == 'Z') return false;
    if (record.uid != sender.uid) return false;
    if (executable.empty()) return true;
    return isProgramInFolder(platform::procExecutablePath(record), executable, platform::installFolder());
}

std::optional<std::string> reportedClientUserName(const std::optional<IpcSender>& sender, uint32_t processId,
                                                  const std::string& executable) {
    // Ids above 2147483647 turn negative, 4294967295 into -1, and isPidOfPeer refuses them.
    const auto pid = static_cast<int32_t>(processId);
    // Looked up before the ownership check, so an unreadable pid logs the ERROR even without a
    // sender; the name itself is returned only after that check.
    auto userName = vel::foundation::process::getUserNameForProcess(pid);
    if (userName.isError()) {
        VEL_LOG(ERROR, "Failed to get user name for pid=[{}], error: [{}]", processId, userName.peekErrorUnchecked());
        return std::nullopt;
    }
    if (!sender || !isPidOfPeer(*sender, pid, executable)) {
        VEL_LOG(WARN, "Refused client pid=[{}]: not the desktop client of the connection that reported it", processId);
        return std::nullopt;
    }
    return userName.unwrapUnchecked();
}

}  // namespace vel::services::ipc
