// One updater run against the update service's stand-in: the update staged and handed to the
// destager, the flags that change it, an installed client that is current, and the failures, each
// leaving the installed client as it was.

#include "UpdaterRunTestSupport.h"

#include <vel/config/DeveloperMode.h>

#include <sys/stat.h>
#include <unistd.h>

namespace updater_run_test {
namespace {

std::string param(const vel::foundation::TelemetryEvent& event, const std::string& name) {
    const auto& params = event.getParams();
    if (!params.contains(name)) return "<absent>";
    return params[name].is_string() ? params[name].get<std::string>() : params[name].dump();
}

using UpdaterRun = UpdaterRunFixture;

// A staged copy is given to root, as is another user's folder made: only root may.
#define REQUIRE_ROOT(why)                                              \
    do {                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why); \
    } while (0)

TEST_F(UpdaterRun, AnOfferIsDownloadedStagedAndHandedToTheDestagerOfTheStagedCopy) {
    REQUIRE_ROOT("the staged copy goes to root");
    const std::string installed = installedList();
    offer("10.2.0.0", writePackage("10.2.0.0"));
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::UpdateStaged);

    EXPECT_NE(out.find("\r(100%) "), std::string::npos) << out;
    const size_t upgrade = out.find("will be updated from version 10.1.0.0 to version 10.2.0.0.\n");
    const size_t full = out.find("(100%) ");
    ASSERT_NE(upgrade, std::string::npos) << out;
    EXPECT_LT(upgrade, full);
    EXPECT_NE(out.find("bytes downloaded\nThe update was downloaded.\nPreparing the update...\nThe update is ready.\n"
                       "Installing the update."),
              std::string::npos)
            << out;

    const auto p = paths();
    EXPECT_TRUE(stdfs::is_regular_file(p.stagedPath + "/QuarnDesktop"));
    struct stat info {};
    ASSERT_EQ(::lstat(p.stagingRootPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dir / "destager.args"); }));
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "destager.args"), " --launchHelperArgument=\"\"\n");
    EXPECT_EQ(config().get<int64_t>("machine.updateAttemptCount", -1), 1);
    EXPECT_EQ(updater.stops.load(), 1);
    EXPECT_EQ(updater.serviceStarts.load(), 0);
    EXPECT_EQ(installedList(), installed);

    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"boot.sess.strt", "updt.dnld.chck", "updt.dnld.strt",
                                                      "updt.dnld.succ", "updt.stg.succ", "updt.dnld.destg"}));
    const auto start = events("boot.sess.strt").at(0);
    EXPECT_EQ(param(start, "app"), "QuarnUpdater");
    EXPECT_EQ(param(start, "admin"), "true");
    EXPECT_EQ(param(start, "fvers"), "<absent>");
    for (const auto& event : runEvents()) {
        if (event.getTaxonomy() == "boot.sess.strt") continue;
        SCOPED_TRACE(event.getTaxonomy());
        EXPECT_EQ(param(event, "fvers"), "10.1.0.0");
        EXPECT_EQ(param(event, "fvers_rev"), "0");
        EXPECT_EQ(param(event, "tvers"), "10.2.0.0");
        EXPECT_EQ(param(event, "ubkt"), config().get<std::string>("machine.updateBucket", "?"));
        EXPECT_EQ(param(event, "ctx"), "attended");
        EXPECT_EQ(param(event, "attempt"), event.getTaxonomy() == "updt.dnld.chck" ? "-1" : "1");
    }
    EXPECT_EQ(param(events("updt.dnld.chck").at(0), "upst"), "recommended");
    const auto download = events("updt.dnld.strt").at(0);
    EXPECT_EQ(param(download, "tpath"), p.packagePath);
    EXPECT_EQ(param(download, "upst"), "recommended");
    EXPECT_EQ(param(download, "link"), baseUrl() + "/files/client.zip");
    EXPECT_EQ(param(events("updt.stg.succ").at(0), "path"), p.stagedPath);
    EXPECT_EQ(param(events("updt.dnld.destg").at(0), "stst"), "new");
    EXPECT_EQ(param(events("updt.dnld.succ").at(0), "byte"),
              std::to_string(stdfs::file_size(dir / "files/client.zip") +
                             stdfs::file_size(dir / "files/client.zip.sig")));
    // The signature is fetched before the package.
    const auto lines = Quarn::Test::Lines(Quarn::Test::ReadFile(dir / "requests.log"));
    std::vector<std::string> files;
    for (const auto& line : lines) {
        if (line.find("/files/") != std::string::npos) files.push_back(nlohmann::json::parse(line)["path"]);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"/files/client.zip.sig", "/files/client.zip"}));
}

TEST_F(UpdaterRun, TheFlagsChangeWhatTheDestagerIsToldAndWhetherACurrentClientIsUpdated) {
    REQUIRE_ROOT("the staged copy goes to root");
    struct Row {
        const char* name;
        bool startClient;
        bool repair;
        bool disableDestager;
        const char* offered;
        std::string args;  // "" : no destager started
    };
    const std::vector<Row> rows{
            {"noclient", false, false, false, "10.2.0.0", "-noclient\n --launchHelperArgument=\"\"\n"},
            {"repair of a current client", true, true, false, "10.1.0.0", " --launchHelperArgument=\"\"\n"},
            {"destager disabled", true, false, true, "10.2.0.0", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test switch is read only in configurable builds.
        if (row.disableDestager && !vel::isConfigurableBuild) continue;
        mark = services.telemetry.events().size();
        stdfs::remove(dir / "destager.args");
        config().set("app.noclient", row.startClient, vel::config::ConfigScope::App);
        config().set("app.repair", row.repair, vel::config::ConfigScope::App);
        config().set("qa.disableDestager", row.disableDestager, vel::config::ConfigScope::App);
        offer(row.offered, writePackage(row.offered));
        NotingUpdater updater;
        std::string out;
        ASSERT_EQ(run(updater, out), qu::UpdateStatus::UpdateStaged);
        EXPECT_EQ(events("updt.dnld.destg").size(), 1u);
        if (row.args.empty()) {
            EXPECT_EQ(logged(vel::LogSeverity::INFO, "Skipping destager launch due to config"), 1u);
            EXPECT_FALSE(stdfs::exists(dir / "destager.args"));
        } else {
            ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dir / "destager.args"); }));
            EXPECT_EQ(Quarn::Test::ReadFile(dir / "destager.args"), row.args);
        }
        if (row.repair) {
            EXPECT_NE(out.find("from version 10.1.0.0 to version 10.1.0.0."), std::string::npos) << out;
            EXPECT_EQ(logged(vel::LogSeverity::INFO, "Quarn Desktop repair requested. Forcing update."), 1u);
        }
        services.logger.clear();
    }
}

// A package an earlier run downloaded whole is staged again from disk, and checked again as it
// is staged: a damaged one, or one of another version than the offered, is fetched anew.
TEST_F(UpdaterRun, AKeptPackageIsStagedFromDiskOnlyWhenItChecksOutAndHoldsTheOfferedVersion) {
    REQUIRE_ROOT("the staged copy goes to root");
    const auto p = paths();
    struct Row {
        const char* name;
        const char* kept;  // the version of the package left in the staging folder
        bool damaged;
        size_t fetched;  // requests for the package files
    };
    const std::vector<Row> rows{
            {"whole and of the offered version", "10.2.0.0", false, 0},
            {"one byte changed", "10.2.0.0", true, 2},
            {"another version", "10.1.5.0", false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        stdfs::remove_all(p.stagingRootPath, ignored);
        stdfs::create_directories(p.stagingRootPath);
        ASSERT_EQ(::chmod(p.stagingRootPath.c_str(), 0700), 0);
        writePackage(row.kept);
        stdfs::copy_file(dir / "files/client.zip", p.packagePath);
        stdfs::copy_file(dir / "files/client.zip.sig", p.signaturePath);
        if (row.damaged) {
            std::fstream file(p.packagePath, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(100);
            const char byte = static_cast<char>(file.get());
            file.seekp(100);
            file.put(static_cast<char>(byte ^ 1));
        }
        offer("10.2.0.0", writePackage("10.2.0.0"));
        mark = services.telemetry.events().size();
        stdfs::remove(dir / "destager.args");
        const size_t before = requestsFor("/files/");
        NotingUpdater updater;
        std::string out;
        ASSERT_EQ(run(updater, out), qu::UpdateStatus::UpdateStaged) << out;
        EXPECT_EQ(requestsFor("/files/") - before, row.fetched);
        EXPECT_NE(Quarn::Test::ReadFile(p.stagedPath + "/Contents/Info.plist").find("<string>10.2.0.0</string>"),
                  std::string::npos);
        ASSERT_TRUE(waitUntil([&] { return stdfs::exists(dir / "destager.args"); }));
        EXPECT_EQ(events("updt.dnld.strt").size(), row.fetched == 0 ? 0u : 1u);
        EXPECT_EQ(events("updt.stg.succ").size(), 1u);
        EXPECT_TRUE(events("updt.stg.erro").empty());
        EXPECT_EQ(logged(vel::LogSeverity::INFO,
                         "Staging the update package downloaded before, package[" + p.packagePath + "]"),
                  1u);
        EXPECT_NE(out.find("The update was downloaded.\nPreparing the update...\nThe update is ready.\n"),
                  std::string::npos)
                << out;
        services.logger.clear();
    }
}

TEST_F(UpdaterRun, ACurrentClientIsLeftAsItIs) {
    offer("10.1.0.0", writePackage("10.1.0.0"));
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::UpToDate);
    EXPECT_EQ(out, "Quarn Desktop is already up to date.\n");
    EXPECT_FALSE(config().hasKey("machine.updateAttemptCount"));
    EXPECT_EQ(updater.stops.load(), 0);
    EXPECT_EQ(requestsFor("/files/"), 0u);
    ASSERT_EQ(events("updt.dnld.chck").size(), 1u);
    EXPECT_EQ(param(events("updt.dnld.chck")[0], "upst"), "not needed");
    EXPECT_EQ(param(events("updt.dnld.chck")[0], "attempt"), "-1");
}

TEST_F(UpdaterRun, APackageSignedByAnotherKeyIsRemovedAndTheServiceStartedAgain) {
    const std::string installed = installedList();
    updater_test::SigningKey other;
    offer("10.2.0.0", writePackage("10.2.0.0", other.dir / "key.pem"));
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_NE(out.find("The update could not be prepared.\n"), std::string::npos) << out;
    ASSERT_EQ(events("updt.stg.erro").size(), 1u);
    const auto error = events("updt.stg.erro")[0];
    EXPECT_EQ(param(error, "ecod"), "UPEC-2104");
    EXPECT_EQ(param(error, "estr"), "Failed to verify signature of downloaded archive");
    EXPECT_EQ(param(error, "esev"), "fatal");
    EXPECT_EQ(param(error, "emsg"), "system");
    const auto p = paths();
    for (const std::string& gone : {p.packagePath, p.signaturePath, p.stagedPath})
        EXPECT_FALSE(stdfs::exists(gone)) << gone;
    EXPECT_FALSE(stdfs::exists(dir / "destager.args"));
    EXPECT_TRUE(events("updt.dnld.destg").empty());
    EXPECT_EQ(updater.serviceStarts.load(), 1);
    EXPECT_EQ(installedList(), installed);
    EXPECT_EQ(config().get<int64_t>("machine.updateAttemptCount", -1), 1);
}

TEST_F(UpdaterRun, AMissingPackageIsADownloadErrorWithItsHttpStatus) {
    const std::string installed = installedList();
    offer("10.2.0.0", baseUrl() + "/files/absent.zip");
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_NE(out.find("The update could not be downloaded.\n"), std::string::npos) << out;
    ASSERT_EQ(events("updt.dnld.erro").size(), 1u);
    EXPECT_EQ(param(events("updt.dnld.erro")[0], "ecod"), "UPEC-1404");
    EXPECT_EQ(param(events("updt.dnld.erro")[0], "estr"), "Updater HTTP error code: 404");
    EXPECT_TRUE(events("updt.stg.succ").empty());
    EXPECT_TRUE(events("updt.stg.erro").empty());
    EXPECT_EQ(updater.serviceStarts.load(), 1);
    EXPECT_EQ(config().get<int64_t>("machine.updateAttemptCount", -1), 1);
    EXPECT_EQ(installedList(), installed);
}

TEST_F(UpdaterRun, AnInvalidAnswerKeepsTheAttemptCounter) {
    config().set("machine.updateAttemptCount", 4, vel::config::ConfigScope::Machine);
    control(500, "{}");
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_NE(out.find("The update server returned an error"), std::string::npos) << out;
    EXPECT_EQ(config().get<int64_t>("machine.updateAttemptCount", -1), 4);
    ASSERT_EQ(events("updt.dnld.chck").size(), 1u);
    EXPECT_EQ(param(events("updt.dnld.chck")[0], "upst"), "failed");
    EXPECT_EQ(param(events("updt.dnld.chck")[0], "attempt"), "4");
    EXPECT_EQ(updater.stops.load(), 0);
}

TEST_F(UpdaterRun, AMissingClientStillSendsTheSessionStartAndZeroVersions) {
    stdfs::remove_all(dir / "install");
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_EQ(out, "The Quarn Desktop application is missing. Please run the installer.\n");
    EXPECT_EQ(taxonomies(), (std::vector<std::string>{"boot.sess.strt", "updt.dnld.chck"}));
    const auto check = events("updt.dnld.chck")[0];
    EXPECT_EQ(param(check, "upst"), "desktop executable not found");
    EXPECT_EQ(param(check, "fvers"), "0.0.0.0");
    EXPECT_EQ(param(check, "tvers"), "0.0.0.0");
    EXPECT_EQ(requestsFor("/"), 0u);
}

TEST_F(UpdaterRun, AnInstalledClientWithoutAVersionIsRefused) {
    Quarn::Test::WriteFile(dir / "install/Contents/Info.plist", plist(""));
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_EQ(out, "The installed version of Quarn Desktop could not be read.\n");
    EXPECT_EQ(param(events("updt.dnld.chck").at(0), "upst"), "invalid installed version");
}

TEST_F(UpdaterRun, AStagingRootThatIsNotRootsOwnFetchesNothing) {
    REQUIRE_ROOT("another user's folder is made for the staging root");
    const std::string installed = installedList();
    const auto p = paths();
    const std::string root = stdfs::path(p.stagingRootPath).parent_path().string();  // without its '/'
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Row> rows{
            {"a link", [&] { stdfs::create_directory_symlink(dir / "files", root); }},
            {"another user's folder",
             [&] {
                 stdfs::create_directories(root);
                 ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
                 ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
             }},
    };
    offer("10.2.0.0", writePackage("10.2.0.0"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mark = services.telemetry.events().size();
        std::error_code ignored;
        stdfs::create_directories(stdfs::path(root).parent_path());
        stdfs::remove_all(root, ignored);
        row.make();
        NotingUpdater updater;
        std::string out;
        ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
        ASSERT_EQ(events("updt.dnld.erro").size(), 1u);
        EXPECT_EQ(param(events("updt.dnld.erro")[0], "ecod"), "UPEC-2002");
        EXPECT_EQ(requestsFor("/files/"), 0u);
        EXPECT_EQ(updater.serviceStarts.load(), 1);
        EXPECT_EQ(installedList(), installed);
        stdfs::remove(root, ignored);
    }
}

TEST_F(UpdaterRun, ADestagerThatDoesNotStartFailsTheRunAndStartsTheServiceAgain) {
    REQUIRE_ROOT("the staged copy goes to root");
    // A package without the destager: staging succeeds, nothing can be started from it.
    Quarn::Test::TempDir tree{"quarn-updater-package"};
    Quarn::Test::WriteFile(tree / "QuarnDesktop", "#!/bin/sh\nexit 0\n");
    const std::string zip = dir / "files/client.zip";
    ASSERT_TRUE(Quarn::Test::RunShell("cd '" + tree.path() + "' && zip -q '" + zip + "' QuarnDesktop").ok());
    ASSERT_TRUE(Quarn::Test::RunCommand(
                        {"openssl", "dgst", "-sha256", "-sign", key.dir / "key.pem", "-out", zip + ".sig", zip})
                        .ok());
    offer("10.2.0.0", baseUrl() + "/files/client.zip");
    NotingUpdater updater;
    std::string out;
    ASSERT_EQ(run(updater, out), qu::UpdateStatus::Failed);
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Failed to start destager"), 1u);
    EXPECT_TRUE(events("updt.dnld.destg").empty());
    EXPECT_EQ(updater.serviceStarts.load(), 1);
}

}  // namespace
}  // namespace updater_run_test
