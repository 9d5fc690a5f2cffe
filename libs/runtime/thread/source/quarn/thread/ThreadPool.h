// A pool of worker threads that run queued jobs. Workers start on demand up to
// the maximum and end after an idle time-out without work.
#pragma once

#include <quarn/thread/Condition.h>
#include <quarn/thread/Mutex.h>
#include <quarn/thread/SimpleList.h>
#include <quarn/thread/Thread.h>

#include <atomic>
#include <cstdint>

namespace Quarn::Thread {

struct ThreadPoolParameters {
    unsigned mnMinCount = 0;
    unsigned mnMaxCount = 4;
    unsigned mnInitialCount = 0;
    ThreadTime mnIdleTimeout{60, 0};  // relative
    uint64_t mnProcessorMask = ~uint64_t(0);
    ThreadParameters mDefaultThreadParameters;

    ThreadPoolParameters() = default;
};

class ThreadPool {
public:
    enum JobWait {
        kJobWaitNone = 0,     // do not wait
        kJobWaitCurrent = 1,  // wait for the jobs being run
        kJobWaitAll = 2,      // wait for running and queued jobs
    };

    // A job with neither runnable nor function is empty: the worker that takes it ends.
    struct Job {
        int mnJobId = -1;
        IRunnable* mpRunnable = nullptr;
        RunnableFunction mpFunction = nullptr;
        void* mpContext = nullptr;
    };

    struct ThreadInfo {
        std::atomic<bool> mbActive{false};  // running a job
        std::atomic<bool> mbQuit{false};    // end at the next check
        Thread* mpThread = nullptr;
        ThreadPool* mpThreadPool = nullptr;
        Job mCurrentJob;
    };

    // Without parameters and with defaultParameters, the pool is initialised
    // with the defaults of ThreadPoolParameters.
    explicit ThreadPool(const ThreadPoolParameters* parameters = nullptr, bool defaultParameters = true);
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool Init(const ThreadPoolParameters* parameters);

    // The job's id (1, 2, 3, ...), or -1 when the pool is not initialised.
    int Begin(IRunnable* runnable, void* context = nullptr, Thread** thread = nullptr, bool enableDeferred = false);
    int Begin(RunnableFunction function, void* context = nullptr, Thread** thread = nullptr,
              bool enableDeferred = false);
    // -3 when queued, -1 when the pool is not initialised.
    int QueueJob(const Job& job, Thread** thread = nullptr, bool enableDeferred = false);

    // jobId -1: the running (kJobWaitCurrent) or all (kJobWaitAll) jobs; a job
    // id: that job, whatever the wait. 0 when done, kResultTimeout otherwise.
    int WaitForJobCompletion(int jobId = -1, JobWait wait = kJobWaitAll, const ThreadTime& deadline = kTimeoutNone);
    // Refuses new jobs, waits as asked, ends all workers. kJobWaitNone
    // discards the queued jobs. True when the wait succeeded.
    bool Shutdown(JobWait wait = kJobWaitAll, const ThreadTime& deadline = kTimeoutNone);

    // Moves the worker count toward count; the caller holds the lock.
    void AdjustThreadCount(unsigned count);
    void Pause(bool pause);
    void Lock();
    void Unlock();
    int GetThreadCount();
    ThreadInfo* GetThreadInfo(int index);

    void SetupThreadParameters(ThreadParameters& parameters);
    ThreadInfo* CreateThreadInfo();
    void AddThread(ThreadInfo* info);
    ThreadInfo* AddThread(const ThreadParameters& parameters, bool beginThread);
    void RemoveThread(ThreadInfo* info);
    void FixThreads();

    static intptr_t ThreadFunction(void* threadInfo);

private:
    bool ListThread(ThreadInfo* info);
    void FreeThreadInfo(ThreadInfo* info);
    // Starts the worker's thread; a worker whose thread fails to start is removed.
    bool BeginWorker(ThreadInfo* info, const ThreadParameters& parameters);

    std::atomic<bool> mbInitialized{false};
    unsigned mnMinCount = 0;
    unsigned mnMaxCount = 4;
    std::atomic<int> mnCurrentCount{0};
    std::atomic<int> mnActiveCount{0};
    ThreadTime mnIdleTimeout{60, 0};
    uint64_t mnProcessorMask = ~uint64_t(0);
    int mnProcessorCount = 1;
    int mnNextProcessor = 0;
    std::atomic<int> mnPauseCount{0};
    std::atomic<int> mnLastJobId{0};
    ThreadParameters mDefaultThreadParameters;
    Condition mThreadCondition;
    Mutex mThreadMutex;
    simple_list<ThreadInfo*> mThreadInfoList;
    simple_list<Job> mJobList;
};

class ThreadPoolFactory {
public:
    static ThreadPool* CreateThreadPool();
    static void DestroyThreadPool(ThreadPool* pool);
    static size_t GetThreadPoolSize();
    static ThreadPool* ConstructThreadPool(void* memory);
    static void DestructThreadPool(ThreadPool* pool);
};

}  // namespace Quarn::Thread
