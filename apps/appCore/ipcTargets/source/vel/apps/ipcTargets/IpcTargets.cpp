#include <vel/apps/ipcTargets/IpcTargets.h>

#include <netsdk/crypt/CryptHash.h>
#include <vel/config/ConfigSystem.h>
#include <vel/domain/messageregistry/MessageRegistry.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/foundation/utilities/KVPs.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/net/PipeUrl.h>
#include <vel/platform/Folders.h>
#include <vel/platform/Proc.h>
#include <vel/services/featureFlags/FeatureFlags.h>
#include <vel/services/logging/Log.h>
#include <vel/services/platform/ServiceControlManager.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

namespace vel::apps {
namespace {

using services::ipc::IpcPort;
using Target = vel::Result<FixedIpcTarget, std::string>;

constexpr std::chrono::milliseconds kProbePause{500};
constexpr int64_t kAgentWaitMs = 30000;

config::ConfigSystem* store() { return foundation::utils::Singleton<config::ConfigSystem>::getMutableUnchecked(); }

std::string setting(const char* key) {
    const config::ConfigSystem* config = store();
    return config == nullptr ? std::string() : config->get<std::string>(key, "");
}

// The whole file, empty when it cannot be read.
std::string readText(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The endpoint key: 64 hex digits (and an optional line end) in the file the
// setting names. Empty when it cannot be had, with why in problem.
struct EndpointKey {
    std::vector<uint8_t> key;
    std::string problem;
};

EndpointKey loadEndpointKey() {
    const std::string path = setting(kPipeIpcKeyFileSetting);
    if (path.empty()) return {{}, "is not set"};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        return {{}, vel::expandFormatToStr("names [{}], which cannot be read: {}", path, std::strerror(error))};
    }
    std::string text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::string malformed = vel::expandFormatToStr("names [{}], which does not hold 64 hex digits", path);
    if (text.size() != 64) return {{}, malformed};
    std::vector<uint8_t> key;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return {{}, malformed};
        key.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return {std::move(key), {}};
}

const EndpointKey& endpointKey() {
    static std::once_flag once;
    static EndpointKey key;
    std::call_once(once, [] { key = loadEndpointKey(); });
    return key;
}

bool validServiceName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string base64UrlNoPadding(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint32_t(uint8_t(bytes[i + 2]));
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
        out += kDigits[n & 63];
    }
    if (bytes.size() - i == 1) {
        const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += kDigits[(n >> 6) & 63];
    }
    return out;
}

// Whether path lies inside folder.
bool isInside(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

Target notTrusted(const std::string& path) {
    return vel::makeError(vel::expandFormatToStr("port file is not trusted, path:[{}]", path));
}

// Why the program of the process a port file names cannot be told.
std::string unnamedProcess(int32_t pid, const std::string& path) {
    vel::platform::ProcRecord record;
    if (vel::platform::readProcRecord(pid, record) != 0 || record.state == 'Z') {
        return vel::expandFormatToStr("process [{}] named by port file [{}] is not running: the file is stale", pid,
                                      path);
    }
    const auto self = static_cast<uint32_t>(::geteuid());
    if (record.uid != self && self != 0) {
        return vel::expandFormatToStr(
                "process [{}] named by port file [{}] runs as user [{}], whose program user [{}] may not read: run "
                "this as that user or as root",
                pid, path, record.uid, self);
    }
    return vel::expandFormatToStr("the program of process [{}] named by port file [{}] cannot be read", pid, path);
}

Target bgsProbe() { return readPortFileTarget(bgsPortFilePath(), kBgsPidKey, kBgsPortKey, kBgsProcessName); }

Target agentProbe() { return readPortFileTarget(agentPortFilePath(), kAgentPidKey, kAgentPortKey, kAgentProcessName); }

}  // namespace

IpcPort FixedIpcTarget::port() const {
    if (isPipe()) {
        foundation::detail::assertFailed(foundation::AssertLevel::Error, "not isPipe()", "", __LINE__, "port", 0, "");
    }
    return mPort;
}

std::string formatIpcTargetPort(const FixedIpcTarget& target) {
    if (target.isPipe()) return std::to_string(kPipeIpcTargetNumber);
    return std::to_string(target.port().value());
}

Target ipcTargetFromNumber(uint32_t number) {
    if (number == kPipeIpcTargetNumber) return vel::makeOk(FixedIpcTarget::pipe());
    if (number >= 1 && number <= 65535) {
        return vel::makeOk(FixedIpcTarget::fromPort(IpcPort(static_cast<uint16_t>(number))));
    }
    return vel::makeError(vel::expandFormatToStr("invalid IPC port [{}]", number));
}

Target ipcTargetFromText(std::string_view text) {
    const auto invalid = [&] { return vel::makeError(vel::expandFormatToStr("invalid port value [{}]", text)); };
    if (text.empty()) return invalid();
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid();
    }
    uint32_t number = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return invalid();
    return ipcTargetFromNumber(number);
}

Target ipcTargetFromEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return vel::makeError(vel::expandFormatToStr("missing IPC target environment variable [{}]", name));
    }
    // Room for "2147483648" and its terminator.
    constexpr size_t kBuffer = 11;
    if (std::strlen(value) >= kBuffer) {
        return vel::makeError(
                vel::expandFormatToStr("environment variable [{}] does not fit in {} bytes", name, kBuffer));
    }
    return ipcTargetFromText(value);
}

bool isPipeIpcBackendEnabled() {
    const bool enabled = services::featureFlags::usePipeIpcBackend();
    VEL_LOG(DEBUG, "Pipe IPC backend is {}", enabled ? "enabled" : "disabled");
    return enabled;
}

Target detail::configuredIpcTarget(const std::string& key, bool pipeEnabled) {
    if (pipeEnabled) return vel::makeOk(FixedIpcTarget::pipe());
    const std::string value = setting(key.c_str());
    if (value.empty() || value == "0") return vel::makeOk(FixedIpcTarget::fromPort(IpcPort()));
    return ipcTargetFromText(value);
}

Target getConfiguredIpcTarget(const std::string& key) {
    return detail::configuredIpcTarget(key, isPipeIpcBackendEnabled());
}

Target getConfiguredBgsIpcTarget() { return getConfiguredIpcTarget("app.bgsIpcPort"); }
Target getConfiguredAgentIpcTarget() { return getConfiguredIpcTarget("app.backgroundAgent.ipcPort"); }

std::string bgsSocketFolder() { return vel::platform::machineRoot() + "/tmp"; }

std::optional<std::string> pipeSocketPathProblem(const PipeIpcEndpoint& endpoint) {
    constexpr std::string_view kScheme = "pipe:";
    if (endpoint.url.rfind(kScheme, 0) != 0) return std::nullopt;
    const std::string path = endpoint.url.substr(kScheme.size());
    if (path.size() <= net::kMaxPipePathLength) return std::nullopt;
    return vel::expandFormatToStr(
            "The IPC socket path [{}] is {} bytes long, over the limit of {} bytes for a unix socket path", path,
            path.size(), net::kMaxPipePathLength);
}

PipeIpcEndpoint getPipeIpcEndpoint(std::string_view serviceName, std::optional<uint32_t> userId) {
    if (!validServiceName(serviceName)) {
        VEL_LOG(ERROR, "Invalid pipe IPC service name:[{}]", serviceName);
        return {};
    }
    const EndpointKey& loaded = endpointKey();
    const std::vector<uint8_t>& key = loaded.key;
    if (key.size() != 32) {
        VEL_LOG(ERROR, "The pipe IPC key setting [{}] {}", kPipeIpcKeyFileSetting, loaded.problem);
        return {};
    }
    const std::string profile = setting("user.profile");
    const std::string text = vel::expandFormatToStr("{}:{}", profile, serviceName);

    PipeIpcEndpoint endpoint;
    endpoint.preSharedKey.resize(32);
    if (CryptHmacCalc(endpoint.preSharedKey.data(), 32, text.data(), static_cast<int>(text.size()), key.data(),
                      static_cast<int>(key.size()), CRYPT_HASH_SHA256) != 0) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "pipe IPC initialization failed");
        return {};
    }
    const std::string prefix = profile.empty() ? std::string() : base64UrlNoPadding(profile) + ".";
    const std::string fileName = vel::expandFormatToStr("com.quarn.{}{}.sock", prefix, serviceName);
    if (prefix.empty() && serviceName == "bgs") {
        endpoint.url = vel::expandFormatToStr("pipe:{}/{}", bgsSocketFolder(), fileName);
        return endpoint;
    }
    foundation::UserPathContext context;
    context.targetUser = userId;
    auto path = vel::PlatformUtils::getUsersKorvoSubdirPathVerbose("sockets", fileName.c_str(), false, context, false);
    if (path.isError()) {
        VEL_LOG(ERROR, "Failed to resolve pipe IPC endpoint for service [{}]: {}", serviceName,
                path.peekErrorUnchecked());
        return {};
    }
    endpoint.url = "pipe:" + path.peekUnchecked();
    return endpoint;
}

PipeIpcEndpoint getPipeIpcEndpoint(std::string_view name, uint32_t number) {
    return getPipeIpcEndpoint(vel::expandFormatToStr("{}-{}", name, number), std::nullopt);
}

std::string bgsPortFilePath() { return vel::PlatformUtils::getCommonAppPath(nullptr, kBgsPortFile, false); }
std::string agentPortFilePath() { return vel::PlatformUtils::getSharedPath(nullptr, kAgentPortFile, false); }

vel::Result<void, foundation::file::WriteFileError> writeIpcPortFile(const std::string& path,
                                                                     const std::string& content) {
    auto written = foundation::file::writeFile(path, content);
    if (written.isError()) return written;
    // Not through a link someone put in place after the rename.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        (void)::fchmod(fd, 0644);
        ::close(fd);
    }
    return written;
}

Target readPortFileTarget(const std::string& path, const std::string& pidKey, const std::string& portKey,
                          const std::string& processName) {
    // Opened without following a link; the checks and the read see the same file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return notTrusted(path);
        KVPs unused;
        auto loaded = KVPs::addFromFile(path, unused, "=");
        if (loaded.isError()) return vel::makeError(loaded.unwrapErrorUnchecked());
        return notTrusted(path);
    }
    struct stat info {};
    std::string text;
    bool regular = false;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        regular = true;
        std::array<char, 4096> buffer{};
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer.data(), static_cast<size_t>(n));
            if (text.size() > 65536) break;
        }
    }
    ::close(fd);
    if (!regular) return notTrusted(path);

    KVPs values;
    values.addFromString(text, "=", "\n", false);
    if (!values.contains(pidKey)) return vel::makeError(std::string("no pid value"));
    if (!values.contains(portKey)) return vel::makeError(std::string("no port value"));

    int32_t pid = 0;
    {
        const std::string pidText = values.get(pidKey, "");
        const auto parsed = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
        if (parsed.ec != std::errc() || parsed.ptr != pidText.data() + pidText.size()) pid = 0;
    }
    if (pid <= 0) return vel::makeError(std::string("invalid pid value"));

    auto name = foundation::process::getProcessName(pid);
    if (name.isError()) return vel::makeError(unnamedProcess(pid, path));
    if (strcasecmp(name.peekUnchecked().c_str(), processName.c_str()) != 0) {
        return vel::makeError(vel::expandFormatToStr("file is not up to date, process-name:[{}] path:[{}]",
                                                     name.peekUnchecked(), path));
    }

    // The writer is the process the file names: root or that process's user,
    // running a program of the suite.
    struct stat process {};
    const std::string procFolder = "/proc/" + std::to_string(pid);
    if (::stat(procFolder.c_str(), &process) != 0) return notTrusted(path);
    if (info.st_uid != 0 && info.st_uid != process.st_uid) return notTrusted(path);
    std::array<char, 4096> exe{};
    const ssize_t length = ::readlink((procFolder + "/exe").c_str(), exe.data(), exe.size() - 1);
    if (length > 0 && !isInside(std::string(exe.data(), static_cast<size_t>(length)), vel::platform::installFolder())) {
        return notTrusted(path);
    }

    const std::string port = values.get(portKey, "");
    if (port.empty()) return vel::makeError(std::string("invalid port value"));
    return ipcTargetFromText(port);
}

Target getDynamicIpcTarget(const IpcTargetProbe& probe, bool singleAttempt, int64_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    Target found = probe();
    while (found.isError() && !singleAttempt) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_until(std::min(now + kProbePause, deadline));
        found = probe();
    }
    if (found.isError()) return found;
    const FixedIpcTarget target = found.peekUnchecked();
    if (target.isPipe()) return found;
    if (target.port().value() == 0) {
        foundation::detail::assertFailed(foundation::AssertLevel::Error, "target.port().get() != 0", "", __LINE__,
                                         "getDynamicIpcTarget", 0, "");
        return vel::makeError(std::string("unexpected invalid port value"));
    }
    return found;
}

Target determineBgsIpcTarget(ServiceStartMode startMode, TargetWaitMode waitMode, std::chrono::milliseconds timeout) {
    if (startMode == ServiceStartMode::Start) {
        const ServiceStartStatus status = startBgService();
        if (status != ServiceStartStatus::Success) {
            return vel::makeError(vel::expandFormatToStr("failed to start BGS, status[{}]", toString(status)));
        }
    }
    return getDynamicIpcTarget(bgsProbe, waitMode == TargetWaitMode::NoWait, timeout.count());
}

Target determineAgentIpcTarget() { return getDynamicIpcTarget(agentProbe, false, kAgentWaitMs); }

grpc::SslCredentialsOptions getIpcClientCredentials() {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = readText(setting(kIpcServerCertificateFileSetting));
    options.pem_private_key = readText(setting(kIpcClientKeyFileSetting));
    options.pem_cert_chain = readText(setting(kIpcClientCertificateFileSetting));
    return options;
}

grpc::SslServerCredentialsOptions getIpcServerCredentials() {
    grpc::SslServerCredentialsOptions options;
    options.pem_root_certs = readText(setting(kIpcClientCertificateFileSetting));
    options.pem_key_cert_pairs.push_back(
            {readText(setting(kIpcServerKeyFileSetting)), readText(setting(kIpcServerCertificateFileSetting))});
    return options;
}

IpcPort detail::resolveBgsIpcPort() {
    auto found = getDynamicIpcTarget(bgsProbe, true, 0);
    if (found.isError()) {
        VEL_LOG(ERROR, "Failed to determine BGS IPC port, error: [{}]", found.peekErrorUnchecked());
        return IpcPort();
    }
    if (found.peekUnchecked().isPipe()) {
        VEL_LOG(ERROR, "Cannot use the discovered pipe BGS target with a gRPC IPC client");
        return IpcPort();
    }
    return found.peekUnchecked().port();
}

std::unique_ptr<services::ipc::IpcClient> makeBgsIpcClient(
        const FixedIpcTarget& target, const std::string& clientName, const std::vector<std::string>& subscriptionPlan,
        services::ipc::IpcClient::SubscriptionsCheck subscriptionsCheck,
        std::optional<grpc::SslCredentialsOptions> credentials,
        const foundation::messaging::MessageRegistryBinary* decoder, std::optional<uint32_t> expectedServerUid) {
    const auto& registry = decoder != nullptr ? *decoder : foundation::messaging::getMessageRegistryBinary();
    if (target.isPipe()) {
        return std::make_unique<services::ipc::IpcClient>(getPipeIpcEndpoint("bgs"), clientName, subscriptionPlan,
                                                          registry, expectedServerUid);
    }
    return std::make_unique<services::ipc::IpcClient>(&detail::resolveBgsIpcPort, std::move(credentials), clientName,
                                                      subscriptionPlan, registry, subscriptionsCheck, 0,
                                                      expectedServerUid);
}

}  // namespace vel::apps
