// The patch plan read from its file and checked against the job before a patch-plan update.

#include <kvp/patchplan/PatchPlanFile.h>
#include <vel/services/downloader/KvpInfo.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vel::services::downloader;
using Quarn::Test::TempDir;

struct Job {
    explicit Job(const std::string& folder) {
        params.installFolder = folder;
        params.locale = "fr_FR";
        params.expectedFromVersion = "1.0";
        params.expectedToVersion = "2.0";
        monitor.onWarning.addListener({[this](const DownloadError& e) { warnings.push_back(e); },
                                       vel::foundation::Event<const DownloadError&>::nextId(),
                                       {}});
        monitor.onKppVersionMismatch.addListener({[this] { ++mismatches; }, vel::foundation::Event<>::nextId(), {}});
    }

    protocol::Params params;
    protocol::Monitor monitor;
    std::vector<DownloadError> warnings;
    int mismatches = 0;
};

kvp::patchplan::PatchPlan plan(const std::string& from, const std::string& to,
                               const std::vector<std::string>& streams) {
    kvp::patchplan::PatchPlan p;
    p.fromVersion = from;
    p.toVersion = to;
    p.sourceLocales = {"en_US", "fr_FR"};
    p.targetLocales = {"en_US", "fr_FR"};
    for (const auto& name : streams) p.streamFiles.push_back({name, 0});
    return p;
}

void save(const kvp::patchplan::PatchPlan& p, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    kvp::patchplan::writePatchPlan(p, out);
}

class KvpPreparation : public ::testing::Test {
protected:
    TempDir dir{"kvp"};
    Job job{dir.path()};
    KvpInfo info;
};

TEST_F(KvpPreparation, APlanThatFitsIsReadWithTheJobsLocaleSelected) {
    save(plan("1.0", "2.0", {"game.kps", "game_fr_FR.kps"}), dir / "plan.kpp");
    info.kpsUrl = "https://cdn.test/a/game.kps?token=x";
    info.kpsLocaleUrl = "https://cdn.test/a/game_fr_FR.kps";
    const auto result = prepareKvpPatch(info, "plan.kpp", job.params, false, job.monitor);
    ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().errorDetails;
    EXPECT_EQ(info.plan.streamFiles.size(), 2u);
    EXPECT_EQ(info.plan.sourceLocaleIndex, 1u);
    EXPECT_EQ(info.plan.targetLocaleIndex, 1u);
    EXPECT_TRUE(job.warnings.empty());
    EXPECT_EQ(job.mismatches, 0);
}

TEST_F(KvpPreparation, VersionChecks) {
    save(plan("0.9", "2.0", {}), dir / "old.kpp");
    const auto refused = prepareKvpPatch(info, "old.kpp", job.params, true, job.monitor);
    ASSERT_FALSE(refused.isOk());
    const DownloadError& error = refused.peekErrorUnchecked();
    EXPECT_EQ(error.errorDetails, "unexpected KPP version: actual (0.9->2.0), expected (1.0->2.0)");
    EXPECT_EQ(error.type, DownloadErrorCode::VerificationFailure);
    EXPECT_EQ(error.internalError, 3u);
    EXPECT_TRUE(error.isRunningKvp);
    EXPECT_TRUE(error.isInPlaceUpdate);
    EXPECT_EQ(job.mismatches, 0);

    // Another target version is reported and used.
    save(plan("1.0", "3.0", {}), dir / "other.kpp");
    KvpInfo other;
    ASSERT_TRUE(prepareKvpPatch(other, "other.kpp", job.params, false, job.monitor).isOk());
    EXPECT_EQ(job.mismatches, 1);
    ASSERT_EQ(job.warnings.size(), 1u);
    EXPECT_EQ(job.warnings[0].errorDetails, "unexpected KPP version: actual (1.0->3.0), expected (1.0->2.0)");
    EXPECT_EQ(job.warnings[0].internalError, 3u);
    EXPECT_FALSE(job.warnings[0].isInPlaceUpdate);
}

TEST_F(KvpPreparation, TheStreamUrlsMustNameThePlansStreamFiles) {
    struct Case {
        const char* what;
        std::vector<std::string> streams;
        const char* kps;
        const char* kpsLocale;
        const char* error;  // null: accepted
    };
    const std::vector<Case> cases = {
            {"no stream files: any URLs", {}, "https://x/anything", "", nullptr},
            {"query dropped", {"g.kps", "g_fr_FR.kps"}, "https://x/p/g.kps?a=1?b", "https://x/g_fr_FR.kps?t", nullptr},
            {"no locale stream and no locale URL", {"g.kps", "g_de.kps"}, "https://x/g.kps", "", nullptr},
            {"another main stream",
             {"g.kps"},
             "https://x/h.kps",
             "",
             "KPS file not provided or incorrect. Value provided: [https://x/h.kps]. Expected [g.kps]."},
            {"another locale stream",
             {"g.kps", "g_fr_FR.kps"},
             "https://x/g.kps",
             "https://x/g_en.kps",
             "KPS locale file not provided or incorrect. Value provided: [https://x/g_en.kps]. Expected "
             "[g_fr_FR.kps]."},
            {"a locale URL without a locale stream",
             {"g.kps"},
             "https://x/g.kps",
             "https://x/g_fr_FR.kps",
             "KPS locale file not provided or incorrect. Value provided: [https://x/g_fr_FR.kps]. Expected []."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        save(plan("1.0", "2.0", c.streams), dir / "p.kpp");
        KvpInfo kvp;
        kvp.kpsUrl = c.kps;
        kvp.kpsLocaleUrl = c.kpsLocale;
        const auto result = prepareKvpPatch(kvp, "p.kpp", job.params, false, job.monitor);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.isOk()) << result.peekErrorUnchecked().errorDetails;
        } else {
            ASSERT_FALSE(result.isOk());
            EXPECT_EQ(result.peekErrorUnchecked().errorDetails, c.error);
            EXPECT_EQ(result.peekErrorUnchecked().internalError, 3u);
        }
    }
}

// The sample and the digest as python's base64 and hashlib give them.
TEST_F(KvpPreparation, AnUnreadableFileIsTriedThreeTimesWithItsSampleAndDigest) {
    const std::string garbage = "0123456789";
    { std::ofstream(dir / "bad.kpp", std::ios::binary) << garbage; }
    const auto result = prepareKvpPatch(info, "bad.kpp", job.params, true, job.monitor);
    ASSERT_FALSE(result.isOk());
    ASSERT_EQ(job.warnings.size(), 2u);
    const auto expected = Quarn::Test::RunPython(
            "import base64, hashlib, sys\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "print(base64.b64encode((data + bytes(32))[:32]).decode())\n"
            "print(base64.b64encode(hashlib.md5(data).digest()).decode())\n",
            {dir / "bad.kpp"});
    ASSERT_TRUE(expected.ok()) << expected.err;
    const auto lines = Quarn::Test::Lines(expected.out);
    ASSERT_EQ(lines.size(), 2u);
    const std::string tail = " sample:[" + lines[0] + "] md5:[" + lines[1] + "]";
    for (const DownloadError& error : {job.warnings[0], job.warnings[1], result.peekErrorUnchecked()}) {
        EXPECT_TRUE(error.errorDetails.starts_with("failed to load kpp due to runtime error [")) << error.errorDetails;
        EXPECT_TRUE(error.errorDetails.ends_with(tail)) << error.errorDetails;
        EXPECT_EQ(error.type, DownloadErrorCode::VerificationFailure);
        EXPECT_EQ(error.internalError, 0u);
        EXPECT_TRUE(error.isRunningKvp);
        EXPECT_TRUE(error.isInPlaceUpdate);
    }
}

}  // namespace
