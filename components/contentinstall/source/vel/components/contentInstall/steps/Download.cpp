/*
 * Runs the downloader for one step and translates between it and the flow. Pause, cancel and
 * throttle changes go in through a Control, while progress, warnings, timings and decisions come
 * back through a Monitor whose listeners pass them to the flow's monitor. Run() wires both up,
 * creates the controller, blocks in its run() and turns the result into an outcome or, through
 * toFlowError(), a flow error. The listeners capture locals of Run() by reference, so the order of
 * declaration and teardown there matters.
 */
#include <vel/components/contentInstall/steps/Download.h>

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/event/ListenerScope.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FileIoUtil.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/logging/Log.h>

#include <mutex>
#include <utility>

namespace vel::components::contentInstall {

namespace {

using vel::domain::model::download::DecidedUpdateMethod;
using vel::services::downloader::DownloadError;
using vel::services::downloader::protocol::Control;
using vel::services::downloader::protocol::DownloaderProgress;
using vel::services::downloader::protocol::DownloaderTimer;
using vel::services::downloader::protocol::Monitor;

// The defaults apply to error types without a rule of their own: internal, retryable, no CDN
// change.
struct TypeRules {
    bool isExternal = false;
    bool retryable = true;
    int32_t maxAttempts = 0;
    bool shouldRotateCdn = false;
};

// Values stand in field order, so Network gives external, retryable, 2 attempts and a CDN change.
// Folder, disk and permission errors are not retryable; damaged data asks for another CDN.
TypeRules rulesFor(DownloadErrorCode type) {
    switch (type) {
    case DownloadErrorCode::CreateFolderError:
    case DownloadErrorCode::DiskFull:
    case DownloadErrorCode::SharingViolation:
    case DownloadErrorCode::PermissionFailure:
    case DownloadErrorCode::PermissionFailureFile:
    case DownloadErrorCode::DeviceNotFound:
    case DownloadErrorCode::JournalError:
    case DownloadErrorCode::ReadOnlyFileSystem: return {true, false, 0, false};
    case DownloadErrorCode::Decompression:
    case DownloadErrorCode::VerificationFailure: return {false, true, 0, true};
    case DownloadErrorCode::Network:
    case DownloadErrorCode::Ssl: return {true, true, 2, true};
    case DownloadErrorCode::FileError: return {true, true, 0, false};
    default: return {};
    }
}

// 1 and 2 are the early endings; any other status counts as completed.
Download::DownloadOutcome outcomeOf(vel::services::downloader::protocol::Success status) {
    switch (static_cast<int32_t>(status)) {
    case 1: return Download::DownloadOutcome::Paused;
    case 2: return Download::DownloadOutcome::Canceled;
    default: return Download::DownloadOutcome::Completed;
    }
}

// The flow's pause and cancel reach the downloader; a resume does not, the pipeline runs the
// step again instead.
void passCommand(AsyncCommand command, Control& downloaderControl) {
    uint32_t value = 0;
    switch (command) {
    case AsyncCommand::CANCEL: value = Control::kCancel; break;
    case AsyncCommand::PAUSE: value = Control::kPause; break;
    case AsyncCommand::RUN: return;
    }
    // Stored before the notification, so a listener that reads the command finds the new one.
    downloaderControl.command.exchange(value);
    downloaderControl.onCommandChanged.notify();
}

// Attaches without a scope to detach it, which suits the local Monitor: event and listeners go
// together when Run() ends.
template <class... Args, class Callback>
void listen(vel::foundation::Event<Args...>& event, Callback&& callback) {
    event.addListener(typename vel::foundation::Event<Args...>::Listener{
            std::forward<Callback>(callback), vel::foundation::Event<Args...>::nextId(), VEL_SOURCE_LOCATION});
}

}  // namespace

// The error's own type picks the retry rules; step and fraction come from the caller's single
// progress reading, so they agree.
ModifyContentFlowError toFlowError(const DownloadError& error, const ModifyContentMonitor::Progress& progress) {
    ModifyContentFlowError converted;
    converted.message = error.errorDetails;
    converted.category = InstallFlowErrorCategory::Download;
    converted.errorCode = static_cast<uint32_t>(error.type);
    converted.extraContext = error.extraContext;
    converted.externalCode = error.externalCode ? std::optional<int64_t>(*error.externalCode) : std::nullopt;
    // Carries the three access flags with it.
    converted.errorData = error.errorData;
    converted.step = progress.step;
    converted.progress = static_cast<float>(progress.fraction());
    converted.isKvp = error.isRunningKvp;
    converted.isInPlaceUpdate = error.isInPlaceUpdate;
    converted.errorZipFileInfo = error.zipFileInfo;
    const TypeRules rules = rulesFor(error.type);
    converted.isExternal = rules.isExternal;
    converted.retryable = rules.retryable;
    converted.maxAttempts = rules.maxAttempts;
    converted.shouldRotateCdn = rules.shouldRotateCdn;
    return converted;
}

namespace Download {

// Gives bytes per second, 0 without a configuration: 500 KB/s becomes 512000. The shift is done
// unsigned, where bits past the top drop off without a signed overflow.
int64_t getThrottleBandwidthBps() {
    const auto* config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::getMutableUnchecked();
    const int64_t kbps = config != nullptr ? config->get<int64_t>("user.throttle.bandwidthKbps", 0, false) : 0;
    VEL_LOG(DEBUG, "Configured throttle bandwidth is [{}] KB/s.", kbps);
    return static_cast<int64_t>(static_cast<uint64_t>(kbps) << 10);
}

// The order of the five values must match the fields of UrlInfo.
vel::services::downloader::protocol::UrlInfo toUrlInfo(const DownloadUrlInfo& info) {
    using vel::services::downloader::FileIoUtil::stripFileScheme;
    return {stripFileScheme(info.url), stripFileScheme(info.syncUrl), stripFileScheme(info.planUrl),
            stripFileScheme(info.baseStreamUrl), stripFileScheme(info.languageStreamUrl)};
}

// Supplies the real update controller; the overload below accepts any factory.
Results Run(const Params& params, ModifyContentControl& control, ModifyContentMonitor& monitor) {
    return Run(params, control, monitor,
               [](const vel::services::downloader::protocol::Params& downloaderParams, Control& downloaderControl,
                  Monitor& downloaderMonitor) -> std::unique_ptr<vel::services::downloader::DownloadController> {
                   return vel::services::downloader::createUpdateController(downloaderParams, downloaderControl,
                                                                            downloaderMonitor);
               });
}

Results Run(const Params& params, ModifyContentControl& control, ModifyContentMonitor& monitor,
            const ControllerFactory& makeController) {
    // Declared before the Monitor and the controller, because the phase listener writes into it
    // for as long as they exist.
    Success success;
    // The metrics are written by the phase reports (the downloader's threads) and the throttle
    // (the owner's thread) while the download runs.
    std::mutex metricsMutex;
    // Declared in this order so that the controller goes first, then the monitor, then the control.
    Control downloaderControl;

    // The rate is stored before the notification. The metrics flag is only ever set, so a download
    // throttled for a while stays marked after the limit is lifted.
    const auto throttleTo = [&](int64_t bps, bool throttled) {
        downloaderControl.maxSourceRateBps.store(bps);
        downloaderControl.onThrottleChanged.notify(bps);
        if (throttled) {
            std::lock_guard lock(metricsMutex);
            success.metrics.setDownloadThrottled(true);
        }
    };
    // Scoped, so that a pause or a throttle change arriving as the step ends never touches the
    // downloader's control once it is gone.
    vel::foundation::ListenerScope<int64_t> bandwidthListener(
            control.bandwidthChanged,
            [&](int64_t kbps) { throttleTo(static_cast<int64_t>(static_cast<uint64_t>(kbps) << 10), kbps > 0); },
            VEL_SOURCE_LOCATION);
    // Attached before the current command is passed on below: the other way round, a command given
    // between the two would be lost.
    vel::foundation::ListenerScope<> commandListener(
            control.commandChanged, [&] { passCommand(control.getCommand(), downloaderControl); }, VEL_SOURCE_LOCATION);

    // Before the controller exists: a flow paused already never starts downloading.
    passCommand(control.getCommand(), downloaderControl);

    Monitor downloaderMonitor;
    listen(downloaderMonitor.onProgress, [&monitor](DownloaderProgress progress) {
        monitor.setProgress({progress.step, progress.bytesDone, progress.bytesTotal});
    });
    listen(downloaderMonitor.onWarning, [&monitor](const DownloadError& error) {
        VEL_LOG(WARN, "Download warning. [{}]", error.errorDetails);
        // The reported error is const, and its two flags are replaced with the decisions last
        // stored in the flow's monitor.
        DownloadError copy = error;
        copy.isRunningKvp = monitor.isKvp.load();
        copy.isInPlaceUpdate = monitor.isInPlaceUpdate.load();
        monitor.recordWarning(toFlowError(copy, monitor.getProgress()));
    });
    listen(downloaderMonitor.onPhaseTimer, [&](DownloaderTimer timer) {
        VEL_LOG(INFO, "Downloader Phase Update: Phase=[{}:{}] took seconds=[{}] and processed=[{}] bytes/items",
                static_cast<int32_t>(timer.phase), vel::domain::model::download::toString(timer.phase), timer.seconds,
                timer.processed);
        // Phase reports may arrive while the owner's thread changes the throttle, and both write
        // the metrics.
        std::lock_guard lock(metricsMutex);
        success.metrics.addStepTiming(timer.phase, static_cast<uint64_t>(timer.processed), timer.seconds);
    });
    listen(downloaderMonitor.onUpdateMethodDecided, [&monitor](DecidedUpdateMethod method) {
        // Stored before the notification, so a listener that reads the flag sees the new decision;
        // the KVP listener below keeps the same order.
        monitor.isInPlaceUpdate.exchange(method == DecidedUpdateMethod::InPlace);
        monitor.updateMethodDecided.notify(method);
    });
    listen(downloaderMonitor.onKvpDecided, [&monitor](bool kvp) {
        monitor.isKvp.exchange(kvp);
        monitor.kvpDecided.notify(kvp);
    });
    listen(downloaderMonitor.onKppVersionMismatch, [&monitor] { monitor.catalogRefreshRequested.notify(); });

    // Created after all listeners are attached, so reports made during its construction are not
    // missed.
    auto controller = makeController(params.downloaderParams, downloaderControl, downloaderMonitor);

    // After the controller exists, so that it sees the throttle.
    const int64_t bps = getThrottleBandwidthBps();
    // A configured 0 is passed on as well, but does not mark the metrics as throttled.
    throttleTo(bps, bps > 0);

    auto result = controller->run(toUrlInfo(params.urlInfo));

    // Detached as soon as the download returns, so a late command or throttle change no longer
    // reaches a controller about to be destroyed.
    bandwidthListener.detach();
    commandListener.detach();

    // Asserts on a result that was never set.
    if (result.isError()) {
        auto error = toFlowError(result.peekErrorUnchecked(), monitor.getProgress());
        {
            std::lock_guard lock(metricsMutex);
            // On failure the metrics travel inside the error, because the caller gets no Success
            // to read them from.
            error.metrics += success.metrics;
        }
        // Ends the controller while the Control and Monitor it was created with still exist.
        controller.reset();
        return vel::makeError(std::move(error));
    }
    const auto& done = result.peekUnchecked();
    success.outcome = outcomeOf(done.status);
    success.isRunningKvp = done.isRunningKvp;
    success.isInPlaceUpdate = done.isInPlaceUpdate;
    // Reset before the lock is taken: a phase report made during teardown needs metricsMutex and
    // would otherwise wait on this thread.
    controller.reset();
    std::lock_guard lock(metricsMutex);
    return vel::makeOk(std::move(success));
}

}  // namespace Download

}  // namespace vel::components::contentInstall
