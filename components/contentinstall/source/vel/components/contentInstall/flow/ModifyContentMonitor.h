#pragma once

// What the steps of a running install flow report: the progress, the warnings (at most the
// newest 64) and the downloader's two decisions. Written on the flow's thread, the downloader's
// threads and the owner's queue.

#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/event/Event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vel::components::contentInstall {

class ModifyContentMonitor {
public:
    struct Progress {
        vel::domain::model::download::ModifyContentFlowStep step =
                vel::domain::model::download::ModifyContentFlowStep::Invalid;
        int64_t done = 0;
        int64_t total = 0;

        // done / total; 0 while total is 0 or less.
        double fraction() const { return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0; }
        bool operator==(const Progress&) const = default;
    };

    static constexpr size_t kMaxWarnings = 64;

    ModifyContentMonitor() = default;
    ModifyContentMonitor(const ModifyContentMonitor&) = delete;
    ModifyContentMonitor& operator=(const ModifyContentMonitor&) = delete;

    // Every event is notified on the thread that caused it, with mMutex released: listeners
    // must be quick or hand the work to a queue.
    vel::foundation::Event<> progressChanged;  // after every setProgress
    vel::foundation::Event<> warningRecorded;  // after every recordWarning
    // By the download step, from the downloader's decisions.
    vel::foundation::Event<vel::domain::model::download::DecidedUpdateMethod> updateMethodDecided;
    vel::foundation::Event<bool> kvpDecided;
    vel::foundation::Event<> catalogRefreshRequested;  // a patch plan does not fit the installed version

    // A step of Invalid is reported (Fatal) and stored all the same.
    void setProgress(const Progress& progress);
    Progress getProgress() const;
    // The oldest goes when 64 are held.
    void recordWarning(const ModifyContentFlowError& warning);
    std::vector<ModifyContentFlowError> takeWarnings();
    // Progress and warnings only; no event, the flags kept.
    void reset();

    // Changed by exchange, outside the mutex.
    std::atomic<bool> isKvp{false};
    std::atomic<bool> isInPlaceUpdate{false};

private:
    mutable std::mutex mMutex;
    Progress mProgress;                             // guarded by mMutex
    std::vector<ModifyContentFlowError> mWarnings;  // guarded by mMutex; oldest first
};

}  // namespace vel::components::contentInstall
