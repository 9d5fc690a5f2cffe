// The error records as the background service reads them back: python undoes the two encodings.

#include "DestagerFixture.h"

#include <vel/apps/destager/DestageErrors.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using destager_test::decodeRecords;
using vel::LogSeverity;
using vel::apps::addErrorTelemetry;
using vel::apps::DestagingError;
using vel::apps::ErrorSeverity;
using vel::config::ConfigScope;
using vel::foundation::utils::Singleton;

class DestageErrors : public ::testing::Test {
protected:
    void SetUp() override { config = &Singleton<vel::config::ConfigSystem>::create(); }
    void TearDown() override { Singleton<vel::config::ConfigSystem>::destroy(); }
    std::string stored() const { return config->get<std::string>("machine.destageErrors", ""); }

    Quarn::Test::TempDir dir{"quarn-records"};
    Quarn::Test::ScopedEnv install{"QUARN_INSTALL_DIR", dir.path()};
    vel::foundation::testing::RecordingServices services;
    vel::config::ConfigSystem* config = nullptr;
};

TEST_F(DestageErrors, TwoRecordsDecodeWithEveryFieldAndTheGrowingStepList) {
    QUARN_REQUIRE_TOOL("python3");
    config->set("machine.telemetry.updateCorrelationId", "id-1", ConfigScope::Machine);
    config->set("machine.updateAttemptCount", 3, ConfigScope::Machine);
    config->set("runtime.isAttendedUpdate", true, ConfigScope::App);
    const std::string steps = vel::apps::destageStepList();
    addErrorTelemetry(DestagingError::RenameStagedClient, ErrorSeverity::Fatal, "Failed to {} staged [{}], code[{}]",
                      "copy", "/a&b=c/%20 x+y", 3);
    EXPECT_EQ(stored().find('&'), std::string::npos) << "the first record has no separator before it";
    addErrorTelemetry(DestagingError::RestoreOldClient, ErrorSeverity::Warning, "Could not find install to restore");
    const std::string value = stored();
    EXPECT_EQ(value.find('='), std::string::npos);
    EXPECT_EQ(std::count(value.begin(), value.end(), '&'), 1);

    const auto records = decodeRecords(value);
    ASSERT_EQ(records.size(), 2u);
    const auto& first = records[0];
    EXPECT_EQ(first["ecod"], "UPEC-2203");
    EXPECT_EQ(first["estr"], "Failed to copy staged [/a&b=c/%20 x+y], code[3]");
    EXPECT_EQ(first["esev"], "fatal");
    EXPECT_EQ(first["emsg"], steps + "rename_staged_client,");
    EXPECT_EQ(first["uuid"], "id-1");
    EXPECT_EQ(first["attempt"], "3");
    EXPECT_EQ(first["ctx"], "attended");
    EXPECT_EQ(first["fvers"], "0.0.0.0");
    EXPECT_TRUE(std::regex_match(first["tvers"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    EXPECT_TRUE(std::regex_match(first["ts_incident"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(records[1]["emsg"], steps + "rename_staged_client,restore_old_client,");
    EXPECT_EQ(records[1]["esev"], "warning");
}

TEST_F(DestageErrors, AMissingCorrelationIdIsLoggedAndABackgroundRunSaysSo) {
    QUARN_REQUIRE_TOOL("python3");
    addErrorTelemetry(DestagingError::Diagnostics, ErrorSeverity::Diag, "Failed to stop BGS");
    const auto records = decodeRecords(stored());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["uuid"], "");
    EXPECT_EQ(records[0]["attempt"], "0");
    EXPECT_EQ(records[0]["ctx"], "background");
    size_t missing = 0;
    for (const auto& line : services.logger.lines())
        missing += line.severity == LogSeverity::ERROR &&
                   line.message == "[machine.telemetry.updateCorrelationId] is missing from ini file";
    EXPECT_EQ(missing, 1u);
}

TEST_F(DestageErrors, EachSeverityLogsAtItsLevel) {
    vel::foundation::testing::AssertRecorder asserts;
    const struct {
        ErrorSeverity severity;
        LogSeverity level;
        const char* text;
    } rows[] = {{ErrorSeverity::Fatal, LogSeverity::ERROR, "fatal"},
                {ErrorSeverity::Warning, LogSeverity::WARN, "warning"},
                {ErrorSeverity::Diag, LogSeverity::DEBUG, "diag"},
                {static_cast<ErrorSeverity>(7), LogSeverity::ERROR, "unknown"}};
    for (const auto& row : rows) {
        services.logger.clear();
        addErrorTelemetry(DestagingError::SetFolderPermissions, row.severity, "m {}", 1);
        EXPECT_STREQ(vel::apps::toString(row.severity), row.text);
        const auto lines = services.logger.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().severity, row.level) << row.text;
        EXPECT_EQ(lines.back().message, "UPEC-2217: m 1");
    }
    EXPECT_EQ(asserts.countContaining("Invalid `ErrorSeverity` value[7]"), 1u);
}

TEST(DestageErrorNames, StepNamesByValue) {
    const struct {
        int32_t value;
        const char* name;
    } rows[] = {{2200, "desktop_shortcut"},
                {2202, "rename_old_client"},
                {2208, "set_unavailable_state"},
                {2212, "invalid_staged_client"},
                {2219, "remove_outdated_folder"},
                {2228, "symlink_swap_build_link"},
                {2299, "diagnostics"},
                {4201, "key_not_found"},
                {2229, "unknown"},
                {0, "unknown"}};
    for (const auto& row : rows)
        EXPECT_STREQ(vel::apps::toString(static_cast<DestagingError>(row.value)), row.name) << row.value;
}

}  // namespace
