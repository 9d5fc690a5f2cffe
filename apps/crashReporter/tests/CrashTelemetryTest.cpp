// The crash telemetry event and the record's log line.
#include <vel/apps/crashReporter/CrashTelemetry.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vel::apps::test {
namespace {

using vel::foundation::testing::RecordingLogger;
using vel::foundation::testing::RecordingTelemetry;
using vel::foundation::utils::Singleton;
using vel::services::exception::CrashReporterData;

// Gives each test new recorders, so the counts start from zero. They are process-wide singletons,
// and TearDown destroys them in reverse order.
class CrashTelemetry : public ::testing::Test {
protected:
    void SetUp() override {
        logger = &Singleton<vel::ILogger>::createDerived<RecordingLogger>();
        telemetry = &Singleton<vel::foundation::ITelemetry>::createDerived<RecordingTelemetry>();
    }
    void TearDown() override {
        Singleton<vel::foundation::ITelemetry>::destroy();
        Singleton<vel::ILogger>::destroy();
    }
    size_t warnings(const std::string& text) const {
        size_t n = 0;
        // The comparison adds 1 or 0. The message has to match in full, so a changed wording
        // counts as no warning.
        for (const auto& line : logger->lines()) n += line.severity == vel::LogSeverity::WARN && line.message == text;
        return n;
    }

    // Both objects belong to the singletons. A test that destroys one has to set its pointer again
    // before using it.
    RecordingLogger* logger = nullptr;
    RecordingTelemetry* telemetry = nullptr;
};

TEST_F(CrashTelemetry, TheEventCarriesItsSixParametersFromTheRecord) {
    // A key left out of expected is not compared in that row; the "no version" row, for example,
    // says nothing about shut.
    struct Case {
        const char* name;
        std::string appVersion, diagnosticContext, callstack, appPath;
        bool shuttingDown;
        nlohmann::json expected;  // the parameters that differ from row to row
        bool warned;
    };
    // The rows cover the derived values. "10.2.3-4567-abcdef0" is sent as 10.2.3.4567 with
    // revision 4567, while "beta" cannot be parsed and goes out unchanged with revision -1 and a
    // warning. Context and call stack are joined by a newline only when both have text. The
    // executable is what follows the last slash, so "/opt/q/" gives an empty name.
    const Case cases[] = {
            {"long version",
             "10.2.3-4567-abcdef0",
             "",
             "",
             "/opt/q/QuarnBackgroundService",
             false,
             {{"vers", "10.2.3.4567"},
              {"vers_rev", 4567},
              {"extra_ctx", ""},
              {"exe", "QuarnBackgroundService"},
              {"shut", "0"}},
             false},
            {"dotted version",
             "10.2.3.4567",
             "ctx",
             "",
             "/opt/q/",
             true,
             {{"vers", "10.2.3.4567"}, {"vers_rev", 4567}, {"extra_ctx", "ctx"}, {"exe", ""}, {"shut", "1"}},
             false},
            {"no version",
             "beta",
             "ctx",
             "Frame+10\nFrame+20\n",
             "X",
             false,
             {{"vers", "beta"}, {"vers_rev", -1}, {"extra_ctx", "ctx\nFrame+10\nFrame+20\n"}, {"exe", "X"}},
             true},
            {"call stack only",
             "10.2.3.4567",
             "",
             "Frame+10\n",
             "/Applications/X.app/Contents/MacOS/X",
             false,
             {{"extra_ctx", "Frame+10\n"}, {"exe", "X"}},
             false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logger->clear();
        // The logger is cleared for each row but the telemetry is not, so one new event is
        // measured against the earlier count.
        const size_t before = telemetry->events().size();
        CrashReporterData data;
        data.appVersion = c.appVersion;
        data.diagnosticContext = c.diagnosticContext;
        data.callstackSummary = c.callstack;
        data.crashingAppPath = c.appPath;
        data.shuttingDown = c.shuttingDown;
        // Sent with a prefix: D8D1 arrives as ec-D8D1.
        data.categoryIdString = "D8D1";
        sendCrashTelemetry(data);
        const auto events = telemetry->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().getTaxonomy(), "erro.crit.cras");
        const nlohmann::json params = events.back().getParams();
        // The loop below looks only at the keys a row names, so the total is what catches an extra
        // parameter.
        EXPECT_EQ(params.size(), 6u) << params.dump();
        EXPECT_EQ(params.value("code", ""), "ec-D8D1");
        // at() throws on a missing key, which gtest reports as a failure of the test.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(params.at(key), value) << key;
        // Checked separately because the JSON library treats 4567 and 4567.0 as equal.
        EXPECT_TRUE(params.at("vers_rev").is_number_integer());
        // Rows with a readable version expect a count of 0, so a needless warning fails as well.
        EXPECT_EQ(warnings("Failed to parse provided version[" + c.appVersion + "] from crashing app"),
                  c.warned ? 1u : 0u);
    }
}

TEST_F(CrashTelemetry, WithoutATelemetrySenderNothingIsSent) {
    // The fixture's telemetry pointer dangles from here until it is set again below.
    Singleton<vel::foundation::ITelemetry>::destroy();
    CrashReporterData data;
    data.appVersion = "1.2.3.4";
    sendCrashTelemetry(data);  // no crash, nothing to send to
    // A new recorder that stays empty shows that the event was not kept back for a later sender.
    // It also gives TearDown its object to destroy.
    telemetry = &Singleton<vel::foundation::ITelemetry>::createDerived<RecordingTelemetry>();
    EXPECT_TRUE(telemetry->events().empty());
}

TEST_F(CrashTelemetry, TheRecordIsLoggedInOneInfoLine) {
    CrashReporterData data;
    data.crashingAppPath = "/opt/q/QuarnBackgroundService";
    data.crashReportPath = "/logs/QuarnBackgroundService.txt";
    data.configFilePath = "configFilePath_unknown";
    data.bootStrapLogFilePath = "bootStrapLogFilePath_unknown";
    data.crashingAppLogFilePath = "QuarnBackgroundService.log";
    // This path, the call stack and the shutting-down flag are filled in but have no line in the
    // expected message, so the full comparison proves that they are left out.
    data.crashingAppVerboseLogFilePath = "QuarnBackgroundServiceVerbose.log";
    data.sku = "quarn.vaxo.korvo.OSX_on_x64";
    data.buildSignature = "10.2.3-4567-abcdef0";
    data.categoryIdString = "3F-1a2b";
    data.callstackSummary = "not logged\n";
    data.diagnosticContext = "fatal log";
    // The mode is logged as a word: 1 gives "Production", and the 7 set for the second call gives
    // "Unknown".
    data.mirelockMode = 1;
    data.appVersion = "10.2.3-4567-abcdef0";
    data.shuttingDown = true;
    logCrashReporterData(data);
    data.mirelockMode = 7;
    logCrashReporterData(data);

    const auto lines = logger->lines();
    // Two calls make two entries: the whole record is one message with line breaks inside it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, vel::LogSeverity::INFO);
    // The full signature is compared, so renaming the function, its namespace or its parameter
    // type changes this text.
    EXPECT_EQ(lines[0].function,
              "void vel::apps::logCrashReporterData(const vel::services::exception::CrashReporterData &)");
    // Compared character by character, including the padding that lines up the values. There is no
    // line break after the last field.
    EXPECT_EQ(lines[0].message,
              "CrashReporterData has the following fields:\n"
              "crashingAppPath:        \"/opt/q/QuarnBackgroundService\"\n"
              "crashReportPath:        \"/logs/QuarnBackgroundService.txt\"\n"
              "configFilePath:         \"configFilePath_unknown\"\n"
              "bootStrapLogFilePath:   \"bootStrapLogFilePath_unknown\"\n"
              "crashingAppLogFilePath: \"QuarnBackgroundService.log\"\n"
              "sku:                    \"quarn.vaxo.korvo.OSX_on_x64\"\n"
              "buildSignature:         \"10.2.3-4567-abcdef0\"\n"
              "categoryIdString:       \"3F-1a2b\"\n"
              "mirelockMode:           \"Production\"\n"
              "appVersion:             \"10.2.3-4567-abcdef0\"\n"
              "diagnosticContext:      \"fatal log\"");
    // The line break in the searched text also pins the end of the field. The rest of the second
    // entry is not compared.
    EXPECT_NE(lines[1].message.find("mirelockMode:           \"Unknown\"\n"), std::string::npos);
}

}  // namespace
}  // namespace vel::apps::test
