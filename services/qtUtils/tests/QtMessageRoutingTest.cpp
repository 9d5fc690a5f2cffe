/*
 * Drives the Qt message handler, the text conversion and the environment deny list through their
 * public calls and checks what comes out. The message tests push messages in, then read three
 * sinks: the recorded log lines, the recorded assertion reports and sForwarded, which stands for
 * the handler that was active before. The deny-list tests alter the real process environment and
 * the configuration singleton, so their fixture saves and restores the environment and creates and
 * destroys the singleton around each test.
 */
#include <vel/config/ConfigSystem.h>
#include <vel/foundation/platform/Environment.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/qtUtils/QtMessageRouting.h>
#include <vel/services/qtUtils/QtText.h>

#include <quarn/test/TestKit.h>

#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vel::services::qtUtils;
using vel::LogSeverity;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

struct Forwarded {
    QtMsgType type;
    std::string message;
};
// Global because a Qt message handler is a plain function pointer and has nowhere to carry a
// fixture pointer. The fixture's constructor clears it, so no test sees another's messages.
std::vector<Forwarded> sForwarded;

void recordForwarded(QtMsgType type, const QMessageLogContext&, const QString& message) {
    sForwarded.push_back({type, toStdString(message)});
}

// The recording handler is what handleQtMessage replaces and forwards to.
class QtMessages : public ::testing::Test {
protected:
    // recordForwarded has to be in place before a test calls installQtMessageHandler, since only
    // the handler active at that moment can be the one forwarded to.
    QtMessages() {
        sForwarded.clear();
        qInstallMessageHandler(&recordForwarded);
    }
    // The destructor body runs before services and asserts are destroyed, so the handler is gone
    // before the recorders it reports to.
    ~QtMessages() override { uninstallQtMessageHandler(); }

    RecordingServices services;
    AssertRecorder asserts;
};

// Walks a table of messages through the handler with echo on. The type decides the usual severity,
// but a warning from a qrc: file, from category "js" or with the known registration text drops to
// VERBOSE, and a "TypeError" or "ReferenceError" text is fatal even as debug or info. The match
// minds case: "typeerror" stays a plain warning.
TEST_F(QtMessages, RoutingRules) {
    installQtMessageHandler(true);
    struct Case {
        QtMsgType type;
        const char* category;
        const char* file;
        const char* message;
        std::optional<LogSeverity> logged;  // empty: the fatal assertion instead
        // Follows the outcome, not the input: a demoted warning is passed on as debug, a script
        // error as fatal.
        QtMsgType forwarded;
    } cases[] = {
            {QtWarningMsg, "default", "qrc:/qml/Main.qml", "binding loop", LogSeverity::VERBOSE, QtDebugMsg},
            {QtWarningMsg, "js", "main.cpp", "from script", LogSeverity::VERBOSE, QtDebugMsg},
            {QtWarningMsg, "default", "main.cpp",
             "Registered new object after initialization, existing clients won't be notified!", LogSeverity::VERBOSE,
             QtDebugMsg},
            {QtDebugMsg, "default", "qrc:/a.qml", "TypeError: x is undefined", std::nullopt, QtFatalMsg},
            {QtInfoMsg, "default", "a.cpp", "ReferenceError: y", std::nullopt, QtFatalMsg},
            {QtWarningMsg, "default", "a.cpp", "typeerror: lower case is no error", LogSeverity::WARN, QtWarningMsg},
            {QtCriticalMsg, "default", "a.cpp", "critical", LogSeverity::ERROR, QtCriticalMsg},
            {QtFatalMsg, "default", "a.cpp", "fatal", std::nullopt, QtFatalMsg},
            {QtInfoMsg, "default", "a.cpp", "info", LogSeverity::INFO, QtInfoMsg},
            {QtDebugMsg, "default", "a.cpp", "debug", LogSeverity::VERBOSE, QtDebugMsg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // All three sinks are emptied for each row, because the size checks below expect exactly
        // one entry from this row alone.
        services.logger.clear();
        asserts.clear();
        sForwarded.clear();
        // QMessageLogContext keeps the bare pointers it is given; the table's string literals
        // outlive it.
        QMessageLogContext context(c.file, 12, "caller()", c.category);
        handleQtMessage(c.type, context, QString::fromUtf8(c.message));
        const auto lines = services.logger.lines();
        const auto reports = asserts.reports();
        if (c.logged) {
            // ASSERT rather than EXPECT: it leaves the test before lines[0] is read from an empty
            // list.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].severity, *c.logged);
            EXPECT_EQ(lines[0].function, "caller()");
            EXPECT_TRUE(reports.empty());
        } else {
            EXPECT_TRUE(lines.empty());
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Fatal);
            EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
            EXPECT_EQ(reports[0].function, "handleQtMessage");
        }
        // The tag names the type Qt sent, not the severity logged. The first row is logged as
        // VERBOSE, yet its text is "[Qt] [WARNING] [default] file[qrc:/qml/Main.qml] binding
        // loop".
        const std::string line = std::string("[Qt] [") +
                                 (c.type == QtDebugMsg      ? "DEBUG"
                                  : c.type == QtWarningMsg  ? "WARNING"
                                  : c.type == QtCriticalMsg ? "CRITICAL"
                                  : c.type == QtFatalMsg    ? "FATAL"
                                                            : "INFO") +
                                 "] [" + c.category + "] file[" + c.file + "] " + c.message;
        EXPECT_EQ(c.logged ? lines[0].message : reports[0].message, line);
        ASSERT_EQ(sForwarded.size(), 1u);
        EXPECT_EQ(sForwarded[0].type, c.forwarded);
        EXPECT_EQ(sForwarded[0].message, c.message);
    }
}

// The log line keeps 255 of the 300 category bytes and 2048 of the 5000 message bytes, while the
// previous handler receives all 5000. A null file or function shows as "?".
TEST_F(QtMessages, LongTextsAreCutInTheLogAndForwardedWhole) {
    installQtMessageHandler(true);
    const std::string text(5000, 'x');
    const std::string category(300, 'c');
    // The context points into category, so that string must live until the handler returns.
    QMessageLogContext context(nullptr, 0, nullptr, category.c_str());
    handleQtMessage(QtInfoMsg, context, QString::fromStdString(text));
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[Qt] [INFO] [" + category.substr(0, 255) + "] file[?] " + text.substr(0, 2048));
    EXPECT_EQ(lines[0].function, "?");
    ASSERT_EQ(sForwarded.size(), 1u);
    EXPECT_EQ(sForwarded[0].message, text);
}

// Here the messages come through Qt's own logger instead of a direct call, which shows that the
// handler is really installed. Three calls give two log lines and one assertion: the TypeError
// goes to the assertion instead of the log.
TEST_F(QtMessages, QtsOwnCallsReachTheLogAndWithoutEchoNothingIsForwarded) {
    installQtMessageHandler(false);
    QMessageLogger("qrc:/Main.qml", 3, "onClicked").warning("from qml");
    QMessageLogger("main.cpp", 4, "run").warning("plain warning");
    QMessageLogger("main.cpp", 5, "run").debug("TypeError: still asserts");
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, LogSeverity::VERBOSE);
    EXPECT_EQ(lines[1].severity, LogSeverity::WARN);
    EXPECT_EQ(asserts.reports().size(), 1u);
    EXPECT_TRUE(sForwarded.empty());
    // The fixture's destructor uninstalls once more, so a second uninstall without an install
    // between has to be accepted.
    uninstallQtMessageHandler();
    // Puts the recorder back in front, so the next warning must land in sForwarded, empty until
    // now, and not in the log.
    qInstallMessageHandler(&recordForwarded);
    services.logger.clear();
    QMessageLogger("main.cpp", 6, "run").warning("after uninstall");
    EXPECT_TRUE(services.logger.lines().empty());
    EXPECT_EQ(sForwarded.size(), 1u);
}

// The sample mixes two-, three- and four-byte sequences; the last kind takes a surrogate pair in
// QString's UTF-16 and must come back as the same four bytes. A null QString gives "".
TEST(QtText, ToStdStringIsTheUtf8Bytes) {
    EXPECT_EQ(toStdString(QString::fromUtf8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae")),
              "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xae");
    EXPECT_EQ(toStdString(QString()), "");
    EXPECT_FALSE(isObjectDumpEnabled());
    setObjectDumpEnabled(true);
    EXPECT_TRUE(isObjectDumpEnabled());
    // The switch outlives the test, so it is put back to the false it started with.
    setObjectDumpEnabled(false);
}

// The configuration and the process environment of one test, restored afterwards.
class DenyList : public ::testing::Test {
protected:
    DenyList() : config(vel::foundation::utils::Singleton<vel::config::ConfigSystem>::create()) {
        // Runs before the test body changes anything, so mSaved holds the environment as the
        // process had it.
        vel::foundation::parseCurrentEnvironment(mSaved);
    }
    ~DenyList() override {
        ::clearenv();
        // Clearing first removes variables the test added; this loop then brings back those it
        // deleted or changed.
        for (const auto& [name, value] : mSaved) ::setenv(name.c_str(), value.c_str(), 1);
        vel::foundation::utils::Singleton<vel::config::ConfigSystem>::destroy();
    }

    // Refers to the singleton itself and is valid until the destructor destroys it.
    vel::config::ConfigSystem& config;

private:
    vel::foundation::EnvironmentMap mSaved;
};

TEST_F(DenyList, PrefixItemsIgnoreCaseAndPlainNamesMatchExactly) {
    for (const char* name : {"QT_QPA_PLATFORM", "qt_x", "Qt_Scale", "FOO", "foo", "FOOBAR", "KEEP"})
        ::setenv(name, "1", 1);
    // Split at the commas this gives " QT_* ", a tab with "FOO", a blank and an empty item. With
    // the blanks trimmed, "QT_*" takes all three spellings of the prefix, "FOO" takes neither
    // "foo" nor "FOOBAR", and the empty items take nothing, so KEEP stays.
    config.set<std::string>("qt.envVarDenyList", " QT_* ,\tFOO, ,", vel::config::ConfigScope::App);
    applyEnvVarDenyList();
    for (const char* gone : {"QT_QPA_PLATFORM", "qt_x", "Qt_Scale", "FOO"})
        EXPECT_EQ(std::getenv(gone), nullptr) << gone;
    for (const char* kept : {"foo", "FOOBAR", "KEEP"}) EXPECT_NE(std::getenv(kept), nullptr) << kept;
}

TEST_F(DenyList, AnAbsentListRemovesNothingAndAStarRemovesEverything) {
    ::setenv("KEEP", "1", 1);
    applyEnvVarDenyList();
    EXPECT_NE(std::getenv("KEEP"), nullptr);
    // A lone star is a prefix of no characters, which every name begins with.
    config.set<std::string>("qt.envVarDenyList", "*", vel::config::ConfigScope::App);
    applyEnvVarDenyList();
    // The child prints the environment it inherited, so empty output proves that no variable at
    // all is left. The path is absolute because PATH has been removed too.
    const auto child = Quarn::Test::RunCommand({"/usr/bin/env"});
    ASSERT_TRUE(child.ok()) << child.err;
    EXPECT_EQ(child.out, "");
}

}  // namespace
