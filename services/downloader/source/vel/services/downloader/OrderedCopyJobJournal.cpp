#include <vel/services/downloader/OrderedCopyJobJournal.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

namespace vel::services::downloader {

namespace {

constexpr const char* kReadOffset = "readOffset";
constexpr const char* kWriteOffset = "writeOffset";
constexpr const char* kProgress = "srcCpyProgress";

}  // namespace

OrderedCopyJobJournal::OrderedCopyJobJournal(int64_t progressMarker, MapJournal& journal)
    : mProgressMarker(progressMarker), mJournal(journal) {}

Result<void, DownloadError> OrderedCopyJobJournal::saveOffsets(int64_t readOffset, int64_t writeOffset) {
    VEL_LOG(DEBUG, "save progress {}, {}", readOffset, writeOffset);
    MapJournal& journal = mJournal.get();
    journal.update({{kReadOffset, readOffset}, {kWriteOffset, writeOffset}, {kProgress, mProgressMarker}});
    auto saved = journal.save();
    if (saved.isError()) {
        DownloadError error =
                makeDownloadError(DownloadErrorCode::JournalError,
                                  fmt::format("SourceCopyJobJournal failed to save progress to journal: {}",
                                              saved.peekErrorUnchecked().errorDetails));
        error.isRunningKvp = true;
        return makeError(std::move(error));
    }
    return makeOk();
}

Result<std::optional<OrderedCopyJobJournal::Offsets>, DownloadError> OrderedCopyJobJournal::takePausedOffsets() {
    const std::optional<Offsets> offsets = getPausedOffsets();
    if (!offsets) {
        return makeOk(std::optional<Offsets>());
    }
    const std::optional<int64_t> owner = mJournal.get().get(kProgress);
    clearPausedOffsets();
    if (!owner) {
        DownloadError error = makeDownloadError(
                DownloadErrorCode::None,
                fmt::format("encoding error: missing job id in paused progress entry when checking [{}]",
                            mProgressMarker));
        error.isRunningKvp = true;
        return makeError(std::move(error));
    }
    if (*owner != mProgressMarker) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "job id from previous paused offset doesn't match the provided id");
        return makeOk(std::optional<Offsets>());
    }
    VEL_LOG(DEBUG, "takePausedOffsets {}, {}", std::get<0>(*offsets), std::get<1>(*offsets));
    return makeOk(offsets);
}

std::optional<OrderedCopyJobJournal::Offsets> OrderedCopyJobJournal::getPausedOffsets() const {
    const MapJournal& journal = mJournal.get();
    const std::optional<int64_t> readOffset = journal.get(kReadOffset);
    const std::optional<int64_t> writeOffset = journal.get(kWriteOffset);
    if (!readOffset || !writeOffset) {
        return std::nullopt;
    }
    return Offsets{*readOffset, *writeOffset};
}

void OrderedCopyJobJournal::clearPausedOffsets() {
    mJournal.get().update({{kReadOffset, std::nullopt}, {kWriteOffset, std::nullopt}, {kProgress, std::nullopt}});
}

}  // namespace vel::services::downloader
