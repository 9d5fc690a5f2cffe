#pragma once

// One thread of a download: takes jobs from the shared queue, copies each job's source spans into
// its sink (inflating raw deflate on the way), keeps the running CRC-32 and the job's journal, and
// reports progress and failures to the controller.

#include <vel/foundation/event/Event.h>
#include <vel/foundation/memory/MemBuffer.h>
#include <vel/foundation/result/Result.h>
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/JobQueue.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/OrderedCopyJobJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/StreamInterfaces.h>

#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vel::archive {
class ResumableInflater;
}

namespace vel::services::downloader {

// Whether the job's path (its destination, else its source) contains text; a memory buffer never
// does. An empty text is in every path.
bool shouldIgnoreFile(const DownloadJob& job, const std::string& text);

class DownloadWorker {
public:
    struct Callbacks {
        std::function<void(DownloadProgress)> onProgress;
        std::function<void()> onFinished;
        // true: drop the job and go on; false: stop this worker.
        std::function<bool(IndexedError)> onError;
    };

    // The controllers and the queue are borrowed and outlive the worker.
    struct Params {
        SourceIOController& sourceController;
        SinkIOController& sinkController;
        JobQueue& jobQueue;
        Callbacks callbacks;
        std::string journalFolder;
    };

    enum class StartNextJobResult : int32_t { Started = 0, SkipJob = 1, StopWorker = 2 };

    // The job in progress. Worker thread only.
    class CurrentWork {
    public:
        // A job's journal (and, compressed, its inflater's state) is saved at every such stretch of
        // its source: a crash costs at most this much of each job in progress.
        static constexpr int64_t kJournalInterval = 4194304;

        using JournalParams = std::variant<StandardJobJournal::Params, OrderedCopyJobJournal>;

        // outputBuffer: the worker's inflate buffer, null before its first compressed job.
        CurrentWork(std::unique_ptr<SourceIO> source, std::unique_ptr<SinkIO> sink, foundation::MemBuffer* outputBuffer,
                    int64_t jobIndex, DownloadJob job, const JournalParams& journal);
        ~CurrentWork();
        CurrentWork(const CurrentWork&) = delete;
        CurrentWork& operator=(const CurrentWork&) = delete;

        Result<void, DownloadError> start();
        Result<void, DownloadError> seekToCurrentSpan();
        Result<void, DownloadError> restoreFromJournal();
        Result<DownloadProgress, IndexedError> copyNextChunk();
        // Not final: only once kJournalInterval source bytes were read since the last save. Final:
        // whenever anything was written since.
        Result<void, DownloadError> saveProgress(bool final);

        int64_t jobIndex() const { return mJobIndex; }
        // Any thread: wakes a blocked read of the source.
        void cancel() { mSource->cancel(); }

    private:
        IndexedError indexed(DownloadError error) const;
        DownloadError decompressionError(int32_t status) const;
        DownloadError beyondDeclaredSize() const;

        DownloadJob mJob;
        std::variant<std::monostate, StandardJobJournal, OrderedCopyJobJournal> mJournal;
        std::unique_ptr<SourceIO> mSource;
        std::unique_ptr<SinkIO> mSink;
        std::unique_ptr<archive::ResumableInflater> mInflater;  // compressed jobs only
        foundation::MemBuffer* mOutputBuffer;
        int64_t mSpanIndex = 0;
        int64_t mJobIndex;
        int64_t mWriteOffset = 0;
        int64_t mSourceOffset = 0;
        int64_t mLastSavedWriteOffset = 0;
        int64_t mReadSinceSave = 0;  // source bytes consumed since the last save
        int mQuietEnds = 0;          // answers in a row with neither data nor an error
        uint32_t mCrc = 0;
        int32_t mDiskNum = 0;
        bool mCrcEnabled = true;
    };

    DownloadWorker(int workerIndex, Params params);
    // Stops the thread (a running job saves its progress first), then releases the worker's
    // share of the source controller.
    ~DownloadWorker();
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    // Starts the thread "DownloadWorker". A thread that cannot start is reported to the error
    // callback and the finished callback runs at once.
    void run();

private:
    void threadBody();
    void loop();
    StartNextJobResult startNextJob(int64_t jobIndex, const DownloadJob& job);
    void processCurrentWork();
    StartNextJobResult judge(DownloadError error, int64_t jobIndex);
    // Under mWorkMutex, so the destructor never sees a half-replaced work.
    void replaceCurrentWork(std::unique_ptr<CurrentWork> work);

    // Written on the worker thread under mWorkMutex; read there without it, and by the destructor
    // under it.
    std::unique_ptr<CurrentWork> mCurrentWork;
    std::mutex mWorkMutex;
    std::optional<MapJournal> mMapJournal;  // worker thread only
    std::optional<uint32_t> mMapJournalId;
    foundation::Event<DownloadProgress> mProgressEvent;
    foundation::Event<> mFinishedEvent;
    CanContinueOnError mOnError;
    int mWorkerIndex;
    std::string mJournalFolder;
    SourceIOController* mSourceController;
    SinkIOController* mSinkController;
    JobQueue* mJobQueue;
    JobBatch mBatch;                                        // worker thread only
    std::unique_ptr<foundation::MemBuffer> mInflateBuffer;  // worker thread only
    Quarn::Thread::Thread mThread;
    std::atomic<bool> mRunning{false};
};

}  // namespace vel::services::downloader
