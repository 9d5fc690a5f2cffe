// The inspect preparation of the main flow: the start-up view as "LaunchHelperInspect", showing
// on the view's request any screen of the update flow, without a state machine.

#include <vel/apps/launchHelper/MainFlowImpl.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/services/logging/Log.h>
#include <vel/services/ui/StartupViewDelegate.h>

#include <QCoreApplication>

#include <string>
#include <unordered_map>

namespace vel {

namespace {

// The error prompts the view may ask for, by screen name.
const std::unordered_map<std::string, int32_t> kInspectErrorsMap = {
        {"DownloadFailed", 5},          {"StagingFailed", 6},          {"DestagingFailed", 7},
        {"LauncherFailedUpdate", 8},    {"LauncherFailUnexpected", 9}, {"LauncherIpcFailed", 10},
        {"InsufficientDiskSpace", 11},  {"BckgndSrvcFailed", 12},      {"BackgroundServiceDisabled", 1},
        {"PersistentUpdateFailure", 4},
};

}  // namespace

void MainFlow::initInspectFlow() { mImpl->initInspectFlow(); }

void MainFlow::Impl::initInspectFlow() {
    mWindow.reset();
    mWindow = mSeams.createWindow(std::make_unique<vel::services::ui::StartupViewDelegate>(&mFlowInterface),
                                  "LaunchHelperInspect");
    if (!mWindow) {
        VEL_ASSERT(Fatal, mWindow);
        VEL_LOG(ERROR, "LaunchHelper error dialogs flow: unable to create window");
        return;
    }
    const bool connected = static_cast<bool>(QObject::connect(
            &mFlowInterface, &vel::services::ui::StartupViewInterface::closeClicked, [] { QCoreApplication::quit(); }));
    VEL_ASSERT(Error, connected,
               "QObject::connect(&mFlowInterface, &services::ui::StartupViewInterface::closeClicked, []() { "
               "QCoreApplication::quit(); })");
    mFlowInterface.mInspectSplashScreenEvent.add(
            mComponentWorkQueueHandle, mLifetime, [this](const std::string& name) { onReqSplashScreen(name); },
            vel::foundation::SourceLocation{"", "initInspectFlow", 448});
    mFlowInterface.setStage(QStringLiteral("Applying"));
    mWindow->show();
}

void MainFlow::Impl::onReqSplashScreen(const std::string& name) {
    if (name == "Applying") {
        startInstallingUpdate();
    } else if (name == "Confirmation") {
        onEnterReqDownloadConsent();
    } else if (name == "Connecting") {
        startClientCheck();
    } else if (name == "Downloading") {
        onEnterWaitingForDownload();
    } else if (const auto iter = kInspectErrorsMap.find(name); iter != kInspectErrorsMap.end()) {
        UpdateErrorResult result;
        result.errorCode = iter->second;
        showErrorPrompt(result);
    } else {
        VEL_ASSERT(Fatal, iter != kInspectErrorsMap.end(), "[{}] is missing from default Errors map", name);
    }
}

}  // namespace vel
