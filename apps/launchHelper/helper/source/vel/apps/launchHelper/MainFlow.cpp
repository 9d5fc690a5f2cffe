#include <vel/apps/launchHelper/MainFlow.h>

#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/foundation/assert/Assert.h>

namespace vel {

MainFlow::MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                   vel::foundation::messaging::Mailbox& mailbox)
    : mParser(parser),
      mQueue(queue),
      mMailbox(mailbox),
      mIpcClientLauncher(std::make_unique<vel::apps::IpcClientLauncher>(queue)) {}

MainFlow::~MainFlow() = default;

void MainFlow::start() { mResultEvent.notify(0); }

void MainFlow::update() {}

void MainFlow::initMainFlow() {}

void MainFlow::switchToFlowView() {}

LauncherErrorCode MainFlow::startBackgroundService() {
    if (!mIpcClientLauncher) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "mIpcClientLauncher");
        return LauncherErrorCode::UnknownStartupFailure;
    }
    return vel::utils::startBackgroundService(*mIpcClientLauncher);
}

LauncherErrorCode MainFlow::restartBackgroundService() { return LauncherErrorCode::Success; }

}  // namespace vel
