// The install flow's error record, its name tables and text forms, and the monitor and control
// that a running flow shares with its steps and its owner.

#include <vel/components/contentInstall/flow/ModifyContentControl.h>
#include <vel/components/contentInstall/flow/ModifyContentFlowError.h>
#include <vel/components/contentInstall/flow/ModifyContentMonitor.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vel::components::contentInstall;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::foundation::testing::AssertRecorder;

// Checks the texts of the flow's enums, the printed error record, and the monitor and control
// through which a flow and its owner talk. The name tests walk one list of tables in which
// position i of a row stands for the value handed to the lookup. Recorders for asserts and log
// lines are set up before the calls they watch, because the calls under test report bad input
// there and still return. The monitor tests follow warnings, progress and their events on one
// thread, and the last concurrency test drives monitor and control from several threads at once.
struct NameTable {
    const char* name;
    std::vector<std::string> names;          // the text of value i
    std::function<std::string(int)> lookUp;  // value -> text
};

// Each lambda casts a plain int to its own enum, so one loop can test enums of different types.
// The names are positional: a value inserted in the middle of an enum moves the later texts, so
// its name has to go in at the same place here. The category row alone is shifted by one: index 0
// looks up -1, "Unknown", and index 4 looks up 3, "Control Error".
std::vector<NameTable> nameTables() {
    return {
            {"PrepareErrorCode",
             {"None",
              "InternalError",
              "MinOsVersionNotMet",
              "UnauthorizedError",
              "IOFailure",
              "JitUrlRequestFailed",
              "JitParseFailure",
              "ZipParseError",
              "ManifestFindError",
              "ManifestParseFailure",
              "ManifestApplyError",
              "EntitlementNotFound",
              "Unauthenticated",
              "ServerError",
              "NetworkError",
              "MissingInstall",
              "InvalidRequest",
              "ExternallyManaged",
              "EntitlementNotFoundAfterRefresh",
              "EntitlementNotFoundAfterRefreshDiffUser",
              "WrongDiskInserted",
              "DiskReadError",
              "AlreadyInstalled",
              "DiskIoError",
              "GameIsRunning",
              "OverActiveJournal",
              "InactiveEntitlement",
              "SubscriptionExpired",
              "AlreadyInQueueForSameModifyType",
              "AlreadyInQueue",
              "CancelInProgress",
              "NoUpdateAvailable",
              "MissingInstalledBase",
              "DeviceNotFound",
              "DownloadStartDateInFuture",
              "EmptySoftwareId",
              "ExpiredTrialOffer",
              "SilentError"},
             [](int v) { return toString(static_cast<PrepareErrorCode>(v)); }},
            {"DownloadErrorCode",
             {"None",
              "CleanupFailed",
              "CreateFolderError",
              "DataExpectation",
              "Decompression",
              "DestageFailure",
              "DiskFull",
              "FileError",
              "JournalRestoreFailure",
              "Network",
              "OutOfBounds",
              "SharingViolation",
              "Ssl",
              "VerificationFailure",
              "WrongDiskInserted",
              "DiskReadError",
              "PermissionFailure",
              "PermissionFailureFile",
              "DeviceNotFound",
              "IOCorruption",
              "JournalError",
              "ReadOnlyFileSystem"},
             [](int v) { return toString(static_cast<DownloadErrorCode>(v)); }},
            {"FinalizeErrorCode",
             {"DestageError", "InstallerExecutionError", "InvalidInstallerHandle", "InstallerFailed",
              "InstallerBlocked", "InstallerHung", "InstallCheckFailed", "ContentVerificationFailed",
              "SetQuarnAccessKeysFailed", "EasyAntiCheatIsRunning", "DependencyFileRemoveFailed",
              "ChangedEulaRequestFailed", "ChangedEulaParseFailed", "NetworkError", "ServerError", "Unauthenticated",
              "Unauthorized", "InternalError", "SetPermissionsFailed"},
             [](int v) { return toString(static_cast<FinalizeErrorCode>(v)); }},
            {"InstallFlowErrorCategory (from -1)",
             {"Unknown", "Prepare Error", "Download Error", "Finalize Error", "Control Error"},
             [](int v) { return toString(static_cast<InstallFlowErrorCategory>(v - 1)); }},
            {"AsyncCommand", {"Run", "Pause", "Cancel"}, [](int v) { return toString(static_cast<AsyncCommand>(v)); }},
            {"DownloadCdn",
             {"Unspecified", "Akamai", "CloudFlare", "EndValue"},
             [](int v) { return toString(static_cast<DownloadCdn>(v)); }},
            {"TouchupErrorType",
             {"none", "unknown", "executable_not_found", "dependency_install_error", "dependency_failed",
              "copy_failed"},
             [](int v) { return toString(static_cast<TouchupErrorType>(v)); }},
            {"ControlProblem",
             {"AddJobFailed", "EulaUpdateFailed", "InstallCheckFailed", "InvalidRequest", "InvalidState",
              "ManifestError", "MissingInstall", "MissingJob", "MissingParentEntitlement", "GatheringInfoFailed",
              "EmptySoftwareId"},
             [](int v) { return toString(static_cast<ControlProblem>(v)); }},
    };
}

// For a row of n names the loop asks for 0 to n - 1 and then for n itself. AsyncCommand has three
// names, so 0, 1 and 2 must give Run, Pause and Cancel, and 3 must give "unknown". A value added
// to an enum with a text but without an entry in its row fails here, because the lookup of n then
// succeeds.
TEST(FlowNames, EveryValueHasItsTextAndOneBeyondTheTableReadsUnknown) {
    for (const NameTable& table : nameTables()) {
        SCOPED_TRACE(table.name);
        // Made anew for each table, so the single report expected below belongs to this table's
        // one bad lookup.
        AssertRecorder asserts;
        for (size_t i = 0; i < table.names.size(); ++i) {
            EXPECT_EQ(table.lookUp(static_cast<int>(i)), table.names[i]) << i;
        }
        // Has to be checked before the lookup past the end, which adds a report of its own.
        EXPECT_TRUE(asserts.reports().empty());
        EXPECT_EQ(table.lookUp(static_cast<int>(table.names.size())), "unknown");
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        // The level is fatal, yet under the recorder the lookup has already returned its "unknown"
        // text.
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(reports[0].function, "toString");
    }
}

// The assert message carries the raw number, so it is checked for several values. The prepare
// codes have 38 names, 0 to 37, which makes 38 the first bad value, while 255 is the largest that
// fits in 8 bits.
TEST(FlowNames, OutOfRangeLookUps) {
    AssertRecorder asserts;
    EXPECT_EQ(toString(static_cast<PrepareErrorCode>(38)), "unknown");
    EXPECT_EQ(asserts.count("invalid name lookup value: 38"), 1u);
    EXPECT_EQ(toString(static_cast<PrepareErrorCode>(255)), "unknown");
    EXPECT_EQ(asserts.count("invalid name lookup value: 255"), 1u);
    // The message shows the enum's own value, not a table index: the categories run from -1 to 3,
    // so 4 is the first one past the end.
    EXPECT_EQ(toString(static_cast<InstallFlowErrorCategory>(4)), "unknown");
    EXPECT_EQ(asserts.count("invalid name lookup value: 4"), 1u);
    EXPECT_EQ(toString(static_cast<AsyncCommand>(3)), "unknown");

    // Only the low 8 bits of an error code are looked up.
    ModifyContentFlowError error;
    error.category = InstallFlowErrorCategory::Download;
    // The lookup keeps 0x112 & 0xff = 0x12, which is 18, and entry 18 of the download names is
    // DeviceNotFound. The higher bits do not show in the text.
    error.errorCode = 0x112;
    EXPECT_EQ(formatErrorCode(error), "Download Error - DeviceNotFound");
    // The finalize names have no "None" entry, so code 0 is a real error in this category, unlike
    // in the prepare and download tables.
    EXPECT_EQ(codeToString(InstallFlowErrorCategory::Finalize, 0), "DestageError");

    // The lookups above have left reports already, so the two calls below are judged by what they
    // add from this index on.
    const size_t before = asserts.reports().size();
    // Control and Unknown have no code names to look in, so the 5 is ignored: the text falls back
    // to "None" and an assert names the category by its number, 3 and then -1.
    EXPECT_EQ(codeToString(InstallFlowErrorCategory::Control, 5), "None");
    EXPECT_EQ(codeToString(InstallFlowErrorCategory::Unknown, 5), "None");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(reports[before].message, "invalid InstallFlowErrorCategory: 3");
    EXPECT_EQ(reports[before].function, "codeToString");
    EXPECT_EQ(reports[before + 1].message, "invalid InstallFlowErrorCategory: -1");
}

// A default record is not blank: it reads as a prepare error with code 0, the command Run, and an
// external code that is present and holds 0. Code that fills in a record has to overwrite these
// values where they do not apply.
TEST(FlowError, NewRecordAndItsTexts) {
    const ModifyContentFlowError error;
    EXPECT_EQ(toString(error),
              "message=[] category=[Prepare Error] errorCode=[None] extraContext=[] externalCode=[0] "
              "isExternal=[false] cdn=[Unspecified] command=[Run] correlationId=[] "
              "errorData=[readAccess=[true] writeAccess=[true] executeAccess=[true] ] installLogs=[]");
    // The touch-up type starts as unknown, which is 1, while the zero value means none. Clearing
    // the record to zeroes would therefore change its meaning.
    EXPECT_EQ(error.touchupError.type, TouchupErrorType::unknown);
    EXPECT_EQ(static_cast<int>(error.touchupError.type), 1);
    ASSERT_TRUE(error.externalCode.has_value());
    EXPECT_EQ(*error.externalCode, 0);
    // The error data starts in its Invalid alternative, although the text form above still prints
    // the three access flags as true.
    EXPECT_TRUE(std::holds_alternative<vel::domain::messages::content::ModifyContentErrorData::Invalid>(
            error.errorData.value));

    ModifyContentFlowError diskFull;
    diskFull.category = InstallFlowErrorCategory::Download;
    diskFull.errorCode = static_cast<uint32_t>(DownloadErrorCode::DiskFull);
    // An empty external code prints as [0], exactly like one that holds 0. Only has_value tells
    // the two apart, so the text form must not be used to decide whether a code was given.
    diskFull.externalCode.reset();
    diskFull.message = "no room";
    diskFull.isExternal = true;
    diskFull.cdn = DownloadCdn::Akamai;
    diskFull.command = AsyncCommand::PAUSE;
    EXPECT_EQ(formatErrorCode(diskFull), "Download Error - DiskFull");
    EXPECT_EQ(toString(diskFull),
              "message=[no room] category=[Download Error] errorCode=[DiskFull] extraContext=[] externalCode=[0] "
              "isExternal=[true] cdn=[Akamai] command=[Pause] correlationId=[] "
              "errorData=[readAccess=[true] writeAccess=[true] executeAccess=[true] ] installLogs=[]");
}

// Puts the number in the message, so a test can tell from the text which warning it got back and
// in what order.
ModifyContentFlowError warning(int n) {
    ModifyContentFlowError error;
    error.message = std::to_string(n);
    return error;
}

// One warning more than the queue holds: recording number 65 pushes out number 1, so 2 to 65
// remain, oldest first.
TEST(FlowMonitor, KeepsTheNewestSixtyFourWarnings) {
    // Set up before the warnings are recorded, so that the log line about the full queue lands in
    // its logger.
    vel::foundation::testing::RecordingServices services;
    ModifyContentMonitor monitor;
    for (int i = 1; i <= 65; ++i) monitor.recordWarning(warning(i));

    const auto taken = monitor.takeWarnings();
    ASSERT_EQ(taken.size(), 64u);
    EXPECT_EQ(taken.front().message, "2");
    EXPECT_EQ(taken.back().message, "65");
    // Taking hands over the whole queue and leaves it empty, so each warning is reported to one
    // taker.
    EXPECT_TRUE(monitor.takeWarnings().empty());

    int capacityLines = 0;
    for (const auto& line : services.logger.lines()) {
        // Lines with other texts may be logged too; they are skipped, so the count covers the
        // overflow alone.
        if (line.message != "reached capacity, popping warning") continue;
        ++capacityLines;
        EXPECT_EQ(line.severity, vel::LogSeverity::ERROR);
        // The logged function is the full signature, so renaming a namespace or changing the
        // parameter type of recordWarning changes this expected text as well.
        EXPECT_EQ(line.function,
                  "void vel::components::contentInstall::ModifyContentMonitor::recordWarning(const "
                  "vel::components::contentInstall::ModifyContentFlowError &)");
    }
    EXPECT_EQ(capacityLines, 1);
}

// An invalid step raises an assert but is not refused: the monitor stores 3 of 9 with that step,
// and the listener still runs once.
TEST(FlowMonitor, ProgressInvalidStepAndFractions) {
    AssertRecorder asserts;
    ModifyContentMonitor monitor;
    // A plain int is enough, since a listener runs on the thread that made the change, here the
    // test's own.
    int notified = 0;
    monitor.progressChanged.addListener({[&] { ++notified; }, 1, VEL_SOURCE_LOCATION});

    monitor.setProgress({ModifyContentFlowStep::Invalid, 3, 9});
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "progress.step != ModifyContentFlowStep::Invalid");
    EXPECT_EQ(reports[0].message, "step may not be invalid");
    EXPECT_EQ(reports[0].function, "setProgress");
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::Invalid, 3, 9}));
    EXPECT_EQ(notified, 1);

    EXPECT_DOUBLE_EQ((ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 5, 10}.fraction()), 0.5);
    // A total of zero or below gives 0.0 instead of a division, so a step that does not know its
    // total yet shows no progress rather than infinity or a negative fraction.
    EXPECT_DOUBLE_EQ((ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 1, 0}.fraction()), 0.0);
    EXPECT_DOUBLE_EQ((ModifyContentMonitor::Progress{ModifyContentFlowStep::Downloading, 1, -3}.fraction()), 0.0);

    monitor.isKvp.exchange(true);
    monitor.recordWarning(warning(1));
    // Resetting restores the default progress and drops the waiting warnings but leaves isKvp as
    // it was. An owner that reuses a monitor has to set that flag itself.
    monitor.reset();
    EXPECT_EQ(monitor.getProgress(), ModifyContentMonitor::Progress{});
    EXPECT_TRUE(monitor.takeWarnings().empty());
    EXPECT_TRUE(monitor.isKvp.load());
    EXPECT_EQ(notified, 1);  // reset raises nothing
}

// Setting the command it already holds still raises the event, so a listener must not take a
// notification as proof of a change.
TEST(FlowControl, EverySetNotifiesAndAnInvalidStateReadsAsRun) {
    AssertRecorder asserts;
    ModifyContentControl control;
    int notified = 0;
    control.commandChanged.addListener({[&] { ++notified; }, 1, VEL_SOURCE_LOCATION});

    control.setCommand(AsyncCommand::RUN);
    control.setCommand(AsyncCommand::RUN);
    EXPECT_EQ(notified, 2);

    AsyncCommand seen = AsyncCommand::RUN;
    control.setCommand(AsyncCommand::CANCEL);
    // For any command but RUN the answer is false, and the command that caused it is written
    // through the pointer, so the caller can tell a pause from a cancel.
    EXPECT_FALSE(control.checkRun(&seen));
    EXPECT_EQ(seen, AsyncCommand::CANCEL);
    control.setCommand(AsyncCommand::PAUSE);
    // The out pointer is optional: null is accepted when the caller needs just the yes or no.
    EXPECT_FALSE(control.checkRun(nullptr));
    EXPECT_TRUE(asserts.reports().empty());

    control.setCommand(static_cast<AsyncCommand>(7));
    // Set to something other than RUN first, so that the check below proves checkRun wrote the
    // value. With 7 as the stored command it raises an assert and lets the flow go on as if told
    // to run.
    seen = AsyncCommand::CANCEL;
    EXPECT_TRUE(control.checkRun(&seen));
    EXPECT_EQ(seen, AsyncCommand::RUN);
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "invalid command state");
    EXPECT_EQ(reports[0].function, "checkRun");
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
}

// Writers on four threads, a reader and taker on a fifth: every warning is taken once (none is
// dropped below the cap) and every listener runs on the thread that made the change.
TEST(FlowMonitorConcurrency, WritersTakerAndListenersOnTheirOwnThreads) {
    vel::foundation::testing::RecordingServices services;
    ModifyContentMonitor monitor;
    ModifyContentControl control;
    std::mutex seenMutex;
    std::set<std::thread::id> listenerThreads;  // guarded by seenMutex
    // Counts callbacks on a thread that is not one of the four writers; it has to end at 0.
    std::atomic<int> offThread{0};
    // Thread ids exist once the threads are created, so the writers wait on go until this set is
    // filled. Without that wait an early callback would miss its own id and be counted as off
    // thread.
    std::set<std::thread::id> writers;  // written before the writers start notifying
    std::mutex writersMutex;
    // Takes writersMutex first and seenMutex second, and holds both until it returns. Code that
    // needs both locks has to keep this order or it can deadlock with a callback.
    auto onChange = [&] {
        std::lock_guard lock(writersMutex);
        if (writers.count(std::this_thread::get_id()) == 0) ++offThread;
        std::lock_guard seen(seenMutex);
        listenerThreads.insert(std::this_thread::get_id());
    };
    monitor.progressChanged.addListener({onChange, 1, VEL_SOURCE_LOCATION});
    monitor.warningRecorded.addListener({onChange, 2, VEL_SOURCE_LOCATION});
    control.commandChanged.addListener({onChange, 3, VEL_SOURCE_LOCATION});

    constexpr int kPerThread = 500;
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is copied because the loop variable changes while the thread runs. The rest is
        // captured by reference, which is sound because both joins come before the locals go away.
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                monitor.setProgress({ModifyContentFlowStep::Downloading, i, kPerThread});
                // Gives each warning its own number from 0 to 1999: thread 2 at i = 7 records
                // 1007. A number that turns up twice in the taker was therefore handed out twice.
                monitor.recordWarning(warning(t * kPerThread + i));
                control.setCommand(i % 2 == 0 ? AsyncCommand::RUN : AsyncCommand::PAUSE);
            }
            // Raised after the thread's last warning, so once the taker reads 4 nothing more will
            // be recorded.
            ++finished;
        });
    }
    {
        std::lock_guard lock(writersMutex);
        for (const auto& thread : threads) writers.insert(thread.get_id());
    }
    std::set<std::string> taken;
    std::thread taker([&] {
        while (!go.load()) std::this_thread::yield();
        auto takeAll = [&] {
            // The insert reports false for a message already in the set, which is how a warning
            // taken twice would show up.
            for (auto& w : monitor.takeWarnings()) EXPECT_TRUE(taken.insert(w.message).second);
            (void)monitor.getProgress();
        };
        // Taking more often than 64 warnings can pile up is not guaranteed on a loaded machine, so
        // the count below allows for the cap's drops and checks each drop was logged.
        while (finished.load() < 4) takeAll();
        // Collects what was recorded between the last pass of the loop and the moment the count
        // reached 4.
        takeAll();
    });
    // Released after the ids are stored and the taker exists, so writers and taker overlap from
    // the start.
    go.store(true);
    for (auto& thread : threads) thread.join();
    taker.join();

    size_t dropped = 0;
    for (const auto& line : services.logger.lines()) {
        if (line.message == "reached capacity, popping warning") ++dropped;
    }
    // Each of the 2000 warnings is either taken or logged as dropped; a smaller sum would mean one
    // vanished silently.
    EXPECT_EQ(taken.size() + dropped, static_cast<size_t>(4 * kPerThread));
    EXPECT_EQ(offThread.load(), 0);
    std::lock_guard seen(seenMutex);
    // Exactly the four writers ran callbacks. The taker calls takeWarnings and getProgress as
    // well, but its id must not appear, since neither raises an event.
    EXPECT_EQ(listenerThreads.size(), 4u);
}

}  // namespace
