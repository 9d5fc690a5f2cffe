// quarn-zel-demo: a game for the overlay's two modes. An X11 window with four GL quadrants of
// known colours.
//
//     quarn-zel-demo [--size <width>x<height>] [--frames <n>] [--timing] [--count-from-usr1]
//     quarn-zel-demo --hook [--context glx|compat21|core|core-vao|egl] [--check <n>] [the options above]
//
// API mode (without --hook): libZel.so is loaded with dlopen from this program's own folder, as a
// game may load it, and the overlay draws through the C API with this program's callback renderer
// (GL textures and quads); the window's X events go to AmbrelZelProcessEvents.
// --hook draws the quadrants alone and never loads libZel.so: the overlay comes only through
// LD_PRELOAD. Its context: glx, GLX's legacy context (the default); compat21, the same with Mesa's
// version forced to 2.1; core, a 3.3 core context with no vertex array bound at the swap;
// core-vao, the same with one of the game's bound; egl, an EGL window surface with desktop GL.
// --check <n> sets known GL state before each swap and reads it back after it; of every four
// frames three leave a GL error of the game's pending at the swap (invalid enum, value,
// operation). A difference, or glGetError after the swap reading other than the game's error
// and then none, prints "check: FAILED ..." and ends the program with status 1; n frames checked
// print "check: ok <n> frames" once (the program goes on).
// --frames <n> ends the program after n frames; with --timing frames follow each other without a
// pause and the end prints "demo: mean frame time <us> us over <n> frames". --count-from-usr1
// counts the frames of --check, --frames and --timing from SIGUSR1 on (a runner sends it once the
// overlay is up).
// The size defaults to 1280x800; the window sits at (0, 0). It prints "demo: ..." lines (the
// window, Init's status, the overlay's visibility, in the compatibility contexts the overlay's
// texture names) and ends on SIGINT, SIGTERM or the window's close. In the API mode an overlay
// that cannot open (Init fails) ends it at once with a line on stderr and status 1.

#define GL_GLEXT_PROTOTYPES 1
#include <AmbrelZelAPI.h>

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dlfcn.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Mesa is not built for ThreadSanitizer, which cannot see the GL driver's locking between its
// rendering threads: races inside the driver are not ours.
extern "C" const char* __tsan_default_suppressions() { return "race:swrast_dri.so\n"; }
#endif

namespace {

using namespace AmbrelZelAPI;

#pragma pack(push, 1)
// The callback renderer's records as the library hands them over.
struct CallbackContext {
    AmbrelZelRenderingContextT header;
    void* renderer;
};
struct CallbackTexture {
    uint64_t size;
    uint32_t textureId;
    int32_t width;
    int32_t height;
    int64_t byteCount;
    const void* pixels;
};
struct CallbackDraw {
    uint64_t size;
    uint32_t textureId;
    float x, y, width, height;
    float alpha;
    float custom;
    uint32_t background;
};
#pragma pack(pop)
static_assert(sizeof(CallbackContext) == 24);
static_assert(sizeof(CallbackTexture) == 36);
static_assert(sizeof(CallbackDraw) == 40);

constexpr uint32_t kCallbackRenderer = 8;
constexpr uint32_t kDraw = 2;
constexpr uint32_t kApiVersion = 0x401000;

// Top left, top right, bottom left, bottom right.
constexpr uint8_t kQuadrants[4][3] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {200, 200, 40}};

std::atomic<bool> gStop{false};
std::atomic<bool> gCountNow{false};

void onSignal(int) { gStop = true; }
void onCount(int) { gCountNow = true; }

int usage(std::FILE* to, int status) {
    std::fprintf(to,
                 "usage: quarn-zel-demo [--size <width>x<height>] [--frames <n>] [--timing] [--count-from-usr1]\n"
                 "       quarn-zel-demo --hook [--context glx|compat21|core|core-vao|egl] [--check <n>] "
                 "[--size <width>x<height>] [--frames <n>] [--timing] [--count-from-usr1]\n");
    return status;
}

// The drawing interface: six functions taking the object first, the table its first word.
bool pixelsFit(const CallbackTexture* t) {
    return t != nullptr && t->pixels != nullptr && t->width > 0 && t->height > 0 &&
           t->byteCount >= int64_t(t->width) * int64_t(t->height) * 4;
}

int beginFrame(void*) { return 0; }
void endFrame(void*) {}

void upload(GLuint id, const CallbackTexture* t) {
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t->width, t->height, 0, GL_BGRA, GL_UNSIGNED_BYTE, t->pixels);
}

uint32_t createTexture(void*, CallbackTexture* t) {
    if (!pixelsFit(t)) return 0xFFFFFFFF;
    GLuint id = 0;
    glGenTextures(1, &id);
    upload(id, t);
    return id;
}

void updateTexture(void*, CallbackTexture* t) {
    if (pixelsFit(t) && t->textureId != 0xFFFFFFFF) upload(t->textureId, t);
}

void releaseTexture(void*, uint32_t id) {
    if (id == 0xFFFFFFFF) return;
    const GLuint name = id;
    glDeleteTextures(1, &name);
}

void drawTexture(void*, CallbackDraw* d) {
    if (d == nullptr || d->textureId == 0xFFFFFFFF) return;
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glBindTexture(GL_TEXTURE_2D, d->textureId);
    glColor4f(1.0f, 1.0f, 1.0f, d->alpha);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(d->x, d->y);
    glTexCoord2f(1, 0);
    glVertex2f(d->x + d->width, d->y);
    glTexCoord2f(1, 1);
    glVertex2f(d->x + d->width, d->y + d->height);
    glTexCoord2f(0, 1);
    glVertex2f(d->x, d->y + d->height);
    glEnd();
    glDisable(GL_BLEND);
    glDisable(GL_TEXTURE_2D);
}

void* const kRendererTable[6] = {reinterpret_cast<void*>(&beginFrame),     reinterpret_cast<void*>(&endFrame),
                                 reinterpret_cast<void*>(&createTexture),  reinterpret_cast<void*>(&updateTexture),
                                 reinterpret_cast<void*>(&releaseTexture), reinterpret_cast<void*>(&drawTexture)};
struct Renderer {
    void* const* table = kRendererTable;
} gRenderer;

// The C API and the flag setters, taken from libZel.so.
struct ZelLibrary {
    decltype(&AmbrelZelInit_impl) init = nullptr;
    decltype(&AmbrelZelResize_impl) resize = nullptr;
    decltype(&AmbrelZelUpdate_impl) update = nullptr;
    decltype(&AmbrelZelShutdown_impl) shutdown = nullptr;
    decltype(&AmbrelZelProcessEvents_impl) processEvents = nullptr;
    void (*setZelAPI)(bool) = nullptr;
    void (*enableZel)(bool) = nullptr;
};

template <typename Function>
bool take(void* library, const char* name, Function& to) {
    to = reinterpret_cast<Function>(::dlsym(library, name));
    if (to == nullptr) std::fprintf(stderr, "quarn-zel-demo: libZel.so has no %s\n", name);
    return to != nullptr;
}

// libZel.so beside this program's executable, loaded locally: its functions are reached only
// through the pointers, so none of them stands in for the system's.
bool loadZel(ZelLibrary& zel) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::fprintf(stderr, "quarn-zel-demo: cannot read /proc/self/exe\n");
        return false;
    }
    std::string path(self, size_t(length));
    path = path.substr(0, path.rfind('/') + 1) + "libZel.so";
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "quarn-zel-demo: cannot load %s: %s\n", path.c_str(), ::dlerror());
        return false;
    }
    return take(library, "AmbrelZelInit_impl", zel.init) && take(library, "AmbrelZelResize_impl", zel.resize) &&
           take(library, "AmbrelZelUpdate_impl", zel.update) && take(library, "AmbrelZelShutdown_impl", zel.shutdown) &&
           take(library, "AmbrelZelProcessEvents_impl", zel.processEvents) &&
           take(library, "SetZelAPI", zel.setZelAPI) && take(library, "EnableZel", zel.enableZel);
}

void visibilityChanged(bool* visible) {
    std::printf("demo: visible %s\n", visible != nullptr && *visible ? "true" : "false");
}

void reportError(void*, uint32_t code, const char* message, const char*, int) {
    std::printf("demo: report 0x%08X %s\n", code, message != nullptr ? message : "");
}

void drawQuadrants(int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, height, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const int halfW = width / 2, halfH = height / 2;
    const int rects[4][4] = {
            {0, 0, halfW, halfH}, {halfW, 0, width, halfH}, {0, halfH, halfW, height}, {halfW, halfH, width, height}};
    for (int i = 0; i < 4; ++i) {
        glColor3ub(kQuadrants[i][0], kQuadrants[i][1], kQuadrants[i][2]);
        glRecti(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
    }
}

AmbrelZelRenderingResizeT geometry(int width, int height) {
    AmbrelZelRenderingResizeT resize{};
    resize.size = sizeof resize;
    resize.zelRect = {0, 0, width, height};
    resize.screenRect = {0, 0, width, height};
    return resize;
}

enum class ContextKind { Glx, Compat21, Core, CoreVao, Egl };

struct Kind {
    const char* name;
    ContextKind kind;
};
constexpr Kind kKinds[] = {{"glx", ContextKind::Glx},
                           {"compat21", ContextKind::Compat21},
                           {"core", ContextKind::Core},
                           {"core-vao", ContextKind::CoreVao},
                           {"egl", ContextKind::Egl}};

bool isCore(ContextKind kind) { return kind == ContextKind::Core || kind == ContextKind::CoreVao; }
// The check's game binds a vertex array of its own: the core one that asks for it, and the EGL
// one, a compatibility context drawn as engines sharing their core path draw.
bool gameVertexArray(ContextKind kind) { return kind == ContextKind::CoreVao || kind == ContextKind::Egl; }

// The window and its context, of one of the kinds.
class Surface {
public:
    bool open(Display* display, ContextKind kind, int width, int height) {
        mDisplay = display;
        mKind = kind;
        if (kind == ContextKind::Compat21) {
            // Read by Mesa as it makes the context.
            ::setenv("MESA_GL_VERSION_OVERRIDE", "2.1", 1);
            ::setenv("MESA_GLSL_VERSION_OVERRIDE", "120", 1);
        }
        return kind == ContextKind::Egl ? openEgl(width, height) : openGlx(width, height);
    }
    void close() {
        if (mEgl != EGL_NO_DISPLAY) {
            eglMakeCurrent(mEgl, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (mEglContext != EGL_NO_CONTEXT) eglDestroyContext(mEgl, mEglContext);
            if (mEglSurface != EGL_NO_SURFACE) eglDestroySurface(mEgl, mEglSurface);
            eglTerminate(mEgl);
        } else if (mGlx != nullptr) {
            glXMakeCurrent(mDisplay, None, nullptr);
            glXDestroyContext(mDisplay, mGlx);
        }
        if (mWindow != 0) XDestroyWindow(mDisplay, mWindow);
    }
    void swap() {
        if (mEgl != EGL_NO_DISPLAY) eglSwapBuffers(mEgl, mEglSurface);
        else glXSwapBuffers(mDisplay, mWindow);
    }
    Window window() const { return mWindow; }

private:
    void makeWindow(Visual* visual, int depth, int width, int height) {
        const Window root = DefaultRootWindow(mDisplay);
        XSetWindowAttributes set{};
        set.colormap = XCreateColormap(mDisplay, root, visual, AllocNone);
        set.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                         ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
        mWindow = XCreateWindow(mDisplay, root, 0, 0, unsigned(width), unsigned(height), 0, depth, InputOutput, visual,
                                CWColormap | CWEventMask, &set);
    }

    bool openGlx(int width, int height) {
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
                              None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(mDisplay, DefaultScreen(mDisplay), wanted, &count);
        if (configs == nullptr || count < 1) return fail("no true-colour double-buffered GL configuration");
        const GLXFBConfig config = configs[0];
        XFree(configs);
        XVisualInfo* visual = glXGetVisualFromFBConfig(mDisplay, config);
        if (visual == nullptr) return fail("no visual for the GL configuration");
        makeWindow(visual->visual, visual->depth, width, height);
        if (isCore(mKind)) {
            using Create = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
            const auto create = reinterpret_cast<Create>(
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
            // The context most old games make.
            mGlx = glXCreateContext(mDisplay, visual, nullptr, True);
        }
        XFree(visual);
        if (mGlx == nullptr || !glXMakeCurrent(mDisplay, mWindow, mGlx)) return fail("cannot make a GL context");
        return true;
    }

    bool openEgl(int width, int height) {
        mEgl = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(mDisplay));
        if (mEgl == EGL_NO_DISPLAY || !eglInitialize(mEgl, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_API))
            return fail("no EGL display with desktop GL");
        const EGLint wanted[] = {
                EGL_SURFACE_TYPE,    EGL_WINDOW_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8,
                EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (!eglChooseConfig(mEgl, wanted, &config, 1, &count) || count < 1) return fail("no EGL configuration");
        EGLint visualId = 0;
        eglGetConfigAttrib(mEgl, config, EGL_NATIVE_VISUAL_ID, &visualId);
        XVisualInfo templ{};
        templ.visualid = VisualID(visualId);
        int found = 0;
        XVisualInfo* visual = XGetVisualInfo(mDisplay, VisualIDMask, &templ, &found);
        if (visual == nullptr) return fail("no visual for the EGL configuration");
        makeWindow(visual->visual, visual->depth, width, height);
        XFree(visual);
        mEglSurface = eglCreateWindowSurface(mEgl, config, mWindow, nullptr);
        mEglContext = eglCreateContext(mEgl, config, EGL_NO_CONTEXT, nullptr);
        if (mEglSurface == EGL_NO_SURFACE || mEglContext == EGL_NO_CONTEXT ||
            !eglMakeCurrent(mEgl, mEglSurface, mEglSurface, mEglContext))
            return fail("cannot make an EGL context");
        return true;
    }

    static bool fail(const char* what) {
        std::fprintf(stderr, "quarn-zel-demo: %s\n", what);
        return false;
    }

    Display* mDisplay = nullptr;
    ContextKind mKind = ContextKind::Glx;
    Window mWindow = 0;
    GLXContext mGlx = nullptr;
    EGLDisplay mEgl = EGL_NO_DISPLAY;
    EGLSurface mEglSurface = EGL_NO_SURFACE;
    EGLContext mEglContext = EGL_NO_CONTEXT;
};

// The hook mode's quadrants: scissored clears, the same in every kind of context.
void clearQuadrants(int width, int height) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    const int halfW = width / 2, halfH = height / 2;
    // GL's rows count from the bottom: the top quadrants are the upper half.
    const int rects[4][4] = {{0, height - halfH, halfW, halfH},
                             {halfW, height - halfH, width - halfW, halfH},
                             {0, 0, halfW, height - halfH},
                             {halfW, 0, width - halfW, height - halfH}};
    for (int i = 0; i < 4; ++i) {
        glScissor(rects[i][0], rects[i][1], rects[i][2], rects[i][3]);
        glClearColor(kQuadrants[i][0] / 255.0f, kQuadrants[i][1] / 255.0f, kQuadrants[i][2] / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
}

// The check mode's state: objects of the game's, set before each swap and read back after it.
class StateCheck {
public:
    StateCheck(ContextKind kind, int width, int height) : mKind(kind), mWidth(width), mHeight(height) {
        const bool core = isCore(kind);
        const char* vertex =
                core ? "#version 330 core\nlayout(location = 0) in vec2 p;\n"
                       "void main() { gl_Position = vec4(p, 0.0, 1.0); }\n"
                     : "#version 120\nattribute vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
        const char* fragment = core ? "#version 330 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n"
                                    : "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n";
        mProgram = glCreateProgram();
        for (const auto& [type, source] :
             {std::pair{GL_VERTEX_SHADER, vertex}, std::pair{GL_FRAGMENT_SHADER, fragment}}) {
            const GLuint shader = glCreateShader(type);
            glShaderSource(shader, 1, &source, nullptr);
            glCompileShader(shader);
            glAttachShader(mProgram, shader);
            glDeleteShader(shader);
        }
        if (!core) glBindAttribLocation(mProgram, 0, "p");
        glLinkProgram(mProgram);
        glGenTextures(3, mTextures);
        const uint32_t texel = 0xFF00FF00;
        for (GLuint texture : mTextures) {
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, &texel);
        }
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenBuffers(3, mBuffers);
        for (GLuint buffer : mBuffers) {
            glBindBuffer(GL_ARRAY_BUFFER, buffer);
            glBufferData(GL_ARRAY_BUFFER, 64, nullptr, GL_STATIC_DRAW);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glGenFramebuffers(1, &mFramebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mTextures[2], 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (gameVertexArray(kind)) glGenVertexArrays(1, &mVertexArray);
        // The overlay's own unit is the last one.
        glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &mUnits);
        if (mUnits < 3) mUnits = 3;
        mSetupError = glGetError();
    }

    GLenum setupError() const { return mSetupError; }

    // Before the swap: the error the game leaves pending, none or one of three in turn.
    GLenum leaveError(long frame) {
        switch (frame % 4) {
        case 1: glBindTexture(GL_NONE, 0); return GL_INVALID_ENUM;
        case 2: glViewport(0, 0, -1, -1); return GL_INVALID_VALUE;
        case 3:
            // The game's program has no uniform.
            glUniform1f(0, 1.0f);
            return GL_INVALID_OPERATION;
        default: return GL_NO_ERROR;
        }
    }

    // After the frame, before the swap.
    void set() {
        const bool core = isCore(mKind);
        glUseProgram(mProgram);
        glViewport(7, 9, mWidth - 20, mHeight - 30);
        glEnable(GL_SCISSOR_TEST);
        glScissor(1, 2, 3, 4);
        glEnable(GL_BLEND);
        glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
        glBlendEquationSeparate(GL_FUNC_ADD, GL_MAX);
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        // The overlay turns the clip planes off; in compatibility contexts only its attribute
        // stack (glPushAttrib, glPopAttrib) brings them back.
        glEnable(GL_CLIP_PLANE0);
        glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        glDepthMask(GL_FALSE);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        for (GLint unit : {GLint(0), GLint(1), mUnits - 1}) {
            glActiveTexture(GLenum(GL_TEXTURE0 + unit));
            glBindTexture(GL_TEXTURE_2D, mTextures[unit == 0 ? 0 : unit == 1 ? 1 : 2]);
        }
        glActiveTexture(GL_TEXTURE1);
        glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
        if (gameVertexArray(mKind)) glBindVertexArray(mVertexArray);
        glBindBuffer(GL_ARRAY_BUFFER, mBuffers[0]);
        // Attribute 0 and the element-array binding live in the vertex array: none in the core
        // context without one.
        if (!core || mKind == ContextKind::CoreVao) {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mBuffers[1]);
            glEnableVertexAttribArray(0);
            glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));
            // The attribute keeps its buffer; the binding point is let go, as games do.
            glBindBuffer(GL_ARRAY_BUFFER, 0);
        }
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, mBuffers[2]);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 33);
        glPixelStorei(GL_UNPACK_SKIP_ROWS, 2);
        glPixelStorei(GL_UNPACK_SKIP_PIXELS, 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 2);
        if (!core) {
            // What only the attribute stack gives back.
            glColor4f(0.25f, 0.5f, 0.75f, 1.0f);
            glMatrixMode(GL_TEXTURE);
            glEnable(GL_LIGHTING);
            glShadeModel(GL_FLAT);
            glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        }
    }

    // The state as (name, value) pairs.
    std::vector<std::pair<std::string, long>> read() {
        std::vector<std::pair<std::string, long>> state;
        const bool core = isCore(mKind);
        auto integer = [&](const char* name, GLenum what, int count = 1) {
            GLint values[4] = {};
            glGetIntegerv(what, values);
            for (int i = 0; i < count; ++i)
                state.emplace_back(count == 1 ? std::string(name) : std::string(name) + "[" + std::to_string(i) + "]",
                                   values[i]);
        };
        auto enabled = [&](const char* name, GLenum what) { state.emplace_back(name, glIsEnabled(what)); };
        integer("program", GL_CURRENT_PROGRAM);
        integer("viewport", GL_VIEWPORT, 4);
        integer("scissor box", GL_SCISSOR_BOX, 4);
        enabled("scissor test", GL_SCISSOR_TEST);
        enabled("blend", GL_BLEND);
        integer("blend src rgb", GL_BLEND_SRC_RGB);
        integer("blend dst rgb", GL_BLEND_DST_RGB);
        integer("blend src alpha", GL_BLEND_SRC_ALPHA);
        integer("blend dst alpha", GL_BLEND_DST_ALPHA);
        integer("blend equation rgb", GL_BLEND_EQUATION_RGB);
        integer("blend equation alpha", GL_BLEND_EQUATION_ALPHA);
        enabled("depth test", GL_DEPTH_TEST);
        enabled("cull face", GL_CULL_FACE);
        enabled("stencil test", GL_STENCIL_TEST);
        enabled("clip plane 0", GL_CLIP_PLANE0);
        GLboolean mask[4] = {};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        for (int i = 0; i < 4; ++i) state.emplace_back("color mask[" + std::to_string(i) + "]", mask[i]);
        GLboolean depthMask = GL_FALSE;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        state.emplace_back("depth mask", depthMask);
        integer("polygon mode", GL_POLYGON_MODE, core ? 1 : 2);
        integer("active texture", GL_ACTIVE_TEXTURE);
        GLint active = GL_TEXTURE0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        for (GLint unit : {GLint(0), GLint(1), mUnits - 1}) {
            glActiveTexture(GLenum(GL_TEXTURE0 + unit));
            integer(("texture unit " + std::to_string(unit)).c_str(), GL_TEXTURE_BINDING_2D);
        }
        glActiveTexture(GLenum(active));
        integer("draw framebuffer", GL_DRAW_FRAMEBUFFER_BINDING);
        integer("read framebuffer", GL_READ_FRAMEBUFFER_BINDING);
        if (core || gameVertexArray(mKind)) integer("vertex array", GL_VERTEX_ARRAY_BINDING);
        integer("array buffer", GL_ARRAY_BUFFER_BINDING);
        if (!core || mKind == ContextKind::CoreVao) {
            integer("element array buffer", GL_ELEMENT_ARRAY_BUFFER_BINDING);
            GLint attribute = 0;
            for (const auto& [name, what] : {std::pair{"attribute 0 enabled", GL_VERTEX_ATTRIB_ARRAY_ENABLED},
                                             std::pair{"attribute 0 size", GL_VERTEX_ATTRIB_ARRAY_SIZE},
                                             std::pair{"attribute 0 stride", GL_VERTEX_ATTRIB_ARRAY_STRIDE},
                                             std::pair{"attribute 0 type", GL_VERTEX_ATTRIB_ARRAY_TYPE},
                                             std::pair{"attribute 0 buffer", GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING}}) {
                glGetVertexAttribiv(0, what, &attribute);
                state.emplace_back(name, attribute);
            }
            void* pointer = nullptr;
            glGetVertexAttribPointerv(0, GL_VERTEX_ATTRIB_ARRAY_POINTER, &pointer);
            state.emplace_back("attribute 0 pointer", long(reinterpret_cast<intptr_t>(pointer)));
        }
        integer("pixel unpack buffer", GL_PIXEL_UNPACK_BUFFER_BINDING);
        integer("unpack alignment", GL_UNPACK_ALIGNMENT);
        integer("unpack row length", GL_UNPACK_ROW_LENGTH);
        integer("unpack skip rows", GL_UNPACK_SKIP_ROWS);
        integer("unpack skip pixels", GL_UNPACK_SKIP_PIXELS);
        integer("pack alignment", GL_PACK_ALIGNMENT);
        if (!core) {
            GLfloat colour[4] = {};
            glGetFloatv(GL_CURRENT_COLOR, colour);
            for (int i = 0; i < 4; ++i)
                state.emplace_back("current colour[" + std::to_string(i) + "]", long(colour[i] * 1000));
            integer("matrix mode", GL_MATRIX_MODE);
            enabled("lighting", GL_LIGHTING);
            integer("shade model", GL_SHADE_MODEL);
            glActiveTexture(GL_TEXTURE1);
            GLint mode = 0;
            glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
            state.emplace_back("texture env mode", mode);
            glActiveTexture(GLenum(active));
        }
        return state;
    }

private:
    ContextKind mKind;
    int mWidth, mHeight;
    GLuint mProgram = 0;
    GLuint mTextures[3] = {};
    GLuint mBuffers[3] = {};
    GLuint mFramebuffer = 0;
    GLuint mVertexArray = 0;
    GLint mUnits = 2;
    GLenum mSetupError = GL_NO_ERROR;
};

// The first difference between two readings, "" when they agree.
std::string difference(const std::vector<std::pair<std::string, long>>& before,
                       const std::vector<std::pair<std::string, long>>& after) {
    for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i] != after[i])
            return before[i].first + " was " + std::to_string(before[i].second) + ", is " +
                   std::to_string(after[i].second);
    }
    return before.size() == after.size() ? "" : "the readings differ in length";
}

// Compatibility contexts: the overlay's texture names, which start at 45678.
std::string overlayTextures() {
    std::string names;
    for (GLuint name = 45678; name <= 47999; ++name) {
        if (glIsTexture(name)) names += " " + std::to_string(name);
    }
    return names;
}

bool number(const char* text, int& to) {
    char tail = 0;
    return std::sscanf(text, "%d%c", &to, &tail) == 1 && to > 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool hook = false, timing = false, countFromSignal = false;
    ContextKind kind = ContextKind::Glx;
    const char* kindName = "glx";
    bool kindGiven = false;
    int width = 1280, height = 800, frames = 0, check = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool takesValue =
                option == "--size" || option == "--context" || option == "--frames" || option == "--check";
        if (option == "--help" || option == "-help" || option == "-h") return usage(stdout, 0);
        if (takesValue && i + 1 >= argc) {
            std::fprintf(stderr, "quarn-zel-demo: [%s] takes a value\n", option.c_str());
            return usage(stderr, 2);
        }
        if (option == "--hook") {
            hook = true;
        } else if (option == "--timing") {
            timing = true;
        } else if (option == "--count-from-usr1") {
            countFromSignal = true;
        } else if (option == "--size") {
            char tail = 0;
            if (std::sscanf(argv[++i], "%dx%d%c", &width, &height, &tail) != 2 || width < 2 || height < 2 ||
                width > 16384 || height > 16384) {
                std::fprintf(stderr, "quarn-zel-demo: [%s] is no size (<width>x<height>)\n", argv[i]);
                return usage(stderr, 2);
            }
        } else if (option == "--context") {
            const std::string name = argv[++i];
            bool known = false;
            for (const Kind& k : kKinds) {
                if (name == k.name) {
                    kind = k.kind;
                    kindName = k.name;
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "quarn-zel-demo: [%s] is no context kind\n", name.c_str());
                return usage(stderr, 2);
            }
            kindGiven = true;
        } else if (option == "--frames" || option == "--check") {
            if (!number(argv[++i], option == "--frames" ? frames : check)) {
                std::fprintf(stderr, "quarn-zel-demo: [%s] is no count of frames\n", argv[i]);
                return usage(stderr, 2);
            }
        } else {
            std::fprintf(stderr, "quarn-zel-demo: unknown option [%s]\n", option.c_str());
            return usage(stderr, 2);
        }
    }
    if (!hook && (kindGiven || check > 0)) {
        std::fprintf(stderr, "quarn-zel-demo: --context and --check need --hook\n");
        return usage(stderr, 2);
    }
    if (timing && frames == 0) {
        std::fprintf(stderr, "quarn-zel-demo: --timing needs --frames\n");
        return usage(stderr, 2);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    struct sigaction count {};
    count.sa_handler = onCount;
    ::sigaction(SIGUSR1, &count, nullptr);

    ZelLibrary zel;
    if (!hook && !loadZel(zel)) return 1;

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "quarn-zel-demo: cannot open the display\n");
        return 1;
    }
    Surface surface;
    if (!surface.open(display, kind, width, height)) {
        surface.close();
        XCloseDisplay(display);
        return 1;
    }
    const Window window = surface.window();
    XStoreName(display, window, "quarn-zel-demo");
    Atom closeAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &closeAtom, 1);
    // The window's process, as toolkits set it: the overlay asks it whether the game is in front.
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(display, window);
    std::printf("demo: window 0x%lx %dx%d mode %s context %s renderer %s\n", window, width, height,
                hook ? "hook" : "api", kindName, reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    bool api = false;
    if (!hook) {
        zel.setZelAPI(true);
        zel.enableZel(true);
        AmbrelZelInitT init{};
        init.size = sizeof init;
        init.resize = geometry(width, height);
        init.apiVersion = kApiVersion;
        init.callbacks = {sizeof(AmbrelZelCallbacksT), &visibilityChanged};
        init.mode.size = sizeof(AmbrelZelModeT);
        init.mode.inputWindow = reinterpret_cast<void*>(window);
        init.mode.renderingWindow = reinterpret_cast<void*>(window);
        init.mode.errorCallback = &reportError;
        const uint32_t status = zel.init(&init);
        std::printf("demo: init 0x%08X\n", status);
        api = status == 0;
        if (!api) {
            std::fprintf(stderr, "quarn-zel-demo: the overlay cannot open (init 0x%08X)\n", status);
            surface.close();
            XCloseDisplay(display);
            return 1;
        }
    }
    CallbackContext context{};
    context.header = {sizeof context, kCallbackRenderer, kDraw};
    context.renderer = &gRenderer;

    std::unique_ptr<StateCheck> checker;
    if (check > 0) {
        checker = std::make_unique<StateCheck>(kind, width, height);
        if (checker->setupError() != GL_NO_ERROR) {
            std::printf("check: FAILED glGetError 0x%04X while making the game's objects\n", checker->setupError());
            return 1;
        }
    }
    const bool compatibility = hook && !isCore(kind) && !timing;
    std::string textures;

    using Clock = std::chrono::steady_clock;
    int counted = 0;
    bool counting = !countFromSignal, checkReported = false;
    Clock::time_point countStart = Clock::now();
    int status = 0;
    bool mapped = false;
    for (long frame = 0; !gStop; ++frame) {
        if (gCountNow.exchange(false)) {
            counting = true;
            counted = 0;
            countStart = Clock::now();
        }
        // The overlay reads its hot keys once a frame: a press and a release of keys go to
        // different frames, so that a quick Shift+F1 is seen down.
        bool pressed = false, released = false;
        while (XPending(display) > 0) {
            XEvent event;
            XPeekEvent(display, &event);
            if ((event.type == KeyRelease && pressed) || (event.type == KeyPress && released)) break;
            XNextEvent(display, &event);
            pressed = pressed || event.type == KeyPress;
            released = released || event.type == KeyRelease;
            if (api) zel.processEvents(&event);
            if (event.type == MapNotify && !mapped) {
                mapped = true;
                XSetInputFocus(display, window, RevertToParent, CurrentTime);
                std::printf("demo: mapped\n");
            } else if (event.type == ConfigureNotify &&
                       (event.xconfigure.width != width || event.xconfigure.height != height)) {
                width = event.xconfigure.width;
                height = event.xconfigure.height;
                if (api) {
                    const AmbrelZelRenderingResizeT resize = geometry(width, height);
                    zel.resize(&resize);
                }
            } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == closeAtom) {
                gStop = true;
            }
        }
        if (hook) {
            clearQuadrants(width, height);
        } else {
            drawQuadrants(width, height);
            if (api) zel.update(&context.header);
        }
        std::vector<std::pair<std::string, long>> before;
        if (checker) {
            checker->set();
            before = checker->read();
            if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
                std::printf("check: FAILED glGetError 0x%04X before the swap of frame %ld\n", error, frame);
                status = 1;
                break;
            }
        }
        const GLenum left = checker ? checker->leaveError(frame) : GL_NO_ERROR;
        surface.swap();
        if (checker) {
            const std::string changed = difference(before, checker->read());
            // What the game left, then nothing.
            const GLenum error = glGetError();
            const GLenum next = glGetError();
            if (!changed.empty() || error != left || next != GL_NO_ERROR) {
                std::printf(
                        "check: FAILED after the swap of frame %ld: %s%sglGetError 0x%04X then 0x%04X, the game "
                        "left 0x%04X\n",
                        frame, changed.c_str(), changed.empty() ? "" : "; ", error, next, left);
                status = 1;
                break;
            }
        }
        if (compatibility && frame % 30 == 0) {
            const std::string now = overlayTextures();
            if (now != textures) {
                textures = now;
                std::printf("demo: textures from 45678:%s\n", textures.empty() ? " none" : textures.c_str());
            }
        }
        if (counting) ++counted;
        if (counting && checker && counted == check && !checkReported) {
            checkReported = true;
            std::printf("check: ok %d frames\n", check);
        }
        if (counting && frames > 0 && counted >= frames) {
            if (timing) {
                const double us =
                        std::chrono::duration<double, std::micro>(Clock::now() - countStart).count() / counted;
                std::printf("demo: mean frame time %.1f us over %d frames\n", us, counted);
            }
            break;
        }
        if (!timing) {
            // About 60 frames a second.
            const timespec pause{0, 16 * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (api) zel.shutdown(false);
    surface.close();
    XCloseDisplay(display);
    std::printf("demo: stopped\n");
    return status;
}
