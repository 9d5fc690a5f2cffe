#include <vel/apps/serviceControllers/SuiteUtils.h>

#include <vel/apps/serviceControllers/BackgroundAgentController.h>
#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messages/application/VersionMessages.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/messaging/Mailbox.h>
#include <vel/services/logging/Log.h>

namespace vel::apps {

using vel::domain::messages::application::AppId;
using vel::domain::messages::application::LaunchAppInfo;

void SuiteUtils::setAgent(BackgroundAgentController* backgroundAgentController) {
    if (backgroundAgentController == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "backgroundAgentController", "",
                                              __LINE__, "setAgent", 0, {});
    }
    mBackgroundAgentController = backgroundAgentController;
}

bool SuiteUtils::isAgentConnected() const {
    return mBackgroundAgentController != nullptr && mBackgroundAgentController->isAgentConnected();
}

void SuiteUtils::startApp(const LaunchAppInfo& info) {
    if (mBackgroundAgentController == nullptr) {
        vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "mBackgroundAgentController", "",
                                              __LINE__, "startApp", 0,
                                              "agent controller invalid, was initialized called");
        return;
    }
    vel::foundation::messaging::Mailbox::broadcast(
            std::make_shared<const vel::foundation::messaging::detail::ConcreteMessage<LaunchAppInfo>>(info));
}

void SuiteUtils::startLaunchHelper(std::vector<std::string> arguments) {
    startApp(LaunchAppInfo{AppId::LaunchHelper, std::move(arguments)});
}

void SuiteUtils::startDesktopClient(std::vector<std::string> arguments) {
    startApp(LaunchAppInfo{AppId::DesktopClient, std::move(arguments)});
}

void SuiteUtils::restartService(const BgsRestartOptions& options) {
    VEL_LOG(VERBOSE, "Restarting background service via LaunchHelper");
    std::vector<std::string> arguments{vel::expandFormatToStr("-{}", "restartBgs")};
    if (!options.startClient) arguments.push_back(vel::expandFormatToStr("-{}", "noclient"));
    if (options.clearUserCache) arguments.push_back(vel::expandFormatToStr("-{}", "clearUserCache"));
    startLaunchHelper(std::move(arguments));
}

bool SuiteUtils::isRestartRequest(const LaunchAppInfo& info) {
    return info.appId == AppId::LaunchHelper && !info.cmdArgs.empty() &&
           info.cmdArgs.front() == vel::expandFormatToStr("-{}", "restartBgs");
}

std::string SuiteUtils::getInstallerPath() const {
    vel::foundation::detail::assertFailed(vel::foundation::AssertLevel::Fatal, "false", "", __LINE__,
                                          "getInstallerPath", 0, "Thin installer is only supported on Windows");
    return {};
}

}  // namespace vel::apps
