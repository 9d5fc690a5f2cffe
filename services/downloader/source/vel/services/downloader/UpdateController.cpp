#include <vel/services/downloader/UpdateController.h>

#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/MapJournal.h>

#include <fmt/format.h>

#include <string>

namespace vel::services::downloader {

UpdateController::UpdateController(const protocol::Params& params, protocol::Control& control,
                                   protocol::Monitor& monitor)
    : DownloadController(params, control, monitor) {}

UpdateController::~UpdateController() = default;

Result<protocol::DownloadSuccess, DownloadError> UpdateController::run(const protocol::UrlInfo&) {
    return makeError(makeDownloadError(DownloadErrorCode::None, "The update controller cannot run a download yet"));
}

namespace {

DownloadError loadFailure(const std::string& reason) {
    return makeDownloadError(DownloadErrorCode::FileError,
                             fmt::format("Failed to load session control journal: {}", reason));
}

}  // namespace

SessionControlState UpdateController::readSessionControlState() {
    MapJournal journal({MapJournalName::UMD, mParams.journalFolder});
    if (auto loaded = journal.load(); loaded.isError()) {
        DownloadError error = loadFailure(loaded.peekErrorUnchecked());
        error.isRunningKvp = mIsRunningKvp;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        mMonitor.onWarning.notify(error);
        return {};
    }
    SessionControlState state;
    state.encounteredCrcErr = journal.get(std::string(names::kEncounteredCrcErr));
    state.kppDownloadErrCount = journal.get(std::string(names::kKppDownloadErrCount));
    state.kvpRunningState = journal.get(std::string(names::kKvpRunningState));
    state.kpsDownloadErrCount = journal.get(std::string(names::kKpsDownloadErrCount));
    return state;
}

SessionControlUpdate UpdateController::updateSessionControlJournal(std::initializer_list<SessionControlPair> pairs) {
    const auto report = [&](DownloadError error) {
        error.isRunningKvp = mIsRunningKvp;
        error.isInPlaceUpdate = mIsInPlaceUpdate;
        mMonitor.onWarning.notify(error);
    };
    // A fresh object each time: the file may have been written by the update-method decision.
    MapJournal journal({MapJournalName::UMD, mParams.journalFolder});
    if (auto loaded = journal.load(); loaded.isError()) {
        report(loadFailure(loaded.peekErrorUnchecked()));
        return {false, false};
    }
    for (const SessionControlPair& pair : pairs) {
        if (pair.value) {
            journal.setLocked(pair.key, *pair.value);
        } else {
            journal.eraseLocked(pair.key);
        }
    }
    if (auto saved = journal.save(); saved.isError()) {
        report(saved.peekErrorUnchecked());
        return {true, false};
    }
    return {true, true};
}

std::unique_ptr<UpdateController> createUpdateController(const protocol::Params& params, protocol::Control& control,
                                                         protocol::Monitor& monitor) {
    return std::make_unique<UpdateController>(params, control, monitor);
}

Result<protocol::DownloadSuccess, DownloadError> runUpdateController(UpdateController& controller,
                                                                     const protocol::UrlInfo& urlInfo) {
    return controller.run(urlInfo);
}

void destroyUpdateController(std::unique_ptr<UpdateController>& controller) { controller.reset(); }

}  // namespace vel::services::downloader
