// The download controller on scripted sources and memory sinks: grouping, stops by the control,
// failures from several workers, the error decision's journal removal, session journals that
// cannot be written, and the planning of archive entries with and without a job journal.

#include "WorkerHarness.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/DownloadController.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/StandardJobJournal.h>
#include <vel/services/downloader/UpdateController.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::utils::Singleton;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using namespace test;

// What the monitor reported, kept for the test; filled on the notifying threads.
struct MonitorLog {
    // The listeners capture this, so the log must stay where it was built for as long as the
    // monitor can notify.
    explicit MonitorLog(protocol::Monitor& monitor) {
        monitor.onProgress.addListener({[this](protocol::DownloaderProgress p) {
                                            std::lock_guard lock(mutex);
                                            progress.push_back(p);
                                        },
                                        foundation::Event<protocol::DownloaderProgress>::nextId(),
                                        {}});
        // Only a warning wakes the waiters on changed; WaitForWarnings depends on that, while
        // progress is just stored.
        monitor.onWarning.addListener({[this](const DownloadError& e) {
                                           std::lock_guard lock(mutex);
                                           warnings.push_back(e);
                                           changed.notify_all();
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
    }
    size_t warningCount() {
        std::lock_guard lock(mutex);
        return warnings.size();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::DownloaderProgress> progress;
    std::vector<DownloadError> warnings;
};

// The member order matters: log needs a built monitor, and controller comes last so that it is
// destroyed first, while the parameters, control and monitor it was created from still exist.
struct Rig {
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    MonitorLog log{monitor};
    std::unique_ptr<UpdateController> controller;

    explicit Rig(const std::string& journalFolder = {}) {
        params.journalFolder = journalFolder;
        controller = createUpdateController(params, control, monitor);
    }
};

// The configuration singleton lives exactly as long as this object, so settings end with the
// scope. The enum of the same name has to be written config::ConfigScope; a local variable called
// config does not hide the namespace, because lookup before :: ignores variables.
class ConfigScope {
public:
    ConfigScope() : config(Singleton<config::ConfigSystem>::create()) {}
    ~ConfigScope() { Singleton<config::ConfigSystem>::destroy(); }
    config::ConfigSystem& config;
};

// The spans are laid end to end in the destination, whatever gaps the source has: {0, 10} and {20,
// 30} get destination offsets 0 and 10. With no ranges the job has no spans and stands for an
// empty file. The name serves as both source and journal key, so a test can recognise a job after
// it has been moved in a list.
DownloadJob jobOver(std::vector<Range> ranges, const std::string& name = "f") {
    DownloadJob job;
    int64_t at = 0;
    for (const Range& r : ranges) {
        job.spans.push_back(Span{r, at, 0, 0, 0});
        at += r.end - r.start;
    }
    job.source = name;
    job.journalKey = name;
    job.destination = std::string();
    job.finishesFile = true;
    return job;
}

// --- grouping ---

struct GroupCase {
    const char* name;
    // Source ranges by job, half-open: {0, 100} and {100, 200} touch without overlapping.
    std::vector<std::vector<Range>> jobs;
    int workers;
    // Applied to a fresh configuration before planning; with an empty list the defaults hold.
    std::vector<std::pair<const char*, const char*>> settings;
    // Expected: the caller's index of each job in working order, and its group (none: {-1, -1}).
    std::vector<int64_t> order;
    std::vector<Range> groups;
    // Null means that planning must succeed without a warning; otherwise this is the exact text of
    // the single warning.
    const char* warning;
};

// Jobs are joined in order of source start while the gap, the group's size and the number of jobs
// allow it. Each job of a group carries the group's whole source range, so neighbours {0, 100} and
// {120, 200} both show {0, 200}. A list that cannot be merged gets no groups at all, even for jobs
// that had no part in the conflict.
TEST(DownloadControllerGrouping, PlansGroupsAsTheThresholdsSay) {
    const Range none{-1, -1};
    // The numbers sit on the edges. From 10 to 1034 the gap is 1024 and is bridged; from 1040 to
    // 2065 it is 1025 and is not. With a size limit of 100 the first job makes 90, the second
    // takes the group to 200 and is still accepted, and only then is the group closed. Five jobs
    // at two to a group give two, two and one. Two jobs over four workers give 0 in whole numbers,
    // and each job stands alone.
    const std::vector<GroupCase> cases = {
            {"neighbours share, a far job is alone",
             {{{0, 100}}, {{120, 200}}, {{5000, 6000}}},
             1,
             {},
             {0, 1, 2},
             {{0, 200}, {0, 200}, {5000, 6000}},
             nullptr},
            {"jobs over workers is 0: every job alone",
             {{{0, 10}}, {{10, 20}}},
             4,
             {},
             {0, 1},
             {{0, 10}, {10, 20}},
             nullptr},
            {"overlap refused",
             {{{0, 100}}, {{50, 60}}, {{200, 300}}},
             1,
             {},
             {0, 1, 2},
             {none, none, none},
             "overlapping source spans, not mergable"},
            {"gap inside a job refused",
             {{{0, 10}, {20, 30}}, {{40, 50}}},
             1,
             {},
             {0, 1},
             {none, none},
             "source spans have gaps between them, not mergable"},
            {"closed once its size exceeds the limit",
             {{{0, 90}}, {{90, 200}}, {{200, 210}}},
             1,
             {{"app.downloadJobGroupSizeThreshold", "100"}},
             {0, 1, 2},
             {{0, 200}, {0, 200}, {200, 210}},
             nullptr},
            {"sorted by source start, indices follow",
             {{{300, 400}}, {{0, 100}}, {{100, 200}}},
             1,
             {},
             {1, 2, 0},
             {{0, 400}, {0, 400}, {0, 400}},
             nullptr},
            {"a gap of the threshold is bridged, one more byte is not",
             {{{0, 10}}, {{1034, 1040}}, {{2065, 2070}}},
             1,
             {},
             {0, 1, 2},
             {{0, 1040}, {0, 1040}, {2065, 2070}},
             nullptr},
            {"merge gap from the configuration",
             {{{0, 10}}, {{20, 30}}},
             1,
             {{"app.downloadJobMergeGapThreshold", "5"}},
             {0, 1},
             {{0, 10}, {20, 30}},
             nullptr},
            {"at most the configured jobs per group",
             {{{0, 1}}, {{1, 2}}, {{2, 3}}, {{3, 4}}, {{4, 5}}},
             1,
             {{"app.numDownloadJobsInGroupThreshold", "2"}},
             {0, 1, 2, 3, 4},
             {{0, 2}, {0, 2}, {2, 4}, {2, 4}, {4, 5}},
             nullptr},
            {"a limit of 0 makes every job a group",
             {{{0, 1}}, {{1, 2}}},
             1,
             {{"app.numDownloadJobsInGroupThreshold", "0"}},
             {0, 1},
             {{0, 1}, {1, 2}},
             nullptr},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so the thresholds set by one case do not reach the next.
        ConfigScope config;
        for (const auto& [key, value] : c.settings) config.config.set(key, value, config::ConfigScope::App);
        protocol::Monitor monitor;
        MonitorLog log(monitor);
        std::vector<DownloadJob> jobs;
        std::vector<int64_t> index;
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            // The name records the caller's position, which shows later where sorting has put the
            // job.
            jobs.push_back(jobOver(c.jobs[i], "j" + std::to_string(i)));
            index.push_back(static_cast<int64_t>(i));
        }
        // Both lists are changed in place and must stay in step: index[i] tells which of the
        // caller's jobs now stands at i.
        const bool planned = planJobGroups(jobs, index, c.workers, monitor);
        EXPECT_EQ(planned, c.warning == nullptr);
        EXPECT_EQ(index, c.order);
        for (size_t i = 0; i < jobs.size(); ++i) {
            // For the sorted case the order is {1, 2, 0}, so the first job must now be "j1".
            EXPECT_EQ(std::get<std::string>(jobs[i].source), "j" + std::to_string(c.order[i]));
            // A job without a group compares as {-1, -1}, so the cases with and without groups
            // share one check.
            EXPECT_EQ(jobs[i].groupSourceRange.value_or(none), c.groups[i]) << "job " << i;
        }
        if (c.warning != nullptr) {
            ASSERT_EQ(log.warnings.size(), 1u);
            EXPECT_EQ(log.warnings[0].type, DownloadErrorCode::OutOfBounds);
            EXPECT_EQ(log.warnings[0].errorDetails, c.warning);
            // The code is present and 0, which is not the same as an optional left empty.
            EXPECT_EQ(log.warnings[0].externalCode, std::optional<int32_t>(0));
        } else {
            EXPECT_TRUE(log.warnings.empty());
        }
    }
}

// --- download ---

TEST(DownloadController, EmptyListReturnsAtOnce) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    ListJournal journal(dir.path(), "");
    StringSinkController sink;
    // The factory yields no source: with no jobs, none is needed.
    FactorySourceController source([](int, const DownloadJob&) -> std::unique_ptr<SourceIO> { return nullptr; });
    auto r = rig.controller->download(&source, &sink, {}, {7, 9}, std::ref(journal), DownloadStep::Downloading,
                                      DownloadController::kStopOnAnyError, 2, true);
    ASSERT_TRUE(r.isOk());
    // The count stays at the start of the range, 7; it does not jump to the end, 9, because
    // nothing was copied.
    EXPECT_EQ(r.peekUnchecked(), 7);
    EXPECT_TRUE(rig.log.progress.empty());
}

TEST(DownloadController, CopiesEveryJobRecordsFinishedFilesAndCountsFromTheRangeStart) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    const std::string data = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The jobs hold 10, 26 and 0 bytes, together the 36 between 100 and 136. The empty one has
    // nothing to copy but must still be recorded as finished.
    std::vector<DownloadJob> jobs = {jobOver({{0, 10}}, "a"), jobOver({{10, 36}}, "b"), jobOver({}, "empty")};
    jobs[1].spans[0].dest_offset = 0;
    ListJournal journal(dir.path(), "");
    StringSinkController sink;
    FactorySourceController source([&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 4); });
    auto r = rig.controller->download(&source, &sink, jobs, {100, 136}, std::ref(journal), DownloadStep::Downloading,
                                      DownloadController::kStopOnAnyError, 2, false);
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().error.errorDetails;
    // The result counts from the start of the range: 100 + 36 = 136.
    EXPECT_EQ(r.peekUnchecked(), 136);
    EXPECT_EQ(sink.file("a"), data.substr(0, 10));
    EXPECT_EQ(sink.file("b"), data.substr(10));
    ASSERT_GE(rig.log.progress.size(), 2u);
    // The first report comes at the starting count and the last at the total, so a resumed
    // download shows its earlier bytes from the beginning.
    EXPECT_EQ(rig.log.progress.front(), (protocol::DownloaderProgress{100, 136, DownloadStep::Downloading}));
    EXPECT_EQ(rig.log.progress.back(), (protocol::DownloaderProgress{136, 136, DownloadStep::Downloading}));
    // A second journal object reads the file back, so the check covers what was written to disk
    // and not what the first object holds in memory.
    ListJournal reread(dir.path(), "");
    reread.readEntries({});
    EXPECT_EQ(reread.size(), 3u);
    EXPECT_TRUE(reread.containsName("a"));
    EXPECT_TRUE(reread.containsName("b"));
    // The empty file is recorded with size 0.
    EXPECT_TRUE(reread.contains("empty", 0));
}

// The key kind must fit the session journal: names for a list journal, map keys for a map journal.
// A mismatch raises an assert and leaves the journal as it was, but the copy itself still
// succeeds. The third block uses a fitting key, which shows that the map journal does record when
// it can.
TEST(DownloadController, MismatchedSessionJournalKeysAssertAndRecordNothing) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    // Collects the asserts raised during the test so that they can be counted by their text.
    foundation::testing::AssertRecorder asserts;
    const std::string data(64, 'x');
    StringSinkController sink;
    FactorySourceController source([&](int, const DownloadJob&) { return std::make_unique<StringSource>(data, 64); });
    {
        DownloadJob job = jobOver({{0, 8}}, "m");
        // A map key handed to a list journal, which has no name to record.
        job.journalKey = MapJournalKey{1, 5};
        ListJournal journal(dir.path(), "");
        ASSERT_TRUE(rig.controller
                            ->download(&source, &sink, {job}, {0, 8}, std::ref(journal), DownloadStep::Downloading,
                                       DownloadController::kStopOnAnyError, 1, false)
                            .isOk());
        EXPECT_EQ(asserts.count("Invalid journal type for ListSessionJournal"), 1u);
        EXPECT_EQ(journal.size(), 0u);
    }
    {
        MapJournal journal({MapJournalName::UMD, dir.path()});
        ASSERT_TRUE(rig.controller
                            ->download(&source, &sink, {jobOver({{0, 8}}, "s")}, {0, 8}, std::ref(journal),
                                       DownloadStep::Downloading, DownloadController::kStopOnAnyError, 1, false)
                            .isOk());
        EXPECT_EQ(asserts.count("Invalid journal type for MapJournal"), 1u);
        EXPECT_FALSE(journal.get("srcCpyProgress").has_value());
    }
    {
        DownloadJob job = jobOver({{0, 8}}, "m");
        // A fitting key: its second number, 77, is what the journal must hold under srcCpyProgress
        // afterwards.
        job.journalKey = MapJournalKey{0, 77};
        MapJournal journal({MapJournalName::UMD, dir.path()});
        ASSERT_TRUE(rig.controller
                            ->download(&source, &sink, {job}, {0, 8}, std::ref(journal), DownloadStep::Downloading,
                                       DownloadController::kStopOnAnyError, 1, false)
                            .isOk());
        EXPECT_EQ(journal.getLocked("srcCpyProgress"), std::optional<int64_t>(77));
    }
}

// Nanoseconds, so that a rewrite within the same second is still noticed; -1 when the file cannot
// be examined.
int64_t mtimeNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Serves its string until the test stops it, then has nothing at the moment, for ever.
class StoppableSource : public StringSource {
public:
    using StringSource::StringSource;
    // Atomic because the test's hook sets it and getFrontBuffer reads it with no lock around
    // either.
    std::atomic<bool> stopped{false};
    // The base class is asked first because its onRead hook may set stopped. In that case the view
    // just fetched is dropped and an empty one returned, which means nothing at the moment;
    // nullopt would mean the end or a failure.
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        auto view = StringSource::getFrontBuffer(maxSize);  // onRead may stop it
        return stopped.load() ? BytesRef() : view;
    }
};

TEST(DownloadController, CancelMidDownloadCountsTheBytesSoFarAndWritesNoJournal) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    MapJournal journal({MapJournalName::UMD, dir.path()});
    // Saved once beforehand so that the file exists and has a modification time to compare.
    ASSERT_TRUE(journal.save().isOk());
    const std::string data(1000, 'd');
    // A starting value that mtimeNs does not return for a missing file (-1), so the last check
    // fails if the hook never ran.
    int64_t mtimeAtStop = -2;
    StringSinkController sink;
    FactorySourceController source([&](int, const DownloadJob&) {
        auto s = std::make_unique<StoppableSource>(data, 100);
        // The hook keeps a raw pointer since ownership moves to the controller on return; the
        // source owns the hook, so the pointer is valid whenever the hook runs.
        s->onRead = [&, raw = s.get()](int64_t at) {
            // With pieces of 100 bytes this is the fourth read: 0, 100 and 200 have been served,
            // so exactly 300 bytes precede the stop.
            if (at == 300 && !raw->stopped.load()) {
                // The time is noted before the cancel is given, so a journal write caused by the
                // cancel would change it. The source stops before the command too, which keeps
                // further bytes from slipping in between.
                mtimeAtStop = mtimeNs(journal.path());
                raw->stopped.store(true);
                // The command is stored before the notification, so that a listener woken by it
                // already reads kCancel.
                rig.control.command.store(protocol::Control::kCancel);
                rig.control.onCommandChanged.notify();
            }
        };
        return s;
    });
    auto r = rig.controller->download(&source, &sink, {jobOver({{0, 1000}}, "c")}, {0, 1000}, std::ref(journal),
                                      DownloadStep::Downloading, DownloadController::kStopOnAnyError, 1, false);
    // A cancel is not an error: the call returns the count reached so far.
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.peekUnchecked(), 300);
    EXPECT_EQ(sink.file("c").size(), 300u);
    EXPECT_EQ(mtimeNs(journal.path()), mtimeAtStop);
}

// Fails at its first read once every worker has come to one, so the failures meet.
class MeetingFailure : public SourceIO {
public:
    // Shared by the sources that are to meet, which hold it by reference, so it has to outlive
    // them.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
    };
    MeetingFailure(Meeting& meeting, int expected, std::string name)
        : mMeeting(meeting), mExpected(expected), mName(std::move(name)) {}
    void consume(int64_t) override {}
    std::optional<BytesRef> getFrontBuffer(size_t) override {
        std::unique_lock lock(mMeeting.mutex);
        ++mMeeting.count;
        mMeeting.arrived.notify_all();
        // The wait has a limit, so a run in which the other worker never comes ends in failed
        // checks and does not hang. The lock is released while waiting, which lets the other
        // worker raise count.
        mMeeting.arrived.wait_for(lock, Quarn::Test::kEventWait, [&] { return mMeeting.count >= mExpected; });
        // nullopt ends the stream; getLastError then says that it was a failure and not the normal
        // end.
        return std::nullopt;
    }
    void cancel() override {}
    std::optional<DownloadError> getLastError() override {
        // The source's name travels in the error's context, so the test can tell which job failed
        // without trusting the index.
        return makeDownloadError(DownloadErrorCode::Network, "failed", mName);
    }
    Result<void, DownloadError> seek(int64_t, int64_t) override { return makeOk(); }

private:
    Meeting& mMeeting;
    int mExpected;
    std::string mName;
};

TEST(DownloadController, TwoWorkersFailingTogetherGiveOneErrorNamingTheCallersJob) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    ListJournal journal(dir.path(), "");
    MeetingFailure::Meeting meeting;
    // Atomic because the decision may be asked on both workers at once.
    std::atomic<int> asked{0};
    StringSinkController sink;
    FactorySourceController source([&](int, const DownloadJob& job) {
        return std::make_unique<MeetingFailure>(meeting, 2, std::get<std::string>(job.source));
    });
    // Grouping sorts the far job first: the working list is the caller's reversed.
    const std::vector<DownloadJob> jobs = {jobOver({{5000, 5010}}, "far"), jobOver({{0, 10}}, "near")};
    auto r = rig.controller->download(
            &source, &sink, jobs, {0, 20}, std::ref(journal), DownloadStep::Downloading,
            [&](const IndexedError&) {
                ++asked;
                // False ends the download with the error.
                return false;
            },
            2, true);
    ASSERT_TRUE(r.isError());
    const IndexedError& e = r.peekErrorUnchecked();
    ASSERT_TRUE(e.jobIndex == 0 || e.jobIndex == 1);
    // The index must refer to the caller's list. If "near" fails it stands at 0 in the working
    // list but at 1 for the caller, so an index that was not translated back would name "far"
    // here.
    EXPECT_EQ(std::get<std::string>(jobs[static_cast<size_t>(e.jobIndex)].source), e.error.extraContext);
    EXPECT_EQ(e.bytesDone, 0);
    // Both failures are put to the decision, although the call returns a single error.
    EXPECT_EQ(asked.load(), 2);
}

// Inflates nothing: the bytes are no deflate stream.
TEST(DownloadController, DecompressionFailureRemovesTheJobJournalBeforeTheCallerIsAsked) {
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    ListJournal journal(dir.path(), "");
    // The first byte of a deflate stream holds the block type in its second and third bits; with
    // all bits set that type is the reserved one, so inflating fails at once.
    const std::string garbage(64, '\xff');
    // Both files of the job's journal are planted, so their removal can be seen.
    WriteFile(StandardJobJournal::journalPath(dir.path(), "z"), "old");
    WriteFile(StandardJobJournal::stateFilePath(dir.path(), "z"), "old");
    DownloadJob job = jobOver({{0, 64}}, "z");
    job.isCompressed = true;
    // Starts as true, so the test fails if the decision is never asked.
    bool journalLeftWhenAsked = true;
    DownloadErrorCode typeAsked = DownloadErrorCode::None;
    StringSinkController sink;
    FactorySourceController source(
            [&](int, const DownloadJob&) { return std::make_unique<StringSource>(garbage, 64); });
    auto r = rig.controller->download(
            &source, &sink, {job}, {0, 64}, std::ref(journal), DownloadStep::Downloading,
            [&](const IndexedError& e) {
                typeAsked = e.error.type;
                // Looked at inside the decision, since what counts is that the files are already
                // gone at that moment and not merely after the download.
                journalLeftWhenAsked = StandardJobJournal::exists(dir.path(), "z") ||
                                       ::access(StandardJobJournal::stateFilePath(dir.path(), "z").c_str(), F_OK) == 0;
                // True accepts the failure, so the download goes on and ends as a success.
                return true;
            },
            1, false);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(typeAsked, DownloadErrorCode::Decompression);
    EXPECT_FALSE(journalLeftWhenAsked);
    EXPECT_TRUE(rig.log.warnings.empty());
}

TEST(DownloadController, PlainHttpSchemeAloneIsALocalPathWithOneWorker) {
    ConfigScope config;
    // Three network workers are configured, so a scheme wrongly taken for a network address could
    // show up as several thread numbers.
    config.config.set("qa.numNetworkWorkers", "3", config::ConfigScope::App);
    TempDir dir("quarn-ctl");
    Rig rig(dir.path());
    rig.params.installFolder = dir / "install";
    ListJournal journal(dir.path(), "");
    std::vector<DownloadJob> jobs;
    // Six jobs give several workers, if there were any, enough to share between them.
    for (int i = 0; i < 6; ++i) jobs.push_back(jobOver({{0, 10}}, "f" + std::to_string(i)));
    std::mutex mutex;
    std::set<long> threads;
    std::vector<DownloadErrorCode> types;
    // The scheme has no host after it. Taken as a local path it gives no file to read, so each of
    // the six jobs fails and is put to the decision.
    auto r = rig.controller->download(jobs, {0, 60}, std::ref(journal), "http://", DownloadStep::Downloading, false,
                                      [&](const IndexedError& e) {
                                          std::lock_guard lock(mutex);
                                          // The kernel's thread number, gathered in a set: one
                                          // element means that a single worker handled all six
                                          // jobs.
                                          threads.insert(::syscall(SYS_gettid));
                                          types.push_back(e.error.type);
                                          // Accepting each error lets the run reach all the jobs;
                                          // stopping would leave fewer than six types.
                                          return true;
                                      });
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(threads.size(), 1u);
    ASSERT_EQ(types.size(), 6u);
    for (DownloadErrorCode type : types) EXPECT_NE(type, DownloadErrorCode::Network);
}

// Serves nothing until the monitor has two warnings, so the loop ticks at least twice.
class WaitForWarnings : public SourceIO {
public:
    WaitForWarnings(MonitorLog& log, const std::string& data) : mLog(log), mData(data) {}
    void consume(int64_t n) override { mAt += static_cast<size_t>(n); }
    std::optional<BytesRef> getFrontBuffer(size_t maxSize) override {
        std::unique_lock lock(mLog.mutex);
        // Waits under the log's own mutex, the one its listener takes to add a warning. It waits
        // 50 ms at most and then returns an empty view, so the worker gets control back between
        // attempts and is not held in one long call.
        if (!mLog.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return mLog.warnings.size() >= 2; })) {
            return BytesRef();
        }
        // All bytes served: nullopt together with an empty getLastError is the normal end.
        if (mAt >= mData.size()) return std::nullopt;
        return BytesRef(reinterpret_cast<const uint8_t*>(mData.data()) + mAt, std::min(maxSize, mData.size() - mAt));
    }
    void cancel() override {}
    std::optional<DownloadError> getLastError() override { return std::nullopt; }
    Result<void, DownloadError> seek(int64_t at, int64_t) override {
        mAt = static_cast<size_t>(at);
        return makeOk();
    }

private:
    MonitorLog& mLog;
    const std::string& mData;
    size_t mAt = 0;
};

// Run as another user by the test below: the journal folder is root's.
TEST(DownloadControllerChild, DISABLED_UnwritableJournalFolder) {
    const char* folder = std::getenv("QUARN_TEST_JOURNAL_FOLDER");
    // The parent passes the folder through the environment; without it there is nothing to test.
    ASSERT_NE(folder, nullptr);
    Rig rig(folder);
    ListJournal journal(folder, "");
    const std::string data(100, 'w');
    StringSinkController sink;
    FactorySourceController source(
            [&](int, const DownloadJob&) { return std::make_unique<WaitForWarnings>(rig.log, data); });
    // The source holds its data back until two warnings have come, so the session journal must
    // have failed to save at least twice while the job was still running.
    auto r = rig.controller->download(&source, &sink, {jobOver({{0, 100}}, "w")}, {0, 100}, std::ref(journal),
                                      DownloadStep::Downloading, DownloadController::kStopOnAnyError, 1, false);
    ASSERT_TRUE(r.isOk());
    // All 100 bytes arrive: a session journal that cannot be written costs warnings, not the
    // download.
    EXPECT_EQ(r.peekUnchecked(), 100);
    EXPECT_EQ(sink.file("w"), data);
    std::lock_guard lock(rig.log.mutex);
    // Two ticks at least, then the final write.
    EXPECT_GE(rig.log.warnings.size(), 3u);
    for (const DownloadError& w : rig.log.warnings) EXPECT_EQ(w.type, DownloadErrorCode::JournalError);
    // The parent looks for this line in the output.
    std::printf("warnings: %zu\n", rig.log.warnings.size());
}

TEST(DownloadController, UnwritableSessionJournalWarnsEachTickAndSucceedsAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    TempDir dir("quarn-ctl");
    // With 0755 the other user can enter the folder and read it but create nothing in it, so
    // saving the journal fails.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    auto r = user.Run({"env", "QUARN_TEST_JOURNAL_FOLDER=" + dir.path(), user.program(),
                       "--gtest_also_run_disabled_tests",
                       "--gtest_filter=DownloadControllerChild.DISABLED_UnwritableJournalFolder"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // Success alone does not prove much, since a filter that matches no test also exits with
    // success; the printed line shows that the child ran to its end.
    EXPECT_NE(r.out.find("warnings: "), std::string::npos) << r.out;
}

// The parameters hold no archive entries and no journal folder, and the address information is
// empty, yet the run counts as completed and not as an error.
TEST(UpdateControllerEntry, RunCompletesAJobWithNothingToDo) {
    Rig rig;
    auto r = runUpdateController(*rig.controller, protocol::UrlInfo{});
    ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, false, false}));
    // Takes the pointer by reference and clears it, so the caller is not left with a dangling
    // controller.
    destroyUpdateController(rig.controller);
    EXPECT_EQ(rig.controller, nullptr);
}

// --- transformArchiveToJob ---

class TransformArchive : public ::testing::Test {
protected:
    void SetUp() override {
        params.journalFolder = dir / "journals";
        params.installFolder = dir / "install";
        ASSERT_EQ(::mkdir(params.journalFolder.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(params.installFolder.c_str(), 0755), 0);
        // A local header at 900 of the entry below, with a 4-byte extra field.
        WriteFile(archivePath, archiveWithHeader(localHeader()));
        // Equal to the length of the archive file, so a range that runs to the end of the disk
        // ends at 2000.
        params.currentDiskSize = 2000;
    }

    static constexpr const char* kName = "entry.name";

    // A stored entry: both sizes are 500, so bytes read and bytes written advance together. The
    // default estimate is the largest 64-bit value; header gives the local header's place in the
    // archive.
    archive::ZipFileInfo entry(uint64_t header, uint64_t estimate = UINT64_MAX) {
        archive::ZipFileInfo z;
        z.fileName = kName;
        z.offsetOfLocalHeader = header;
        z.offsetOfFileData = estimate;
        z.compressedSize = 500;
        z.uncompressedSize = 500;
        z.crc32 = 0x1234;
        return z;
    }

    // The local header of entry(): signature, version, flags, method, time, date, CRC, sizes,
    // name and extra lengths, the name and the extra field.
    static std::string localHeader() {
        std::string h = "PK\x03\x04";
        // Writes the lowest byte first, as zip headers require: put(500, 4) gives F4 01 00 00.
        const auto put = [&](uint64_t value, int bytes) {
            for (int i = 0; i < bytes; ++i) h += static_cast<char>((value >> (8 * i)) & 0xFF);
        };
        put(20, 2);
        put(0, 2);
        put(0, 2);
        // Time and date, two bytes each, written as one zero of four bytes.
        put(0, 4);
        put(0x1234, 4);
        put(500, 4);
        put(500, 4);
        // The length of "entry.name"; it has to be changed together with kName, as does the 4
        // below with "XXXX".
        put(10, 2);
        put(4, 2);
        // The fixed part takes 30 bytes, the name 10 and the extra field 4. A header at 900
        // therefore ends at 944, where the entry's data begins.
        return h + kName + "XXXX";
    }
    // The header replaces as many zero bytes as it has itself, so the archive stays 2000 bytes
    // long.
    static std::string archiveWithHeader(const std::string& header) {
        std::string archive(2000, '\0');
        archive.replace(900, header.size(), header);
        return archive;
    }

    // Plans the first entry, so archiveEntries must be filled before the call. The same path is
    // passed for both names, and the bytes already done come back in resumed.
    Result<DownloadJob, DownloadError> transform(int64_t& resumed, const std::string& path = "dir/file") {
        return transformArchiveToJob(resumed, params.archiveEntries.cbegin(), path, path, params, monitor, archivePath);
    }

    TempDir dir{"quarn-transform"};
    std::string archivePath = dir / "archive.zip";
    protocol::Params params;
    protocol::Monitor monitor;
    MonitorLog log{monitor};
};

TEST_F(TransformArchive, StartComesFromTheLocalHeaderWhateverTheDirectoryEstimates) {
    // The second estimate, 1000, is wrong on purpose: the data starts at 944, and the result must
    // be the same either way.
    for (uint64_t estimate : {UINT64_MAX, uint64_t{1000}}) {
        params.archiveEntries = {entry(900, estimate)};
        int64_t resumed = -1;
        auto r = transform(resumed);
        ASSERT_TRUE(r.isOk()) << r.peekErrorUnchecked().errorDetails;
        const DownloadJob& job = r.peekUnchecked();
        ASSERT_EQ(job.spans.size(), 1u);
        // 900 + 44 bytes of header gives 944, and 500 bytes of data end at 1444.
        EXPECT_EQ(job.spans[0].src, (Range{944, 1444}));
        EXPECT_EQ(job.spans[0].dest_offset, 0);
        EXPECT_EQ(job.spans[0].entryCrc32, 0x1234u);
        EXPECT_EQ(job.declaredSize, 500);
        EXPECT_TRUE(job.finishesFile);
        EXPECT_FALSE(job.isCompressed);
        EXPECT_EQ(std::get<std::string>(job.journalKey), "dir/file");
        EXPECT_EQ(std::get<std::string>(job.destination), "");
        EXPECT_EQ(resumed, 0);
    }
}

TEST_F(TransformArchive, MultiDiskEnds) {
    struct Case {
        const char* name;
        int8_t current, max;
        uint16_t entryDisk, nextDisk;
        bool hasNext;
        Range span;
        bool finishesFile;
    };
    // Here the end comes from the disk's layout and not from the compressed size, which would give
    // 1444. An entry followed by another on the same disk ends at that one's header, 1200;
    // otherwise it runs to the end of the disk, 2000. Only an entry whose successor starts on the
    // next disk is left unfinished. One begun on an earlier disk continues at 0 on this one.
    const std::vector<Case> cases = {
            {"not the last disk, next entry on it", 0, 1, 0, 0, true, {944, 1200}, true},
            {"not the last disk, next entry on the next", 0, 1, 0, 1, true, {944, 2000}, false},
            {"last entry of a disk before the last", 0, 1, 0, 0, false, {944, 2000}, true},
            {"continued from an earlier disk onto the last", 1, 1, 0, 1, true, {0, 1200}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.currentDiskNum = c.current;
        params.maxDiskNum = c.max;
        auto z = entry(900);
        z.diskNo = c.entryDisk;
        params.archiveEntries = {z};
        if (c.hasNext) {
            // The second entry marks where the first one ends, by its header offset and its disk
            // number.
            auto next = entry(1200);
            next.diskNo = c.nextDisk;
            params.archiveEntries.push_back(next);
        }
        int64_t resumed = 0;
        auto r = transform(resumed);
        ASSERT_TRUE(r.isOk());
        ASSERT_EQ(r.peekUnchecked().spans.size(), 1u);
        EXPECT_EQ(r.peekUnchecked().spans[0].src, c.span);
        EXPECT_EQ(r.peekUnchecked().finishesFile, c.finishesFile);
        // The span names the disk being read, not the one the entry began on: in the last case
        // that is 1, although the entry's own disk is 0.
        EXPECT_EQ(r.peekUnchecked().spans[0].diskNum, c.current);
    }
}

TEST_F(TransformArchive, UnreadableLocalHeaderIsADataExpectationError) {
    params.archiveEntries = {entry(900)};
    // A path with no file behind it, so the local header cannot be read and the start of the data
    // stays unknown.
    archivePath = dir / "missing.zip";
    int64_t resumed = 0;
    auto r = transform(resumed);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::DataExpectation);
    EXPECT_EQ(r.peekErrorUnchecked().errorDetails,
              "Could not obtain local file offsets in multi disk cross disk ranges");
    EXPECT_EQ(r.peekErrorUnchecked().extraContext, archivePath);
}

// The local header must agree with the central record, or nothing of the entry is planned.
TEST_F(TransformArchive, ALocalHeaderThatDisagreesIsRefusedNamingTheEntry) {
    struct Case {
        const char* name;
        size_t offset;  // in the local header
        char value;
        const char* what;
    };
    // Each case changes one byte. Offset 30 is the first letter of the name, 8 the low byte of the
    // method, and 3 the last byte of the signature. Offset 23 is the second byte of the
    // uncompressed size, which turns F4 01 into F4 02: 500 becomes 756.
    const std::vector<Case> cases = {
            {"name", 30, 'E', "the name is [Entry.name] in the local header"},
            {"method", 8, 8, "the compression method is 8 in the local header and 0 in the central directory"},
            {"uncompressed size", 23, 0x02,
             "the uncompressed size is 756 in the local header and 500 in the central "
             "directory"},
            {"signature", 3, 0x05, "no local header signature"},
    };
    params.archiveEntries = {entry(900)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from a correct header, so exactly one field disagrees in each case.
        std::string header = localHeader();
        header[c.offset] = c.value;
        WriteFile(archivePath, archiveWithHeader(header));
        int64_t resumed = 0;
        auto r = transform(resumed);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.peekErrorUnchecked().type, DownloadErrorCode::DataExpectation);
        EXPECT_EQ(r.peekErrorUnchecked().errorDetails,
                  std::string("Refused the archive entry [entry.name]: its local header does not match its central "
                              "directory record: ") +
                          c.what);
    }
}

TEST_F(TransformArchive, ResumesFromARecordInsideTheEntry) {
    params.archiveEntries = {entry(900)};
    {
        // The inner scope closes the journal before transform reads it from the folder.
        StandardJobJournal journal({params.journalFolder, "dir/file", false});
        // The record says: read up to 1044, 100 bytes written, checksum so far 0xabcd. It fits the
        // entry because 944 + 100 = 1044.
        ASSERT_TRUE(journal.save(1044, 100, 0xabcd, 0, nullptr).isOk());
    }
    int64_t resumed = 0;
    auto r = transform(resumed);
    ASSERT_TRUE(r.isOk());
    ASSERT_EQ(r.peekUnchecked().spans.size(), 1u);
    // Only the remaining 400 bytes are planned. They are written from offset 100, and the checksum
    // goes on from the stored value, so the whole file can still be checked at the end.
    EXPECT_EQ(r.peekUnchecked().spans[0].src, (Range{1044, 1444}));
    EXPECT_EQ(r.peekUnchecked().spans[0].dest_offset, 100);
    EXPECT_EQ(r.peekUnchecked().spans[0].crcSeed, 0xabcdu);
    EXPECT_EQ(resumed, 100);
    EXPECT_TRUE(log.warnings.empty());
}

TEST_F(TransformArchive, RecordOutsideTheEntryStartsAfreshWithOneWarning) {
    struct Case {
        const char* name;
        int64_t source, written;
    };
    // The entry's data is [944, 1444). Position 500 would mean 500 - 944 = -444 bytes read, and
    // 1500 lies 56 past the end. Position 1444 is allowed, but 600 bytes written exceed the size
    // of 500. At 1044 a stored entry has read 100 bytes and must have written 100, not 50.
    const std::vector<Case> cases = {
            {"before the data start (negative resumed bytes)", 500, 0},
            {"past the data end", 1500, 556},
            {"written past the entry's size", 1444, 600},
            {"written and read disagree for a stored entry", 1044, 50},
    };
    params.archiveEntries = {entry(900)};
    const std::string destination = params.installFolder + "/dir/file";
    ASSERT_EQ(::mkdir((params.installFolder + "/dir").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log belongs to the fixture and would otherwise carry the warning of the case before.
        log.warnings.clear();
        // Written again for each case, because a rejected record also removes the partial file.
        WriteFile(destination, "partial");
        {
            StandardJobJournal journal({params.journalFolder, "dir/file", false});
            ASSERT_TRUE(journal.save(c.source, c.written, 7, 0, nullptr).isOk());
        }
        // Starts at -1 so that the 0 checked below must have been set by the call.
        int64_t resumed = -1;
        auto r = transform(resumed);
        ASSERT_TRUE(r.isOk());
        ASSERT_EQ(r.peekUnchecked().spans.size(), 1u);
        EXPECT_EQ(r.peekUnchecked().spans[0].src, (Range{944, 1444}));
        EXPECT_EQ(r.peekUnchecked().spans[0].dest_offset, 0);
        // The stored checksum, 7, is dropped with the record; keeping it while starting at the
        // first byte would spoil the final checksum.
        EXPECT_EQ(r.peekUnchecked().spans[0].crcSeed, 0u);
        EXPECT_EQ(resumed, 0);
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_EQ(log.warnings[0].type, DownloadErrorCode::JournalRestoreFailure);
        EXPECT_FALSE(StandardJobJournal::exists(params.journalFolder, "dir/file"));
        // The partial file is gone, so the fresh start does not write over old bytes.
        EXPECT_NE(::access(destination.c_str(), F_OK), 0);
    }
}

TEST_F(TransformArchive, UnreadableJournalRemovesItAndTheDestinationOnlyInsideTheInstallFolder) {
    params.archiveEntries = {entry(900)};
    // This is the file that "../outside" reaches from the install folder, which lies directly
    // below dir.
    const std::string outside = dir / "outside";
    WriteFile(outside, "keep");
    // Too short to hold a record.
    WriteFile(StandardJobJournal::journalPath(params.journalFolder, "../outside"), "short");
    int64_t resumed = 0;
    // Planning still succeeds: an unreadable journal costs one warning and a fresh start.
    auto r = transform(resumed, "../outside");
    ASSERT_TRUE(r.isOk());
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_FALSE(StandardJobJournal::exists(params.journalFolder, "../outside"));
    // The journal is removed, but the file it speaks of lies outside the install folder and has to
    // keep its contents.
    EXPECT_EQ(Quarn::Test::ReadFile(outside), "keep");
}

}  // namespace
}  // namespace vel::services::downloader
