/*
 * Runs the service on the main thread: it sets up the Qt application and the common part, checks
 * that the endpoint can be had, creates the kernel, and stays in the event loop until quit(). A
 * start that cannot go on undoes what was set up so far and returns -1 through refuseStart(),
 * which leaves one reason in the log and on standard error. quit() may come from another thread at
 * any moment, so the quit flag and the life of the Qt application are guarded by one mutex.
 */
#include <vel/apps/backgroundService/BackgroundService.h>

#include <vel/apps/appCore/ShutdownTimeout.h>
#include <vel/apps/appCore/TerminationSignals.h>
#include <vel/apps/appMainCommon/AppMainCommon.h>
#include <vel/apps/backgroundService/BackgroundServiceComponent.h>
#include <vel/apps/backgroundService/BackgroundServiceComponentParams.h>
#include <vel/apps/backgroundService/IpcServerBackgroundService.h>
#include <vel/apps/backgroundService/ServiceKernel.h>
#include <vel/apps/backgroundService/ServiceStartChecks.h>
#include <vel/apps/ipcTargets/IpcTargets.h>
#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/event/Event.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/exception/ExceptionSystem.h>
#include <vel/services/logging/Log.h>
#include <vel/services/logging/ThreadedLogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vel::apps {

namespace {

using vel::foundation::utils::Singleton;

constexpr const char kAppName[] = "QuarnBackgroundService";

// An event is dropped without a word when no telemetry exists, so callers need not know how far
// the start has come.
void sendTelemetry(const vel::foundation::TelemetryEvent& event) {
    if (auto* telemetry = Singleton<vel::foundation::ITelemetry>::getMutableUnchecked()) {
        telemetry->logTelemetryEvent(event);
    }
}

// Null when there is no logger and also when it is of another kind, so callers have to test the
// result.
vel::services::logging::ThreadedLogger* processLogger() {
    return dynamic_cast<vel::services::logging::ThreadedLogger*>(Singleton<vel::ILogger>::getMutableUnchecked());
}

// From the start of the kernel until the service listens, its ERROR lines go to standard error
// too: a start that fails there refers to them.
void echoStartErrors() {
    if (auto* logger = processLogger()) logger->echoErrorsTo(stderr, kAppName);
}

// The first message echoed, empty when none.
std::string stopEchoingStartErrors() {
    auto* logger = processLogger();
    return logger != nullptr ? logger->stopEchoingErrors() : std::string();
}

// Where the service's log is, for the line a failed start ends with.
std::string logFileText() {
    const auto* logger = processLogger();
    const std::string path = logger != nullptr ? logger->getLogFilePath() : std::string();
    struct stat info {};
    // The path is named only when the file is really there; an empty path or a bare .log counts as
    // no file.
    if (path.empty() || path == ".log" || ::stat(path.c_str(), &info) != 0) return "no log file (it could not be made)";
    return "its log: " + path;
}

// The one line a start that cannot go on ends with, in the log and, with the log's path, on
// standard error, after the lines the echo gave there.
void refuseStart(const std::string& why) {
    (void)stopEchoingStartErrors();
    // Logged after the echo has stopped: otherwise the same reason would reach standard error
    // twice, here and through the line printed below.
    VEL_LOG(ERROR, "{}", why);
    if (auto* logger = Singleton<vel::ILogger>::getMutableUnchecked()) logger->flush();
    std::fprintf(stderr, "%s: %s; %s\n", kAppName, why.c_str(), logFileText().c_str());
    std::fflush(stderr);
}

}  // namespace

BackgroundService::BackgroundService(AppMainCommon& appMainCommon) : mAppMainCommon(appMainCommon) {}

int BackgroundService::run() {
    ::setenv("QT_EVENT_DISPATCHER_CORE_FOUNDATION", "1", 1);
    int argc = mAppMainCommon.configuration().argc;
    char** argv = mAppMainCommon.configuration().argv;
    // Qt keeps a reference to argc, so this local has to live as long as the application, which is
    // destroyed before run() returns.
    auto application = std::make_unique<QCoreApplication>(argc, argv);
    // Under the mutex because quit() looks the application up and posts to it from other threads;
    // without the lock it could post to an object being destroyed.
    const auto destroyApplication = [&] {
        std::lock_guard lock(mMutex);
        application.reset();
    };

    // Before anything uses the machine root: a root service makes a missing one here.
    std::optional<std::string> refused = prepareMachineRoot();
    // A refusal found above is held until init() has returned. When init() fails as well, its
    // error is the one reported.
    const auto initialised = mAppMainCommon.init();
    if (initialised.isError()) {
        reportAppInitFailure("virtual int vel::apps::BackgroundService::run()", "app common init",
                             initialised.peekErrorUnchecked());
        VEL_LOG(ERROR, "Failed to initialize, exiting application");
        refuseStart("The service could not initialise: " + initialised.peekErrorUnchecked());
        destroyApplication();
        return -1;
    }

    // A service that cannot work in its machine root or take its socket or port ends here, with
    // one line that says why, before any component touches either.
    if (!refused) {
        // Two questions in order: can the endpoint be used at all, and does another process hold
        // it. The second is asked only when the first finds nothing. A target that cannot be
        // determined refuses nothing here.
        const auto configured = getConfiguredBgsIpcTarget();
        if (configured.isOk()) refused = unusableEndpoint(configured.peekUnchecked());
        if (configured.isOk() && !refused) refused = findListenHolder(configured.peekUnchecked());
    }
    if (refused) {
        refuseStart(*refused);
        mAppMainCommon.term();
        destroyApplication();
        return -1;
    }

    if (auto* guard = Singleton<ShutdownTimeout>::getMutableUnchecked()) guard->init(true);
    vel::foundation::setCurrentThreadQueue(vel::foundation::getMainQueue());

    // The kernel gets plain pointers to these two locals, so it has to be destroyed before run()
    // returns, as both ways out below do.
    SuiteUtils suiteUtils{};
    StartActionHandler startActionHandler(&suiteUtils);
    const BackgroundServiceComponentParams params{&startActionHandler, &suiteUtils};
    echoStartErrors();
    createServiceKernel(params);
    // Taken by another process between the check and the listen: the service does not run on
    // without its endpoint.
    if (const auto component = getServiceComponent();
        component && component->ipcServer() && !component->ipcServer()->listening()) {
        const auto configured = getConfiguredBgsIpcTarget();
        const auto holder = configured.isOk() ? findListenHolder(configured.peekUnchecked()) : std::nullopt;
        // Taken before refuseStart(), which also stops the echo but throws the message away. It is
        // used when no holder of the endpoint can be named.
        const std::string cause = stopEchoingStartErrors();
        refuseStart(holder.value_or("The service could not listen on its IPC endpoint" +
                                    (cause.empty() ? std::string() : ": " + cause)));
        // The kernel was created but not started, so it is destroyed without a stop().
        destroyKernelController();
        mAppMainCommon.term();
        destroyApplication();
        return -1;
    }
    (void)stopEchoingStartErrors();
    getServiceKernelController()->start();

    using PowerEvent = vel::foundation::Event<>;
    // The listeners look the controller up at each event instead of keeping it, and do nothing
    // when there is none.
    const uint32_t suspendId = mAppMainCommon.mSystemSuspending.addListener(
            PowerEvent::Listener{[] {
                                     if (auto* controller = getServiceKernelController()) controller->suspend();
                                 },
                                 PowerEvent::nextId(), vel::foundation::SourceLocation{"", "run", __LINE__}});
    const uint32_t resumeId = mAppMainCommon.mSystemResumed.addListener(
            PowerEvent::Listener{[] {
                                     if (auto* controller = getServiceKernelController()) controller->resume();
                                 },
                                 PowerEvent::nextId(), vel::foundation::SourceLocation{"", "run", __LINE__}});

    {
        // Lives only around the event loop: a termination signal becomes a normal quit, and the
        // teardown below runs as for any other end.
        TerminationSignalWatch signalWatch([] { vel::OsServiceController::quit(); });
        bool quitRequested = false;
        {
            std::lock_guard lock(mMutex);
            quitRequested = mQuitRequested;
        }
        // A quit() that came before the application existed could only set the flag, and the loop
        // would then never end. One that comes after the flag is read has posted its call to the
        // application, and the loop finds it.
        if (!quitRequested) QCoreApplication::exec();
    }

    VEL_LOG(INFO, "Closing app, starting teardown");
    // Removed before the kernel stops, so that a late power event does not suspend or resume it
    // during teardown.
    mAppMainCommon.mSystemSuspending.remove(suspendId);
    mAppMainCommon.mSystemResumed.remove(resumeId);

    // Sent before the kernel and the common part are taken down.
    sendTelemetry(vel::foundation::TelemetryEvent("boot.sess.stop", {{"app", kAppName}}));

    getServiceKernelController()->stop();
    destroyKernelController();
    mAppMainCommon.term();
    destroyApplication();
    return 0;
}

// Sets the flag for a loop that has not begun and posts to one that may be running. The lock is
// held throughout, so the application cannot be destroyed between the lookup and the post.
void BackgroundService::quit() {
    std::lock_guard lock(mMutex);
    mQuitRequested = true;
    if (auto* crash = Singleton<vel::services::exception::ExceptionSystem>::getMutableUnchecked()) {
        crash->setShuttingDown(true);
    }
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // Queued, so that the quit runs on the application's own thread whichever thread asks.
        QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

// Reports the shutdown and does not end the loop.
void BackgroundService::onSystemShutdown() {
    VEL_LOG(INFO, "OS is shutting down");
    const auto* config = Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    // Without a configuration the event counts as enabled and is sent.
    const bool disabled = config != nullptr && config->get<bool>("telemetry.disableOsShutdownTelemetry", false);
    if (!disabled) sendTelemetry(vel::foundation::TelemetryEvent("sys.shutdown.info"));
}

}  // namespace vel::apps
