#pragma once

// The recovery flow. For now it ends the Qt event loop as soon as it starts: no window and no
// cache clearing yet.

#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/flows/IFlow.h>

namespace vel {

class RecoveryFlow : public vel::foundation::flows::IFlow {
public:
    RecoveryFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue);
    ~RecoveryFlow() override;

    // Qt main thread: quits the event loop.
    void start() override;
    void update() override;

private:
    const vel::foundation::CommandLineParser& mParser;
    vel::foundation::WorkQueueHandle mQueue;
};

}  // namespace vel
