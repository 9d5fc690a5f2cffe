// Around the attempts: the retry policy over a table of scripted attempt results, a thread that
// cannot be made, the sleep guard held while an attempt runs, and the idle check on a clock the
// test moves.

#include "ScriptedPipeline.h"

#include <vel/components/contentInstall/flow/ModifyContentFlow.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Logind.h>

#include <quarn/test/LogindMock.h>
#include <quarn/test/TestKit.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::components::contentInstall::test {
namespace {

using vel::domain::model::auth::AccessToken;
using namespace std::chrono_literals;

constexpr auto kDeadline = Quarn::Test::kEventWait;

// Polls every 5 ms. The condition is tested before the clock, so one that already holds returns
// true without sleeping. Running out of time returns false and records no failure, so callers wrap
// the call in an expectation.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Leaves cdn, maxAttempts and shouldRotateCdn at their defaults; runFlow fills in an unspecified
// cdn, and rows that need the other two set them on a copy.
ModifyContentFlowError failure(InstallFlowErrorCategory category, uint32_t code, bool retryable = true) {
    ModifyContentFlowError error;
    error.category = category;
    error.errorCode = code;
    error.retryable = retryable;
    error.message = "attempt failed";
    return error;
}

ModifyContentFlowError downloadFailure(DownloadErrorCode code, bool retryable = true) {
    return failure(InstallFlowErrorCategory::Download, static_cast<uint32_t>(code), retryable);
}

ModifyContentFlowError prepareFailure(PrepareErrorCode code, bool retryable = true) {
    return failure(InstallFlowErrorCategory::Prepare, static_cast<uint32_t>(code), retryable);
}

// What each attempt saw, and what the run ended with.
struct FlowRun {
    // One entry for each attempt, in order, so its size is also the number of attempts made.
    std::vector<std::string> tokens;
    std::vector<DownloadCdn> cdns;
    ModifyContentFlowResult result;
    // Failures that were retried, plus what the flow reports about stale journals; the error that
    // ends a run is in result instead.
    std::vector<ModifyContentFlowError> warnings;
    std::vector<std::string> warnLines;
    int completedFired = 0;
};

using Attempt = std::variant<ModifyContentFlowOutcome, ModifyContentFlowError>;

// Plays the attempts in order (the last one again when the run asks for more); before attempt n
// returns, hook(n) may steer the flow.
FlowRun runFlow(const ModifyContentFlowParams& params, std::vector<Attempt> attempts,
                std::function<void(ModifyContentFlow&, size_t)> hook = {}) {
    // Declared before the flow, so it is destroyed after it and can still take the lines logged
    // while the flow is torn down.
    vel::foundation::testing::RecordingServices services;
    FlowRun run;
    // The attempt callback needs the flow's address, but it is written as an argument of the
    // flow's own constructor. The pointer is filled in below, before start() can lead to a first
    // attempt.
    ModifyContentFlow* flowPtr = nullptr;
    ModifyContentFlow flow([&](const ModifyContentFlowParams& p, const AccessToken& token, ModifyContentControl&,
                               ModifyContentMonitor&) -> ModifyContentFlowResult {
        // Read before the push, so the first attempt is number 0.
        const size_t n = run.tokens.size();
        run.tokens.push_back(token.get());
        run.cdns.push_back(p.preferredCdn);
        if (hook) hook(*flowPtr, n);
        // Clamps to the last entry: with one scripted attempt, n = 2 still gives entry 0. It takes
        // a copy because the error is changed below, and a repeated entry must start unchanged
        // each time. The list must not be empty, or at() throws.
        Attempt attempt = attempts.at(std::min(n, attempts.size() - 1));
        if (auto* error = std::get_if<ModifyContentFlowError>(&attempt)) {
            // Gives each failed attempt its own bit, so the sum shows which attempts were counted:
            // attempts 0, 1 and 2 give 1 + 2 + 4 = 7, and a lost or doubled one gives another
            // number.
            error->metrics.counters.bytesDownloaded = uint64_t{1} << n;
            // The backend picks Akamai when nothing is asked for.
            if (error->cdn == DownloadCdn::Unspecified) {
                error->cdn = p.preferredCdn == DownloadCdn::Unspecified ? DownloadCdn::Akamai : p.preferredCdn;
            }
            return vel::makeError(std::move(*error));
        }
        return vel::makeOk(std::get<ModifyContentFlowOutcome>(std::move(attempt)));
    });
    flowPtr = &flow;
    flow.completed.addListener({[&] { ++run.completedFired; }, vel::foundation::Event<>::nextId(), {}});
    // The listener and the first token are in place before start(), since the first attempt reads
    // the token and a short run may complete at once.
    flow.setAuthToken(AccessToken("T1"));
    flow.start(params, AsyncCommand::RUN, {});
    flow.waitForCompletion();
    // The result and the warnings are taken after completion and before reset(), and the log is
    // read last, so it also holds lines written during reset().
    run.result = flow.collectResult();
    run.warnings = flow.takeWarnings();
    flow.reset();
    for (const auto& line : services.logger.lines()) {
        if (line.severity == vel::LogSeverity::WARN) run.warnLines.push_back(line.message);
    }
    return run;
}

// The count excludes the first attempt: 6 allows seven attempts, and 0 makes the first failure
// final.
ModifyContentFlowParams withRetries(int32_t maxRetryCount) {
    ModifyContentFlowParams params;
    params.offerId = "O";
    params.maxRetryCount = maxRetryCount;
    return params;
}

// Tests valid() before isError() and hands back an empty error after recording the failure, so the
// caller's remaining checks still run instead of reading an error that is not there. Otherwise the
// reference points into run, which must outlive it.
const ModifyContentFlowError& errorOf(const FlowRun& run) {
    static const ModifyContentFlowError none;
    if (!run.result.valid() || !run.result.isError()) {
        ADD_FAILURE() << "the run did not end in an error";
        return none;
    }
    return run.result.peekErrorUnchecked();
}

TEST(ModifyContentFlowRetries, ThePolicyOverScriptedAttempts) {
    const std::string unauthenticatedWarn = "Stop retrying the Unauthenticated error using not updated token";
    // One scripted run and its checks. An empty hook leaves the flow alone; params, attempts and
    // hook go to runFlow, and check gets the finished run.
    struct Row {
        const char* name;
        ModifyContentFlowParams params;
        std::vector<Attempt> attempts;
        std::function<void(ModifyContentFlow&, size_t)> hook;
        std::function<void(const FlowRun&)> check;
    };
    const auto finished = Attempt(ModifyContentFlowOutcome(ModifyContentFlowFinished{}));
    auto capped = downloadFailure(DownloadErrorCode::Network);
    // Counts retries rather than total attempts, and is tighter than the six that the row's
    // parameters allow.
    capped.maxAttempts = 2;
    auto rotating = downloadFailure(DownloadErrorCode::Network);
    rotating.shouldRotateCdn = true;
    auto rotatingOnCloudFlare = rotating;
    // Names a CDN other than the one asked for, so the row can tell whether the second attempt
    // follows the error or the request.
    rotatingOnCloudFlare.cdn = DownloadCdn::CloudFlare;
    ModifyContentFlowParams itd = withRetries(6);
    // Six retries are allowed and the scripted error is retryable, so a single attempt can come
    // only from the disc flag.
    itd.isItd = true;
    ModifyContentFlowParams akamai = withRetries(1);
    akamai.preferredCdn = DownloadCdn::Akamai;

    const std::vector<Row> rows = {
            {"always retryable: seven attempts, six warnings, the metrics summed",
             withRetries(6),
             {downloadFailure(DownloadErrorCode::Network)},
             {},
             [](const FlowRun& run) {
                 // One first attempt plus six retries. The seventh failure becomes the result and
                 // not a warning, which leaves six warnings.
                 EXPECT_EQ(run.tokens.size(), 7u);
                 EXPECT_EQ(run.warnings.size(), 6u);
                 const auto& error = errorOf(run);
                 // Starts are summed over the attempts, but the error counter belongs to the run
                 // as a whole: seven failures still count as one error.
                 EXPECT_EQ(error.metrics.counters.startCount, 7u);
                 EXPECT_EQ(error.metrics.counters.errorCount, 1u);
                 // 1 + 2 + 4 + 8 + 16 + 32 + 64 = 127, which is 0x7F.
                 EXPECT_EQ(error.metrics.counters.bytesDownloaded, 0x7Fu);  // each attempt's own bit
                 EXPECT_EQ(error.errorCode, static_cast<uint32_t>(DownloadErrorCode::Network));
             }},
            {"a cap of two attempts after the first",
             withRetries(6),
             {capped},
             {},
             [](const FlowRun& run) {
                 EXPECT_EQ(run.tokens.size(), 3u);
                 EXPECT_EQ(run.warnings.size(), 2u);
             }},
            {"not retryable",
             withRetries(6),
             {downloadFailure(DownloadErrorCode::Network, false)},
             {},
             [](const FlowRun& run) {
                 EXPECT_EQ(run.tokens.size(), 1u);
                 EXPECT_TRUE(run.warnings.empty());
                 EXPECT_EQ(errorOf(run).metrics.counters.errorCount, 1u);
             }},
            {"unauthenticated with the same token",
             withRetries(6),
             {prepareFailure(PrepareErrorCode::Unauthenticated)},
             {},
             [&](const FlowRun& run) {
                 // The error is marked retryable and six retries are left, yet the run stops,
                 // because the token is still the one that was refused.
                 EXPECT_EQ(run.tokens, (std::vector<std::string>{"T1"}));
                 EXPECT_EQ(run.warnLines, (std::vector<std::string>{unauthenticatedWarn}));
                 EXPECT_EQ(errorOf(run).errorCode, static_cast<uint32_t>(PrepareErrorCode::Unauthenticated));
             }},
            {"unauthenticated, then a new token",
             withRetries(6),
             {prepareFailure(PrepareErrorCode::Unauthenticated), finished},
             [](ModifyContentFlow& flow, size_t n) {
                 // Runs inside attempt 0, before its error is returned, so the new token is
                 // already there when the flow decides whether to retry.
                 if (n == 0) flow.setAuthToken(AccessToken("T2"));
             },
             [](const FlowRun& run) {
                 EXPECT_EQ(run.tokens, (std::vector<std::string>{"T1", "T2"}));
                 EXPECT_TRUE(run.warnLines.empty());
                 ASSERT_TRUE(run.result.isOk());
                 const auto& done = std::get<ModifyContentFlowFinished>(run.result.peekUnchecked());
                 // Both attempts count as starts, but the run ended well, so the first failure is
                 // not counted as an error. The one byte is attempt 0's bit; the finished outcome
                 // brings none of its own.
                 EXPECT_EQ(done.metrics.counters.startCount, 2u);
                 EXPECT_EQ(done.metrics.counters.errorCount, 0u);
                 EXPECT_EQ(done.metrics.counters.bytesDownloaded, 1u);
             }},
            {"from a disc: never retried",
             itd,
             {downloadFailure(DownloadErrorCode::Network)},
             {},
             [](const FlowRun& run) { EXPECT_EQ(run.tokens.size(), 1u); }},
            {"asked for Akamai: the error's CDN, not rotated",
             akamai,
             {rotatingOnCloudFlare},
             {},
             [](const FlowRun& run) {
                 // The error also asks for rotation. Rotating away from CloudFlare would give
                 // Akamai, as the next row shows, so CloudFlare here means the error's CDN was
                 // used as it stood.
                 EXPECT_EQ(run.cdns, (std::vector<DownloadCdn>{DownloadCdn::Akamai, DownloadCdn::CloudFlare}));
             }},
            {"nothing asked for: rotated from the CDN that failed",
             withRetries(3),
             {rotating},
             {},
             [](const FlowRun& run) {
                 // The first attempt asks for nothing and its error names Akamai, so the second
                 // goes to CloudFlare. From then on each error names the CDN just tried, and the
                 // choice swaps back and forth: Akamai, then CloudFlare again.
                 EXPECT_EQ(run.cdns, (std::vector<DownloadCdn>{DownloadCdn::Unspecified, DownloadCdn::CloudFlare,
                                                               DownloadCdn::Akamai, DownloadCdn::CloudFlare}));
             }},
            {"a retry, then paused",
             withRetries(6),
             {downloadFailure(DownloadErrorCode::Network),
              Attempt(ModifyContentFlowOutcome(ModifyContentFlowPaused{}))},
             {},
             [](const FlowRun& run) {
                 // A pause is an ok result, not an error, and it carries the metrics of the failed
                 // attempt before it: two starts, and the single byte of attempt 0.
                 ASSERT_TRUE(run.result.isOk());
                 const auto& paused = std::get<ModifyContentFlowPaused>(run.result.peekUnchecked());
                 EXPECT_EQ(paused.metrics.counters.pauseCount, 1u);
                 EXPECT_EQ(paused.metrics.counters.startCount, 2u);
                 EXPECT_EQ(paused.metrics.counters.bytesDownloaded, 1u);
             }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FlowRun run = runFlow(row.params, row.attempts, row.hook);
        // Fires once for the whole run, however many attempts it took.
        EXPECT_EQ(run.completedFired, 1);
        row.check(run);
    }
}

// Runs each error with and without the disc flag. With it, some codes are replaced while the
// category stays; without it, the error comes through as it was.
TEST(ModifyContentFlowRetries, FromADiscErrorsReadAsDiscFailures) {
    struct Row {
        // The scripted error, followed by the category and code expected when the run is from a
        // disc. The code is ignored in the other pass.
        ModifyContentFlowError error;
        InstallFlowErrorCategory category;
        uint32_t code;
    };
    // Two different download codes end up as the same 15, and the prepare code becomes 21. The
    // Network row guards the other side: a code that is not replaced even from a disc.
    const std::vector<Row> rows = {
            {downloadFailure(DownloadErrorCode::DataExpectation), InstallFlowErrorCategory::Download, 15},
            {downloadFailure(DownloadErrorCode::Decompression), InstallFlowErrorCategory::Download, 15},
            {prepareFailure(PrepareErrorCode::NetworkError), InstallFlowErrorCategory::Prepare, 21},
            {downloadFailure(DownloadErrorCode::Network), InstallFlowErrorCategory::Download,
             static_cast<uint32_t>(DownloadErrorCode::Network)},
    };
    for (const bool isItd : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(toString(row.error) + (isItd ? " from a disc" : ""));
            ModifyContentFlowParams params = withRetries(0);
            params.isItd = isItd;
            const FlowRun run = runFlow(params, {row.error});
            const auto& error = errorOf(run);
            EXPECT_EQ(error.category, row.category);
            EXPECT_EQ(error.errorCode, isItd ? row.code : row.error.errorCode);
        }
    }
}

TEST(ModifyContentFlowRetries, TheFinalErrorCarriesTheInstallFoldersAccess) {
    Quarn::Test::TempDir dir{"quarn-flow-access"};
    ModifyContentFlowParams params = withRetries(0);
    // Only named here, not created, so the first block runs against a folder that does not exist.
    params.installPath = dir / "install";
    {
        SCOPED_TRACE("missing");
        const FlowRun run = runFlow(params, {downloadFailure(DownloadErrorCode::Network)});
        const auto& data = errorOf(run).errorData;
        // One flag being set is enough to fail: a missing folder must report no access of the
        // three kinds.
        EXPECT_FALSE(data.readAccess || data.writeAccess || data.executeAccess);
    }
    {
        SCOPED_TRACE("there");
        std::filesystem::create_directories(params.installPath);
        const FlowRun run = runFlow(params, {downloadFailure(DownloadErrorCode::Network)});
        const auto& data = errorOf(run).errorData;
        EXPECT_TRUE(data.readAccess && data.writeAccess && data.executeAccess);
    }
}

TEST(ModifyContentFlowJournals, StaleJournalsOfAFreshStartAreRemovedAndReported) {
    Quarn::Test::TempDir dir{"quarn-flow-journals"};
    const std::string cache = dir / "cache";
    std::filesystem::create_directories(cache);
    Quarn::Test::WriteFile(cache + "/1.quarnjrn", "j");
    Quarn::Test::WriteFile(cache + "/2.quarnzstate", "s");
    // Does not count as a journal: it must survive each row, including the one that clears the
    // other two files.
    Quarn::Test::WriteFile(cache + "/cdinfo.quarncd", "kept");
    struct Row {
        const char* name;
        bool isFreshStart;
        std::vector<std::string> messages;
    };
    // The order matters, because the rows share one folder: the first must leave both journals for
    // the second to remove, and the third needs them gone.
    const std::vector<Row> rows = {
            {"not a fresh start: left alone", false, {}},
            {"fresh start", true, {"Journal files exist before fresh Repair start"}},
            {"fresh start, nothing left", true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ModifyContentFlowParams params = withRetries(0);
        // Ends up in the warning's text as "Repair"; the next test leaves the type alone and gets
        // "Install".
        params.modifyType = vel::domain::model::ModifyType::Repair;
        params.installDataPath = cache;
        params.isFreshStart = row.isFreshStart;
        // Starts as true so that the check below also proves the hook ran. In the fresh rows it
        // shows that the flow has already cleared the flag by the time an attempt runs.
        bool sawFreshStart = true;
        const FlowRun run =
                runFlow(params, {ModifyContentFlowOutcome(ModifyContentFlowFinished{})},
                        [&](ModifyContentFlow& flow, size_t) { sawFreshStart = flow.getParams().isFreshStart; });
        EXPECT_FALSE(sawFreshStart);
        std::vector<std::string> messages;
        for (const auto& warning : run.warnings) {
            messages.push_back(warning.message);
            EXPECT_EQ(warning.category, InstallFlowErrorCategory::Prepare);
            EXPECT_EQ(warning.errorCode, static_cast<uint32_t>(PrepareErrorCode::OverActiveJournal));
            // Both file names without their folder, joined by a comma, in one warning rather than
            // one for each file.
            EXPECT_EQ(warning.extraContext, "1.quarnjrn,2.quarnzstate");
        }
        EXPECT_EQ(messages, row.messages);
        // The journals stay when the start is not fresh. For both fresh rows they must be gone,
        // the third having found them already removed.
        EXPECT_EQ(std::filesystem::exists(cache + "/1.quarnjrn"), !row.isFreshStart);
        EXPECT_TRUE(std::filesystem::exists(cache + "/cdinfo.quarncd"));
    }
}

// Must match the suite and test name below exactly: it is the filter for the second run and also
// the marker that tells the second run what it is.
constexpr const char* kUnremovable = "ModifyContentFlowJournals.AJournalThatCannotBeRemovedIsReported";

// Root removes any file, so the rows run again as nobody, in a folder it may not write.
TEST(ModifyContentFlowJournals, AJournalThatCannotBeRemovedIsReported) {
    if (::geteuid() == 0) {
        const char* rerun = std::getenv("QUARN_TEST_RERUN");
        // A rerun that is still root would start another rerun, and so on without end; the marker
        // in the environment turns that into a failure.
        ASSERT_FALSE(rerun != nullptr && std::string(rerun) == kUnremovable);
        Quarn::Test::AnotherUser nobody;
        QUARN_REQUIRE_ANOTHER_USER(nobody);
        const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kUnremovable), "TMPDIR=/tmp",
                                        nobody.program(), fmt::format("--gtest_filter={}", kUnremovable)});
        EXPECT_TRUE(result.ok()) << result.out << result.err;
        // The exit code alone proves too little, since a skipped test also exits with 0. The
        // output has to show that one test passed.
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
        return;
    }
    Quarn::Test::TempDir dir{"quarn-flow-journals"};
    const std::string cache = dir / "cache";
    std::filesystem::create_directories(cache);
    Quarn::Test::WriteFile(cache + "/1.quarnjrn", "j");
    // Deleting a file needs write permission on its folder, not on the file, so 0555 leaves the
    // journal readable but not removable. The mode is put back right after the run, ahead of the
    // assertion that could return early, so the folder can be cleaned up.
    ASSERT_EQ(::chmod(cache.c_str(), 0555), 0);
    ModifyContentFlowParams params = withRetries(0);
    params.installDataPath = cache;
    params.isFreshStart = true;
    const FlowRun run = runFlow(params, {ModifyContentFlowOutcome(ModifyContentFlowFinished{})});
    ::chmod(cache.c_str(), 0755);
    // Two separate reports, in order: first that journals were found, then that removing them
    // failed. The second lists the file that is still there.
    ASSERT_EQ(run.warnings.size(), 2u);
    EXPECT_EQ(run.warnings[0].message, "Journal files exist before fresh Install start");
    EXPECT_EQ(run.warnings[1].message, "Cleanup of journal files on fresh Install failed");
    EXPECT_EQ(run.warnings[1].extraContext, "1.quarnjrn");
    EXPECT_EQ(run.warnings[1].errorCode, static_cast<uint32_t>(PrepareErrorCode::OverActiveJournal));
    EXPECT_TRUE(std::filesystem::exists(cache + "/1.quarnjrn"));
}

// The child drops to nobody with no process to spare, so no thread can be made.
TEST(ModifyContentFlowThread, AThreadThatCannotBeMadeStillCompletes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Giving up root cannot be undone, so it happens in a child process and the test program keeps
    // its user and limits.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        // The group has to change before the user, because after setuid the process no longer has
        // the right to do it. The change of user is needed too, as Linux does not apply
        // RLIMIT_NPROC to root. The child leaves through _exit, which skips the exit handlers
        // copied from the parent, and each check has its own code to tell the parent what failed.
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fired = 0;
        {
            ModifyContentFlow flow(ScriptedPipeline(Script{}));
            flow.completed.addListener({[&] { ++fired; }, vel::foundation::Event<>::nextId(), {}});
            flow.start(withRetries(0), AsyncCommand::RUN, {});
            // Checked with no wait after start(): with no thread to finish the work later, the run
            // must already be complete when start() returns.
            if (!flow.isCompleted()) ::_exit(11);
            const auto result = flow.collectResult();
            if (!result.valid() || !result.isError()) ::_exit(12);
            const auto& error = result.peekErrorUnchecked();
            if (error.category != InstallFlowErrorCategory::Prepare ||
                error.errorCode != static_cast<uint32_t>(PrepareErrorCode::InternalError) || error.message.empty())
                ::_exit(13);
            flow.reset();
        }
        ::_exit(fired == 1 ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that exited, as WEXITSTATUS has meaning only for
    // the latter.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ModifyContentFlowThread, TheSleepGuardIsHeldWhileAnAttemptRuns) {
#if defined(__SANITIZE_THREAD__)
    // Debian's Qt is not built for ThreadSanitizer, which then flags QtDBus's own bus thread.
    GTEST_SKIP() << "QtDBus under ThreadSanitizer";
#endif
    Quarn::Test::LogindMock logind;
    if (!logind.unavailable().empty()) GTEST_SKIP() << logind.unavailable();
    // Must come before start(), so that the guard goes to the mock. The empty address at the end
    // of the test takes the mock out of use for the tests that follow.
    vel::platform::logind::setSystemBusAddress(logind.address());
    // Compared with the whole list, so a second inhibitor would fail as surely as a missing one.
    const std::string held = "idle|Quarn|QuarnAppPreventSleepAssertion|block\n";

    std::promise<void> release;
    // The script's one tick waits on the gate, which keeps the attempt running until release is
    // set.
    ScriptedPipeline pipeline(Script{{ScriptTick{.gate = release.get_future().share()}}});
    ModifyContentFlow flow(pipeline);
    std::atomic<bool> completed{false};
    flow.completed.addListener({[&] { completed = true; }, vel::foundation::Event<>::nextId(), {}});
    flow.start(withRetries(0), AsyncCommand::RUN, {});
    // The gate is still shut, so the attempt cannot have ended when the inhibitors are read. A
    // timeout here does not return from the test, so the gate is still opened below.
    EXPECT_TRUE(waitUntil([&] { return pipeline.ticksPlayed() == 1; }));
    EXPECT_EQ(logind.inhibitors(), held);
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return completed.load(); }));
    flow.waitForCompletion();
    flow.reset();
    // Polled, because the mock may see the release a little after the flow has completed.
    EXPECT_TRUE(waitUntil([&] { return logind.inhibitors().empty(); })) << logind.inhibitors();
    vel::platform::logind::setSystemBusAddress({});
}

// The idle check on a clock the test moves; the pipeline holds the attempt until the test stops it.
class ModifyContentFlowIdle : public ::testing::Test {
protected:
    static constexpr const char* kOwner = "flow-idle-owner";

    ModifyContentFlowIdle() {
        // Members are built before this body, so the flow already exists here, but it is not
        // started until the configuration and the work queue are up.
        config = &vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        config->set("indev.enableManagementOfResorcesForGameAutoUpdate", true, vel::config::ConfigScope::App);
        vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kOwner)});
        flow.control().bandwidthChanged.addListener({[this](int64_t kbps) {
                                                         std::lock_guard lock(mutex);
                                                         limits.push_back(kbps);
                                                     },
                                                     vel::foundation::Event<int64_t>::nextId(),
                                                     {}});
        params.isAutoUpdate = true;
    }
    // The flow is stopped and waited for before the work queues and the configuration go away,
    // because a running attempt may still use them. The scripted wait lasts 600 s, so without
    // stop() the wait for completion would last as long.
    ~ModifyContentFlowIdle() override {
        if (flow.isStarted()) {
            flow.stop(false);
            flow.waitForCompletion();
            flow.reset();
        }
        vel::foundation::termWorkQueueSystem();
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
    void start() { flow.start(params, AsyncCommand::RUN, vel::foundation::WorkQueueHandle(kOwner)); }
    // Empties the list as it returns it, so each check sees only the limits reported since the
    // last one.
    std::vector<int64_t> takeLimits() {
        std::lock_guard lock(mutex);
        return std::exchange(limits, {});
    }

    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem* config = nullptr;
    std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
    ModifyContentFlowParams params;
    // The clock reads now through this object, so moving now changes the time the flow sees; now
    // is declared above it and is ready first.
    ModifyContentFlow flow{ScriptedPipeline(Script{{ScriptTick{.wait = 600s}}}), [this] { return now; }};
    std::mutex mutex;
    std::vector<int64_t> limits;  // guarded by mutex
};

TEST_F(ModifyContentFlowIdle, ADisconnectedClientLimitsAtOnce) {
    start();
    // No client has connected, so the limit is reported during start() itself, with no timer
    // involved.
    EXPECT_EQ(takeLimits(), (std::vector<int64_t>{180}));
    EXPECT_EQ(flow.pendingIdleCheck(), nullptr);
    flow.setClientVisible(false);  // no change, no event
    EXPECT_TRUE(takeLimits().empty());
}

TEST_F(ModifyContentFlowIdle, AHiddenClientCountsAsAwayAfterFiveMinutes) {
    flow.setClientConnected(true);
    now += 10s;
    start();
    EXPECT_TRUE(takeLimits().empty());
    auto timer = flow.pendingIdleCheck();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->getMode(), vel::foundation::WorkQueueTimer::Mode::SingleShot);
    // The check falls 301 s after the last activity, one second past the five minutes. Ten seconds
    // have already gone by, which leaves 301 - 10 = 291 s.
    EXPECT_EQ(timer->getInterval(), std::chrono::milliseconds(291000));

    now += 291s;
    // Fired by hand, as the real timer would take minutes. The local handle keeps the timer alive
    // even though the flow drops its own once the limit is set.
    timer->fire();
    EXPECT_EQ(takeLimits(), (std::vector<int64_t>{180}));
    EXPECT_EQ(flow.pendingIdleCheck(), nullptr);

    flow.setClientVisible(true);
    EXPECT_EQ(takeLimits(), (std::vector<int64_t>{0}));  // unset: unlimited
    config->set("user.throttle.bandwidthKbps", int64_t{500}, vel::config::ConfigScope::App);
    flow.setClientConnected(false);
    flow.setClientConnected(true);
    // Disconnecting limits to 180 and reconnecting restores the configured 500. Changing the
    // setting reported nothing by itself, or a third value would be here.
    EXPECT_EQ(takeLimits(), (std::vector<int64_t>{180, 500}));

    // Hidden long after the last activity: limited at once; new activity lifts it and moves the
    // re-check, whose fraction of a millisecond is dropped.
    flow.setClientVisible(false);
    flow.notifyClientActivity();
    now += 1s + 500us;
    // The client is already hidden, so no new limit is reported, but the call still works out the
    // re-check anew: 301000 - 1000.5 = 299999.5 ms, cut to 299999.
    flow.setClientVisible(false);
    ASSERT_NE(flow.pendingIdleCheck(), nullptr);
    EXPECT_EQ(flow.pendingIdleCheck()->getInterval(), std::chrono::milliseconds(299999));
    EXPECT_EQ(takeLimits(), (std::vector<int64_t>{180, 500}));
}

TEST_F(ModifyContentFlowIdle, NothingWithoutResourceManagement) {
    struct Row {
        const char* name;
        bool isAutoUpdate;
        bool enabled;
    };
    // Each row turns off one of the two conditions and leaves the other on, so each is shown to be
    // needed by itself.
    for (const Row& row : {Row{"not an automatic update", false, true}, Row{"switched off", true, false}}) {
        SCOPED_TRACE(row.name);
        params.isAutoUpdate = row.isAutoUpdate;
        config->set("indev.enableManagementOfResorcesForGameAutoUpdate", row.enabled, vel::config::ConfigScope::App);
        // Started with no client connected, which in the first idle test is enough to report 180
        // at once; here it must report nothing.
        start();
        flow.setClientConnected(true);
        flow.setClientVisible(false);
        EXPECT_EQ(flow.pendingIdleCheck(), nullptr);
        flow.stop(false);
        flow.waitForCompletion();
        flow.reset();
        // Read after the flow has stopped, so a late report from the run would be caught as well.
        EXPECT_TRUE(takeLimits().empty());
        // The rows share one flow, so the next one has to start from a disconnected client again.
        flow.setClientConnected(false);
    }
}

}  // namespace
}  // namespace vel::components::contentInstall::test
