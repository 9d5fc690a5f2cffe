#pragma once

// The one application object of a test process, made as the launch helper makes it, on the
// offscreen platform or, in the copy of a test that reruns itself under Xvfb, on the display.

#include <vel/qtStartup/VelApplication.h>
#include <vel/services/launcherSupport/SplashWidget.h>

#include <quarn/test/Xvfb.h>
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMouseEvent>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace splashtest {

inline vel::VelApplication& application() {
    static vel::VelApplication* const app = [] {
        qputenv("QT_QPA_PLATFORM", Quarn::Test::InRerun() ? "xcb" : "offscreen");
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        return vel::foundation::utils::Singleton<vel::VelApplication>::createDerived(argc, argv);
    }();
    return *app;
}

// Runs the GUI thread's events until done() holds or the deadline passed.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A full-HD screen of 24 bits for the widget under xvfb-run; without GL.
inline std::vector<std::string> xvfbWrapper() {
    return Quarn::Test::xvfbWrapper(Quarn::Test::XvfbGl::Off, "-screen 0 1920x1080x24");
}

// A left click where a button was last painted, as Qt delivers one.
inline void pressAt(QWidget& widget, QPoint point, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent press(QEvent::MouseButtonPress, point, widget.mapToGlobal(point), button, button, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
}

inline void moveTo(QWidget& widget, QPoint point) {
    QMouseEvent move(QEvent::MouseMove, point, widget.mapToGlobal(point), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget, &move);
}

}  // namespace splashtest

#define SPLASH_UNDER_XVFB()                                     \
    do {                                                        \
        QUARN_SKIP_UNDER_THREAD_SANITIZER("QtWidgets on Xlib"); \
        if (!::Quarn::Test::InRerun()) {                        \
            QUARN_REQUIRE_TOOL("xvfb-run");                     \
            QUARN_RERUN_THROUGH(::splashtest::xvfbWrapper());   \
            return;                                             \
        }                                                       \
    } while (0)
