#pragma once

// What the worker tests share: a recorder of a download's callbacks, workers run to their end,
// and sources and sinks over plain memory.

#include <vel/services/downloader/DownloadWorker.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vel::services::downloader::test {

// The callbacks of a set of workers, kept for the test; they run on the worker threads.
class Recorder {
public:
    std::function<bool(const IndexedError&)> answer = [](const IndexedError&) { return true; };
    // Runs on the worker thread with every progress, before it is recorded.
    std::function<void(const DownloadProgress&)> onProgress;

    DownloadWorker::Callbacks callbacks() {
        return {[this](DownloadProgress p) {
                    if (onProgress) onProgress(p);
                    std::lock_guard lock(mMutex);
                    mProgress.push_back(p);
                },
                [this] {
                    std::lock_guard lock(mMutex);
                    ++mFinished;
                    mChanged.notify_all();
                },
                [this](IndexedError e) {
                    const bool go = answer(e);
                    std::lock_guard lock(mMutex);
                    mErrors.push_back(std::move(e));
                    mChanged.notify_all();
                    return go;
                }};
    }

    bool waitFinished(int n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, Quarn::Test::kEventWait, [&] { return mFinished >= n; });
    }
    bool waitErrors(size_t n) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, Quarn::Test::kEventWait, [&] { return mErrors.size() >= n; });
    }
    std::vector<DownloadProgress> progress() {
        std::lock_guard lock(mMutex);
        return mProgress;
    }
    std::vector<IndexedError> errors() {
        std::lock_guard lock(mMutex);
        return mErrors;
    }
    int finished() {
        std::lock_guard lock(mMutex);
        return mFinished;
    }
    // The last progress of each finished job.
    std::map<int64_t, DownloadProgress> finals() {
        std::map<int64_t, DownloadProgress> out;
        for (const auto& p : progress())
            if (p.jobFinished) out[p.jobIndex] = p;
        return out;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<DownloadProgress> mProgress;
    std::vector<IndexedError> mErrors;
    int mFinished = 0;
};

// n workers over one queue, run until every one has ended, then destroyed.
inline void runToEnd(int n, SourceIOController& source, SinkIOController& sink, JobQueue& queue,
                     const std::string& journalFolder, Recorder& recorder) {
    std::vector<std::unique_ptr<DownloadWorker>> workers;
    for (int i = 0; i < n; ++i) {
        workers.push_back(std::make_unique<DownloadWorker>(
                i, DownloadWorker::Params{source, sink, queue, recorder.callbacks(), journalFolder}));
    }
    for (auto& worker : workers) worker->run();
    EXPECT_TRUE(recorder.waitFinished(n));
}

// Sinks that write into strings, one per destination path.
class StringSinkController : public SinkIOController {
public:
    class Sink : public SinkIO {
    public:
        explicit Sink(std::string& out) : mOut(out) {}
        bool seek(int64_t at) override {
            if (at < 0) return false;
            mAt = static_cast<size_t>(at);
            return true;
        }
        Result<void, DownloadError> write(const uint8_t* data, size_t size) override {
            if (mOut.size() < mAt + size) mOut.resize(mAt + size);
            std::memcpy(mOut.data() + mAt, data, size);
            mAt += size;
            return makeOk();
        }

    private:
        std::string& mOut;
        size_t mAt = 0;
    };

    Result<std::unique_ptr<SinkIO>, DownloadError> createSink(const PathOrBuffer& destination) override {
        std::lock_guard lock(mMutex);
        return makeOk(std::unique_ptr<SinkIO>(std::make_unique<Sink>(mFiles[std::get<std::string>(destination)])));
    }
    std::string file(const std::string& name) {
        std::lock_guard lock(mMutex);
        return mFiles[name];
    }

private:
    std::mutex mMutex;
    std::map<std::string, std::string> mFiles;
};

// Hands out the sources a factory makes.
class FactorySourceController : public SourceIOController {
public:
    using Factory = std::function<std::unique_ptr<SourceIO>(int worker, const DownloadJob& job)>;
    explicit FactorySourceController(Factory factory) : mFactory(std::move(factory)) {}
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int worker, const DownloadJob& job) override {
        return makeOk(mFactory(worker, job));
    }
    void release(int) override {}
    void setMaxSourceRateBps(int64_t) override {}

private:
    Factory mFactory;
};

// Serves a string, at most chunk bytes per answer; an optional limit makes it say "nothing more"
// (or, with limitError, fail) there.
class StringSource : public SourceIO {
public:
    StringSource(const std::string& data, size_t chunk) : mData(data), mChunk(chunk) {}
    std::optional<size_t> endAt;
    std::function<void(int64_t at)> onRead;  // before each answer, with the position

    void consume(int64_t n) override { mAt += static_cast<size_t>(n); }
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        if (onRead) onRead(static_cast<int64_t>(mAt));
        const size_t end = endAt ? *endAt : mData.size();
        if (mAt >= end) return std::nullopt;
        const size_t n = std::min({maxSize, mChunk, end - mAt});
        return BytesRef(reinterpret_cast<const uint8_t*>(mData.data()) + mAt, n);
    }
    void cancel() override {}
    std::optional<DownloadError> getLastError() override { return std::nullopt; }
    Result<void, DownloadError> seek(int64_t at, int64_t) override {
        mAt = static_cast<size_t>(at);
        return makeOk();
    }

private:
    const std::string& mData;
    size_t mChunk;
    size_t mAt = 0;
};

inline DownloadJob plainJob(const std::string& name, int64_t size, bool finishesFile = true) {
    DownloadJob job;
    job.spans = {Span{{0, size}, 0, 0, 1, 0}};
    job.source = name;
    job.journalKey = name;
    job.finishesFile = finishesFile;
    job.destination = std::string();
    return job;
}

}  // namespace vel::services::downloader::test
