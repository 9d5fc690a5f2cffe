#pragma once

// Starts the writes of one delivery to many streams on a few threads at once. A write encrypts
// and sends on the thread that starts it, so a broadcast to a hundred subscribers started from
// one thread sends them one after another; here the caller and the helpers take turns on
// chunks of the streams. One delivery at a time: the server calls it under its table lock,
// which also keeps every stream alive until the call returns.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::ipc {

class StreamReactor;

class StreamWriteStarter {
public:
    // Streams of one chunk: below twice this the caller starts them all itself.
    static constexpr std::size_t kChunk = 8;
    static constexpr std::size_t kHelpers = 3;

    // name: the helpers are "IpcWrite-<name>"; a helper the system refuses is logged and left out.
    explicit StreamWriteStarter(const std::string& name);
    ~StreamWriteStarter();
    StreamWriteStarter(const StreamWriteStarter&) = delete;
    StreamWriteStarter& operator=(const StreamWriteStarter&) = delete;

    // Calls startWrite of every stream and returns once each was called. The helpers that come
    // in time take chunks; the caller takes the rest and waits only for chunks already taken.
    void startAll(const std::vector<StreamReactor*>& streams);

private:
    struct Job;
    void helperLoop();
    static void work(Job& job);

    std::mutex mMutex;
    std::condition_variable mWake;  // a job came, or stopping
    std::condition_variable mDone;  // a helper left a job
    Job* mJob = nullptr;            // guarded by mMutex, like the rest
    unsigned long long mGeneration = 0;
    bool mStopping = false;
    std::vector<std::thread> mHelpers;
};

}  // namespace vel::services::ipc
