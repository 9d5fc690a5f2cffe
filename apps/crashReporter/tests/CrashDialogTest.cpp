// The crash dialog on a real X server: the flow's window as xwininfo sees it, its picture through
// xwd, and the keys xdotool types into it: Return sends or drops the report, R restarts through
// the launch helper first.
#include "MainFlowTestKit.h"

#include <vel/services/windowing/IQmlView.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/Xvfb.h>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace vel::apps::test {
namespace {

using vel::LogSeverity;

// Reason text handed to the ThreadSanitizer skip in the macro below.
constexpr const char kQmlLoaderThread[] =
        "QtQml's loader thread hands its allocations to this thread through locks it cannot see";

// The copy runs alone on its own 1280 x 800 screen.
#define CRASH_DIALOG_UNDER_XVFB()                                                                                 \
    do {                                                                                                          \
        QUARN_SKIP_UNDER_THREAD_SANITIZER(kQmlLoaderThread);                                                      \
        if (!::Quarn::Test::InRerun()) {                                                                          \
            QUARN_REQUIRE_TOOL("xvfb-run");                                                                       \
            QUARN_RERUN_THROUGH(::Quarn::Test::xvfbWrapper(::Quarn::Test::XvfbGl::Off, "-screen 0 1280x800x24")); \
            return;                                                                                               \
        }                                                                                                         \
        QUARN_REQUIRE_TOOL("xdotool");                                                                            \
        QUARN_REQUIRE_TOOL("xwininfo");                                                                           \
        QUARN_REQUIRE_TOOL("xwd");                                                                                \
    } while (0)

// Looks at the dialog from two sides. Geometry, picture and key presses go through X tools that
// find the window by its id, while items, flags and properties are read from the Qt objects in
// this process. A test has to start with CRASH_DIALOG_UNDER_XVFB(), because nothing here works
// without a screen of its own.
class CrashDialogUnderXvfb : public FlowWorld {
protected:
    // The flow's view once the X server shows it and it has drawn a frame.
    QQuickView* shownDialog(MainFlow& flow) {
        // Null is the answer when the flow made no window or a window without a QML view, so tests
        // assert on the result before they use it.
        IWindow* window = flow.impl().window();
        if (window == nullptr || window->getQmlView() == nullptr) return nullptr;
        QQuickView* view = window->getQmlView()->getQuickView();
        // The flag is shared with the lambda because the connection lasts as long as the view and
        // can fire after this function has returned. It is atomic, and the connection direct,
        // because Qt may emit frameSwapped on its render thread. Only frames swapped after the
        // connection count.
        auto drawn = std::make_shared<std::atomic<bool>>(false);
        QObject::connect(
                view, &QQuickWindow::frameSwapped, view, [drawn] { *drawn = true; }, Qt::DirectConnection);
        // Both conditions are needed: an exposed window may not have drawn yet, and xwd would then
        // copy an empty picture.
        if (!pumpUntil([&] { return view->isExposed() && *drawn; })) return nullptr;
        return view;
    }
    static std::string windowId(QQuickView* view) {
        // "0x", at most 16 hex digits and the terminating zero take 19 characters, so 32 are
        // enough. The lower-case hex form is the one xwininfo prints, which serverGeometry relies
        // on when it searches for the id.
        char id[32];
        std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(view->winId()));
        return id;
    }
    // "594x430+343+185" as xwininfo lists the window.
    static std::string serverGeometry(QQuickView* view) {
        const auto tree = Quarn::Test::RunCommand({"xwininfo", "-root", "-tree"});
        EXPECT_TRUE(tree.ok()) << tree.err;
        // The trailing space keeps a shorter id from matching the start of a longer one, such as
        // 0x20000 in 0x200001.
        const std::string id = windowId(view) + " ";
        for (const std::string& line : Quarn::Test::Lines(tree.out)) {
            const size_t at = line.find(id);
            if (at == std::string::npos) continue;
            // The title and class names come before the geometry and may contain spaces, so
            // reading starts after the last closing bracket. The first word there is the size and
            // position.
            std::istringstream words(line.substr(line.rfind(')') + 1));
            std::string geometry;
            words >> geometry;
            return geometry;
        }
        // A window missing from the tree gives an empty string, which fails the caller's
        // comparison.
        return {};
    }
    // Finds an item by its QML objectName. Null means that the view has no root object or that no
    // item has the name.
    static QQuickItem* item(QQuickView* view, const char* name) {
        return view->rootObject() != nullptr ? view->rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name))
                                             : nullptr;
    }
    // xdotool's key command without a window sends to whichever window has the focus, so the focus
    // is set first and --sync waits until it has moved. The assertions leave only this helper:
    // after a failure the test body goes on.
    static void typeInto(QQuickView* view, const std::string& key) {
        const auto focused = Quarn::Test::RunCommand({"xdotool", "windowfocus", "--sync", windowId(view)});
        ASSERT_TRUE(focused.ok()) << focused.err;
        const auto typed = Quarn::Test::RunCommand({"xdotool", "key", key});
        ASSERT_TRUE(typed.ok()) << typed.err;
    }
    // The window's picture as the X server has it, kept as a PNG beside the build's tests.
    static QImage screenshot(QQuickView* view, const std::string& name, const std::string& scratch) {
        // The raw dump goes to the caller's scratch folder; only the converted PNG is kept.
        const std::string dump = scratch + "/" + name + ".xwd";
        const auto taken = Quarn::Test::RunCommand({"xwd", "-silent", "-id", windowId(view), "-out", dump});
        EXPECT_TRUE(taken.ok()) << taken.err;
        std::filesystem::create_directories(QUARN_CRASH_SCREENSHOT_DIR);
        const std::string png = std::string(QUARN_CRASH_SCREENSHOT_DIR) + "/" + name + ".png";
        const auto converted =
                Quarn::Test::RunCommand({Quarn::Test::kPython, QUARN_CRASH_TEST_SOURCE_DIR "/xwd2png.py", dump, png});
        EXPECT_TRUE(converted.ok()) << converted.err;
        // If a step above failed and there is no readable PNG, the image is null and its size is
        // empty, so callers check the size before reading pixels.
        return QImage(QString::fromStdString(png));
    }
    // Item coordinates are mapped to the window's own, which match the picture's pixels as long as
    // the scale is 1. The mask drops the alpha byte, so colours compare as plain RRGGBB.
    static QRgb pixelAt(const QImage& image, QQuickItem* item, QPointF inside) {
        const QPointF at = item->mapToScene(inside);
        return image.pixel(static_cast<int>(at.x()), static_cast<int>(at.y())) & 0xFFFFFFu;
    }
};

TEST_F(CrashDialogUnderXvfb, OutsideTheUnionTheBoxStartsCheckedAndReturnSendsTheReport) {
    // In the outer process this reruns the test through xvfb-run and returns from the test body,
    // so everything below runs only in the copy. It is a macro because a function could not return
    // from the test.
    CRASH_DIALOG_UNDER_XVFB();
    // Set before the flow exists. An explicit "false" starts the box checked; the next test leaves
    // the setting out and gets a cleared box.
    config->set("machine.belongsToEuropeanUnion", "false", vel::config::ConfigScope::Machine);
    CrashReporterData data = record("Crash report of QuarnDesktopHelper\nEXC_BAD_ACCESS at 0x0\n");
    const std::string path = handOver(data, userLogs);
    writeLogs(data, path);
    MainFlow flow(path);
    flow.start();
    // The crash event is recorded by start() itself, before the user has answered.
    EXPECT_EQ(crashEvents(), 1u);
    QQuickView* view = shownDialog(flow);
    ASSERT_NE(view, nullptr) << "no dialog drawn";

    // Centred by the view on the 1280 x 800 screen.
    EXPECT_EQ(serverGeometry(view), "594x430+343+185");
    EXPECT_EQ(static_cast<int>(view->flags()), 0x40000801);
    EXPECT_TRUE(flow.impl().sendCrashReport());
    QQuickItem* box = item(view, "sendDataBox");
    ASSERT_NE(box, nullptr);
    // Two items are involved: sendDataBox is the square looked at in the picture, sendData holds
    // the checked state.
    EXPECT_TRUE(item(view, "sendData")->property("checked").toBool());
    EXPECT_FALSE(item(view, "progress")->isVisible());

    const QImage picture = screenshot(view, "CrashReporterDialog", dir.path());
    // Fatal, because the pixel reads below need an image of this size.
    ASSERT_EQ(picture.size(), QSize(594, 430));
    EXPECT_EQ(picture.pixel(5, 5) & 0xFFFFFFu, 0x1e1f26u);
    // Samples one pixel in from the box's left edge at half its height, so the check covers what
    // was drawn and not just the property.
    EXPECT_EQ(pixelAt(picture, box, {1, box->height() / 2}), 0xff4747u) << "the box is drawn checked";

    typeInto(view, "Return");
    EXPECT_EQ(runUntilQuit(), 0);
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: exitClicked()"), 1u);
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 tests for a prefix: the context must begin with the crash text,
    // whatever follows it.
    EXPECT_EQ(contextOf(requests[0]).rfind("Crash report of QuarnDesktopHelper\nEXC_BAD_ACCESS at 0x0\n", 0), 0u);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(flow.impl().stage(), QStringLiteral("showProgressView"));
    EXPECT_TRUE(recordedRuns().empty()) << "no restart was asked";
}

TEST_F(CrashDialogUnderXvfb, WithTheSettingMissingTheBoxStartsClearedAndReturnDropsTheReport) {
    CRASH_DIALOG_UNDER_XVFB();
    // A report left from an offline run is put in the cache first, to show that the user's answer
    // applies to the new report and not to the cached one.
    const std::string cachedHandOver = cacheOfflineReport("crash of an offline run\n");
    CrashReporterData data = record("crash the user keeps\n");
    const std::string path = handOver(data, userLogs);
    writeLogs(data, path);
    MainFlow flow(path);
    flow.start();
    QQuickView* view = shownDialog(flow);
    ASSERT_NE(view, nullptr) << "no dialog drawn";
    EXPECT_FALSE(flow.impl().sendCrashReport());
    EXPECT_FALSE(item(view, "sendData")->property("checked").toBool());

    typeInto(view, "Return");
    EXPECT_EQ(runUntilQuit(), 0);
    EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: User's selection on sending crash report: [NO]"), 1u);
    // The hand-over file goes even though its report was not sent.
    EXPECT_FALSE(exists(path));
    // Only the cached report went out, and its files with it.
    const auto requests = reports();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(contextOf(requests[0]).rfind("crash of an offline run\n", 0), 0u);
    // An empty folder means that the cache's index is gone too, not just the report's files.
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    EXPECT_FALSE(exists(cachedHandOver));
}

TEST_F(CrashDialogUnderXvfb, SpaceTogglesTheBoxAndRRestartsThroughTheLaunchHelperBeforeTheUpload) {
    CRASH_DIALOG_UNDER_XVFB();
    const struct {
        const char* name;
        bool multipleInstances;
        const char* arguments;
    } cases[] = {
            {"one instance", false, R"(["-restartBgs"])"},
            {"multiple instances", true, R"(["-restartBgs", "-enableMultipleInstances", "-profile=p"])"},
    };
    size_t posted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logger->clear();
        // Both rows run in one process. Without this reset, steps done once per process would be
        // left out of the second flow.
        vel::apps::detail::resetOncePerProcessSteps();
        // Clears the earlier row's recorded helper runs, so that exactly one run can be expected
        // below.
        for (const auto& entry : std::filesystem::directory_iterator(runs)) std::filesystem::remove(entry.path());
        config->set("app.multipleInstances", c.multipleInstances ? "true" : "false", vel::config::ConfigScope::App);
        // Set in both rows, yet only the multiple-instances row expects -profile=p among the
        // arguments.
        config->set("user.profile", "p", vel::config::ConfigScope::App);

        CrashReporterData data = record(std::string("crash before a restart, ") + c.name + "\n");
        const std::string path = handOver(data, userLogs);
        writeLogs(data, path);
        MainFlow flow(path);
        flow.start();
        QQuickView* view = shownDialog(flow);
        ASSERT_NE(view, nullptr) << "no dialog drawn";
        IWindow* window = flow.impl().window();
        EXPECT_EQ(window->getQmlView()->getContextProperty(QStringLiteral("EnableMultipleInstanceMode")).toBool(),
                  c.multipleInstances);
        EXPECT_EQ(item(view, "multipleInstances")->isVisible(), c.multipleInstances);

        // The setting is missing: Space checks the box.
        typeInto(view, "space");
        // The key reaches the flow through the X server and the event loop, so the change has to
        // be waited for. Typing r earlier could restart with the box still cleared, and no report
        // would go out.
        ASSERT_TRUE(pumpUntil([&] { return flow.impl().sendCrashReport(); }));
        EXPECT_TRUE(item(view, "sendData")->property("checked").toBool());
        typeInto(view, "r");
        EXPECT_EQ(runUntilQuit(), 0);

        EXPECT_EQ(launchHelperRuns(), std::vector<std::string>{c.arguments});
        EXPECT_EQ(count(LogSeverity::INFO, "CrashReporter flow: restartAppClicked()"), 1u);
        // Positions in the log prove the order: the restart is called before the upload begins.
        EXPECT_LT(positionOf("CrashReporter flow: restartApp() called."),
                  positionOf("CrashReporter flow: upload report"));
        const auto requests = reports();
        ASSERT_EQ(requests.size(), posted + 1);
        EXPECT_EQ(contextOf(requests.back()).rfind(std::string("crash before a restart, ") + c.name + "\n", 0), 0u);
        posted = requests.size();
        EXPECT_FALSE(exists(path));
    }
}

}  // namespace
}  // namespace vel::apps::test
