// The update controller's run: the retry table, and the loop driven through scripted attempts
// (which attempt runs, the limits, the session counters in the journal and what the caller sees).

#include "UpdateRig.h"

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/UpdateController.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vel::services::downloader {
namespace {

using Attempt = Result<protocol::Success, DownloadError>;
using test::UpdateJob;
using Counter = UpdateController::ErrorCounter;

DownloadError failure(DownloadErrorCode type, InternalErrorType internal = InternalErrorType::None,
                      std::string context = "ctx") {
    DownloadError e = makeDownloadError(type, "failed", std::move(context));
    e.internalError = static_cast<uint32_t>(internal);
    return e;
}

// Attempts answer from one script, in order, and record which kind ran.
struct Script {
    std::deque<Attempt> answers;
    std::vector<char> ran;  // 'n' normal, 'k' patch plan

    test::AttemptController::AttemptFunction as(char kind) {
        return [this, kind](const protocol::UrlInfo&) {
            ran.push_back(kind);
            if (answers.empty()) return Attempt(makeOk(protocol::Success::Completed));
            Attempt next = std::move(answers.front());
            answers.pop_front();
            return next;
        };
    }
};

// A job that may use the patch plan.
struct RunJob : UpdateJob {
    RunJob() {
        params.jobKind = 1;
        params.knownVersionPatching = true;
        params.kppFileSize = 100;
        params.kpsFileSize = 200;
        urls = {"http://x/c.zip", "http://x/s.zip", "http://x/p.kpp", "http://x/main.kps", ""};
        controller = UpdateJob::controller();
        controller->replaceAttempts(script.as('n'), script.as('k'));
        monitor.onKvpDecided.addListener(
                {[this](bool kvp) { decided.push_back(kvp); }, foundation::Event<bool>::nextId(), {}});
    }
    std::optional<int64_t> journal(std::string_view key) const {
        MapJournal j({MapJournalName::UMD, journals});
        if (j.load().isError()) return std::nullopt;
        return j.get(std::string(key));
    }
    void setJournal(std::string_view key, int64_t value) {
        MapJournal j({MapJournalName::UMD, journals});
        ASSERT_TRUE(j.load().isOk());
        j.setLocked(std::string(key), value);
        ASSERT_TRUE(j.save().isOk());
    }

    protocol::UrlInfo urls;
    Script script;
    std::vector<bool> decided;
    std::unique_ptr<test::AttemptController> controller;
};

TEST(RetryAction, TableByInternalErrorTypeAndInPlaceFlags) {
    using A = RetryAction;
    using E = DownloadErrorCode;
    using I = InternalErrorType;
    struct Row {
        I internal;
        E type;
        bool controllerInPlace;
        bool errorInPlace;
        UpdateController::DetermineRetryActionResult expected;
    };
    const std::vector<Row> rows = {
            {I::None, E::FileError, false, false, {A::Retry, Counter::None, true}},
            {I::None, E::VerificationFailure, true, true, {A::DisableKvp, Counter::None, true}},
            {I::None, E::Network, false, false, {A::Abort, Counter::None, true}},
            {I::FileSinkCreation, E::FileError, true, false, {A::Retry, Counter::None, true}},
            {I::FileSinkCreation, E::DiskFull, false, false, {A::Abort, Counter::None, true}},
            {I::KppDownload, E::FileError, false, false, {A::Retry, Counter::KppDownload, true}},
            {I::KppDownload, E::Network, true, true, {A::Abort, Counter::KppDownload, true}},
            {I::KppMismatch, E::Network, false, false, {A::RestartSession, Counter::KppDownload, true}},
            {I::KppMismatch, E::Network, true, false, {A::Abort, Counter::KppDownload, true}},
            {I::KppMismatch, E::FileError, false, true, {A::Retry, Counter::KppDownload, true}},
            {I::KppMismatch, E::VerificationFailure, true, true, {A::DisableKvp, Counter::KppDownload, true}},
            {I::NormalPassAfterPatchPlan, E::None, false, false, {A::DisableKvp, Counter::None, false}},
            {I::NormalPassAfterPatchPlan, E::Network, true, true, {A::DisableKvp, Counter::None, false}},
            {I::KpsDownload, E::FileError, false, false, {A::Retry, Counter::KpsDownload, true}},
            {I::KpsDownload, E::Network, true, false, {A::Abort, Counter::KpsDownload, true}},
            {static_cast<I>(7), E::FileError, false, false, {A::Abort, Counter::None, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "internal " << static_cast<int>(row.internal) << " type "
                                        << static_cast<int>(row.type) << " in place " << row.controllerInPlace << "/"
                                        << row.errorInPlace);
        UpdateJob job;
        foundation::testing::AssertRecorder asserts;
        auto controller = job.controller();
        controller->setKvp(false, row.controllerInPlace);
        DownloadError e = failure(row.type, row.internal);
        e.isInPlaceUpdate = row.errorInPlace;
        EXPECT_EQ(controller->determineRetryAction(e), row.expected);
        EXPECT_EQ(asserts.count("Unexpected internal error type: 7"), row.internal == static_cast<I>(7) ? 1u : 0u);
    }
}

TEST(RetryAction, ADiskFullOfANormalPlanRevertsOnlyWhileTheMethodIsOpen) {
    for (int preference : {0, 1, 2}) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(testing::Message() << "preference " << preference << " in place " << inPlace);
            UpdateJob job;
            job.params.updateMethodPreference = preference;
            auto controller = job.controller();
            controller->setKvp(true, inPlace);
            const auto r = controller->determineRetryAction(
                    failure(DownloadErrorCode::DiskFull, InternalErrorType::KvpNormalMethodDiskFull));
            EXPECT_EQ(r.action, preference == 0 ? RetryAction::RevertUpdateMethodDecision : RetryAction::Abort);
            EXPECT_EQ(r.counter, Counter::None);
            EXPECT_TRUE(r.report);
        }
    }
    // A plan already converted for in place closes the decision.
    UpdateJob job;
    std::filesystem::create_directories(job.install + "/kvp_info");
    Quarn::Test::WriteFile(job.install + "/kvp_info/inplaceinstallerdata.kpp", "x");
    const auto r = job.controller()->determineRetryAction(
            failure(DownloadErrorCode::DiskFull, InternalErrorType::KvpNormalMethodDiskFull));
    EXPECT_EQ(r.action, RetryAction::Abort);
}

TEST(UpdateRun, TheSameTypeThreeTimesInARowEndsAfterTheThird) {
    RunJob job;
    job.params.knownVersionPatching = false;
    for (const char* context : {"one", "two", "three", "four"}) {
        job.script.answers.push_back(
                makeError(failure(DownloadErrorCode::FileError, InternalErrorType::None, context)));
    }
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().extraContext, "three");
    EXPECT_EQ(job.script.ran, (std::vector<char>{'n', 'n', 'n'}));
    EXPECT_EQ(job.record.warnings().size(), 3u);
}

TEST(UpdateRun, AlternatingTypesEndAfterTheFifthAttempt) {
    RunJob job;
    job.params.knownVersionPatching = false;
    for (int i = 0; i < 6; ++i) {
        job.script.answers.push_back(
                makeError(failure(i % 2 ? DownloadErrorCode::VerificationFailure : DownloadErrorCode::FileError,
                                  InternalErrorType::None, std::to_string(i))));
    }
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.peekErrorUnchecked().extraContext, "4");
    EXPECT_EQ(job.script.ran.size(), 5u);
}

TEST(UpdateRun, ThePatchPlanIsUsedOnlyWhenEveryInputAllowsIt) {
    struct Case {
        const char* what;
        void (*change)(RunJob&);
        char expected;
    };
    const std::vector<Case> cases = {
            {"all inputs", [](RunJob&) {}, 'k'},
            {"kps size 0", [](RunJob& j) { j.params.kpsFileSize = 0; }, 'n'},
            {"no kpp URL", [](RunJob& j) { j.urls.kppUrl.clear(); }, 'n'},
            {"kpp size 0", [](RunJob& j) { j.params.kppFileSize = 0; }, 'n'},
            {"job kind 2", [](RunJob& j) { j.params.jobKind = 2; }, 'n'},
            {"feature off", [](RunJob& j) { j.params.knownVersionPatching = false; }, 'n'},
            {"three kpp failures", [](RunJob& j) { j.setJournal(names::kKppDownloadErrCount, 3); }, 'n'},
            {"two kpp failures", [](RunJob& j) { j.setJournal(names::kKppDownloadErrCount, 2); }, 'k'},
            {"nine kps failures", [](RunJob& j) { j.setJournal(names::kKpsDownloadErrCount, 9); }, 'n'},
            {"disabled", [](RunJob& j) { j.setJournal(names::kKvpRunningState, 1); }, 'n'},
            {"handed over", [](RunJob& j) { j.setJournal(names::kKvpRunningState, 2); }, 'n'},
            {"only the old CRC key", [](RunJob& j) { j.setJournal(names::kEncounteredCrcErr, 1); }, 'n'},
            {"running state 0 beside the old key",
             [](RunJob& j) {
                 j.setJournal(names::kEncounteredCrcErr, 1);
                 j.setJournal(names::kKvpRunningState, 0);
             },
             'k'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunJob job;
        c.change(job);
        auto r = job.controller->run(job.urls);
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(job.script.ran, std::vector<char>{c.expected});
        EXPECT_EQ(job.decided, std::vector<bool>{c.expected == 'k'});
        const auto& lines = job.services.logger.lines();
        const bool logged = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == LogSeverity::INFO && line.message.starts_with("KVP decision: mIsRunningKvp ") &&
                   line.message.find(c.expected == 'k' ? "mIsRunningKvp true" : "mIsRunningKvp false") !=
                           std::string::npos;
        });
        EXPECT_TRUE(logged);
        EXPECT_EQ(r.peekUnchecked(),
                  (protocol::DownloadSuccess{protocol::Success::Completed,
                                             c.expected == 'k' || job.journal(names::kKvpRunningState) == 2, false}));
    }
}

TEST(UpdateRun, TheNinthKpsFailureNamesItselfAndTheTenthDoesNot) {
    RunJob job;
    job.setJournal(names::kKpsDownloadErrCount, 8);
    job.script.answers.push_back(makeError(failure(DownloadErrorCode::FileError, InternalErrorType::KpsDownload, "a")));
    job.script.answers.push_back(makeError(failure(DownloadErrorCode::FileError, InternalErrorType::KpsDownload, "b")));
    job.script.answers.push_back(makeError(failure(DownloadErrorCode::Network, InternalErrorType::KpsDownload, "c")));
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isError());
    // The ninth was a patch-plan attempt; from then on the attempts are normal.
    EXPECT_EQ(job.script.ran, (std::vector<char>{'k', 'n', 'n'}));
    // The aborting third is counted but not reported.
    const auto warnings = job.record.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].extraContext, "kps failed 9; a");
    EXPECT_TRUE(warnings[0].isRunningKvp);
    EXPECT_EQ(warnings[1].extraContext, "b");
    EXPECT_FALSE(warnings[1].isRunningKvp);
    EXPECT_EQ(r.peekErrorUnchecked().extraContext, "c");
    EXPECT_EQ(job.journal(names::kKpsDownloadErrCount), 11);
}

TEST(UpdateRun, KppFailuresAreCountedUntilThePlanIsGivenUp) {
    RunJob job;
    for (int i = 0; i < 4; ++i) {
        job.script.answers.push_back(makeError(failure(DownloadErrorCode::FileError, InternalErrorType::KppDownload)));
    }
    // Three kpp failures are three of one type: the run ends there with the counter stored.
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(job.script.ran, (std::vector<char>{'k', 'k', 'k'}));
    EXPECT_EQ(job.journal(names::kKppDownloadErrCount), 3);

    // The next run of the session starts with a normal attempt.
    job.script.ran.clear();
    job.script.answers.clear();
    auto next = job.UpdateJob::controller();
    next->replaceAttempts(job.script.as('n'), job.script.as('k'));
    ASSERT_TRUE(next->run(job.urls).isOk());
    EXPECT_EQ(job.script.ran, std::vector<char>{'n'});
}

TEST(UpdateRun, AMismatchedPlanOfANormalUpdateRestartsTheSession) {
    RunJob job;
    job.write("a.bin_DiP_Staged", "staged");
    Quarn::Test::WriteFile(job.journals + "/a_bin.quarnjrn", "journal");
    job.setJournal(names::kEncounteredCrcErr, 1);
    job.setJournal(names::kKvpRunningState, 0);
    job.script.answers.push_back(makeError(failure(DownloadErrorCode::Network, InternalErrorType::KppMismatch)));
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(job.script.ran, (std::vector<char>{'k', 'k'}));
    EXPECT_FALSE(std::filesystem::exists(job.journals + "/a_bin.quarnjrn"));
    EXPECT_EQ(job.journal(names::kKppDownloadErrCount), 1);
    EXPECT_EQ(job.journal(names::kKvpRunningState), 0);
    EXPECT_EQ(job.journal(names::kEncounteredCrcErr), std::nullopt);
    EXPECT_EQ(job.record.warnings().size(), 1u);
}

TEST(UpdateRun, AFailedVerificationDisablesThePlanAndRemovesConflictCopies) {
    RunJob job;
    job.write("dir/x_KvP_ConflictSrc", "moved aside");
    job.write("keep.bin", "kept");
    job.script.answers.push_back(
            makeError(failure(DownloadErrorCode::VerificationFailure, InternalErrorType::None, "corrupted")));
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(job.script.ran, (std::vector<char>{'k', 'n'}));
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, false, false}));
    EXPECT_EQ(job.journal(names::kKvpRunningState), 1);
    EXPECT_EQ(job.journal(names::kEncounteredCrcErr), 1);
    EXPECT_FALSE(std::filesystem::exists(job.install + "/dir/x_KvP_ConflictSrc"));
    EXPECT_EQ(job.file("keep.bin"), "kept");
    ASSERT_EQ(job.record.warnings().size(), 1u);
    EXPECT_TRUE(job.record.warnings()[0].isRunningKvp);
}

TEST(UpdateRun, AHandOverToNormalAttemptsIsNotReportedAndTheSuccessCountsThePlan) {
    RunJob job;
    DownloadError handOver;
    handOver.isRunningKvp = true;
    handOver.isInPlaceUpdate = true;
    handOver.internalError = static_cast<uint32_t>(InternalErrorType::NormalPassAfterPatchPlan);
    job.script.answers.push_back(makeError(handOver));
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(job.script.ran, (std::vector<char>{'k', 'n'}));
    EXPECT_EQ(job.decided, (std::vector<bool>{true, false}));
    EXPECT_TRUE(job.record.warnings().empty());
    EXPECT_EQ(job.journal(names::kKvpRunningState), 2);
    EXPECT_EQ(job.journal(names::kEncounteredCrcErr), 1);
    // The in-place flag is the controller's, which the scripted attempt never set.
    EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{protocol::Success::Completed, true, false}));
}

TEST(UpdateRun, APausedOrCancelledAttemptIsPassedOnWithoutRetry) {
    for (auto status : {protocol::Success::Paused, protocol::Success::Cancelled}) {
        RunJob job;
        job.script.answers.push_back(makeOk(status));
        auto r = job.controller->run(job.urls);
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(r.peekUnchecked(), (protocol::DownloadSuccess{status, true, false}));
        EXPECT_EQ(job.script.ran.size(), 1u);
    }
}

TEST(UpdateRun, AnUnreadableSessionJournalIsOneWarningAndCountersStartAtZero) {
    RunJob job;
    Quarn::Test::WriteFile(job.journals + "/UMDmap.quarncrc", "not a journal");
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(job.script.ran, std::vector<char>{'k'});
    const auto warnings = job.record.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].type, DownloadErrorCode::FileError);
    EXPECT_TRUE(warnings[0].errorDetails.starts_with("Failed to load session control journal: "))
            << warnings[0].errorDetails;
}

TEST(UpdateRun, AnAbortingErrorEndsTheRunWithTheControllersFlags) {
    RunJob job;
    job.script.answers.push_back(makeError(failure(DownloadErrorCode::Network)));
    auto r = job.controller->run(job.urls);
    ASSERT_TRUE(r.isError());
    EXPECT_TRUE(r.peekErrorUnchecked().isRunningKvp);
    EXPECT_EQ(job.script.ran.size(), 1u);
    // Abort returns before the report.
    EXPECT_TRUE(job.record.warnings().empty());
}

}  // namespace
}  // namespace vel::services::downloader
