// The console side of the updater: the progress line, the countdown, the destager's arguments and
// the normalised command line with what it writes into the configuration.

#include <vel/apps/quarnupdater/Updater.h>
#include <vel/apps/quarnupdater/UpdaterApp.h>
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/localization/StringTranslator.h>
#include <vel/foundation/resources/ResourceManager.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using vel::foundation::utils::Singleton;
namespace qu = vel::apps::quarnupdater;

// The program's own string tables, compiled into the test image as into the program.
class TranslatedOutput : public ::testing::Test {
protected:
    // Create the resource manager first and the translator second; TearDown undoes this in
    // reverse. language() is called here and not in a constructor, where virtual dispatch would
    // not yet reach a derived fixture's override.
    void SetUp() override {
        Singleton<vel::foundation::ResourceManager>::create();
        Singleton<vel::foundation::localization::StringTranslator>::create(language());
    }
    // Both singletons outlive the fixture object unless destroyed here, and the next test creates
    // them again, possibly with another language.
    void TearDown() override {
        Singleton<vel::foundation::localization::StringTranslator>::destroy();
        Singleton<vel::foundation::ResourceManager>::destroy();
    }
    virtual std::string language() const { return "en"; }
    // As a member it is constructed before SetUp and destroyed after TearDown, so it is in place
    // while the translator is created and used.
    vel::foundation::testing::RecordingServices services;
};

TEST_F(TranslatedOutput, TheProgressLineFollowsThePercentOfTheTotal) {
    struct Row {
        int64_t done;
        int64_t total;
        std::string expected;
    };
    // The percentage is rounded down: 199 of 200 is 99.5 and must show 99, so 100 appears only
    // when the counts are equal. That row alone ends in a newline; the others start with a
    // carriage return and leave the line open to be overwritten. A total of zero, or more bytes
    // done than the total, gives no text.
    const std::vector<Row> rows{
            {0, 0, ""},
            {50, 0, ""},
            {50, 200, "\r(25%) 50 of 200 bytes downloaded"},
            {199, 200, "\r(99%) 199 of 200 bytes downloaded"},
            {200, 200, "\r(100%) 200 of 200 bytes downloaded\n"},
            {201, 200, ""},
            {0, 104857600, "\r(0%) 0 of 104857600 bytes downloaded"},
    };
    for (const Row& row : rows) EXPECT_EQ(qu::progressLine(row.done, row.total), row.expected) << row.done;
}

TEST_F(TranslatedOutput, EveryConsoleTextIsTranslatedWithItsParameters) {
    const std::vector<std::string> ids{
            "ERROR_UPDATER_FLOW_OUTPUT_NOT-FOUND_BODY",    "ERROR_UPDATER_FLOW_OUTPUT_NO-EXE_BODY",
            "ERROR_UPDATER_FLOW_OUTPUT_NO-VERSION_BODY",   "ERROR_UPDATER_FLOW_OUTPUT_SERVER_BODY",
            "UPDATER_FLOW_OUTPUT_UP-TO-DATE_BODY",         "UPDATER_FLOW_OUTPUT_UPGRADE-VERSIONS_BODY",
            "UPDATER_FLOW_OUTPUT_CURRENT-BYTES_BODY",      "ERROR_UPDATER_FLOW_OUTPUT_DOWNLOAD-FAIL_BODY",
            "UPDATER_FLOW_OUTPUT_DOWNLOAD-SUCCESS_BODY",   "UPDATER_FLOW_OUTPUT_STAGING-PROGRESS_BODY",
            "ERROR_UPDATER_FLOW_OUTPUT_STAGING-FAIL_BODY", "UPDATER_FLOW_OUTPUT_STAGING-SUCCESS_BODY",
            "UPDATER_FLOW_OUTPUT_LAUNCH-DESTAGER_BODY",    "UPDATER_FLOW_OUTPUT_ELEVATION-REQUIRED_BODY"};
    for (const std::string& id : ids) {
        // Each id gets the same four parameters, whether or not its text uses them.
        const std::string text = qu::translateFlowMessage(id, {{"currentVersionNumber", "1.2.3.4"},
                                                               {"newVersionNumber", "1.2.3.5"},
                                                               {"currentBytes", "1"},
                                                               {"totalBytes", "2"}});
        EXPECT_FALSE(text.empty()) << id;
        EXPECT_EQ(text.find('%'), std::string::npos) << id << ": " << text;
        // An id handed back untranslated is neither empty nor contains a percent sign, so only
        // this check catches it.
        EXPECT_NE(text, id);
    }
    EXPECT_EQ(qu::translateFlowMessage("UPDATER_FLOW_OUTPUT_UPGRADE-VERSIONS_BODY",
                                       {{"currentVersionNumber", "1.2.3.4"}, {"newVersionNumber", "1.2.3.5"}}),
              "Quarn Desktop will be updated from version 1.2.3.4 to version 1.2.3.5.");
    // A lookup can also leave its trace in the log, so the recorded lines are searched as well.
    for (const auto& line : services.logger.lines())
        EXPECT_EQ(line.message.find("Translation for ["), std::string::npos) << line.message;
}

// Overriding the language is enough, since the inherited SetUp asks for it when it creates the
// translator.
class FrenchOutput : public TranslatedOutput {
    std::string language() const override { return "fr"; }
};

TEST_F(FrenchOutput, TheSecondLanguageHasItsOwnTexts) {
    EXPECT_EQ(qu::progressLine(50, 200), "\r(25%) 50 octets sur 200 téléchargés");
    EXPECT_EQ(qu::translateFlowMessage("UPDATER_FLOW_OUTPUT_UP-TO-DATE_BODY"), "Quarn Desktop est déjà à jour.");
}

TEST(UpdaterConsole, TheCountdownSleepsASecondBeforeEachOfItsFourTexts) {
    // The wait is passed in as a callback that only records the duration, so the test itself does
    // not take four seconds.
    std::vector<std::chrono::milliseconds> sleeps;
    ::testing::internal::CaptureStdout();
    qu::exitCountdown([&](std::chrono::milliseconds wait) { sleeps.push_back(wait); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The last text has a blank after "second", which keeps it as long as the one before: on a
    // terminal it then covers the whole of "[Exit in 2 seconds]".
    EXPECT_EQ(out, "\r[Exit in 4 seconds]\r[Exit in 3 seconds]\r[Exit in 2 seconds]\r[Exit in 1 second ]");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(1)));
}

TEST(UpdaterConsole, TheDestagerIsToldNotToStartTheClientOnlyWhenAsked) {
    // The first parameter means start the client, so true adds no flag and false puts "-noclient"
    // in front. The leading blank and the quotes belong to the launch helper argument, which is
    // present even when its value is empty.
    EXPECT_EQ(qu::destagerArguments(true, ""), std::vector<std::string>{" --launchHelperArgument=\"\""});
    EXPECT_EQ(qu::destagerArguments(false, ""),
              (std::vector<std::string>{"-noclient", " --launchHelperArgument=\"\""}));
    EXPECT_EQ(qu::exitCodeFor(qu::UpdateStatus::UpToDate), 0);
    EXPECT_EQ(qu::exitCodeFor(qu::UpdateStatus::UpdateStaged), 0);
    EXPECT_EQ(qu::exitCodeFor(qu::UpdateStatus::Failed), 1);
}

// Taken by value because argv needs writable characters that stay alive during the call. There is
// no closing null pointer, so the count alone marks the end.
std::vector<std::string> normalized(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    return vel::apps::normalizeUpdaterArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(UpdaterCommandLine, NamesAreLowerCasedBeforeTheFirstEqualsAndValuesKept) {
    // "--Key=VaLue=X" splits at its first equals sign, so the second one stays in the value. "=Up"
    // has an empty name and comes through unchanged.
    EXPECT_EQ(normalized({"/opt/QuarnUpdater", "--NoClient", "--REPAIR", "--Key=VaLue=X", "Plain", "=Up"}),
              (std::vector<std::string>{"", "--noclient", "--repair", "--key=VaLue=X", "plain", "=Up"}));
}

TEST(UpdaterCommandLine, TheFlagsReachTheConfigurationAndTheRootCopy) {
    struct Row {
        std::vector<std::string> arguments;
        // The value expected under "app.noclient", which is true when the flag is absent.
        bool startClient;
        bool repair;
        std::vector<std::string> forwarded;
    };
    // In the last row a single dash works too, "--other" is not forwarded, and the forwarded order
    // is fixed: "--noclient" comes first although it was given second.
    const std::vector<Row> rows{
            {{"u"}, true, false, {}},
            {{"u", "--NoClient"}, false, false, {"--noclient"}},
            {{"u", "--REPAIR"}, true, true, {"--repair"}},
            {{"u", "-repair", "--noclient", "--other"}, false, true, {"--noclient", "--repair"}},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments = normalized(row.arguments);
        // These pointers refer to the strings in arguments, which is declared before the parser
        // and so outlives it.
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        vel::foundation::CommandLineParser parser(static_cast<int>(argv.size()), argv.data());
        vel::apps::registerUpdaterCommandLineOptions(parser);
        vel::config::ConfigSystem config;
        vel::apps::applyUpdaterOptions(parser, config);
        // The default passed is the opposite of the expected value, so a key that was never
        // written fails the check instead of passing by chance.
        EXPECT_EQ(config.get<bool>("app.noclient", !row.startClient), row.startClient);
        EXPECT_EQ(config.get<bool>("app.repair", !row.repair), row.repair);
        EXPECT_EQ(vel::apps::forwardedUpdaterFlags(parser), row.forwarded);
    }
}

}  // namespace
