// The worker's own rules on scripted sources: when progress is saved, how a source that stops
// early ends a job, jobs it cannot start, and a thread that cannot start.

#include "WorkerHarness.h"

#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/MapJournal.h>

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>
#include <quarn/thread/ThreadBase.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace vel::services::downloader {
namespace {

using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using namespace test;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kInterval = DownloadWorker::CurrentWork::kJournalInterval;

// The source and write offsets of a job journal's records.
std::vector<std::pair<int64_t, int64_t>> savedOffsets(const std::string& folder, const std::string& name) {
    const std::string text = ReadFile(StandardJobJournal::journalPath(folder, name));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (size_t at = 0; at + StandardJobJournal::kRecordSize <= text.size(); at += StandardJobJournal::kRecordSize) {
        EXPECT_EQ(text.substr(at, 6), "V3L$02");
        int64_t source;
        int64_t written;
        std::memcpy(&source, text.data() + at + 6, sizeof source);
        std::memcpy(&written, text.data() + at + 14, sizeof written);
        out.emplace_back(source, written);
    }
    return out;
}

std::vector<int64_t> savedWriteOffsets(const std::string& folder, const std::string& name) {
    std::vector<int64_t> out;
    for (const auto& [source, written] : savedOffsets(folder, name)) out.push_back(written);
    return out;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

struct SaveRow {
    const char* name;
    size_t chunk;
    bool finishesFile;
    std::vector<int64_t> saved;
};

// Whatever the source hands out at a time, the saves fall on every 4 MiB of it: a read never
// crosses the next journal point.
TEST(DownloadWorkerSaves, EveryJournalIntervalOfTheSourceAndTheFinalSave) {
    ASSERT_EQ(kInterval, 4 * kMiB);
    const std::string data = randomBytes(10 * kMiB, 1);
    const std::vector<SaveRow> rows = {
            {"1 MiB reads", kMiB, true, {4 * kMiB, 8 * kMiB}},
            {"3 MiB reads", 3 * kMiB, true, {4 * kMiB, 8 * kMiB}},
            {"reads larger than the interval", 16 * kMiB, true, {4 * kMiB, 8 * kMiB}},
            {"last chunk of a job that does not finish its file", kMiB, false, {4 * kMiB, 8 * kMiB, 10 * kMiB}},
    };
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir("quarn-worker");
        int64_t largest = 0;
        FactorySourceController sources([&](int, const DownloadJob&) {
            auto source = std::make_unique<StringSource>(data, row.chunk);
            return source;
        });
        StringSinkController sinks;
        JobQueue queue({plainJob("file", static_cast<int64_t>(data.size()), row.finishesFile)});
        Recorder recorder;
        recorder.onProgress = [&](const DownloadProgress& p) { largest = std::max(largest, p.bytes); };
        runToEnd(1, sources, sinks, queue, dir.path(), recorder);
        EXPECT_TRUE(recorder.errors().empty());
        EXPECT_TRUE(sinks.file("file") == data);
        EXPECT_EQ(savedWriteOffsets(dir.path(), "file"), row.saved);
        EXPECT_LE(largest, kInterval);
        EXPECT_EQ(recorder.finals().at(0).crc, foundation::crc32(0, data.data(), data.size()));
    }
}

// A deflated job saves the inflater's state with each record: the newest record is the one the
// state matches, 4 MiB of compressed input into the entry.
TEST(DownloadWorkerSaves, ACompressedJobSavesItsInflaterStateAtTheInterval) {
    TempDir dir("quarn-worker");
    const std::string plain = dir / "plain";
    const std::string packed = dir / "packed";
    // Half-random bytes: about 2:1, so the compressed input is what the interval counts.
    const auto made = Quarn::Test::RunPython(
            "import random, sys, zlib\n"
            "rnd = random.Random(5)\n"
            "data = bytes(rnd.choice(b'abcdefghijklmnop') for _ in range(12 << 20))\n"
            "open(sys.argv[1], 'wb').write(data)\n"
            "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
            "open(sys.argv[2], 'wb').write(c.compress(data) + c.flush())\n",
            {plain, packed});
    ASSERT_TRUE(made.ok()) << made.err;
    const std::string input = ReadFile(packed);
    const std::string expected = ReadFile(plain);
    ASSERT_GT(input.size(), static_cast<size_t>(kInterval));

    FactorySourceController sources(
            [&](int, const DownloadJob&) { return std::make_unique<StringSource>(input, 300000); });
    StringSinkController sinks;
    DownloadJob job = plainJob("packed", static_cast<int64_t>(input.size()), false);
    job.isCompressed = true;
    job.declaredSize = static_cast<int64_t>(expected.size());
    JobQueue queue({job});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    ASSERT_TRUE(recorder.errors().empty());
    EXPECT_TRUE(sinks.file("packed") == expected);

    const auto saved = savedOffsets(dir.path(), "packed");
    ASSERT_GE(saved.size(), 2u);
    EXPECT_EQ(saved[0].first, kInterval);
    EXPECT_EQ(saved.back().first, static_cast<int64_t>(input.size()));
    StandardJobJournal journal({dir.path(), "packed", true});
    auto latest = journal.findLatestJournalEntry(0);
    ASSERT_TRUE(latest.isOk()) << latest.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(latest.peekUnchecked().sourceOffset, static_cast<int64_t>(input.size()));
}

// Output past the declared size fails the job before it is written, stored or inflated.
TEST(DownloadWorkerEnds, OutputPastTheDeclaredSizeIsRefusedUnwritten) {
    TempDir dir("quarn-worker");
    const std::string data = randomBytes(3 * kMiB, 3);
    FactorySourceController sources(
            [&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 100000); });
    StringSinkController sinks;
    DownloadJob job = plainJob("entry_DiP_Staged", static_cast<int64_t>(data.size()));
    job.declaredSize = 1000000;
    JobQueue queue({job});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    ASSERT_EQ(recorder.errors().size(), 1u);
    const DownloadError error = recorder.errors().at(0).error;
    EXPECT_EQ(error.type, DownloadErrorCode::DataExpectation);
    EXPECT_EQ(error.errorDetails, "The data of [entry_DiP_Staged] goes on past its declared size of 1000000 bytes");
    EXPECT_LE(sinks.file("entry_DiP_Staged").size(), 1000000u);
    EXPECT_EQ(sinks.file("entry_DiP_Staged"), data.substr(0, 1000000));
}

double threadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A source with nothing more before a bounded span's end fails the job instead of being asked
// again for ever; the bytes it gave are journaled.
TEST(DownloadWorkerEnds, SourceThatStopsBeforeTheSpanEndFailsWithoutSpinning) {
    TempDir dir("quarn-worker");
    const std::string data = randomBytes(4096, 2);
    FactorySourceController sources([&](int, const DownloadJob&) {
        auto source = std::make_unique<StringSource>(data, 300);
        source->endAt = 1000;
        return source;
    });
    StringSinkController sinks;
    JobQueue queue({plainJob("short", 4096)});
    Recorder recorder;
    double cpuMs = -1;
    recorder.answer = [&](const IndexedError&) {
        cpuMs = threadCpuMs();
        return true;
    };
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    ASSERT_EQ(recorder.errors().size(), 1u);
    const IndexedError error = recorder.errors()[0];
    EXPECT_EQ(error.error.type, DownloadErrorCode::DataExpectation);
    EXPECT_EQ(error.error.errorDetails, "The source ended at offset=[1000] before the end of its span=[4096]");
    EXPECT_EQ(error.jobIndex, 0);
    EXPECT_LT(cpuMs, 50.0);
    EXPECT_EQ(savedWriteOffsets(dir.path(), "short"), std::vector<int64_t>{1000});
    EXPECT_EQ(sinks.file("short"), data.substr(0, 1000));
}

// An HTTP stream that has just started a retry answers with nothing and no error: the worker
// reads on, and the job ends with every byte.
TEST(DownloadWorkerEnds, NoAnswerWithoutAnErrorIsReadOnAfter) {
    TempDir dir("quarn-worker");
    const std::string data = randomBytes(4096, 2);
    StringSource* made = nullptr;
    int quiet = 0;
    FactorySourceController sources([&](int, const DownloadJob&) {
        auto source = std::make_unique<StringSource>(data, 300);
        source->endAt = 1000;
        made = source.get();
        // Three retries' worth of silence, then the rest.
        source->onRead = [&](int64_t at) {
            if (at == 1000 && ++quiet == 3) made->endAt.reset();
        };
        return source;
    });
    StringSinkController sinks;
    JobQueue queue({plainJob("retried", 4096)});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    EXPECT_TRUE(recorder.errors().empty());
    EXPECT_EQ(sinks.file("retried"), data);
}

TEST(DownloadWorkerEnds, OpenEndedSpanEndsWhereTheSourceDoes) {
    TempDir dir("quarn-worker");
    const std::string data = randomBytes(5000, 3);
    FactorySourceController sources([&](int, const DownloadJob&) {
        auto source = std::make_unique<StringSource>(data, 1024);
        source->endAt = 3000;
        return source;
    });
    StringSinkController sinks;
    DownloadJob job = plainJob("open", Range::kUnlimited);
    JobQueue queue({job});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    EXPECT_TRUE(recorder.errors().empty());
    const auto progress = recorder.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.back().jobFinished);
    EXPECT_EQ(progress.back().bytes, 0);
    EXPECT_EQ(sinks.file("open"), data.substr(0, 3000));
}

// An engaged empty answer is "nothing yet": a 0-byte step, and the job goes on.
class HesitantSource : public StringSource {
public:
    using StringSource::StringSource;
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        if (mEmpty++ % 2 == 0) return BytesRef{};
        return StringSource::getFrontBuffer(maxSize);
    }

private:
    int mEmpty = 0;
};

TEST(DownloadWorkerEnds, EmptyAnswerIsAZeroByteStep) {
    TempDir dir("quarn-worker");
    const std::string data = randomBytes(3000, 4);
    FactorySourceController sources(
            [&](int, const DownloadJob&) { return std::make_unique<HesitantSource>(data, 1000); });
    StringSinkController sinks;
    JobQueue queue({plainJob("slow", 3000)});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    EXPECT_TRUE(recorder.errors().empty());
    std::vector<std::pair<int64_t, bool>> steps;
    for (const auto& p : recorder.progress()) steps.emplace_back(p.bytes, p.jobFinished);
    const std::vector<std::pair<int64_t, bool>> expected = {{0, false},    {1000, false}, {0, false},
                                                            {1000, false}, {0, false},    {1000, true}};
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(sinks.file("slow"), data);
}

TEST(DownloadWorkerStart, JobWithoutSpansFailsBeforeAnythingIsOpened) {
    TempDir dir("quarn-worker");
    int requests = 0;
    const std::string data = "abc";
    FactorySourceController sources([&](int, const DownloadJob&) {
        ++requests;
        return std::make_unique<StringSource>(data, 10);
    });
    StringSinkController sinks;
    DownloadJob empty = plainJob("empty", 0);
    empty.spans.clear();
    JobQueue queue({empty, plainJob("next", 3)});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(recorder.errors()[0].error.type, DownloadErrorCode::OutOfBounds);
    EXPECT_EQ(recorder.errors()[0].jobIndex, 0);
    EXPECT_EQ(requests, 1);  // only the next job's
    EXPECT_EQ(sinks.file("next"), data);
}

TEST(DownloadWorkerStart, ErrorAnswerStopsTheWorker) {
    TempDir dir("quarn-worker");
    const std::string data = "abc";
    FactorySourceController sources([&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 10); });
    StringSinkController sinks;
    DownloadJob empty = plainJob("empty", 0);
    empty.spans.clear();
    JobQueue queue({empty, plainJob("never", 3)});
    Recorder recorder;
    recorder.answer = [](const IndexedError&) { return false; };
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    EXPECT_EQ(recorder.errors().size(), 1u);
    EXPECT_TRUE(recorder.progress().empty());
    EXPECT_EQ(recorder.finished(), 1);
}

// A map journal that cannot be loaded fails its job; the next job with the same id uses the
// journal as it stands, one with another id loads its own.
TEST(DownloadWorkerStart, MapJournalIsReusedByIdAndReplacedForAnother) {
    TempDir dir("quarn-worker");
    for (MapJournalName name : {MapJournalName::IPSrcCpyS, MapJournalName::TgtCpyS}) {
        Quarn::Test::WriteFile(MapJournal(MapJournal::Params{name, dir.path()}).path(), "not a journal");
    }
    const std::string data = randomBytes(100, 5);
    FactorySourceController sources([&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 64); });
    StringSinkController sinks;
    auto job = [&](const std::string& name, MapJournalName id, int64_t marker) {
        DownloadJob j = plainJob(name, 100, false);
        j.journalKey = MapJournalKey{static_cast<uint32_t>(id), marker};
        return j;
    };
    JobQueue queue({job("a", MapJournalName::IPSrcCpyS, 1), job("b", MapJournalName::IPSrcCpyS, 2),
                    job("c", MapJournalName::TgtCpyS, 3)});
    Recorder recorder;
    runToEnd(1, sources, sinks, queue, dir.path(), recorder);
    const auto errors = recorder.errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].jobIndex, 0);
    EXPECT_EQ(errors[0].error.type, DownloadErrorCode::FileError);
    EXPECT_EQ(errors[1].jobIndex, 2);
    EXPECT_EQ(sinks.file("b"), data);
    // b's final save rewrote the journal with its offsets.
    MapJournal saved(MapJournal::Params{MapJournalName::IPSrcCpyS, dir.path()});
    ASSERT_TRUE(saved.load().isOk());
    EXPECT_EQ(saved.get("writeOffset"), 100);
    EXPECT_EQ(saved.get("srcCpyProgress"), 2);
}

// The controller hears why, and that the worker is done, so it never waits for it.
TEST(DownloadWorkerStart, ThreadThatCannotStartIsReportedAndFinishes) {
    Quarn::Test::TestAllocator allocator;
    Quarn::Allocator::ICoreAllocator* previous = Quarn::Thread::GetAllocator();
    Quarn::Thread::SetAllocator(&allocator);
    allocator.FailNext(1);
    const std::string data = "abc";
    FactorySourceController sources([&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 10); });
    StringSinkController sinks;
    JobQueue queue({plainJob("x", 3)});
    Recorder recorder;
    {
        TempDir dir("quarn-worker");
        DownloadWorker worker(0, DownloadWorker::Params{sources, sinks, queue, recorder.callbacks(), dir.path()});
        worker.run();
        EXPECT_EQ(recorder.finished(), 1);
    }
    Quarn::Thread::SetAllocator(previous);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_NE(recorder.errors()[0].error.errorDetails.find("DownloadWorker"), std::string::npos);
    EXPECT_TRUE(recorder.progress().empty());
}

TEST(ShouldIgnoreFile, TestsTheDestinationElseTheSource) {
    DownloadJob job = plainJob("Data/movie.bik", 1);
    EXPECT_TRUE(shouldIgnoreFile(job, ".bik"));
    EXPECT_TRUE(shouldIgnoreFile(job, ""));
    EXPECT_FALSE(shouldIgnoreFile(job, ".BIK"));
    job.destination = std::string("Other/file");
    EXPECT_FALSE(shouldIgnoreFile(job, ".bik"));
    job.destination = MemoryBufferId(1);
    EXPECT_FALSE(shouldIgnoreFile(job, ""));
}

}  // namespace
}  // namespace vel::services::downloader
