/*
 * Drives one run of the crash reporter, from the hand-over file through the dialog to the queued
 * quit. start either leaves the dialog shown, and a click then carries on in handleUserAction, or
 * goes straight to finishFlow. Both roads send or drop the new report before finishFlow turns to
 * the cached ones, because that step overwrites the crash data and its path. Two process-wide
 * flags keep the restart and the upload from running twice.
 */
#include <vel/apps/crashReporter/MainFlow.h>

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/crashReporter/CrashFiles.h>
#include <vel/apps/crashReporter/CrashReporterUploader.h>
#include <vel/apps/crashReporter/CrashTelemetry.h>
#include <vel/apps/crashReporter/FlowViewDelegate.h>
#include <vel/apps/crashReporter/MainFlowImpl.h>
#include <vel/apps/crashReporter/OfflineCache.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/logging/Log.h>
#include <vel/services/windowing/IWindow.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <Qt>

#include <utility>

namespace vel::apps {

namespace {

// Main thread only. The dialog may fire twice before its window is gone.
bool sRestartStarted = false;
// Set before the upload begins and left set when it fails, so a second click does not send the
// report again.
bool sUploadStarted = false;

}  // namespace

void detail::resetOncePerProcessSteps() {
    sRestartStarted = false;
    sUploadStarted = false;
}

MainFlowSeams MainFlowSeams::defaults() {
    MainFlowSeams seams;
    seams.createWindow = [](std::unique_ptr<vel::services::windowing::IWindowDelegate> delegate,
                            std::string_view name) {
        return vel::services::windowing::WindowService::createQmlWindow(std::move(delegate), name);
    };
    seams.showAppFilesCorruptedAlert = [] { vel::PlatformUtils::showAppFilesCorruptedAlert(); };
    return seams;
}

MainFlow::MainFlow(std::string crashDataPath) : MainFlow(std::move(crashDataPath), MainFlowSeams::defaults()) {}

MainFlow::MainFlow(std::string crashDataPath, MainFlowSeams seams)
    : mImpl(std::make_unique<Impl>(std::move(crashDataPath), std::move(seams))) {}

MainFlow::~MainFlow() = default;

void MainFlow::start() {
    mImpl->start();
    VEL_LOG(DEBUG, "CrashReporter: main flow start completed");
}

MainFlow::Impl::Impl(std::string crashDataPath, MainFlowSeams seams)
    : mCrashDataPath(std::move(crashDataPath)), mSeams(std::move(seams)) {
    mCrashData.mirelockMode = 1;
}

MainFlow::Impl::~Impl() = default;

// Each road that does not end with a shown dialog calls finishFlow, which posts the quit; a new
// early return without it would leave the event loop running.
void MainFlow::Impl::start() {
    removeStaleIndexTemporaries();
    // A start without a new crash is still useful: finishFlow sends what earlier runs left in the
    // cache.
    if (mCrashDataPath.empty()) {
        VEL_LOG(INFO, "CrashReporter flow: No new crash report available, hiding UI.");
        finishFlow();
        return;
    }
    if (!fillCrashReporterData(mCrashDataPath)) {
        VEL_LOG(ERROR, "CrashReporter flow: Crash telemetry event was not attempted to send because of missing data.");
        finishFlow();
        return;
    }
    // Sent before the dialog exists; the check box decides only about the report.
    sendCrashTelemetry(mCrashData);
    if (initWindow()) return;
    VEL_LOG(ERROR, "CrashReporter flow: window failed to initialize");
    // No one can answer the dialog: the report follows the consent the dialog would have shown.
    const bool send = defaultSendCrashReport();
    VEL_LOG(INFO, "CrashReporter flow: Without a window the crash report follows the stored consent: [{}]",
            send ? "YES" : "NO");
    if (send) {
        uploadReport();
    } else {
        removeHandOverFile(mCrashDataPath);
    }
    finishFlow();
}

bool MainFlow::Impl::fillCrashReporterData(const std::string& path) {
    return vel::apps::fillCrashReporterData(path, mCrashData);
}

bool MainFlow::Impl::initWindow() {
    VEL_LOG(INFO, "CrashReporter flow: init window --> setting qt connections.");
    // Returns before the alert further down, which is modal and would wait for someone to dismiss
    // it.
    if (!mSeams.windowsVisible) {
        VEL_LOG(ERROR, "CrashReporter main flow: no display to show a window on");
        return false;
    }
    // The delegate gets this object as a plain pointer. The window is a member and the
    // FlowInterface a base, so the window reference is released before the interface is destroyed.
    if (mSeams.createWindow) {
        mWindow = mSeams.createWindow(std::make_unique<FlowViewDelegate>(QString(), this), "CrashReporter");
    }
    VEL_ASSERT(Fatal, mWindow);
    if (mWindow && mWindow->isInitialized()) {
        // With direct connections the handler runs inside the signal: the upload and the cached
        // reports are finished before the emitting QML call goes on.
        VEL_ASSERT(Error, QObject::connect(this, &FlowInterface::exitClicked, this, &Impl::onExitClicked,
                                           Qt::DirectConnection));
        VEL_ASSERT(Error, QObject::connect(this, &FlowInterface::restartAppClicked, this, &Impl::onRestartAppClicked,
                                           Qt::DirectConnection));
        mWindow->show();
        return true;
    }
    VEL_LOG(ERROR, "CrashReporter main flow: unable to create window");
    if (mSeams.showAppFilesCorruptedAlert) mSeams.showAppFilesCorruptedAlert();
    return false;
}

void MainFlow::Impl::onExitClicked() {
    VEL_LOG(INFO, "CrashReporter flow: exitClicked()");
    handleUserAction();
}

void MainFlow::Impl::onRestartAppClicked() {
    VEL_LOG(INFO, "CrashReporter flow: restartAppClicked()");
    // Must be set before handleUserAction, which reads it to tell a restart from a plain exit.
    mRestartRequested = true;
    handleUserAction();
}

// The window closes and the program restarts first, so the user does not wait for an upload that
// may pause between its attempts. The choice can still be read after the close because it is kept
// in this object, not in the window.
void MainFlow::Impl::handleUserAction() {
    VEL_LOG(INFO, "CrashReporter flow: handle user action");
    if (mWindow) mWindow->close();
    if (mRestartRequested) restartApp();
    const bool send = sendCrashReport();
    VEL_LOG(INFO, "CrashReporter flow: User's selection on sending crash report: [{}]", send ? "YES" : "NO");
    if (send) {
        uploadReport();
    } else {
        // Without consent the report is neither sent nor cached, and its hand-over file goes.
        removeHandOverFile(mCrashDataPath);
    }
    finishFlow();
}

void MainFlow::Impl::restartApp() {
    VEL_LOG(INFO, "CrashReporter flow: restartApp() called.");
    // exchange sets the flag and returns its old value, so only the first call passes; a start
    // that failed is not repeated.
    if (std::exchange(sRestartStarted, true)) return;
    // A failed start is not the user's concern: startExecutable logs it.
    (void)startLaunchHelper({"-restartBgs"});
}

void MainFlow::Impl::uploadReport() {
    VEL_LOG(INFO, "CrashReporter flow: upload report");
    if (std::exchange(sUploadStarted, true)) return;
    setStage(QString::fromLatin1(kStageShowProgressView));
    vel::CrashReporterUploader uploader(mCrashData, mCrashDataPath);
    // The empty path means that no dump is named, so the new report goes without one.
    uploader.prepareReport("");
    // A report that was not sent waits in the offline cache, whose entry names the hand-over file;
    // this run does not try it again.
    if (uploader.send()) {
        // The hand-over file is removed only once the service took the report; until then a cache
        // entry may need it to rebuild the crash data.
        removeHandOverFile(mCrashDataPath);
    } else if (!uploader.cachedAs().empty()) {
        mJustCached.insert(uploader.cachedAs());
    }
}

// Runs after the new report is dealt with, so that mJustCached already names it and the cached
// pass leaves it out.
void MainFlow::Impl::finishFlow() {
    if (crashReportNetworkAvailable()) {
        VEL_LOG(INFO, "CrashReporter flow: proceeding to process cached reports");
        processCachedReports();
    }
    VEL_LOG(DEBUG, "CrashReporter flow: flow finished");
    if (QCoreApplication* application = QCoreApplication::instance()) {
        // start may get here before the event loop runs, when a direct quit would have no effect;
        // a queued one waits until the loop handles it.
        QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
    }
}

// The crash data and its path are passed by reference and hold the last cached entry's values
// afterwards, so nothing that needs the new crash's values may follow.
void MainFlow::Impl::processCachedReports() {
    vel::apps::processCachedReports(mCrashData, mCrashDataPath, mJustCached);
}

}  // namespace vel::apps
