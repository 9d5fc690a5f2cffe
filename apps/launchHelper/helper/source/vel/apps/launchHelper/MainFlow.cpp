#include <vel/apps/launchHelper/MainFlow.h>

namespace vel {

MainFlow::MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
                   vel::foundation::messaging::Mailbox& mailbox)
    : mParser(parser), mQueue(queue), mMailbox(mailbox) {}

MainFlow::~MainFlow() = default;

void MainFlow::start() { mResultEvent.notify(0); }

void MainFlow::update() {}

void MainFlow::initMainFlow() {}

void MainFlow::switchToFlowView() {}

LauncherErrorCode MainFlow::startBackgroundService() { return LauncherErrorCode::Success; }

LauncherErrorCode MainFlow::restartBackgroundService() { return LauncherErrorCode::Success; }

}  // namespace vel
