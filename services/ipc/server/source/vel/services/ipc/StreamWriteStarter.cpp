/*
 * Spreads the startWrite calls of one delivery over the caller and a few helper threads. startAll
 * publishes a Job under mMutex, caller and helpers claim chunks from its atomic counter in work,
 * and the caller then withdraws the job and waits for helpers still inside. mJob holds a single
 * job, so calls to startAll must not overlap.
 */
#include <vel/foundation/concurrency/NamedThread.h>
#include <vel/services/ipc/ServerReactors.h>
#include <vel/services/ipc/StreamWriteStarter.h>
#include <vel/services/logging/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace vel::services::ipc {

struct StreamWriteStarter::Job {
    const std::vector<StreamReactor*>& streams;
    const std::size_t chunks;
    std::atomic<std::size_t> next{0};
    std::size_t helpers = 0;  // helpers inside the job; guarded by mMutex
};

StreamWriteStarter::StreamWriteStarter(const std::string& name) {
    for (std::size_t i = 0; i < kHelpers; ++i) {
        auto thread = makeNamedThread(fmt::format("IpcWrite-{}", name), [this] { helperLoop(); });
        if (thread.isError()) {
            VEL_LOG(WARN, "Server[{}] : write helper not started: {}", name, thread.peekErrorUnchecked());
            continue;
        }
        mHelpers.push_back(std::move(thread.unwrapUnchecked()));
    }
}

StreamWriteStarter::~StreamWriteStarter() {
    {
        std::lock_guard lock(mMutex);
        // Set under the lock, so a helper between testing its wait condition and sleeping cannot
        // miss the wake-up.
        mStopping = true;
    }
    mWake.notify_all();
    for (auto& helper : mHelpers) helper.join();
}

void StreamWriteStarter::work(Job& job) {
    for (std::size_t chunk = job.next.fetch_add(1); chunk < job.chunks; chunk = job.next.fetch_add(1)) {
        const std::size_t end = std::min(job.streams.size(), (chunk + 1) * kChunk);
        for (std::size_t i = chunk * kChunk; i < end; ++i) job.streams[i]->startWrite();
    }
}

void StreamWriteStarter::startAll(const std::vector<StreamReactor*>& streams) {
    if (streams.size() < 2 * kChunk || mHelpers.empty()) {
        for (StreamReactor* stream : streams) stream->startWrite();
        return;
    }
    // Rounds up: 20 streams give (20 + 7) / 8 = 3 chunks, and work cuts the last to streams 16 to
    // 19.
    Job job{streams, (streams.size() + kChunk - 1) / kChunk};
    {
        std::lock_guard lock(mMutex);
        mJob = &job;
        ++mGeneration;
    }
    mWake.notify_all();
    work(job);
    std::unique_lock lock(mMutex);
    mJob = nullptr;  // a helper that wakes from here on finds nothing
    mDone.wait(lock, [&] { return job.helpers == 0; });
}

void StreamWriteStarter::helperLoop() {
    unsigned long long seen = 0;
    std::unique_lock lock(mMutex);
    for (;;) {
        mWake.wait(lock, [&] { return mStopping || (mJob != nullptr && mGeneration != seen); });
        if (mStopping) return;
        // Keeps this helper from entering a job again that it has already left.
        seen = mGeneration;
        Job& job = *mJob;
        // Counted before the lock is released: the job lives on startAll's stack, and this count
        // makes startAll wait until work is over.
        ++job.helpers;
        lock.unlock();
        work(job);
        lock.lock();
        if (--job.helpers == 0) mDone.notify_all();
    }
}

}  // namespace vel::services::ipc
