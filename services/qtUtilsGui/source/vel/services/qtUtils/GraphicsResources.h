#pragma once

// What a QML view renders with: an OpenGL context that is made current on a surface of its own,
// the texture an off-screen view draws into, and the render control of off-screen views, held
// together by GraphicsResources, which releases them in order or, when that could crash, never.
// Everything here lives on the GUI thread (QOffscreenSurface must be made there).

#include <vel/foundation/result/Result.h>

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickRenderControl>
#include <QSize>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QQuickWindow;

namespace vel::services::qtUtils {

class GraphicsTexture;

class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
    virtual void init(QQuickRenderControl* control) = 0;
    virtual void invalidate(QQuickRenderControl* control);
    virtual bool isValid() = 0;
    virtual vel::Result<void, std::string> makeCurrent(bool recover) = 0;
    virtual void doneCurrent() = 0;
    // The context must be current.
    virtual vel::Result<std::shared_ptr<GraphicsTexture>, std::string> createTexture(const QSize& size) = 0;
    virtual void releaseResources(QQuickWindow* window);
    virtual void initialize(QQuickRenderControl* control);
};

class GraphicsTexture {
public:
    virtual ~GraphicsTexture() = default;
    virtual bool isValid() = 0;
    virtual QSize size() = 0;
    virtual QImage toImage() = 0;
    virtual void bindTo(QQuickWindow* window) = 0;
    virtual void unbindFrom(QQuickWindow* window);
};

class OpenGLGraphicsContext : public GraphicsContext {
public:
    // Shares the resources of share's context when given. A context that could not be made is
    // reported by isValid().
    explicit OpenGLGraphicsContext(std::shared_ptr<OpenGLGraphicsContext> share);
    ~OpenGLGraphicsContext() override;
    OpenGLGraphicsContext(const OpenGLGraphicsContext&) = delete;
    OpenGLGraphicsContext& operator=(const OpenGLGraphicsContext&) = delete;

    // Reports "OpenGL init error: [{}]" when the context cannot be made current.
    void init(QQuickRenderControl* control) override;
    bool isValid() override;
    // recover: recreates an invalid share context and this one before a second try.
    vel::Result<void, std::string> makeCurrent(bool recover) override;
    void doneCurrent() override;
    vel::Result<std::shared_ptr<GraphicsTexture>, std::string> createTexture(const QSize& size) override;
    void initialize(QQuickRenderControl* control) override;

    QOpenGLContext* openGLContext() const { return mContext.get(); }
    QOffscreenSurface* surface() const { return mSurface.get(); }

private:
    // Destroyed in reverse: the context before the surface it was current on.
    std::unique_ptr<QOffscreenSurface> mSurface;
    std::shared_ptr<OpenGLGraphicsContext> mShareContext;
    std::unique_ptr<QOpenGLContext> mContext;
};

class OpenGLGraphicsTexture : public GraphicsTexture {
public:
    // framebuffer may be empty: the texture is then not valid and draws nothing.
    explicit OpenGLGraphicsTexture(std::unique_ptr<QOpenGLFramebufferObject> framebuffer);
    ~OpenGLGraphicsTexture() override;
    OpenGLGraphicsTexture(const OpenGLGraphicsTexture&) = delete;
    OpenGLGraphicsTexture& operator=(const OpenGLGraphicsTexture&) = delete;

    bool isValid() override;
    // (-1, -1) without framebuffer.
    QSize size() override;
    // Null without framebuffer.
    QImage toImage() override;
    void bindTo(QQuickWindow* window) override;

private:
    std::unique_ptr<QOpenGLFramebufferObject> mFramebuffer;
};

// The render control of an off-screen view; it names the window the view's content is shown in
// while that window lives.
class QtRenderControl : public QQuickRenderControl {
    Q_OBJECT

public:
    explicit QtRenderControl(QWindow* window = nullptr);

    // The window, or null once it is gone; offset, when given, becomes (0, 0).
    QWindow* renderWindow(QPoint* offset) override;
    void setWindow(QWindow* window);

private:
    QPointer<QWindow> mWindow;
};

class GraphicsResources : public QObject {
    Q_OBJECT

public:
    GraphicsResources();
    // Releases the three in order with the context current. When it cannot be made current
    // they are leaked instead (see leakedGraphicsObjects): releasing GL objects without their
    // context can crash the driver.
    ~GraphicsResources() override;
    GraphicsResources(const GraphicsResources&) = delete;
    GraphicsResources& operator=(const GraphicsResources&) = delete;

    // The render control forgets its window; nothing without a render control.
    void detachRenderControl();

    // Filled by the window factory; all three start empty.
    std::shared_ptr<GraphicsContext> context;
    std::shared_ptr<GraphicsTexture> texture;
    std::shared_ptr<QtRenderControl> renderControl;
};

// A context for the window's renderer: OpenGL only ("invalid renderer interface",
// "unsupported graphics API: [{}]").
vel::Result<std::shared_ptr<GraphicsContext>, std::string> createGraphicsContext(
        QQuickWindow& window, std::shared_ptr<GraphicsContext> share);
// share is used only when it is an OpenGL context ("invalid OpenGL context").
vel::Result<std::shared_ptr<GraphicsContext>, std::string> createOpenGLContext(std::shared_ptr<GraphicsContext> share);

// Depth 16, stencil 8, swap interval 1, triple buffering and alpha 8 over Qt's default format;
// set once during start-up.
void setDefaultSurfaceFormat();
// The window keeps (or gives up) its GL context and scene graph while hidden.
void setPersistentGraphics(QQuickWindow& window, bool persistent);
void enableAlphaChannel(QWindow& window);

// What destroyed graphics resources left behind because their context could not be made
// current: render controls, textures and contexts, in the order they were left. Only grows,
// and lives until the process ends. GUI thread only.
const std::vector<std::shared_ptr<void>>& leakedGraphicsObjects();

}  // namespace vel::services::qtUtils
