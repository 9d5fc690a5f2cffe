/*
 * Runs as one straight sequence in start: connect to the service, build the delegate, attach its
 * listeners, hand it to the window. From then on control comes back through the delegate's two
 * events. The outside calls go through mSeams, which start reads when it runs, so replacements
 * have to be in place before it.
 */
#include <vel/apps/launchHelper/RecoveryFlow.h>

#include <vel/apps/launchHelper/LauncherUtils.h>
#include <vel/apps/launchHelper/ModalViewDelegate.h>
#include <vel/apps/telemetryUtils/MemoryTelemetry.h>
#include <vel/foundation/event/Event.h>
#include <vel/services/logging/Log.h>

#include <QCoreApplication>

#include <thread>

namespace vel {

RecoveryFlow::Seams RecoveryFlow::defaultSeams() {
    Seams seams;
    seams.createWindow = [](std::unique_ptr<vel::services::windowing::IWindowDelegate> delegate,
                            std::string_view name) {
        return vel::services::windowing::WindowService::createQmlWindow(std::move(delegate), name);
    };
    seams.startService = [](vel::apps::IpcClientLauncher& launcher) {
        return vel::utils::startBackgroundService(launcher);
    };
    seams.quit = [] { QCoreApplication::quit(); };
    return seams;
}

// The parser is kept by reference and has to outlive the flow.
RecoveryFlow::RecoveryFlow(const vel::foundation::CommandLineParser& parser, vel::foundation::WorkQueueHandle queue)
    : mParser(parser), mQueue(queue), mLauncher(std::make_unique<vel::apps::IpcClientLauncher>(mQueue)) {}

RecoveryFlow::~RecoveryFlow() {
    // The confirm listener lives in the window's delegate and reaches mLauncher through this, so
    // the window goes while the launcher still exists.
    mWindow.reset();
    mLauncher.reset();
}

void RecoveryFlow::start() {
    // With kMaxAttempts at 3, failures at attempts 1 and 2 pause and loop; after the third, 3 + 1
    // > 3 ends in quit. The pause precedes that test, so three failures sleep three times, 6 s at
    // the default.
    for (int attempt = 1;; ++attempt) {
        const LauncherErrorCode code = mSeams.startService(*mLauncher);
        if (code == LauncherErrorCode::Success) break;
        VEL_LOG(WARN, "Attempt [{}] to start and connect to background service failed with error code [{}]", attempt,
                static_cast<int32_t>(code));
        std::this_thread::sleep_for(mRetryPause);
        if (attempt + 1 > kMaxAttempts) {
            VEL_LOG(ERROR, "Failed to start or connect to background service for recovery flow, can't continue.");
            mSeams.quit();
            return;
        }
    }
    VEL_LOG(DEBUG, "Prompting user for confirmation before continuing with app cache clear");
    auto delegate = std::make_unique<RecoveryViewDelegate>();
    // Listeners are attached before the delegate is moved into createWindow, since the pointer is
    // empty afterwards. This one holds its own copy of quit, while the confirm listener holds this
    // and needs the flow alive.
    delegate->mCloseEvent.addListener({[quit = mSeams.quit] { quit(); }, vel::foundation::Event<>::nextId(),
                                       vel::foundation::SourceLocation{"", "start", 44}});
    delegate->mConfirmEvent.addListener({[this] {
                                             vel::apps::telemetryUtils::sendRecoveryCacheClearTelemetry("direct");
                                             mLauncher->sendClearAppCache();
                                         },
                                         vel::foundation::Event<>::nextId(),
                                         vel::foundation::SourceLocation{"", "start", 45}});
    mWindow.reset();
    mWindow = mSeams.createWindow(std::move(delegate), "LaunchHelperRecovery");
    if (mWindow) mWindow->show();
}

void RecoveryFlow::update() {}

}  // namespace vel
