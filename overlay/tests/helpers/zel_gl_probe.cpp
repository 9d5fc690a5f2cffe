// Hooks a real library's frame presentation by name in a small GL program on the X display:
//   zel_gl_probe egl      eglSwapBuffers of libEGL.so.1 (EGL window surface)
//   zel_gl_probe glx      glXSwapBuffers of libGLX.so.0 (GLX window)
//   zel_gl_probe glstub   glXSwapBuffers of libGL.so.1 (its dispatch stub: refused)
// Draws 100 frames of green through the hook, reads the window's pixels back and prints one
// line: the frames the replacement counted and the colour of the window's centre.
#include <hook/HookAPI.h>
#include <logger/ZelLogger.h>

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kSize = 64;
constexpr int kFrames = 100;

int gFrames = 0;
// HookAPI gets the address of this pointer, and the replacement calls through it on each frame, so
// it must be filled before the first hooked swap. The same address goes back to UnhookAPI.
void* gEglNext = nullptr;
void* gGlxNext = nullptr;

// Must keep the exact signature of the function it replaces. It counts first and then hands the
// library's own result back, so the caller sees a normal swap.
EGLBoolean eglSwapBuffersHook(EGLDisplay display, EGLSurface surface) {
    ++gFrames;
    return reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface)>(gEglNext)(display, surface);
}

void glXSwapBuffersHook(Display* display, GLXDrawable drawable) {
    ++gFrames;
    reinterpret_cast<void (*)(Display*, GLXDrawable)>(gGlxNext)(display, drawable);
}

// The visual may differ from the root window's, and X then refuses a window without a colormap of
// that visual, so one is created for it here.
Window MakeWindow(Display* display, Visual* visual, int depth) {
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual, AllocNone);
    const Window window =
            XCreateWindow(display, root, 0, 0, kSize, kSize, 0, depth, InputOutput, visual, CWColormap, &attributes);
    XMapWindow(display, window);
    // Waits until the server has handled the creation and the mapping, so the window exists before
    // EGL or GLX is given its id.
    XSync(display, False);
    return window;
}

void Frame() {
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// The window's centre pixel as the X server has it.
void PrintResult(Display* display, Window window) {
    // Asks the X server and not GL, so the colour shows what was really presented. With 8 bits per
    // channel in red, green, blue order the green frame reads 00ff00; a null image prints 000000.
    XImage* image = XGetImage(display, window, 0, 0, kSize, kSize, AllPlanes, ZPixmap);
    unsigned long pixel = image != nullptr ? XGetPixel(image, kSize / 2, kSize / 2) : 0;
    if (image != nullptr) XDestroyImage(image);
    std::printf("frames=%d pixel=%06lx\n", gFrames, pixel & 0xFFFFFF);
}

// Returns 3 when the display, config or context cannot be set up and 4 when the hook is refused,
// so a caller can tell an unsuitable machine from a failed hook.
int RunEgl(Display* display) {
    EGLDisplay egl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(display));
    // EGL starts out with OpenGL ES as its current API, so desktop OpenGL has to be bound before
    // the context is created.
    if (egl == EGL_NO_DISPLAY || !eglInitialize(egl, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API)) return 3;
    const EGLint wanted[] = {EGL_SURFACE_TYPE,    EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                             EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // eglChooseConfig also succeeds when nothing matches, hence the separate check of the count.
    if (!eglChooseConfig(egl, wanted, &config, 1, &count) || count < 1) return 3;
    EGLint visualId = 0;
    // The X window has to be created with the visual this config belongs to, otherwise the window
    // surface can be refused.
    eglGetConfigAttrib(egl, config, EGL_NATIVE_VISUAL_ID, &visualId);
    XVisualInfo templ{};
    templ.visualid = VisualID(visualId);
    int found = 0;
    XVisualInfo* info = XGetVisualInfo(display, VisualIDMask, &templ, &found);
    if (info == nullptr) return 3;
    const Window window = MakeWindow(display, info->visual, info->depth);
    // Freed only after the window has taken the visual and the depth from it.
    XFree(info);
    EGLSurface surface = eglCreateWindowSurface(egl, config, window, nullptr);
    EGLContext context = eglCreateContext(egl, config, EGL_NO_CONTEXT, nullptr);
    if (surface == EGL_NO_SURFACE || context == EGL_NO_CONTEXT || !eglMakeCurrent(egl, surface, surface, context)) {
        return 3;
    }
    // Installed with the context already current and before the loop, so the replacement can count
    // all 100 swaps. The loop calls eglSwapBuffers by its ordinary name.
    if (!AmbrelZel::HookAPI("libEGL.so.1", "eglSwapBuffers", reinterpret_cast<const void*>(&eglSwapBuffersHook),
                            &gEglNext)) {
        return 4;
    }
    for (int i = 0; i < kFrames; ++i) {
        Frame();
        eglSwapBuffers(egl, surface);
    }
    // Lets the drawing complete before the window is read through X.
    glFinish();
    PrintResult(display, window);
    const bool unhooked = AmbrelZel::UnhookAPI("libEGL.so.1", "eglSwapBuffers", &gEglNext);
    // One more swap after unhooking: frames stays at 100 if the library's function runs directly
    // and becomes 101 if the replacement is still reached.
    eglSwapBuffers(egl, surface);
    std::printf("unhooked=%d frames=%d\n", unhooked ? 1 : 0, gFrames);
    // The context is released first, because EGL puts off destroying a context or surface that is
    // still current.
    eglMakeCurrent(egl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(egl, context);
    eglDestroySurface(egl, surface);
    eglTerminate(egl);
    return 0;
}

// The module decides which library's glXSwapBuffers is hooked; the calls in here are the same for
// both. A refusal is a reportable result and returns 0, unlike in RunEgl.
int RunGlx(Display* display, const char* module) {
    // GLX_RGBA and GLX_DOUBLEBUFFER are flags without a value, while each size takes the number
    // after it; None ends the list.
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    XVisualInfo* info = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (info == nullptr) return 3;
    const Window window = MakeWindow(display, info->visual, info->depth);
    GLXContext context = glXCreateContext(display, info, nullptr, True);
    XFree(info);
    if (context == nullptr || !glXMakeCurrent(display, window, context)) return 3;
    if (!AmbrelZel::HookAPI(module, "glXSwapBuffers", reinterpret_cast<const void*>(&glXSwapBuffersHook), &gGlxNext)) {
        std::printf("refused\n");
        glXMakeCurrent(display, None, nullptr);
        glXDestroyContext(display, context);
        return 0;
    }
    // Reached only when the hook was accepted, so gGlxNext can be called by the replacement.
    for (int i = 0; i < kFrames; ++i) {
        Frame();
        glXSwapBuffers(display, window);
    }
    glFinish();
    PrintResult(display, window);
    const bool unhooked = AmbrelZel::UnhookAPI(module, "glXSwapBuffers", &gGlxNext);
    glXSwapBuffers(display, window);
    std::printf("unhooked=%d frames=%d\n", unhooked ? 1 : 0, gFrames);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The overlay log (telemetry lines among it) goes to the folder XDG_DATA_HOME names.
    auto* logger = new ZelLogger("Zel");
    logger->enableLogging(true);
    ZelLogger::setInstance(logger);
    logger->startAsyncMode();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    // Stays 2 when the argument matches none of the three modes, the same code as for a wrong
    // argument count.
    int result = 2;
    if (std::strcmp(argv[1], "egl") == 0) result = RunEgl(display);
    if (std::strcmp(argv[1], "glx") == 0) result = RunGlx(display, "libGLX.so.0");
    if (std::strcmp(argv[1], "glstub") == 0) result = RunGlx(display, "libGL.so.1");
    XCloseDisplay(display);
    ZelLogger::setInstance(nullptr);
    return result;
}
