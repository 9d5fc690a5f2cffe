// The updater's configuration record, and the download manager's configuration the host builds
// from it.

#include "UpdaterTestHost.h"

#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/fs/PathStrings.h>

#include <sys/stat.h>

namespace updater_test {
namespace {

using UpdaterRecords = UpdaterFixture;

// Checks the paths and language the updater records about itself, then the configuration its host
// gives to the download manager's factory. The first test builds the record directly and sees that
// the staging parent is named but not created. The second starts one host for each row of cloud
// settings and reads what the factory recorded; host and settings are reset after each row, or one
// row's overrides would reach the next.
TEST_F(UpdaterRecords, TheRecordNamesTheSharedTemporaryFolderWithoutMakingIt) {
    const bgs::Config first("fr-FR", "/opt/quarn/");
    const bgs::Config second("fr-FR", "/opt/quarn/");
    EXPECT_EQ(first.mLanguage, "fr-FR");
    EXPECT_EQ(first.mClientFolderPath, "/opt/quarn/");
    EXPECT_EQ(first.mStagingParentPath, vel::PlatformUtils::getSharedPath(".temp", nullptr, false));
    EXPECT_EQ(first.mStagingParentPath.rfind(root.path(), 0), 0u) << first.mStagingParentPath;
    EXPECT_NE(first.mStagingParentPath.find(".temp"), std::string::npos);
    EXPECT_EQ(second.mStagingParentPath, first.mStagingParentPath);
    struct stat info {};
    // lstat does not follow links, so its failure means that not even a dangling link lies at the
    // path after two records were built.
    EXPECT_NE(::lstat(first.mStagingParentPath.c_str(), &info), 0);

    UpdaterStateMachine machine(first);
    EXPECT_EQ(machine.config().mStagingParentPath, first.mStagingParentPath);
    EXPECT_EQ(machine.config().mClientFolderPath, "/opt/quarn/");
}

// The partial files live in the root-made staging parent, not in a folder any user can make;
// each versioned flag reads its enabled value unless its minimum version lies above its own.
TEST_F(UpdaterRecords, TheDownloaderConfigurationRecordedThroughTheFactory) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        bool pauseOnError;
        bool markPausedComplete;
    };
    // The rows place the flags' own versions at 4 and 1: minimums of 5 and 2 switch them off,
    // minimums of 4 and 1 do not. In the last row the first flag is disabled by minimum 9 yet
    // reads true, its disabled value, while the second is enabled yet reads false, its enabled
    // value.
    const std::vector<Row> rows = {
            {"no overrides", {}, true, true},
            {"minimum versions above",
             {{"updater.pauseOnDownloadError.minVer", "5"}, {"updater.markFullPausedFilesComplete.minVer", "2"}},
             false,
             false},
            {"minimum versions at the versions",
             {{"updater.pauseOnDownloadError.minVer", "4"}, {"updater.markFullPausedFilesComplete.minVer", "1"}},
             true,
             true},
            {"disabled values given",
             {{"updater.pauseOnDownloadError.minVer", "9"},
              {"updater.pauseOnDownloadError.disabledValue", "true"},
              {"updater.markFullPausedFilesComplete.enabledValue", "false"}},
             true,
             false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [key, value] : row.settings) config().set(key, value, vel::config::ConfigScope::Cloud);
        TestHost& machine = makeHost();
        machine.onInit(kernel());
        // Read without waiting: the factory has to have run by the time onInit returns.
        ASSERT_TRUE(machine.recordedConfig.has_value());
        const auto& recorded = *machine.recordedConfig;
        EXPECT_EQ(recorded.tempFileFolder, vel::fs::joinPath(machine.config().mStagingParentPath, "partial") + "/");
        EXPECT_EQ(recorded.pauseOnDownloadError, row.pauseOnError);
        EXPECT_EQ(recorded.markFullPausedFilesComplete, row.markPausedComplete);
        EXPECT_EQ(static_cast<int32_t>(recorded.featureArea), 2);
        EXPECT_EQ(recorded.telemetryType, "client-update");
        EXPECT_EQ(recorded.correlationIdConfigKey, "machine.telemetry.updateCorrelationId");
        EXPECT_FALSE(recorded.unzipTempFile);
        // Lets the started machine settle before its host and settings are taken away.
        ASSERT_TRUE(waitForState(UpdaterStateMachine::kIdle));
        resetHost();
        resetConfig();
    }
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
}  // namespace updater_test
