#pragma once

// The recovery flow: makes sure the background service runs (three tries, 2 s apart), then asks
// the user in a small window whether the application cache may be cleared; a confirmation has
// the service clear it, closing the window quits the application. When the service cannot be
// reached the application quits after the error line: without a window nothing else would end
// it, and its single-instance lock would turn every later start into an activation of it.

#include <vel/apps/launchHelper/IpcClientLauncher.h>
#include <vel/apps/launchHelper/LauncherErrorCode.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/flows/IFlow.h>
#include <vel/services/windowing/WindowService.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace vel {

class RecoveryFlow : public vel::foundation::flows::IFlow {
public:
    static constexpr int kMaxAttempts = 3;
    static constexpr std::chrono::milliseconds kRetryPause{2000};

    // What the flow reaches outside itself; tests put their own in place before start. All run on
    // the Qt main thread.
    struct Seams {
        std::function<vel::services::windowing::WindowRef(std::unique_ptr<vel::services::windowing::IWindowDelegate>,
                                                          std::string_view)>
                createWindow;
        // Starts the service when needed and connects the launcher; blocks.
        std::function<LauncherErrorCode(vel::apps::IpcClientLauncher&)> startService;
        std::function<void()> quit;
    };
    static Seams defaultSeams();

    RecoveryFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue);
    // The window goes first, then the launcher.
    ~RecoveryFlow() override;

    // Qt main thread, once: blocks through the service attempts and their pauses.
    void start() override;
    void update() override;

    Seams mSeams = defaultSeams();
    std::chrono::milliseconds mRetryPause = kRetryPause;

private:
    const vel::foundation::CommandLineParser& mParser;
    vel::foundation::WorkQueueHandle mQueue;
    std::unique_ptr<vel::apps::IpcClientLauncher> mLauncher;
    vel::services::windowing::WindowRef mWindow;
};

}  // namespace vel
