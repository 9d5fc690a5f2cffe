#pragma once

// The IPC clients connected to the service, by the name each registered with, and the idle
// shutdown once the last one has gone and no background work is wanted. The component's work
// queue only; the shutdown task runs on a "global-io" worker.

#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/concurrency/WorkQueueTimer.h>
#include <vel/foundation/concurrency/WrappedTask.h>
#include <vel/foundation/event/Event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::apps {

inline constexpr const char kDesktopClientName[] = "QuarnDesktop";
inline constexpr const char kLaunchHelperClientName[] = "QuarnLaunchHelper";
// On a developer machine only: a client registered under the name this setting holds counts as
// the desktop client, so that a tool can stand in for it (scripts/run client). A name of one of
// the suite's programs is ignored: those only the programs themselves may claim.
inline constexpr const char kDesktopClientStandInSetting[] = "app.developer.desktopClientName";

// The desktop client's name, or the stand-in's above.
bool isDesktopClientName(const std::string& clientName);

class IpcConnectivityTracker {
public:
    using TimerFactory = std::function<std::shared_ptr<vel::foundation::WorkQueueTimer>(
            vel::foundation::WrappedTask<void()>&& task, std::chrono::milliseconds interval)>;

    void connectivityChanged(const std::string& clientName, const bool connected);
    void beginDelayedShutdown();

    // The task the countdown runs when it expires.
    static void shutdownTask();

    vel::foundation::Event<bool> mDesktopClientConnectivityChanged;
    vel::foundation::Event<std::string_view, bool> mClientConnectivityChanged;

    // Makes the single-shot countdown timer; by default on "global-io".
    TimerFactory mMakeTimer = defaultTimer;

private:
    static std::shared_ptr<vel::foundation::WorkQueueTimer> defaultTimer(vel::foundation::WrappedTask<void()>&& task,
                                                                         std::chrono::milliseconds interval);

    std::mutex mClientsMutex;
    // Connections by client name: a name leaves with its last connection. Guarded by mClientsMutex.
    std::unordered_map<std::string, size_t> mConnectedClients;
    std::shared_ptr<vel::foundation::WorkQueueTimer> mShutdownTimer;  // component's queue only
};

}  // namespace vel::apps
