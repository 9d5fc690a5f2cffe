#pragma once

// Merged HTTP streams: the jobs that the download controller grouped read their spans out of one
// request per worker over the group's source range; the bytes between the jobs are read through
// and dropped. A worker's jobs of one group come in ascending source order, and a job of another
// group replaces the worker's request.

#include <vel/foundation/concurrency/LockedValue.h>
#include <vel/services/downloader/HttpSourceController.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vel::services::downloader {

// One job's view of its worker's group stream, limited to the job's source ranges. Used by the
// worker's thread; destroying it leaves the group stream open.
class MergedHttpStream : public SourceIO {
public:
    // Neither pointer is owned; both belong to the worker's group stream, which outlives the view.
    MergedHttpStream(SourceIO* inner, int64_t* position, std::vector<Range>&& ranges);

    // Moves the group position on.
    void consume(int64_t bytes) override;
    // Reads and drops the bytes before the job's next range first; an empty view while they
    // have not all come.
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override;
    void cancel() override { mInner->cancel(); }
    std::optional<DownloadError> getLastError() override { return mInner->getLastError(); }
    Result<void, DownloadError> seek(int64_t, int64_t) override { return makeOk(); }

private:
    SourceIO* mInner;
    int64_t* mPosition;          // absolute source offset of the next byte mInner delivers
    std::vector<Range> mRanges;  // passed ranges leave from the front
};

class MergedHttpStreamController : public SourceIOController {
public:
    explicit MergedHttpStreamController(std::string url);
    // The group streams go before the embedded controller, whose clients they use.
    ~MergedHttpStreamController() override;
    MergedHttpStreamController(const MergedHttpStreamController&) = delete;
    MergedHttpStreamController& operator=(const MergedHttpStreamController&) = delete;

    // A view of the worker's group stream, opened (or replaced) for the job's group range. A job
    // without a group range is reported and served by a request of its own.
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int workerIndex, const DownloadJob& job) override;
    // Ends the worker's group stream and releases the worker in the embedded controller; a worker
    // without a group stream is left alone.
    void release(int workerIndex) override;
    void setMaxSourceRateBps(int64_t bytesPerSecond) override { mHttpSource.setMaxSourceRateBps(bytesPerSecond); }

private:
    struct GroupStream {
        std::unique_ptr<SourceIO> stream;  // over groupRange
        Range groupRange;
        int64_t position = 0;  // absolute source offset of the next byte stream delivers
    };

    // Held while release calls into the embedded controller: before the throttler's mutex and
    // the clients' mutex. The map's nodes keep their addresses, which the views point to.
    foundation::LockedValue<std::unordered_map<int32_t, GroupStream>> mGroupStreams;
    HttpSourceController mHttpSource;
};

}  // namespace vel::services::downloader
