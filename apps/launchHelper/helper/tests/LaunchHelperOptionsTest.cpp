// The launch helper's option table, the keys its options become over a real configuration store,
// the command line as telemetry shows it, and the four suite-folder getters.

#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/launchHelper/LaunchHelperOptions.h>
#include <vel/apps/utils/AppDirectories.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/commandline/CommandLineParser.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/platform/Folders.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vel::apps {
namespace {

using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// These tests take command lines through the launch helper's parser and check what comes out: the
// option tables, the configuration keys written, and the text with credentials hidden; a last one
// checks the suite-folder getters. A command line is built as an argv, the options are registered
// on a parser, and only then are they applied to the store. The store is a process-wide singleton
// and developer mode a global, so the test that uses them sets both up and puts them back for each
// row. The argv pointers lead into its own strings, which must not change once it is built.
struct Argv {
    explicit Argv(std::vector<std::string> arguments) : texts(std::move(arguments)) {
        // The program path goes in before any pointer is taken, since the insertion moves the
        // strings and would leave earlier pointers dangling.
        texts.insert(texts.begin(), "/opt/quarn/QuarnLaunchHelper");
        for (auto& text : texts) pointers.push_back(text.data());
        // As in main, a null follows the last argument.
        pointers.push_back(nullptr);
    }
    // Counts the strings and so leaves out the closing null: one argument gives 2, while there are
    // 3 pointers.
    int argc() const { return static_cast<int>(texts.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

TEST(LaunchHelperOptions, TheTablesInRegistrationOrderWithTheirHelpTexts) {
    std::vector<std::string> flags;
    for (const auto& flag : launchHelperFlagOptions()) {
        // Has to stop the test on failure, because the next line reads the first name.
        ASSERT_EQ(flag.names.size(), 1u);
        flags.emplace_back(flag.names[0]);
    }
    EXPECT_EQ(flags,
              (std::vector<std::string>{"runbgsasexe", "noclient", "restartBgs", "userAccepted", "clearUserCache",
                                        "ktcuNoSkip", "recovery", "silent", "silentOs", "minimized", "ITD"}));
    std::vector<std::vector<std::string>> values;
    for (const auto& option : launchHelperValueOptions()) {
        ASSERT_EQ(option.names.size(), 1u);
        values.push_back({option.names[0], option.description, option.valueHint});
    }
    // Checked before the rows are indexed, and before the comparison that starts at the second
    // one.
    ASSERT_EQ(values.size(), 10u);
    EXPECT_EQ(values[0][0], "authCode");
    // Only the presence of this help text is checked, so its wording may change freely; the other
    // rows are compared word for word.
    EXPECT_FALSE(values[0][1].empty());
    EXPECT_EQ(values[0][2], "5068");
    const std::vector<std::vector<std::string>> rest{
            {"cookieIniValues", "Force rememberMe by creating Cookie.ini", " "},
            {"launchHelperArgument", "Launch Helper Parameter", " "},
            {"mode", "Application mode (e.g. tamber)", "mode"},
            {"SetupConfig", "ITD Setup Parameter", " "},
            {"contentIds", "ITD contentIds Parameter", " "},
            {"contentLocation", "ITD contentLocation Parameter", " "},
            {"gameSdkPort", "Game SDK Port", "3216"},
            {"PemxPort", "Game SDK Port - Ambrel SDK port", "3216"},
            {"ls", "The launch source for the application.", "ls"},
    };
    EXPECT_EQ(std::vector<std::vector<std::string>>(values.begin() + 1, values.end()), rest);

    // The shared options follow: the parser knows them too.
    Argv argv({"-enableMultipleInstances", "-profile=p1", "--ITD"});
    vel::foundation::CommandLineParser parser(argv.argc(), argv.argv());
    registerLaunchHelperCommandLineOptions(parser);
    EXPECT_TRUE(parser.isCommandOptionSet("enableMultipleInstances"));
    // Given with two dashes above, while the others have one: both forms are accepted.
    EXPECT_TRUE(parser.isCommandOptionSet("ITD"));
    std::string profile;
    EXPECT_TRUE(parser.tryGetCommandOptionValue("profile", profile));
    EXPECT_EQ(profile, "p1");
}

// Each row: the arguments, whether developer multi-instance mode holds, and the keys written
// (nullopt: the key stays absent; a bool reads back as "1").
struct Row {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    bool developerMultiInstance;
    // Only listed keys are looked at, so a key that must stay away has to be listed with kAbsent.
    std::map<std::string, std::optional<std::string>> keys;
};

class KeysFromOptions : public ::testing::TestWithParam<Row> {};

TEST_P(KeysFromOptions, WritesExactlyTheKeysOfTheOptionsGiven) {
    const Row& row = GetParam();
    // Kept so that the global can be put back at the end, whatever the row set.
    const bool developer = vel::gDeveloperMode.load();
    vel::gDeveloperMode.store(row.developerMultiInstance);
    Singleton<ConfigSystem>::create();
    ConfigSystem& config = Singleton<ConfigSystem>::getMutable();
    // Has to be in the store before the options are applied: the DeveloperMultiInstance row gives
    // no arguments and still expects two keys to be written.
    if (row.developerMultiInstance) config.set<bool>("app.multipleInstances", true, vel::config::ConfigScope::App);
    // A value put there beforehand tells a key left alone from one written: after -silentOs with
    // -silent it still reads "kept", after -minimized it reads "1".
    config.set<std::string>("app.silentStart.inProgress", "kept", vel::config::ConfigScope::App);

    Argv argv(row.arguments);
    vel::foundation::CommandLineParser parser(argv.argc(), argv.argv());
    registerLaunchHelperCommandLineOptions(parser);
    applyLaunchHelperCommandLineOptions(parser, config);

    for (const auto& [key, expected] : row.keys) {
        if (expected) {
            // The fallback differs from every expected value, so a missing key fails even where
            // the row expects an empty string, as with "-ls=".
            EXPECT_EQ(config.get<std::string>(key, "<absent>"), *expected) << key;
        } else {
            EXPECT_FALSE(config.hasKey(key)) << key;
        }
    }
    // The checks above do not leave the function on failure, so this is reached and the next row
    // starts with a new store. The config reference is dead from here on.
    Singleton<ConfigSystem>::destroy();
    vel::gDeveloperMode.store(developer);
}

// An empty optional, which sends the test to the hasKey check instead of a comparison.
const std::optional<std::string> kAbsent;

// The port rows fix the order of choice: a given gameSdkPort of 0 writes no key and still keeps
// PemxPort's 4000 out, which counts only when it stands alone. Digits are read up to the first
// other character, so "3216abc" gives 3216 and "abc" gives no key. The mode is matched without
// regard to case and stored in small letters; a mode such as "luna" writes nothing.
INSTANTIATE_TEST_SUITE_P(
        LaunchHelperOptions, KeysFromOptions,
        ::testing::Values(Row{"NoOptions",
                              {},
                              false,
                              {{"app.runBgsAsExe", kAbsent},
                               {"qa.disableGameUpdates", kAbsent},
                               {"app.noclient", kAbsent},
                               {"app.gameSdkPort", kAbsent},
                               {"cmd.launchSource", kAbsent},
                               {"app.silentStartOs.inProgress", kAbsent},
                               {"app.silentStart.inProgress", "kept"},
                               {"app.mode", kAbsent}}},
                          Row{"DeveloperMultiInstance",
                              {},
                              true,
                              {{"app.runBgsAsExe", "1"}, {"qa.disableGameUpdates", "1"}, {"app.noclient", kAbsent}}},
                          Row{"MultiInstanceKeyWithoutDeveloperMode", {}, false, {{"app.runBgsAsExe", kAbsent}}},
                          Row{"Flags",
                              {"-runbgsasexe", "--noclient"},
                              false,
                              {{"app.runBgsAsExe", "1"}, {"app.noclient", "1"}, {"qa.disableGameUpdates", kAbsent}}},
                          Row{"SilentOsWinsOverSilent",
                              {"-silentOs", "-silent"},
                              false,
                              {{"app.silentStartOs.inProgress", "1"}, {"app.silentStart.inProgress", "kept"}}},
                          Row{"Minimized",
                              {"-minimized"},
                              false,
                              {{"app.silentStart.inProgress", "1"}, {"app.silentStartOs.inProgress", kAbsent}}},
                          Row{"GameSdkPortZeroWinsOverPemxPort",
                              {"-gameSdkPort=0", "-PemxPort=4000"},
                              false,
                              {{"app.gameSdkPort", kAbsent}}},
                          Row{"PemxPortAlone", {"-PemxPort", "4000"}, false, {{"app.gameSdkPort", "4000"}}},
                          Row{"PortFromLeadingDigits", {"-gameSdkPort=3216abc"}, false, {{"app.gameSdkPort", "3216"}}},
                          Row{"NonNumericPort", {"-gameSdkPort=abc"}, false, {{"app.gameSdkPort", kAbsent}}},
                          Row{"EmptyLaunchSource", {"-ls="}, false, {{"cmd.launchSource", ""}}},
                          Row{"LaunchSource", {"-ls", "steam"}, false, {{"cmd.launchSource", "steam"}}},
                          Row{"TamberInCapitals", {"-mode=TAMBER"}, false, {{"app.mode", "tamber"}}},
                          Row{"OtherMode", {"-mode=luna"}, false, {{"app.mode", kAbsent}}}),
        [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(LaunchHelperOptions, CredentialsNeverReachTheCommandLineText) {
    struct Case {
        std::vector<std::string> arguments;
        std::string shown;
    };
    // A secret may follow its option after an equals sign or as the next argument, and an empty
    // argument leaves no extra space in the text. Inside a link only the secret parameters are
    // hidden, in whatever case they are written, and the hiding ends at the next "&" or "#", so
    // "offerIds=1" and "#frag" stay readable.
    const std::vector<Case> cases{
            {{"-authCode=S3CRET", "--cookieIniValues", "C00KIE", "", "-silent"},
             "/opt/quarn/QuarnLaunchHelper -authCode=<redacted> --cookieIniValues <redacted> -silent"},
            {{"-launchHelperArgument=ambrel2://game/launch?authCode=S3CRET&platformToken=T0K&offerIds=1"},
             "/opt/quarn/QuarnLaunchHelper -launchHelperArgument=ambrel2://game/"
             "launch?authCode=<redacted>&platformToken=<redacted>&offerIds=1"},
            {{"-launchHelperArgument", "link2quarn://x?AUTH_PASSWORD=pw#frag", "ambrel://a?authcode=S3"},
             "/opt/quarn/QuarnLaunchHelper -launchHelperArgument link2quarn://x?AUTH_PASSWORD=<redacted>#frag "
             "ambrel://a?authcode=<redacted>"},
            {{"-ls=client", "-gameSdkPort", "3216"}, "/opt/quarn/QuarnLaunchHelper -ls=client -gameSdkPort 3216"},
    };
    for (const auto& c : cases) {
        Argv argv(c.arguments);
        EXPECT_EQ(redactedCommandLine(argv.argc(), argv.argv()), c.shown);
    }
}

TEST(SuiteFolders, EachIsTheFolderOfItsExecutablesTableEntryOnEveryCall) {
    struct Getter {
        // Returns a reference, which lets the test compare addresses as well as text.
        const std::string& (*get)();
        const char* key;
        const char* executable;
    };
    const std::vector<Getter> getters{
            {&utils::getBackgroundServiceDir, "backgroundService", "QuarnBackgroundService"},
            {&utils::getBackgroundAgentDir, "backgroundAgent", "QuarnBackgroundAgent"},
            {&utils::getCefSubProcessDir, "cefSubProcess", "QuarnCefSubProcess"},
            {&utils::getAmbrelLegacyCompatibilityDir, "ambrelLegacyCompatibility", "Ambrel"},
    };
    for (const auto& getter : getters) {
        // Taken before the install folder is changed below, so it holds the path worked out from
        // the original folder.
        const std::string& first = getter.get();
        EXPECT_EQ(first, getAppDirectoryFor(getter.key, getter.executable)) << getter.executable;
        EXPECT_EQ(vel::platform::installedExecutable(first + "/" + getter.executable),
                  vel::platform::installFolder() + "/" + getter.executable);
        // The same address means that both calls hand out one stored string, not equal copies.
        EXPECT_EQ(&getter.get(), &first);
        // Worked out once: a later change of the install folder does not move it.
        Quarn::Test::ScopedEnv elsewhere("QUARN_INSTALL_DIR", "/elsewhere/quarn");
        // Shows that the new folder does take effect for a fresh lookup; without this, the next
        // check would pass even if the variable were ignored.
        EXPECT_NE(getAppDirectoryFor(getter.key, getter.executable), first);
        EXPECT_EQ(getter.get(), first);
    }
}

}  // namespace
}  // namespace vel::apps
