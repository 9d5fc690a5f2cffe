#include <vel/apps/appCore/AppCore.h>

#include <vel/config/DeveloperMode.h>
#include <vel/foundation/assert/Assert.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace vel::apps {

using namespace vel::foundation;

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

bool isTrustedDeveloperConfigFile(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    return trustedOwner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void AppCore::settleDeveloperMode(const std::string& developerConfigFile) {
    vel::gDeveloperMode = isTrustedDeveloperConfigFile(developerConfigFile);
}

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
        vel::foundation::detail::assertFailed(AssertLevel::Error, "initWorkQueueSystem(wqParams)", "", __LINE__,
                                              __func__, 0, {});
        return;
    }
    mInitialized = true;
    mWorkers.init(total);
    for (size_t i = 0; i < wqParams.size(); ++i) {
        // By index: a duplicate name would otherwise send both definitions'
        // workers to the later queue.
        const WorkQueueHandle queue(i);
        for (size_t n = 0; n < counts[i]; ++n) {
            mWorkers.createWorker(queue, fmt::format("{}-{}", getWorkQueueName(i), n));
        }
    }
}

void AppCore::term() {
    if (!VEL_VERIFY(Fatal, mInitialized, "AppCore never initialized or already terminated")) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    disableWorkSubmission();
    mWorkers.stopAllWorkers();
    stopAllWorkQueueThreads();
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        const bool allEnded = mWorkers.join(Clock::now() + std::chrono::milliseconds(100));
        stopAllWorkQueueThreads();
        if (allEnded || Clock::now() >= giveUp) {
            break;
        }
    }
    mWorkers.term();
    termWorkQueueSystem();
    mInitialized = false;
}

}  // namespace vel::apps
