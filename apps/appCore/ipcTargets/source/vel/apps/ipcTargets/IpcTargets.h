#pragma once

// Where the local IPC runs and how a process finds it: the target of a
// server (gRPC on a loopback port, or the pipe), the pipe endpoints, the port
// files the servers publish and the TLS credentials of the gRPC road.

#include <vel/apps/PipeIpcEndpoint.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/ipc/IpcClient.h>
#include <vel/services/ipc/IpcPort.h>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::apps {

// Selects the pipe wherever a target is read from a number or a text.
inline constexpr uint32_t kPipeIpcTargetNumber = 2147483648u;

class FixedIpcTarget {
public:
    enum class Kind : int32_t { Port = 0, Pipe = 1 };

    static FixedIpcTarget fromPort(services::ipc::IpcPort port) { return FixedIpcTarget(Kind::Port, port); }
    static FixedIpcTarget pipe() { return FixedIpcTarget(Kind::Pipe, {}); }

    bool isPipe() const { return mKind == Kind::Pipe; }
    Kind kind() const { return mKind; }
    // Asked of the pipe target it reports (Error) and gives 0.
    services::ipc::IpcPort port() const;

    bool operator==(const FixedIpcTarget&) const = default;

private:
    FixedIpcTarget(Kind kind, services::ipc::IpcPort port) : mKind(kind), mPort(port) {}

    Kind mKind = Kind::Port;
    services::ipc::IpcPort mPort;
};

// The decimal port, or "2147483648" for the pipe.
std::string formatIpcTargetPort(const FixedIpcTarget& target);

vel::Result<FixedIpcTarget, std::string> ipcTargetFromNumber(uint32_t number);
// ASCII digits only, no blank or sign, at most 32 bits.
vel::Result<FixedIpcTarget, std::string> ipcTargetFromText(std::string_view text);
vel::Result<FixedIpcTarget, std::string> ipcTargetFromEnvironment(const std::string& name);

// The process's road, settled once; every call logs it at DEBUG.
bool isPipeIpcBackendEnabled();
// The pipe when the switch is on; else the key's value, "" and "0" meaning a
// port the system chooses.
vel::Result<FixedIpcTarget, std::string> getConfiguredIpcTarget(const std::string& key);
vel::Result<FixedIpcTarget, std::string> getConfiguredBgsIpcTarget();
vel::Result<FixedIpcTarget, std::string> getConfiguredAgentIpcTarget();

// The settings naming the files of the secrets. The key file holds 64 hex
// digits; the others PEM texts.
inline constexpr const char kPipeIpcKeyFileSetting[] = "app.ipc.pipeKeyFile";
inline constexpr const char kIpcServerCertificateFileSetting[] = "app.ipc.serverCertificateFile";
inline constexpr const char kIpcServerKeyFileSetting[] = "app.ipc.serverKeyFile";
inline constexpr const char kIpcClientCertificateFileSetting[] = "app.ipc.clientCertificateFile";
inline constexpr const char kIpcClientKeyFileSetting[] = "app.ipc.clientKeyFile";

// The socket and key of a service's pipe; the empty endpoint on any failure.
// The socket of "bgs" without a profile lies in the machine root's "tmp";
// every other in the user's "sockets" folder, which is not made here.
PipeIpcEndpoint getPipeIpcEndpoint(std::string_view serviceName, std::optional<uint32_t> userId = std::nullopt);
// The endpoint of "<name>-<number>".
PipeIpcEndpoint getPipeIpcEndpoint(std::string_view name, uint32_t number);
// The socket folder of "bgs" without a profile.
std::string bgsSocketFolder();
// Why the endpoint's socket cannot be made or reached: its path is longer than a unix socket
// address holds, the sentence naming the path and the limit. None when it fits, or for no endpoint.
std::optional<std::string> pipeSocketPathProblem(const PipeIpcEndpoint& endpoint);

// The port files.
inline constexpr const char kBgsPortFile[] = "backgroundservice.ini";
inline constexpr const char kBgsPortKey[] = "BackgroundServicePort";
inline constexpr const char kBgsPidKey[] = "BackgroundServicePid";
inline constexpr const char kBgsProcessName[] = "QuarnBackgroundService";
inline constexpr const char kAgentPortFile[] = "backgroundagent.ini";
inline constexpr const char kAgentPortKey[] = "BackgroundAgentPort";
inline constexpr const char kAgentPidKey[] = "BackgroundAgentPid";
inline constexpr const char kAgentProcessName[] = "QuarnBackgroundAgent";

std::string bgsPortFilePath();
std::string agentPortFilePath();

// A port file's whole text replaced (a new file renamed into place, so a file of another user in
// a sticky folder stays), then made 0644 whatever the umask: the readers run in other accounts.
vel::Result<void, foundation::file::WriteFileError> writeIpcPortFile(const std::string& path,
                                                                     const std::string& content);

// The target a running server published. The file counts only when it is a
// regular file that group and others cannot write, owned by root or by the
// process's user, whose executable (where readable) lies in the install folder.
vel::Result<FixedIpcTarget, std::string> readPortFileTarget(const std::string& path, const std::string& pidKey,
                                                            const std::string& portKey, const std::string& processName);

using IpcTargetProbe = std::function<vel::Result<FixedIpcTarget, std::string>()>;
// Tries the probe until it finds a target or the time-out passes (pauses of
// at most 500 ms); blocks the calling thread. The last error at the deadline.
vel::Result<FixedIpcTarget, std::string> getDynamicIpcTarget(const IpcTargetProbe& probe, bool singleAttempt,
                                                             int64_t timeoutMs);

enum class ServiceStartMode { Start, DontStart };
enum class TargetWaitMode { Wait, NoWait };

vel::Result<FixedIpcTarget, std::string> determineBgsIpcTarget(ServiceStartMode startMode, TargetWaitMode waitMode,
                                                               std::chrono::milliseconds timeout);
vel::Result<FixedIpcTarget, std::string> determineAgentIpcTarget();

// The gRPC road's TLS records; a file that is missing reads as an empty text.
grpc::SslCredentialsOptions getIpcClientCredentials();
grpc::SslServerCredentialsOptions getIpcServerCredentials();

// A client of the service on the target's road. On the port road the port is
// read from the service's port file at every channel bring-up. The client
// decodes with the process's binary registry unless another is given. A
// server of expectedServerUid is trusted on either road besides those the
// client trusts anyway (root and its own user).
std::unique_ptr<services::ipc::IpcClient> makeBgsIpcClient(
        const FixedIpcTarget& target, const std::string& clientName, const std::vector<std::string>& subscriptionPlan,
        services::ipc::IpcClient::SubscriptionsCheck subscriptionsCheck,
        std::optional<grpc::SslCredentialsOptions> credentials,
        const foundation::messaging::MessageRegistryBinary* registry = nullptr,
        std::optional<uint32_t> expectedServerUid = std::nullopt);

namespace detail {
// getConfiguredIpcTarget with the switch given.
vel::Result<FixedIpcTarget, std::string> configuredIpcTarget(const std::string& key, bool pipeEnabled);
// The resolver of the gRPC client made by makeBgsIpcClient.
services::ipc::IpcPort resolveBgsIpcPort();
}  // namespace detail

}  // namespace vel::apps
