#pragma once

// The launch helper's main flow. For now it delivers its result at once when started: no state
// machine, no view and no service connection yet.

#include <vel/apps/launchHelper/LauncherErrorCode.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/flows/IFlow.h>
#include <vel/foundation/messaging/Mailbox.h>

namespace vel {

class MainFlow : public vel::foundation::flows::IFlow {
public:
    using Result = int;

    MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
             vel::foundation::messaging::Mailbox& mailbox);
    ~MainFlow() override;

    // Qt main thread: fires the result event with 0.
    void start() override;
    // Kernel thread.
    void update() override;

    // The preparation before the first tick, on the Qt main thread.
    void initMainFlow();
    // Qt main thread, when the view-switch event asked for it.
    void switchToFlowView();

    LauncherErrorCode startBackgroundService();
    LauncherErrorCode restartBackgroundService();

    // Handlers run on the firing thread.
    vel::foundation::Event<Result> mResultEvent;
    vel::foundation::Event<> mSwitchToFlowViewEvent;

private:
    const vel::foundation::CommandLineParser& mParser;
    vel::foundation::WorkQueueHandle mQueue;
    vel::foundation::messaging::Mailbox& mMailbox;
};

}  // namespace vel
