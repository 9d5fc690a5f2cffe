/*
 * Checks the registry that creates, hands out and ends async executors. A lookup by kind, number
 * and device name builds an executor on first use and returns the same one afterwards;
 * ShutdownAsync stops the executors and frees those that ended before its deadline. Tests
 * therefore follow one order: initialize with a counting allocator, look up, shut down, and then
 * expect no outstanding block. One allocator here fails a chosen allocation, which takes a lookup
 * through its out-of-memory paths.
 */
#include <quarn/io/Async.h>
#include <quarn/io/FileStream.h>

#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Quarn::IO;
using Quarn::Thread::GetThreadTime;
using Quarn::Thread::ThreadTime;

namespace {

// Shutdown deadlines are points in time, not durations: 40 becomes the present time plus 0 s and
// 40,000,000 ns.
ThreadTime In(int64_t ms) { return GetThreadTime() + ThreadTime(ms / 1000, (ms % 1000) * 1000000); }

// Stopping happens on the executor's own thread, so it has to be polled for; the 2000 sleeps of 1
// ms give it at least 2 seconds. The executor must still exist, so call this before a shutdown
// that could free it.
bool WaitUntilStopped(AsyncExecutor* e) {
    for (int i = 0; i < 2000; ++i) {
        if (Internal::IsAsyncExecutorStopped(e)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Fails one allocation, the k-th from now (1 = the next), and serves all others.
class FailingAllocator : public Quarn::Test::TestAllocator {
public:
    void FailAt(long k) { mnCountdown.store(k); }
    void* Alloc(size_t size, const char* name, unsigned int flags) override {
        return Fails() ? nullptr : TestAllocator::Alloc(size, name, flags);
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        return Fails() ? nullptr : TestAllocator::Alloc(size, name, flags, align, alignOffset);
    }

private:
    // With k = 3 the first two calls lower the count to 2 and 1 and succeed; the third sees 1,
    // fails and leaves 0. From then on the first test is false and the count stays put. FailAt(0)
    // disarms it.
    bool Fails() { return mnCountdown.load() > 0 && mnCountdown.fetch_sub(1) == 1; }
    std::atomic<long> mnCountdown{0};
};

}  // namespace

TEST(AsyncRegistry, LookupsCreateOneExecutorPerKey) {
    Quarn::Test::TestAllocator allocator;
    InitializeAsync(&allocator);
    InitializeAsync(&allocator);  // once only

    AsyncExecutor* global = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(GetAsyncExecutor(kAsyncExecutorKindSequential, 0, ""), global);
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 1u);

    AsyncExecutor* disk = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, "disk1");
    EXPECT_NE(disk, global);
    EXPECT_EQ(GetAsyncExecutor(kAsyncExecutorKindSequential, 0, "disk1"), disk);
    AsyncExecutor* second = GetAsyncExecutor(kAsyncExecutorKindSequential, 1, nullptr);
    EXPECT_NE(second, global);
    AsyncExecutor* concurrent = GetAsyncExecutor(kAsyncExecutorKindConcurrent, 0, nullptr);
    ASSERT_NE(concurrent, nullptr);
    EXPECT_TRUE(concurrent->IsConcurrent());
    EXPECT_FALSE(global->IsConcurrent());
    // The casts are unchecked and rely on the registry building its executors from this
    // implementation type.
    EXPECT_EQ(static_cast<Internal::AsyncExecutorImpl*>(concurrent)->GetMaxActive(), 64u);
    EXPECT_EQ(static_cast<Internal::AsyncExecutorImpl*>(global)->GetMaxActive(), 1024u);
    EXPECT_STREQ(static_cast<Internal::AsyncExecutorImpl*>(disk)->GetIdentity()->mpName, "disk1");
    // The four keys are sequential 0, sequential 0 with "disk1", sequential 1 and concurrent 0.
    // Repeated lookups added nothing, and neither do the unknown kinds 2 and -1 below.
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 4u);

    EXPECT_EQ(GetAsyncExecutor(2, 0, nullptr), nullptr);
    EXPECT_EQ(GetAsyncExecutor(-1, 0, "x"), nullptr);
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 4u);

    EXPECT_EQ(allocator.AllocationsTagged("QuarnAsyncGlobal") >= 1, true);
    EXPECT_EQ(allocator.AllocationsTagged("UnixSequentialAsyncExecutorImpl"), 3);
    EXPECT_EQ(allocator.AllocationsTagged("UnixConcurrentAsyncExecutorImpl"), 1);
    EXPECT_EQ(allocator.AllocationsTagged("UnixAioOps"), 1);
    EXPECT_EQ(allocator.AllocationsTagged("UnixAioCbs"), 1);
    EXPECT_EQ(allocator.AllocationsTagged("AsyncDeviceName"), 2);  // the second copy was freed again

    EXPECT_EQ(GetAsyncSettings()->first, 1);
    EXPECT_EQ(GetAsyncSettings()->second, 16);
    SetAsyncSettings({3, 4});
    EXPECT_EQ(GetAsyncSettings()->second, 4);
    SetAsyncPollInterval(2);
    EXPECT_EQ(GetAsyncPollInterval(), 2);

    // Every executor ends on its stop command; nothing is left of the registry.
    ShutdownAsync(In(5000));
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 0u);
    EXPECT_EQ(allocator.Outstanding(), 0);
    // Settings live in the registry. Without one, the poll interval reads as its default of 1,
    // setting it has no effect, and the settings pointer is null, so a pointer fetched earlier
    // must not be kept across a shutdown.
    EXPECT_EQ(GetAsyncPollInterval(), 1);
    SetAsyncPollInterval(7);
    EXPECT_EQ(GetAsyncPollInterval(), 1);
    EXPECT_EQ(GetAsyncSettings(), nullptr);
    EXPECT_EQ(GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr), nullptr);
    ShutdownAsync(In(10));  // without a registry: nothing
}

TEST(AsyncRegistry, ShutdownHonoursItsDeadlineAndKeepsRunningExecutors) {
    Quarn::Test::TestAllocator allocator;
    InitializeAsync(&allocator);
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    ASSERT_NE(e, nullptr);
    // A request that holds the executor's thread until it is let go.
    struct Gate : AsyncQueueableRequest {
        // The flags come first because NewAsyncRequest supplies them; its caller passes only what
        // follows, here the state.
        Gate(uint16_t flags, std::atomic<int>* state)
            : AsyncQueueableRequest(kAsyncRequestTypeIo, 0, flags), mpState(state) {}
        // The state goes from 0 to 1 when the executor's thread enters, and to 2 when the test
        // lets it go. Until then the thread is stuck here and cannot take the stop command from
        // its queue.
        bool Start(AsyncResult& r, AsyncErrorCode& error, uint64_t& bytes) override {
            mpState->store(1);
            while (mpState->load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return AsyncQueueableRequest::Start(r, error, bytes);
        }
        std::atomic<int>* mpState;
    };
    std::atomic<int> gate{0};
    // The loop below waits for state 1, so the shutdown meets a request that is running and not
    // one still queued, which it could simply cancel.
    e->SubmitRequest(NewAsyncRequest<Gate>(e, &gate));
    while (gate.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto start = std::chrono::steady_clock::now();
    ShutdownAsync(In(40));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The deadline is 40 ms away; the bound of 300 ms leaves room for a busy machine but still
    // catches a shutdown that waits for the gate.
    EXPECT_LT(elapsed, std::chrono::milliseconds(300));
    EXPECT_FALSE(Internal::IsAsyncExecutorStopped(e));
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 1u);  // still running: not freed

    // The executor ends on the stop command it was sent; a later shutdown finishes.
    gate.store(2);
    // The gate lives on this stack, so the executor must be done with it before the test returns.
    ASSERT_TRUE(WaitUntilStopped(e));
    ShutdownAsync(In(1000));
    EXPECT_EQ(Internal::GetAsyncExecutorCount(), 0u);
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(AsyncRegistry, CommandsAndRequests) {
    // Commands carry only their allocation flags; queueable requests add their flag and a fresh id.
    Internal::AsyncCommandRequest command(kAsyncRequestFlagPooled, kAsyncCommandPause);
    EXPECT_EQ(command.mnFlags, kAsyncRequestFlagPooled);
    EXPECT_EQ(command.mnType, kAsyncRequestTypeCommand);
    EXPECT_EQ(command.mpNext, nullptr);
    AsyncQueueableRequest a(kAsyncRequestTypeIo, 5, 0);
    AsyncQueueableRequest b(kAsyncRequestTypeIo, -1, kAsyncRequestFlagPooled);
    // Both requests are built back to back, before this test starts an executor, so that nothing
    // else draws an id between them.
    EXPECT_EQ(b.mnId, a.mnId + 1);
    EXPECT_EQ(a.mnFlags, kAsyncRequestFlagQueueable);
    EXPECT_EQ(b.mnFlags, kAsyncRequestFlagQueueable | kAsyncRequestFlagPooled);
    EXPECT_EQ(a.mnPriority, 5);
    EXPECT_EQ(a.mpNext, nullptr);

    Quarn::Test::TestAllocator allocator;
    InitializeAsync(&allocator);
    SetAsyncPollInterval(-1);  // no sleep while idle
    AsyncExecutor* e = GetAsyncExecutor(kAsyncExecutorKindConcurrent, 3, "dev");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Pause(), 0);
    EXPECT_EQ(e->Resume(), 0);
    // No request was submitted to this executor, yet the result is 0: it says that the command was
    // posted, not that a request was found.
    EXPECT_EQ(e->CancelRequest(5), 0);
    EXPECT_FALSE(Internal::IsAsyncExecutorStopped(e));
    // The stop is posted directly, so the shutdown below meets an executor that has already ended
    // and still has to free it.
    EXPECT_EQ(Internal::PostAsyncStopCommand(e), 0);
    EXPECT_TRUE(WaitUntilStopped(e));
    ShutdownAsync(In(1000));
    EXPECT_EQ(allocator.Outstanding(), 0);
}

TEST(AsyncRegistry, FileStreamFetchesItsExecutorOnce) {
    Quarn::Test::TestAllocator allocator;
    InitializeAsync(&allocator);
    // No request is submitted in this test, so the streams can live on the stack without an extra
    // reference.
    FileStream plain("/dev/null");
    EXPECT_EQ(plain.GetAsyncExecutor(), nullptr);  // closed
    ASSERT_TRUE(plain.Open(FileStream::kAccessFlagRead));
    AsyncExecutor* sequential = plain.GetAsyncExecutor();
    ASSERT_NE(sequential, nullptr);
    EXPECT_FALSE(sequential->IsConcurrent());
    EXPECT_EQ(plain.GetAsyncExecutor(), sequential);
    EXPECT_EQ(sequential, GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr));

    FileStream hinted("/dev/null");
    ASSERT_TRUE(
            hinted.Open(FileStream::kAccessFlagRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));
    ASSERT_NE(hinted.GetAsyncExecutor(), nullptr);
    EXPECT_TRUE(hinted.GetAsyncExecutor()->IsConcurrent());
    // Closing drops the fetched executor, so a stream opened again with another hint is not tied
    // to the old kind.
    hinted.Close();
    EXPECT_EQ(hinted.GetAsyncExecutor(), nullptr);
    ShutdownAsync(In(5000));
    EXPECT_EQ(allocator.Outstanding(), 0);
}

// Out of memory at any step of a first lookup: null comes back, nothing is left half-made, and a
// later lookup builds the executor.
TEST(AsyncRegistry, LookupWithoutMemoryReturnsNullAndLeavesNoEntry) {
    FailingAllocator allocator;
    // The allocator is not armed yet, so the registry itself is built and only the lookups run out
    // of memory.
    InitializeAsync(&allocator);
    for (const char* name : {"disk1", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name ? name : "(default)");
        const size_t entries = Internal::GetAsyncExecutorCount();
        AsyncExecutor* made = nullptr;
        long k = 1;
        // Each round fails one allocation further into the lookup, until k lies beyond the last
        // one and the lookup succeeds. The increment still runs after that success: if attempt 4
        // is the first to work, k ends as 5.
        for (; k < 16 && !made; ++k) {
            allocator.FailAt(k);
            made = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, name);
            // Disarms the allocator after a successful lookup too, where the countdown was not
            // used up and would hit a later allocation.
            allocator.FailAt(0);
            if (!made) {
                EXPECT_EQ(Internal::GetAsyncExecutorCount(), entries) << "allocation " << k;
            }
        }
        ASSERT_NE(made, nullptr);
        EXPECT_GT(k, 3);  // the name or bucket array, the entry and the executor each failed once
        // Finding the same executor again shows that the successful attempt was registered and not
        // just returned.
        EXPECT_EQ(GetAsyncExecutor(kAsyncExecutorKindSequential, 0, name), made);
        EXPECT_EQ(Internal::GetAsyncExecutorCount(), entries + 1);
    }
    ShutdownAsync(In(5000));
    EXPECT_EQ(allocator.Outstanding(), 0);
}
