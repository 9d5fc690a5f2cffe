/*
 * Lets several jobs share one HTTP request: makeRequest keeps one group stream per worker and
 * hands each job a view that skips to the job's own ranges. Successive views advance the same
 * position in the group entry, so the next job goes on where the last one stopped consuming. The
 * views hold raw pointers into that entry, so a view must not be used once its worker has moved to
 * another group or been released.
 */
#include <vel/services/downloader/MergedHttpStream.h>

#include <vel/foundation/assert/Assert.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace vel::services::downloader {

namespace {

std::string toText(const PathOrBuffer& value) {
    if (const auto* path = std::get_if<std::string>(&value)) return *path;
    return toString(std::get<MemoryBufferId>(value));
}

std::vector<Range> sourceRanges(const DownloadJob& job) {
    std::vector<Range> ranges;
    ranges.reserve(job.spans.size());
    for (const Span& span : job.spans) ranges.push_back(span.src);
    return ranges;
}

}  // namespace

MergedHttpStream::MergedHttpStream(SourceIO* inner, int64_t* position, std::vector<Range>&& ranges)
    : mInner(inner), mPosition(position), mRanges(std::move(ranges)) {}

void MergedHttpStream::consume(int64_t bytes) {
    *mPosition += bytes;
    mInner->consume(bytes);
}

std::optional<BytesRef> MergedHttpStream::getFrontBuffer(size_t maxSize) {
    while (!mRanges.empty() && *mPosition >= mRanges.front().end) mRanges.erase(mRanges.begin());
    // The gap is dropped in whatever pieces the inner stream gives: at position 100 with a range
    // from 150, a piece of 30 bytes moves the position to 130 and the next round asks for 20. An
    // empty piece ends the call, and the position kept in the group lets a later call resume
    // there.
    while (!mRanges.empty() && mRanges.front().start > *mPosition) {
        const auto gap = static_cast<size_t>(mRanges.front().start - *mPosition);
        const std::optional<BytesRef> dropped = mInner->getFrontBuffer(gap);
        if (!dropped || dropped->empty()) return BytesRef{};
        consume(static_cast<int64_t>(dropped->size()));
    }
    return mInner->getFrontBuffer(maxSize);
}

MergedHttpStreamController::MergedHttpStreamController(std::string url) : mHttpSource(std::move(url)) {}

// Members are destroyed in reverse order of declaration, so without this clear mHttpSource would
// go first.
MergedHttpStreamController::~MergedHttpStreamController() { mGroupStreams.lock()->clear(); }

Result<std::unique_ptr<SourceIO>, DownloadError> MergedHttpStreamController::makeRequest(int workerIndex,
                                                                                         const DownloadJob& job) {
    if (!job.groupSourceRange) {
        VEL_ASSERT_UNCONDITIONAL(Error,
                                 "you must provide the group-source-range to use the merged http stream, {}, {}, {}",
                                 toText(job.source), toText(job.destination), toString(job.spans));
        return mHttpSource.makeRequest(workerIndex, job);
    }
    const Range groupRange = *job.groupSourceRange;
    const auto viewOf = [&job](GroupStream& group) {
        return std::unique_ptr<SourceIO>(
                std::make_unique<MergedHttpStream>(group.stream.get(), &group.position, sourceRanges(job)));
    };
    {
        // The lock covers just the lookup and is not held while the request below is opened. An
        // equal range reuses the stream in whatever state it is, so a fresh request for the same
        // range needs a release first.
        auto groups = mGroupStreams.lock();
        const auto found = groups->find(workerIndex);
        if (found != groups->end() && found->second.groupRange == groupRange) return makeOk(viewOf(found->second));
    }

    DownloadJob groupJob = job;
    groupJob.spans = {Span{groupRange, 0, 0, 0, 0}};
    groupJob.groupSourceRange.reset();
    auto made = mHttpSource.makeRequest(workerIndex, groupJob);
    if (made.isError()) return makeError(made.unwrapErrorUnchecked());

    auto groups = mGroupStreams.lock();
    groups->erase(workerIndex);
    GroupStream& group = (*groups)[workerIndex];
    group.stream = made.unwrapUnchecked();
    group.groupRange = groupRange;
    // The request covers the group range alone, so its first byte has this source offset, not 0.
    group.position = groupRange.start;
    return makeOk(viewOf(group));
}

void MergedHttpStreamController::release(int workerIndex) {
    auto groups = mGroupStreams.lock();
    const auto found = groups->find(workerIndex);
    if (found == groups->end()) return;
    groups->erase(found);
    mHttpSource.release(workerIndex);
}

}  // namespace vel::services::downloader
