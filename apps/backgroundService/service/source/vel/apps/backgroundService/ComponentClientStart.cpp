// The desktop client's start when external actions wait for it: a connected client is told, else
// the client is started once, directly or through the launch helper, until a client has come and
// gone. The listeners run on the thread that made the request handler notify, with its lock held.

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentImpl.h>
#include <vel/apps/backgroundService/ComponentSupport.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/Log.h>
#include <vel/services/settings/Mode.h>

#include <string>
#include <vector>

namespace vel::apps {

namespace {

namespace msg = vel::domain::messages;
using vel::foundation::utils::Singleton;

std::string configText(const char* key) {
    return Singleton<vel::config::ConfigSystem>::getMutable().get(key, std::string());
}

}  // namespace

void BackgroundServiceComponent::Impl::wireExternalRequests() {
    // Direct listeners: they run on the notifying thread, which pushed an action or completed an
    // update check; what they touch is atomic or locked by its owner.
    mExternalRequestHandler.actionRequestAvailableEvent.addListener(
            {[this](bool startClient) { onExternalActionRequestAvailable(startClient); },
             vel::foundation::Event<bool>::nextId(),
             {"", "wireExternalRequests", __LINE__}});
    mExternalRequestHandler.updateRequiredEvent.addListener({[this] { onExternalActionHeldForUpdate(); },
                                                             vel::foundation::Event<>::nextId(),
                                                             {"", "wireExternalRequests", __LINE__}});
    mExternalRequestHandler.tamberMigrationEvent.addListener({[this] { mTamberMigrator.requestMigration(); },
                                                              vel::foundation::Event<>::nextId(),
                                                              {"", "wireExternalRequests", __LINE__}});
    mExternalRequestHandler.doGetUpdateInfo = [this] { return mUpdateController.getUpdateInfo(); };
    mExternalRequestHandler.doHasAnUpdateCheckCompleted = [this] {
        return mUpdateController.hasAnUpdateCheckCompleted();
    };
}

void BackgroundServiceComponent::Impl::onExternalActionRequestAvailable(const bool startClient) {
    if (mClientAlive.load() != 0) {
        VEL_LOG(DEBUG, "Notify pending external action");
        componentSupport::broadcast(msg::application::ExternalActionQueued{});
    } else if (startClient) {
        startClientApplication();
    }
}

void BackgroundServiceComponent::Impl::onExternalActionHeldForUpdate() {
    if (mClientAlive.load() != 0) {
        // To the IPC clients only.
        if (mIpcServer) {
            mIpcServer->broadcastToClients(
                    componentSupport::makeMessage(msg::application::ExternalActionHeldForUpdate{}));
        }
        return;
    }
    if (Singleton<vel::config::ConfigSystem>::getMutable().get("flags.ktcu.migrateExternalActions", false)) {
        startClientApplication();
    } else {
        startClientWithLaunchHelper();
    }
}

void BackgroundServiceComponent::Impl::startClientApplication() {
    if (mClientStartAttempted.exchange(true)) return;
    VEL_LOG(DEBUG, "Attempting to start client");

    std::vector<std::string> arguments{vel::expandFormatToStr("-{}=BackgroundService", "ls")};
    if (mExternalRequestHandler.requiresSilentClientStart()) {
        arguments.push_back(vel::expandFormatToStr("-{}", "silent"));
    }
    if (vel::services::settings::isLunaMode()) {
        arguments.push_back(vel::expandFormatToStr("-{}", "lunaMode"));
        if (const std::string locale = configText("lunaLocale"); !locale.empty()) {
            arguments.push_back(vel::expandFormatToStr("-{}={}", "lunaLocale", locale));
        }
        if (const std::string country = configText("qa.locationOverride"); !country.empty()) {
            arguments.push_back(vel::expandFormatToStr("-{}={}", "lunaCountry", country));
        }
    }
    if (mExternalRequestHandler.hasSteamLauncherRequest()) {
        arguments.push_back(vel::expandFormatToStr("-{}={}", "mode", "tamber"));
    }
    appendMultipleInstanceArgs(arguments);
    mSuiteUtils->startDesktopClient(std::move(arguments));
}

void BackgroundServiceComponent::Impl::startClientWithLaunchHelper() {
    if (mClientStartAttempted.exchange(true)) return;
    VEL_LOG(DEBUG, "Attempting to start client using LaunchHelper");
    mSuiteUtils->startLaunchHelper({});
}

}  // namespace vel::apps
