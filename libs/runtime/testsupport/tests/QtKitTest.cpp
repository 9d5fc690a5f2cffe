/*
 * Tests the kit's Qt helpers: the shared application, the message capture and the rerun on a real
 * display. The same application call gives the offscreen platform here and xcb in the copy under
 * xvfb-run.
 */
#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/QtMessages.h>
#include <quarn/test/Xvfb.h>

#include <QLoggingCategory>
#include <QOffscreenSurface>
#include <QOpenGLContext>

#include <gtest/gtest.h>

namespace {

using Quarn::Test::QtMessageCapture;

// With no severity given, debug messages are on unless logging rules turn them off; the capture
// test's qCDebug needs that.
Q_LOGGING_CATEGORY(kitCategory, "quarn.kit")

class QtKit : public Quarn::Test::QtGuiTest {};

TEST_F(QtKit, ApplicationIsOffscreenByDefault) {
    EXPECT_EQ(Quarn::Test::GuiApplication().platformName(), "offscreen");
    EXPECT_EQ(&Quarn::Test::GuiApplication(), QGuiApplication::instance());
}

TEST_F(QtKit, CaptureKeepsMessagesUntilItGoesAndNestsInnerFirst) {
    QtMessageCapture outer;
    qWarning("outer %d", 1);
    {
        QtMessageCapture inner;
        qCDebug(kitCategory, "inner");
        ASSERT_EQ(inner.messages().size(), 1u);
        EXPECT_EQ(inner.messages()[0].type, QtDebugMsg);
        EXPECT_EQ(inner.messages()[0].category, "quarn.kit");
        EXPECT_EQ(inner.messages()[0].text, "inner");
    }
    qInfo("outer again");
    // Two, not three: the inner capture kept its message from the outer one.
    ASSERT_EQ(outer.messages().size(), 2u);
    EXPECT_EQ(outer.messages()[0].type, QtWarningMsg);
    EXPECT_EQ(outer.messages()[0].category, "default");
    EXPECT_EQ(outer.count("outer 1"), 1u);
    EXPECT_EQ(outer.count("outer again"), 1u);
    outer.clear();
    EXPECT_TRUE(outer.messages().empty());
}

TEST_F(QtKit, XvfbCopyWithGlHasADisplayAndMesaContexts) {
    // Stands before the rerun, so that a skipped build starts no copy.
    QUARN_SKIP_UNDER_THREAD_SANITIZER("it flags the locking of Xlib and of Qt's GLX integration");
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    EXPECT_EQ(Quarn::Test::GuiApplication().platformName(), "xcb");
    QOpenGLContext context;
    ASSERT_TRUE(context.create());
    QOffscreenSurface surface;
    surface.create();
    ASSERT_TRUE(context.makeCurrent(&surface));
    // The surface, declared last, is destroyed first, so the context lets go of it before that.
    context.doneCurrent();
}

}  // namespace
