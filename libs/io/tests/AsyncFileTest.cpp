/*
 * Exercises asynchronous reads and writes on file streams, from submission to callback, and the
 * placement of zone objects in memory. A stream test submits requests with completions made by an
 * Outcomes object, blocks in Wait until enough callbacks have run, then inspects the slots. The
 * fixture starts the async registry on a counting allocator and shuts it down again, so a block
 * still held fails the test. Requests keep references to their stream and pointers to the caller's
 * buffers, so tests with a stream on the stack shut down before it goes out of scope.
 */
#include <quarn/io/Async.h>
#include <quarn/io/FileStream.h>
#include <quarn/io/IOSetup.h>
#include <quarn/io/ZoneObject.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace Quarn::IO;
using Quarn::Test::TempDir;
using Quarn::Thread::GetThreadTime;
using Quarn::Thread::ThreadTime;

namespace {

// Turns a delay into the absolute deadline that ShutdownAsync takes, split into seconds and
// nanoseconds: 10000 adds 10 s and 0 ns, while 1500 would add 1 s and 500,000,000 ns.
ThreadTime In(int64_t ms) { return GetThreadTime() + ThreadTime(ms / 1000, (ms % 1000) * 1000000); }

// The starting values differ from those of a finished request, so a slot whose callback never ran
// cannot pass for a success or for an error with code 0.
struct Outcome {
    AsyncResult result = kAsyncResultRetryLater;
    AsyncErrorCode error = -1;
    uint64_t bytes = 0;
    int calls = 0;
};

// Outcomes by slot, filled on the executor's thread.
class Outcomes {
public:
    explicit Outcomes(size_t n) : mOutcomes(n) {}
    // The completion captures this object by address, so it has to outlive the requests that carry
    // it. The slot is copied and not range-checked; it must be below the count given to the
    // constructor.
    AsyncCompletion For(size_t slot) {
        return [this, slot](AsyncResult r, const AsyncErrorCode& e, unsigned long long n) {
            std::lock_guard<std::mutex> lock(mMutex);
            Outcome& o = mOutcomes[slot];
            o.result = r;
            o.error = e;
            o.bytes = n;
            ++o.calls;
            ++mnCalls;
            // Notifying with the lock held keeps the waiter from returning, and its caller from
            // destroying this object, until the notification is done.
            mChanged.notify_all();
        };
    }
    // Counts callbacks in total, not distinct slots: two calls for one slot satisfy Wait(2), which
    // is why tests also check calls per slot. The predicate is tested before sleeping, so
    // callbacks that came earlier are not missed. False means 30 seconds passed without enough of
    // them.
    bool Wait(size_t calls) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mnCalls >= calls; });
    }
    // Returns a copy made under the lock, so reading it does not race with callbacks that are
    // still arriving.
    Outcome operator[](size_t slot) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOutcomes[slot];
    }
    size_t Calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mnCalls;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Outcome> mOutcomes;
    size_t mnCalls = 0;
};

// The same seed gives the same bytes on each run, because the standard fixes the sequence of
// mt19937. The cast keeps the low byte of each 32-bit number.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// The tool prints 64 hex digits and then a file name. Cutting after the digits makes the sum of
// piped data comparable with the sum of a file.
std::string Sha256Of(const std::string& data) {
    auto r = Quarn::Test::RunCommand({"sha256sum"}, data);
    return r.out.substr(0, 64);
}

class AsyncFileTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeAsync(&mAllocator); }
    // A test that has already shut down leaves no registry, and this second call then does
    // nothing. The count is read afterwards because executors and requests hold blocks until then.
    void TearDown() override {
        ShutdownAsync(In(10000));
        EXPECT_EQ(mAllocator.Outstanding(), 0);
    }
    Quarn::Test::TestAllocator mAllocator;
    TempDir mDir;
};

constexpr size_t kBlock = 4096;
// One block more than the 64 operations the concurrent executor keeps in flight, so that one
// request has to wait.
constexpr size_t kBlocks = 65;

}  // namespace

// 65 positioned reads released together: 64 go in flight, the 65th waits for a free place, and each
// delivers the bytes python put there.
TEST_F(AsyncFileTest, ConcurrentReadsStayWithinSixtyFourAndMatchPython) {
    QUARN_REQUIRE_TOOL("python3");
    const std::string path = mDir / "blocks";
    auto py = Quarn::Test::RunPython(
            "import os, sys\n"
            "data = os.urandom(65 * 4096)\n"
            "open(sys.argv[1], 'wb').write(data)\n"
            "for i in range(65): print(data[i * 4096:(i + 1) * 4096].hex())\n",
            {path});
    ASSERT_TRUE(py.ok()) << py.err;
    std::vector<std::string> slices;
    std::istringstream lines(py.out);
    for (std::string line; std::getline(lines, line);) slices.push_back(Quarn::Test::FromHexString(line));
    ASSERT_EQ(slices.size(), kBlocks);

    FileStream file(path.c_str());
    // Without this reference, the last request to let go would take the count to zero and the
    // stream would delete itself, although it lives on the stack.
    file.AddRef();  // owned here; requests hold references of their own
    ASSERT_TRUE(file.Open(kAccessRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));
    auto* e = static_cast<Internal::UnixConcurrentAsyncFileExecutorImpl*>(file.GetAsyncExecutor());
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->IsConcurrent());

    Outcomes outcomes(kBlocks);
    // Requests write through raw pointers into these strings, so neither the vector nor a string
    // may be resized until the reads are done.
    std::vector<std::string> buffers(kBlocks, std::string(kBlock, '\0'));
    // Pausing lets all 65 requests gather in the queue. Otherwise early reads could finish while
    // later ones are still being submitted, and the high-water mark might stay below 64.
    e->Pause();
    // Read in reverse order of the blocks: the order of the file does not matter.
    for (size_t i = kBlocks; i-- > 0;)
        EXPECT_NE(file.ReadAsync(uint64_t(i) * kBlock, buffers[i].data(), kBlock, outcomes.For(i)), 0u);
    e->Resume();
    ASSERT_TRUE(outcomes.Wait(kBlocks));
    EXPECT_EQ(e->GetInFlightHighWater(), 64u);
    for (size_t i = 0; i < kBlocks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].result, kAsyncResultSuccess);
        EXPECT_EQ(outcomes[i].bytes, kBlock);
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_TRUE(buffers[i] == slices[i]);
    }

    // Records are reused: a second round makes none.
    const size_t records = e->GetOperationRecordCount();
    // The 65 requests needed at most 64 records because the waiting one takes over a record that a
    // finished read gave back.
    EXPECT_LE(records, 64u);
    Outcomes again(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) file.ReadAsync(uint64_t(i) * kBlock, buffers[i].data(), kBlock, again.For(i));
    ASSERT_TRUE(again.Wait(kBlocks));
    EXPECT_EQ(e->GetOperationRecordCount(), records);
    ShutdownAsync(In(10000));  // requests let go of the stream when they are destroyed
}

TEST_F(AsyncFileTest, PositionedWritesThenReadBackMatchSha256sum) {
    QUARN_REQUIRE_TOOL("sha256sum");
    const std::string path = mDir / "written";
    const std::string data = RandomBytes(kBlocks * kBlock, 7);
    FileStream file(path.c_str());
    file.AddRef();
    ASSERT_TRUE(file.Open(kAccessReadWrite, FileStream::kCDCreateAlways, 0, FileStream::kUsageHintConcurrent));
    Outcomes writes(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i)
        file.WriteAsync(uint64_t(i) * kBlock, data.data() + i * kBlock, kBlock, writes.For(i));
    // The concurrent executor promises no order between requests, so the writes must be complete
    // before reads of the same blocks are submitted.
    ASSERT_TRUE(writes.Wait(kBlocks));
    for (size_t i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(writes[i].result, kAsyncResultSuccess);
        EXPECT_EQ(writes[i].bytes, kBlock);
    }

    std::string back(data.size(), '\0');
    Outcomes reads(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i)
        file.ReadAsync(uint64_t(i) * kBlock, back.data() + i * kBlock, kBlock, reads.For(i));
    ASSERT_TRUE(reads.Wait(kBlocks));
    const auto fileSum = Quarn::Test::RunCommand({"sha256sum", path});
    ASSERT_TRUE(fileSum.ok());
    // The sum of the file on disk is the reference for both sides: a match with the bytes read
    // back checks the reads, and a match with the source data checks the writes.
    EXPECT_EQ(Sha256Of(back), fileSum.out.substr(0, 64));
    EXPECT_EQ(Sha256Of(data), fileSum.out.substr(0, 64));
    ShutdownAsync(In(10000));
}

// Short reads, reads past the end, writes to a read-only descriptor, the refused unpositioned
// forms, and cancellation: on the concurrent executor and, polled, on the sequential one.
TEST_F(AsyncFileTest, FileRequestOutcomes) {
    const std::string path = mDir / "small";
    Quarn::Test::WriteFile(path, std::string(1000, 'z'));
    FileStream file(path.c_str());
    file.AddRef();
    ASSERT_TRUE(file.Open(kAccessRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));
    // Passing an executor to the request overrides the stream's own one, so the same hinted stream
    // can be driven by either kind.
    AsyncExecutor* sequential = GetAsyncExecutor(kAsyncExecutorKindSequential, 0, nullptr);
    for (AsyncExecutor* e : {file.GetAsyncExecutor(), sequential}) {
        SCOPED_TRACE(e->IsConcurrent() ? "concurrent" : "sequential");
        char buffer[4096];
        Outcomes out(4);
        // The file has 1000 bytes: a read at 900 can deliver only 100 of the 4096 asked for, and
        // one at 5000 lies past the end, which is a success with 0 bytes. Both reads share a
        // buffer because only their counts are checked.
        file.ReadAsync(e, 900, buffer, sizeof buffer, out.For(0));
        file.ReadAsync(e, 5000, buffer, sizeof buffer, out.For(1));
        file.WriteAsync(e, uint64_t(0), "data", 4, out.For(2));
        ASSERT_TRUE(out.Wait(3));
        EXPECT_EQ(out[0].result, kAsyncResultSuccess);
        EXPECT_EQ(out[0].bytes, 100u);
        EXPECT_EQ(out[1].result, kAsyncResultSuccess);
        EXPECT_EQ(out[1].bytes, 0u);
        EXPECT_EQ(out[2].result, kAsyncResultError);
        EXPECT_EQ(out[2].error, EBADF);

        // Without a position nothing starts: an immediate error, handle 0.
        EXPECT_EQ(file.ReadAsync(e, buffer, 10, out.For(3)), 0u);
        // There is no Wait before these checks: the refusal calls the completion before ReadAsync
        // returns.
        EXPECT_EQ(out[3].result, kAsyncResultError);
        EXPECT_EQ(out[3].error, 0);
        EXPECT_EQ(out[3].calls, 1);
    }

    // Cancelling a read still queued ends it without a word.
    AsyncExecutor* e = file.GetAsyncExecutor();
    char b[512], c[512];
    Outcomes out(2);
    e->Pause();
    // The pause guarantees that the read is still queued when its id is cancelled. The cast is
    // needed because a literal 0 would convert equally well to an executor pointer, making the
    // call ambiguous.
    e->CancelRequest(file.ReadAsync(uint64_t(0), b, sizeof b, out.For(0)));
    e->Resume();
    file.ReadAsync(uint64_t(0), c, sizeof c, out.For(1));
    ASSERT_TRUE(out.Wait(1));
    // Shutting down before the checks rules out a late callback, so zero calls for the cancelled
    // read is final.
    ShutdownAsync(In(10000));
    EXPECT_EQ(out[0].calls, 0);
    EXPECT_EQ(out[1].result, kAsyncResultSuccess);
}

// A read from an empty pipe stays in flight until it is cancelled or data comes: either outcome
// reaches the callback.
TEST_F(AsyncFileTest, CancelOfReadInFlight) {
    const std::string fifo = mDir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FileStream pipe(fifo.c_str());
    pipe.AddRef();
    // Opening a FIFO for both reading and writing does not wait for a peer on Linux. Since the
    // stream itself holds a write end, a read of the empty pipe blocks instead of reporting the
    // end of the file.
    ASSERT_TRUE(pipe.Open(kAccessReadWrite, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));
    auto* e = static_cast<Internal::UnixConcurrentAsyncFileExecutorImpl*>(pipe.GetAsyncExecutor());
    char buffer[4];
    Outcomes out(1);
    // The loop below waits until the read has started. Cancelling it while still queued would
    // produce no callback, and the Wait further down would time out.
    uint64_t id = pipe.ReadAsync(uint64_t(0), buffer, sizeof buffer, out.For(0));
    while (e->GetInFlightHighWater() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e->CancelRequest(id);
    // A started read cannot always be cancelled: data lets it finish.
    FileStream writer(fifo.c_str());
    ASSERT_TRUE(writer.Open(kAccessWrite, FileStream::kCDOpenExisting));
    ASSERT_TRUE(writer.Write("abcd", 4));
    ASSERT_TRUE(out.Wait(1));
    EXPECT_TRUE(out[0].result == kAsyncResultCancelled ||
                (out[0].result == kAsyncResultSuccess && out[0].bytes == 4 && std::string(buffer, 4) == "abcd"))
            << int(out[0].result);
    ShutdownAsync(In(10000));
}

// Stopping with reads in flight and queued: every callback gets a result before anything is freed
// (the sanitizers watch the freeing).
TEST_F(AsyncFileTest, ShutdownGivesEveryRequestAResult) {
    const std::string path = mDir / "large";
    // 4 << 20 bytes are exactly 64 blocks of 64 KiB, so an offset of i % 64 blocks stays within
    // the file: request 299 reads block 43.
    Quarn::Test::WriteFile(path, RandomBytes(4 << 20, 3));
    FileStream file(path.c_str());
    file.AddRef();
    ASSERT_TRUE(file.Open(kAccessRead, FileStream::kCDOpenExisting, 0, FileStream::kUsageHintConcurrent));
    constexpr size_t kCount = 300;
    constexpr size_t kSize = 64 * 1024;
    std::vector<std::string> buffers(kCount, std::string(kSize, '\0'));
    Outcomes out(kCount);
    for (size_t i = 0; i < 64; ++i) file.ReadAsync(uint64_t(i % 64) * kSize, buffers[i].data(), kSize, out.For(i));
    // One result proves that the executor is already working on the first batch when the pause
    // arrives.
    ASSERT_TRUE(out.Wait(1));
    file.GetAsyncExecutor()->Pause();  // what follows stays queued
    for (size_t i = 64; i < kCount; ++i) file.ReadAsync(uint64_t(i % 64) * kSize, buffers[i].data(), kSize, out.For(i));
    ShutdownAsync(In(10000));
    EXPECT_EQ(out.Calls(), kCount);
    size_t cancelled = 0;
    for (size_t i = 0; i < kCount; ++i) {
        EXPECT_EQ(out[i].calls, 1) << i;
        EXPECT_TRUE(out[i].result == kAsyncResultSuccess || out[i].result == kAsyncResultCancelled) << i;
        cancelled += out[i].result == kAsyncResultCancelled;
    }
    // The 236 requests submitted after the pause cannot have started, so they must be cancelled.
    // The first 64 may end either way, which makes this a lower bound.
    EXPECT_GE(cancelled, kCount - 64);
    // Only the test's own reference is left, so cancelled requests released the stream just as
    // finished ones did.
    EXPECT_EQ(file.GetRefCount(), 1);
}

namespace {
// Records the blocks it hands out.
class RecordingAllocator : public Quarn::Test::TestAllocator {
public:
    using TestAllocator::Alloc;
    // Overriding this form would hide the other Alloc overloads of the base; the using-declaration
    // above keeps them visible. The fields describe the latest call only.
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int align,
                unsigned int alignOffset) override {
        mnSize = size;
        mnOffset = alignOffset;
        mpBlock = TestAllocator::Alloc(size, name, flags, align, alignOffset);
        return mpBlock;
    }
    size_t mnSize = 0;
    unsigned mnOffset = 0;
    void* mpBlock = nullptr;
};

struct Zoned : Quarn::Allocator::QuarnIOZoneObject {
    double values[3] = {1, 2, 3};
};
}  // namespace

TEST(ZoneObject, FreedThroughTheAllocatorThatMadeIt) {
    RecordingAllocator maker, later;
    Quarn::Allocator::ICoreAllocator* library = GetAllocator();

    Zoned* z = new (&maker) Zoned;
    ASSERT_NE(z, nullptr);
    // The object starts 16 bytes into its block. The same 16 appears in the requested size and as
    // the alignment offset, so the three checks have to change together.
    EXPECT_EQ(reinterpret_cast<char*>(z), static_cast<char*>(maker.mpBlock) + 16);
    EXPECT_EQ(maker.mnSize, sizeof(Zoned) + 16);
    EXPECT_EQ(maker.mnOffset, 16u);
    EXPECT_EQ(maker.AllocationsTagged("QUARNIO/QuarnIOZoneObject"), 1);
    EXPECT_EQ(z->values[2], 3);

    // Swapping the library's allocator before the delete shows that the object finds its own maker
    // and does not ask for the current one.
    SetAllocator(&later);
    delete z;
    EXPECT_EQ(maker.Outstanding(), 0);
    EXPECT_EQ(later.Frees(), 0);

    // The forms without an allocator take the library's; a name and flags pass through.
    Zoned* tagged = new ("Tag/Zoned", 0u) Zoned;
    EXPECT_EQ(later.AllocationsTagged("Tag/Zoned"), 1);
    // The library's allocator is put back before the local ones go out of scope, and the delete
    // that follows must still reach the one that made the object.
    SetAllocator(library);
    delete tagged;
    EXPECT_EQ(later.Outstanding(), 0);

    Zoned* none = nullptr;
    delete none;
    maker.FailNext(1);
    // A failed allocation yields null from the new expression, and the constructor, which would
    // write the values, is skipped.
    EXPECT_EQ(new (&maker) Zoned, nullptr);
}

// Without the concurrent hint a file stream's requests are the generic ones: positioned through
// SetPosition, then one Read or Write; a failed write reports the stream's state.
TEST_F(AsyncFileTest, GenericRequestsReportTheStreamsOutcome) {
    const std::string path = mDir / "generic";
    Quarn::Test::WriteFile(path, "0123456789");
    // This stream lives on the heap because its last Release deletes it, and that may happen on
    // the executor's thread.
    auto* file = new FileStream(path.c_str());
    file->AddRef();
    ASSERT_TRUE(file->Open(kAccessRead, FileStream::kCDOpenExisting));
    ASSERT_FALSE(file->GetAsyncExecutor()->IsConcurrent());
    char buffer[8] = {};
    Outcomes out(3);
    // Reading 8 bytes from position 6 of a 10-byte file delivers the last 4.
    file->ReadAsync(uint64_t(6), buffer, sizeof buffer, out.For(0));
    file->WriteAsync("xy", 2, out.For(1));
    // ~4 is 2^64 - 5, which is -5 as a signed offset. Positioning fails with EINVAL before the
    // write could fail with EBADF.
    file->WriteAsync(~uint64_t(4), "xy", 2, out.For(2));  // a negative offset
    file->Release();                                      // the requests keep it alive
    ASSERT_TRUE(out.Wait(3));
    EXPECT_EQ(out[0].result, kAsyncResultSuccess);
    EXPECT_EQ(out[0].bytes, 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(out[1].result, kAsyncResultError);
    EXPECT_EQ(out[1].error, EBADF);
    EXPECT_EQ(out[2].result, kAsyncResultError);  // the positioning failed
    EXPECT_EQ(out[2].error, EINVAL);

    // A writable stream takes the data and reports the bytes written.
    auto* writable = new FileStream(path.c_str());
    writable->AddRef();
    ASSERT_TRUE(writable->Open(kAccessWrite, FileStream::kCDOpenExisting));
    Outcomes written(1);
    writable->WriteAsync(uint64_t(2), "ab", 2, written.For(0));
    writable->Release();
    ASSERT_TRUE(written.Wait(1));
    EXPECT_EQ(written[0].result, kAsyncResultSuccess);
    EXPECT_EQ(written[0].bytes, 2u);
    ShutdownAsync(In(10000));
    // Only bytes 2 and 3 change, since opening an existing file does not truncate it. The file is
    // read after the shutdown, when the requests have dropped the last references to the stream.
    EXPECT_EQ(Quarn::Test::ReadFile(path), "01ab456789");
}
