#include <vel/apps/launchHelper/RecoveryFlow.h>

#include <QCoreApplication>

namespace vel {

RecoveryFlow::RecoveryFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue)
    : mParser(parser), mQueue(queue) {}

RecoveryFlow::~RecoveryFlow() = default;

void RecoveryFlow::start() { QCoreApplication::quit(); }

void RecoveryFlow::update() {}

}  // namespace vel
