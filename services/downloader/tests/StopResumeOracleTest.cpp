// A download of a zip stopped in the middle of its jobs and resumed from their journals, as a
// pause does it: the resumed outputs equal unzip's, and only the bytes not journaled are read again.

#include "WorkerHarness.h"

#include <vel/services/downloader/FileSink.h>
#include <vel/services/downloader/FileSource.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <sstream>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::TempDir;

// Builds the archive and prints one line per entry: name, method, start of the data, compressed
// size and CRC. The data start is computed from the local header: 30 fixed bytes, then the name
// and the extra field, whose lengths are the two 16-bit values at byte 26. With a name of 5 bytes
// and an extra field of 28, the data begins 63 bytes after the header. The fixed seed makes the
// file contents repeatable.
constexpr const char* kArchive = R"(
import os, random, struct, subprocess, sys, zipfile
base = sys.argv[1]
tree = os.path.join(base, 'tree')
rnd = random.Random(4401)
words = [bytes(rnd.choice(b'abcdefghijklmnop') for _ in range(rnd.randint(2, 9))) for _ in range(3000)]
os.makedirs(tree)
def text(n):
    return b' '.join(rnd.choices(words, k=n // 5))[:n]
files = {'a.txt': text(12 << 20), 'b.bin': rnd.randbytes(6 << 20), 'c.txt': text(10 << 20),
         'small.txt': text(50000), 'small.bin': rnd.randbytes(40000)}
for name, data in files.items():
    open(os.path.join(tree, name), 'wb').write(data)
subprocess.run(['zip', '-9', '-q', '../archive.zip'] + list(files), cwd=tree, check=True)
archive = os.path.join(base, 'archive.zip')
raw = open(archive, 'rb').read()
for info in zipfile.ZipFile(archive).infolist():
    n, m = struct.unpack('<HH', raw[info.header_offset + 26:info.header_offset + 30])
    print(info.filename, info.compress_type, info.header_offset + 30 + n + m, info.compress_size, info.CRC)
)";

// The fields are read in the order the script prints them. The offset counts from the start of the
// archive, the size is the compressed one, and the CRC is that of the unpacked file.
struct Entry {
    std::string name;
    int method;
    int64_t offset;
    int64_t size;
    uint32_t crc;
};

// Has to stay above the second gate: a gated job then has more than 1 MiB left when it stops there
// and cannot finish before the pause.
constexpr int64_t kGated = 3 << 20;  // jobs with more source bytes stop at the gates
constexpr int64_t kGate1 = 512 << 10;
constexpr int64_t kGate2 = 2 << 20;

// Where the sources of gated jobs wait; the main thread opens the first gate and cancels at the
// second.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    // Sources that have reached each gate so far. The count never goes down, so a wait that begins
    // after the arrivals still sees them.
    int arrived[2] = {0, 0};
    bool open1 = false;

    // Returns false if fewer than n sources arrive within the time limit, so a stuck worker fails
    // the test instead of hanging it.
    bool waitArrived(int gate, int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Quarn::Test::kEventWait, [&] { return arrived[gate] >= n; });
    }
};

// Counts the bytes a job's source gave, in total and per job.
class CountingSource : public SourceIO {
public:
    CountingSource(std::unique_ptr<SourceIO> inner, Gates* gates, std::atomic<int64_t>& total, int64_t& perJob)
        : mInner(std::move(inner)), mGates(gates), mTotal(total), mPerJob(perJob) {}

    // Bytes count when they are consumed, not when they are handed out, so data that was only
    // looked at does not enter the totals.
    void consume(int64_t n) override {
        mInner->consume(n);
        mTotal += n;
        mPerJob += n;
    }
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        if (mGates != nullptr) {
            std::unique_lock lock(mGates->mutex);
            // Starts at the first gate not yet passed, so a source is counted once per gate. If
            // one large step takes the count past both limits, the loop stops at both gates in
            // turn.
            for (int gate = mPassed; gate < 2 && mPerJob >= (gate == 0 ? kGate1 : kGate2); ++gate) {
                ++mGates->arrived[gate];
                mGates->changed.notify_all();
                // Only the first gate can be opened; the second lets a source go on cancel alone.
                // The wait releases the mutex, which the main thread needs to open the gate.
                mGates->changed.wait(lock, [&] { return mCancelled || (gate == 0 && mGates->open1); });
                mPassed = gate + 1;
                // An empty buffer hands control back to the worker without giving it more data.
                if (mCancelled) return BytesRef{};
            }
        }
        return mInner->getFrontBuffer(maxSize);
    }
    void cancel() override {
        if (mGates == nullptr) return;
        std::lock_guard lock(mGates->mutex);
        // Set under the mutex the waiting source checks it with, so the wake-up cannot fall
        // between that check and the wait.
        mCancelled = true;
        mGates->changed.notify_all();
    }
    std::optional<DownloadError> getLastError() override { return mInner->getLastError(); }
    Result<void, DownloadError> seek(int64_t at, int64_t offset) override { return mInner->seek(at, offset); }

private:
    std::unique_ptr<SourceIO> mInner;
    Gates* mGates;
    std::atomic<int64_t>& mTotal;
    int64_t& mPerJob;
    int mPassed = 0;
    bool mCancelled = false;  // guarded by the gates' mutex
};

class CountingController : public SourceIOController {
public:
    // The per-job counters get their full size here and are not resized later, because each source
    // keeps a reference to its element. The controller therefore has to outlive its sources.
    CountingController(const std::string& archive, Gates* gates, size_t jobs)
        : mInner(archive), mGates(gates), mPerJob(jobs, 0) {}
    Result<std::unique_ptr<SourceIO>, DownloadError> makeRequest(int worker, const DownloadJob& job) override {
        auto inner = mInner.makeRequest(worker, job);
        if (inner.isError()) return inner;
        const Span& span = job.spans[0];
        // An unregistered name throws here, so the test fills the map before it starts the
        // workers, which then only read it.
        const size_t index = mIndexOf.at(std::get<std::string>(job.source));
        Gates* gates = span.src.end - span.src.start > kGated ? mGates : nullptr;
        return makeOk(std::unique_ptr<SourceIO>(
                std::make_unique<CountingSource>(inner.unwrapUnchecked(), gates, total, mPerJob[index])));
    }
    void release(int worker) override { mInner.release(worker); }
    void setMaxSourceRateBps(int64_t) override {}

    // Maps an entry name to its place in the archive list. The queue position would not do, since
    // the resumed queue may be shorter than the first one.
    std::map<std::string, size_t> mIndexOf;
    std::atomic<int64_t> total{0};
    FileSourceController mInner;
    Gates* mGates;
    std::vector<int64_t> mPerJob;  // each written by the one worker running that job
};

TEST(StopResumeOracle, ResumedJobsReadOnlyWhatWasNotJournaled) {
    QUARN_REQUIRE_TOOL("zip");
    QUARN_REQUIRE_TOOL("unzip");
    TempDir dir("quarn-resume");
    auto made = RunPython(kArchive, {dir.path()});
    ASSERT_TRUE(made.ok()) << made.err;
    std::vector<Entry> entries;
    std::istringstream in(made.out);
    for (Entry e; in >> e.name >> e.method >> e.offset >> e.size >> e.crc;) entries.push_back(e);
    ASSERT_EQ(entries.size(), 5u);
    const std::string archive = dir / "archive.zip", out = dir / "out", journals = dir / "journals";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(journals.c_str(), 0755), 0);

    // A fresh job starts at the entry's data with output offset 0 and seed 0. A resumed one starts
    // at the journaled source offset, writes at the journaled output offset and continues the
    // journaled CRC. The source end and the expected CRC are the same for both. Method 8 is
    // deflate.
    auto jobOf = [](const Entry& e, int64_t from, int64_t to, uint32_t seed) {
        DownloadJob job = test::plainJob(e.name, 0);
        job.spans = {Span{{from, e.offset + e.size}, to, seed, e.crc, 0}};
        job.isCompressed = e.method == 8;
        return job;
    };
    std::vector<DownloadJob> jobs;
    for (const Entry& e : entries) jobs.push_back(jobOf(e, e.offset, 0, 0));

    FileSinkController sinks(out, "", 0, std::nullopt);
    Gates gates;
    CountingController first(archive, &gates, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) first.mIndexOf[entries[i].name] = i;
    test::Recorder stopped;
    {
        JobQueue queue(jobs);
        std::vector<std::unique_ptr<DownloadWorker>> workers;
        for (int i = 0; i < 2; ++i) {
            workers.push_back(std::make_unique<DownloadWorker>(
                    i, DownloadWorker::Params{first, sinks, queue, stopped.callbacks(), journals}));
        }
        for (auto& worker : workers) worker->run();
        ASSERT_TRUE(gates.waitArrived(0, 2));
        // Both workers wait at the first gate, then read on to the second.
        {
            std::lock_guard lock(gates.mutex);
            gates.open1 = true;
        }
        gates.changed.notify_all();
        // Once both workers stand at the second gate, each holds a job that is part done and can
        // only be ended by a cancel.
        ASSERT_TRUE(gates.waitArrived(1, 2));
        workers.clear();  // the pause: each saves where it is and ends
    }
    EXPECT_TRUE(stopped.errors().empty());
    // Results are keyed by queue position, which here equals the entry's index because the first
    // queue was built in entry order.
    const auto done = stopped.finals();

    // The journal of every interrupted job ends where its file and its source stand.
    std::vector<DownloadJob> resumed;
    int64_t skipped = 0, total = 0, journaled = 0;
    // Each entry falls into one of three groups: finished, so its whole size is skipped; without a
    // journal, so it must have read nothing and starts afresh; or interrupted, so it goes on from
    // its journal.
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        total += e.size;
        if (done.count(static_cast<int64_t>(i))) {
            skipped += e.size;
            continue;
        }
        if (!StandardJobJournal::exists(journals, e.name)) {
            EXPECT_EQ(first.mPerJob[i], 0) << e.name;
            resumed.push_back(jobOf(e, e.offset, 0, 0));
            continue;
        }
        ++journaled;
        StandardJobJournal journal(StandardJobJournal::Params{journals, e.name, e.method == 8});
        // The begin offset is passed for a compressed entry only; the lookup asserts on any other
        // pairing.
        auto found = journal.findLatestJournalEntry(e.method == 8 ? std::optional<int64_t>(e.offset) : std::nullopt);
        ASSERT_TRUE(found.isOk()) << found.peekErrorUnchecked().errorDetails;
        const JournalEntry entry = found.unwrapUnchecked();
        EXPECT_EQ(entry.writeOffset, static_cast<int64_t>(ReadFile(out + "/" + e.name).size())) << e.name;
        // The journal counts from the start of the archive and the counter from the start of the
        // entry. If the data begins at 100 and 2097152 bytes were consumed, the record must say
        // 2097252.
        EXPECT_EQ(entry.sourceOffset, e.offset + first.mPerJob[i]) << e.name;
        skipped += entry.sourceOffset - e.offset;
        resumed.push_back(jobOf(e, entry.sourceOffset, entry.writeOffset, entry.crc));
    }
    EXPECT_EQ(journaled, 2);
    ASSERT_FALSE(resumed.empty());

    // Without gates the second run goes straight through, and its counters start at zero.
    CountingController second(archive, nullptr, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) second.mIndexOf[entries[i].name] = i;
    JobQueue queue(resumed);
    test::Recorder finished;
    test::runToEnd(2, second, sinks, queue, journals, finished);
    EXPECT_TRUE(finished.errors().empty());
    // The exact sum is what proves the resume: one journaled byte read again would make it too
    // large, one byte left out too small.
    EXPECT_EQ(second.total.load(), total - skipped);
    const auto finals = finished.finals();
    ASSERT_EQ(finals.size(), resumed.size());
    for (size_t j = 0; j < resumed.size(); ++j) {
        const std::string name = std::get<std::string>(resumed[j].source);
        // The final CRC covers the whole file, including the part written before the pause, so it
        // matches only if the journaled seed was right.
        EXPECT_EQ(finals.at(static_cast<int64_t>(j)).crc, resumed[j].spans[0].entryCrc32) << name;
    }
    for (const Entry& e : entries) {
        auto unzipped = RunCommand({"unzip", "-p", archive, e.name});
        ASSERT_TRUE(unzipped.ok());
        // Comparing inside EXPECT_TRUE keeps megabytes of file content out of the failure message.
        EXPECT_TRUE(ReadFile(out + "/" + e.name) == unzipped.out) << e.name;
    }
}

}  // namespace
}  // namespace vel::services::downloader
