#include <vel/apps/backgroundAgent/BackgroundAgentIpcServer.h>

#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/config/ConfiguredValue.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/ipc/IpcServer.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace vel::apps {

namespace {

constexpr const char kServiceName[] = "agent";
// The agent's one client; the server's peer check proves the program behind the name.
constexpr const char kAdmittedClient[] = "QuarnBackgroundService";
constexpr size_t kPortFileReadLimit = 4096;

vel::services::ipc::IpcServerOptions serverOptions() {
    vel::services::ipc::IpcServerOptions options;
    options.name = kServiceName;
    options.keepaliveTimeMs = vel::config::configuredValue<int>("ipc.server.keepaliveTimeMs", 0);
    options.admittedClientNames = {kAdmittedClient};
    return options;
}

int currentPid() { return static_cast<int>(vel::foundation::process::getCurrentProcessId()); }

}  // namespace

std::string agentPortFileContent(const FixedIpcTarget& target, int processId) {
    return fmt::format("{}={}\n{}={}\n", kAgentPortKey, formatIpcTargetPort(target), kAgentPidKey, processId);
}

bool publishAgentPortFile(const FixedIpcTarget& target) {
    const std::string path = agentPortFilePath();
    auto written = writeIpcPortFile(path, agentPortFileContent(target, currentPid()));
    if (written.isOk()) return true;
    VEL_LOG(ERROR, "Failed to write agent port file [{}]: {}", path,
            vel::foundation::file::toString(written.peekErrorUnchecked()));
    return false;
}

bool removeAgentPortFile() {
    const std::string path = agentPortFilePath();
    if (path.empty()) return false;
    // Read without following a link; only a file of this user naming this process is ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        std::array<char, 512> buffer{};
        while (text.size() <= kPortFileReadLimit) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    ::close(fd);
    const std::string ours = fmt::format("\n{}={}\n", kAgentPidKey, currentPid());
    if (text.size() < ours.size() || text.compare(text.size() - ours.size(), ours.size(), ours) != 0) return false;
    return vel::foundation::file::removeFile(path) == ::io::IoResult::Success;
}

std::optional<std::string> BackgroundAgentIpcServer::unusableEndpoint() {
    const auto target = getConfiguredAgentIpcTarget();
    if (target.isError() || !target.peekUnchecked().isPipe()) return std::nullopt;
    const auto problem = pipeSocketPathProblem(getPipeIpcEndpoint(kServiceName));
    if (!problem) return std::nullopt;
    return *problem + ": give the agent a shorter data folder (XDG_DATA_HOME, else HOME)";
}

BackgroundAgentIpcServer::BackgroundAgentIpcServer(vel::foundation::WorkQueueHandle queue)
    : mWorkQueue(std::move(queue)) {
    mServer = std::make_unique<vel::services::ipc::IpcServer>(getPipeIpcEndpoint(kServiceName), serverOptions(),
                                                              vel::foundation::messaging::getMessageRegistryBinary());
    (void)publishAgentPortFile(FixedIpcTarget::pipe());
    bindRpcHandlers();
}

BackgroundAgentIpcServer::BackgroundAgentIpcServer(int port, vel::foundation::WorkQueueHandle queue)
    : mWorkQueue(std::move(queue)) {
    mServer = std::make_unique<vel::services::ipc::IpcServer>(getIpcServerCredentials(), port, serverOptions(),
                                                              vel::foundation::messaging::getMessageRegistryBinary());
    mPort = vel::services::ipc::IpcPort(static_cast<uint16_t>(mServer->port()));
    (void)publishAgentPortFile(FixedIpcTarget::fromPort(mPort));
    bindRpcHandlers();
}

BackgroundAgentIpcServer::~BackgroundAgentIpcServer() = default;

void BackgroundAgentIpcServer::broadcast(const vel::foundation::messaging::MessagePtr& message) {
    mServer->broadcastAsAnyMessage(message);
}

void BackgroundAgentIpcServer::bindRpcHandlers() {
    const vel::foundation::SourceLocation location{"", "bindRpcHandlers", __LINE__};
    mServer->messageReceived.add(
            mWorkQueue, mLifetime, [this](const vel::foundation::messaging::MessagePtr& message) { receive(message); },
            location);
    mServer->clientConnectionChanged.add(
            mWorkQueue, mRelayLifetime,
            [this](const std::string& clientName, bool connected) {
                mConnectivityChanged.notify(clientName, connected);
            },
            location);
}

void BackgroundAgentIpcServer::receive(const vel::foundation::messaging::MessagePtr& message) {
    if (!handleMessage) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "handleMessage", "", __LINE__,
                                              "receive", 0, {});
        return;
    }
    handleMessage(message);
}

}  // namespace vel::apps
