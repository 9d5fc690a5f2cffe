// The update telemetry vocabulary: every download result and staging code, the texts,
// categories and severities, the time text and the destage-result event.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/updater/stager/TelemetryStatus.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using vel::foundation::utils::Singleton;
using vel::services::DownloadResult;
using namespace vel::services::updater;

// Pins the numbers and texts of the update telemetry: raw download results and staging codes are
// cast to their enums, mapped to a status, and that status is turned into a text, a category, a
// severity and an error code. The fixture records log lines, asserts and events, so a test checks
// the value returned together with the warning or assert that came with it. The tables spell the
// codes as plain integers, so a renumbered enum value fails here even if its name stays. The last
// two tests cover the time text and the event sent after destaging.
class UpdateTelemetryStatus : public ::testing::Test {
protected:
    // Matches the whole message at WARN only, so a similar text or another severity does not
    // count.
    size_t warnings(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : services.logger.lines())
            n += line.severity == vel::LogSeverity::WARN && line.message == text;
        return n;
    }
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
};

TEST_F(UpdateTelemetryStatus, DownloadResults) {
    // The rows at 399, 400, 599 and 600 pin the edges of the HTTP range: inside it the status is
    // the result plus 1000, so 400 gives 1400 and 599 gives 1599, while the neighbours fall to
    // 2000 with a warning. Result 16 gives 2000 as well but without a warning, which tells a known
    // value from one that has no mapping, such as 6 or 20.
    const struct {
        int32_t result;
        int32_t status;
        bool warned;
    } rows[] = {
            {0, 0, false},     {1, 0, false},     {2, 1001, false},   {3, 1000, false},   {4, 2002, false},
            {5, 2003, false},  {6, 2000, true},   {7, 2007, false},   {8, 2005, false},   {9, 2006, false},
            {10, 2004, false}, {11, 2000, true},  {12, 2000, true},   {13, 2000, true},   {14, 2000, true},
            {15, 2001, false}, {16, 2000, false}, {17, 2008, false},  {18, 1002, false},  {19, 2009, false},
            {20, 2000, true},  {399, 2000, true}, {400, 1400, false}, {404, 1404, false}, {599, 1599, false},
            {600, 2000, true}, {-1, 2000, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        const std::string warning = "Unknown download result " + std::to_string(row.result);
        // The log is not cleared between rows; the difference ties the warning to this one call.
        const size_t before = warnings(warning);
        EXPECT_EQ(static_cast<int32_t>(telemetryStatusFromDLResult(static_cast<DownloadResult>(row.result))),
                  row.status);
        EXPECT_EQ(warnings(warning) - before, row.warned ? 1u : 0u);
    }
    // Follows one HTTP result through each conversion: 404 becomes status 1404, the error code
    // shows 1404, and the text shows 404 again, the status less 1000.
    const TelemetryStatus notFound = telemetryStatusFromDLResult(static_cast<DownloadResult>(404));
    EXPECT_EQ(updateErrorCode(notFound), "UPEC-1404");
    EXPECT_EQ(estrFromTelemetryStatus(notFound), "Updater HTTP error code: 404");
    EXPECT_EQ(emsgFromTelemetryStatus(notFound), "network");
    EXPECT_EQ(esevFromTelemetryStatus(notFound), "fatal");
    // An unknown download result ends in a log warning and no assert, unlike an unknown staging
    // code in the next test.
    EXPECT_TRUE(asserts.reports().empty());
}

TEST_F(UpdateTelemetryStatus, StagingCodesAndTheirTexts) {
    // Codes and statuses do not run in parallel, so no offset can replace the table: code 2 gives
    // 2104, code 5 gives 2101 and code 16 gives 2103.
    const struct {
        int32_t code;
        int32_t status;
        const char* text;
        const char* category;
    } rows[] = {
            {0, 0, "Success", nullptr},
            {1, 2100, "Escalation required to stage update", "system"},
            {2, 2104, "Failed to verify signature of downloaded archive", "system"},
            {3, 2105, "Unable to open downloaded archive", "system"},
            {4, 2106, "Unable to map downloaded archive into memory", "system"},
            {5, 2101, "Downloaded archive is invalid", "system"},
            {6, 2111, "Downloaded archive is empty", "system"},
            {7, 2107, "Downloaded archive has invalid filename entry", "system"},
            {8, 2118, "Failed to remove old staged file", "system"},
            {9, 2108, "Failed to create directory while staging", "dnlv"},
            {10, 2109, "Failed to create file while staging", "dnlv"},
            {11, 2110, "Failed to verify signature of staged file", "system"},
            {12, 2116, "Failed to verify CRC of staged file", "system"},
            {13, 2117, "Invalid CRC for staged file", "system"},
            {14, 2112, "Failed to change staging folder owner to root", "system"},
            {15, 2113, "Failed to set staging folder permissions", "system"},
            {16, 2103, "Unknown staging error", "system"},
            {17, 2114, "Failed to remove the staging folder", "system"},
            {18, 2115, "Failed to create the staging folder", "system"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        const TelemetryStatus status = telemStatusFromStagingResult(static_cast<StagingResultCode>(row.code));
        EXPECT_EQ(static_cast<int32_t>(status), row.status);
        EXPECT_EQ(estrFromTelemetryStatus(status), row.text);
        // Success has no category, and asking for one raises an assert, which would break the
        // check for empty reports after the loop.
        if (row.category != nullptr) {
            EXPECT_EQ(emsgFromTelemetryStatus(status), row.category);
        }
        EXPECT_EQ(esevFromTelemetryStatus(status), "fatal");
    }
    // Has to stand before the next loop, which raises asserts on purpose.
    EXPECT_TRUE(asserts.reports().empty());

    // 19 is the first value past the last known code and -1 lies below the first. Both fall back
    // to the unknown status, and each raises one assert that names its own number.
    for (const int32_t outside : {19, -1}) {
        EXPECT_EQ(telemStatusFromStagingResult(static_cast<StagingResultCode>(outside)),
                  TelemetryStatus::UnknownStagingError);
        EXPECT_EQ(asserts.count("Unknown staging error code " + std::to_string(outside)), 1u);
    }
    // The last report is the one for -1, the second value of the loop.
    EXPECT_EQ(asserts.reports().back().level, vel::foundation::AssertLevel::Fatal);
    EXPECT_EQ(asserts.reports().back().function, "telemStatusFromStagingResult");
}

TEST_F(UpdateTelemetryStatus, DownloadTextsSeveritiesAndTheGaps) {
    // The statuses are made straight from numbers, so the texts are checked apart from the mapping
    // functions. Only 1001 and 1002, the paused and the canceled download, are warnings in this
    // table.
    const struct {
        int32_t status;
        const char* text;
        const char* category;
        const char* severity;
    } rows[] = {
            {1000, "Empty response", "network", "fatal"},
            {1001, "Download paused on error", "network", "warning"},
            {1002, "Download canceled", "network", "warning"},
            {1400, "Updater HTTP error code: 400", "network", "fatal"},
            {2000, "Unknown downloader error", "network", "fatal"},
            {2001, "Insufficient disk space", "dnlv", "fatal"},
            {2002, "Downloaded file write error", "system", "fatal"},
            {2003, "Downloaded file rename error", "system", "fatal"},
            {2004, "Old downloaded temp file removal error", "system", "fatal"},
            {2005, "Download temp folder removal skipped", "system", "fatal"},
            {2006, "Download temp folder removal error", "system", "fatal"},
            {2007, "Downloaded temp file rename error", "system", "fatal"},
            {2008, "Downloader unknown network error", "network", "fatal"},
            {2009, "Download submission failed", "system", "fatal"},
            {2212, "Failed to verify signature of staged client", "system", "fatal"},
    };
    for (const auto& row : rows) {
        const auto status = static_cast<TelemetryStatus>(row.status);
        EXPECT_EQ(estrFromTelemetryStatus(status), row.text) << row.status;
        EXPECT_EQ(emsgFromTelemetryStatus(status), row.category) << row.status;
        EXPECT_EQ(esevFromTelemetryStatus(status), row.severity) << row.status;
    }
    EXPECT_TRUE(asserts.reports().empty());

    // 2102 and 2010 have no text of their own: the fallback puts the number into the returned
    // text, and an assert names it too.
    EXPECT_EQ(estrFromTelemetryStatus(static_cast<TelemetryStatus>(2102)), "Unexpected error: 2102");
    EXPECT_EQ(asserts.count("Unexpected telemetry error status 2102"), 1u);
    EXPECT_EQ(estrFromTelemetryStatus(static_cast<TelemetryStatus>(2010)), "Unexpected error: 2010");
    // Success has a text but no category, so the lookup answers "unknown" and asserts.
    EXPECT_EQ(emsgFromTelemetryStatus(TelemetryStatus::Success), "unknown");
    EXPECT_EQ(asserts.count("Unknown telemetry error status 0"), 1u);
    // Reads the newest report, so it must directly follow the category lookup; a later assert
    // would hide it.
    EXPECT_EQ(asserts.reports().back().function, "emsgFromTelemetryStatus");
    EXPECT_EQ(esevFromTelemetryStatus(static_cast<TelemetryStatus>(2102)), "fatal");
    // The number is padded to four digits, so 0 is written as 0000.
    EXPECT_EQ(updateErrorCode(TelemetryStatus::Success), "UPEC-0000");
    EXPECT_EQ(updateErrorCode(TelemetryStatus::StagedClientInvalid), "UPEC-2212");
}

TEST_F(UpdateTelemetryStatus, TimeTextIsUtcWithTruncatedMilliseconds) {
    using namespace std::chrono;
    const auto day = sys_days(year(2024) / January / 2);
    // 6789 microseconds are 6 milliseconds and 789 microseconds: truncation gives .006, where
    // rounding would give .007.
    const vel::SystemTimePoint time(duration_cast<microseconds>(day.time_since_epoch()) + hours(3) + minutes(4) +
                                    seconds(5) + microseconds(6789));
    EXPECT_EQ(formatTelemetryTimestamp(time), "2024-01-02T03:04:05.006");
}

TEST_F(UpdateTelemetryStatus, DestageResultCarriesContextOnlyWhenTheKeyWasWritten) {
    auto& config = Singleton<vel::config::ConfigSystem>::create();
    // The key has three states, and each send sees one of them: not set leaves "ctx" out, false
    // gives "background", true gives "attended". This send must come before the first set, as the
    // key stays written afterwards.
    sendDestageResultTelemetry(0, 0);
    config.set("machine.destageAttended", false, vel::config::ConfigScope::Machine);
    sendDestageResultTelemetry(3, 1500);
    config.set("machine.destageAttended", true, vel::config::ConfigScope::Machine);
    sendDestageResultTelemetry(-2, 7);
    Singleton<vel::config::ConfigSystem>::destroy();

    const auto events = services.telemetry.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& event : events) EXPECT_EQ(event.getTaxonomy(), "updt.dstg.rslt");
    // The numbers travel as strings, and the whole object is compared, so an extra field fails as
    // well as a missing one.
    EXPECT_EQ(events[0].getParams(), (nlohmann::json{{"ecod", "0"}, {"dura", "0"}}));
    EXPECT_EQ(events[1].getParams(), (nlohmann::json{{"ecod", "3"}, {"dura", "1500"}, {"ctx", "background"}}));
    EXPECT_EQ(events[2].getParams(), (nlohmann::json{{"ecod", "-2"}, {"dura", "7"}, {"ctx", "attended"}}));
}

}  // namespace
