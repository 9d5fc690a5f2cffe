#pragma once

// The launch helper's main flow. Its private object hosts the main-flow state machine; for now
// start still delivers the result at once: no view and no service connection yet.

#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/LauncherErrorCode.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/flows/IFlow.h>
#include <vel/foundation/messaging/Mailbox.h>

#include <memory>

namespace vel {

class MainFlow : public vel::foundation::flows::IFlow {
public:
    using Result = int;
    class Impl;

    MainFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue,
             vel::foundation::messaging::Mailbox& mailbox);
    ~MainFlow() override;

    // Qt main thread: for now fires the result event with 0 at once.
    void start() override;
    // Kernel thread: dispatches the machine's queued events and polls the flow's timers.
    void update() override;

    // The preparation before the first tick, on the Qt main thread.
    void initMainFlow();
    // The inspect preparation instead: no machine, every screen on the view's request.
    void initInspectFlow();
    // Qt main thread, when the view-switch event asked for it.
    void switchToFlowView();

    // Starts the service unless it runs and connects the flow's launcher (blocks up to 45 s).
    LauncherErrorCode startBackgroundService();
    LauncherErrorCode restartBackgroundService();

    // Handlers run on the firing thread. The private object holds both; it goes first.
    vel::foundation::Event<Result> mResultEvent;
    vel::foundation::Event<> mSwitchToFlowViewEvent;

    Impl& impl() { return *mImpl; }

private:
    std::unique_ptr<Impl> mImpl;
    vel::foundation::WorkQueueHandle mQueue;
};

}  // namespace vel
