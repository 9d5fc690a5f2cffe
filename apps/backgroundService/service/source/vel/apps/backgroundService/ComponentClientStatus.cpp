#include <vel/apps/backgroundService/ComponentClientStatus.h>

#include <vel/apps/appCore/ProcessControl.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/serviceControllers/OsServiceController.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
using componentSupport::broadcast;
using componentSupport::makeMessage;

}  // namespace

bool canReadRegularFile(const std::string& fileName) {
    if (fileName.empty()) return false;
    // Refused before any open: opening a device may act on it.
    struct stat info {};
    if (::stat(fileName.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // What was opened decides: the path may have changed since the stat.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return regular;
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::content::CheckBgsFileAccess& message) {
    broadcast(msg::content::CheckBgsFileAccessCompleted{canReadRegularFile(message.fileName)});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::application::ShutdownBgs&) {
    const auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutable();
    if (config.get<bool>("app.runBgsAsExe", false)) {
        vel::OsServiceController::quit();
        return;
    }
    // When the job runs, the service manager's stop of this very process is only queued.
    stopService(kBackgroundServiceLabel, std::chrono::milliseconds(0));
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::ui::RequestSplashArtworkUpdate& message) {
    broadcast(msg::ui::SplashArtworkUpdated{message.artwork.keyArtPath, message.artwork.logoPath});
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::download::DownloadStateUpdate& message) {
    msg::download::ClientDownloadStateUpdate update;
    update.downloadStateUpdates.reserve(message.downloadStateupdates.size());
    for (const auto& state : message.downloadStateupdates)
        update.downloadStateUpdates.push_back({state.offerId, state.state});
    // To the IPC clients only.
    if (mIpcServer) {
        mIpcServer->broadcastToClients(makeMessage(std::move(update)));
    }
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::gls::GameLaunchPending& message) {
    using vel::domain::model::ownership::toString;
    VEL_LOG(DEBUG, "Process GameLaunchPending, request-source:[{}], request-owner:[{}]",
            toString(message.requestData.requestSource), toString(message.requestData.requestOwner));
    if (!(mClientAlive.load() != 0 && mUpdateController.getUpdateInfo().isUpdateRequired())) {
        // Reported, and the launch is marked pending all the same.
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal,
                                              "mClientAlive && mUpdateController.getUpdateInfo().isUpdateRequired()",
                                              "", __LINE__, "handleMessage", 0,
                                              "Client should be running and an mandatory update should be available.");
    }
    mExternalRequestHandler.setGameLaunchPending();
}

void BackgroundServiceComponent::Impl::handleMessage(const msg::gls::RequestExternalLauncherElevatedRelaunch& message) {
    using vel::domain::model::ownership::RequestSource;
    VEL_LOG(INFO, "Received request to relaunch External Launcher elevated. commandLine[{}]", message.commandLine);
    switch (message.requestSource) {
    case RequestSource::XboxLauncher: return;
    case RequestSource::EgsLauncher:
        terminateExecutable(kEgsLauncherExecutable);
        if (!startEgsLauncherElevated(message.commandLine)) VEL_LOG(ERROR, "Failed to start elevated EgsLauncher");
        return;
    case RequestSource::SteamLauncher:
        terminateExecutable(kSteamLauncherExecutable);
        if (!startSteamLauncherElevated(message.commandLine)) VEL_LOG(ERROR, "Failed to start elevated SteamLauncher");
        return;
    default:
        VEL_LOG(ERROR, "Elevated request is not from a recognized external launcher [{}]",
                vel::domain::model::ownership::toString(message.requestSource));
        return;
    }
}

}  // namespace vel::apps
