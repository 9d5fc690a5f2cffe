/*
 * Opens an X connection, picks a framebuffer configuration, creates a window with that
 * configuration's visual and leaves a GL context current on it in the constructing thread. The
 * constructor branches once, to a GLX or an EGL path, and both fill the same display and window
 * handles. A step that fails stores a text and ends the setup, so a test asks ok() before it
 * draws, swaps or moves the focus. The destructor reads the same handles to learn how far the
 * setup came.
 */
#pragma once

// A window of its own and a GL context current on it, for tests on an X display: GLX's
// ordinary context, a 3.3 core context through glXCreateContextAttribsARB, or an EGL window
// surface with desktop GL (or OpenGL ES 2), with or without an alpha channel (a 32- or 24-bit colour buffer). Links
// the real libraries; the code under test must find them loaded.

#include <EGL/egl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace GlTest {

// The first two kinds are built by makeGlx, the last two by makeEgl. A further EGL kind has to be
// added both to egl() and to the constructor's own test.
enum class Kind { Glx, GlxCore, Egl, EglEs2 };

// Failure is kept as a state, not thrown: a half-built object is still destroyed normally, so the
// handles made before the error are released.
class Context {
public:
    Context(Kind kind, int width, int height, bool alpha = false) : mKind(kind), mAlpha(alpha) {
        mDisplay = XOpenDisplay(nullptr);
        if (mDisplay == nullptr) {
            mError = "no display";
            return;
        }
        if (kind == Kind::Egl || kind == Kind::EglEs2) makeEgl(width, height);
        else makeGlx(width, height);
    }
    // Goes from the dependent objects to what they rest on: context and surface, EGL display,
    // window, and last the connection.
    ~Context() {
        if (mDisplay == nullptr) return;
        if (egl() && mEgl != EGL_NO_DISPLAY) {
            // A context or surface that is still current is merely marked for deletion, so it is
            // unbound before it is destroyed.
            eglMakeCurrent(mEgl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (mEglContext != EGL_NO_CONTEXT) eglDestroyContext(mEgl, mEglContext);
            if (mSurface != EGL_NO_SURFACE) eglDestroySurface(mEgl, mSurface);
            eglTerminate(mEgl);
        } else if (mGlx != nullptr) {
            // This unbinds whatever GLX context the calling thread has, even one of another
            // Context; a test that keeps two must call makeCurrent on the survivor.
            glXMakeCurrent(mDisplay, None, nullptr);
            glXDestroyContext(mDisplay, mGlx);
        }
        if (mWindow != 0) XDestroyWindow(mDisplay, mWindow);
        XCloseDisplay(mDisplay);
    }
    // The object owns its handles; a copy would destroy them a second time.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }
    void swap() {
        if (egl()) eglSwapBuffers(mEgl, mSurface);
        else glXSwapBuffers(mDisplay, mWindow);
    }
    // The window takes the input focus.
    void focus() {
        // X accepts the focus only for a viewable window, which is why makeWindow has to have
        // mapped it before.
        XSetInputFocus(mDisplay, mWindow, RevertToParent, CurrentTime);
        // Waits until the server has handled the request, so the focus change is not left in the
        // client's output queue.
        XSync(mDisplay, False);
    }
    bool makeCurrent() {
        // The bound API is state of the thread, and a Context of the other EGL kind may have
        // changed it, so it is set again before the context is bound.
        if (egl())
            return eglBindAPI(mKind == Kind::EglEs2 ? EGL_OPENGL_ES_API : EGL_OPENGL_API) &&
                   eglMakeCurrent(mEgl, mSurface, mSurface, mEglContext);
        return glXMakeCurrent(mDisplay, mWindow, mGlx);
    }

private:
    bool egl() const { return mKind == Kind::Egl || mKind == Kind::EglEs2; }

    // Visual and depth must come from the chosen configuration, because a context or surface made
    // from that configuration needs a window of a matching visual. The handle also goes into
    // mWindow, for binding, swapping and the destructor.
    Window makeWindow(Visual* visual, int depth, int width, int height) {
        const Window root = DefaultRootWindow(mDisplay);
        XSetWindowAttributes attributes{};
        attributes.colormap = XCreateColormap(mDisplay, root, visual, AllocNone);
        mWindow = XCreateWindow(mDisplay, root, 0, 0, unsigned(width), unsigned(height), 0, depth, InputOutput, visual,
                                CWColormap, &attributes);
        XMapWindow(mDisplay, mWindow);
        // The window now exists on the server before GLX or EGL is asked to use it.
        XSync(mDisplay, False);
        return mWindow;
    }

    void makeGlx(int width, int height) {
        // Attribute and value pairs, ended by None. The sizes are lower bounds: 8 asks for at
        // least 8 bits, and 0 for alpha sets no bound.
        const int wanted[] = {GLX_X_RENDERABLE,
                              True,
                              GLX_DRAWABLE_TYPE,
                              GLX_WINDOW_BIT,
                              GLX_RENDER_TYPE,
                              GLX_RGBA_BIT,
                              GLX_RED_SIZE,
                              8,
                              GLX_GREEN_SIZE,
                              8,
                              GLX_BLUE_SIZE,
                              8,
                              GLX_DOUBLEBUFFER,
                              True,
                              GLX_DEPTH_SIZE,
                              24,
                              GLX_ALPHA_SIZE,
                              mAlpha ? 8 : 0,
                              None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(mDisplay, DefaultScreen(mDisplay), wanted, &count);
        if (configs == nullptr || count < 1) {
            mError = "no GLX configuration";
            return;
        }
        const GLXFBConfig config = configs[0];
        // Frees the array, not the configurations it lists, so the handle copied from its first
        // entry stays usable.
        XFree(configs);
        XVisualInfo* info = glXGetVisualFromFBConfig(mDisplay, config);
        if (info == nullptr) {
            mError = "no visual";
            return;
        }
        makeWindow(info->visual, info->depth, width, height);
        XFree(info);
        if (mKind == Kind::GlxCore) {
            using Create = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
            // An extension function is looked up by name at run time. A null result leaves mGlx
            // null, which the check at the end of this method turns into the error.
            auto create = reinterpret_cast<Create>(
                    glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
            const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB,
                                      3,
                                      GLX_CONTEXT_MINOR_VERSION_ARB,
                                      3,
                                      GLX_CONTEXT_PROFILE_MASK_ARB,
                                      GLX_CONTEXT_CORE_PROFILE_BIT_ARB,
                                      None};
            mGlx = create != nullptr ? create(mDisplay, config, nullptr, True, attributes) : nullptr;
        } else {
            mGlx = glXCreateNewContext(mDisplay, config, GLX_RGBA_TYPE, nullptr, True);
        }
        if (mGlx == nullptr || !glXMakeCurrent(mDisplay, mWindow, mGlx)) mError = "no GLX context";
    }

    void makeEgl(int width, int height) {
        mEgl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(mDisplay));
        const bool es = mKind == Kind::EglEs2;
        // The order matters: the display must be initialised before it is used, and the bound API
        // decides which type of context eglCreateContext makes later.
        if (mEgl == EGL_NO_DISPLAY || !eglInitialize(mEgl, nullptr, nullptr) ||
            !eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API)) {
            mError = "no EGL display";
            return;
        }
        const EGLint alphaSize = mAlpha ? 8 : 0;
        const EGLint wanted[] = {EGL_SURFACE_TYPE,
                                 EGL_WINDOW_BIT,
                                 EGL_RED_SIZE,
                                 8,
                                 EGL_GREEN_SIZE,
                                 8,
                                 EGL_BLUE_SIZE,
                                 8,
                                 EGL_ALPHA_SIZE,
                                 alphaSize,
                                 EGL_RENDERABLE_TYPE,
                                 es ? EGL_OPENGL_ES2_BIT : EGL_OPENGL_BIT,
                                 EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // Finding no match still counts as success with a count of 0, so both the result and the
        // count are tested.
        if (!eglChooseConfig(mEgl, wanted, &config, 1, &count) || count < 1) {
            mError = "no EGL configuration";
            return;
        }
        EGLint visualId = 0;
        // On X11 this attribute is the id of an X visual; the lookup below turns it into the
        // visual and depth that the window needs.
        eglGetConfigAttrib(mEgl, config, EGL_NATIVE_VISUAL_ID, &visualId);
        XVisualInfo templ{};
        templ.visualid = VisualID(visualId);
        int found = 0;
        XVisualInfo* info = XGetVisualInfo(mDisplay, VisualIDMask, &templ, &found);
        if (info == nullptr) {
            mError = "no visual";
            return;
        }
        makeWindow(info->visual, info->depth, width, height);
        XFree(info);
        mSurface = eglCreateWindowSurface(mEgl, config, mWindow, nullptr);
        const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        // An ES context has to ask for version 2, since the default is 1; a desktop context takes
        // the default attributes.
        mEglContext = eglCreateContext(mEgl, config, EGL_NO_CONTEXT, es ? version : nullptr);
        // Surface and context are checked together; if just one was made, the destructor still
        // finds and destroys it.
        if (mSurface == EGL_NO_SURFACE || mEglContext == EGL_NO_CONTEXT ||
            !eglMakeCurrent(mEgl, mSurface, mSurface, mEglContext))
            mError = "no EGL context";
    }

    Kind mKind;
    bool mAlpha;
    std::string mError;
    // From here on each initial value means "not made", and the destructor relies on that.
    Display* mDisplay = nullptr;
    Window mWindow = 0;
    GLXContext mGlx = nullptr;
    EGLDisplay mEgl = EGL_NO_DISPLAY;
    EGLSurface mSurface = EGL_NO_SURFACE;
    EGLContext mEglContext = EGL_NO_CONTEXT;
};

}  // namespace GlTest
