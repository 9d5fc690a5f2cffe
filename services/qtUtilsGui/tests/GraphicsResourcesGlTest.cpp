// The OpenGL path on a real display: Xvfb with Mesa's software rasteriser (llvmpipe), in a copy
// of the test that reruns itself under xvfb-run.
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/qtUtils/GraphicsResources.h>

#include <quarn/test/QtGuiApplication.h>
#include <quarn/test/TestKit.h>
#include <quarn/test/Xvfb.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickView>
#include <QSurfaceFormat>
#include <QUrl>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;
using vel::services::qtUtils::createGraphicsContext;
using vel::services::qtUtils::createOpenGLContext;
using vel::services::qtUtils::GraphicsContext;
using vel::services::qtUtils::GraphicsResources;
using vel::services::qtUtils::GraphicsTexture;
using vel::services::qtUtils::leakedGraphicsObjects;
using vel::services::qtUtils::OpenGLGraphicsContext;
using vel::services::qtUtils::QtRenderControl;

// The reason handed to the thread sanitizer skip in each of the three tests below.
constexpr const char kXvfbThreads[] = "it flags the locking of Xlib and of Qt's GLX integration";

// The fixed 64 × 64 size matters: QQuickView takes its size from the root item by default, and
// that must agree with the texture the scene is drawn into.
constexpr const char kRedSquare[] = R"(
import QtQuick 2.15
Rectangle { width: 64; height: 64; color: "red" }
)";

// A kind of context GLX does not make: creating it fails and leaves the context invalid.
QSurfaceFormat impossibleFormat() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setRenderableType(QSurfaceFormat::OpenVG);
    return format;
}

// Makes the context invalid, then asks for the default format again, as a context that was lost
// and could be made anew.
void lose(QOpenGLContext& context) {
    // setFormat only stores the format; it takes effect at the next create(). That is why a
    // failing create() is needed to drop the working context, and why the default format set at
    // the end leaves it invalid until someone creates it again.
    context.setFormat(impossibleFormat());
    // A failed ASSERT returns from this helper alone; the calling test would carry on.
    ASSERT_FALSE(context.create());
    ASSERT_FALSE(context.isValid());
    context.setFormat(QSurfaceFormat::defaultFormat());
}

// Returns null after recording a failure, because ASSERT cannot be used in a function that returns
// a value. Callers therefore check for null before using the result.
std::shared_ptr<OpenGLGraphicsContext> openGL(std::shared_ptr<GraphicsContext> share) {
    auto made = createOpenGLContext(std::move(share));
    if (made.isError()) {
        ADD_FAILURE() << made.peekErrorUnchecked();
        return nullptr;
    }
    return std::dynamic_pointer_cast<OpenGLGraphicsContext>(made.unwrapUnchecked());
}

// Reports itself valid and current, so if it is not used as a share, that is due to its type and
// not to its state.
class NotOpenGL : public GraphicsContext {
public:
    void init(QQuickRenderControl*) override {}
    bool isValid() override { return true; }
    vel::Result<void, std::string> makeCurrent(bool) override { return vel::makeOk(); }
    void doneCurrent() override {}
    vel::Result<std::shared_ptr<GraphicsTexture>, std::string> createTexture(const QSize&) override {
        return vel::makeError(std::string("none"));
    }
};

class GraphicsGl : public Quarn::Test::QtGuiTest {
protected:
    // Only in the copy under Xvfb: the tests that stay in this process keep the software
    // renderer, which the copy inherits, and Qt's default format.
    void SetUp() override {
        // Comes before the base set-up, so that the variable is gone by the time Qt Quick chooses
        // its renderer.
        if (Quarn::Test::InRerun()) qunsetenv("QT_QUICK_BACKEND");
        QtGuiTest::SetUp();
        // As start-up does: the scene graph wants depth and stencil buffers.
        if (Quarn::Test::InRerun()) vel::services::qtUtils::setDefaultSurfaceFormat();
    }
};

// Walks through the whole life of the resources: create the context, init, texture, bind, draw,
// read back, release. The order is fixed, since each step needs what the one before it set up, and
// the GL steps need the context current.
TEST_F(GraphicsGl, RenderControlDrawsQmlIntoATextureUnderXvfb) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXvfbThreads);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    ASSERT_EQ(Quarn::Test::GuiApplication().platformName(), "xcb");
    RecordingServices services;

    auto control = std::make_shared<QtRenderControl>();
    // The control has to exist first: a QQuickView built on it draws nothing on its own and leaves
    // rendering to the calls further down.
    auto view = std::make_unique<QQuickView>(QUrl(), control.get());
    auto made = createGraphicsContext(*view, nullptr);
    ASSERT_TRUE(made.isOk()) << made.peekErrorUnchecked();
    std::shared_ptr<GraphicsContext> context = made.unwrapUnchecked();
    // A plain pointer that owns nothing. It is used again in the stop handler, after the local
    // shared pointer has been reset, and relies on GraphicsResources keeping the context alive
    // until then.
    auto* gl = dynamic_cast<OpenGLGraphicsContext*>(context.get());
    ASSERT_NE(gl, nullptr);
    EXPECT_EQ(gl->openGLContext()->shareContext(), nullptr);
    const QSurfaceFormat format = gl->openGLContext()->format();
    // Sizes in a requested format are minimums, so the driver may give deeper buffers than asked
    // for.
    EXPECT_GE(format.depthBufferSize(), 16);
    EXPECT_GE(format.stencilBufferSize(), 8);
    EXPECT_EQ(format.alphaBufferSize(), 8);

    // glGetString gives an answer only while a context is current.
    ASSERT_TRUE(context->makeCurrent(false).isOk());
    const auto* renderer = reinterpret_cast<const char*>(gl->openGLContext()->functions()->glGetString(GL_RENDERER));
    ASSERT_NE(renderer, nullptr);
    std::cout << "GL_RENDERER: " << renderer << std::endl;
    EXPECT_NE(std::string(renderer).find("llvmpipe"), std::string::npos) << renderer;
    context->doneCurrent();

    AssertRecorder asserts;
    // init makes the context current by itself, as the recovery test shows through the error it
    // reports when that fails. No makeCurrent is needed before it, but one follows for the
    // texture.
    context->init(control.get());
    EXPECT_TRUE(asserts.reports().empty());
    ASSERT_TRUE(context->makeCurrent(false).isOk());
    auto createdTexture = context->createTexture(QSize(64, 64));
    ASSERT_TRUE(createdTexture.isOk()) << createdTexture.peekErrorUnchecked();
    std::shared_ptr<GraphicsTexture> texture = createdTexture.unwrapUnchecked();
    EXPECT_EQ(texture->size(), QSize(64, 64));
    // Binding makes the texture's framebuffer the view's render target, so render() draws there
    // and not into a window surface.
    texture->bindTo(view.get());
    ASSERT_NE(view->renderTarget(), nullptr);
    EXPECT_EQ(view->renderTarget()->size(), QSize(64, 64));

    Quarn::Test::TempDir dir("quarn-qtutilsgui");
    Quarn::Test::WriteFile(dir / "Red.qml", kRedSquare);
    view->setSource(QUrl::fromLocalFile(QString::fromStdString(dir / "Red.qml")));
    // A local file loads synchronously, so the view is ready without running the event loop.
    ASSERT_EQ(view->status(), QQuickView::Ready);
    ASSERT_EQ(view->size(), QSize(64, 64));
    // The render control leaves these three steps to the caller, in this order: polish settles the
    // layout, sync copies the items' state into the scene graph, and render draws that state.
    control->polishItems();
    ASSERT_TRUE(control->sync());
    control->render();

    // Reads pixels back from the framebuffer, so it has to happen before doneCurrent.
    const QImage image = texture->toImage();
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_EQ(QColor(image.pixel(32, 32)), QColor(Qt::red));
    ASSERT_TRUE(QDir().mkpath(QStringLiteral(QUARN_PICTURE_DIR)));
    const QString path = QStringLiteral(QUARN_PICTURE_DIR "/render-control-red-square.png");
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    texture->unbindFrom(view.get());
    EXPECT_EQ(view->renderTarget(), nullptr);
    context->doneCurrent();

    // Destroyed with a context that can be made current: the scene graph stops with it current,
    // and everything is released; nothing is left behind.
    const std::size_t leaked = leakedGraphicsObjects().size();
    int stops = 0;
    // The handler captures locals by reference, which ties it to this scope.
    QObject::connect(view.get(), &QQuickWindow::sceneGraphAboutToStop, [&] {
        ++stops;
        EXPECT_EQ(QOpenGLContext::currentContext(), gl->openGLContext());
    });
    auto resources = std::make_unique<GraphicsResources>();
    resources->context = context;
    resources->texture = texture;
    resources->renderControl = control;
    // Weak pointers tell whether the objects really ended without keeping them alive.
    const std::weak_ptr<GraphicsContext> contextLeft = context;
    const std::weak_ptr<GraphicsTexture> textureLeft = texture;
    const std::weak_ptr<QtRenderControl> controlLeft = control;
    // The local owners go first, so that resources holds the last references and its destructor
    // decides the order of release.
    context.reset();
    texture.reset();
    control.reset();
    resources.reset();
    EXPECT_GE(stops, 1);
    EXPECT_TRUE(contextLeft.expired());
    EXPECT_TRUE(textureLeft.expired());
    EXPECT_TRUE(controlLeft.expired());
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
    // The list of leaked objects lasts beyond this test, so it is compared with its earlier size
    // and not with zero.
    EXPECT_EQ(leakedGraphicsObjects().size(), leaked);
    for (const auto& line : services.logger.lines()) EXPECT_NE(line.severity, vel::LogSeverity::WARN) << line.message;
    // Destroyed explicitly while stops still exists. Left to the end of the scope, the view would
    // outlive that counter, which was declared after it and is captured by the handler.
    view.reset();
}

TEST_F(GraphicsGl, RecoveryRecreatesTheShareContextFirstUnderXvfb) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXvfbThreads);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    auto share = openGL(nullptr);
    ASSERT_NE(share, nullptr);
    auto context = openGL(share);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->openGLContext()->shareContext(), share->openGLContext());
    ASSERT_TRUE(context->makeCurrent(false).isOk());
    context->doneCurrent();

    // Both are lost, so recovery has to bring back two contexts and the order matters.
    lose(*share->openGLContext());
    lose(*context->openGLContext());

    // Without recovery nothing is made again.
    auto plain = context->makeCurrent(false);
    ASSERT_TRUE(plain.isError());
    EXPECT_EQ(plain.peekErrorUnchecked(), "make current failure");
    // The argument false means that a failure is only reported; neither context may have been
    // created again behind the caller's back.
    EXPECT_FALSE(share->isValid());
    EXPECT_FALSE(context->isValid());

    // init cannot make it current either: reported, and the control is not touched.
    {
        AssertRecorder asserts;
        context->init(nullptr);
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, vel::foundation::AssertLevel::Error);
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(reports[0].function, "init");
        EXPECT_EQ(reports[0].message, "OpenGL init error: [make current failure]");
    }

    auto recovered = context->makeCurrent(true);
    ASSERT_TRUE(recovered.isOk()) << recovered.peekErrorUnchecked();
    EXPECT_TRUE(share->isValid());
    EXPECT_TRUE(context->isValid());
    EXPECT_EQ(QOpenGLContext::currentContext(), context->openGLContext());
    // Sharing is settled when a context is created. Had the context been created before its share
    // was valid again, it would have come back unshared, and these two checks would fail.
    EXPECT_EQ(context->openGLContext()->shareContext(), share->openGLContext());
    EXPECT_TRUE(QOpenGLContext::areSharing(context->openGLContext(), share->openGLContext()));
    context->doneCurrent();

    // A context that cannot be made even anew.
    context->openGLContext()->setFormat(impossibleFormat());
    // Unlike in lose(), the impossible format stays set, so the attempt made by recovery fails as
    // well and the message gets its "after recovery" ending.
    ASSERT_FALSE(context->openGLContext()->create());
    auto failed = context->makeCurrent(true);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked(), "make current failure after recovery");
}

TEST_F(GraphicsGl, AShareThatIsNotOpenGLGivesAnUnsharedContextUnderXvfb) {
    QUARN_SKIP_UNDER_THREAD_SANITIZER(kXvfbThreads);
    QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On);
    auto context = openGL(std::make_shared<NotOpenGL>());
    // A share of the wrong type is not an error: the context is still made, just without a share.
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(context->isValid());
    EXPECT_EQ(context->openGLContext()->shareContext(), nullptr);
    // Its surface takes the context's format, so it can be made current there.
    EXPECT_EQ(context->surface()->format(), context->openGLContext()->format());
    ASSERT_TRUE(context->makeCurrent(false).isOk());
    context->doneCurrent();
}

}  // namespace
