// quarn-zel-demo: a game in API mode. An X11 window with four GL quadrants of known colours; the
// overlay draws through the C API with this program's callback renderer (GL textures and quads),
// and the window's X events go to AmbrelZelProcessEvents. It links libZel.so as a game does
// (found beside it through $ORIGIN).
//
//     quarn-zel-demo [--hook] [--size <width>x<height>]
//
// --hook draws the quadrants only, without the C API. The size defaults to 1280x800; the window
// sits at (0, 0). It prints "demo: ..." lines (the window, Init's status, the overlay's
// visibility) and ends on SIGINT, SIGTERM or the window's close.

#include <AmbrelZelAPI.h>

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Two of libZel's flag setters: the game says it uses the API and turns the overlay on.
extern "C" void SetZelAPI(bool inUse);
extern "C" void EnableZel(bool enable);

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

void onSignal(int) { gStop = true; }

int usage(std::FILE* to, int status) {
    std::fprintf(to, "usage: quarn-zel-demo [--hook] [--size <width>x<height>]\n");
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

}  // namespace

int main(int argc, char** argv) {
    bool hook = false;
    int width = 1280, height = 800;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") return usage(stdout, 0);
        if (option == "--hook") {
            hook = true;
        } else if (option == "--size" && i + 1 < argc) {
            char tail = 0;
            if (std::sscanf(argv[++i], "%dx%d%c", &width, &height, &tail) != 2 || width < 2 || height < 2 ||
                width > 16384 || height > 16384) {
                std::fprintf(stderr, "quarn-zel-demo: [%s] is no size (<width>x<height>)\n", argv[i]);
                return usage(stderr, 2);
            }
        } else {
            std::fprintf(stderr,
                         option == "--size" ? "quarn-zel-demo: [%s] takes a value\n"
                                            : "quarn-zel-demo: unknown option [%s]\n",
                         option.c_str());
            return usage(stderr, 2);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction action {};
    action.sa_handler = onSignal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "quarn-zel-demo: cannot open the display\n");
        return 1;
    }
    int attributes[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, None};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (visual == nullptr) {
        std::fprintf(stderr, "quarn-zel-demo: no true-colour double-buffered GL visual\n");
        XCloseDisplay(display);
        return 1;
    }
    const Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes set{};
    set.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    set.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                     ButtonReleaseMask | PointerMotionMask | FocusChangeMask;
    const Window window = XCreateWindow(display, root, 0, 0, unsigned(width), unsigned(height), 0, visual->depth,
                                        InputOutput, visual->visual, CWColormap | CWEventMask, &set);
    XStoreName(display, window, "quarn-zel-demo");
    Atom closeAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &closeAtom, 1);
    // The window's process, as toolkits set it: the overlay asks it whether the game is in front.
    const long pid = static_cast<long>(::getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    GLXContext gl = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    if (gl == nullptr || !glXMakeCurrent(display, window, gl)) {
        std::fprintf(stderr, "quarn-zel-demo: cannot make a GL context\n");
        XCloseDisplay(display);
        return 1;
    }
    XMapWindow(display, window);
    std::printf("demo: window 0x%lx %dx%d mode %s renderer %s\n", window, width, height, hook ? "hook" : "api",
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

    bool api = false;
    if (!hook) {
        SetZelAPI(true);
        EnableZel(true);
        AmbrelZelInitT init{};
        init.size = sizeof init;
        init.resize = geometry(width, height);
        init.apiVersion = kApiVersion;
        init.callbacks = {sizeof(AmbrelZelCallbacksT), &visibilityChanged};
        init.mode.size = sizeof(AmbrelZelModeT);
        init.mode.inputWindow = reinterpret_cast<void*>(window);
        init.mode.renderingWindow = reinterpret_cast<void*>(window);
        init.mode.errorCallback = &reportError;
        const uint32_t status = AmbrelZelInit_impl(&init);
        std::printf("demo: init 0x%08X\n", status);
        api = status == 0;
    }
    CallbackContext context{};
    context.header = {sizeof context, kCallbackRenderer, kDraw};
    context.renderer = &gRenderer;

    bool mapped = false;
    while (!gStop) {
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
            if (api) AmbrelZelProcessEvents_impl(&event);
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
                    AmbrelZelResize_impl(&resize);
                }
            } else if (event.type == ClientMessage && Atom(event.xclient.data.l[0]) == closeAtom) {
                gStop = true;
            }
        }
        drawQuadrants(width, height);
        if (api) AmbrelZelUpdate_impl(&context.header);
        glXSwapBuffers(display, window);
        // About 60 frames a second.
        const timespec frame{0, 16 * 1000 * 1000};
        ::nanosleep(&frame, nullptr);
    }
    if (api) AmbrelZelShutdown_impl(false);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, gl);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    std::printf("demo: stopped\n");
    return 0;
}
