// Starts Qt as the launch helper does, prints what it sees as "name=value" lines, runs one case
// and shuts Qt down. Options: --dev (developer mode), --set key=value (an "app" setting),
// --case a11y|a11y-late-sender|drop|twice, --dev-folder (makes the developer-settings folder as
// the start-up does); anything else is left for Qt, which must never see it.
#include <vel/config/ConfigSystem.h>
#include <vel/config/DeveloperMode.h>
#include <vel/foundation/platform/KorvoUtils.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/qtStartup/QtStartup.h>
#include <vel/qtStartup/VelApplication.h>
#include <vel/services/qtUtils/ProxyAutoConfig.h>
#include <vel/services/logging/ILogger.h>
#include <vel/services/telemetry/ITelemetry.h>

#include <quarn/test/QtUnderSanitizers.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QString>
#include <QSurfaceFormat>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vel::foundation::testing::RecordingTelemetry;
using TelemetrySingleton = vel::foundation::utils::Singleton<vel::foundation::ITelemetry>;

// Every line at once, so the test sees what came before a failure.
class PrintingLogger : public vel::ILogger {
public:
    bool isEnabled() const override { return true; }
    void log(vel::LogSeverity severity, std::string_view, std::string_view message) override {
        std::cout << "log." << vel::logSeverityName(severity) << "=" << message << std::endl;
    }
    void flush() override {}
};

void print(const std::string& name, const std::string& value) { std::cout << name << "=" << value << std::endl; }

void printEnvironment(const char* name) {
    const char* value = std::getenv(name);
    print(std::string("env.") + name, value != nullptr ? value : "(unset)");
}

void printEvents(const RecordingTelemetry& telemetry) {
    const auto events = telemetry.events();
    print("telemetry.count", std::to_string(events.size()));
    for (const auto& event : events) print("telemetry.event", event.getTaxonomy() + " " + event.getParams().dump());
}

// Names the drag events that reach the object.
template <class Base>
class DropTarget : public Base {
public:
    std::string seen;

protected:
    bool event(QEvent* event) override {
        switch (event->type()) {
        case QEvent::DragEnter: seen += "DragEnter "; break;
        case QEvent::DragMove: seen += "DragMove "; break;
        case QEvent::DragLeave: seen += "DragLeave "; break;
        case QEvent::Drop: seen += "Drop "; break;
        default: break;
        }
        return Base::event(event);
    }
};

// The four drag events sent to a window (the QML views are windows), and the two that start and
// end a drop sent to a widget that accepts drops: QApplication sends a widget the others only
// after it accepted a DragEnter.
void dropCase() {
    QMimeData data;
    data.setText("dropped");
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QDragLeaveEvent leave;
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);

    DropTarget<QWindow> window;
    for (QEvent* event : std::initializer_list<QEvent*>{&enter, &move, &leave, &drop})
        QCoreApplication::sendEvent(&window, event);
    print("drop.window", window.seen);

    DropTarget<QWidget> widget;
    widget.setAcceptDrops(true);
    widget.resize(50, 50);
    QCoreApplication::sendEvent(&widget, &enter);
    QCoreApplication::sendEvent(&widget, &drop);
    print("drop.widget", widget.seen);
}

void twiceCase() {
    static int argc = 0;
    static char empty[] = "";
    static char* argv[] = {empty, nullptr};
    auto* first = vel::foundation::utils::Singleton<vel::VelApplication>::getMutableUnchecked();
    auto* second =
            vel::foundation::utils::Singleton<vel::VelApplication>::createDerived<vel::VelApplication>(argc, argv);
    print("twice.second", second == nullptr ? "null" : "made");
    print("twice.kept", vel::foundation::utils::Singleton<vel::VelApplication>::getMutableUnchecked() == first &&
                                        QCoreApplication::instance() == first
                                ? "1"
                                : "0");
}

}  // namespace

int main(int argc, char** argv) {
    vel::foundation::utils::Singleton<vel::ILogger>::createDerived<PrintingLogger>();
    vel::foundation::testing::AssertRecorder asserts;
    vel::config::ConfigSystem config;
    std::string testCase;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dev") {
            vel::gDeveloperMode = true;
        } else if (arg == "--dev-folder") {
            vel::PlatformUtils::createDevConfigFolder();
        } else if (arg == "--set" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const size_t equals = pair.find('=');
            config.set(pair.substr(0, equals), pair.substr(equals + 1), vel::config::ConfigScope::App);
        } else if (arg == "--case" && i + 1 < argc) {
            testCase = argv[++i];
        }
    }
    if (testCase == "a11y") TelemetrySingleton::createDerived<RecordingTelemetry>();

    vel::qtInit(&config, vel::QtInitParams{});

    for (const char* name : {"QT_LOGGING_RULES", "QT_DEBUG_PLUGIN", "QT_PLUGIN_PATH", "QTOUTERBUNDLE_PATH"})
        printEnvironment(name);
    auto* application = vel::foundation::utils::Singleton<vel::VelApplication>::getMutableUnchecked();
    print("app.held", application != nullptr && QCoreApplication::instance() == application ? "1" : "0");
    print("app.class",
          QCoreApplication::instance() != nullptr ? QCoreApplication::instance()->metaObject()->className() : "(none)");
    // Qt read the plug-in folder when the application started.
    print("app.pluginPathRead",
          QCoreApplication::libraryPaths().contains(QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH"))) ? "1" : "0");
    print("app.arguments", std::to_string(QCoreApplication::arguments().size()));
    print("app.name", QCoreApplication::applicationName().toStdString());
    print("app.version", QCoreApplication::applicationVersion().toStdString());
    print("app.highDpi", QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling) &&
                                         QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps)
                                 ? "1"
                                 : "0");
    const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    print("format", std::to_string(format.depthBufferSize()) + "/" + std::to_string(format.stencilBufferSize()) + "/" +
                            std::to_string(format.swapInterval()) + "/" +
                            (format.swapBehavior() == QSurfaceFormat::TripleBuffer ? "triple" : "other") + "/" +
                            std::to_string(format.alphaBufferSize()));
    const std::string pac = vel::services::qtUtils::getPacFilePath();
    print("pac.path", pac);
    print("pac.exists", std::system(("test -e '" + pac + "'").c_str()) == 0 ? "1" : "0");

    if (testCase == "a11y") {
        QAccessible::setActive(true);
        QAccessible::setActive(false);
        QAccessible::setActive(true);
        printEvents(static_cast<RecordingTelemetry&>(TelemetrySingleton::getMutable()));
    } else if (testCase == "a11y-late-sender") {
        QAccessible::setActive(true);
        print("a11y.reported", vel::accessibilityActivationObserver().reported() ? "1" : "0");
        auto& telemetry = TelemetrySingleton::createDerived<RecordingTelemetry>();
        QAccessible::setActive(false);
        QAccessible::setActive(true);
        printEvents(telemetry);
    } else if (testCase == "drop") {
        dropCase();
    } else if (testCase == "twice") {
        twiceCase();
    }

    vel::qtShutdown();
    print("shutdown.held",
          vel::foundation::utils::Singleton<vel::VelApplication>::getMutableUnchecked() == nullptr ? "0" : "1");
    print("shutdown.application", QCoreApplication::instance() == nullptr ? "gone" : "left");
    for (const auto& report : asserts.reports()) {
        print("assert", std::string(vel::foundation::assertLevelName(report.level)) + " " + report.condition + " " +
                                report.function + " " + report.message);
    }
    if (TelemetrySingleton::getMutableUnchecked() != nullptr) TelemetrySingleton::destroy();
    vel::foundation::utils::Singleton<vel::ILogger>::destroy();
    return 0;
}
