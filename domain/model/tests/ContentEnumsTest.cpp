/*
 * Pins the conversions between enum values and their texts for the content, download and cloud
 * sync enums, along with the mapping of steps to phases and the check for a terminal sync status.
 * Expected results stand in tables indexed by the enum's number, so a value inserted or moved in
 * an enum shows up as a mismatch. An AssertRecorder in each test collects the reports that bad
 * input raises, and the loops over bad numbers clear it before each call.
 */
#include <vel/domain/model/cloudsync/CloudSyncEnums.h>
#include <vel/domain/model/content/ContentEnums.h>
#include <vel/domain/model/download/DownloadEnums.h>
#include <vel/foundation/testing/AssertRecorder.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace content = vel::domain::model::content;
namespace download = vel::domain::model::download;
namespace cloudsync = vel::domain::model::cloudsync;
using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

// One row of the table-driven test. Lookups take an int32_t so that enums of unrelated types fit
// one vector and numbers with no enumerator can be passed too.
struct Family {
    const char* name;
    std::vector<std::string> texts;  // the text of value i
    std::function<std::string(int32_t)> toText;
    // Returned for a number outside the table. It can equal a real text: ModifyContentPhase gives
    // "Invalid" for 0 and for 11 alike, so only the recorded report tells the two apart.
    std::string fallback;
    // The report for a value outside the table, "{}" standing for the number.
    std::string message;
    std::string condition;
};

// Puts the number in place of the first "{}", so "Invalid RegistryErrorType [{}]" with 8 becomes
// "Invalid RegistryErrorType [8]". The pattern must contain "{}": without it find returns npos and
// replace throws std::out_of_range.
std::string fill(const std::string& pattern, int32_t value) {
    std::string text = pattern;
    text.replace(text.find("{}"), 2, std::to_string(value));
    return text;
}

// Each family goes through two passes: numbers inside the table must give their text and no
// report, then three numbers outside it must give the fallback and one Fatal report each.
TEST(ContentEnums, EveryTextAndTheReportedFallbacks) {
    const std::string kUnconditional = "kUnconditionalAssert";
    // Position in a text list is the enum number, so order matters as much as spelling. A value
    // appended to an enum needs its text here as well, or the first number taken as outside would
    // be a valid one: 4 for the four ModifyType texts.
    const std::vector<Family> families = {
            {"ModifyType",
             {"Install", "Update", "Repair", "ChangeLanguage"},
             [](int32_t v) { return content::getString(static_cast<content::ModifyType>(v)); },
             "***enum-string-undefined***",
             "invalid name lookup value: {}",
             kUnconditional},
            {"ContentInstallStatus",
             {"NotInstalled", "Queued", "Active", "Paused", "Canceling", "Installed", "Uninstalling"},
             [](int32_t v) { return content::getString(static_cast<content::ContentInstallStatus>(v)); },
             "***enum-string-undefined***",
             "Invalid ContentInstallStatus value [{}]",
             kUnconditional},
            {"EntitlementLoadTrigger",
             {"Unknown", "UserLogin", "Link2Quarn", "SubscriptionEvent", "AutoRefresh", "AutoRefreshAfterOffline",
              "InvalidCacheLoad", "DeveloperToolOverride", "PendingLaunch", "PendingInstall", "InstallReqMissingSlug",
              "SessionChangeRefresh", "SteamProxy", "Spa", "DebugMenu", "CatalogChange", "SoftwareDestage",
              "CacheTooOld"},
             [](int32_t v) { return content::getString(static_cast<content::EntitlementLoadTrigger>(v)); },
             "***enum-string-undefined***",
             "Missing string for EntitlementLoadTrigger enum value [{}]",
             "result != stringsEntitlementLoadTrigger.end()"},
            {"InstallControlReqType",
             {"Invalid", "Pause", "Resume", "Cancel"},
             [](int32_t v) { return content::getString(static_cast<content::InstallControlReqType>(v)); },
             "***enum-string-undefined***",
             "Missing string for InstallControlReqType enum value [{}]",
             "result != stringsInstallControlReqType.end()"},
            {"RegistryErrorType",
             {"None", "EmptyKey", "DecomposeError", "KeyNotFound", "ValueNotFound", "EmptyValue", "WriteAccessError",
              "ReadAccessError"},
             [](int32_t v) { return content::getString(static_cast<content::RegistryErrorType>(v)); },
             "***enum-string-undefined***",
             "Invalid RegistryErrorType [{}]",
             kUnconditional},
            {"ModifyContentFlowStep",
             {"Invalid",
              "PreallocateDependenciesSpace",
              "GetDownloadUrl",
              "GetArchiveInfo",
              "GetContentManifest",
              "LoadInstallManifest",
              "FilterArchiveFiles",
              "ScanningFiles",
              "CalculatingBase",
              "DownloadingDiffs",
              "PreallocatingFiles",
              "ConvertingPatchPlan",
              "CalculatingPatch",
              "MovingLocalDeltas",
              "Downloading",
              "DistributingDeltas",
              "Verifying",
              "Destaging",
              "Cleanup",
              "SetFilePermissions",
              "RemoveOrphanedFiles",
              "RunTouchup",
              "SetQuarnAccessKeys",
              "GetChangedEula",
              "Rollback"},
             [](int32_t v) { return download::toString(static_cast<download::ModifyContentFlowStep>(v)); },
             "unknown",
             "Invalid Step toString =[{}]",
             kUnconditional},
            {"ModifyContentPhase",
             {"Invalid", "Preparing", "Scanning", "DownloadingPatchPlan", "PreallocatingFiles", "CalculatingPatch",
              "MovingLocalDeltas", "Downloading", "DistributingDeltas", "ValidatingFiles", "Finalizing"},
             [](int32_t v) { return download::toString(static_cast<download::ModifyContentPhase>(v)); },
             "Invalid",
             "Invalid ModifyContentPhase toString =[{}]",
             kUnconditional},
            {"SyncStatus",
             {"Unknown", "Complete", "Conflict", "ConnectionError", "CloudServerError", "CorruptedDataError",
              "LowDiskSpaceError", "ExceededCloudQuotaError", "UnavailableLock", "LocalFileDeletionError", "Canceled",
              "EmptyLocalState"},
             [](int32_t v) { return cloudsync::toString(static_cast<cloudsync::SyncStatus>(v)); },
             "Unknown",
             "Unknown SyncStatus value {}",
             kUnconditional},
            {"CloudSyncType",
             {"PreGameLaunch", "PostGameTermination", "ClearRemote"},
             [](int32_t v) { return cloudsync::toString(static_cast<cloudsync::CloudSyncType>(v)); },
             "Unknown",
             "Unknown CloudSyncType value {}",
             kUnconditional},
            {"CloudSyncConflictResolution",
             {"UseLocalData", "UseRemoteData", "Cancel"},
             [](int32_t v) { return cloudsync::toString(static_cast<cloudsync::CloudSyncConflictResolution>(v)); },
             "Unknown",
             "Unknown CloudSyncConflictResolution value {}",
             kUnconditional},
            {"BackupRestorationResult",
             {"Error", "Success", "NoAction"},
             [](int32_t v) { return cloudsync::toString(static_cast<cloudsync::BackupRestorationResult>(v)); },
             "Unknown",
             "Unknown BackupRestorationResult value {}",
             kUnconditional},
    };
    for (const auto& family : families) {
        SCOPED_TRACE(family.name);
        AssertRecorder recorder;
        for (int32_t i = 0; i < static_cast<int32_t>(family.texts.size()); ++i) {
            EXPECT_EQ(family.toText(i), family.texts[i]) << i;
        }
        // Has to come before the first clear(), which would drop a report raised by a valid
        // number.
        EXPECT_TRUE(recorder.reports().empty());
        // One past the table, -1, and 25 (past every table here).
        for (const int32_t outside : {static_cast<int32_t>(family.texts.size()), -1, 25}) {
            // The count of 1 below is meant for a single call, so reports of the previous number
            // must go first. ModifyContentFlowStep has 25 texts and therefore meets 25 twice, each
            // time with an emptied list.
            recorder.clear();
            EXPECT_EQ(family.toText(outside), family.fallback) << outside;
            // ASSERT rather than EXPECT: reports()[0] would be read from an empty list if nothing
            // had been recorded.
            ASSERT_EQ(recorder.reports().size(), 1u) << outside;
            const auto report = recorder.reports()[0];
            EXPECT_EQ(report.level, AssertLevel::Fatal);
            EXPECT_EQ(report.condition, family.condition);
            EXPECT_EQ(report.message, fill(family.message, outside));
        }
    }
}

// Parsing hands a failure back in the result and raises no report, unlike getString with a bad
// number. The texts stand in enum order, so index 3, "changelanguage", must come back as value 3
// although the table text is "ChangeLanguage".
TEST(ContentEnums, ModifyTypeFromTextIgnoresCase) {
    AssertRecorder recorder;
    const std::vector<std::string> texts = {"install", "UPDATE", "Repair", "changelanguage"};
    for (size_t i = 0; i < texts.size(); ++i) {
        auto value = content::fromString<content::ModifyType>(texts[i]);
        ASSERT_TRUE(value.isOk()) << texts[i];
        EXPECT_EQ(value.unwrapUnchecked(), static_cast<content::ModifyType>(i));
    }
    auto missing = content::fromString<content::ModifyType>("started");
    ASSERT_TRUE(missing.isError());
    EXPECT_EQ(missing.unwrapErrorUnchecked(), "invalid name lookup value: started");
    EXPECT_TRUE(recorder.reports().empty());
}

// Sends steps 0 to 24 through toString and back, which also requires the step texts to differ from
// each other. Unlike with ModifyType, the case of the letters counts.
TEST(ContentEnums, FlowStepFromTextIsExact) {
    AssertRecorder recorder;
    for (int32_t i = 0; i <= 24; ++i) {
        const auto step = static_cast<download::ModifyContentFlowStep>(i);
        EXPECT_EQ(download::toModifyContentFlowStep(download::toString(step)), step);
    }
    // Step 0 has the text "Invalid" and returns to Invalid without a report. That silence is what
    // separates it from unknown text, which yields the same value.
    EXPECT_TRUE(recorder.reports().empty());
    // "downloading" differs from the text of step 14 in its first letter alone and must still
    // miss.
    for (const char* text : {"started", "downloading", ""}) {
        recorder.clear();
        EXPECT_EQ(download::toModifyContentFlowStep(text), download::ModifyContentFlowStep::Invalid) << text;
        ASSERT_EQ(recorder.reports().size(), 1u);
        EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
        EXPECT_EQ(recorder.reports()[0].message, std::string("ModifyContentFlowStep map missing str=[") + text + "]");
    }
}

// Several steps share a phase, so the mapping cannot be reversed: 11 and 12 both give
// CalculatingPatch (5), and 17 to 24 all give Finalizing (10).
TEST(ContentEnums, EveryStepFallsInItsPhase) {
    // Phase numbers of steps 0 to 24: CalculatingBase (8) goes back to Preparing.
    const std::vector<int32_t> phases = {0, 1, 1, 1, 1,  1,  1,  2,  1,  3,  4,  5, 5,
                                         6, 7, 8, 9, 10, 10, 10, 10, 10, 10, 10, 10};
    AssertRecorder recorder;
    // The bound 24 is the last index of phases, whose operator[] does no range check; a new step
    // needs a new entry there and a higher bound here.
    for (int32_t i = 0; i <= 24; ++i) {
        EXPECT_EQ(download::stepToPhase(static_cast<download::ModifyContentFlowStep>(i)),
                  static_cast<download::ModifyContentPhase>(phases[static_cast<size_t>(i)]))
                << download::toString(static_cast<download::ModifyContentFlowStep>(i));
    }
    EXPECT_TRUE(recorder.reports().empty());
    for (const int32_t outside : {25, -1}) {
        recorder.clear();
        EXPECT_EQ(download::stepToPhase(static_cast<download::ModifyContentFlowStep>(outside)),
                  download::ModifyContentPhase::Invalid);
        ASSERT_EQ(recorder.reports().size(), 1u);
        EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Fatal);
        EXPECT_EQ(recorder.reports()[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(recorder.reports()[0].message, "Invalid stepToPhase=[" + std::to_string(outside) + "]");
    }
}

// Conflict (2) is the one known status that is not terminal; even Unknown (0) counts as terminal.
// A number outside the enum gives false as well, so false alone does not prove a conflict, and the
// report marks the difference.
TEST(ContentEnums, OnlyConflictLetsASyncGoOn) {
    AssertRecorder recorder;
    for (int32_t i = 0; i <= 11; ++i) {
        EXPECT_EQ(cloudsync::isTerminalCloudSyncStatus(static_cast<cloudsync::SyncStatus>(i)), i != 2) << i;
    }
    EXPECT_TRUE(recorder.reports().empty());
    for (const int32_t outside : {12, -1}) {
        recorder.clear();
        EXPECT_FALSE(cloudsync::isTerminalCloudSyncStatus(static_cast<cloudsync::SyncStatus>(outside)));
        ASSERT_EQ(recorder.reports().size(), 1u);
        EXPECT_EQ(recorder.reports()[0].message, "Unknown cloud sync status [" + std::to_string(outside) + "]");
    }
}

}  // namespace
