// The main flow's branches with a window that stands in for the window service's: no hand-over
// file, one that cannot be read (deleted only where the hand-over rules allow), no window or an
// invalid one, a failed upload that keeps the hand-over file with its cached entry, a restart
// asked twice; and the dialog's interface object and window configuration.
#include "MainFlowTestKit.h"

#include <vel/apps/crashReporter/FlowViewDelegate.h>
#include <vel/foundation/assert/Assert.h>
#include <vel/services/windowing/WindowConfiguration.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QVariant>

#include <string>
#include <vector>

namespace vel::apps::test {
namespace {

using vel::LogSeverity;
using vel::apps::FlowViewDelegate;

// Each test builds a MainFlow on stub seams, calls start, plays the user by emitting the dialog's
// signals where a dialog exists, then checks log lines, posted reports, the cache index and the
// hand-over file. FlowWorld holds what the tests share: the logger, the service's requests and the
// list of window names outlive a single flow, so loops clear them or compare with an earlier
// count. Each flow is followed by runUntilQuit, which returns 0 when the flow's queued quit ends
// the loop and 97 when the guard does. A quit left in the queue could end the next flow's loop too
// early.
class MainFlowBranches : public FlowWorld {};

TEST_F(MainFlowBranches, WithoutAPathNoWindowIsMadeAndTheCacheIsSentBeforeTheQuit) {
    // This goes offline just long enough for the report to land in the cache, then restores the
    // connection, so the flow below starts online with one entry waiting.
    const std::string cachedHandOver = cacheOfflineReport("crash of an earlier run\n");
    MainFlow flow("", stubSeams());
    flow.start();
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: No new crash report available, hiding UI."), 1u);
    EXPECT_EQ(count(LogSeverity::DEBUG, "CrashReporter: main flow start completed"), 1u);
    EXPECT_TRUE(windowNames.empty());
    EXPECT_EQ(crashEvents(), 0u);
    // Sent inside start, before the loop runs.
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 is a starts-with test: it yields 0 only when the context begins with
    // the crash text, and whatever follows that text is left open.
    EXPECT_EQ(contextOf(requests[0]).rfind("crash of an earlier run\n", 0), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    EXPECT_FALSE(exists(cachedHandOver));
    EXPECT_EQ(runUntilQuit(), 0);

    // Offline the cache is left alone.
    connectivity->available = false;
    // The helper expects exactly one index line afterwards, which holds because the first flow
    // emptied the cache.
    const std::string kept = cacheOfflineReport("crash of a later run\n");
    MainFlow offline("", stubSeams());
    offline.start();
    // The logger was not cleared between the two flows, so this count covers both of them
    // together. The same goes for the single request below, which is the one the first flow
    // posted.
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: proceeding to process cached reports"), 1u);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(indexLines().size(), 1u);
    EXPECT_TRUE(exists(kept));
    EXPECT_EQ(runUntilQuit(), 0);
}

// A garbage file under a hand-over file's name: removed in the Logs folder, kept elsewhere.
TEST_F(MainFlowBranches, AnUnreadableHandOverFileIsLoggedAndRemovedOnlyWhereTheRulesAllow) {
    for (const bool inLogs : {true, false}) {
        SCOPED_TRACE(inLogs ? "in the Logs folder" : "elsewhere");
        // Both passes expect each message exactly once, so the lines of the first must be gone
        // before the second.
        logger->clear();
        const std::string path = (inLogs ? userLogs : elsewhere) + "/tempQ7x9Zk";
        // The explicit length 11 is 4 escaped bytes plus the 7 letters of "garbage".
        Quarn::Test::WriteFile(path, std::string("\xff\xff\xff\x7fgarbage", 11));
        // Name, content and mode are the same in both passes, which leaves the folder as the one
        // difference that can decide whether the file is deleted.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        MainFlow flow(path, stubSeams());
        flow.start();
        EXPECT_EQ(count(LogSeverity::ERROR,
                        "CrashReporter flow: Failed to deserialize crash data from file: [" + path + "]"),
                  1u);
        EXPECT_EQ(count(LogSeverity::ERROR,
                        "CrashReporter flow: Crash telemetry event was not attempted to send "
                        "because of missing data."),
                  1u);
        EXPECT_EQ(exists(path), !inLogs);
        EXPECT_EQ(crashEvents(), 0u);
        EXPECT_TRUE(windowNames.empty());
        EXPECT_EQ(runUntilQuit(), 0);
    }
}

// A null window trips a fatal assertion, which the recorder notes so that the flow carries on; an
// invalid window trips none. From there both cases must log the same two errors, show one alert
// and quit.
TEST_F(MainFlowBranches, WithoutAValidWindowTheAlertIsShownAndTheFlowQuits) {
    const struct {
        const char* name;
        bool giveWindow;
        size_t fatalAsserts;
    } cases[] = {{"no window", false, 1}, {"a window that is not valid", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger->clear();
        asserts.clear();
        alerts = 0;
        CrashReporterData data = record();
        const std::string path = handOver(data, userLogs);
        // Telemetry events add up over both passes and are not cleared here, so the check below
        // looks for one more than before.
        const size_t eventsBefore = crashEvents();
        // With giveWindow false the stub returns null before it looks at the validity argument, so
        // the false there matters to the second case alone.
        MainFlow flow(path, stubSeams(c.giveWindow, false));
        flow.start();
        // The stub records the name before it decides whether to hand out a window, so a refused
        // request is listed as well.
        EXPECT_EQ(windowNames, std::vector<std::string>{"CrashReporter"});
        windowNames.clear();
        const auto reported = asserts.reports();
        // This has to be an ASSERT: the block below reads reported[0], which exists only if the
        // count matched.
        ASSERT_EQ(reported.size(), c.fatalAsserts);
        if (c.fatalAsserts != 0) {
            EXPECT_EQ(reported[0].level, vel::foundation::AssertLevel::Fatal);
            EXPECT_EQ(reported[0].condition, "mWindow");
            EXPECT_EQ(reported[0].function, "initWindow");
        }
        EXPECT_EQ(count(LogSeverity::ERROR, "CrashReporter main flow: unable to create window"), 1u);
        EXPECT_EQ(count(LogSeverity::ERROR, "CrashReporter flow: window failed to initialize"), 1u);
        EXPECT_EQ(alerts, 1);
        EXPECT_EQ(crashEvents(), eventsBefore + 1);
        // No one could answer: the consent the dialog starts with (off, the machine setting unset).
        EXPECT_FALSE(exists(path));
        EXPECT_TRUE(reports().empty());
        EXPECT_EQ(runUntilQuit(), 0);
    }
}

// Without a window the report follows the consent the dialog would have started with: sent (or
// cached) on, dropped off; the hand-over file is never left behind.
TEST_F(MainFlowBranches, WithoutADisplayTheStoredConsentDecidesTheReport) {
    const struct {
        const char* europeanUnion;  // null: unset
        bool online;
        size_t posts;
        size_t cached;
        bool handOverKept;
    } cases[] = {
            {"false", true, 1, 0, false},
            {"false", false, 0, 1, true},
            {"true", true, 0, 0, false},
            {nullptr, true, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.europeanUnion != nullptr ? c.europeanUnion : "unset") +
                     (c.online ? ", online" : ", offline"));
        // SetUp does this once per test; repeating it for each row gives every flow the same
        // starting point as the first.
        vel::apps::detail::resetOncePerProcessSteps();
        // The offline row leaves one entry in the cache. Without this, the row after it would
        // start with that entry and its expected count of 0 could fail.
        std::filesystem::remove_all(cache);
        const size_t before = reports().size();
        // Settings last from row to row. The removal is what makes the last row truly unset, since
        // the row before it stored "true".
        config->removeScopeKeysWithPrefix(vel::config::ConfigScope::Machine, "machine.belongsToEuropeanUnion");
        if (c.europeanUnion != nullptr)
            config->set("machine.belongsToEuropeanUnion", c.europeanUnion, vel::config::ConfigScope::Machine);
        connectivity->available = c.online;
        CrashReporterData data = record("crash with no one to ask\n");
        const std::string path = handOver(data, userLogs);
        writeLogs(data, path);
        MainFlowSeams seams = stubSeams();
        // The seams could still supply a valid window. The empty windowNames below shows that the
        // flow does not even ask for one.
        seams.windowsVisible = false;
        MainFlow flow(path, std::move(seams));
        flow.start();
        EXPECT_TRUE(windowNames.empty());
        EXPECT_EQ(reports().size() - before, c.posts);
        EXPECT_EQ(indexLines().size(), c.cached);
        // The file stays just in the row that caches its report, because the cache's index line
        // refers to it by path.
        EXPECT_EQ(exists(path), c.handOverKept);
        EXPECT_EQ(runUntilQuit(), 0);
        // Clears away the file the offline row keeps; for the other rows it is already gone, and
        // removing a missing file is not an error.
        std::filesystem::remove(path);
    }
}

TEST_F(MainFlowBranches, AFailedUploadKeepsTheHandOverFileWithItsCachedEntry) {
    ASSERT_TRUE(service.SetAnswer(Quarn::Test::CrashService::Answer::kServerError));
    CrashReporterData data = record("crash the service refuses\n");
    const std::string path = handOver(data, userLogs);
    writeLogs(data, path);
    MainFlow flow(path, stubSeams());
    flow.start();
    ASSERT_NE(stubWindow, nullptr);
    EXPECT_EQ(stubWindow->shows, 1);
    FlowInterface& dialog = flow.impl();
    std::vector<QString> stages;
    QObject::connect(&dialog, &FlowInterface::stageChanged, [&] { stages.push_back(dialog.stage()); });
    // Consent must be set before the click, because the exit handler acts on the choice as it
    // stands when the signal is emitted.
    dialog.setSendCrashReport(true);
    // The event loop has not run yet when the checks below are made, so closing the window, all
    // upload attempts and the caching must be finished by the time emit returns.
    emit dialog.exitClicked();
    EXPECT_EQ(stubWindow->closes, 1);
    EXPECT_EQ(stages, std::vector<QString>{QStringLiteral("showProgressView")});
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: User's selection on sending crash report: [YES]"), 1u);
    // Three attempts; the cache this run then sends leaves the report it just failed alone.
    EXPECT_EQ(reports().size(), 3u);
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: proceeding to process cached reports"), 1u);
    EXPECT_TRUE(exists(path));
    const auto index = indexLines();
    ASSERT_EQ(index.size(), 1u);
    // The cached entry must name this same file, which is why the file has to survive the failed
    // upload.
    EXPECT_EQ(parseCacheIndexLine(index[0]).tempFile, path);
    EXPECT_EQ(runUntilQuit(), 0);
}

// Each handler runs inside the signal; the second restart and upload do nothing.
TEST_F(MainFlowBranches, ARestartAskedTwiceStartsTheLaunchHelperOnceBeforeTheOneUpload) {
    CrashReporterData data = record("crash before a restart\n");
    const std::string path = handOver(data, userLogs);
    writeLogs(data, path);
    MainFlow flow(path, stubSeams());
    flow.start();
    ASSERT_NE(stubWindow, nullptr);
    FlowInterface& dialog = flow.impl();
    dialog.setSendCrashReport(true);
    emit dialog.restartAppClicked();
    // Each click must queue a quit of its own. If the second one did not, the later call would
    // wait for the two-minute guard and return 97.
    EXPECT_EQ(runUntilQuit(), 0);
    emit dialog.restartAppClicked();
    EXPECT_EQ(runUntilQuit(), 0);

    // launchHelperRuns waits until a run is recorded and no stub process is left, so a second
    // start would show up as a second element. The text is the JSON form of the argument list,
    // here a single argument.
    EXPECT_EQ(launchHelperRuns(), std::vector<std::string>{R"(["-restartBgs"])"});
    // Both clicks reach the handlers and are logged, hence 2, while the launch above and the
    // request below happen once.
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: restartApp() called."), 2u);
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: upload report"), 2u);
    // positionOf finds the first matching line, so this compares the first restart with the first
    // upload. The counts above show both lines exist, which rules out npos.
    EXPECT_LT(positionOf("CrashReporter flow: restartApp() called."), positionOf("CrashReporter flow: upload report"));
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(contextOf(requests[0]).rfind("crash before a restart\n", 0), 0u);
    EXPECT_FALSE(exists(path));
}

// These tests need a Qt application but no configuration, cache or crash service, so they do not
// build on the reporter's world.
class FlowInterfaceMeta : public Quarn::Test::QtGuiTest {};

TEST_F(FlowInterfaceMeta, TwoPropertiesAndFourSignalsInOrderAndSettersSignalOnlyChanges) {
    const QMetaObject& meta = FlowInterface::staticMetaObject;
    EXPECT_STREQ(meta.className(), "vel::apps::FlowInterface");
    // The offset is the number of inherited properties, such as QObject's objectName; subtracting
    // it leaves those FlowInterface declares itself.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 2);
    const QMetaProperty stage = meta.property(meta.propertyOffset());
    const QMetaProperty send = meta.property(meta.propertyOffset() + 1);
    EXPECT_STREQ(stage.name(), "stage");
    EXPECT_STREQ(stage.typeName(), "QString");
    EXPECT_STREQ(send.name(), "sendCrashReport");
    EXPECT_STREQ(send.typeName(), "bool");
    for (const QMetaProperty& property : {stage, send}) {
        EXPECT_TRUE(property.isReadable());
        EXPECT_TRUE(property.isWritable());
        EXPECT_TRUE(property.hasNotifySignal());
    }
    std::vector<std::string> signatures;
    // Starting at methodOffset skips QObject's own signals, which would otherwise appear in the
    // list.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            signatures.push_back(meta.method(i).methodSignature().toStdString());
    }
    EXPECT_EQ(signatures, (std::vector<std::string>{"stageChanged()", "sendCrashReportChanged()", "exitClicked()",
                                                    "restartAppClicked()"}));
    EXPECT_EQ(stage.notifySignal().methodSignature(), "stageChanged()");
    EXPECT_EQ(send.notifySignal().methodSignature(), "sendCrashReportChanged()");

    FlowInterface flow;
    EXPECT_NE(flow.qt_metacast("vel::apps::FlowInterface"), nullptr);
    int stageSignals = 0;
    int sendSignals = 0;
    QObject::connect(&flow, &FlowInterface::stageChanged, [&] { ++stageSignals; });
    QObject::connect(&flow, &FlowInterface::sendCrashReportChanged, [&] { ++sendSignals; });
    // These are the values a new object starts with, so no signal may follow. The two lines
    // therefore pin the defaults too: an empty stage and an unticked box.
    flow.setStage(QString());
    flow.setSendCrashReport(false);
    EXPECT_EQ(stageSignals + sendSignals, 0);
    flow.setStage(QStringLiteral("showProgressView"));
    flow.setStage(QStringLiteral("showProgressView"));
    // This sets the property by name through the meta-object. setProperty reports that the write
    // was accepted, not that the value changed, so the repeat returns true as well while the
    // signal count stays at 1.
    EXPECT_TRUE(flow.setProperty("sendCrashReport", true));
    EXPECT_TRUE(flow.setProperty("sendCrashReport", true));
    EXPECT_EQ(stageSignals, 1);
    EXPECT_EQ(sendSignals, 1);
    EXPECT_EQ(flow.property("stage").toString(), QStringLiteral("showProgressView"));
    EXPECT_TRUE(flow.property("sendCrashReport").toBool());
}

class FlowViewDelegateConfig : public CrashReporterWorld {};

TEST_F(FlowViewDelegateConfig, AFixedFramelessDialogOverItsQmlFile) {
    // Declared before the delegate, which is given its address, so it is destroyed after it.
    FlowInterface flow;
    FlowViewDelegate delegate(QStringLiteral("first"), &flow);
    const auto& config = delegate.configuration();
    EXPECT_EQ(config.x, 0);
    EXPECT_EQ(config.y, 0);
    // Minimum, maximum and actual size are equal in each direction, which is what keeps the dialog
    // from being resized.
    for (const int width : {config.minimumWidth, config.maximumWidth, config.width}) EXPECT_EQ(width, 594);
    for (const int height : {config.minimumHeight, config.maximumHeight, config.height}) EXPECT_EQ(height, 430);
    EXPECT_EQ(config.windowFlags, 0x40000801);
    EXPECT_EQ(config.source, "qrc:/qml/CrashReporterDialog.qml");
    EXPECT_EQ(config.titleId, "ERROR_DIALOG_CRASH_TITLE");
    EXPECT_EQ(config.factor, 1.0f);
    EXPECT_EQ(config.viewFlags, 60);
    // The delegate must expose the very object it was given, not another one, so that clicks in
    // the dialog arrive at the flow's handlers.
    EXPECT_EQ(delegate.getContextObjects().value(QStringLiteral("FlowInterface")), &flow);
    EXPECT_EQ(delegate.getContextObjects().size(), 1);
    // The delegate's first constructor argument ends up as the stage of the interface object.
    EXPECT_EQ(flow.stage(), QStringLiteral("first"));
}

// Checked only where the machine says it is outside the European Union.
TEST_F(FlowViewDelegateConfig, TheSendDataBoxFollowsTheEuropeanUnionSetting) {
    // The unset row has to come first: the loop stores values but does not remove them, so after
    // another row the setting would still be there.
    const struct {
        const char* value;  // null: unset
        bool checked;
        const char* line;
    } cases[] = {
            {nullptr, false, "Belongs to European Union ? yes => clear 'send data' checkbox"},
            {"true", false, "Belongs to European Union ? yes => clear 'send data' checkbox"},
            {"false", true, "Belongs to European Union ? no => check 'send data' checkbox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        logger->clear();
        if (c.value != nullptr)
            config->set("machine.belongsToEuropeanUnion", c.value, vel::config::ConfigScope::Machine);
        FlowInterface flow;
        // The box starts at the opposite of the expected value, so a match proves that the
        // delegate wrote it. For "false" it starts unticked and must end ticked.
        flow.setSendCrashReport(!c.checked);
        FlowViewDelegate delegate(QString(), &flow);
        delegate.configureBindingsPreCreation();
        EXPECT_EQ(flow.sendCrashReport(), c.checked);
        EXPECT_EQ(count(LogSeverity::INFO, c.line), 1u);
    }
}

}  // namespace
}  // namespace vel::apps::test
