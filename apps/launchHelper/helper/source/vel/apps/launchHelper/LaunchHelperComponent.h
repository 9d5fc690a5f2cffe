#pragma once

// The one component of the launch helper's kernel: at pre-initialisation it clears the per-user
// browser cache when asked to and chooses the flow (recovery, main, or none when the helper only
// starts the background service); then it starts the flow once on the Qt main thread and updates
// it on every kernel tick.

#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/component/AppComponentBase.h>
#include <vel/foundation/concurrency/WorkQueue.h>

#include <functional>
#include <memory>

namespace vel::apps {

class LaunchHelperComponent : public vel::foundation::core::AppComponentBase {
public:
    LaunchHelperComponent(vel::foundation::WorkQueueHandle queue, const vel::foundation::CommandLineParser& parser);
    ~LaunchHelperComponent() override;

    // Qt main thread, before the kernel thread ticks.
    void onPreInit() override;
    // Kernel thread.
    void onUpdate() override;
    // Qt main thread, after the kernel thread was joined.
    void onPostTerm() override;

    // Runs the Qt event loop while a flow is held; 0 at once otherwise.
    std::function<int()> getMainLoop();

    class Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// Empties the browser's cache folder but its cookie stores and, in each folder of its profile,
// "LocalPrefs.json" and "Local State". Every failure is logged; start-up goes on.
void doClearUserCache();

}  // namespace vel::apps
