#include <vel/apps/launchHelper/LauncherUtils.h>

#include <vel/foundation/file/VersionInfo.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/fs/PathStrings.h>
#include <vel/platform/Folders.h>
#include <vel/services/logging/Log.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <type_traits>
#include <variant>

namespace vel::utils {

namespace {

using foundation::file::VersionInfo;
namespace ipc = services::ipc;

bool isUnreadable(const VersionInfo& version) { return version == VersionInfo(); }

std::string versionText(const VersionInfo& version) {
    return expandFormatToStr("{}.{}.{}.{}", version.major, version.minor, version.build, version.rev);
}

}  // namespace

std::string toString(LauncherErrorCode code) {
    switch (code) {
    case LauncherErrorCode::Success: return "Successful connection to background service";
    case LauncherErrorCode::UnknownConnectError: return "Unknown error while trying to connect to background service";
    case LauncherErrorCode::ClientShuttingDown:
        return "Client was shutting down while connection attempt to background service was made";
    case LauncherErrorCode::EmptyHostname: return "Empty hostname";
    case LauncherErrorCode::InvalidPort: return "Invalid port";
    case LauncherErrorCode::FailedToCreateChannel:
        return "Failed to create channel while trying to connect to background service";
    case LauncherErrorCode::FailedToCreateStub:
        return "Failed to create stub while trying to connect to background service";
    case LauncherErrorCode::FailedToConnectToTarget:
        return "Failed to connect to target while trying to connect to background service";
    case LauncherErrorCode::UnknownStartupFailure: return "Unknown background service startup failure";
    case LauncherErrorCode::FailedToStartClient: return "Failed to start client application";
    case LauncherErrorCode::FailedToStartServiceExecutable: return "Failed to start background service executable";
    case LauncherErrorCode::ServiceNotInstalled: return "Background service not installed";
    case LauncherErrorCode::ServiceFailedToStart: return "Background service failed to start";
    case LauncherErrorCode::ServiceStateTransitionIncomplete:
        return "Background service never completed state transition";
    // The blank before the colon is the text's own.
    case LauncherErrorCode::WindowCreationFailed: return "LaunchHelper main flow : unable to create window";
    case LauncherErrorCode::ServiceDisabled: return "Background service disabled";
    case LauncherErrorCode::FailedToStartUpdater: return "Failed to start standalone Updater";
    }
    return "Unknown error";
}

LauncherErrorCode toLauncherErrorCode(const ipc::ConnectError& error) {
    return std::visit(
            [](const auto& kind) {
                using Kind = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<Kind, ipc::ConnectErrorIpcClientStopping> ||
                              std::is_same_v<Kind, ipc::ConnectErrorReentrantCall>) {
                    return LauncherErrorCode::ClientShuttingDown;
                } else if constexpr (std::is_same_v<Kind, ipc::ConnectErrorEmptyHost>) {
                    return LauncherErrorCode::EmptyHostname;
                } else if constexpr (std::is_same_v<Kind, ipc::ConnectErrorInvalidPort>) {
                    return LauncherErrorCode::InvalidPort;
                } else if constexpr (std::is_same_v<Kind, ipc::ConnectErrorFailedToCreateChannel> ||
                                     std::is_same_v<Kind, ipc::ConnectErrorFailedToStartConnectionThread>) {
                    return LauncherErrorCode::FailedToCreateChannel;
                } else if constexpr (std::is_same_v<Kind, ipc::ConnectErrorFailedToCreateStub>) {
                    return LauncherErrorCode::FailedToCreateStub;
                } else if constexpr (std::is_same_v<Kind, ipc::ConnectErrorFailedToConnectToTarget>) {
                    return LauncherErrorCode::FailedToConnectToTarget;
                } else {
                    static_assert(std::is_same_v<Kind, ipc::ConnectErrorFailedToSubscribe>);
                    return LauncherErrorCode::UnknownConnectError;
                }
            },
            error);
}

LauncherErrorCode toLauncherErrorCode(apps::ServiceStartStatus status) {
    switch (status) {
    case apps::ServiceStartStatus::Success: return LauncherErrorCode::Success;
    case apps::ServiceStartStatus::StartExeFailed: return LauncherErrorCode::FailedToStartServiceExecutable;
    case apps::ServiceStartStatus::ServiceNotInstalled: return LauncherErrorCode::ServiceNotInstalled;
    case apps::ServiceStartStatus::ServiceDisabled: return LauncherErrorCode::ServiceDisabled;
    case apps::ServiceStartStatus::StartServiceFailed: return LauncherErrorCode::ServiceFailedToStart;
    case apps::ServiceStartStatus::StateTransitionFailed: return LauncherErrorCode::ServiceStateTransitionIncomplete;
    case apps::ServiceStartStatus::UnknownFailure: break;
    }
    return LauncherErrorCode::UnknownStartupFailure;
}

std::string getVersionMismatchInfo() {
    const std::string helperPath = fs::getExecutablePath();
    if (helperPath.empty()) return "Failed to get launch helper path";
    const std::string servicePath = fs::joinPath(platform::installFolder(), apps::kBgServiceExecutable);
    const VersionInfo helper = VersionInfo::fromFile(helperPath);
    const VersionInfo service = VersionInfo::fromFile(servicePath);
    if (isUnreadable(helper) || isUnreadable(service)) {
        VEL_LOG(ERROR,
                "Failed to get version info for launch helper or background service. LaunchHelperPath={}, "
                "BGServicePath={}",
                helperPath, servicePath);
        return "Failed to get version info";
    }
    const std::string helperText = versionText(helper);
    const std::string serviceText = versionText(service);
    if (helperText == serviceText) return {};
    VEL_LOG(ERROR,
            "Version mismatch between launch helper [{}] and background service [{}]. LaunchHelperPath={}, "
            "BGServicePath={}",
            helperText, serviceText, helperPath, servicePath);
    return expandFormatToStr("Version mismatch: LH={} BGS={}", helperText, serviceText);
}

void sendErrorTelemetry(LauncherErrorCode code, const std::string& cause) {
    foundation::TelemetryEvent event("lnch.sess.erro");
    event.setParam("ecod", expandFormatToStr("LNEC-{}", static_cast<int32_t>(code)));
    std::string message = toString(code);
    if (code != LauncherErrorCode::Success && !cause.empty()) {
        message += ". " + cause;
    } else if (code != LauncherErrorCode::Success) {
        const std::string mismatch = getVersionMismatchInfo();
        if (!mismatch.empty()) {
            message += ". " + mismatch;
            VEL_LOG(ERROR, "{}", mismatch);
        }
    }
    event.setParam("emsg", message);
    if (auto* telemetry = foundation::utils::Singleton<foundation::ITelemetry>::getMutableUnchecked())
        telemetry->logTelemetryEvent(event);
}

LauncherErrorCode startBackgroundService(apps::IpcClientLauncher& launcher) {
    VEL_LOG(DEBUG, "Starting background service");
    apps::BgServiceStart how;
    how.timeout = kServiceStartWait;
    const apps::ServiceStartStatus status = apps::startBgService(how);
    LauncherErrorCode code = toLauncherErrorCode(status);
    if (status == apps::ServiceStartStatus::Success) {
        auto connected = launcher.connect(kServiceConnectWait);
        if (connected.isOk()) return LauncherErrorCode::Success;
        code = toLauncherErrorCode(connected.peekErrorUnchecked());
    }
    VEL_LOG(ERROR, "Failed to connect to IPC background server.");
    sendErrorTelemetry(code);
    return code;
}

}  // namespace vel::utils
