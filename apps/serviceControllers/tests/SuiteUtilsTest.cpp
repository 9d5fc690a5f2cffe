// The suite helpers' and the start action's small parts: queueing an action for the next start,
// and the thin installer of another platform.

#include <vel/apps/serviceControllers/StartActionHandler.h>
#include <vel/apps/serviceControllers/SuiteUtils.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vel::foundation::utils::Singleton;

TEST(StartActionQueue, EachQueuedActionIsLoggedAndAnOverwrittenOneWarned) {
    vel::foundation::testing::RecordingServices services;
    auto& config = Singleton<vel::config::ConfigSystem>::create();
    vel::apps::SuiteUtils suite;
    vel::apps::StartActionHandler handler(&suite);
    handler.setStartAction(vel::apps::StartAction::ClearAppCache);
    handler.setStartAction(vel::apps::StartAction::ClearAppCache);
    EXPECT_EQ(config.get<int32_t>("machine.bgsStartAction", -1), 1);
    handler.setStartAction(vel::apps::StartAction::None);
    EXPECT_EQ(config.get<int32_t>("machine.bgsStartAction", -1), 0);
    std::vector<std::pair<vel::LogSeverity, std::string>> lines;
    for (const auto& line : services.logger.lines()) lines.emplace_back(line.severity, line.message);
    EXPECT_EQ(lines, (std::vector<std::pair<vel::LogSeverity, std::string>>{
                             {vel::LogSeverity::INFO, "Queueing action for next startup, value[1]"},
                             {vel::LogSeverity::INFO, "Queueing action for next startup, value[1]"},
                             {vel::LogSeverity::WARN,
                              "Previous start action wasn't cleared before queueing a new one. oldAction[1], "
                              "newAction[1]"},
                     }));
    Singleton<vel::config::ConfigSystem>::destroy();
}

TEST(SuiteUtilities, TheThinInstallerIsAnotherPlatformsAndGivesNoPath) {
    vel::foundation::testing::AssertRecorder asserts;
    const vel::apps::SuiteUtils suite;
    EXPECT_EQ(suite.getInstallerPath(), "");
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(reports[0].condition, "false");
    EXPECT_EQ(reports[0].function, "getInstallerPath");
    EXPECT_EQ(reports[0].message, "Thin installer is only supported on Windows");
}

}  // namespace
