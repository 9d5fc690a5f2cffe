/*
 * Creates the OpenGL context that QML content is drawn with, recovers it when it is lost, and
 * makes framebuffer textures in it. The context is chosen by the graphics API of a given window,
 * made current on its own offscreen surface, and used by init to set up a render control.
 * GraphicsResources holds context, texture and render control together; its destructor either
 * releases them in order or parks them in one process-wide list.
 */
#include <vel/services/qtUtils/GraphicsResources.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/services/logging/Log.h>
#include <vel/services/qtUtils/RenderControlDetach.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSurfaceFormat>

#include <fmt/format.h>

#include <utility>

namespace vel::services::qtUtils {

namespace {

// Never destroyed: what is in it must outlive every GL driver call of the process.
std::vector<std::shared_ptr<void>>& leakList() {
    // Held through a pointer that is never deleted, so static destruction at exit does not run the
    // entries' destructors. Each shared_ptr<void> still carries the deleter of its real type, so
    // clearing the list would destroy the objects.
    static auto* const list = new std::vector<std::shared_ptr<void>>();
    return *list;
}

}  // namespace

void GraphicsContext::invalidate(QQuickRenderControl* control) { control->invalidate(); }

void GraphicsContext::releaseResources(QQuickWindow* window) { window->releaseResources(); }

void GraphicsContext::initialize(QQuickRenderControl*) {}

void GraphicsTexture::unbindFrom(QQuickWindow* window) { window->setRenderTarget(nullptr); }

OpenGLGraphicsContext::OpenGLGraphicsContext(std::shared_ptr<OpenGLGraphicsContext> share)
    : mShareContext(std::move(share)) {
    mContext = std::make_unique<QOpenGLContext>();
    mContext->setShareContext(mShareContext ? mShareContext->mContext.get() : nullptr);
    mContext->create();
    mSurface = std::make_unique<QOffscreenSurface>();
    // Read after create(), when format() tells what was granted rather than what was asked for;
    // makeCurrent needs a surface compatible with that.
    mSurface->setFormat(mContext->format());
    mSurface->create();
}

OpenGLGraphicsContext::~OpenGLGraphicsContext() = default;

// QQuickRenderControl::initialize needs the context current, so it is made current around the call
// and let go afterwards. No recovery is tried; on failure the error is reported and the control
// stays uninitialized.
void OpenGLGraphicsContext::init(QQuickRenderControl* control) {
    vel::Result<void, std::string> current = makeCurrent(false);
    if (current.isError()) {
        VEL_ASSERT_UNCONDITIONAL(Error, "OpenGL init error: [{}]", current.peekErrorUnchecked());
        return;
    }
    initialize(control);
    mContext->doneCurrent();
}

bool OpenGLGraphicsContext::isValid() { return mContext && mContext->isValid(); }

vel::Result<void, std::string> OpenGLGraphicsContext::makeCurrent(bool recover) {
    if (!mContext) return vel::makeError(std::string("null context"));
    if (mContext->makeCurrent(mSurface.get())) return vel::makeOk();
    if (!recover) return vel::makeError(std::string("make current failure"));

    // A lost share context is made again first, so this one shares its new resources.
    if (mShareContext && !mShareContext->mContext->isValid()) {
        mShareContext->mContext->create();
        // Qt reads the share context only in create(), so the order must stay: recreate the share
        // context, link it, then create this one.
        mContext->setShareContext(mShareContext->mContext.get());
    }
    mContext->create();
    if (mContext->isValid() && mContext->makeCurrent(mSurface.get())) return vel::makeOk();
    return vel::makeError(std::string("make current failure after recovery"));
}

void OpenGLGraphicsContext::doneCurrent() {
    if (mContext) mContext->doneCurrent();
}

vel::Result<std::shared_ptr<GraphicsTexture>, std::string> OpenGLGraphicsContext::createTexture(const QSize& size) {
    auto texture = std::make_shared<OpenGLGraphicsTexture>(std::make_unique<QOpenGLFramebufferObject>(
            size, QOpenGLFramebufferObject::CombinedDepthStencil, GL_TEXTURE_2D, 0));
    if (!texture->isValid()) return vel::makeError(std::string("invalid OpenGL texture"));
    return vel::makeOk(std::shared_ptr<GraphicsTexture>(std::move(texture)));
}

void OpenGLGraphicsContext::initialize(QQuickRenderControl* control) { control->initialize(mContext.get()); }

OpenGLGraphicsTexture::OpenGLGraphicsTexture(std::unique_ptr<QOpenGLFramebufferObject> framebuffer)
    : mFramebuffer(std::move(framebuffer)) {}

OpenGLGraphicsTexture::~OpenGLGraphicsTexture() = default;

bool OpenGLGraphicsTexture::isValid() { return mFramebuffer && mFramebuffer->isValid(); }

QSize OpenGLGraphicsTexture::size() { return mFramebuffer ? mFramebuffer->size() : QSize(-1, -1); }

QImage OpenGLGraphicsTexture::toImage() { return mFramebuffer ? mFramebuffer->toImage() : QImage(); }

void OpenGLGraphicsTexture::bindTo(QQuickWindow* window) {
    // The window keeps a raw pointer and does not own the framebuffer, so unbindFrom has to run
    // before this texture goes away if the window is to render again.
    if (mFramebuffer) window->setRenderTarget(mFramebuffer.get());
}

QtRenderControl::QtRenderControl(QWindow* window) : QQuickRenderControl(nullptr), mWindow(window) {}

// Qt asks this for the real window behind off-screen content, for example to find its device pixel
// ratio. The QPointer turns null when that window is destroyed, so no dangling pointer is
// returned.
QWindow* QtRenderControl::renderWindow(QPoint* offset) {
    if (offset != nullptr) *offset = QPoint(0, 0);
    return mWindow.data();
}

void QtRenderControl::setWindow(QWindow* window) { mWindow = window; }

GraphicsResources::GraphicsResources() : QObject(nullptr) {}

GraphicsResources::~GraphicsResources() {
    if (context) {
        // Recovery would create a new native context, not the one in which the control's and the
        // texture's GL objects were made.
        if (context->makeCurrent(false).isError()) {
            VEL_LOG(WARN,
                    "Failed to make current context during graphics resources cleanup, leaking resources to avoid "
                    "potential crash");
            // Detaching must come before the moves, as it reads the renderControl member. The
            // moves leave all three members null, so the resets at the end do nothing; a missing
            // control or texture is stored as a null entry.
            detachRenderControl();
            leakList().push_back(std::move(renderControl));
            leakList().push_back(std::move(texture));
            leakList().push_back(std::move(context));
        } else {
            // The control gives up its scene graph resources and the texture its framebuffer while
            // the context is current, which is why doneCurrent comes last. A reset destroys the
            // object only when nobody else shares it.
            if (renderControl) context->invalidate(renderControl.get());
            renderControl.reset();
            texture.reset();
            context->doneCurrent();
        }
    }
    renderControl.reset();
    texture.reset();
    context.reset();
}

void GraphicsResources::detachRenderControl() { detail::detachRenderControlWindow(renderControl.get()); }

vel::Result<std::shared_ptr<GraphicsContext>, std::string> createGraphicsContext(
        QQuickWindow& window, std::shared_ptr<GraphicsContext> share) {
    const QSGRendererInterface* renderer = window.rendererInterface();
    if (renderer == nullptr) return vel::makeError(std::string("invalid renderer interface"));
    const QSGRendererInterface::GraphicsApi api = renderer->graphicsApi();
    if (api == QSGRendererInterface::OpenGL || api == QSGRendererInterface::OpenGLRhi) {
        return createOpenGLContext(std::move(share));
    }
    return vel::makeError(fmt::format("unsupported graphics API: [{}]", static_cast<int>(api)));
}

vel::Result<std::shared_ptr<GraphicsContext>, std::string> createOpenGLContext(std::shared_ptr<GraphicsContext> share) {
    auto context = std::make_shared<OpenGLGraphicsContext>(std::dynamic_pointer_cast<OpenGLGraphicsContext>(share));
    if (!context->isValid()) return vel::makeError(std::string("invalid OpenGL context"));
    return vel::makeOk(std::shared_ptr<GraphicsContext>(std::move(context)));
}

void setDefaultSurfaceFormat() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setDepthBufferSize(16);
    format.setStencilBufferSize(8);
    format.setSwapInterval(1);
    format.setSwapBehavior(QSurfaceFormat::TripleBuffer);
    format.setAlphaBufferSize(8);
    QSurfaceFormat::setDefaultFormat(format);
}

void setPersistentGraphics(QQuickWindow& window, bool persistent) {
    window.setPersistentOpenGLContext(persistent);
    window.setPersistentSceneGraph(persistent);
}

// Has to run before the native window is created, because Qt does not resolve the format again for
// an existing one.
void enableAlphaChannel(QWindow& window) {
    QSurfaceFormat format = window.format();
    format.setAlphaBufferSize(8);
    window.setFormat(format);
}

const std::vector<std::shared_ptr<void>>& leakedGraphicsObjects() { return leakList(); }

}  // namespace vel::services::qtUtils
