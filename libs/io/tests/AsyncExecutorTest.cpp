#include <quarn/io/Async.h>
#include <quarn/io/StreamNull.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Quarn::IO;
using Quarn::Thread::GetThreadTime;
using Quarn::Thread::ThreadTime;

namespace {

// Started again with QUARN_IO_FIRST_ID_CHILD set, this binary makes one request before anything
// else and exits 0 when its id is 1.
[[maybe_unused]] const bool gFirstIdChild = [] {
    if (!std::getenv("QUARN_IO_FIRST_ID_CHILD")) return false;
    AsyncQueueableRequest first(kAsyncRequestTypeIo, 0, 0);
    AsyncQueueableRequest second(kAsyncRequestTypeIo, 0, 0);
    std::_Exit(first.mnId == 1 && second.mnId == 2 ? 0 : 1);
}();

ThreadTime In(int64_t ms) { return GetThreadTime() + ThreadTime(ms / 1000, (ms % 1000) * 1000000); }

// What requests saw, in order; guarded by mMutex.
struct Log {
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> started, completed, cancelled, destroyed;

    void Add(std::vector<std::string>& list, const std::string& name) {
        std::lock_guard<std::mutex> lock(mMutex);
        list.push_back(name);
        mChanged.notify_all();
    }
    bool WaitCompleted(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return completed.size() >= n; });
    }
    std::vector<std::string> Get(const std::vector<std::string>& list) {
        std::lock_guard<std::mutex> lock(mMutex);
        return list;
    }
};

class NamedRequest : public AsyncQueueableRequest {
public:
    NamedRequest(uint16_t flags, Log* log, const char* name, int32_t priority, uint32_t type = kAsyncRequestTypeIo)
        : AsyncQueueableRequest(type, priority, flags), mpLog(log), mName(name) {}
    ~NamedRequest() override { mpLog->Add(mpLog->destroyed, mName); }
    void OnCancel() override { mpLog->Add(mpLog->cancelled, mName); }
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override {
        mpLog->Add(mpLog->started, mName);
        return AsyncQueueableRequest::Start(result, error, bytes);
    }
    void Complete(AsyncResult result, const AsyncErrorCode&, uint64_t) override {
        mpLog->Add(mpLog->completed, mName + (result == kAsyncResultCancelled ? ":cancelled" : ""));
    }

private:
    Log* mpLog;
    std::string mName;
};

uint64_t Submit(AsyncExecutor* e, Log& log, const char* name, int32_t priority, uint32_t type = kAsyncRequestTypeIo) {
    auto* r = NewAsyncRequest<NamedRequest>(e, &log, name, priority, type);
    EXPECT_NE(r, nullptr);
    uint64_t id = r->mnId;
    e->SubmitRequest(r);
    return id;
}

class AsyncExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeAsync(&mAllocator); }
    void TearDown() override {
        ShutdownAsync(In(10000));
        EXPECT_EQ(mAllocator.Outstanding(), 0);
    }
    Quarn::Test::TestAllocator mAllocator;
    // Requests tell their logs until they are destroyed, which may be after their completion:
    // the logs outlive the executors.
    Log mLog, mSecond;
};

}  // namespace

TEST_F(AsyncExecutorTest, PriorityOrderPauseAndCancel) {
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    ASSERT_NE(e, nullptr);

    Log& log = mLog;
    e->Pause();
    Submit(e, log, "A", 0);
    Submit(e, log, "B", 0);
    Submit(e, log, "C", 0);
    Submit(e, log, "D", 1);
    Submit(e, log, "stray", 5, 0x4E4F4E45);  // no family serves 'NONE'
    e->Resume();
    ASSERT_TRUE(log.WaitCompleted(4));
    EXPECT_EQ(log.Get(log.started), (std::vector<std::string>{"D", "A", "B", "C"}));

    // A queued request that is cancelled is destroyed without a callback; id 0 cancels nothing.
    Log& second = mSecond;
    e->Pause();
    Submit(e, second, "A", 0);
    uint64_t b = Submit(e, second, "B", 0);
    Submit(e, second, "C", 0);
    e->CancelRequest(b);
    e->CancelRequest(0);
    e->Resume();
    ASSERT_TRUE(second.WaitCompleted(2));
    Submit(e, second, "last", -1);
    ASSERT_TRUE(second.WaitCompleted(3));
    EXPECT_EQ(second.Get(second.started), (std::vector<std::string>{"A", "C", "last"}));
    EXPECT_EQ(second.Get(second.cancelled), (std::vector<std::string>{"B"}));
    EXPECT_EQ(second.Get(second.completed), (std::vector<std::string>{"A", "C", "last"}));

    // The stray request was dropped: destroyed, never started or told.
    auto destroyed = log.Get(log.destroyed);
    EXPECT_NE(std::find(destroyed.begin(), destroyed.end(), "stray"), destroyed.end());
    auto completed = log.Get(log.completed);
    EXPECT_EQ(std::find(completed.begin(), completed.end(), "stray"), completed.end());

    // The thread has run requests, so it has its name.
    EXPECT_STREQ(static_cast<Internal::AsyncExecutorImpl*>(e)->GetThread().GetName(), "SequentialExecutor_global_0");
}

TEST_F(AsyncExecutorTest, ConcurrentExecutorNameAndIdentityHash) {
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindConcurrent, 2, "disk1");
    ASSERT_NE(e, nullptr);
    Log& log = mLog;
    Submit(e, log, "x", 0);
    ASSERT_TRUE(log.WaitCompleted(1));
    EXPECT_STREQ(static_cast<Internal::AsyncExecutorImpl*>(e)->GetThread().GetName(), "ConcurrentExecutor_disk1_2");

    EXPECT_EQ(Internal::HashAsyncRegistryKey(0, 0, ""), 0x204727714u);
    EXPECT_EQ(Internal::HashAsyncRegistryKey(1, 2, ""), 0x204727714u ^ 1u ^ 4u);
    // Names differ by case: two executors, as the hash tells them apart.
    EXPECT_NE(GetAsyncExecutor(kAsyncExecutorKindSequential, 0, "Disk"),
              GetAsyncExecutor(kAsyncExecutorKindSequential, 0, "disk"));
}

namespace {
class TestFamily : public AsyncRequestFamilyTmpl<0x54464D59> {  // 'TFMY'
public:
    void Attach(AsyncExecutor*) override { ++mnAttached; }
    void Detach() override { ++mnDetached; }
    uint8_t Queue(AsyncRequest*, bool) override { return 1; }
    uint8_t Dispatch(AsyncQueueableRequest* r, bool) override {
        ++mnDispatched;
        r->Complete(kAsyncResultSuccess, 0, 0);
        return 0;
    }
    void Complete(AsyncQueueableRequest*, AsyncResult, const AsyncErrorCode&, uint64_t) override {}
    // Written on the executor's thread, read after a completion was seen.
    std::atomic<int> mnAttached{0}, mnDetached{0}, mnDispatched{0};
};
}  // namespace

TEST_F(AsyncExecutorTest, FamiliesAddAndRemove) {
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    ASSERT_NE(e, nullptr);
    TestFamily first, second;
    Log& log = mLog;
    e->AddRequestFamily(&first);
    e->AddRequestFamily(&second);  // the first stays; the second is still told
    Submit(e, log, "mine", 0, 0x54464D59);
    Submit(e, log, "sync", 0);
    ASSERT_TRUE(log.WaitCompleted(2));
    EXPECT_EQ(first.mnDispatched, 1);
    EXPECT_EQ(second.mnDispatched, 0);
    EXPECT_EQ(second.mnAttached, 1);

    e->RemoveRequestFamily(&second);  // not the registered one: nothing
    e->RemoveRequestFamily(&first);
    Submit(e, log, "orphan", 0, 0x54464D59);
    Submit(e, log, "sync2", 0);
    ASSERT_TRUE(log.WaitCompleted(3));
    EXPECT_EQ(second.mnDetached, 0);
    EXPECT_EQ(first.mnDetached, 1);
    EXPECT_EQ(first.mnDispatched, 1);
    auto completed = log.Get(log.completed);
    EXPECT_EQ(std::find(completed.begin(), completed.end(), "orphan"), completed.end());
}

// Stop with requests still queued: each is told it was cancelled, none is started.
TEST_F(AsyncExecutorTest, StopCompletesQueuedRequestsAsCancelled) {
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    ASSERT_NE(e, nullptr);
    Log& log = mLog;
    e->Pause();
    for (const char* name : {"a", "b", "c"}) Submit(e, log, name, 0);
    ShutdownAsync(In(10000));
    EXPECT_TRUE(log.Get(log.started).empty());
    auto completed = log.Get(log.completed);
    std::sort(completed.begin(), completed.end());
    EXPECT_EQ(completed, (std::vector<std::string>{"a:cancelled", "b:cancelled", "c:cancelled"}));
    EXPECT_EQ(log.Get(log.destroyed).size(), 3u);
}

TEST(AsyncRequestPool, SlotsThenAllocatorAndSlotsComeBack) {
    Quarn::Test::TestAllocator allocator;
    {
        Internal::AsyncRequestPool pool(&allocator);
        EXPECT_EQ(allocator.AllocationsTagged("QuarnAsyncRequestAllocator"), 1);
        std::vector<AsyncRequest*> held;
        std::vector<void*> pooledSlots;
        for (int i = 0; i < 129; ++i) {
            uint16_t flags = 0xFFFF;
            void* m = pool.Allocate(sizeof(AsyncQueueableRequest), 8, &flags);
            ASSERT_NE(m, nullptr);
            if (flags == kAsyncRequestFlagPooled) pooledSlots.push_back(m);
            else EXPECT_EQ(flags, 0);
            held.push_back(::new (m) AsyncQueueableRequest(kAsyncRequestTypeIo, 0, flags));
        }
        EXPECT_EQ(pooledSlots.size(), 128u);
        EXPECT_EQ(allocator.AllocationsTagged("QuarnAsyncRequest"), 1);
        const long freesBefore = allocator.Frees();
        for (AsyncRequest* r : held) pool.Release(r);
        EXPECT_EQ(allocator.Frees(), freesBefore + 1);  // only the allocator's block went back to it

        // Every slot is free again: 128 claims get the same 128 slots.
        std::vector<void*> again;
        for (int i = 0; i < 128; ++i) {
            uint16_t flags = 0;
            again.push_back(pool.Allocate(64, 16, &flags));
            EXPECT_EQ(flags, kAsyncRequestFlagPooled);
        }
        std::sort(again.begin(), again.end());
        std::sort(pooledSlots.begin(), pooledSlots.end());
        EXPECT_EQ(again, pooledSlots);
        for (void* m : again) pool.Release(::new (m) AsyncQueueableRequest(kAsyncRequestTypeIo, 0, 2));

        // Too large or too strictly aligned: never a slot.
        for (auto [size, align] : {std::pair<size_t, size_t>{513, 8}, {32, 32}}) {
            uint16_t flags = 0xFFFF;
            void* m = pool.Allocate(size, align, &flags);
            EXPECT_EQ(flags, 0);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % align, 0u);
            pool.Release(::new (m) AsyncQueueableRequest(kAsyncRequestTypeIo, 0, flags));
        }
        EXPECT_EQ(allocator.AllocationsTagged("QuarnAsyncRequest"), 3);
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(AsyncRequestPool, FirstIdOfAProcessIsOne) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    auto result = Quarn::Test::RunCommand({"env", "QUARN_IO_FIRST_ID_CHILD=1", self});
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST(FixedFunction, CopiesOwnTheirCallable) {
    using F = quarnstl::fixed_function<32, int(int, const int&)>;
    F empty;
    EXPECT_FALSE(empty);
    auto counter = std::make_shared<int>(0);
    F f = [counter](int a, const int& b) { return ++*counter + a + b; };
    EXPECT_EQ(counter.use_count(), 2);
    F copy = f;
    EXPECT_EQ(counter.use_count(), 3);
    EXPECT_EQ(copy(10, 100), 111);
    f = empty;
    EXPECT_FALSE(f);
    EXPECT_EQ(counter.use_count(), 2);
    f = copy;
    copy = nullptr;
    EXPECT_EQ(f(0, 0), 2);
    F fromPointer = static_cast<int (*)(int, const int&)>(nullptr);
    EXPECT_FALSE(fromPointer);  // a null function pointer makes an empty function
}

// Generic stream requests run on the default sequential executor; the request keeps its own copy of
// the completion.
TEST_F(AsyncExecutorTest, StreamDefaultsUseTheSharedSequentialExecutor) {
    StreamNull null;
    null.AddRef();  // the stack owns it: the requests' references must not delete it
    EXPECT_EQ(null.GetAsyncExecutor(), GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr));
    Log& log = mLog;
    std::mutex m;
    std::vector<std::pair<AsyncResult, uint64_t>> seen;
    char buffer[16];
    uint64_t handle;
    {
        AsyncCompletion completion = [&](AsyncResult r, const AsyncErrorCode&, unsigned long long n) {
            {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back({r, n});
            }
            log.Add(log.completed, "read");
        };
        handle = null.ReadAsync(buffer, 10, completion);
    }  // the caller's completion ends here
    EXPECT_NE(handle, 0u);
    // Handles are request ids: each later request has a larger one.
    EXPECT_NE(null.WriteAsync(5, buffer, 16, AsyncCompletion()), 0u);  // nobody is told
    EXPECT_GT(null.WriteAsync(buffer, 3,
                              [&](AsyncResult r, const AsyncErrorCode&, unsigned long long n) {
                                  {
                                      std::lock_guard<std::mutex> lock(m);
                                      seen.push_back({r, n});
                                  }
                                  log.Add(log.completed, "write");
                              }),
              handle);
    ASSERT_TRUE(log.WaitCompleted(2));
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], std::make_pair(kAsyncResultSuccess, uint64_t(10)));
        EXPECT_EQ(seen[1], std::make_pair(kAsyncResultSuccess, uint64_t(3)));  // the bytes written
    }
    ShutdownAsync(In(10000));
    EXPECT_EQ(null.GetRefCount(), 1);  // the requests let go of the stream
}

namespace {
// Refused for lack of resources the first two times it starts.
class RefusingRequest : public NamedRequest {
public:
    using NamedRequest::NamedRequest;
    bool Start(AsyncResult& result, AsyncErrorCode& error, uint64_t& bytes) override {
        NamedRequest::Start(result, error, bytes);
        if (++mnStarts <= 2) {
            result = kAsyncResultRetryLater;
            error = EAGAIN;
        }
        return true;
    }
    int mnStarts = 0;
};
}  // namespace

// A request refused for now is held back and started again before anything queued; the concurrent
// executor keeps it quiet until it succeeds, the sequential one tells its callback at once.
TEST_F(AsyncExecutorTest, RetryLaterIsDeferredOnlyByTheConcurrentExecutor) {
    struct Row {
        int kind;
        std::vector<std::string> started, completed;
    } rows[] = {
            {kAsyncExecutorKindConcurrent, {"R", "R", "R", "B", "C"}, {"R", "B", "C"}},
            {kAsyncExecutorKindSequential, {"R", "B", "C"}, {"R", "B", "C"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        Log& log = row.kind ? mLog : mSecond;
        AsyncExecutor* e = GetAsyncExecutor(row.kind, 7, nullptr);
        ASSERT_NE(e, nullptr);
        e->Pause();
        e->SubmitRequest(NewAsyncRequest<RefusingRequest>(e, &log, "R", 1));
        Submit(e, log, "B", 0);
        Submit(e, log, "C", 0);
        e->Resume();
        ASSERT_TRUE(log.WaitCompleted(3));
        EXPECT_EQ(log.Get(log.started), row.started);
        EXPECT_EQ(log.Get(log.completed), row.completed);
    }
}
