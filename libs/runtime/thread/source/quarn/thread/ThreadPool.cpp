#include <quarn/thread/ThreadPool.h>

#include <new>

namespace Quarn::Thread {

namespace {
constexpr ThreadTime kPollInterval{0, 10000000};
constexpr ThreadTime kShutdownInterval{0, 1000000};
constexpr const char* kThreadInfoTag = "QuarnThread/Pool/ThreadInfo";
constexpr const char* kThreadTag = "QuarnThread/Pool/Thread";
}  // namespace

ThreadPool::ThreadPool(const ThreadPoolParameters* parameters, bool defaultParameters) {
    if (parameters) {
        Init(parameters);
    } else if (defaultParameters) {
        ThreadPoolParameters defaults;
        Init(&defaults);
    }
}

ThreadPool::~ThreadPool() { Shutdown(kJobWaitAll, kTimeoutNone); }

bool ThreadPool::Init(const ThreadPoolParameters* parameters) {
    if (mbInitialized.load() || !parameters || mnCurrentCount.load() != 0) return false;
    mbInitialized.store(true);
    mnMinCount = parameters->mnMinCount;
    mnMaxCount = parameters->mnMaxCount;
    int count = static_cast<int>(parameters->mnInitialCount);
    mnIdleTimeout = parameters->mnIdleTimeout;
    mnProcessorMask = parameters->mnProcessorMask;
    mDefaultThreadParameters = parameters->mDefaultThreadParameters;
    mnProcessorCount = GetProcessorCount();
    if (mnMaxCount > 16) mnMaxCount = 16;
    if (count < static_cast<int>(mnMinCount)) count = static_cast<int>(mnMinCount);
    if (count > static_cast<int>(mnMaxCount)) count = static_cast<int>(mnMaxCount);
    if ((mnProcessorMask & GetAvailableCpuAffinityMask()) == 0) mnProcessorMask = ~uint64_t(0);
    mDefaultThreadParameters.mpStack = nullptr;
    if (mDefaultThreadParameters.mnProcessor != kProcessorByAffinityMask)
        mDefaultThreadParameters.mnProcessor = kProcessorDefault;

    Lock();
    mnCurrentCount.store(0);
    AdjustThreadCount(static_cast<unsigned>(count));
    Unlock();
    return true;
}

int ThreadPool::Begin(IRunnable* runnable, void* context, Thread** thread, bool enableDeferred) {
    Job job;
    job.mnJobId = mnLastJobId.fetch_add(1) + 1;
    job.mpRunnable = runnable;
    job.mpContext = context;
    return QueueJob(job, thread, enableDeferred) == -1 ? -1 : job.mnJobId;
}

int ThreadPool::Begin(RunnableFunction function, void* context, Thread** thread, bool enableDeferred) {
    Job job;
    job.mnJobId = mnLastJobId.fetch_add(1) + 1;
    job.mpFunction = function;
    job.mpContext = context;
    return QueueJob(job, thread, enableDeferred) == -1 ? -1 : job.mnJobId;
}

int ThreadPool::QueueJob(const Job& job, Thread** thread, bool) {
    if (thread) *thread = nullptr;
    if (!mbInitialized.load()) return -1;
    Lock();
    // Checked again under the lock: a shutdown may have begun meanwhile.
    if (!mbInitialized.load()) {
        Unlock();
        return -1;
    }
    const int current = mnCurrentCount.load();
    if ((mnActiveCount.load() >= current || !mJobList.empty()) && current < static_cast<int>(mnMaxCount))
        AdjustThreadCount(static_cast<unsigned>(current + 1));
    if (!mJobList.push_back(job)) {
        Unlock();
        return -1;
    }
    FixThreads();
    if (mnPauseCount.load() == 0) mThreadCondition.Signal(false);
    Unlock();
    return -3;
}

int ThreadPool::WaitForJobCompletion(int jobId, JobWait wait, const ThreadTime& deadline) {
    if (jobId == -1) {
        if (wait == kJobWaitNone) return 0;
        if (wait == kJobWaitCurrent) {
            while (mnActiveCount.load() != 0 && !detail::DeadlinePassed(deadline)) ThreadSleep(kPollInterval);
            return mnActiveCount.load() == 0 ? 0 : kResultTimeout;
        }
        auto done = [this] {
            Lock();
            bool result = mnActiveCount.load() == 0 && mJobList.empty();
            Unlock();
            return result;
        };
        while (!done() && !detail::DeadlinePassed(deadline)) ThreadSleep(kPollInterval);
        return done() ? 0 : kResultTimeout;
    }
    for (;;) {
        bool found = false;
        Lock();
        for (Job& job : mJobList)
            if (job.mnJobId == jobId) found = true;
        for (ThreadInfo* info : mThreadInfoList)
            if (info->mbActive.load() && info->mCurrentJob.mnJobId == jobId) found = true;
        Unlock();
        if (!found) return 0;
        if (detail::DeadlinePassed(deadline)) return kResultTimeout;
        ThreadSleep(kPollInterval);
    }
}

bool ThreadPool::Shutdown(JobWait wait, const ThreadTime& deadline) {
    if (!mbInitialized.exchange(false)) return true;
    const int result = WaitForJobCompletion(-1, wait, deadline);
    Lock();
    if (wait == kJobWaitNone) mJobList.clear();
    for (auto it = mThreadInfoList.begin(); it != mThreadInfoList.end();) {
        ThreadInfo* info = *it;
        ++it;
        info->mbQuit.store(true);
        // A worker whose thread is gone (or never existed) cannot leave the
        // list itself. One that has not begun to run yet will, once it sees quit.
        QuarnThreadDynamicData* data = info->mpThread ? info->mpThread->GetDynamicData() : nullptr;
        if (!data || data->mnStatus.load() == kThreadStatusEnded) RemoveThread(info);
    }
    mThreadCondition.Signal(true);
    while (!mThreadInfoList.empty()) {
        Unlock();
        ThreadSleep(kShutdownInterval);
        Lock();
    }
    mnPauseCount.store(0);
    Unlock();
    return result == 0;
}

void ThreadPool::AdjustThreadCount(unsigned count) {
    const int difference = static_cast<int>(count) - mnCurrentCount.load();
    if (difference > 0) {
        for (int i = 0; i < difference; ++i) AddThread(mDefaultThreadParameters, true);
    } else if (difference < 0) {
        for (int i = 0; i < -difference; ++i) QueueJob(Job());
    }
    FixThreads();
}

void ThreadPool::Pause(bool pause) {
    if (pause) {
        mnPauseCount.fetch_add(1);
        return;
    }
    if (mnPauseCount.fetch_sub(1) - 1 == 0) {
        Lock();
        if (!mJobList.empty()) mThreadCondition.Signal(true);
        Unlock();
    }
}

void ThreadPool::Lock() { mThreadMutex.Lock(kTimeoutNone); }
void ThreadPool::Unlock() { mThreadMutex.Unlock(); }

int ThreadPool::GetThreadCount() {
    Lock();
    int count = static_cast<int>(mThreadInfoList.size());
    Unlock();
    return count;
}

ThreadPool::ThreadInfo* ThreadPool::GetThreadInfo(int index) {
    ThreadInfo* found = nullptr;
    Lock();
    int i = 0;
    for (ThreadInfo* info : mThreadInfoList) {
        if (i++ == index) {
            found = info;
            break;
        }
    }
    Unlock();
    return found;
}

void ThreadPool::SetupThreadParameters(ThreadParameters& parameters) {
    if (parameters.mnProcessor != kProcessorDefault || mnProcessorMask == ~uint64_t(0)) return;
    int p = mnNextProcessor;
    // The mask shares a bit with the available processors (Init), so this ends.
    while (!(mnProcessorMask & (uint64_t(1) << p))) p = (p + 1) % mnProcessorCount;
    parameters.mnProcessor = p;
    mnNextProcessor = (p + 1) % mnProcessorCount;
}

ThreadPool::ThreadInfo* ThreadPool::CreateThreadInfo() {
    void* memory = detail::Allocate(sizeof(ThreadInfo), kThreadInfoTag);
    void* threadMemory = detail::Allocate(sizeof(Thread), kThreadTag);
    if (!memory || !threadMemory) {
        detail::Free(memory);
        detail::Free(threadMemory);
        return nullptr;
    }
    auto* info = new (memory) ThreadInfo();
    info->mpThread = new (threadMemory) Thread();
    info->mpThreadPool = this;
    return info;
}

void ThreadPool::AddThread(ThreadInfo* info) { ListThread(info); }

bool ThreadPool::ListThread(ThreadInfo* info) {
    if (!info || !mThreadInfoList.push_back(info)) return false;
    mnCurrentCount.fetch_add(1);
    return true;
}

void ThreadPool::FreeThreadInfo(ThreadInfo* info) {
    detail::DestroyObject(info->mpThread);
    info->mpThread = nullptr;
    detail::DestroyObject(info);
}

ThreadPool::ThreadInfo* ThreadPool::AddThread(const ThreadParameters& parameters, bool beginThread) {
    ThreadInfo* info = CreateThreadInfo();
    if (!info) return nullptr;
    if (!ListThread(info)) {
        FreeThreadInfo(info);
        return nullptr;
    }
    if (beginThread) {
        ThreadParameters copy = parameters;
        SetupThreadParameters(copy);
        if (!BeginWorker(info, copy)) return nullptr;
    }
    return info;
}

bool ThreadPool::BeginWorker(ThreadInfo* info, const ThreadParameters& parameters) {
    ThreadId id =
            info->mpThread->Begin(ThreadFunction, info, &parameters, Thread::GetGlobalRunnableFunctionUserWrapper());
    if (id == kThreadIdInvalid) {
        // Not counted: a worker without a thread would keep queued jobs waiting.
        RemoveThread(info);
        return false;
    }
    if (parameters.mnProcessor == kProcessorByAffinityMask) info->mpThread->SetAffinityMask(parameters.mnAffinityMask);
    return true;
}

void ThreadPool::RemoveThread(ThreadInfo* info) {
    auto it = mThreadInfoList.find(info);
    if (it == mThreadInfoList.end()) return;
    mThreadInfoList.erase(it);
    FreeThreadInfo(info);
    mnCurrentCount.fetch_sub(1);
}

void ThreadPool::FixThreads() {
    for (auto it = mThreadInfoList.begin(); it != mThreadInfoList.end();) {
        ThreadInfo* info = *it;
        ++it;
        QuarnThreadDynamicData* data = info->mpThread ? info->mpThread->GetDynamicData() : nullptr;
        if (data && data->mnStatus.load() == kThreadStatusEnded) BeginWorker(info, mDefaultThreadParameters);
    }
}

intptr_t ThreadPool::ThreadFunction(void* threadInfo) {
    auto* info = static_cast<ThreadInfo*>(threadInfo);
    ThreadPool* pool = info->mpThreadPool;
    pool->Lock();
    while (!info->mbQuit.load()) {
        if (!pool->mJobList.empty()) {
            info->mCurrentJob = pool->mJobList.front();
            pool->mJobList.pop_front();
            info->mbActive.store(true);
            pool->mnActiveCount.fetch_add(1);
            pool->Unlock();
            const Job& job = info->mCurrentJob;
            if (job.mpRunnable) job.mpRunnable->Run(job.mpContext);
            else if (job.mpFunction) job.mpFunction(job.mpContext);
            else info->mbQuit.store(true);
            pool->Lock();
            pool->mnActiveCount.fetch_sub(1);
            info->mbActive.store(false);
            continue;
        }
        ThreadTime deadline;
        const ThreadTime& idle = pool->mnIdleTimeout;
        if (idle == kTimeoutNone) {
            deadline = kTimeoutNone;
        } else if (idle == kTimeoutImmediate) {
            deadline = ThreadTime(0, 0);
        } else {
            deadline = GetThreadTime() + idle;
            if (deadline == kTimeoutNone) deadline -= ThreadTime(0, 1000000);
        }
        // After a time-out or an error, a job queued meanwhile is still taken
        // before the worker ends, so that none is left without a worker.
        if (pool->mThreadCondition.Wait(&pool->mThreadMutex, deadline) != 0 && pool->mJobList.empty())
            info->mbQuit.store(true);
    }
    pool->RemoveThread(info);
    pool->Unlock();
    return 0;
}

// ---------------------------------------------------------------------------

ThreadPool* ThreadPoolFactory::CreateThreadPool() { return detail::CreateObject<ThreadPool>("QuarnThread/ThreadPool"); }

void ThreadPoolFactory::DestroyThreadPool(ThreadPool* pool) { detail::DestroyObject(pool); }

size_t ThreadPoolFactory::GetThreadPoolSize() { return sizeof(ThreadPool); }

ThreadPool* ThreadPoolFactory::ConstructThreadPool(void* memory) { return new (memory) ThreadPool(); }

void ThreadPoolFactory::DestructThreadPool(ThreadPool* pool) {
    if (pool) pool->~ThreadPool();
}

}  // namespace Quarn::Thread
