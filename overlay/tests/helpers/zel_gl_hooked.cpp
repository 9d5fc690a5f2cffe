// An unmodified GL game for the hook mode: it knows nothing of the overlay, which reaches it only
// through a preloaded libZel.so. It clears its 1280 x 800 window to one colour each frame and
// reads the window back from the X server after the frame is presented.
//   zel_gl_hooked show       swaps until the stand-in host's window is shown
//   zel_gl_hooked destroy    shown, then glXDestroyContext of the context in use and a new one
//   zel_gl_hooked interval   shown, then glXSwapIntervalEXT (taken with glXGetProcAddressARB)
//   zel_gl_hooked single     a single-buffered visual presented with glFlush
//   zel_gl_hooked flushonly  a double-buffered visual that only calls glFlush (60 frames)
//   zel_gl_hooked both       glFlush and glXSwapBuffers each frame, the swap taken alternately
//                            as linked and with dlsym from libGLX.so.0
//   zel_gl_hooked dlopen     every GL function from dlopen("libGL.so.1", RTLD_LOCAL) and dlsym
//   zel_gl_hooked plain      60 frames, then whether the overlay made anything in the context
//   zel_gl_hooked churn      shown, then a second thread makes 200 contexts in turn on a window of
//                            its own connection, presents one frame in each and destroys it,
//                            while the first goes on drawing; then "renewed" and shown again
//   zel_gl_hooked fork       shown, then 50 children that end with exit() and 50 with _exit(),
//                            one at a time: how many ended and the slowest one's milliseconds
//   zel_gl_hooked debug <callback|log> <unread|fourth> [shown]
//                            a debug context with synchronous debug output counting its messages
//                            over 120 frames, in its callback or read from the message log after
//                            each swap: one error (glBindTexture(GL_NONE)) never read, or one every
//                            4th frame read after the swap; with shown the frames begin once the
//                            host's window is shown. Prints the error and all messages, whether
//                            glGetError read the game's errors and whether the debug state stayed
//   zel_gl_hooked attribs [shown]
//                            a legacy context that fills its attribute stack, each entry with a
//                            line width, pixel zoom, red scale and clip plane 0 of its own and
//                            another set on top, swaps 30 frames checking the depth and the top
//                            state after each, then pops every entry checking what it gives
// destroy and interval print "renewed" and read a line before they wait for the window again;
// flushonly and plain wait for the end of their standard input after their line.
// Prints one line per step; "first=<n>" is the glFlush or swap after which the overlay's first
// GL objects were in the game's context.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kLeft = 40, kTop = 60, kWindowWidth = 200, kWindowHeight = 100;
constexpr unsigned kWindowColour = 0x20A0F0;
constexpr unsigned char kGame[3] = {51, 153, 204};
constexpr auto kBound = std::chrono::seconds(120);

struct Gl {
    XVisualInfo* (*chooseVisual)(Display*, int, int*) = nullptr;
    GLXContext (*createContext)(Display*, XVisualInfo*, GLXContext, Bool) = nullptr;
    Bool (*makeCurrent)(Display*, GLXDrawable, GLXContext) = nullptr;
    void (*destroyContext)(Display*, GLXContext) = nullptr;
    void (*swapBuffers)(Display*, GLXDrawable) = nullptr;
    void* (*getProcAddress)(const GLubyte*) = nullptr;
    void (*clearColor)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*clear)(GLbitfield) = nullptr;
    void (*viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*flush)() = nullptr;
    void (*finish)() = nullptr;
    GLboolean (*isProgram)(GLuint) = nullptr;
    GLXContext (*createContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*) = nullptr;
};

Gl Linked() {
    Gl gl;
    gl.chooseVisual = &glXChooseVisual;
    gl.createContext = &glXCreateContext;
    gl.makeCurrent = &glXMakeCurrent;
    gl.destroyContext = &glXDestroyContext;
    gl.swapBuffers = &glXSwapBuffers;
    gl.getProcAddress = reinterpret_cast<void* (*)(const GLubyte*)>(&glXGetProcAddressARB);
    gl.clearColor = &glClearColor;
    gl.clear = &glClear;
    gl.viewport = &glViewport;
    gl.flush = &glFlush;
    gl.finish = &glFinish;
    gl.isProgram = reinterpret_cast<GLboolean (*)(GLuint)>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glIsProgram")));
    gl.createContextAttribs = reinterpret_cast<GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*)>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    return gl;
}

template <class F>
void Take(void* library, F& slot, const char* name) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
}

bool Opened(Gl& gl) {
    void* library = ::dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return false;
    Take(library, gl.chooseVisual, "glXChooseVisual");
    Take(library, gl.createContext, "glXCreateContext");
    Take(library, gl.makeCurrent, "glXMakeCurrent");
    Take(library, gl.destroyContext, "glXDestroyContext");
    Take(library, gl.swapBuffers, "glXSwapBuffers");
    Take(library, gl.getProcAddress, "glXGetProcAddressARB");
    Take(library, gl.clearColor, "glClearColor");
    Take(library, gl.clear, "glClear");
    Take(library, gl.viewport, "glViewport");
    Take(library, gl.flush, "glFlush");
    Take(library, gl.finish, "glFinish");
    if (gl.getProcAddress != nullptr)
        gl.isProgram = reinterpret_cast<GLboolean (*)(GLuint)>(
                gl.getProcAddress(reinterpret_cast<const GLubyte*>("glIsProgram")));
    return gl.chooseVisual != nullptr && gl.swapBuffers != nullptr && gl.isProgram != nullptr;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Game {
    Gl gl;
    Display* display = nullptr;
    Window window = 0;
    XVisualInfo* visual = nullptr;
    GLXContext context = nullptr;
    int frames = 0;
    int firstObjects = 0;
    // A debug context (GLX_CONTEXT_DEBUG_BIT_ARB) of the visual's configuration.
    bool debug = false;

    bool open(bool doubleBuffered) {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        int wanted[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, None};
        if (!doubleBuffered) wanted[7] = None;
        visual = gl.chooseVisual(display, DefaultScreen(display), wanted);
        if (visual == nullptr) return false;
        const Window root = DefaultRootWindow(display);
        XSetWindowAttributes attributes{};
        attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        window = XCreateWindow(display, root, 0, 0, kWidth, kHeight, 0, visual->depth, InputOutput, visual->visual,
                               CWColormap, &attributes);
        // As toolkits do: the window names its process.
        const long pid = ::getpid();
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapWindow(display, window);
        XSync(display, False);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        return renew();
    }
    // A new context made current on the window.
    bool renew() {
        context = debug ? debugContext() : gl.createContext(display, visual, nullptr, True);
        return context != nullptr && gl.makeCurrent(display, window, context);
    }
    GLXContext debugContext() {
        if (gl.createContextAttribs == nullptr) return nullptr;
        int count = 0;
        GLXFBConfig* configs = glXGetFBConfigs(display, DefaultScreen(display), &count);
        GLXContext made = nullptr;
        for (int i = 0; i < count && made == nullptr; ++i) {
            int id = 0;
            if (glXGetFBConfigAttrib(display, configs[i], GLX_VISUAL_ID, &id) != Success ||
                VisualID(id) != visual->visualid)
                continue;
            const int attributes[] = {GLX_CONTEXT_FLAGS_ARB, GLX_CONTEXT_DEBUG_BIT_ARB, None};
            made = gl.createContextAttribs(display, configs[i], nullptr, True, attributes);
        }
        if (configs != nullptr) XFree(configs);
        return made;
    }
    void draw() {
        gl.viewport(0, 0, kWidth, kHeight);
        gl.clearColor(kGame[0] / 255.0f, kGame[1] / 255.0f, kGame[2] / 255.0f, 1.0f);
        gl.clear(GL_COLOR_BUFFER_BIT);
    }
    // Any of the low object names is a program: the game makes none itself.
    bool overlayObjects() {
        for (GLuint name = 1; name <= 16; ++name) {
            if (gl.isProgram(name)) return true;
        }
        return false;
    }
    void note() {
        ++frames;
        if (firstObjects == 0 && overlayObjects()) firstObjects = frames;
    }
    unsigned pixel(int x, int y) {
        gl.finish();
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        const unsigned long value = image != nullptr ? XGetPixel(image, 0, 0) : 0;
        if (image != nullptr) XDestroyImage(image);
        return unsigned(value & 0xFFFFFF);
    }
    bool windowShown() { return pixel(kLeft + kWindowWidth / 2, kTop + kWindowHeight / 2) == kWindowColour; }
    // The centre: the game's colour darkened once by the overlay's background (a second frame on
    // the same picture would darken it again).
    bool centreDimmedOnce() {
        const unsigned p = pixel(kWidth / 2, kHeight / 2);
        const unsigned char got[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        for (int c = 0; c < 3; ++c) {
            const double want = kGame[c] * (1.0 - 0xAD / 255.0);
            if (std::abs(got[c] - want) > 2.5) return false;
        }
        return true;
    }
    void close() {
        if (display == nullptr) return;
        gl.makeCurrent(display, None, nullptr);
        if (context != nullptr) gl.destroyContext(display, context);
        XDestroyWindow(display, window);
        XFree(visual);
        XCloseDisplay(display);
    }
};

using Present = void (*)(Game&);

void Swap(Game& game) { game.gl.swapBuffers(game.display, game.window); }
void Flush(Game& game) { game.gl.flush(); }

// Frames until the window is shown and the background settled (the centre unchanged for ten
// frames), within the bound. The host's mode may come some frames after its window: a settled
// picture without the darkened background is taken only once it has stayed so for five seconds.
bool UntilShown(Game& game, Present present) {
    unsigned last = 0;
    int same = 0;
    std::optional<std::chrono::steady_clock::time_point> undimmedSince;
    for (const auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
        game.draw();
        present(game);
        game.note();
        const unsigned centre = game.pixel(kWidth / 2, kHeight / 2);
        same = centre == last ? same + 1 : 0;
        last = centre;
        if (same < 10 || !game.windowShown()) {
            undimmedSince.reset();
            continue;
        }
        if (game.centreDimmedOnce()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (!undimmedSince) undimmedSince = now;
        if (now - *undimmedSince >= std::chrono::seconds(5)) return true;
    }
    return false;
}

// The reset cleared the overlay's windows: two frames set the context up again, then the game
// waits for a line (the host sends its window anew meanwhile).
void Renewed(Game& game) {
    game.firstObjects = 0;
    game.frames = 0;
    for (int i = 0; i < 2; ++i) {
        game.draw();
        Swap(game);
        game.note();
    }
    Say("renewed");
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return;
}

// Waits for the end of the standard input (the test has seen what it waits for meanwhile).
void UntilInputEnds() {
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {}
}

std::string Shown(Game& game) {
    return "shown=1 centre=" + std::to_string(game.centreDimmedOnce() ? 1 : 0) +
           " first=" + std::to_string(game.firstObjects);
}

// The debug messages a game counts: its callback's, or those its message log holds.
struct Messages {
    int errors = 0;
    int all = 0;
    std::string texts;
    void note(GLenum type, const GLchar* message) {
        ++all;
        if (type == GL_DEBUG_TYPE_ERROR) ++errors;
        if (all <= 8) texts += std::string(message != nullptr ? message : "") + "\n";
    }
};

void GLAPIENTRY Counted(GLenum, GLenum type, GLuint, GLenum, GLsizei, const GLchar* message, const void* user) {
    static_cast<Messages*>(const_cast<void*>(user))->note(type, message);
}

template <class F>
F Proc(Game& game, const char* name) {
    return reinterpret_cast<F>(game.gl.getProcAddress(reinterpret_cast<const GLubyte*>(name)));
}

int Debug(Game& game, bool log, bool fourth, bool shown) {
    const auto callback = Proc<void(GLAPIENTRY*)(GLDEBUGPROC, const void*)>(game, "glDebugMessageCallback");
    const auto read = Proc<GLuint(GLAPIENTRY*)(GLuint, GLsizei, GLenum*, GLenum*, GLuint*, GLenum*, GLsizei*, GLchar*)>(
            game, "glGetDebugMessageLog");
    if (callback == nullptr || read == nullptr) return Say("no KHR_debug"), 3;
    GLint flags = 0;
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    if ((flags & GL_CONTEXT_FLAG_DEBUG_BIT) == 0 || !glIsEnabled(GL_DEBUG_OUTPUT)) return Say("no debug context"), 3;
    Messages messages;
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    if (!log) callback(Counted, &messages);
    const auto drain = [&] {
        GLenum source = 0, type = 0, severity = 0;
        GLuint id = 0;
        GLsizei length = 0;
        GLchar text[1024];
        while (read(1, sizeof text, &source, &type, &id, &severity, &length, text) == 1) messages.note(type, text);
    };
    if (shown && !UntilShown(game, Swap)) return Say("never shown"), 1;
    drain();
    messages = Messages();
    // The game's own selection, read after each swap.
    const auto stateKept = [&] {
        void* function = nullptr;
        void* user = nullptr;
        glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION, &function);
        glGetPointerv(GL_DEBUG_CALLBACK_USER_PARAM, &user);
        const bool own = log ? function == nullptr && user == nullptr
                             : function == reinterpret_cast<void*>(&Counted) && user == &messages;
        return own && glIsEnabled(GL_DEBUG_OUTPUT) && glIsEnabled(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    };
    bool readOk = true, stateOk = true;
    for (int frame = 0; frame < 120; ++frame) {
        game.draw();
        const bool raised = fourth ? frame % 4 == 0 : frame == 0;
        if (raised) glBindTexture(GL_NONE, 0);
        Swap(game);
        if (fourth) {
            const GLenum first = glGetError();
            const GLenum second = glGetError();
            readOk = readOk && first == (raised ? GLenum(GL_INVALID_ENUM) : GLenum(GL_NO_ERROR)) &&
                     second == GL_NO_ERROR;
        }
        stateOk = stateOk && stateKept();
        if (log) drain();
    }
    if (!fourth) {
        // The one error is still the game's, and the only one.
        const GLenum first = glGetError();
        readOk = first == GL_INVALID_ENUM && glGetError() == GL_NO_ERROR;
    }
    std::fprintf(stderr, "%s", messages.texts.c_str());
    Say("errors=" + std::to_string(messages.errors) + " messages=" + std::to_string(messages.all) +
        " read=" + (readOk ? "ok" : "wrong") + " state=" + (stateOk ? "ok" : "changed"));
    return 0;
}

// One entry of the attribute stack: values of its own in four groups the overlay changes.
struct AttribEntry {
    float lineWidth = 0, zoom = 0, redScale = 0;
    bool clipPlane = false;
    static AttribEntry Of(int n) { return {float(2 + n), float(1 + n), float(2 + n) / 4, n % 2 == 1}; }
    static AttribEntry Read() {
        AttribEntry e;
        glGetFloatv(GL_LINE_WIDTH, &e.lineWidth);
        glGetFloatv(GL_ZOOM_X, &e.zoom);
        glGetFloatv(GL_RED_SCALE, &e.redScale);
        e.clipPlane = glIsEnabled(GL_CLIP_PLANE0) != GL_FALSE;
        return e;
    }
    void set() const {
        glLineWidth(lineWidth);
        glPixelZoom(zoom, 1.0f);
        glPixelTransferf(GL_RED_SCALE, redScale);
        if (clipPlane) glEnable(GL_CLIP_PLANE0);
        else glDisable(GL_CLIP_PLANE0);
    }
    bool operator==(const AttribEntry&) const = default;
};

int Attribs(Game& game, bool shown) {
    if (shown && !UntilShown(game, Swap)) return Say("never shown"), 1;
    GLint max = 0;
    glGetIntegerv(GL_MAX_ATTRIB_STACK_DEPTH, &max);
    for (int level = 0; level < max; ++level) {
        AttribEntry::Of(level).set();
        glPushAttrib(GL_ALL_ATTRIB_BITS);
    }
    const AttribEntry top = AttribEntry::Of(max);
    top.set();
    int wrong = 0;
    GLenum error = glGetError();
    for (int frame = 0; frame < 30; ++frame) {
        game.draw();
        Swap(game);
        GLint depth = 0;
        glGetIntegerv(GL_ATTRIB_STACK_DEPTH, &depth);
        if (depth != max || !(AttribEntry::Read() == top)) ++wrong;
        if (const GLenum now = glGetError(); now != GL_NO_ERROR && error == GL_NO_ERROR) error = now;
    }
    int popsWrong = 0;
    for (int level = max - 1; level >= 0; --level) {
        glPopAttrib();
        if (!(AttribEntry::Read() == AttribEntry::Of(level))) ++popsWrong;
        if (const GLenum now = glGetError(); now != GL_NO_ERROR && error == GL_NO_ERROR) error = now;
    }
    char line[128];
    std::snprintf(line, sizeof line, "max=%d frames=30 wrong=%d pops-wrong=%d error=0x%X", int(max), wrong, popsWrong,
                  unsigned(error));
    Say(line);
    return 0;
}

int Run(const std::string& mode, const std::vector<std::string>& options) {
    const auto has = [&](const char* option) {
        return std::find(options.begin(), options.end(), option) != options.end();
    };
    Game game;
    game.debug = mode == "debug";
    if (mode == "dlopen") {
        if (!Opened(game.gl)) return Say("no libGL.so.1"), 3;
    } else {
        game.gl = Linked();
    }
    if (!game.open(mode != "single")) return Say("no GLX window"), 3;
    if (mode == "show" || mode == "dlopen") {
        if (!UntilShown(game, Swap)) return Say("never shown"), 1;
        Say(Shown(game));
    } else if (mode == "destroy") {
        if (!UntilShown(game, Swap)) return Say("never shown"), 1;
        Say(Shown(game));
        // Destroyed while current: it goes once the new one is made current.
        game.gl.destroyContext(game.display, game.context);
        if (!game.renew()) return Say("no new context"), 3;
        Renewed(game);
        if (!UntilShown(game, Swap)) return Say("never shown again"), 1;
        Say("again " + Shown(game));
    } else if (mode == "interval") {
        if (!UntilShown(game, Swap)) return Say("never shown"), 1;
        Say(Shown(game));
        const auto interval = reinterpret_cast<void (*)(Display*, GLXDrawable, int)>(
                game.gl.getProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
        if (interval == nullptr) return Say("no glXSwapIntervalEXT"), 3;
        interval(game.display, game.window, 0);
        Renewed(game);
        if (!UntilShown(game, Swap)) return Say("never shown again"), 1;
        Say("again " + Shown(game));
    } else if (mode == "churn") {
        if (!UntilShown(game, Swap)) return Say("never shown"), 1;
        std::atomic<int> made{0};
        std::atomic<bool> failed{false};
        std::thread churn([&] {
            Display* display = XOpenDisplay(nullptr);
            int wanted[] = {GLX_RGBA, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_DOUBLEBUFFER, None};
            XVisualInfo* visual =
                    display != nullptr ? game.gl.chooseVisual(display, DefaultScreen(display), wanted) : nullptr;
            if (visual == nullptr) return failed.store(true);
            const Window root = DefaultRootWindow(display);
            XSetWindowAttributes attributes{};
            attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
            const Window window = XCreateWindow(display, root, 0, 0, 64, 64, 0, visual->depth, InputOutput,
                                                visual->visual, CWColormap, &attributes);
            XMapWindow(display, window);
            XSync(display, False);
            for (int i = 0; i < 200; ++i) {
                GLXContext context = game.gl.createContext(display, visual, nullptr, True);
                if (context == nullptr || !game.gl.makeCurrent(display, window, context)) return failed.store(true);
                game.gl.clear(GL_COLOR_BUFFER_BIT);
                game.gl.swapBuffers(display, window);
                game.gl.makeCurrent(display, None, nullptr);
                game.gl.destroyContext(display, context);
                made.fetch_add(1);
            }
            XFree(visual);
            XCloseDisplay(display);
        });
        while (made.load() < 200 && !failed.load()) {
            game.draw();
            Swap(game);
            game.note();
        }
        churn.join();
        if (failed.load()) return Say("no context of the second thread"), 3;
        Say("churned=" + std::to_string(made.load()));
        // Each of the other contexts' frames reset the application, whose windows went.
        Renewed(game);
        if (!UntilShown(game, Swap)) return Say("never shown again"), 1;
        Say("again shown=1");
    } else if (mode == "fork") {
        if (!UntilShown(game, Swap)) return Say("never shown"), 1;
        int ended[2] = {0, 0};
        long slowest = 0;
        for (int i = 0; i < 100; ++i) {
            const bool plain = i % 2 == 0;
            const auto start = std::chrono::steady_clock::now();
            const pid_t child = ::fork();
            if (child == 0) {
                if (plain) std::exit(0);
                ::_exit(0);
            }
            int status = -1;
            if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) break;
            const auto took = std::chrono::steady_clock::now() - start;
            slowest = std::max<long>(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
            ++ended[plain ? 0 : 1];
        }
        Say("ended exit=" + std::to_string(ended[0]) + " _exit=" + std::to_string(ended[1]) +
            " slowest=" + std::to_string(slowest));
    } else if (mode == "single") {
        if (!UntilShown(game, Flush)) return Say("never shown"), 1;
        Say(Shown(game));
    } else if (mode == "flushonly" || mode == "plain") {
        const Present present = mode == "plain" ? Swap : Flush;
        for (int i = 0; i < 60; ++i) {
            game.draw();
            present(game);
            game.note();
        }
        Say("frames=" + std::to_string(game.frames) + " first=" + std::to_string(game.firstObjects));
        UntilInputEnds();
    } else if (mode == "both") {
        void* glx = ::dlopen("libGLX.so.0", RTLD_LAZY | RTLD_NOLOAD);
        const auto fetched = glx != nullptr
                                     ? reinterpret_cast<void (*)(Display*, GLXDrawable)>(::dlsym(glx, "glXSwapBuffers"))
                                     : nullptr;
        if (fetched == nullptr) return Say("no libGLX.so.0"), 3;
        static void (*sFetched)(Display*, GLXDrawable) = fetched;
        static bool sOdd = false;
        const Present both = [](Game& g) {
            g.gl.flush();
            sOdd = !sOdd;
            if (sOdd) sFetched(g.display, g.window);
            else g.gl.swapBuffers(g.display, g.window);
        };
        if (!UntilShown(game, both)) return Say("never shown"), 1;
        // Both kinds of swap leave the centre darkened once.
        bool once = true;
        for (int i = 0; i < 4; ++i) {
            game.draw();
            both(game);
            once = once && game.centreDimmedOnce();
        }
        Say(Shown(game) + " each=" + std::to_string(once ? 1 : 0));
        // What the centre holds otherwise: the game's colour (no background), or darkened twice.
        if (!once) {
            char seen[32];
            std::snprintf(seen, sizeof seen, "centre=%06x", game.pixel(kWidth / 2, kHeight / 2) & 0xFFFFFFu);
            Say(seen);
        }
    } else if (mode == "debug") {
        if (const int status = Debug(game, has("log"), has("fourth"), has("shown")); status != 0) return status;
    } else if (mode == "attribs") {
        if (const int status = Attribs(game, has("shown")); status != 0) return status;
    } else {
        return Say("unknown mode " + mode), 2;
    }
    game.close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
}
