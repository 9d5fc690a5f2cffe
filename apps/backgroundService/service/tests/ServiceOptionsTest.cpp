// The service's options over a real configuration store.

#include <vel/apps/backgroundService/ServiceOptions.h>
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

using vel::config::ConfigScope;
using vel::config::ConfigSystem;

// A parser over the arguments, with the service's options registered.
class Options {
public:
    // The program name goes in front because a command line parser takes argv[0] as the program,
    // not as an option. The insertion must come before the pointers are taken: it moves the
    // strings, and pointers collected earlier would dangle. The closing null is not counted in the
    // size handed to the parser.
    explicit Options(std::vector<std::string> arguments) : mArguments(std::move(arguments)) {
        mArguments.insert(mArguments.begin(), "QuarnBackgroundService");
        for (auto& argument : mArguments) mArgv.push_back(argument.data());
        mArgv.push_back(nullptr);
        mParser =
                std::make_unique<vel::foundation::CommandLineParser>(static_cast<int>(mArguments.size()), mArgv.data());
        vel::apps::registerServiceCommandLineOptions(*mParser);
    }
    const vel::foundation::CommandLineParser& parser() const { return *mParser; }

private:
    std::vector<std::string> mArguments;
    // Points into the strings of mArguments, so those must not change after construction. Members
    // are destroyed in reverse order, so the parser goes before the pointers and strings it was
    // built on.
    std::vector<char*> mArgv;
    std::unique_ptr<vel::foundation::CommandLineParser> mParser;
};

// Sets the process-wide developer mode for one scope and puts back what it found, so a test that
// fails midway does not leak its mode into the next.
class DeveloperMode {
public:
    explicit DeveloperMode(bool on) : mPrevious(vel::gDeveloperMode.load()) { vel::gDeveloperMode = on; }
    ~DeveloperMode() { vel::gDeveloperMode = mPrevious; }

private:
    bool mPrevious;
};

// Every key is checked in each case, the unexpected ones for absence.
const char* const kOptionKeys[] = {"app.runBgsAsExe", "qa.smokeTestingOverrideConfigEnabled", "qa.disableAppUpdates",
                                   "flags.enableIdleServiceShutdown", "qa.disableGameUpdates"};

TEST(ServiceOptions, EachOptionWritesItsKeysOnlyWhereItMay) {
    struct Case {
        std::vector<std::string> arguments;
        bool configurable;
        std::vector<std::string> written;
    };
    // The run-as-executable option counts in either mode, the smoke testing one only in
    // configurable mode. "-RunAsExe" writes nothing even there, so the name's case matters, while
    // one or two dashes do not.
    const Case cases[] = {
            {{}, true, {}},
            {{"-runasexe"}, false, {"app.runBgsAsExe"}},
            {{"--runasexe"}, false, {"app.runBgsAsExe"}},
            {{"--runasexe"}, true, {"app.runBgsAsExe"}},
            {{"-RunAsExe"}, true, {}},
            {{"-smokeTestingOverride"}, true, {"qa.smokeTestingOverrideConfigEnabled"}},
            {{"--smokeTestingOverride"}, false, {}},
            {{"-smokeTestingOverride", "-runasexe"}, true, {"qa.smokeTestingOverrideConfigEnabled", "app.runBgsAsExe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments) + (c.configurable ? " configurable" : ""));
        DeveloperMode mode(c.configurable);
        // A fresh store for each case, or a key written by an earlier one would still be present.
        ConfigSystem config;
        std::vector<std::string> notified;
        config.onChanged().addListener({[&](ConfigScope scope, const std::string& key) {
                                            EXPECT_EQ(scope, ConfigScope::App);
                                            notified.push_back(key);
                                        },
                                        ConfigSystem::ChangedEvent::nextId(),
                                        {}});
        Options options(c.arguments);
        vel::apps::applyServiceCommandLineOptions(options.parser(), config);
        // Compares order and repeats too: a key written twice fails here, though the key checks
        // below would pass.
        EXPECT_EQ(notified, c.written);
        for (const char* key : kOptionKeys) {
            const bool expected = std::find(c.written.begin(), c.written.end(), key) != c.written.end();
            EXPECT_EQ(config.hasKey(key), expected) << key;
            if (expected) {
                // The value is read as text, with an empty default that cannot be mistaken for the
                // "1" a set flag gives.
                EXPECT_EQ(config.get<std::string>(key, ""), "1") << key;
            }
        }
    }
}

// Runs in a child because descriptor 1 is redirected to a file, which would otherwise swallow the
// test program's own output. Exit code 10 means the redirection failed, 11 that the written keys
// differed.
TEST(ServiceOptions, MultipleInstancesWriteTheirKeysInOrderAndPrintTheProfileOnce) {
    Quarn::Test::TempDir dir("quarn-bgs-options");
    const std::string out = dir / "stdout.txt";
    const int status = Quarn::Test::RunInChild([&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0) return 10;
        DeveloperMode mode(true);
        Options options({});
        for (int call = 0; call < 2; ++call) {
            // The second round gets a new store, so the profile line can stay single only if the
            // memory of having printed it lies outside the store.
            ConfigSystem config;
            // Set before the listener is added, so only the keys written by the call under test
            // are recorded.
            config.set<bool>("app.multipleInstances", true, ConfigScope::App);
            config.set<std::string>("user.profile", "p", ConfigScope::App);
            std::vector<std::string> notified;
            config.onChanged().addListener({[&](ConfigScope, const std::string& key) { notified.push_back(key); },
                                            ConfigSystem::ChangedEvent::nextId(),
                                            {}});
            vel::apps::applyServiceCommandLineOptions(options.parser(), config);
            const std::vector<std::string> expected{"app.runBgsAsExe", "qa.disableAppUpdates",
                                                    "flags.enableIdleServiceShutdown", "qa.disableGameUpdates"};
            if (notified != expected) return 11;
        }
        // Output to a file may still sit in the stdio buffer, and a child that ends without the
        // normal exit handling would lose it.
        std::fflush(stdout);
        return 0;
    });
    // The exit code below has a meaning only if the child exited by itself rather than by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Quarn::Test::ReadFile(out), "Profile: p\n");
}

TEST(ServiceOptions, MultipleInstancesChangeNothingOutsideConfigurableMode) {
    DeveloperMode mode(false);
    ConfigSystem config;
    config.set<bool>("app.multipleInstances", true, ConfigScope::App);
    Options options({});
    vel::apps::applyServiceCommandLineOptions(options.parser(), config);
    for (const char* key : kOptionKeys) EXPECT_FALSE(config.hasKey(key)) << key;
}

TEST(ServiceOptions, TheDownloadInPlaceFolderComesFromTheMachineKeyOrTheGamesFolder) {
    DeveloperMode mode(false);
    Options options({});
    // One function serves both stores below, so the first store's result must not carry over into
    // the second.
    const auto apply = vel::apps::makeApplyDefaultConfigurationFn(options.parser());
    {
        ConfigSystem config;
        apply(config);
        EXPECT_EQ(config.get<std::string>("app.DownloadInPlaceDir", "unset"),
                  vel::PlatformUtils::getDefaultGamesPath());
        // Without this, an empty default path would match an empty setting and the check above
        // would prove nothing.
        EXPECT_FALSE(vel::PlatformUtils::getDefaultGamesPath().empty());
        for (const char* key : kOptionKeys) EXPECT_FALSE(config.hasKey(key)) << key;
    }
    {
        ConfigSystem config;
        config.set<std::string>("machine.downloadInPlaceDir", "/srv/games", ConfigScope::Machine);
        std::vector<std::pair<ConfigScope, std::string>> notified;
        config.onChanged().addListener(
                {[&](ConfigScope scope, const std::string& key) { notified.emplace_back(scope, key); },
                 ConfigSystem::ChangedEvent::nextId(),
                 {}});
        apply(config);
        EXPECT_EQ(config.get<std::string>("app.DownloadInPlaceDir", "unset"), "/srv/games");
        // Exactly one write, in the App scope: the machine's value is carried over to the app key
        // and the machine key is not written again.
        const std::vector<std::pair<ConfigScope, std::string>> expected{{ConfigScope::App, "app.DownloadInPlaceDir"}};
        EXPECT_EQ(notified, expected);
    }
}

}  // namespace
