// The criteria of a sync from their XML: rules with their folders and patterns, the root folders,
// extensions in document order over the configured list, the reports of bad rules and bad
// documents, and the path variables the rules expand with.

#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/cloudsync/SaveFileCriteria.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using vel::foundation::SpecialDirectory;
using Rule = SaveFileCriteria::Rule;

// A root service takes the console user's folders, not the overrides: it is given 65534 then.
class ConsoleUser65534 : public vel::foundation::KorvoUtilsOsxImpl {
public:
    // A fixed id keeps a run as root independent of who is logged in at the console.
    vel::Result<uint32_t, std::string> getConsoleUserId() override { return vel::makeOk(uint32_t{65534}); }
};

// Joins the elements with no blanks and no escaping. A caller writes entities itself, as in
// a&amp;b, and can pass any element, even one that is not a rule, such as <other>.
std::string criteriaXml(const std::vector<std::string>& elements) {
    std::string xml = "<saveFileCriteria>";
    for (const std::string& element : elements) xml += element;
    return xml + "</saveFileCriteria>";
}
std::string include(const std::string& rule) { return "<include>" + rule + "</include>"; }
std::string exclude(const std::string& rule) { return "<exclude>" + rule + "</exclude>"; }

class SaveFileCriteriaTest : public ::testing::Test {
protected:
    // The order matters: the path overrides and, for root, the console user must be in place
    // before the PathSubstituter is made, because folders is filled from the variables it then
    // reports.
    SaveFileCriteriaTest() {
        vel::PlatformUtils::setSpecialPathOverrides({{SpecialDirectory::ApplicationSupport, dir / "support"},
                                                     {SpecialDirectory::Applications, dir / "apps"},
                                                     {SpecialDirectory::Home, dir / "home"},
                                                     {SpecialDirectory::Library, dir / "library"}});
        if (::geteuid() == 0) vel::PlatformUtils::setKorvoUtilsOsxImpl(consoleUser);
        const PathSubstituter platform("", nullptr);
        // Expected paths are read back from the substituter instead of being built from dir, since
        // a run as root does not get the override folders. The tests therefore hold for both kinds
        // of user.
        for (const auto& variable : platform.variables()) folders[variable.name] = variable.path;
    }
    // Undoes the process-wide state, so a test that stopped at a failed ASSERT leaves nothing
    // behind for the next one. The body runs before the members are destroyed, so the overrides
    // into dir are gone before dir is.
    ~SaveFileCriteriaTest() override {
        vel::gRetailOverridesEnabled = false;
        vel::PlatformUtils::setKorvoUtilsOsxImpl(nullptr);
        vel::PlatformUtils::setSpecialPathOverrides({});
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
    // The check stands here and not in the constructor because ASSERT needs a function that
    // returns void, and a fatal failure in SetUp keeps the test body from running. Indexing the
    // map yields an empty string for a missing name, so one test covers both a missing and an
    // empty folder.
    void SetUp() override {
        for (const char* name : {"%ApplicationSupport%", "%Home%", "%Library%"}) {
            ASSERT_FALSE(folders[name].empty()) << name;
        }
    }

    // The parameters come back as JSON text in the order the events were sent, so a comparison
    // also fixes the order of the keys and the number of events.
    std::vector<std::string> events(const std::string& taxonomy) const {
        std::vector<std::string> found;
        for (const auto& event : services.telemetry.events()) {
            if (event.getTaxonomy() == taxonomy) found.push_back(event.getParams().dump());
        }
        return found;
    }
    // Lines of other severities are left out, so the exact lists the tests compare hold errors
    // alone.
    std::vector<std::string> errors() const {
        std::vector<std::string> found;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == vel::LogSeverity::ERROR) found.push_back(line.message);
        }
        return found;
    }
    // Call this before making the criteria whose ignored extensions are checked. It creates the
    // ConfigSystem singleton; a test that does not call it runs without a configuration store.
    void configure(const std::string& extensions) {
        auto& config = vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create();
        config.set("cloudsync.ignoredFileExtensions", extensions, vel::config::ConfigScope::App);
    }

    // Declared first because machineRoot takes its path in its own initialiser, and so that it is
    // destroyed last, after everything that may refer to it.
    Quarn::Test::TempDir dir{"quarn-cloudsync-criteria"};
    Quarn::Test::ScopedEnv machineRoot{"QUARN_MACHINE_ROOT", dir.path()};
    vel::foundation::testing::RecordingServices services;
    vel::foundation::testing::AssertRecorder asserts;
    const std::shared_ptr<ConsoleUser65534> consoleUser = std::make_shared<ConsoleUser65534>();
    // Maps a variable with its percent signs to its folder. The paths end in a slash, so tests
    // append "a/" directly.
    std::map<std::string, std::string> folders;
};

// Each rule is tried once as an include and once as an exclude: the parsed folder and pattern must
// be the same, while the roots and the logged errors differ.
TEST_F(SaveFileCriteriaTest, EachRuleBecomesAFolderWithItsPatternOrIsDroppedWithItsReport) {
    const std::string home = folders["%Home%"];
    const std::string library = folders["%Library%"];
    struct Case {
        std::string rule;
        std::vector<Rule> rules;  // empty: dropped
        std::string taxonomy;     // of the drop
        std::string estr;
    };
    // A rule ending in a slash, or a bare variable, gives the folder with "*"; otherwise the
    // folder ends at the last slash and the whole path is the pattern. Variable names ignore case
    // and dot parts are resolved: %HOME%/a/./b/../c/ becomes a/c/ below home. Climbing above the
    // variable's folder, an unknown variable or text glued to the closing percent sign fails to
    // expand. A rule that does not begin with a percent sign, even because of a leading blank, is
    // unrecognized.
    const std::vector<Case> cases = {
            {"%home%/Documents/Game/", {{home + "Documents/Game/", "*"}}, "", ""},
            {"%Library%/Game/save.dat", {{library + "Game/", library + "Game/save.dat"}}, "", ""},
            {"%Home%/Game/slot*.sav", {{home + "Game/", home + "Game/slot*.sav"}}, "", ""},
            {"%Home%", {{home, "*"}}, "", ""},
            {"%HOME%/a/./b/../c/", {{home + "a/c/", "*"}}, "", ""},
            {"%Home%/a&amp;b/", {{home + "a&b/", "*"}}, "", ""},
            {"%InstallDir%/x", {}, "game.cloud.erro", "unable to expand path"},
            {"%Home%/../../etc/", {}, "game.cloud.erro", "unable to expand path"},
            {"%Home%x/y", {}, "game.cloud.erro", "unable to expand path"},
            {"%Documents%/y", {}, "game.cloud.erro", "unable to expand path"},
            {"/abs/save", {}, "game.cloud.warn", "unrecognized rule"},
            {" %Home%/a/", {}, "game.cloud.warn", "unrecognized rule"},
    };
    for (const Case& c : cases) {
        for (const RuleType type : {RuleType::Include, RuleType::Exclude}) {
            const bool including = type == RuleType::Include;
            SCOPED_TRACE(c.rule + (including ? " included" : " excluded"));
            services.logger.clear();
            // The logger is cleared for each run but the telemetry is not, so this count marks
            // where the events of this run begin.
            const size_t sent = services.telemetry.events().size();
            const SaveFileCriteria made(criteriaXml({including ? include(c.rule) : exclude(c.rule)}), "", nullptr);
            EXPECT_EQ(including ? made.includeRules : made.excludeRules, c.rules);
            EXPECT_TRUE((including ? made.excludeRules : made.includeRules).empty());
            // An exclude adds no root, and neither does a dropped include.
            EXPECT_EQ(made.rootFolders.size(), including && !c.rules.empty() ? 1u : 0u);

            const std::string text = c.rule == "%Home%/a&amp;b/" ? "%Home%/a&b/" : c.rule;
            std::vector<std::string> reports;
            if (!c.taxonomy.empty())
                reports = {c.taxonomy + R"( {"estr":")" + c.estr + R"(","extra_ctx":")" + text + R"("})"};
            std::vector<std::string> sentNow;
            const auto all = services.telemetry.events();
            for (size_t i = sent; i < all.size(); ++i) {
                sentNow.push_back(all[i].getTaxonomy() + " " + all[i].getParams().dump());
            }
            EXPECT_EQ(sentNow, reports);

            // Both kinds of drop send an event, but just the unrecognized kind also logs an error.
            // The complaint about a missing include comes last: /abs/save as an include logs two
            // lines, %InstallDir%/x as an include logs one, and %Home% as an include logs none.
            std::vector<std::string> logged;
            if (c.taxonomy == "game.cloud.warn") logged.push_back("Unrecognized saveFileCriteria rule=[" + text + "]");
            if (!including || c.rules.empty())
                logged.push_back("SaveFileCriteria must contain at least one include rule");
            EXPECT_EQ(errors(), logged);
        }
    }
    // The recorder is not cleared in the loops, so this covers all 24 runs, twelve rules in two
    // roles.
    EXPECT_TRUE(asserts.reports().empty()) << "fatal reports only with retail overrides";
}

TEST_F(SaveFileCriteriaTest, RootsAreTheOutermostIncludeFoldersAndSayWhetherOneIsInTheInstallFolder) {
    const std::string home = folders["%Home%"];
    // The install folder lies below home, so a root can be inside it, equal to it, around it or
    // apart from it.
    const std::string install = home + "Games/One/";
    struct Case {
        const char* label;
        std::vector<std::string> elements;
        std::string installFolder;
        std::set<std::string> roots;
        bool inInstallFolder;
    };
    // A file rule counts with its folder, so a/b/c.sav offers a/b/, which a/ then swallows.
    // Containment goes by whole folder names: ab/ is not inside a/. Case is ignored, and the
    // spelling met first is kept. The flag asks whether a root lies in the install folder, not the
    // reverse, so Games/ around Games/One/ leaves it false. With an empty install folder one root
    // is enough to set it, yet without roots it stays false.
    const std::vector<Case> cases = {
            {"nested folders give the outer one",
             {include("%Home%/a/b/c.sav"), include("%Home%/a/"), include("%Home%/a/b/")},
             install,
             {home + "a/"},
             false},
            {"equal folders give one",
             {include("%Home%/a/x.sav"), include("%Home%/a/y.sav"), include("%Home%/a/")},
             install,
             {home + "a/"},
             false},
            {"two spellings of one folder give the first",
             {include("%Home%/Saves/"), include("%Home%/saves/"), include("%Home%/SAVES/x.sav")},
             install,
             {home + "Saves/"},
             false},
            {"apart folders give each",
             {include("%Library%/b/"), include("%Home%/a/"), include("%Home%/ab/")},
             install,
             {home + "a/", home + "ab/", folders["%Library%"] + "b/"},
             false},
            {"an exclude folder is no root", {exclude("%Home%/"), include("%Home%/a/")}, install, {home + "a/"}, false},
            {"a root in the install folder",
             {include("%Home%/a/"), include("%InstallDir%/saves/")},
             install,
             {home + "a/", install + "saves/"},
             true},
            {"the install folder itself ignoring case",
             {include("%Home%/games/one/")},
             install,
             {home + "games/one/"},
             true},
            {"a root around the install folder", {include("%Home%/Games/")}, install, {home + "Games/"}, false},
            {"no install folder holds every root", {include("%Home%/a/")}, "", {home + "a/"}, true},
            {"no root, no flag", {exclude("%Home%/a/")}, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SaveFileCriteria made(criteriaXml(c.elements), c.installFolder, nullptr);
        EXPECT_EQ(made.rootFolders, c.roots);
        EXPECT_EQ(made.hasRootInInstallFolder, c.inInstallFolder);
    }
}

TEST_F(SaveFileCriteriaTest, AnInstallFolderInsideApplicationSupportShrinksToItsOwnVariable) {
    const std::string support = folders["%ApplicationSupport%"];
    // The install folder matches two variables here, its own and %ApplicationSupport%. The rule's
    // slash after the variable does not double the slash that already ends the folder.
    const SaveFileCriteria made(criteriaXml({include("%InstallDir%/")}), support + "Game/", nullptr);
    EXPECT_EQ(made.rootFolders, std::set<std::string>{support + "Game/"});
    const PathSubstituter& paths = made.pathSubstituter;
    // The longer match must win: Game/save.dat shrinks to %InstallDir%/save.dat, while its
    // neighbour Other/ still falls to %ApplicationSupport%. Otherwise one file could have two
    // names, depending on which variable was tried first.
    EXPECT_EQ(paths.shrink(support + "Game/save.dat").peekUnchecked(), "%InstallDir%/save.dat");
    EXPECT_EQ(paths.shrink(support + "Other/save.dat").peekUnchecked(), "%ApplicationSupport%/Other/save.dat");
    EXPECT_EQ(paths.expand("%InstallDir%/save.dat").peekUnchecked(), support + "Game/save.dat");
    // A path below none of the variables is an error that names the path, not the path handed back
    // unchanged.
    const auto outside = paths.shrink("/elsewhere/save.dat");
    ASSERT_TRUE(outside.isError());
    EXPECT_EQ(outside.peekErrorUnchecked(), "Failed to replace given path with path variable: /elsewhere/save.dat");
}

TEST_F(SaveFileCriteriaTest, ExtensionRulesActInDocumentOrderOverTheConfiguredList) {
    struct Case {
        const char* label;
        std::string configured;  // "-": no configuration store
        std::vector<std::string> elements;
        std::unordered_set<std::string> ignored;
    };
    // The configured list is the starting set; an exclude adds to it and an include takes away.
    // From ".bak,.tmp" an include of *.tmp leaves .bak. Exclude then include of *.tmp ends empty,
    // but the reverse order ends with .tmp. Unlike folders, extensions are compared with case, so
    // *.TMP does not remove .tmp.
    const std::vector<Case> cases = {
            {"no store", "-", {}, {}},
            {"configured items without their blanks", " .bak , .tmp\t", {}, {".bak", ".tmp"}},
            {"empty items ignore nothing", ".bak,, .log ,", {}, {".bak", ".log"}},
            {"exclude then include leaves it selectable", "", {exclude("*.tmp"), include("*.tmp")}, {}},
            {"include then exclude ignores it", "", {include("*.tmp"), exclude("*.tmp")}, {".tmp"}},
            {"an include re-admits a configured one", ".bak,.tmp", {include("*.tmp")}, {".bak"}},
            {"compared with case", ".tmp", {include("*.TMP"), exclude("*.Sav")}, {".tmp", ".Sav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // "-" leaves the store absent, whereas an empty text creates a store whose list is empty.
        // Both must give no ignored extensions by themselves.
        if (c.configured != "-") configure(c.configured);
        std::vector<std::string> elements = c.elements;
        // A folder rule gives every document a real include, and the check of includeRules then
        // shows that extension rules do not end up among the rules.
        elements.push_back(include("%Home%/"));
        const SaveFileCriteria made(criteriaXml(elements), "", nullptr);
        EXPECT_EQ(made.ignoredExtensions, c.ignored);
        EXPECT_EQ(made.includeRules, (std::vector<Rule>{{folders["%Home%"], "*"}})) << "an extension is no rule";
        // The next case starts without a store, so no list carries over.
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }
}

TEST_F(SaveFileCriteriaTest, ADocumentThatDoesNotParseOrHasNoIncludeLeavesNoRoots) {
    const std::string home = folders["%Home%"];
    // The text breaks off inside the second include, which has no closing tag.
    const std::string cut = "<saveFileCriteria><include>%Home%/a/</include><include>%Home%/b/";
    const SaveFileCriteria broken(cut, "", nullptr);
    // Rules met before the end of the broken text stay in the lists, the unfinished b/ among them,
    // but no roots are derived from them. Code that uses the criteria must therefore go by
    // rootFolders, not by includeRules being filled. The parse error is the single error logged;
    // the complaint about a missing include does not follow it.
    EXPECT_EQ(broken.includeRules, (std::vector<Rule>{{home + "a/", "*"}, {home + "b/", "*"}}));
    EXPECT_TRUE(broken.rootFolders.empty());
    EXPECT_FALSE(broken.hasRootInInstallFolder);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to parse SaveFileCriteria xml [" + cut + "]"});

    services.logger.clear();
    // The unknown element holds a valid path but is no include, so the document still counts as
    // having none.
    const SaveFileCriteria excludesOnly(criteriaXml({exclude("%Home%/a/"), "<other>%Home%/</other>"}), "", nullptr);
    EXPECT_EQ(excludesOnly.excludeRules, (std::vector<Rule>{{home + "a/", "*"}}));
    EXPECT_TRUE(excludesOnly.rootFolders.empty());
    EXPECT_EQ(errors(), std::vector<std::string>{"SaveFileCriteria must contain at least one include rule"});

    // Rules are found at any depth; an empty one is reported, then taken as unrecognised.
    services.logger.clear();
    const SaveFileCriteria emptyRule(
            criteriaXml({"<group>" + include("%Home%/a/") + "</group>", "<include/>", "<include></include>"}), "",
            nullptr);
    EXPECT_EQ(emptyRule.rootFolders, std::set<std::string>{home + "a/"});
    // Both spellings of an empty element count, one report each. Nothing cleared the recorder
    // earlier in this test, so the two documents before raised no report.
    ASSERT_EQ(asserts.reports().size(), 2u);
    for (const auto& report : asserts.reports()) {
        EXPECT_EQ(report.level, vel::foundation::AssertLevel::Fatal);
        EXPECT_EQ(report.condition, "!rule.empty()");
        EXPECT_EQ(report.message, "SaveFileCriteria rule must not be empty");
    }
    // Exactly two lines: the include nested in the group counts, so there is no complaint about a
    // missing one.
    EXPECT_EQ(errors(), std::vector<std::string>(2, "Unrecognized saveFileCriteria rule=[]"));
    EXPECT_EQ(events("game.cloud.warn"), std::vector<std::string>(2, R"({"estr":"unrecognized rule","extra_ctx":""})"));
}

TEST_F(SaveFileCriteriaTest, RetailOverridesMakeRulesThatCannotBeUsedFatal) {
    const std::string xml = criteriaXml({include("%Nowhere%/a"), include("/abs/save"), include("%Home%/a/")});
    // The same document is read with the flag off and on. The one usable rule survives both times;
    // the flag decides whether the two bad ones also raise a fatal report.
    for (const bool retail : {false, true}) {
        SCOPED_TRACE(retail);
        asserts.clear();
        vel::gRetailOverridesEnabled = retail;
        const SaveFileCriteria made(xml, "", nullptr);
        EXPECT_EQ(made.includeRules.size(), 1u);
        std::vector<std::string> messages;
        for (const auto& report : asserts.reports()) {
            EXPECT_EQ(report.level, vel::foundation::AssertLevel::Fatal);
            EXPECT_EQ(report.condition, "not::gRetailOverridesEnabled");
            messages.push_back(report.message);
        }
        // In document order, with one wording for a rule that cannot be expanded and another for
        // one that is not recognized.
        const std::vector<std::string> expected = {"A cloud rule could not be expanded %Nowhere%/a",
                                                   "A cloud rule could not be parsed /abs/save"};
        EXPECT_EQ(messages, retail ? expected : std::vector<std::string>{});
    }
}

}  // namespace
