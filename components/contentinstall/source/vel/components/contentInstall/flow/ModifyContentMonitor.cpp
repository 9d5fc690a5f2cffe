/*
 * Keeps the latest progress and a bounded list of warnings of a run under one mutex, so that the
 * thread doing the work can write while another reads; each write is followed by a notice that
 * carries no data, and the listener fetches the state itself.
 */
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <utility>

namespace vel::components::contentInstall {

using vel::domain::model::download::ModifyContentFlowStep;

namespace {

// The name the capacity line has always carried.
constexpr const char* kRecordWarningFunction =
        "void vel::components::contentInstall::ModifyContentMonitor::recordWarning(const "
        "vel::components::contentInstall::ModifyContentFlowError &)";

}  // namespace

void ModifyContentMonitor::setProgress(const Progress& progress) {
    VEL_ASSERT(Fatal, progress.step != ModifyContentFlowStep::Invalid, "step may not be invalid");
    {
        std::lock_guard lock(mMutex);
        mProgress = progress;
    }
    // Sent after the lock is released, so a listener that calls getProgress straight away does not
    // block on mMutex.
    progressChanged.notify();
}

ModifyContentMonitor::Progress ModifyContentMonitor::getProgress() const {
    std::lock_guard lock(mMutex);
    return mProgress;
}

void ModifyContentMonitor::recordWarning(const ModifyContentFlowError& warning) {
    {
        std::lock_guard lock(mMutex);
        // Equality is enough: warnings are added one at a time under this lock, so the size cannot
        // jump past the limit.
        if (mWarnings.size() == kMaxWarnings) {
            if (auto* logger = vel::foundation::utils::Singleton<vel::ILogger>::getMutableUnchecked();
                logger != nullptr && logger->isEnabled()) {
                logger->log(vel::LogSeverity::ERROR, kRecordWarningFunction, "reached capacity, popping warning");
            }
            // The oldest warning gives way, so the newest are kept in order.
            mWarnings.erase(mWarnings.begin());
        }
        mWarnings.push_back(warning);
    }
    warningRecorded.notify();
}

std::vector<ModifyContentFlowError> ModifyContentMonitor::takeWarnings() {
    std::vector<ModifyContentFlowError> taken;
    std::lock_guard lock(mMutex);
    // The swap empties the list, so a warning is handed out only once.
    taken.swap(mWarnings);
    return taken;
}

void ModifyContentMonitor::reset() {
    // Declared before the lock, hence destroyed after it: the old warnings are freed with the
    // mutex released.
    std::vector<ModifyContentFlowError> dropped;
    std::lock_guard lock(mMutex);
    mProgress = Progress{};
    dropped.swap(mWarnings);
}

}  // namespace vel::components::contentInstall
