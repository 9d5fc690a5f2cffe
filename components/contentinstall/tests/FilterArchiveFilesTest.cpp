/*
 * Runs the step that picks the language to install and marks each archive entry for the
 * downloader, and checks its answers against tables. Each test builds parameters with one entry
 * per name, changes the manifest, the locale or the configuration, and passes them with the
 * fixture's monitor to the step. The marks are compared as whole records against the state of an
 * untouched file, so an extra mark fails as surely as a missing one. The recorded log and the
 * monitor's progress show which path the step took.
 */
#include "FinalizeTestSupport.h"
#include "InstallStateTestSupport.h"

#include <vel/components/contentInstall/steps/FilterArchiveFiles.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vel::components::contentInstall {
namespace {

namespace step = FilterArchiveFiles;
using vel::domain::model::download::ModifyContentFlowStep;
using vel::services::downloader::DownloadArchiveFile;

// Entries keep the order of the names, and the index in the results refers to that order. The
// locale en_US is in the manifest with an empty filter, so the language lookup succeeds quietly
// and only the rules a test adds can change a mark.
step::Params paramsFor(const std::vector<std::string>& names) {
    step::Params p;
    for (const std::string& name : names) {
        vel::archive::ZipFileInfo entry;
        entry.fileName = name;
        p.archive.entries.push_back(entry);
    }
    p.locale = "en_US";
    p.manifest.localeFilters["en_US"] = {};
    return p;
}

// The marks of a file nothing touched: required and a download candidate, patchable as allowed.
DownloadArchiveFile untouched(uint64_t index, bool allowPatch = true) {
    return {index, allowPatch, true, true, false, false, false};
}

class LanguageFilter : public ::testing::Test {
protected:
    step::Results run(const step::Params& p) { return step::Run(p, monitor); }

    // A failed step is reported with its message and gives an empty list. Callers therefore assert
    // the size before they index into it.
    std::vector<DownloadArchiveFile> filesOf(const step::Params& p) {
        auto result = run(p);
        EXPECT_TRUE(result.isOk()) << (result.isError() ? result.peekErrorUnchecked().message : "");
        return result.isOk() ? result.peekUnchecked().files : std::vector<DownloadArchiveFile>{};
    }

    test::ProcessConfig config;
    test::RecordedLog log;
    ModifyContentMonitor monitor;
};

// An exact match wins and logs nothing. Otherwise zh_HK and zh_TW stand in for each other, then a
// locale of the same language is taken with a warning, then en_US with an error line. Without any
// of these the step fails.
TEST_F(LanguageFilter, ChoosesTheLocaleWithItsFallbacks) {
    struct Case {
        std::string requested;
        std::vector<std::string> locales;
        std::optional<std::string> chosen;  // none: the step fails
        vel::LogSeverity severity;
        std::string line;  // empty: nothing logged
    };
    // The last two rows are the odd requests. "ZH_TW" still finds zh_CN, so the language is
    // compared without regard to case, and the one-letter "e" must go to the English default
    // without matching en_US as a relative.
    const std::vector<Case> cases = {
            {"en_US", {"en_US", "fr_FR"}, "en_US", vel::LogSeverity::WARN, ""},
            {"en_GB",
             {"en_US", "fr_FR"},
             "en_US",
             vel::LogSeverity::WARN,
             "Fallback locale used, installing en_US over en_GB"},
            {"pt_BR",
             {"en_US", "fr_FR"},
             "en_US",
             vel::LogSeverity::ERROR,
             "Language look up failure, defaulting to english over pt_BR"},
            {"pt_BR", {"fr_FR", "de_DE"}, std::nullopt, vel::LogSeverity::WARN, ""},
            {"zh_HK", {"zh_TW", "en_US"}, "zh_TW", vel::LogSeverity::WARN, "Applying hk/tw group transform"},
            {"zh_TW", {"zh_HK", "en_US"}, "zh_HK", vel::LogSeverity::WARN, "Applying hk/tw group transform"},
            {"zh_HK", {"zh_HK", "zh_TW"}, "zh_HK", vel::LogSeverity::WARN, ""},
            {"ZH_TW",
             {"zh_CN", "en_US"},
             "zh_CN",
             vel::LogSeverity::WARN,
             "Fallback locale used, installing zh_CN over ZH_TW"},
            {"e",
             {"fr_FR", "en_US"},
             "en_US",
             vel::LogSeverity::ERROR,
             "Language look up failure, defaulting to english over e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        // The log is shared by all cases, so without this the count of one line would include
        // those of earlier cases.
        log.logger.clear();
        auto p = paramsFor({"a"});
        // Removes the en_US entry that paramsFor adds, which would otherwise serve as a fallback
        // in every case, including the one that has to fail.
        p.manifest.localeFilters.clear();
        for (const std::string& locale : c.locales) p.manifest.localeFilters[locale] = {};
        p.locale = c.requested;
        auto result = run(p);
        if (!c.chosen) {
            ASSERT_TRUE(result.isError());
            const auto& error = result.peekErrorUnchecked();
            // The text names pt_BR outright because that is the one case with no locale to choose.
            EXPECT_EQ(error.message, "Could not find the locale or any fallback: [pt_BR] in the manifest");
            EXPECT_EQ(error.category, InstallFlowErrorCategory::Prepare);
            EXPECT_EQ(error.errorCode, static_cast<uint32_t>(PrepareErrorCode::ManifestApplyError));
            EXPECT_FALSE(error.retryable);
            continue;
        }
        ASSERT_TRUE(result.isOk());
        EXPECT_EQ(result.peekUnchecked().language, *c.chosen);
        const auto lines = log.logger.lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].severity, c.severity);
            EXPECT_EQ(lines[0].message, c.line);
        }
        EXPECT_EQ(monitor.getProgress(),
                  (ModifyContentMonitor::Progress{ModifyContentFlowStep::FilterArchiveFiles, 1, 1}));
    }
}

// Shows how a manifest pattern is read: case is ignored, backslash equals slash, a leading
// separator is dropped and a trailing one covers everything below the folder. A pattern must cover
// the whole name, so "Readme.txt" misses "sub/readme.txt", while '*' also crosses folders. A dot
// is a plain dot, and "slot?.dat" accepts "slot.dat".
TEST_F(LanguageFilter, PatternsMarkByName) {
    struct Case {
        std::string pattern;
        std::string name;
        bool marked;
    };
    const std::vector<Case> cases = {
            {"\\Data\\Logs\\", "data/logs/x", true},
            {"\\Data\\Logs\\", "data/logs/deeper/x", true},
            {"\\Data\\Logs\\", "data/logsx", false},
            {"/Readme.TXT", "readme.txt", true},
            {"Readme.txt", "sub/readme.txt", false},
            {"*.log", "Logs/Run.LOG", true},
            {"*.log", "Logs/Run.LOG.bak", false},
            {"*.log", "Logs/RunXlog", false},
            {"a(b", "A(B", true},
            {"save/*/slot?.dat", "Save/x/slot.dat", true},
            // A name of any length may be compared; one longer than a path can be is no match.
            {"*.log", std::string(4000, 'a') + ".log", true},
            {"*.log", std::string(65000, 'a') + ".log", false},
            {"a*", std::string(65535, 'a'), false},
            {std::string(65535, 'a'), std::string(65535, 'A'), true},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because some names here run to 65535.
        SCOPED_TRACE(c.pattern.substr(0, 40) + " ~ " + c.name.substr(0, 40));
        auto p = paramsFor({c.name});
        // The first pattern matches nothing, which shows that the search goes on to the later
        // ones.
        p.manifest.deleteFiles = {"nothing", c.pattern};
        const auto files = filesOf(p);
        ASSERT_EQ(files.size(), 1u);
        DownloadArchiveFile expected = untouched(0);
        if (c.marked) {
            expected.required = false;
            expected.skipVerification = true;
        }
        EXPECT_EQ(files[0], expected);
    }
}

// A parenthesis alone is harmless, as "a(b" in the table above shows. Together with a '*' the text
// becomes an expression with an unclosed group, and the step must fail as a whole instead of
// skipping the rule.
TEST_F(LanguageFilter, APatternThatDoesNotCompileFailsTheStep) {
    auto p = paramsFor({"a(x"});
    p.manifest.deleteFiles = {"a(*"};
    auto result = run(p);
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.peekErrorUnchecked().message,
              "There was a regular expression that failed to parse within the manifest");
    EXPECT_EQ(result.peekErrorUnchecked().errorCode, static_cast<uint32_t>(PrepareErrorCode::ManifestParseFailure));
    EXPECT_EQ(result.peekErrorUnchecked().category, InstallFlowErrorCategory::Prepare);
}

// One manifest is run twice, first as a fresh install and then as an update with differential
// updates off, so the differences in the marks come from those two settings alone.
TEST_F(LanguageFilter, UpdateRulesAndPatchPackages) {
    auto p = paramsFor({"game.bin", "data.quarnPatch.1", "logs/x.txt", "cfg/a.ini", "keep"});
    p.manifest.deleteFiles = {"data.quarnpatch.1", "cfg/"};
    p.manifest.ignoreFiles = {"logs/"};
    p.manifest.excludeFromDifferential = {"*.ini"};

    // A fresh install reads neither ignores nor differential exclusions.
    auto fresh = filesOf(p);
    ASSERT_EQ(fresh.size(), 5u);
    EXPECT_EQ(fresh[0], untouched(0));
    // Two rules hit this entry: it is a patch package, shown by the fifth value, and it is on the
    // delete list, which clears required and sets the last value. The marks add up.
    EXPECT_EQ(fresh[1], (DownloadArchiveFile{1, true, false, true, true, false, true}));
    EXPECT_EQ(fresh[2], untouched(2));
    EXPECT_EQ(fresh[3], (DownloadArchiveFile{3, true, false, true, false, false, true}));
    EXPECT_EQ(fresh[4], untouched(4));

    p.isUpdate = true;
    // With differential updates off no entry may be patched, so the second value is false even for
    // the file no rule names.
    p.enableDifferentialUpdate = false;
    auto update = filesOf(p);
    ASSERT_EQ(update.size(), 5u);
    EXPECT_EQ(update[0], untouched(0, false));
    // An ignored file stays required but is no longer a download candidate, which is the fourth
    // value.
    EXPECT_EQ(update[2], (DownloadArchiveFile{2, false, true, false, false, false, false}));
    // The sixth value comes from the "*.ini" exclusion, which the fresh install above left unset.
    EXPECT_EQ(update[3], (DownloadArchiveFile{3, false, false, true, false, true, true}));
}

// With no locales in the manifest its other rules are not applied either: "b" is on the delete
// list and stays untouched. The requested locale is returned as it came, even one that nothing
// lists.
TEST_F(LanguageFilter, WithoutLocalesOnlyPatchPackagesAreMarked) {
    auto p = paramsFor({"a.quarnPatch", "b", "a\n.quarnPatch"});
    p.manifest.localeFilters.clear();
    p.manifest.deleteFiles = {"b"};
    p.locale = "xx_YY";
    auto result = run(p);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.peekUnchecked().language, "xx_YY");
    const auto& files = result.peekUnchecked().files;
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], (DownloadArchiveFile{0, true, false, true, true, false, false}));
    EXPECT_EQ(files[1], untouched(1));
    EXPECT_EQ(files[2], untouched(2));  // '.' of the expression stops at a line end
    EXPECT_EQ(log.count(vel::LogSeverity::WARN, "Manifest languages empty, downloading all files"), 1u);
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::FilterArchiveFiles, 1, 1}));
}

// The setting bypasses the whole filter. Here pt_BR has no fallback and "a(*" does not compile,
// and either would fail the step otherwise; even the patch package goes unmarked.
TEST_F(LanguageFilter, DownloadAllLanguagesMarksNothing) {
    config.set("app.downloadAllLanguages", "true");
    auto p = paramsFor({"a.quarnPatch", "b"});
    p.manifest.localeFilters = {{"fr_FR", {}}};
    p.manifest.deleteFiles = {"b", "a(*"};
    p.locale = "pt_BR";
    auto result = run(p);
    ASSERT_TRUE(result.isOk());
    EXPECT_EQ(result.peekUnchecked().language, "pt_BR");
    EXPECT_EQ(result.peekUnchecked().files, (std::vector<DownloadArchiveFile>{untouched(0), untouched(1)}));
    // Progress stays at 0 of 1 on this path, where the other successful ones end at 1 of 1.
    EXPECT_EQ(monitor.getProgress(), (ModifyContentMonitor::Progress{ModifyContentFlowStep::FilterArchiveFiles, 0, 1}));
}

}  // namespace
}  // namespace vel::components::contentInstall
