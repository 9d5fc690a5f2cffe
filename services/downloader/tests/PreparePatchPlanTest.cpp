// The patch-plan step of an update: the plan fetched from stand-in B (which answers HEAD with the
// digest openssl computes, or spoils it) or copied from a local file, the space each update method
// needs and the choice between them, and the decision's life in the session control journal.

#include "HttpStandIns.h"

#include <kvp/patchplan/PatchPlanFile.h>
#include <vel/foundation/file/DiskSpace.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/downloader/FixedNames.h>
#include <vel/services/downloader/ListJournal.h>
#include <vel/services/downloader/MapJournal.h>
#include <vel/services/downloader/PreparePatchPlan.h>
#include <vel/services/downloader/UpdateController.h>
#include <vel/services/tolmHttp/TolmHttpClient.h>

#include <quarn/io/FileOperations.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vel::services::downloader {
namespace {

using foundation::utils::Singleton;
using kvp::patchplan::FileEntry;
using kvp::patchplan::FileIndex;
using kvp::patchplan::FileKind;
using kvp::patchplan::PatchPlan;
using Quarn::Test::ReadFile;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;
using test::HeadStep;
using test::ScriptedArchiveServer;

constexpr uint64_t kMiB = 1024 * 1024;

FileEntry file(const std::string& path, uint64_t size, uint8_t hash) {
    FileEntry f;
    f.path = path;
    f.size = size;
    f.hashLength = 16;
    f.hash[0] = hash;
    return f;
}

// From 1.0 to 2.0 with one changed file that local copies rebuild from the old one and one
// stream, so that the in-place form differs from the served one.
PatchPlan changedFilePlan() {
    PatchPlan p;
    p.fromVersion = "1.0";
    p.toVersion = "2.0";
    p.sourceLocales = {"en_US", "fr_FR"};
    p.targetLocales = {"en_US", "fr_FR"};
    p.sourceFolders = {""};
    p.targetFolders = {""};
    p.streamFiles = {{"game.kps", 0}};
    p.sourceFiles = {file("f.dat", 150, 1)};
    p.targetFiles = {file("f.dat", 160, 2)};
    const FileIndex source(FileKind::SourceFile, 0);
    const FileIndex target(FileKind::TargetFile, 0);
    p.localCopyOperations = {{source, 0, 60, target, 100}, {source, 100, 50, target, 0}};
    p.streamCopyOperations = {{FileIndex(FileKind::Stream, 0), 0, 50, target, 50}};
    return p;
}

std::string bytesOf(const PatchPlan& plan) {
    std::ostringstream out;
    kvp::patchplan::writePatchPlan(plan, out);
    return out.str();
}

PatchPlan readPlan(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    PatchPlan plan;
    kvp::patchplan::readPatchPlan(in, plan);
    return plan;
}

std::optional<int64_t> journalValue(const std::string& folder, const std::string& key) {
    MapJournal journal(MapJournal::Params{MapJournalName::UMD, folder});
    EXPECT_TRUE(journal.load().isOk());
    return journal.get(key);
}

std::string document(const std::string& data) { return "{\"data\":{" + data + "},\"version\":\"V3L$01M\"}"; }

// One job with its folders, records and a controller whose download the step uses.
struct PlanJob {
    explicit PlanJob(const std::string& install = {}, const std::string& journals = {}) {
        params.installFolder = install.empty() ? installDir.path() : install;
        params.journalFolder = journals.empty() ? journalDir.path() : journals;
        params.locale = "fr_FR";
        params.expectedFromVersion = "1.0";
        params.expectedToVersion = "2.0";
        urls.kpsUrl = "https://cdn.test/a/game.kps";
        monitor.onWarning.addListener({[this](const DownloadError& e) {
                                           std::lock_guard lock(mutex);
                                           warnings.push_back(e);
                                       },
                                       foundation::Event<const DownloadError&>::nextId(),
                                       {}});
        monitor.onUpdateMethodDecided.addListener({[this](DecidedUpdateMethod m) {
                                                       std::lock_guard lock(mutex);
                                                       methods.push_back(m);
                                                   },
                                                   foundation::Event<DecidedUpdateMethod>::nextId(),
                                                   {}});
        controller = createUpdateController(params, control, monitor);
    }

    DownloaderSignature downloader() {
        return [this](const std::vector<DownloadJob>& list, const Range& range, ListJournal& journal,
                      const std::string& url, DownloadStep step) {
            {
                std::lock_guard lock(mutex);
                jobs.push_back(list);
            }
            return controller->download(list, range, std::ref(journal), url, step, false,
                                        DownloadController::kStopOnAnyError);
        };
    }
    std::unique_ptr<PreparePatchPlan> step() {
        return std::make_unique<PreparePatchPlan>(params, monitor, urls, control, stopwatch, downloader());
    }
    PreparePatchPlan::Outcome run() {
        return PreparePatchPlan::run(params, monitor, urls, control, stopwatch, downloader());
    }
    KppPaths paths() const { return KppPaths(params.installFolder); }
    // The plan as a local file standing in for the served one.
    void useLocalPlan(const std::string& bytes) {
        WriteFile(localPlan, bytes);
        urls.kppUrl = localPlan;
        params.kppFileSize = static_cast<int64_t>(bytes.size());
    }

    TempDir installDir{"quarn-kpp-install"};
    TempDir journalDir{"quarn-kpp-journals"};
    TempDir otherDir{"quarn-kpp-local"};
    std::string localPlan = otherDir / "local.kpp";
    protocol::Params params;
    protocol::Control control;
    protocol::Monitor monitor;
    protocol::UrlInfo urls;
    Quarn::StdC::Stopwatch stopwatch{Quarn::StdC::Stopwatch::kUnitsSeconds, true};
    std::mutex mutex;
    std::vector<DownloadError> warnings;
    std::vector<DecidedUpdateMethod> methods;
    std::vector<std::vector<DownloadJob>> jobs;
    std::unique_ptr<UpdateController> controller;
};

foundation::file::DiskSpace volumeOf(const PlanJob& job) {
    auto space = foundation::file::getDiskSpace(job.params.installFolder);
    EXPECT_TRUE(space.isOk());
    return space.isOk() ? space.peekUnchecked() : foundation::file::DiskSpace{};
}

// The in-place requirement of a small plan is about 400 MiB.
#define REQUIRE_FREE_SPACE(folder)                                                                   \
    do {                                                                                             \
        if (foundation::file::getFreeDiskSpace(folder, true) < 1024 * kMiB)                          \
            GTEST_SKIP() << "needs 1 GiB free below " << (folder) << " for an in-place requirement"; \
    } while (0)

class KppFetch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mSdk.ok());
        Singleton<IHttpClient>::createDerived<tolmHttp::TolmHttpClient>(2);
    }
    void TearDown() override { Singleton<IHttpClient>::destroy(); }

    test::SdkModules mSdk;
    const std::string mPlan = bytesOf(changedFilePlan());
};

TEST_F(KppFetch, AGoodDigestDownloadsVerifiesAndJournalsThePlan) {
    ScriptedArchiveServer server(mPlan, {});
    ASSERT_NE(server.port(), 0);
    server.setHeadScript({});
    ASSERT_FALSE(server.contentMd5().empty());
    PlanJob job;
    job.urls.kppUrl = server.url();
    job.params.kppFileSize = static_cast<int64_t>(mPlan.size());

    auto loaded = job.step()->loadKvpInfo();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->isOk()) << loaded->peekErrorUnchecked().errorDetails;
    EXPECT_EQ(loaded->peekUnchecked().kvpInfo.plan.sourceFiles.size(), 1u);
    EXPECT_EQ(std::get<UndecidedUpdateMethod>(loaded->peekUnchecked().updateMethod),
              UndecidedUpdateMethod::ChooseBySpace);
    EXPECT_EQ(ReadFile(job.paths().kppPath), mPlan);
    EXPECT_EQ(server.headRequests(), 1u);
    ListJournal journal(job.params.journalFolder, "kpp");
    journal.readEntries({});
    EXPECT_TRUE(journal.contains("kpp", 0));
    ASSERT_EQ(job.jobs.size(), 1u);
    ASSERT_EQ(job.jobs[0].size(), 1u);
    EXPECT_EQ(job.jobs[0][0].spans.at(0).src, (Range{0, Range::kUnlimited}));
    EXPECT_EQ(job.jobs[0][0].destination, PathOrBuffer{std::string("kvp_info/installerdata.kpp")});

    // A complete plan is not fetched again, but verified again; once its file is gone it is.
    const size_t gets = server.requests().size();
    ASSERT_TRUE(job.step()->loadKvpInfo()->isOk());
    EXPECT_EQ(server.requests().size(), gets);
    EXPECT_EQ(server.headRequests(), 2u);
    ASSERT_EQ(::unlink(job.paths().kppPath.c_str()), 0);
    auto again = job.step()->loadKvpInfo();
    ASSERT_TRUE(again.has_value() && again->isOk());
    EXPECT_GT(server.requests().size(), gets);
    EXPECT_EQ(ReadFile(job.paths().kppPath), mPlan);
}

TEST_F(KppFetch, SpoiledHeadAnswers) {
    struct Case {
        const char* name;
        std::vector<HeadStep> heads;
        DownloadErrorCode type;
        uint32_t internalError;
        const char* text;  // the start of the details
        size_t headRequests;
    };
    using Kind = HeadStep::Kind;
    const std::vector<Case> cases = {
            {"letter case changed",
             {{Kind::CaseChanged}},
             DownloadErrorCode::VerificationFailure,
             3,
             "downloaded KPP checksum mismatch, expect ",
             1},
            {"no header",
             {{Kind::NoDigest}},
             DownloadErrorCode::VerificationFailure,
             0,
             "failed to find Content-MD5 from kpp response header",
             1},
            {"a 503 with a digest",
             {{Kind::Status, 503}},
             DownloadErrorCode::VerificationFailure,
             0,
             "failed to find Content-MD5 from kpp response header",
             1},
            {"closed connections",
             {{Kind::Close}, {Kind::Close}, {Kind::Close}, {Kind::Digest}},
             DownloadErrorCode::Network,
             2,
             "failed to get kpp response",
             3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedArchiveServer server(mPlan, {});
        ASSERT_NE(server.port(), 0);
        server.setHeadScript(c.heads);
        PlanJob job;
        job.urls.kppUrl = server.url();
        job.params.kppFileSize = static_cast<int64_t>(mPlan.size());
        auto loaded = job.step()->loadKvpInfo();
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(loaded->isError());
        const DownloadError& e = loaded->peekErrorUnchecked();
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.internalError, c.internalError);
        EXPECT_EQ(e.errorDetails.rfind(c.text, 0), 0u) << e.errorDetails;
        EXPECT_TRUE(e.isRunningKvp);
        EXPECT_FALSE(e.isInPlaceUpdate);
        EXPECT_EQ(server.headRequests(), c.headRequests);
        if (c.heads[0].kind == Kind::CaseChanged) {
            // The served text first, then ours.
            const std::string digest = server.contentMd5();
            std::string served = digest;
            for (char& ch : served) ch = std::isupper(ch) ? char(std::tolower(ch)) : char(std::toupper(ch));
            EXPECT_EQ(e.errorDetails, "downloaded KPP checksum mismatch, expect " + served + " actual " + digest);
        }
    }
}

TEST_F(KppFetch, AStopDuringTheSecondHeadEndsWithNoResultAndNoThirdRequest) {
    ScriptedArchiveServer server(mPlan, {});
    ASSERT_NE(server.port(), 0);
    server.setHeadScript({{HeadStep::Kind::Close}, {HeadStep::Kind::Delay, 0, 30}});
    PlanJob job;
    job.urls.kppUrl = server.url();
    auto step = job.step();
    std::optional<Result<void, DownloadError>> verified;
    std::thread verifier([&] { verified = step->verifyKppFile(); });
    const bool second = test::waitUntil([&] { return server.headRequests() >= 2; });
    job.control.command = protocol::Control::kPause;
    verifier.join();
    ASSERT_TRUE(second);
    EXPECT_FALSE(verified.has_value());
    EXPECT_EQ(server.headRequests(), 2u);
}

// No HTTP client exists here: a request would fail the load.
TEST(KppLocal, ALocalPlanIsCopiedAndLoadedWithoutARequest) {
    ASSERT_EQ(Singleton<IHttpClient>::getMutableUnchecked(), nullptr);
    const std::string plan = bytesOf(changedFilePlan());
    PlanJob job;
    job.useLocalPlan(plan);
    auto loaded = job.step()->loadKvpInfo();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->isOk()) << loaded->peekErrorUnchecked().errorDetails;
    EXPECT_EQ(ReadFile(job.paths().kppPath), plan);
    ASSERT_EQ(job.jobs.size(), 1u);
    EXPECT_EQ(job.jobs[0].at(0).spans.at(0).src, (Range{0, static_cast<int64_t>(plan.size())}));
}

// The client's refusal (it throws) is no answer: three tries, then the network error.
TEST(KppLocal, WithoutAClientTheHeadIsNotReceived) {
    ASSERT_EQ(Singleton<IHttpClient>::getMutableUnchecked(), nullptr);
    PlanJob job;
    job.urls.kppUrl = "http://127.0.0.1:9/installerdata.kpp";
    auto fetched = job.step()->fetchKppContentMd5();
    ASSERT_TRUE(fetched.has_value());
    ASSERT_TRUE(fetched->isError());
    EXPECT_EQ(fetched->peekErrorUnchecked().errorDetails, "failed to get kpp response");
    EXPECT_EQ(fetched->peekErrorUnchecked().type, DownloadErrorCode::Network);
    EXPECT_EQ(fetched->peekErrorUnchecked().internalError, 2u);
}

TEST(UpdateMethod, SpaceRequirementAndChoice) {
    // Modified: 1 byte that stays 1, 5000 growing to 9000, 8192 shrinking to 100; added: 1 byte.
    KvpInfo info;
    info.plan.sourceFiles = {file("one", 1, 1), file("grow", 5000, 1), file("shrink", 8192, 1)};
    info.plan.targetFiles = {file("one", 1, 2), file("grow", 9000, 2), file("shrink", 100, 2), file("new", 1, 2)};
    const uint64_t base = 209715200;
    EXPECT_EQ(computeSpaceRequirement(info, {0, 0}),
              (SpaceRequirement{base + 1 + 9000 + 100 + 1, 2 * base + 4000 + 1}));
    EXPECT_EQ(computeSpaceRequirement(info, {7, 4096}),
              (SpaceRequirement{base + 4096 + 12288 + 4096 + 4096, 2 * base + 4096 + 4096}));
    const SpaceRequirement every{base, 2 * base};
    EXPECT_EQ(computeSpaceRequirement(KvpInfo{}, {0, 512}), every);

    PlanJob job;
    const auto step = job.step();
    const std::string umd = journalFilePath(job.params.journalFolder, "UMD");
    const std::string umdBefore = ReadFile(umd);
    const SpaceRequirement r{5000, 3000};
    struct Case {
        const char* name;
        UndecidedUpdateMethod preference;
        uint64_t freeSpace;
        std::optional<DecidedUpdateMethod> method;  // none: refused
    };
    const std::vector<Case> cases = {
            {"by space, one byte short of normal", UndecidedUpdateMethod::ChooseBySpace, 4999,
             DecidedUpdateMethod::InPlace},
            {"by space, exactly normal", UndecidedUpdateMethod::ChooseBySpace, 5000, DecidedUpdateMethod::Normal},
            {"by space, short of both", UndecidedUpdateMethod::ChooseBySpace, 2999, std::nullopt},
            {"in place, short of it", UndecidedUpdateMethod::InPlace, 2999, std::nullopt},
            {"in place, enough", UndecidedUpdateMethod::InPlace, 3000, DecidedUpdateMethod::InPlace},
            {"normal, ample", UndecidedUpdateMethod::Normal, std::numeric_limits<uint64_t>::max(),
             DecidedUpdateMethod::Normal},
            {"an unknown preference", UndecidedUpdateMethod{7}, 5000, DecidedUpdateMethod::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = step->chooseUpdateMethod(r, c.freeSpace, c.preference);
        if (c.method) {
            ASSERT_TRUE(chosen.isOk()) << chosen.peekErrorUnchecked().errorDetails;
            EXPECT_EQ(chosen.peekUnchecked(), *c.method);
            continue;
        }
        ASSERT_TRUE(chosen.isError());
        const DownloadError& e = chosen.peekErrorUnchecked();
        EXPECT_EQ(e.errorDetails, "Not enough space for [inplace] update; Free[2999] Normal[5000] InPlace[3000]");
        EXPECT_EQ(e.type, DownloadErrorCode::DiskFull);
        EXPECT_TRUE(e.isRunningKvp);
        EXPECT_TRUE(e.isInPlaceUpdate);
        EXPECT_EQ(e.internalError, 0u);
        EXPECT_FALSE(e.externalCode.has_value());
        using DiskFull = domain::messages::content::ModifyContentErrorData::DiskFull;
        EXPECT_EQ(std::get<DiskFull>(e.errorData.value), (DiskFull{3000, 2999, 0, true, job.params.installFolder}));
    }
    EXPECT_EQ(ReadFile(umd), umdBefore);
    EXPECT_FALSE(journalValue(job.params.journalFolder, "updateMethodDecided").has_value());
}

// The install folder is a tmpfs of the given size in a mount namespace of the child's own.
TEST(UpdateMethod, KppDownloadNeeds220MiBInKvpInfo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts a tmpfs in its own mount namespace";
    for (const auto& [size, fits] : {std::pair{"219m", false}, std::pair{"221m", true}}) {
        SCOPED_TRACE(size);
        TempDir dir("quarn-kpp-space");
        const std::string small = dir / "small";
        const std::string journals = dir / "journals";
        const std::string report = dir / "report";
        ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(journals.c_str(), 0755), 0);
        const int status = Quarn::Test::RunInChild([&, size = size] {
            if (::unshare(CLONE_NEWNS) != 0) return 10;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
            if (::mount("quarn-test", small.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return 12;
            PlanJob job(small, journals);
            auto checked = job.step()->checkKppDownloadSpace();
            std::FILE* out = std::fopen(report.c_str(), "w");
            if (checked.isOk()) {
                std::fprintf(out, "ok\n");
            } else {
                const DownloadError& e = checked.peekErrorUnchecked();
                const auto& data =
                        std::get<domain::messages::content::ModifyContentErrorData::DiskFull>(e.errorData.value);
                std::fprintf(out, "%s\n%d\n%llu\n%d\n", e.errorDetails.c_str(), static_cast<int>(e.type),
                             static_cast<unsigned long long>(data.diskSpaceRequired),
                             data.diskSpaceAvailable < 230686720 && data.diskSpaceAvailable > 200 * kMiB);
            }
            std::fclose(out);
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no tmpfs here: " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        if (fits) {
            EXPECT_EQ(ReadFile(report), "ok\n");
        } else {
            EXPECT_EQ(Quarn::Test::Lines(ReadFile(report)),
                      (std::vector<std::string>{"Not enough space for KPP download", "6", "230686720", "1"}));
        }
    }
}

TEST(UpdateDecision, InPlaceIsWrittenJournaledAndReverted) {
    PlanJob job;
    REQUIRE_FREE_SPACE(job.params.installFolder);
    job.useLocalPlan(bytesOf(changedFilePlan()));
    job.params.updateMethodPreference = 2;
    const std::string umd = journalFilePath(job.params.journalFolder, "UMD");
    WriteFile(umd, document("\"kppDownloadErrCount\":1,\"kvpRunningState\":1"));
    EXPECT_FALSE(PreparePatchPlan::isUpdateMethodUndecided(job.params));

    auto outcome = job.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->isOk()) << outcome->peekErrorUnchecked().errorDetails;
    const PreparePatchPlanResult& result = outcome->peekUnchecked();
    EXPECT_EQ(result.updateMethod, DecidedUpdateMethod::InPlace);
    EXPECT_EQ(result.requiredSpace, computeSpaceRequirement(result.kvpInfo, volumeOf(job)).inPlace);
    EXPECT_EQ(result.kvpInfo.plan.flags & kvp::patchplan::kInPlaceFlag, kvp::patchplan::kInPlaceFlag);
    EXPECT_EQ(job.methods, std::vector<DecidedUpdateMethod>{DecidedUpdateMethod::InPlace});
    const PatchPlan written = readPlan(job.paths().inPlaceKppPath);
    EXPECT_EQ(written.flags, kvp::patchplan::kInPlaceFlag);
    EXPECT_EQ(written.localCopyOperations, result.kvpInfo.plan.localCopyOperations);
    EXPECT_EQ(ReadFile(umd), document("\"kppDownloadErrCount\":1,\"kvpRunningState\":1,\"updateMethodDecided\":2"));
    EXPECT_EQ(Quarn::Test::RunCommand({"ls", "-A", job.paths().kvpInfoDir}).out,
              "inplaceinstallerdata.kpp\ninstallerdata.kpp\n");

    // The next load takes the in-place file and makes no choice.
    job.params.updateMethodPreference = 1;
    auto next = job.step()->loadKvpInfo();
    ASSERT_TRUE(next.has_value() && next->isOk());
    EXPECT_EQ(std::get<DecidedUpdateMethod>(next->peekUnchecked().updateMethod), DecidedUpdateMethod::InPlace);
    EXPECT_EQ(next->peekUnchecked().kvpInfo.plan.flags, kvp::patchplan::kInPlaceFlag);

    PreparePatchPlan::revertUpdateMethodDecision(job.params, job.monitor);
    EXPECT_EQ(ReadFile(umd), document("\"kppDownloadErrCount\":1,\"kvpRunningState\":1"));
    EXPECT_TRUE(job.warnings.empty());

    job.params.updateMethodPreference = 0;
    EXPECT_FALSE(PreparePatchPlan::isUpdateMethodUndecided(job.params));
    ASSERT_EQ(::unlink(job.paths().inPlaceKppPath.c_str()), 0);
    EXPECT_TRUE(PreparePatchPlan::isUpdateMethodUndecided(job.params));
    WriteFile(journalFilePath(job.params.journalFolder, "localKvpStreamPatch"), "");
    EXPECT_FALSE(PreparePatchPlan::isUpdateMethodUndecided(job.params));
    EXPECT_TRUE(PreparePatchPlan::normalKvpDownloadSessionExists(job.params));
}

TEST(UpdateDecision, ADecidedJobWithoutAnInPlaceFileIsNormalWithoutASpaceCheck) {
    PatchPlan plan = changedFilePlan();
    plan.targetFiles.push_back(file("huge.dat", uint64_t(1) << 60, 3));
    PlanJob job;
    job.useLocalPlan(bytesOf(plan));
    job.params.updateMethodPreference = 2;
    WriteFile(journalFilePath(job.params.journalFolder, "UMD"), document("\"updateMethodDecided\":2"));
    auto outcome = job.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->isOk()) << outcome->peekErrorUnchecked().errorDetails;
    EXPECT_EQ(outcome->peekUnchecked().updateMethod, DecidedUpdateMethod::Normal);
    EXPECT_EQ(outcome->peekUnchecked().requiredSpace,
              computeSpaceRequirement(outcome->peekUnchecked().kvpInfo, volumeOf(job)).normal);
    EXPECT_GT(outcome->peekUnchecked().requiredSpace, uint64_t(1) << 60);
    EXPECT_EQ(outcome->peekUnchecked().kvpInfo.plan.flags, 0);
    EXPECT_FALSE(Quarn::IO::File::Exists(job.paths().inPlaceKppPath.c_str()));
}

TEST(UpdateDecision, AFailedConversionStillRecordsTheDecision) {
    // Two targets of one path: the conversion refuses the plan.
    PatchPlan plan = changedFilePlan();
    plan.targetFiles.push_back(file("f.dat", 160, 2));
    PlanJob job;
    REQUIRE_FREE_SPACE(job.params.installFolder);
    job.useLocalPlan(bytesOf(plan));
    job.params.updateMethodPreference = 2;
    auto outcome = job.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->isError());
    const DownloadError& e = outcome->peekErrorUnchecked();
    EXPECT_EQ(e.errorDetails.rfind("Failed to convert to inplace: ", 0), 0u) << e.errorDetails;
    EXPECT_EQ(e.type, DownloadErrorCode::VerificationFailure);
    EXPECT_TRUE(e.isInPlaceUpdate);
    EXPECT_EQ(journalValue(job.params.journalFolder, "updateMethodDecided"), 2);
    EXPECT_FALSE(Quarn::IO::File::Exists(job.paths().inPlaceKppPath.c_str()));
    EXPECT_TRUE(job.methods.empty());

    auto next = job.step()->loadKvpInfo();
    ASSERT_TRUE(next.has_value() && next->isOk());
    EXPECT_EQ(std::get<DecidedUpdateMethod>(next->peekUnchecked().updateMethod), DecidedUpdateMethod::Normal);
}

// Run as uid 65534 by the test below: its journal folder is theirs, kvp_info/ is root's.
TEST(UpdateDecisionChild, DISABLED_InPlaceWriteInAFolderItCannotWrite) {
    const char* install = std::getenv("QUARN_TEST_KPP_INSTALL");
    const char* journals = std::getenv("QUARN_TEST_KPP_JOURNALS");
    ASSERT_TRUE(install != nullptr && journals != nullptr);
    PlanJob job(install, journals);
    job.params.updateMethodPreference = 2;
    job.urls.kppUrl = job.paths().kppPath;
    auto outcome = job.run();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->isError());
    std::printf("type: %d details: %s\n", static_cast<int>(outcome->peekErrorUnchecked().type),
                outcome->peekErrorUnchecked().errorDetails.c_str());
}

TEST(UpdateDecision, AnInPlacePlanThatCannotBeWrittenLeavesNoFileAsAnotherUser) {
    Quarn::Test::AnotherUser user;
    QUARN_REQUIRE_ANOTHER_USER(user);
    PlanJob job;
    REQUIRE_FREE_SPACE(job.params.installFolder);
    const std::string plan = bytesOf(changedFilePlan());
    ASSERT_EQ(::chmod(job.installDir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(job.journalDir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(job.paths().kvpInfoDir.c_str(), 0755), 0);
    WriteFile(job.paths().kppPath, plan);
    ASSERT_EQ(::chmod(job.paths().kppPath.c_str(), 0644), 0);
    {
        ListJournal kpp(job.params.journalFolder, "kpp");
        kpp.add("kpp", 0, false);
        ASSERT_TRUE(kpp.save().isOk());
    }
    ASSERT_TRUE(Quarn::Test::RunCommand({"chown", "-R", "65534:65534", job.journalDir.path()}).ok());

    auto r = user.Run({"env", "QUARN_TEST_KPP_INSTALL=" + job.params.installFolder,
                       "QUARN_TEST_KPP_JOURNALS=" + job.params.journalFolder, user.program(),
                       "--gtest_also_run_disabled_tests",
                       "--gtest_filter=UpdateDecisionChild.DISABLED_InPlaceWriteInAFolderItCannotWrite"});
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("type: 7 details: failed to create a temporary file in ["), std::string::npos) << r.out;
    EXPECT_EQ(Quarn::Test::RunCommand({"ls", "-A", job.paths().kvpInfoDir}).out, "installerdata.kpp\n");
    EXPECT_EQ(journalValue(job.params.journalFolder, "updateMethodDecided"), 2);

    job.params.updateMethodPreference = 2;
    job.urls.kppUrl = job.paths().kppPath;
    auto next = job.run();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->isOk()) << next->peekErrorUnchecked().errorDetails;
    EXPECT_EQ(next->peekUnchecked().updateMethod, DecidedUpdateMethod::Normal);
}

}  // namespace
}  // namespace vel::services::downloader
