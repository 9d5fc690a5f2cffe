// For tests that link QtGui: the process's one QGuiApplication, made on first use and kept
// until the process ends. It runs on the offscreen platform, except in the copy of a test that
// reruns itself under Xvfb (quarn/test/Xvfb.h), where it takes the display.
#pragma once

#include <quarn/test/Rerun.h>

#include <QGuiApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace Quarn::Test {

inline QGuiApplication& GuiApplication() {
    static QGuiApplication* const application = [] {
        // Set either way: the copy under Xvfb inherits the environment of the test that made it.
        qputenv("QT_QPA_PLATFORM", InRerun() ? "xcb" : "offscreen");
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *application;
}

// A fixture base whose tests run with the application in place.
class QtGuiTest : public ::testing::Test {
protected:
    void SetUp() override { GuiApplication(); }
};

}  // namespace Quarn::Test

// A test whose Qt or Mesa threads ThreadSanitizer still flags (their locks are hidden from it)
// skips under it, saying why.
#if defined(__SANITIZE_THREAD__)
#define QUARN_SKIP_UNDER_THREAD_SANITIZER(reason) GTEST_SKIP() << "under ThreadSanitizer: " << (reason)
#else
#define QUARN_SKIP_UNDER_THREAD_SANITIZER(reason) \
    do {                                          \
    } while (0)
#endif
