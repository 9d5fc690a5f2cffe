// How an attempt ends when its folders cannot be made: the error built by the pipeline, with the
// monitor's step and fraction, the command, the clocks and the install path. The modes only hold
// for a user without root's rights, so as root the test runs itself again as user 65534.

#include <vel/components/contentInstall/flow/RunModifyContentFlowSteps.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vel::components::contentInstall {
namespace {

namespace stdfs = std::filesystem;
using vel::domain::model::download::ModifyContentFlowStep;

// Has to match the suite and name of the test at the end, because it serves as the filter for the
// second run. After a rename on one side only, the filter would select nothing.
constexpr const char* kTestName = "AttemptErrors.AsRootAndAsAnotherUser";

struct Attempt {
    ModifyContentFlowParams params;
    ModifyContentControl control;
    ModifyContentMonitor monitor;

    // Both folders are only named here. Whether they come into being is up to the run, and the
    // tests check that afterwards.
    Attempt(const std::string& cache, const std::string& install) {
        params.offerId = "O";
        params.installDataPath = cache;
        params.installPath = install;
        // As a step of an earlier attempt left it.
        monitor.setProgress({ModifyContentFlowStep::GetArchiveInfo, 1, 4});
    }
    ModifyContentFlowResult run() {
        return RunModifyContentFlowSteps(params, vel::domain::model::auth::AccessToken("T"), control, monitor);
    }
};

// What every error the pipeline ends with carries.
void expectAttemptFields(const ModifyContentFlowError& error, const std::string& install) {
    EXPECT_EQ(error.step, ModifyContentFlowStep::GetArchiveInfo);
    // The monitor was left at 1 of 4, and 1 / 4 = 0.25.
    EXPECT_FLOAT_EQ(error.progress, 0.25f);
    EXPECT_EQ(error.cdn, DownloadCdn::Unspecified);
    EXPECT_EQ(error.command, AsyncCommand::RUN);
    // The attempt ends while preparing, so only that clock has run, even though the error's
    // category is Download.
    EXPECT_GT(error.metrics.clocks.prepareTime, 0.0f);
    EXPECT_EQ(error.metrics.clocks.downloadPhaseTime, 0.0f);
    const std::string suffix = " installPath=[" + install + "]";
    // Without this the subtraction below would wrap around for a context shorter than the suffix,
    // and substr would throw.
    ASSERT_GE(error.extraContext.size(), suffix.size());
    EXPECT_EQ(error.extraContext.substr(error.extraContext.size() - suffix.size()), suffix);
}

// A plain function rather than a test of its own, so that it runs only where the process is not
// root.
void aParentWithoutWriteAccess() {
    Quarn::Test::TempDir dir{"quarn-attempt-errors"};
    stdfs::create_directory(dir / "ro");
    // Mode 0555 allows listing and entering but not creating, so making the cache folder below it
    // fails with EACCES. Root would pass over the mode and succeed.
    ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
    const std::string cache = dir / "ro/cache";
    Attempt attempt(cache, dir / "install");
    auto result = attempt.run();
    ASSERT_TRUE(result.isError());
    const auto error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Download);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(DownloadErrorCode::PermissionFailure));
    EXPECT_EQ(error.externalCode, EACCES);
    EXPECT_TRUE(error.isExternal);
    EXPECT_EQ(error.message,
              fmt::format("Downloader could not create folder=[{}] errorCode=[{}] errorType=[1]", cache, EACCES));
    EXPECT_EQ(error.extraContext.rfind(cache + " ", 0), 0u) << error.extraContext;
    expectAttemptFields(error, dir / "install");
    // The install folder's parent is writable, so its absence shows that the attempt ended at the
    // cache folder.
    EXPECT_FALSE(stdfs::exists(dir / "install"));
}

// The temporary directory is writable, so the unknown volume is the only obstacle. This does not
// depend on permissions and therefore holds for root as well.
TEST(AttemptErrors, AVolumeThatCannotBeFoundIsAMissingDevice) {
    Quarn::Test::TempDir dir{"quarn-attempt-errors"};
    const std::string install = dir / "install";
    Attempt attempt(dir / "cache", install);
    attempt.params.volumeInfo = vel::domain::model::VolumeInfo("no-such-volume", "No Such Volume", "/no/such/mount");
    auto result = attempt.run();
    ASSERT_TRUE(result.isError());
    const auto error = result.unwrapErrorUnchecked();
    EXPECT_EQ(error.category, InstallFlowErrorCategory::Download);
    EXPECT_EQ(error.errorCode, static_cast<uint32_t>(DownloadErrorCode::DeviceNotFound));
    EXPECT_EQ(error.externalCode, ENXIO);
    EXPECT_EQ(error.message, "Could not create folder=[" + install + "]");
    // The context opens with the install path and, as the shared checks require, ends with it
    // again.
    EXPECT_EQ(error.extraContext.rfind("installPath=[" + install + "]. Error[", 0), 0u) << error.extraContext;
    expectAttemptFields(error, install);
    EXPECT_FALSE(stdfs::exists(install));
    EXPECT_FALSE(stdfs::exists(dir / "cache"));
}

// Without root's rights the check runs directly. As root the test starts its own program again as
// another user and judges that run by its exit status and output.
TEST(AttemptErrors, AsRootAndAsAnotherUser) {
    if (::geteuid() != 0) {
        aParentWithoutWriteAccess();
        return;
    }
    const char* rerun = std::getenv("QUARN_TEST_RERUN");
    // The variable marks the second run. If that run still had root's rights it would start yet
    // another one, so it fails here instead of repeating without end.
    ASSERT_FALSE(rerun != nullptr && std::string(rerun) == kTestName);
    Quarn::Test::AnotherUser nobody;
    QUARN_REQUIRE_ANOTHER_USER(nobody);
    // TMPDIR is set because the directory root uses for temporary files may be closed to the other
    // user.
    const auto result = nobody.Run({"env", fmt::format("QUARN_TEST_RERUN={}", kTestName), "TMPDIR=/tmp",
                                    nobody.program(), fmt::format("--gtest_filter={}", kTestName)});
    EXPECT_TRUE(result.ok()) << result.out << result.err;
    // GoogleTest also exits with 0 when the filter matches nothing or the test is skipped, so the
    // output has to show that one test passed.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace vel::components::contentInstall
