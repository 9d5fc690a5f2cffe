// How a cloud document is narrowed (target ranges, platforms, applications, percentages), the
// common options and the profile, the launch master title list and the RCC registry.

#include <vel/apps/BuildVersion.h>
#include <vel/apps/appCore/AppCore.h>
#include <vel/apps/appConfig/AppConfigUtil.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/file/Executable.h>
#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/systemInfo/MachineIdentity.h>

#include <quarn/test/TestKit.h>

#include <QFile>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

namespace acu = vel::apps::AppConfigUtil;
using vel::config::ConfigScope;
using vel::config::ConfigSystem;
using vel::foundation::utils::Singleton;

// Builds a new ConfigSystem singleton for a test and destroys it afterwards, so settings stored by
// one test do not leak into the next. The singleton matters because applyCloudConfig takes no
// store argument: the tests apply a document and then read the outcome back through mConfig.
class Narrowing : public ::testing::Test {
protected:
    Narrowing() : mConfig(Singleton<ConfigSystem>::create()) {}
    ~Narrowing() override { Singleton<ConfigSystem>::destroy(); }

    // Applies one targeted element that sets "app.hit"; whether it applied.
    bool elementApplies(const nlohmann::json& element) {
        // The element is copied because the caller's JSON is const and still needs a "config" of
        // its own.
        nlohmann::json withConfig = element;
        // The value is a fresh round number, so a key left by an earlier call cannot pass for
        // success. If the third element is refused, "app.hit" may still hold "2", which differs
        // from "3"; if it is absent, the default "" matches no number.
        withConfig["config"] = {{"app.hit", std::to_string(++mRound)}};
        acu::applyCloudConfig({{"targetedSettings", {withConfig}}});
        return mConfig.get<std::string>("app.hit", "") == std::to_string(mRound);
    }
    // Counts exact matches of severity and whole message among the lines recorded since the
    // fixture was built. The lines go into a local first, so that begin and end come from the same
    // container.
    size_t logged(vel::LogSeverity severity, const std::string& text) const {
        const auto lines = mServices.logger.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.severity == severity && line.message == text;
        }));
    }

    // Declared before mConfig so that it is constructed first: the recording services are then in
    // place when the ConfigSystem is created, and they outlive its destruction in the fixture's
    // destructor body.
    vel::foundation::testing::RecordingServices mServices;
    ConfigSystem& mConfig;
    int mRound = 0;
};

TEST_F(Narrowing, TargetRanges) {
    struct Case {
        const char* range;
        uint32_t value;
        bool applies;
    };
    // Some rows pin less obvious parsing. A bad item is skipped without voiding the list ("a,3"
    // still matches 3), "1-2-3" acts as 1-2, and "12abc" reads as 12. Numbers past 32 bits must
    // not wrap: 4294967296 would become 0, and 12345678901 would become 3755744309 (less twice
    // 4294967296). The limit concerns the value, not the digit count, since "00000000001" matches
    // 1.
    const Case cases[] = {
            {"", 0, true},
            {"", 4294967295u, true},
            {"100-200", 150, true},
            {"100-200", 200, true},
            {"100-200", 201, false},
            {"100-200", 99, false},
            {"7000-", 7000, true},
            {"7000-", 90000, true},
            {"7000-", 6999, false},
            {"1,5,9", 5, true},
            {"1,5,9", 9, true},
            {"1,5,9", 6, false},
            {"a,3", 3, true},
            {",,,", 0, false},
            {"-5", 3, false},
            {"-5", 0, false},
            {"10-", 10, true},
            {"10-", 9, false},
            {" 7 ", 7, true},
            {"\t7\r\n", 7, true},
            {"007", 7, true},
            {"x-20", 10, false},
            {"x-20", 4294967295u, false},
            {"5-x", 5, false},
            {"5-x", 0, false},
            {"1-2-3", 1, true},
            {"1-2-3", 2, true},
            {"1-2-3", 3, false},
            {"4294967295", 4294967295u, true},
            {"4294967296", 0, false},
            {"00000000001", 1, true},
            {"12345678901", 3755744309u, false},
            {"12abc", 12, true},
    };
    for (const Case& c : cases) {
        // A non-fatal check, so one wrong row does not hide the rows after it; the message names
        // the range and the value.
        EXPECT_EQ(acu::targetRangeApplies(c.range, c.value), c.applies) << "[" << c.range << "] " << c.value;
    }
    // The table holds two "-5" rows, and each logs the warning once. Despite the hint in its text,
    // such a range matches nothing, not even 0 or 3.
    EXPECT_EQ(logged(vel::LogSeverity::WARN, "Invalid range -5, use 0-5 instead"), 2u);
}

TEST_F(Narrowing, PlatformsAndApplications) {
    struct Case {
        const char* platforms;
        bool luna;
        bool applies;
    };
    // The expectations assume the tests run on a Mac. Case is ignored but spaces are not trimmed,
    // and a wholly empty string means no restriction, while the empty item in "win,,linux" does
    // not count as a match. "luna" matches through the mode setting rather than the operating
    // system.
    const Case cases[] = {
            {"Mac", false, true},   {"mac", false, true},     {" mac", false, false},
            {"mac ", false, false}, {"win,MAC", false, true}, {"win,,linux", false, false},
            {"luna", false, false}, {"LUNA", true, true},     {"win,luna", true, true},
            {"", false, true},
    };
    for (const Case& c : cases) {
        // Set for both kinds of row, so that luna mode from one row does not carry over into the
        // next.
        mConfig.set("app.mode", c.luna ? "luna" : "normal", ConfigScope::App);
        EXPECT_EQ(elementApplies({{"platforms", c.platforms}}), c.applies) << c.platforms << " luna " << c.luna;
    }
    std::string name = vel::foundation::getExecutableName();
    // Upper-casing the real name checks that the comparison ignores case. The lambda takes
    // unsigned char because toupper is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(elementApplies({{"applications", name}}));
    EXPECT_TRUE(elementApplies({{"applications", "Other," + name}}));
    EXPECT_FALSE(elementApplies({{"applications", "Other"}}));
    // Names are compared with their spaces, unlike ranges, where " 7 " matches 7.
    EXPECT_FALSE(elementApplies({{"applications", " " + name}}));
    // Not strings: no restriction.
    EXPECT_TRUE(elementApplies({{"platforms", 5}, {"applications", nlohmann::json::array()}}));
}

TEST_F(Narrowing, VersionsBucketsAndPercentages) {
    const auto build = static_cast<uint32_t>(vel::apps::getBuildVersion().rev);
    const auto bucket = static_cast<uint32_t>(vel::services::systemInfo::getMachineBucket());
    EXPECT_TRUE(elementApplies({{"versions", std::to_string(build)}}));
    EXPECT_TRUE(elementApplies({{"versions", build}}));  // a number reads as its JSON text
    // An open range starting one above the running build, the closest one that must refuse it.
    EXPECT_FALSE(elementApplies({{"versions", std::to_string(build + 1) + "-"}}));
    EXPECT_TRUE(elementApplies({{"buckets", "1-100"}}));
    // Picks a range that is sure to miss this machine: bucket 1 gets "2-100", while bucket 37,
    // say, gets "1".
    EXPECT_FALSE(elementApplies({{"buckets", bucket == 1 ? "2-100" : "1"}}));
    // An unreadable percentage refuses the element instead of counting as no restriction.
    EXPECT_FALSE(elementApplies({{"percent", "abc"}}));
    EXPECT_TRUE(elementApplies({{"percent", " 100"}}));

    // 0 never applies and 100 always, over 10,000 documents.
    int zero = 0, hundred = 0;
    for (int i = 0; i < 10'000; ++i) {
        // One percentage is given as a string and the other as a number, so both forms are
        // covered. The loop index is the stored value, which makes a document prove its own effect
        // rather than that of the one before it.
        acu::applyCloudConfig({{"targetedSettings",
                                {{{"percent", "0"}, {"config", {{"app.p0", i}}}},
                                 {{"percent", 100}, {"config", {{"app.p100", i}}}}}}});
        zero += mConfig.hasKey("app.p0") ? 1 : 0;
        // The default -1 can never equal i, so a missing key is not counted.
        hundred += mConfig.get<int32_t>("app.p100", -1) == i ? 1 : 0;
    }
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(hundred, 10'000);

    // A check that fails before the percentage draws no roll; a percentage reached draws one.
    const std::mt19937_64 before = vel::foundation::getThreadRandomEngine();
    // Evaluation has to stop at the failed platform or version check. A roll drawn here would
    // shift the engine and break the state comparison below.
    EXPECT_FALSE(elementApplies({{"platforms", "win"}, {"percent", "50"}}));
    EXPECT_FALSE(elementApplies({{"versions", std::to_string(build + 1)}, {"percent", "50"}}));
    EXPECT_TRUE(vel::foundation::getThreadRandomEngine() == before);
    (void)elementApplies({{"percent", "50"}});
    std::mt19937_64 advanced = before;
    // Equality with a copy moved on by one step proves that exactly one number was drawn; the
    // outcome of the roll itself is random and therefore ignored.
    advanced.discard(1);
    EXPECT_TRUE(vel::foundation::getThreadRandomEngine() == advanced);
}

TEST_F(Narrowing, LaterElementsWinAndTestKeysNeverReachTheStore) {
    // "app.key" is set at the top level and in two elements to show the order of precedence: top,
    // then first, then second. The test keys appear in mixed case, both at the top level and
    // inside an element, because filtering has to catch them in either place.
    acu::applyCloudConfig(nlohmann::json::parse(R"({
      "app.key": "top", "Flags.PromptStandaloneUpdater": "top", "qa.a": "1", "Qa.B": "1",
      "list": [1, "two", true], "objs": [{"a": 1}],
      "targetedSettings": [
        {"config": {"app.key": "first", "app.first": "1"}},
        "not an object",
        {"config": {"app.key": "second", "QA.c": "1", "targetedSettings.d": "1"}}
      ]})"));
    EXPECT_EQ(mConfig.get<std::string>("app.key", ""), "second");
    // A later element overrides key by key; it does not discard what an earlier element added.
    EXPECT_EQ(mConfig.get<std::string>("app.first", ""), "1");
    // An array of plain values is stored as one comma-separated string, whereas an array holding
    // objects is flattened into keys that carry the index, as in "objs.0.a".
    EXPECT_EQ(mConfig.get<std::string>("list", ""), "1,two,true");
    EXPECT_EQ(mConfig.get<std::string>("objs.0.a", ""), "1");
    // "not an object" counts as an empty element, which applies but adds nothing.
    for (const char* key : {"flags.promptStandaloneUpdater", "qa.a", "qa.b", "qa.c", "targetedSettings.d"}) {
        EXPECT_FALSE(mConfig.hasKey(key)) << key;
    }
    EXPECT_TRUE(mConfig.getKeysStartingWith("targetedsettings").empty());
}

TEST_F(Narrowing, LaunchMasterTitleIds) {
    // With no list configured, any ID is allowed. Once a list is set, its items are trimmed ("a1,
    // b2" admits "b2"), case matters, and an empty ID is refused.
    EXPECT_TRUE(acu::isLaunchMasterTitleIdAllowed("anything"));
    mConfig.set("app.quarnLocalHostSvc.allowedLaunchMasterTitleIds", "a1, b2", ConfigScope::App);
    EXPECT_TRUE(acu::isLaunchMasterTitleIdAllowed("a1"));
    EXPECT_TRUE(acu::isLaunchMasterTitleIdAllowed("b2"));
    EXPECT_FALSE(acu::isLaunchMasterTitleIdAllowed("A1"));
    EXPECT_FALSE(acu::isLaunchMasterTitleIdAllowed(""));
}

// Restores developer mode after a test that sets it.
struct DeveloperModeScope {
    // The exchange stores the new value and yields the old one in a single step, ready for the
    // destructor to put back.
    explicit DeveloperModeScope(bool on) : previous(vel::gDeveloperMode.exchange(on)) {}
    ~DeveloperModeScope() { vel::gDeveloperMode.store(previous); }
    bool previous;
};

// Runs the common options through a real parse: they are registered, the arguments parsed, and the
// profile then read from the parser. The first argument stands for the program name.
std::optional<std::string> profileOf(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The loop must take references: pointers into copies would dangle after each pass. The args
    // parameter owns the strings until the function returns, which covers the parser's use of
    // them.
    for (std::string& arg : args) argv.push_back(arg.data());
    vel::foundation::CommandLineParser parser(static_cast<int>(argv.size()), argv.data());
    std::vector<vel::foundation::FlagOption> flags;
    std::vector<vel::foundation::ValueOption> values;
    acu::addCommonCommandLineOptions(flags, values);
    parser.parseCommandLineOptions(flags, values);
    return acu::getMultiInstanceProfile(parser);
}

TEST_F(Narrowing, TheProfileFollowsTheCommonOptionsInDeveloperModeOnly) {
    std::vector<vel::foundation::FlagOption> flags;
    std::vector<vel::foundation::ValueOption> values;
    acu::addCommonCommandLineOptions(flags, values);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_STREQ(flags[0].names[0], "enableMultipleInstances");
    EXPECT_STREQ(flags[1].names[0], "Ambrel_MultipleInstances");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_STREQ(values[0].names[0], "profile");
    EXPECT_STREQ(values[0].description, "The user profile for multi instances.");

    {
        DeveloperModeScope developer(true);
        const auto profile = profileOf({"app", "-enableMultipleInstances", "-profile=p"});
        EXPECT_EQ(profile, "p");
        acu::applyMultiInstanceProfile(profile, mConfig);
        EXPECT_TRUE(mConfig.get<bool>("app.multipleInstances", false));
        EXPECT_EQ(mConfig.get<std::string>("user.profile", ""), "p");

        // The automatic name contains the process ID, so the expected text can be built here in
        // the same process.
        const std::string automatic = "Quarn-app-auto-profile-" + std::to_string(::getpid());
        EXPECT_EQ(profileOf({"app", "-Ambrel_MultipleInstances"}), automatic);
        // An empty -profile= counts as no profile, so the automatic name is used.
        EXPECT_EQ(profileOf({"app", "-enableMultipleInstances", "-profile="}), automatic);
        // One error for each of the two automatic profiles above; the explicit profile "p" logs
        // none.
        EXPECT_EQ(logged(vel::LogSeverity::ERROR,
                         "[QuarnLT] Multiple instance mode enabled but no profile specified. Using auto-generated "
                         "profile: [" +
                                 automatic + "] what will cause troubles finding Quarnapp readiness file in QuarnLT."),
                  2u);
        EXPECT_EQ(profileOf({"app", "-profile=p"}), std::nullopt);
    }
    DeveloperModeScope regular(false);
    EXPECT_EQ(profileOf({"app", "-enableMultipleInstances", "-profile=q"}), std::nullopt);
    // A separate store is needed, since mConfig already holds both keys from the block above.
    ConfigSystem untouched;
    acu::applyMultiInstanceProfile(std::nullopt, untouched);
    EXPECT_FALSE(untouched.hasKey("app.multipleInstances"));
    EXPECT_FALSE(untouched.hasKey("user.profile"));
}

// The profile comes from the command line: it picks a file in the developer folder, never a path
// out of it.
TEST_F(Narrowing, TheProfileNamesAnOverrideFileInTheFolderOnly) {
    Quarn::Test::TempDir dir("quarn-overrides");
    ::setenv("QUARN_MACHINE_ROOT", dir.path().c_str(), 1);
    const std::string file = vel::PlatformUtils::getDevConfigFilePath("override.cfg");
    const std::string folder = file.substr(0, file.rfind('/'));
    // A directory named "override-" makes the escape real: the first profile would give
    // override-/../../outside.cfg, which resolves to the outside.cfg written below. Without the
    // directory the path would fail to open, and the test would pass without proving anything.
    ASSERT_TRUE(Quarn::Test::RunCommand({"mkdir", "-p", folder + "/override-"}).ok());
    Quarn::Test::WriteFile(file, "app.base=1\n");
    Quarn::Test::WriteFile(folder + "/override-p.cfg", "app.fromProfile=1\n");
    Quarn::Test::WriteFile(folder + "/../outside.cfg", "app.outside=1\n");
    DeveloperModeScope developer(true);
    mConfig.set("app.multipleInstances", true, ConfigScope::App);
    for (const char* profile : {"/../../outside", "/../../outside.cfg", ".."}) {
        mConfig.set("user.profile", profile, ConfigScope::App);
        vel::apps::AppConfigUtil::loadOverrideConfigs(mConfig);
        // The base file still loads when the profile is refused, which also shows that the loader
        // ran.
        EXPECT_EQ(mConfig.get<std::string>("app.base", ""), "1") << profile;
        EXPECT_FALSE(mConfig.hasKey("app.outside")) << profile;
    }
    // The counterpart to the refusals: an ordinary name does load override-p.cfg, so profile files
    // were not simply being ignored.
    mConfig.set("user.profile", "p", ConfigScope::App);
    vel::apps::AppConfigUtil::loadOverrideConfigs(mConfig);
    EXPECT_EQ(mConfig.get<std::string>("app.fromProfile", ""), "1");
    ::unsetenv("QUARN_MACHINE_ROOT");
}

std::string readQt(const QString& path) {
    QFile file(path);
    // Returns a marker instead of an empty string, so a missing resource cannot be mistaken for an
    // empty file.
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll().toStdString();
}

// rcc's output of one file named x (or y) holding the text.
std::string collectionOf(const Quarn::Test::TempDir& dir, const std::string& file, const std::string& text) {
    Quarn::Test::WriteFile(dir / file, text);
    // The entry is a bare file name, which rcc resolves relative to the .qrc file, so both must be
    // in the same directory. With no prefix given, x sits at the collection's root and appears as
    // :/t/x once registered under "/t".
    Quarn::Test::WriteFile(dir / (file + ".qrc"), "<RCC><qresource><file>" + file + "</file></qresource></RCC>");
    const auto made = Quarn::Test::RunCommand({"rcc", "--binary", "-o", dir / (file + ".rcc"), dir / (file + ".qrc")});
    // Not an ASSERT, because gtest's fatal checks work only in functions returning void.
    EXPECT_TRUE(made.ok()) << made.err;
    return Quarn::Test::ReadFile(dir / (file + ".rcc"));
}

TEST(RccRegistry, CollectionsStayReadableUntilUnregistered) {
    Quarn::Test::TempDir dir("quarn-rcc");
    vel::foundation::testing::AssertRecorder asserts;
    std::string first = collectionOf(dir, "x", "first collection");
    acu::registerResource("a", first, "/t");
    // Assigning the same length overwrites the buffer in place, so a registry that had kept a
    // pointer to it would now read zeros.
    first.assign(first.size(), '\0');  // the registry keeps its own copy
    EXPECT_EQ(readQt(":/t/x"), "first collection");

    // A second collection under the same name stays readable as long as the first.
    acu::registerResource("a", collectionOf(dir, "y", "second collection"), "/u");
    // The collection was passed as a temporary that is already destroyed here, so this read also
    // depends on the registry's copy.
    EXPECT_EQ(readQt(":/u/y"), "second collection");

    // The text is not in rcc's format, so registration fails; the failure is reported as an
    // assertion and the test carries on.
    acu::registerResource("bad", "not a collection", "/v");
    EXPECT_EQ(asserts.count("Could not register application RCC file: [bad]"), 1u);

    acu::unregisterResources();
    EXPECT_EQ(readQt(":/t/x"), "<unreadable>");
    EXPECT_EQ(readQt(":/u/y"), "<unreadable>");
    // The refused collection could not be taken back either.
    EXPECT_EQ(asserts.count("Could not unregister RCC file [bad]"), 1u);
    acu::unregisterResources();
    // Still two reports, one from registering "bad" and one from unregistering it. The second call
    // added none, so the first had emptied the registry, including the refused entry.
    EXPECT_EQ(asserts.reports().size(), 2u);
}

}  // namespace
