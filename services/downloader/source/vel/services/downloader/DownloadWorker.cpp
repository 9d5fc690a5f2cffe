/*
 * Runs a download thread from start to stop: threadBody() calls loop() until mRunning goes false,
 * loop() takes jobs from the shared queue, and startNextJob() turns a job into a CurrentWork that
 * processCurrentWork() drives chunk by chunk. A chunk goes from the source's front buffer, through
 * the inflater if the job is compressed, into the CRC and the sink, and then its offsets may go to
 * the journal. start() has to run before copyNextChunk(), because it positions source and sink.
 * Failures go to mOnError, whose answer decides between dropping the job and stopping the worker.
 * The destructor shares mRunning and mWorkMutex with the thread so that it can stop a blocked
 * read.
 */
#include <vel/services/downloader/DownloadWorker.h>

#include <vel/archive/ResumableInflater.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/component/NamedQuarnThread.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/utilities/StringUtils.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vel::services::downloader {

namespace {

using archive::ResumableInflater;

// 256 KiB. Input that inflates to more than the buffer holds takes several rounds of the inner
// loop in copyNextChunk().
constexpr size_t kInflateBufferSize = 262144;
constexpr int32_t kSyncFlush = 2;  // zlib's Z_SYNC_FLUSH
// Answers without data and without an error in a row before a job is given up: more than the
// retries an HTTP stream starts silently.
constexpr int kQuietEndsAllowed = 8;
constexpr const char* kEmptyJournal =
        "Empty journal for CurrentWork, this should not happen, the journal should have been set in the constructor";

// Reached when mJournal still holds std::monostate, so neither journal type matched.
DownloadError emptyJournalError() {
    VEL_ASSERT_UNCONDITIONAL(Fatal, kEmptyJournal);
    return makeDownloadError(DownloadErrorCode::None, kEmptyJournal);
}

}  // namespace

bool shouldIgnoreFile(const DownloadJob& job, const std::string& text) {
    const auto* path = std::get_if<std::string>(&sinkDestination(job));
    if (path == nullptr) {
        return false;
    }
    if (foundation::contains(*path, text)) {
        VEL_LOG(DEBUG, "ignoring file {}", *path);
        return true;
    }
    return false;
}

// --- CurrentWork ---

DownloadWorker::CurrentWork::CurrentWork(std::unique_ptr<SourceIO> source, std::unique_ptr<SinkIO> sink,
                                         foundation::MemBuffer* outputBuffer, int64_t jobIndex, DownloadJob job,
                                         const JournalParams& journal)
    : mJob(std::move(job)),
      mSource(std::move(source)),
      mSink(std::move(sink)),
      mOutputBuffer(outputBuffer),
      mJobIndex(jobIndex) {
    // Parameters are turned into a standard journal here, while an ordered-copy journal arrives
    // ready-made and is copied out of the const variant.
    if (const auto* standard = std::get_if<StandardJobJournal::Params>(&journal)) {
        mJournal.emplace<StandardJobJournal>(*standard);
    } else {
        mJournal.emplace<OrderedCopyJobJournal>(std::get<OrderedCopyJobJournal>(journal));
    }
    // Plain jobs keep a null inflater, and that null is what the standard journal receives on save
    // and restore.
    if (mJob.isCompressed) {
        mInflater = std::make_unique<ResumableInflater>();
    }
}

DownloadWorker::CurrentWork::~CurrentWork() = default;

IndexedError DownloadWorker::CurrentWork::indexed(DownloadError error) const {
    return IndexedError{std::move(error), mJobIndex, 0};
}

// Moves source and sink to the span at mSpanIndex and reloads the per-span state. The CRC restarts
// from the span's own seed; it does not carry on from the span before.
Result<void, DownloadError> DownloadWorker::CurrentWork::seekToCurrentSpan() {
    const Span& span = mJob.spans[static_cast<size_t>(mSpanIndex)];
    mSourceOffset = span.src.start;
    // The offset within the destination matters to the source only when the destination is a
    // memory buffer; for a file it is told 0.
    const int64_t bufferOffset = std::holds_alternative<MemoryBufferId>(mJob.destination) ? span.dest_offset : 0;
    if (auto sought = mSource->seek(span.src.start, bufferOffset); sought.isError()) {
        return sought;
    }
    if (!mSink->seek(span.dest_offset)) {
        return makeError(makeDownloadError(DownloadErrorCode::OutOfBounds, "Failed to seek sink"));
    }
    mWriteOffset = span.dest_offset;
    mCrc = span.crcSeed;
    // An expected CRC of 0 switches the calculation off for this span, and mCrc then stays at the
    // seed.
    mCrcEnabled = span.entryCrc32 != 0;
    mDiskNum = span.diskNum;
    return makeOk();
}

Result<void, DownloadError> DownloadWorker::CurrentWork::start() {
    auto sought = seekToCurrentSpan();
    if (sought.isOk()) {
        // Counting the start position as saved makes a final save a no-op until something is
        // written, so a job that fails before its first write leaves its journal as it was.
        mLastSavedWriteOffset = mWriteOffset;
    }
    return sought;
}

Result<void, DownloadError> DownloadWorker::CurrentWork::restoreFromJournal() {
    // Only the inflater's state is brought back here. The offsets stay as start() set them from
    // the job's span.
    if (auto* standard = std::get_if<StandardJobJournal>(&mJournal)) {
        return standard->restoreStateFromJournal(mInflater.get());
    }
    if (auto* ordered = std::get_if<OrderedCopyJobJournal>(&mJournal)) {
        // The planner already built the job from the offsets; only a failure matters here.
        auto taken = ordered->takePausedOffsets();
        if (taken.isError()) {
            return makeError(taken.unwrapErrorUnchecked());
        }
        return makeOk();
    }
    return makeError(emptyJournalError());
}

// For compressed jobs only, since it reads the inflater's message. The "current" offset in the
// text is where the failing chunk began, because mSourceOffset moves on only after a whole chunk
// has been handled.
DownloadError DownloadWorker::CurrentWork::decompressionError(int32_t status) const {
    const Span& span = mJob.spans[static_cast<size_t>(mSpanIndex)];
    const std::string source = std::holds_alternative<std::string>(mJob.source)
                                       ? std::get<std::string>(mJob.source)
                                       : toString(std::get<MemoryBufferId>(mJob.source));
    DownloadError error = makeDownloadError(
            DownloadErrorCode::Decompression,
            fmt::format("Decompression Error code=[{}], [{}]", status, mInflater->message()),
            fmt::format("File: [{}], jobIndex: [{}], sourceOffsets: [start: {}, end: {}, current: {}]", source,
                        mJobIndex, span.src.start, span.src.end, mSourceOffset),
            status);
    return error;
}

DownloadError DownloadWorker::CurrentWork::beyondDeclaredSize() const {
    const std::string source = std::holds_alternative<std::string>(mJob.source)
                                       ? std::get<std::string>(mJob.source)
                                       : toString(std::get<MemoryBufferId>(mJob.source));
    return makeDownloadError(
            DownloadErrorCode::DataExpectation,
            fmt::format("The data of [{}] goes on past its declared size of {} bytes", source, mJob.declaredSize),
            fmt::format("File: [{}], jobIndex: [{}], written: [{}], sourceOffset: [{}]", source, mJobIndex,
                        mWriteOffset, mSourceOffset));
}

// Does one step and returns, so that the caller can check for a stop between steps. The byte count
// in the progress is source bytes consumed, not bytes written, and it is 0 for a step that got no
// data.
Result<DownloadProgress, IndexedError> DownloadWorker::CurrentWork::copyNextChunk() {
    // Counts the spans after the current one: with 3 spans and mSpanIndex 0 it is 3 - 1 - 0 = 2.
    auto remaining = static_cast<int64_t>(mJob.spans.size()) - 1 - mSpanIndex;
    int64_t end = mJob.spans[static_cast<size_t>(mSpanIndex)].src.end;
    if (mSourceOffset >= end && remaining > 0) {
        ++mSpanIndex;
        if (auto sought = seekToCurrentSpan(); sought.isError()) {
            return makeError(indexed(sought.unwrapErrorUnchecked()));
        }
        --remaining;
        end = mJob.spans[static_cast<size_t>(mSpanIndex)].src.end;
    }
    // A last span with nothing left to read, such as one whose start equals its end, finishes the
    // job here without asking the source.
    if (remaining == 0 && mSourceOffset >= end) {
        return makeOk(DownloadProgress{mJobIndex, 0, mCrc, true});
    }

    // Never past the next journal point, so that the saves fall on whole intervals of the source.
    const int64_t untilSave = kJournalInterval - mReadSinceSave;
    // With 4000000 bytes read since the last save, 194304 are left to the next one; if the span
    // still has 1000000, wanted is 194304. The other branch keeps the request from becoming zero
    // or negative.
    const int64_t wanted = untilSave > 0 ? std::min(end - mSourceOffset, untilSave) : end - mSourceOffset;
    const auto front = mSource->getFrontBuffer(static_cast<size_t>(wanted));
    if (!front || front->empty()) {
        if (auto error = mSource->getLastError()) {
            // What was written before the failure is journalled first, so that a resume can start
            // from it. If that save fails too, its error is reported instead of the source's.
            if (auto saved = saveProgress(true); saved.isError()) {
                return makeError(indexed(saved.unwrapErrorUnchecked()));
            }
            return makeError(indexed(std::move(*error)));
        }
        // No answer and no error: an HTTP stream says so when it has just started a retry, so it
        // is asked again. A source that keeps saying it before a bounded span's end would be
        // asked for ever; what was written is kept for a resume.
        if (!front && end != Range::kUnlimited && ++mQuietEnds < kQuietEndsAllowed) {
            // The first seven quiet answers in a row leave here as empty progress, which lets the
            // caller look at mRunning between attempts. The eighth goes on to the error below.
            return makeOk(DownloadProgress{mJobIndex, 0, mCrc, false});
        }
        if (!front && end != Range::kUnlimited) {
            if (auto saved = saveProgress(true); saved.isError()) {
                return makeError(indexed(saved.unwrapErrorUnchecked()));
            }
            return makeError(indexed(
                    makeDownloadError(DownloadErrorCode::DataExpectation,
                                      fmt::format("The source ended at offset=[{}] before the end of its span=[{}]",
                                                  mSourceOffset, end))));
        }
        // A span without a known end is finished by an answer with neither data nor error. An
        // empty buffer, as opposed to no buffer, just leads to another call.
        return makeOk(DownloadProgress{mJobIndex, 0, mCrc, !front && end == Range::kUnlimited});
    }

    mQuietEnds = 0;
    const size_t n = front->size();
    const auto consumed = static_cast<int64_t>(n);
    if (mJob.isCompressed) {
        mInflater->start(front->data(), n);
    }
    // A plain job passes through once with the source's own bytes. A compressed job repeats until
    // the inflater has given out everything this input yields.
    while (true) {
        const uint8_t* chunk = front->data();
        size_t chunkSize = n;
        bool last = true;
        if (mJob.isCompressed) {
            const size_t room = mOutputBuffer->reservedSize();
            const auto result = mInflater->decompress(mOutputBuffer->data(), room, kSyncFlush);
            if (ResumableInflater::isError(result)) {
                return makeError(indexed(decompressionError(result.status)));
            }
            mOutputBuffer->setReadableSize(static_cast<size_t>(result.produced));
            // A completely filled buffer may mean that more output is waiting, so asking for input
            // is not enough to stop. Input that inflates to 300000 bytes with room for 262144
            // gives 262144, then 37856, and the second round ends the loop.
            last = (ResumableInflater::needsInput(result) && result.produced < room) ||
                   ResumableInflater::isFinished(result);
            // The step counts as unfinished even when this was the last input of the job; the next
            // call finds mSourceOffset at the span's end and finishes it.
            if (result.produced == 0) {
                mSource->consume(consumed);
                mSourceOffset += consumed;
                mReadSinceSave += consumed;
                // Nothing written, but the input is the inflater's now: its state may be due.
                if (auto saved = saveProgress(false); saved.isError()) {
                    return makeError(indexed(saved.unwrapErrorUnchecked()));
                }
                return makeOk(DownloadProgress{mJobIndex, consumed, mCrc, false});
            }
            chunk = mOutputBuffer->data();
            chunkSize = static_cast<size_t>(result.produced);
        }
        // Checked before the write, so nothing past the declared size reaches the sink. With 1000
        // declared and 900 written, a piece of 100 passes and one of 101 is refused. A negative
        // declaredSize means no limit.
        if (mJob.declaredSize >= 0 && static_cast<int64_t>(chunkSize) > mJob.declaredSize - mWriteOffset) {
            mSource->consume(consumed);
            return makeError(indexed(beyondDeclaredSize()));
        }
        if (mCrcEnabled) {
            // Taken over the bytes as they are written, which for a compressed job means after
            // inflating.
            mCrc = foundation::crc32(mCrc, chunk, chunkSize);
        }
        if (auto written = mSink->write(chunk, chunkSize); written.isError()) {
            // There is no save on this way out: mWriteOffset may already count earlier pieces of
            // this chunk while mSourceOffset does not, and the journal needs the two to belong
            // together.
            mSource->consume(consumed);
            return makeError(indexed(written.unwrapErrorUnchecked()));
        }
        mWriteOffset += static_cast<int64_t>(chunkSize);
        if (last) {
            break;
        }
    }

    // The source may drop the chunk only now, because the loop above was still reading from front.
    mSource->consume(consumed);
    mSourceOffset += consumed;
    mReadSinceSave += consumed;
    const bool finished = remaining == 0 && mSourceOffset >= end;
    // A job that completes its file skips the last save. The final step of other jobs saves
    // without waiting for the interval.
    if (!(finished && mJob.finishesFile)) {
        if (auto saved = saveProgress(finished); saved.isError()) {
            return makeError(indexed(saved.unwrapErrorUnchecked()));
        }
    }
    return makeOk(DownloadProgress{mJobIndex, consumed, mCrc, finished});
}

Result<void, DownloadError> DownloadWorker::CurrentWork::saveProgress(bool final) {
    if (!final) {
        if (mReadSinceSave < kJournalInterval) {
            return makeOk();
        }
    } else if (mWriteOffset == mLastSavedWriteOffset) {
        return makeOk();
    }
    // Both marks move before the journal is written, so a failed save is not repeated by the next
    // call unless there is new progress.
    mLastSavedWriteOffset = mWriteOffset;
    mReadSinceSave = 0;
    if (auto* standard = std::get_if<StandardJobJournal>(&mJournal)) {
        // The standard journal keeps the CRC, the disk number and the inflater's state as well;
        // the ordered one below gets the two offsets alone.
        return standard->save(mSourceOffset, mWriteOffset, mCrc, mDiskNum, mInflater.get());
    }
    if (auto* ordered = std::get_if<OrderedCopyJobJournal>(&mJournal)) {
        return ordered->saveOffsets(mSourceOffset, mWriteOffset);
    }
    return makeError(emptyJournalError());
}

// --- DownloadWorker ---

DownloadWorker::DownloadWorker(int workerIndex, Params params)
    : mOnError(std::move(params.callbacks.onError)),
      mWorkerIndex(workerIndex),
      mJournalFolder(std::move(params.journalFolder)),
      mSourceController(&params.sourceController),
      mSinkController(&params.sinkController),
      mJobQueue(&params.jobQueue) {
    // Progress and finish return nothing and go out as events, while mOnError is kept as a
    // function because its answer steers the worker.
    mProgressEvent.addListener({std::move(params.callbacks.onProgress), foundation::Event<DownloadProgress>::nextId(),
                                foundation::SourceLocation{"", "DownloadWorker", 270}});
    mFinishedEvent.addListener({std::move(params.callbacks.onFinished), foundation::Event<>::nextId(),
                                foundation::SourceLocation{"", "DownloadWorker", 271}});
    mBatch.workerIndex = workerIndex;
}

DownloadWorker::~DownloadWorker() {
    // Cleared before cancel(), so that a thread woken from its read finds the flag down at its
    // next check and does not go on to another chunk.
    mRunning.exchange(false);
    {
        // Keeps the worker thread from replacing and destroying the work while cancel() runs on
        // it.
        std::lock_guard lock(mWorkMutex);
        if (mCurrentWork) {
            mCurrentWork->cancel();
        }
    }
    // The thread library waits on an empty thread object for someone to begin one: a worker that
    // never ran (or could not start) has nothing to wait for.
    if (mThread.GetDynamicData() != nullptr) {
        // The thread must have ended before the teardown below, since it uses the work, the map
        // journal and the source controller.
        mThread.WaitForEnd();
    }
    mSourceController->release(mWorkerIndex);
    // The work (and its journal, which may name the map journal) goes before the map journal.
    mCurrentWork.reset();
    mMapJournal.reset();
}

void DownloadWorker::run() {
    // Raised before the thread exists, because threadBody() leaves at once if it reads false.
    mRunning.exchange(true);
    auto started = makeNamedQuarnThread(
            "DownloadWorker", [this] { threadBody(); }, Quarn::Thread::ThreadParameters{});
    if (started.isError()) {
        // Nothing will run: the controller must neither wait for this worker nor miss why.
        mRunning.exchange(false);
        // Index -1 says that no job is involved. The callback's answer is ignored, as there is no
        // thread that could go on.
        mOnError(IndexedError{makeDownloadError(DownloadErrorCode::None, started.unwrapErrorUnchecked()), -1, 0});
        mFinishedEvent.notify();
        return;
    }
    mThread = started.unwrapUnchecked();
}

void DownloadWorker::threadBody() {
    while (mRunning.load()) {
        loop();
    }
    // Runs on the worker thread as its last act, whether the queue ran dry, an error stopped the
    // worker or the destructor did.
    mFinishedEvent.notify();
}

void DownloadWorker::replaceCurrentWork(std::unique_ptr<CurrentWork> work) {
    std::unique_ptr<CurrentWork> old;
    {
        std::lock_guard lock(mWorkMutex);
        old = std::move(mCurrentWork);
        mCurrentWork = std::move(work);
    }
    // Destroyed outside the lock: closing a source may take a while.
}

// Handles at most one started job per call, but passes over as many skipped jobs as it meets on
// the way.
void DownloadWorker::loop() {
    if (mCurrentWork) {
        processCurrentWork();
        return;
    }
    while (true) {
        if (!mRunning.load()) {
            return;
        }
        mJobQueue->takeJobs(mBatch);
        auto next = mJobQueue->nextJob(mBatch);
        if (!next) {
            // Without a next job the worker ends for good; it does not wait for the queue to fill
            // again.
            mRunning.exchange(false);
            return;
        }
        switch (startNextJob(next->jobIndex, next->job)) {
        case StartNextJobResult::Started:
            if (mCurrentWork) {
                processCurrentWork();
                return;
            }
            continue;
        // A job can also fail after its work was installed, in start() or restoreFromJournal().
        // Dropping the work here destroys its source and sink before another job is taken.
        case StartNextJobResult::SkipJob: replaceCurrentWork(nullptr); continue;
        case StartNextJobResult::StopWorker: mRunning.exchange(false); return;
        default:
            VEL_ASSERT_UNCONDITIONAL(Fatal, "Unhandled StartNextJobResult");
            mRunning.exchange(false);
            return;
        }
    }
}

DownloadWorker::StartNextJobResult DownloadWorker::judge(DownloadError error, int64_t jobIndex) {
    return mOnError(IndexedError{std::move(error), jobIndex, 0}) ? StartNextJobResult::SkipJob
                                                                 : StartNextJobResult::StopWorker;
}

// Source, sink and journal are obtained first, so a failure in any of them returns before
// mCurrentWork is touched. Each failure goes through judge(), which lets the controller choose
// between skipping and stopping.
DownloadWorker::StartNextJobResult DownloadWorker::startNextJob(int64_t jobIndex, const DownloadJob& job) {
    if (job.spans.empty()) {
        // Every step below starts at span 0; a job without one has nothing to copy.
        return judge(makeDownloadError(DownloadErrorCode::OutOfBounds, "The job has no span to copy"), jobIndex);
    }
    auto source = mSourceController->makeRequest(mWorkerIndex, job);
    if (source.isError()) {
        return judge(source.unwrapErrorUnchecked(), jobIndex);
    }
    auto sink = mSinkController->createSink(sinkDestination(job));
    if (sink.isError()) {
        return judge(sink.unwrapErrorUnchecked(), jobIndex);
    }

    if (job.isCompressed) {
        VEL_ASSERT(Fatal, !job.isCompressed || (job.spans.size() == 1),
                   "A decompressed file cannot be read split into parts");
        // Made for the first compressed job and reused by later ones; a worker that meets only
        // plain jobs never allocates it.
        if (!mInflateBuffer) {
            mInflateBuffer = std::make_unique<foundation::MemBuffer>(kInflateBufferSize);
        }
    }

    std::optional<CurrentWork::JournalParams> journal;
    if (const auto* name = std::get_if<std::string>(&job.journalKey)) {
        journal.emplace(StandardJobJournal::Params{mJournalFolder, *name, job.isCompressed});
    } else {
        const auto& key = std::get<MapJournalKey>(job.journalKey);
        // Jobs in a row with the same id share one loaded map journal. Replacing it is possible
        // because loop() has already dropped the previous work, whose journal may refer to the old
        // one.
        if (!mMapJournal || mMapJournalId != key.mapJournalId) {
            mMapJournal.reset();
            mMapJournal.emplace(MapJournal::Params{static_cast<MapJournalName>(key.mapJournalId), mJournalFolder});
            mMapJournalId = key.mapJournalId;
            // A failed load keeps the journal: the next job with this id uses it unloaded.
            if (auto loaded = mMapJournal->load(); loaded.isError()) {
                return judge(makeDownloadError(DownloadErrorCode::FileError, loaded.unwrapErrorUnchecked()), jobIndex);
            }
        }
        journal.emplace(OrderedCopyJobJournal(key.progressMarker, *mMapJournal));
    }

    // The work receives its own copy of the job, so it does not depend on the caller's object.
    replaceCurrentWork(std::make_unique<CurrentWork>(source.unwrapUnchecked(), sink.unwrapUnchecked(),
                                                     mInflateBuffer.get(), jobIndex, job, *journal));
    if (auto started = mCurrentWork->start(); started.isError()) {
        return judge(started.unwrapErrorUnchecked(), jobIndex);
    }
    if (auto restored = mCurrentWork->restoreFromJournal(); restored.isError()) {
        return judge(restored.unwrapErrorUnchecked(), jobIndex);
    }
    return StartNextJobResult::Started;
}

void DownloadWorker::processCurrentWork() {
    while (true) {
        if (!mRunning.load()) {
            // A stop from outside still journals the progress. A failure is reported, but the
            // answer is ignored because the worker is ending anyway.
            if (auto saved = mCurrentWork->saveProgress(true); saved.isError()) {
                (void)mOnError(IndexedError{saved.unwrapErrorUnchecked(), mCurrentWork->jobIndex(), 0});
            }
            return;
        }
        auto step = mCurrentWork->copyNextChunk();
        if (step.isError()) {
            if (mOnError(step.unwrapErrorUnchecked())) {
                replaceCurrentWork(nullptr);
            } else {
                // The failed work stays in mCurrentWork and is destroyed with the worker.
                mRunning.exchange(false);
            }
            return;
        }
        const DownloadProgress progress = step.unwrapUnchecked();
        mProgressEvent.notify(progress);
        if (progress.jobFinished) {
            replaceCurrentWork(nullptr);
            return;
        }
    }
}

}  // namespace vel::services::downloader
