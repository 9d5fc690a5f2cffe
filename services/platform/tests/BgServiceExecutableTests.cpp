// The background service started as a plain executable from the install folder ("app.runBgsAsExe"):
// the program and its one argument as given, no shell and no job file; one that runs already is
// not started twice; a missing one is StartExeFailed.

#include "ServiceJobFixture.h"

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/process/ProcessUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

using namespace quarn_platform_test;
using vel::apps::ServiceStartStatus;
using vel::foundation::utils::Singleton;

namespace {

// The service processes of one install folder; other tests run theirs elsewhere.
size_t servicesIn(const std::string& folder) {
    size_t n = 0;
    std::error_code error;
    for (const auto& process : vel::foundation::process::getProcessesByName("QuarnBackgroundService"))
        n += std::filesystem::equivalent(process.directory, folder, error);
    return n;
}

class BgServiceExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("QUARN_INSTALL_DIR")) mOldInstall = old;
        ::setenv("QUARN_INSTALL_DIR", mInstall.c_str(), 1);
        std::filesystem::create_directories(mInstall);
        Singleton<vel::config::ConfigSystem>::create().set("app.runBgsAsExe", true, vel::config::ConfigScope::App);
    }
    void TearDown() override {
        Singleton<vel::config::ConfigSystem>::destroy();
        if (mOldInstall) ::setenv("QUARN_INSTALL_DIR", mOldInstall->c_str(), 1);
        else ::unsetenv("QUARN_INSTALL_DIR");
    }

    bool logged(const std::string& text) const {
        for (const auto& line : f.services.logger.lines())
            if (line.message == text) return true;
        return false;
    }

    JobFixture f;
    std::string mInstall = f.root / "install dir";
    std::string mProgram = mInstall + "/QuarnBackgroundService";
    std::optional<std::string> mOldInstall;
};

TEST_F(BgServiceExecutable, StartsTheProgramWithItsOneArgumentAndNoJobFile) {
    const std::string record = f.root / "started";
    // Its arguments one a line, as the program received them.
    Quarn::Test::WriteFile(mProgram, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                                             ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
    ::chmod(mProgram.c_str(), 0755);
    EXPECT_EQ(vel::apps::startBgService(), ServiceStartStatus::Success);
    EXPECT_TRUE(logged("Launcher: starting background service as executable"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(record); }, 60));
    EXPECT_EQ(Quarn::Test::ReadFile(record), "--runasexe\n");
    // Neither the job tools nor the job road were asked.
    EXPECT_TRUE(f.stubs.calls().empty());
    EXPECT_FALSE(logged("Launcher: service not installed"));
}

TEST_F(BgServiceExecutable, OneRunningAlreadyCountsAsStarted) {
    std::filesystem::copy_file(f.program.path, mProgram);
    const pid_t running = startProgram(mProgram, {"300"});
    ASSERT_TRUE(waitUntil([&] { return vel::foundation::process::isProcessRunning(vel::fs::Path(mProgram)); }));
    EXPECT_EQ(vel::apps::startBgService(), ServiceStartStatus::Success);
    EXPECT_EQ(servicesIn(mInstall), 1u);
    // A second would have failed on its argument and gone: the log tells that none was started.
    for (const auto& line : f.services.logger.lines())
        EXPECT_EQ(line.message.rfind("Started background service", 0), std::string::npos) << line.message;
    endProgram(running);
}

TEST_F(BgServiceExecutable, AMissingOrUnrunnableProgramFails) {
    EXPECT_EQ(vel::apps::startBgService(), ServiceStartStatus::StartExeFailed);
    Quarn::Test::WriteFile(mProgram, "not a program\n");
    ::chmod(mProgram.c_str(), 0644);
    EXPECT_EQ(vel::apps::startBgService(), ServiceStartStatus::StartExeFailed);
}

TEST(BgServiceJobRoad, SaysWhatItFound) {
    JobFixture f;
    EXPECT_EQ(vel::apps::startBgService({vel::apps::kBgServiceLabel, false, std::chrono::milliseconds(300)}),
              ServiceStartStatus::ServiceNotInstalled);
    bool said = false;
    for (const auto& line : f.services.logger.lines()) said = said || line.message == "Launcher: service not installed";
    EXPECT_TRUE(said);
}

}  // namespace
