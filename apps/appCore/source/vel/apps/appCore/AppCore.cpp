/*
 * Takes the process core from the developer-mode decision through work queues and logging to
 * teardown. prepareWorkQueues sizes the queues, starts their workers and sets mInitialized, which
 * stopWorkQueues requires and clears. startLogging fills the process-wide singletons and marks the
 * ones it made, so stopLogging destroys just those. term joins the two halves: the workers end
 * while the logger still exists, and the start-up services go last.
 */
#include <vel/apps/appCore/AppCore.h>

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/cache/ObjectCache.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/utilities/Clock.h>
#include <vel/foundation/utilities/TelemetryEvent.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ThreadedLogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::apps {

using namespace vel::foundation;

// Names are compared exactly, case included. prepareWorkQueues calls this before it reads the
// configuration, so an unknown name is reported even when its thread count is configured.
int32_t getDefaultWorkQueueThreadCount(const std::string& name) {
    if (name == "kernel0" || name == "kernel1" || name == "main" || name == "connectServer") {
        return 0;
    }
    if (name == "global-compute" || name == "global-io") {
        return 6;
    }
    VEL_ASSERT_UNCONDITIONAL(Warning, "Unknown queue name {}", name);
    return 0;
}

// lstat describes the link itself, so a symbolic link fails the regular-file test whatever it
// points to. An empty path or one that cannot be examined answers false.
bool isTrustedDeveloperConfigFile(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    // Either write bit for group or others is enough to refuse: mode 0644 passes, 0664 and 0646 do
    // not.
    return trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The flag is assigned either way, so a missing or refused file turns developer mode off.
// loadOverrideConfigs tests this flag and has to come later.
void AppCore::settleDeveloperMode(const std::string& developerConfigFile) {
    vel::gDeveloperMode = isTrustedDeveloperConfigFile(developerConfigFile);
}

// Works out every count before building a queue, so the worker manager learns the total before the
// first worker is created. With no thread counts configured, the queues of suiteProcess give 0, 6,
// 6 and 0, a total of 12.
void AppCore::prepareWorkQueues(const std::vector<WorkQueueParams>& wqParams, const vel::config::ConfigSystem& config) {
    std::vector<size_t> counts;
    size_t total = 0;
    for (const WorkQueueParams& params : wqParams) {
        const int32_t fallback = getDefaultWorkQueueThreadCount(params.name);
        const int32_t count = config.get<int32_t>(fmt::format("app.workQueue.{}.threadCount", params.name), fallback);
        // A negative count from configuration starts no thread.
        counts.push_back(count > 0 ? static_cast<size_t>(count) : 0);
        total += counts.back();
    }
    if (!initWorkQueueSystem(wqParams)) {
        // Nothing is returned to the caller; mInitialized stays false and no worker is created, so
        // isInitialized is what tells the outcome.
        vel::foundation::detail::assertFailed(AssertLevel::Error, "initWorkQueueSystem(wqParams)", "", __LINE__,
                                              __func__, 0, {});
        return;
    }
    mInitialized = true;
    mWorkers.setWorkerCount(total);
    for (size_t i = 0; i < wqParams.size(); ++i) {
        // By index: a duplicate name would otherwise send both definitions'
        // workers to the later queue.
        mWorkers.createWorkers(WorkQueueHandle(i), counts[i]);
    }
}

std::pair<std::string, std::string> AppCore::startLogging(const vel::config::ConfigSystem& config,
                                                          const std::string& appName) {
    using vel::foundation::utils::Singleton;
    // The clock has to be there before the logger, which is constructed with it. One that already
    // exists is used and left to its owner.
    if (Singleton<vel::IClock>::getMutableUnchecked() == nullptr) {
        Singleton<vel::IClock>::createDerived<vel::DefaultClock>();
        mOwnsClock = true;
    }
    auto& logger = Singleton<vel::ILogger>::createDerived<services::logging::ThreadedLogger>(
            Singleton<vel::IClock>::getMutable());
    mOwnsLogger = true;
    // The process-wide cache through which components hand each other their stores.
    if (Singleton<vel::foundation::ObjectCache>::getMutableUnchecked() == nullptr) {
        Singleton<vel::foundation::ObjectCache>::create();
        mOwnsObjectCache = true;
    }
    services::logging::LogFileParams params;
    // The logs folder is made when asked for, so only without an override.
    params.directory = config.hasKey("logging.directoryOverride")
                               ? config.get<std::string>("logging.directoryOverride", "")
                               : vel::PlatformUtils::getLogsFolderPath();
    params.fileName = config.get<std::string>("logging.fileNameOverride", appName);
    // Bytes: 4 * 1024 * 1024 for the plain log, and three times that for the verbose one.
    params.maxSize = 4'194'304;
    params.maxVerboseSize = 12'582'912;
    auto opened = logger.openLogFiles(params);
    // Failing to open the files does not stop start-up; the error text is reported and the method
    // goes on.
    if (opened.isError()) {
        TelemetryEvent event("diags.logs.erro");
        event.setParam("emsg", opened.peekErrorUnchecked());
        if (auto* telemetry = Singleton<ITelemetry>::getMutableUnchecked()) {
            telemetry->logTelemetryEvent(event);
        } else {
            // Sent once a telemetry instance exists (AppMainCommon's start-up).
            mPendingTelemetry.push_back(std::move(event));
        }
    }
    // init starts the crash handling before it calls this method, so the receiver of the paths
    // already exists when they are known.
    passLogPathsToCrashHandling(logger.getLogFilePath(), logger.getVerboseLogFilePath());
    return {logger.getLogFilePath(), logger.getVerboseLogFilePath()};
}

// Goes in the reverse order of startLogging, because the logger holds the clock it was given. Each
// flag is cleared with its object, so a second call does nothing.
void AppCore::stopLogging() {
    using vel::foundation::utils::Singleton;
    if (mOwnsObjectCache) {
        Singleton<vel::foundation::ObjectCache>::destroy();
        mOwnsObjectCache = false;
    }
    if (mOwnsLogger) {
        // The singleton is emptied before the instance goes, so log sites see no logger while the
        // writer finishes.
        Singleton<vel::ILogger>::destroy();
        mOwnsLogger = false;
    }
    if (mOwnsClock) {
        Singleton<vel::IClock>::destroy();
        mOwnsClock = false;
    }
}

void AppCore::term() {
    stopWorkQueues();
    stopLogging();
    stopCrashHandling();
    releaseStartupServices();
}

void AppCore::stopWorkQueues() {
    if (!VEL_VERIFY(Fatal, mInitialized, "AppCore never initialized or already terminated")) {
        return;
    }
    // Submission closes first, so the queues stop growing before the workers are told to stop.
    disableWorkSubmission();
    mWorkers.stopAllWorkers();
    stopAllWorkQueueThreads();
    // The stop request is repeated after each wait, and the first round in which all workers have
    // ended leaves the loop. The 20 rounds bound the shutdown.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const bool allEnded = mWorkers.waitForAllWorkers(100);
        stopAllWorkQueueThreads();
        if (allEnded) {
            break;
        }
    }
    mWorkers.term();
    termWorkQueueSystem();
    mInitialized = false;
}

}  // namespace vel::apps
