// The graphics resources without GL: the offscreen platform, with Qt Quick's software renderer
// (QT_QUICK_BACKEND=software, set for every test of the binary).
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/qtUtils/GraphicsResources.h>

#include <quarn/test/QtGuiApplication.h>

#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QPointer>
#include <QQuickWindow>
#include <QtQuick/private/qquickrendercontrol_p.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vel::LogSeverity;
using vel::foundation::testing::RecordingServices;
using vel::services::qtUtils::createGraphicsContext;
using vel::services::qtUtils::GraphicsContext;
using vel::services::qtUtils::GraphicsResources;
using vel::services::qtUtils::GraphicsTexture;
using vel::services::qtUtils::leakedGraphicsObjects;
using vel::services::qtUtils::OpenGLGraphicsTexture;
using vel::services::qtUtils::QtRenderControl;

// Compared as a whole with the logged warnings, so a change to the wording has to be made here
// too.
constexpr const char kLeakLine[] =
        "Failed to make current context during graphics resources cleanup, leaking resources to avoid potential crash";

using Journal = std::shared_ptr<std::vector<std::string>>;

// A context that records what is asked of it; makeCurrent answers as told.
class FakeContext : public GraphicsContext {
public:
    // The journal is shared with the fixture, so entries written by destructors can still be read
    // after the objects are gone.
    FakeContext(Journal journal, bool current) : mJournal(std::move(journal)), mCurrent(current) {}
    ~FakeContext() override { mJournal->push_back("~context"); }

    void init(QQuickRenderControl*) override { mJournal->push_back("init"); }
    // Records the call and then passes it on, so the base class still does its work on the
    // control.
    void invalidate(QQuickRenderControl* control) override {
        mJournal->push_back("invalidate");
        GraphicsContext::invalidate(control);
    }
    bool isValid() override { return true; }
    vel::Result<void, std::string> makeCurrent(bool recover) override {
        // The flag goes into the journal so that the tests can tell that clean-up asks for a
        // current context without recovery.
        mJournal->push_back(recover ? "makeCurrent(true)" : "makeCurrent(false)");
        if (mCurrent) return vel::makeOk();
        return vel::makeError(std::string("make current failure"));
    }
    void doneCurrent() override { mJournal->push_back("doneCurrent"); }
    vel::Result<std::shared_ptr<GraphicsTexture>, std::string> createTexture(const QSize&) override {
        return vel::makeError(std::string("no textures here"));
    }

private:
    Journal mJournal;
    bool mCurrent;
};

class FakeTexture : public OpenGLGraphicsTexture {
public:
    // A null framebuffer keeps GL out of it; what these tests need from the texture is the moment
    // of its end.
    explicit FakeTexture(Journal journal) : OpenGLGraphicsTexture(nullptr), mJournal(std::move(journal)) {}
    ~FakeTexture() override { mJournal->push_back("~texture"); }

private:
    Journal mJournal;
};

class GraphicsResourcesTest : public Quarn::Test::QtGuiTest {
protected:
    // Resources holding a fake context, a texture and a render control, each recording its end.
    std::unique_ptr<GraphicsResources> makeResources(bool current) {
        auto resources = std::make_unique<GraphicsResources>();
        resources->context = std::make_shared<FakeContext>(journal, current);
        resources->texture = std::make_shared<FakeTexture>(journal);
        resources->renderControl = std::make_shared<QtRenderControl>();
        // The render control is a real one with no destructor to override here, so its end is
        // taken from QObject's destroyed signal. The lambda keeps its own reference to the
        // journal.
        QObject::connect(resources->renderControl.get(), &QObject::destroyed,
                         [j = journal] { j->push_back("~renderControl"); });
        return resources;
    }

    std::vector<std::string> warnLines() const {
        std::vector<std::string> lines;
        for (const auto& line : services.logger.lines())
            if (line.severity == LogSeverity::WARN) lines.push_back(line.message);
        return lines;
    }

    RecordingServices services;
    Journal journal = std::make_shared<std::vector<std::string>>();
};

// The number in the message is the value of QSGRendererInterface::Software, which the ASSERT above
// it confirms as the API in use.
TEST_F(GraphicsResourcesTest, TheSoftwareRendererHasNoGraphicsContext) {
    QQuickWindow window;
    ASSERT_NE(window.rendererInterface(), nullptr);
    ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    auto made = createGraphicsContext(window, nullptr);
    ASSERT_TRUE(made.isError());
    EXPECT_EQ(made.peekErrorUnchecked(), "unsupported graphics API: [1]");
}

TEST_F(GraphicsResourcesTest, ReleasedInOrderWhileTheContextIsCurrent) {
    const std::size_t leaked = leakedGraphicsObjects().size();
    makeResources(true).reset();
    // The order is the point. The context becomes current first, because GL objects can be freed
    // only then; invalidate runs while the control still exists; control and texture follow; and
    // the context is let go and destroyed last.
    EXPECT_EQ(*journal, (std::vector<std::string>{"makeCurrent(false)", "invalidate", "~renderControl", "~texture",
                                                  "doneCurrent", "~context"}));
    EXPECT_EQ(leakedGraphicsObjects().size(), leaked);
    EXPECT_TRUE(warnLines().empty());
}

TEST_F(GraphicsResourcesTest, WithoutContextNothingIsMadeCurrent) {
    const std::size_t leaked = leakedGraphicsObjects().size();
    auto resources = makeResources(true);
    resources->context.reset();
    // Resetting the context has just written "~context", which is not part of what is checked.
    journal->clear();
    resources.reset();
    EXPECT_EQ(*journal, (std::vector<std::string>{"~renderControl", "~texture"}));
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
    EXPECT_EQ(leakedGraphicsObjects().size(), leaked);
    EXPECT_TRUE(warnLines().empty());
}

// Letting go of GL objects without a current context could crash, so the control, the texture and
// the context are moved to a list that keeps them alive. Two rounds show that the list and the
// warnings add up: 3 entries more after the first, 6 after the second.
TEST_F(GraphicsResourcesTest, AContextThatCannotBeMadeCurrentLeavesAllThreeBehind) {
    const std::size_t leaked = leakedGraphicsObjects().size();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        journal->clear();
        auto resources = makeResources(false);
        // Addresses are noted now, since resources will be gone when the list is checked.
        const void* control = resources->renderControl.get();
        const void* texture = resources->texture.get();
        const void* context = resources->context.get();
        // A window on the control, so that there is something to detach from.
        auto window = std::make_unique<QQuickWindow>(resources->renderControl.get());
        // Makes sure that the window was attached, so that the null found later proves a detach.
        ASSERT_EQ(QQuickRenderControlPrivate::get(resources->renderControl.get())->window, window.get());

        resources.reset();
        EXPECT_EQ(*journal, (std::vector<std::string>{"makeCurrent(false)"})) << "nothing released";
        const auto& list = leakedGraphicsObjects();
        // Has to be an ASSERT: the lookups below count back from the end of the list and need at
        // least three entries. They come in the order control, texture, context.
        ASSERT_EQ(list.size(), leaked + 3 * round);
        EXPECT_EQ(list[list.size() - 3].get(), control);
        EXPECT_EQ(list[list.size() - 2].get(), texture);
        EXPECT_EQ(list[list.size() - 1].get(), context);
        auto* leftControl = static_cast<QtRenderControl*>(list[list.size() - 3].get());
        EXPECT_EQ(QQuickRenderControlPrivate::get(leftControl)->window, nullptr) << "detached";
        // The recorder lives through both rounds, so the second expects two equal lines.
        EXPECT_EQ(warnLines(), std::vector<std::string>(round, kLeakLine));

        // The window's end no longer reaches the control it was made on.
        window.reset();
        EXPECT_EQ(*journal, (std::vector<std::string>{"makeCurrent(false)"}));
    }
}

TEST_F(GraphicsResourcesTest, DetachWithoutRenderControlIsHarmless) {
    GraphicsResources resources;
    // The control is still null here, and the call must simply do nothing.
    resources.detachRenderControl();
    QtRenderControl control;
    QQuickWindow window(&control);
    // The control lives on the stack, so the deleter does nothing; a normal one would delete it a
    // second time.
    resources.renderControl = std::shared_ptr<QtRenderControl>(&control, [](QtRenderControl*) {});
    resources.detachRenderControl();
    EXPECT_EQ(QQuickRenderControlPrivate::get(&control)->window, nullptr);
    // Locals end in reverse order, the control before resources, so the pointer is dropped here to
    // keep the destructor from working on a control that is gone.
    resources.renderControl.reset();
}

TEST_F(GraphicsResourcesTest, RenderWindowIsNullOnceTheWindowIsGone) {
    auto window = std::make_unique<QWindow>();
    QtRenderControl control(window.get());
    // Starts as something other than zero, so that the (0, 0) below is known to have been written
    // by the call. It is written even when there is no window left, and a null offset is accepted.
    QPoint offset(5, 7);
    EXPECT_EQ(control.renderWindow(&offset), window.get());
    EXPECT_EQ(offset, QPoint(0, 0));
    EXPECT_EQ(control.renderWindow(nullptr), window.get());

    // The control must notice the end of its window by itself; nobody calls setWindow in between.
    window.reset();
    offset = QPoint(5, 7);
    EXPECT_EQ(control.renderWindow(&offset), nullptr);
    EXPECT_EQ(offset, QPoint(0, 0));

    QWindow other;
    control.setWindow(&other);
    EXPECT_EQ(control.renderWindow(nullptr), &other);
}

TEST_F(GraphicsResourcesTest, ATextureWithoutFramebufferIsEmpty) {
    OpenGLGraphicsTexture texture(nullptr);
    EXPECT_FALSE(texture.isValid());
    // (-1, -1) is what a default QSize holds, meaning "no size", and differs from an empty 0 × 0
    // texture.
    EXPECT_EQ(texture.size(), QSize(-1, -1));
    EXPECT_TRUE(texture.toImage().isNull());
    QQuickWindow window;
    // Without a framebuffer there is nothing to bind, so the window keeps drawing to its own
    // surface.
    texture.bindTo(&window);
    EXPECT_EQ(window.renderTarget(), nullptr);
}

}  // namespace
