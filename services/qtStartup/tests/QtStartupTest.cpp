#include <vel/qtStartup/VelApplication.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// What one run of the probe printed: every "name=value" line, and its stderr without the lines
// QT_DEBUG_PLUGIN makes Qt write.
struct Probe {
    int status = -1;
    std::multimap<std::string, std::string> values;
    std::string err;
    std::string out;

    std::string operator[](const std::string& name) const {
        const auto found = values.find(name);
        return found == values.end() ? "(missing)" : found->second;
    }
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> found;
        for (auto [it, end] = values.equal_range(name); it != end; ++it) found.push_back(it->second);
        return found;
    }
    std::string what() const { return "status " + std::to_string(status) + "\n" + out + err; }
};

bool isPluginDiagnostic(const std::string& line) {
    for (const char* start :
         {"QFactoryLoader", "Found metadata", "Got keys", "loaded library", "Cannot load library", "QLibraryPrivate",
          "checking directory", "looking at", "  ", "\"", "{", "}", "not a plugin", "In ", "Plugin uses"}) {
        if (line.rfind(start, 0) == 0) return true;
    }
    return line.empty();
}

class QtStartup : public ::testing::Test {
protected:
    // The probe on the offscreen platform, in a machine root of its own, with a command-line
    // option Qt must never see.
    Probe run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        std::vector<std::string> command{"env",
                                         "-u",
                                         "QT_LOGGING_RULES",
                                         "QT_QPA_PLATFORM=offscreen",
                                         "QUARN_MACHINE_ROOT=" + root.path(),
                                         "XDG_RUNTIME_DIR=" + runtime.path()};
        command.insert(command.end(), environment.begin(), environment.end());
        command.push_back(QTINIT_PROBE);
        command.insert(command.end(), args.begin(), args.end());
        command.push_back("-x");
        const Quarn::Test::CommandResult result = Quarn::Test::RunCommand(command);
        Probe probe;
        probe.status = result.status;
        probe.out = result.out;
        for (const std::string& line : Quarn::Test::Lines(result.out)) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) probe.values.emplace(line.substr(0, equals), line.substr(equals + 1));
        }
        for (const std::string& line : Quarn::Test::Lines(result.err)) {
            if (!isPluginDiagnostic(line)) probe.err += line + "\n";
        }
        return probe;
    }

    static std::string probeFolder() {
        const std::string probe = QTINIT_PROBE;
        return probe.substr(0, probe.rfind('/'));
    }

    void SetUp() override { ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0); }

    Quarn::Test::TempDir root{"qtstartup"};
    Quarn::Test::TempDir runtime{"qtstartup-runtime"};
};

TEST_F(QtStartup, TheEnvironmentIsSetBeforeTheApplicationExists) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char* rules;
    } cases[] = {
            {"release, debugging asked", {"--set", "qt.qmlDebugEnabled=true"}, {}, "qml=false"},
            {"release, inherited rules", {}, {"QT_LOGGING_RULES=foo"}, "qml=false"},
            {"developer, key absent", {"--dev"}, {"QT_LOGGING_RULES=foo"}, "foo"},
            {"developer, key absent, nothing inherited", {"--dev"}, {}, "(unset)"},
            {"developer, key false",
             {"--dev", "--set", "qt.qmlDebugEnabled=false"},
             {"QT_LOGGING_RULES=foo"},
             "qml=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe probe = run(c.args, c.environment);
        ASSERT_EQ(probe.status, 0) << probe.what();
        EXPECT_EQ(probe["env.QT_LOGGING_RULES"], c.rules);
        EXPECT_EQ(probe["env.QT_DEBUG_PLUGIN"], "1");
        EXPECT_EQ(probe["env.QT_PLUGIN_PATH"], probeFolder());
        EXPECT_EQ(probe["env.QTOUTERBUNDLE_PATH"], probeFolder());
        EXPECT_EQ(probe["app.held"], "1");
        EXPECT_EQ(probe["app.class"], "QApplication") << "no meta-object of its own";
        EXPECT_EQ(probe["app.pluginPathRead"], "1");
        EXPECT_EQ(probe["app.arguments"], "0") << "the probe got -x";
        EXPECT_EQ(probe["app.highDpi"], "1");
        EXPECT_EQ(probe["format"], "16/8/1/triple/8");
        EXPECT_EQ(probe["shutdown.held"], "0");
        EXPECT_EQ(probe["shutdown.application"], "gone");
        EXPECT_TRUE(probe.all("assert").empty()) << probe.what();
    }
}

TEST_F(QtStartup, NameAndVersionComeFromTheSettingsOrTheExecutable) {
    const Probe named = run({"--set", "app.applicationName=Quarn Launcher", "--set", "app.applicationVersion=1.2.3"});
    ASSERT_EQ(named.status, 0) << named.what();
    EXPECT_EQ(named["app.name"], "Quarn Launcher");
    EXPECT_EQ(named["app.version"], "1.2.3");

    const Probe unnamed = run({"--set", "app.applicationName="});
    ASSERT_EQ(unnamed.status, 0) << unnamed.what();
    EXPECT_EQ(unnamed["app.name"], "qtinit_probe");
    EXPECT_EQ(unnamed["app.version"], "");
}

TEST_F(QtStartup, TheProxyFileLivesWhileQtRuns) {
    const Probe probe = run({"--dev-folder", "--set", "app.environment=dev", "--set",
                             "app.httpProxy=http://127.0.0.1:3128", "--set", "app.proxyAllowedHosts=example.com"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    const std::string path = probe["pac.path"];
    EXPECT_EQ(path, root.path() + "/var/lib/shared/QuarnDesktopDev/proxy_qtinit_probe.pac");
    EXPECT_EQ(probe["pac.exists"], "1") << probe.what();
    EXPECT_TRUE(probe.all("log.ERROR").empty()) << probe.what();
    EXPECT_EQ(Quarn::Test::RunShell("test ! -e '" + path + "'").status, 0) << "removed at shut-down";
}

TEST_F(QtStartup, WithoutAProxyInForceNoFileIsWritten) {
    const Probe probe = run(
            {"--dev-folder", "--set", "app.environment=production", "--set", "app.httpProxy=http://127.0.0.1:3128"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    EXPECT_EQ(probe["pac.exists"], "0");
    EXPECT_TRUE(probe.all("log.ERROR").empty()) << probe.what();
}

TEST_F(QtStartup, AProxyFileThatCannotBeWrittenIsLoggedAndStartUpGoesOn) {
    // The shared folder's parent is a regular file: neither the developer folder nor the file
    // can be made.
    Quarn::Test::WriteFile(root / "var", "a file");
    const Probe probe =
            run({"--dev-folder", "--set", "app.environment=dev", "--set", "app.httpProxy=http://127.0.0.1:3128"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    const std::vector<std::string> errors = probe.all("log.ERROR");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Unable to create PAC file: " + probe["pac.path"] + "."), 1)
            << probe.what();
    EXPECT_EQ(probe["pac.exists"], "0");
    EXPECT_EQ(probe["app.held"], "1");
    EXPECT_EQ(probe["shutdown.held"], "0");
}

TEST_F(QtStartup, AccessibilityIsReportedOnceOnItsFirstActivation) {
    const Probe probe = run({"--case", "a11y"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    EXPECT_EQ(probe["telemetry.count"], "1");
    EXPECT_EQ(probe.all("telemetry.event"), std::vector<std::string>{"ui.a11y.strt {}"});

    // The first activation counts even without a sender: a later one sends nothing.
    const Probe late = run({"--case", "a11y-late-sender"});
    ASSERT_EQ(late.status, 0) << late.what();
    EXPECT_EQ(late["a11y.reported"], "1");
    EXPECT_EQ(late["telemetry.count"], "0");
}

TEST_F(QtStartup, DragEnterAndDropNeverReachAWindow) {
    const Probe probe = run({"--case", "drop"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    EXPECT_EQ(probe["drop.window"], "DragMove DragLeave ");
    EXPECT_EQ(probe["drop.widget"], "");
}

TEST_F(QtStartup, ASecondApplicationIsRefusedAndTheFirstStays) {
    const Probe probe = run({"--case", "twice"});
    ASSERT_EQ(probe.status, 0) << probe.what();
    EXPECT_EQ(probe["twice.second"], "null");
    EXPECT_EQ(probe["twice.kept"], "1");
    EXPECT_EQ(probe.all("assert"), std::vector<std::string>{"Fatal mInstance == nullptr createDerived "});
    EXPECT_EQ(probe["shutdown.application"], "gone");
}

// The filter on its own: it answers for the two event types only.
TEST(DisableDropEventFilter, ConsumesDragEnterAndDropOnly) {
    Quarn::Test::GuiApplication();
    vel::DisableDropEventFilter filter;
    QObject target;
    QMimeData data;
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragMoveEvent move(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragLeaveEvent leave;
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QEvent show(QEvent::Show);
    EXPECT_TRUE(filter.eventFilter(&target, &enter));
    EXPECT_TRUE(filter.eventFilter(&target, &drop));
    EXPECT_FALSE(filter.eventFilter(&target, &move));
    EXPECT_FALSE(filter.eventFilter(&target, &leave));
    EXPECT_FALSE(filter.eventFilter(&target, &show));
}

}  // namespace
