#pragma once

// The job journal of the ordered copy of an in-place update: the paused read and write offsets
// of the one copy in progress, kept in a map journal and tagged with the job's progress marker.

#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

namespace vel::services::downloader {

class MapJournal;

// A copyable handle; the map journal belongs to one worker, so no lock is taken.
class OrderedCopyJobJournal {
public:
    using Offsets = std::tuple<int64_t, int64_t>;  // read offset, write offset

    OrderedCopyJobJournal(int64_t progressMarker, MapJournal& journal);

    // Sets "readOffset", "writeOffset" and "srcCpyProgress" and rewrites the map journal.
    Result<void, DownloadError> saveOffsets(int64_t readOffset, int64_t writeOffset);
    // The paused offsets when this job owns them. Once both offsets are there, the three keys
    // leave the map in memory whatever the answer; the next save writes the map without them.
    Result<std::optional<Offsets>, DownloadError> takePausedOffsets();
    // Both offsets when present, whoever owns them; changes nothing.
    std::optional<Offsets> getPausedOffsets() const;
    void clearPausedOffsets();

private:
    int64_t mProgressMarker;
    std::reference_wrapper<MapJournal> mJournal;
};

}  // namespace vel::services::downloader
