#pragma once

// The agent's only component: it serves the background service over the agent's IPC server,
// starts the overlay's IPC proxy when "zel_on_mac" is on, launches the suite's programs on
// request, answers bundle detection, and ends the agent when no client came within
// "app.waitForConnectionSeconds" (120 by default) or as soon as a client leaves.
//
// onPreInit runs on the controller's thread; every other hook, handler and the connectivity
// listener on the component's queue; the quit request is queued to the Qt application.

#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/utilities/Clock.h>

#include <functional>
#include <memory>

namespace vel::apps {

class BackgroundAgentComponent : public vel::foundation::core::AppComponentBase {
public:
    explicit BackgroundAgentComponent(vel::foundation::WorkQueueHandle queue);
    // The wait for the first client measured by the given timer (tests give one of their own).
    BackgroundAgentComponent(vel::foundation::WorkQueueHandle queue,
                             std::unique_ptr<vel::foundation::SimpleTimer> connectionTimer);
    // The overlay proxy first (which stops it), then the IPC server.
    ~BackgroundAgentComponent() override;

    void onPreInit() override;
    void onInit() override;
    void onUpdate() override;
    void onTerm() override {}
    // Removes "backgroundagent.ini" while it still names this process.
    void onPostTerm() override;

    // Runs QCoreApplication::exec() on the calling thread.
    std::function<int()> getMainLoop();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::apps
