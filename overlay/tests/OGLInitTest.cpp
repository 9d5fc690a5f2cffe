// The hook mode's installation: its rules with the lookups and the hooking replaced (zel_gl_install,
// one process per case), then unmodified GL games with libZel.so preloaded, under Xvfb with Mesa's
// llvmpipe and the stand-in host showing its window (Start, window 2 of 0x20A0F0, 200 x 100 at
// (40, 60), SetZelMode true).
#include "../tools/tests/ZelHostSupport.h"

#include <config/ZelSharedConfig.h>
#include <opengl/OGLInit.h>

#include <quarn/test/Xvfb.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the fake EGL functions of a case return.
void* sDisplay = nullptr;
void* sSurface = nullptr;

size_t Count(const std::string& text, const std::string& pattern) {
    const std::regex wanted(pattern);
    return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), wanted), std::sregex_iterator()));
}

// The first line of the log holding each text, in the texts' order: false when one is missing or
// comes before the one it follows.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t at = 0;
    for (const std::string& text : texts) {
        at = log.find(text, at);
        if (at == std::string::npos) return false;
        at += text.size();
    }
    return true;
}

std::string OverlayLog(const std::string& folder) {
    const auto found = Quarn::Test::RunCommand({"find", folder + "/Ambrel/Logs", "-name", "Zel_Log.*"});
    std::string text;
    for (const std::string& file : Quarn::Test::Lines(found.out)) text += Quarn::Test::ReadFile(file);
    return text;
}

struct Installed {
    std::string out;
    std::string log;
};

Installed Install(const char* scenario) {
    Quarn::Test::TempDir dir("zel-install");
    const auto run =
            Quarn::Test::RunCommand({"env", "XDG_DATA_HOME=" + dir.path(),
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0", ZEL_GL_INSTALL, scenario});
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
    return {run.out, OverlayLog(dir.path())};
}

TEST(OGLInit, AnOverlayInAnotherModeIsLeftAlone) {
    EXPECT_EQ(Install("api").out, "other=0 flag=0 resolved=0 hooked=0 setup=0 hooking=0\n");
}

// Without GL libraries loaded only the default scope's functions are hooked, in the table's order.
TEST(OGLInit, TheDivisorIsOptionalAndASecondInstallationDoesNothing) {
    const Installed run = Install("optional");
    EXPECT_EQ(run.out,
              "first=1 divisor=0 texture=1 setup=1 hooking=1\n"
              "hooked -:glXSwapBuffers -:eglSwapBuffers -:glFlush -:glXCreateContext -:glXCreateContextAttribsARB "
              "-:eglCreateContext -:glXDestroyContext -:eglDestroyContext -:glXSwapIntervalEXT -:glXSwapIntervalMESA "
              "-:eglSwapInterval -:eglCreateWindowSurface -:eglDestroySurface -:eglGetDisplay -:eglGetPlatformDisplay "
              "-:eglGetPlatformDisplayEXT -:eglCreatePlatformWindowSurface -:eglCreatePlatformWindowSurfaceEXT "
              "-:glXCreateWindow -:glXDestroyWindow -:eglSwapBuffersWithDamageKHR -:eglSwapBuffersWithDamageEXT\n"
              "second=0 more=0 resolved=0\n");
    EXPECT_EQ(run.log.find("Missing OpenGL function"), std::string::npos) << run.log;
}

TEST(OGLInit, AMissingNameFailsUntilALaterTry) {
    const Installed run = Install("missing");
    EXPECT_EQ(run.out, "first=0 resolved=1 hooked=0 setup=0 hooking=0\nlater=1 setup=1 hooking=1\n");
    EXPECT_TRUE(InOrder(run.log,
                        {"Missing OpenGL function: glActiveTexture", "Hooking init failed - missing OpenGL methods",
                         "TelemetryMsg: fcn=1, ctxt=0, renderer:OPENGL,  msg:Missing OpenGL methods"}))
            << run.log;
}

// The mode is never installed twice: the hooks that were installed stay in place.
TEST(OGLInit, AFailedEssentialHookMarksTheModeInstalledAllTheSame) {
    const Installed run = Install("essential");
    EXPECT_EQ(run.out, "first=0 setup=1 hooking=1\nsecond=0 setup=1 hooking=1\n");
    EXPECT_TRUE(InOrder(run.log, {"Essential hook glFlush not installed", "Cleaning up ZIG..."})) << run.log;
}

// A platform surface's native window is read as an X window only on the X11 and XCB platforms (or
// a display of eglGetDisplay); an XCB window is 32 bits, which ASan would see read as 64.
TEST(OGLInit, PlatformSurfacesKeepTheirWindowOnX11AndXcbOnly) {
    namespace Glx = Vel::Platform::Glx;
    struct Case {
        const char* name;
        bool platformDisplay;
        unsigned platform;
        bool ext;
        uintptr_t window;
    };
    const Case cases[] = {
            {"x11", true, 0x31D5, false, 0x200001},       {"x11 EXT", true, 0x31D5, true, 0x200002},
            {"eglGetDisplay", false, 0, false, 0x200003}, {"xcb", true, 0x31DC, false, 0x200004},
            {"wayland", true, 0x31D8, true, 0},           {"surfaceless", true, 0x31DD, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        sDisplay = reinterpret_cast<void*>(uintptr_t(0x1000 + n));
        sSurface = reinterpret_cast<void*>(uintptr_t(0x2000 + n));
        if (c.platformDisplay) {
            auto get = [](OGLHook::EglEnum, void*, const OGLHook::EglAttrib*) { return sDisplay; };
            auto getExt = [](OGLHook::EglEnum, void*, const Glx::EGLint*) { return sDisplay; };
            const Glx::EGLDisplay made =
                    c.ext ? OGLHook::EglGetPlatformDisplayEXTEntry(getExt, c.platform, nullptr, nullptr)
                          : OGLHook::EglGetPlatformDisplayEntry(get, c.platform, nullptr, nullptr);
            ASSERT_EQ(made, sDisplay);
        }
        // The native window exactly as large as the platform's type.
        const unsigned long x11 = 0x200000 + n;
        const uint32_t xcb = 0x200000 + n;
        void* native = c.platform == 0x31DC ? static_cast<void*>(new uint32_t(xcb))
                                            : static_cast<void*>(new unsigned long(x11));
        auto create = [](Glx::EGLDisplay, Glx::EGLConfig, void*, const OGLHook::EglAttrib*) { return sSurface; };
        auto createExt = [](Glx::EGLDisplay, Glx::EGLConfig, void*, const Glx::EGLint*) { return sSurface; };
        const Glx::EGLSurface surface =
                c.ext ? OGLHook::EglCreatePlatformWindowSurfaceEXTEntry(createExt, sDisplay, nullptr, native, nullptr)
                      : OGLHook::EglCreatePlatformWindowSurfaceEntry(create, sDisplay, nullptr, native, nullptr);
        EXPECT_EQ(surface, sSurface);
        EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, sSurface), c.window);
        if (c.platform == 0x31DC) {
            delete static_cast<uint32_t*>(native);
        } else {
            delete static_cast<unsigned long*>(native);
        }
    }
}

// A display of eglGetDisplay is of the platform libEGL takes it for: a native display bearing
// Wayland's or GBM's mark, or any display while EGL_PLATFORM names another platform, has no X
// windows, nor has one whose memory is not mapped (it is not looked into); the default display's
// surfaces keep their windows. (An X display's, keyed by it, is in the EGL games' rows.)
TEST(OGLInit, AnEglGetDisplaysPlatformIsTheOneLibEGLTakesItFor) {
    namespace Glx = Vel::Platform::Glx;
    // Loaded as a game's toolkit loads them; SDL2's libraries bring both.
    void* wayland = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
    void* gbm = ::dlopen("libgbm.so.1", RTLD_NOW | RTLD_LOCAL);
    if (wayland == nullptr || gbm == nullptr) GTEST_SKIP() << "libwayland-client.so.0 or libgbm.so.1 is missing";
    // The top of the address space is the kernel's: no thread of the process can map it.
    void* const unmapped = reinterpret_cast<void*>(~uintptr_t(0xFFFF));
    struct Case {
        const char* name;
        const char* platform;  // EGL_PLATFORM, null for unset
        bool native;
        void* mark;  // the native display's first word
        bool x11;
    };
    const Case cases[] = {
            {"the default display", nullptr, false, nullptr, true},
            {"the default display, EGL_PLATFORM=x11", "x11", false, nullptr, true},
            {"a Wayland display", nullptr, true, ::dlsym(wayland, "wl_display_interface"), false},
            {"a GBM device", nullptr, true, ::dlsym(gbm, "gbm_create_device"), false},
            {"the default display, EGL_PLATFORM=wayland", "wayland", false, nullptr, false},
            {"the default display, EGL_PLATFORM=surfaceless", "surfaceless", false, nullptr, false},
    };
    auto get = [](void*) { return sDisplay; };
    auto create = [](Glx::EGLDisplay, Glx::EGLConfig, void*, const OGLHook::EglAttrib*) { return sSurface; };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.mark != nullptr || !c.native);
        ++n;
        const Quarn::Test::ScopedEnv platform("EGL_PLATFORM", c.platform);
        sDisplay = reinterpret_cast<void*>(uintptr_t(0x3000 + n));
        sSurface = reinterpret_cast<void*>(uintptr_t(0x4000 + n));
        void* native[8] = {c.mark};
        ASSERT_EQ(OGLHook::EglGetDisplayEntry(get, c.native ? native : nullptr), sDisplay);
        unsigned long window = 0x500000 + n;
        ASSERT_EQ(OGLHook::EglCreatePlatformWindowSurfaceEntry(create, sDisplay, nullptr, &window, nullptr), sSurface);
        EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, sSurface), c.x11 ? window : 0u);
    }
    // Memory not mapped is not read: its display is taken for another platform's.
    sDisplay = reinterpret_cast<void*>(uintptr_t(0x3100));
    sSurface = reinterpret_cast<void*>(uintptr_t(0x4100));
    const Quarn::Test::ScopedEnv unset("EGL_PLATFORM", nullptr);
    ASSERT_EQ(OGLHook::EglGetDisplayEntry(get, unmapped), sDisplay);
    unsigned long window = 0x510000;
    ASSERT_EQ(OGLHook::EglCreatePlatformWindowSurfaceEntry(create, sDisplay, nullptr, &window, nullptr), sSurface);
    EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, sSurface), 0u);
    // No EGL display: nothing kept.
    sDisplay = nullptr;
    EXPECT_EQ(OGLHook::EglGetDisplayEntry(get, nullptr), nullptr);
    EXPECT_EQ(OGLHook::EglGetDisplayEntry(nullptr, nullptr), nullptr);
}

// However many the game makes, each live surface keeps its window until it is destroyed and each
// display of another platform stays one: a surface forgotten would leave its frames without a
// view, a display forgotten would have its native windows (a Wayland one here) read as X windows.
TEST(OGLInit, EverySurfaceAndForeignDisplayIsKept) {
    namespace Glx = Vel::Platform::Glx;
    constexpr uintptr_t kForeign = 0x51000, kDisplays = 40, kX11 = 0x52000, kSurfaces = 300;
    auto get = [](OGLHook::EglEnum, void*, const OGLHook::EglAttrib*) { return sDisplay; };
    auto create = [](Glx::EGLDisplay, Glx::EGLConfig, void*, const OGLHook::EglAttrib*) { return sSurface; };
    auto destroy = [](Glx::EGLDisplay, Glx::EGLSurface) { return Glx::EGLBoolean(1); };
    for (uintptr_t d = 0; d < kDisplays; ++d) {
        sDisplay = reinterpret_cast<void*>(kForeign + d);
        ASSERT_EQ(OGLHook::EglGetPlatformDisplayEntry(get, 0x31D8, nullptr, nullptr), sDisplay);
    }
    sDisplay = reinterpret_cast<void*>(kX11);
    ASSERT_EQ(OGLHook::EglGetPlatformDisplayEntry(get, 0x31D5, nullptr, nullptr), sDisplay);
    const auto surfaceOf = [](uintptr_t i) { return reinterpret_cast<void*>(0x60000 + i); };
    for (uintptr_t i = 0; i < kSurfaces; ++i) {
        unsigned long native = 0x300000 + i;
        sSurface = surfaceOf(i);
        ASSERT_EQ(OGLHook::EglCreatePlatformWindowSurfaceEntry(create, sDisplay, nullptr, &native, nullptr), sSurface);
    }
    for (uintptr_t i = 0; i < kSurfaces; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, surfaceOf(i)), 0x300000 + i);
    }
    for (uintptr_t i = 0; i < kSurfaces; i += 2)
        EXPECT_EQ(OGLHook::EglDestroySurfaceEntry(destroy, sDisplay, surfaceOf(i)), 1);
    for (uintptr_t i = 0; i < kSurfaces; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, surfaceOf(i)), i % 2 == 0 ? 0 : 0x300000 + i);
    }

    // The first foreign display: a native window there is none of the X server's.
    sDisplay = reinterpret_cast<void*>(kForeign);
    sSurface = reinterpret_cast<void*>(0x70000);
    unsigned long wayland = 0x400000;
    ASSERT_EQ(OGLHook::EglCreatePlatformWindowSurfaceEntry(create, sDisplay, nullptr, &wayland, nullptr), sSurface);
    EXPECT_EQ(OGLHook::EglSurfaceWindow(sDisplay, sSurface), 0u);
}

TEST(OGLInit, FrameEntriesWithoutAContextOnlyForwardAndNeverCallANullFunction) {
    EXPECT_EQ(Install("entries").out, "installed=1 forwarded=2 app=0 drawable-used=1 none=0\n");
}

using ZelHostTest::SanitizerRuntime;

std::string Preload(const std::string& extra = "") {
    return ZelHostTest::PreloadOf(std::string(LIBZEL) + (extra.empty() ? "" : ":" + extra));
}

std::vector<std::string> Preloaded(const std::vector<std::string>& program, const std::string& extra = "") {
    std::vector<std::string> command{"/usr/bin/env", Preload(extra), "LP_NUM_THREADS=0",
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

// The game preloaded the same way starts (it answers an unknown mode): else the sanitizer cannot
// run preloaded code here.
#define SKIP_UNLESS_PRELOAD_STARTS()                                                            \
    do {                                                                                        \
        const auto probe = Quarn::Test::RunCommand(Preloaded({ZEL_GL_HOOKED, "probe"}));        \
        if (probe.out != "unknown mode probe\n")                                                \
            GTEST_SKIP() << "a program with " << Preload() << " does not start: " << probe.err; \
    } while (0)

// glibc searches a bare name by the caller's RUNPATH and expands $ORIGIN in a path against the
// caller's folder: libZel's dlopen keeps both the game's. A
// sanitizer's runtime comes after libZel here: its own dlopen, first, would be the caller.
TEST(OGLHookPreload, AGameWithRunpathOpensItsOwnLibraryByItsBareName) {
    const auto alone = Quarn::Test::RunCommand({ZEL_RUNPATH_GAME});
    ASSERT_TRUE(alone.ok()) << alone.err;
    ASSERT_EQ(alone.out, "value=42\nvalue=42\n");
    const std::string runtime = SanitizerRuntime();
    const std::vector<std::string> command{
            "/usr/bin/env", "LD_PRELOAD=" + std::string(LIBZEL) + (runtime.empty() ? "" : ":" + runtime),
            Quarn::Test::lenientAsanOptions() + ":detect_leaks=0:verify_asan_link_order=0", ZEL_RUNPATH_GAME};
    const auto preloaded = Quarn::Test::RunCommand(command);
    if (!runtime.empty() && preloaded.out.empty())
        GTEST_SKIP() << "the game does not start with " << command[1] << ": " << preloaded.err;
    ASSERT_TRUE(preloaded.ok()) << preloaded.err;
    EXPECT_EQ(preloaded.out, "value=42\nvalue=42\n");
}

// User 65534, whose games the tests run where a block must be refused: one planted under root's
// own names would meet root's games in other tests.
constexpr unsigned kOtherUser = 65534;

// The flags block whose log flag the preloaded games read, set by the flags tool and gone again
// afterwards (ZelHostTest::SharedFlagsNames: names of the test's own, or the user's with the tests
// of every run taking turns on them). With foreign, user 65534's block is planted instead, as
// the overlay never makes one (mode 0644).
class SharedLogFlag {
public:
    explicit SharedLogFlag(bool foreign = false) : mForeign(foreign) {
        if (foreign) {
            mNames.removeOtherUser();
            const std::string planted = mNames.blockOf(kOtherUser);
            const int block = ::open(planted.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
            EXPECT_GE(block, 0) << planted << ": " << std::strerror(errno);
            EXPECT_EQ(::ftruncate(block, ::sysconf(_SC_PAGESIZE)), 0);
            EXPECT_EQ(::fchmod(block, 0644), 0);
            EXPECT_EQ(::fchown(block, kOtherUser, kOtherUser), 0);
            ::close(block);
            return;
        }
        mNames.remove();
        const auto set = Quarn::Test::RunCommand({ZEL_FLAGS_TOOL, "log=1"});
        EXPECT_TRUE(set.ok()) << set.err;
    }
    ~SharedLogFlag() {
        if (mForeign) {
            mNames.removeOtherUser();
        } else {
            mNames.remove();
        }
    }
    SharedLogFlag(const SharedLogFlag&) = delete;
    SharedLogFlag& operator=(const SharedLogFlag&) = delete;

private:
    bool mForeign;
    ZelHostTest::SharedFlagsNames mNames;
};

struct GameRun {
    int status = -1;
    std::string out;
    std::string log;
    std::string host;
};

struct Case {
    // The mode and its options, in words.
    std::string mode;
    std::string extraPreload;
    // The game resets the overlay and waits: the host sends its window again, then the game goes on.
    bool renews = false;
    // A line the host prints before the game is let go.
    std::string hostWaits;
};

// zel_gl_hooked with the words of its mode and options.
std::vector<std::string> HookedGame(const std::string& mode) {
    std::vector<std::string> program{ZEL_GL_HOOKED};
    std::istringstream in(mode);
    for (std::string word; in >> word;) program.push_back(word);
    return program;
}

// zel_gl_hooked in the case's mode, preloaded, with the host showing its window once the game
// connected (a game that never does says its line without).
GameRun RunGame(const Case& c) {
    SharedLogFlag flag;
    ZelHostTest::Environment environment;
    GameRun run;
    {
        ZelHostTest::Process host({QUARN_ZEL_HOST, "--commands"});
        EXPECT_TRUE(host.waitFor("^host: serving ")) << host.said();
        ZelHostTest::Process game(Preloaded(HookedGame(c.mode), c.extraPreload));
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             host.countMatching("^host: games=1 ") == 0 && std::chrono::steady_clock::now() < end &&
             !game.waitFor("^frames=", 0, nullptr, std::chrono::seconds(1));) {
            host.ask("status", "^host: games=");
        }
        auto show = [&] {
            host.send("show");
            host.send("mode 1");
        };
        show();
        if (c.renews && game.waitFor("^renewed$")) {
            show();
            game.send("go");
        }
        if (!c.hostWaits.empty()) {
            EXPECT_TRUE(game.waitFor("^frames=")) << game.said();
            EXPECT_TRUE(host.waitFor(c.hostWaits)) << host.said();
        }
        run.status = game.finish();
        run.out = game.said();
        run.host = host.said();
    }
    run.log = environment.log("Zel_Log.zel_gl_hooked");
    return run;
}

#define ZEL_UNDER_XVFB_WITH(serverArguments)                        \
    do {                                                            \
        QUARN_UNDER_XVFB(Quarn::Test::XvfbGl::On, serverArguments); \
        SKIP_UNLESS_PRELOAD_STARTS();                               \
    } while (0)
#define ZEL_UNDER_XVFB() ZEL_UNDER_XVFB_WITH("-screen 0 1280x800x24")

TEST(OGLHookXvfb, DestroyingTheContextInUseResetsItAndTheNextFrameSetsUpAgain) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"destroy", "", true, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "shown=1 centre=1 first=2\nrenewed\nagain shown=1 centre=1 first=1\n");
    EXPECT_TRUE(InOrder(run.log, {"Setting up new rendering context", "Calling glXDestroyContext (", ") on thread 0x",
                                  "Found context", "Setting up new rendering context"}))
            << run.log;
    EXPECT_EQ(Count(run.log, "Setting up new rendering context"), 2u) << run.log;
}

// A game whose first seconds have no host, with the log on: the log says once that none answers
// and asks for the reset a few times, not at each of the game's frames; the host started later is
// still reached (the client tries every 10 s) and shows its window over the game.
TEST(OGLHookXvfb, WithoutAHostTheLogStaysSmallAndALaterHostIsStillReached) {
    ZEL_UNDER_XVFB();
    SharedLogFlag flag;
    ZelHostTest::Environment environment;
    int status = -1;
    std::string out;
    {
        ZelHostTest::Process game(Preloaded(HookedGame("show")));
        // The game draws alone until its log says that no host answers (a slow start on a busy
        // machine may take seconds), and a little longer.
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             Count(environment.log("Zel_Log.zel_gl_hooked"), "no overlay host answers") == 0 &&
             std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(Count(environment.log("Zel_Log.zel_gl_hooked"), "no overlay host answers"), 0u)
                << "the game's log never said that no host answers\n"
                << game.said() << environment.log("Zel_Log.zel_gl_hooked").substr(0, 4000);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ZelHostTest::Process host({QUARN_ZEL_HOST, "--commands"});
        ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
        for (const auto end = std::chrono::steady_clock::now() + ZelHostTest::kBound;
             host.countMatching("^host: games=1 ") == 0 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            host.ask("status", "^host: games=");
        }
        ASSERT_NE(host.countMatching("^host: games=1 "), 0u) << host.said() << game.said();
        host.send("show");
        host.send("mode 1");
        status = game.finish();
        out = game.said();
    }
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(out.starts_with("shown=1 centre=1 first=")) << out;
    const std::string log = environment.log("Zel_Log.zel_gl_hooked");
    EXPECT_EQ(Count(log, "no overlay host answers"), 1u) << log.substr(0, 4000);
    EXPECT_EQ(Count(log, "the overlay host answers, after "), 1u) << log.substr(0, 4000);
    // At once, 1, 3, 7, 15 and 31 s later, and as the host answers; before, one at each frame.
    EXPECT_LE(Count(log, "ZelApplication reset \\("), 12u) << out << log.substr(0, 4000);
}

TEST(OGLHookXvfb, ASwapIntervalSetsUpAnewAndResetsTheApplication) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"interval", "", true, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "shown=1 centre=1 first=2\nrenewed\nagain shown=1 centre=1 first=1\n");
    EXPECT_TRUE(InOrder(run.log, {"Calling glXSwapIntervalEXT (", ", 0) on thread 0x", "Found context",
                                  "Setting up new rendering context", "ZelApplication reset ("}))
            << run.log;
    EXPECT_EQ(Count(run.log, "Setting up new rendering context"), 2u) << run.log;
}

// A second thread's contexts, each presented once and destroyed while the first thread's frames
// run: the update and the resets never overlap.
TEST(OGLHookXvfb, ContextsMadeAndDestroyedOnAnotherThreadWhileShown) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"churn", "", true, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "churned=200\nrenewed\nagain shown=1\n");
}

// The overlay's log and telemetry workers run in the parent only: a child ending with exit() runs
// libZel's destructors, which must not wait for them.
TEST(OGLHookXvfb, ChildrenForkedWhileShownEndWithExitAndWithUnderscoreExit) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "under ThreadSanitizer Mesa's exit handler in a forked child joins a thread of the parent's";
#endif
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"fork", "", false, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.out.starts_with("ended exit=50 _exit=50 slowest=")) << run.out;
}

// first: the glFlush after which the overlay's objects were in the game's context.
TEST(OGLHookXvfb, ASingleBufferedGameIsDrivenByGlFlushFromItsEleventh) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"single", "", false, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "shown=1 centre=1 first=11\n");
    EXPECT_EQ(Count(run.log, "Using Flush hook for single buffered game \\(brislo\\?\\)"), 1u) << run.log;
}

TEST(OGLHookXvfb, ADoubleBufferedGameIsNeverDrivenByGlFlush) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"flushonly", "", false, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "frames=60 first=0\n");
    EXPECT_EQ(run.log.find("Using Flush hook"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Setting up new rendering context"), std::string::npos) << run.log;
}

// centre: the game's picture darkened once by the overlay's background, for the linked swap (libZel's,
// then libGLX's patched one) and for libGLX's taken with dlsym alike, with glFlush called before each.
TEST(OGLHookXvfb, ASwapThroughBothRoadsAndGlFlushRunsOneOverlayFrame) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"both", "", false, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "shown=1 centre=1 first=1 each=1\n");
    EXPECT_EQ(run.log.find("Using Flush hook"), std::string::npos) << run.log;
}

// libGL.so.1 opened RTLD_LOCAL, every function taken with dlsym: installed after the dlopen,
// drawn through the engine's patch of libGLX.so.0 (libGL's swap leads there).
TEST(OGLHookXvfb, AGameThatTakesTheSwapWithDlsymShowsTheOverlay) {
    ZEL_UNDER_XVFB();
    const GameRun run = RunGame(Case{"dlopen", "", false, ""});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "shown=1 centre=1 first=1\n");
}

TEST(OGLHookXvfb, SteamsOverlayIsLeftAloneAndTheGameUnchanged) {
    ZEL_UNDER_XVFB();
    const GameRun run =
            RunGame({"plain", ZEL_STEAM_STANDIN, false,
                     "^host: telemetry id=.* fcn=1 context=3rdParty renderer=OPENGL text=Detected Steam overlay$"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "frames=60 first=0\n");
    EXPECT_NE(run.log.find("Detected Steam overlay running"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Setting up new rendering context"), std::string::npos) << run.log;
}

// zel_gl_hooked with its options alone, then preloaded without a host: its standard output.
std::string Alone(const std::string& mode) {
    std::vector<std::string> program{"/usr/bin/env", "LP_NUM_THREADS=0",
                                     Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"};
    for (const std::string& word : HookedGame(mode)) program.push_back(word);
    const auto run = Quarn::Test::RunCommand(program);
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
    return run.out;
}

std::string PreloadedWithoutHost(const std::string& mode) {
    ZelHostTest::Environment environment;
    const auto run = Quarn::Test::RunCommand(Preloaded(HookedGame(mode)));
    EXPECT_TRUE(run.ok()) << run.status << "\n" << run.out << run.err;
    return run.out;
}

// A debug context's game counting its debug messages (in its callback, or read from its message
// log) gets the messages it gets alone, with libZel preloaded and no host as with the overlay shown;
// its glGetError reads its own errors, and its debug output, synchronous mode, callback and user
// parameter stay as it set them.
TEST(OGLHookXvfb, AGamesDebugMessagesAreItsOwnHiddenAndShown) {
    ZEL_UNDER_XVFB();
    struct Row {
        std::string options;
        std::string alone;
    };
    const Row rows[] = {
            {"callback unread", "errors=1 messages=1 read=ok state=ok\n"},
            {"callback fourth", "errors=30 messages=30 read=ok state=ok\n"},
            {"log unread", "errors=1 messages=1 read=ok state=ok\n"},
            {"log fourth", "errors=30 messages=30 read=ok state=ok\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        ASSERT_EQ(Alone("debug " + row.options), row.alone);
        EXPECT_EQ(PreloadedWithoutHost("debug " + row.options), row.alone);
        const GameRun shown = RunGame(Case{"debug " + row.options + " shown", "", false, ""});
        EXPECT_EQ(shown.status, 0) << shown.out;
        EXPECT_EQ(shown.out, row.alone);
    }
}

// A legacy game whose attribute stack is full, with a state of its own on top and in every
// entry: after each swap with the overlay shown its depth and top state are its own, and each pop
// gives back the entry it pushed, as alone. The overlay saves its state without the stack.
TEST(OGLHookXvfb, AFullAttributeStackKeepsTheGamesEntriesWhileShown) {
    ZEL_UNDER_XVFB();
    const std::string alone = Alone("attribs");
    ASSERT_TRUE(alone.ends_with(" frames=30 wrong=0 pops-wrong=0 error=0x0\n")) << alone;
    const GameRun shown = RunGame(Case{"attribs shown", "", false, ""});
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.out, alone);
    EXPECT_EQ(Count(shown.log, "The game's attribute stack is full"), 1u) << shown.log;
}

// Copies of the programs with libZel.so beside them, in a folder user 65534 reaches, with the
// user's own data, home and runtime folders; run() runs a command there as the user, with libZel.so
// preloaded when asked, while the user's flags block is one the overlay must refuse.
class OtherUsersGame {
public:
    OtherUsersGame() {
        // Where the user cannot be switched to (not root) the test skips with the reason.
        if (!mUser.reason().empty()) return;
        ::chmod(mDir.path().c_str(), 0755);
        for (const std::string& program :
             {std::string(LIBZEL), std::string(ZEL_GL_HOOKED), std::string(QUARN_ZEL_DEMO)})
            std::filesystem::copy_file(program, mDir / std::filesystem::path(program).filename().string());
        for (const char* folder : {"data", "home", "run"}) {
            ::mkdir((mDir / folder).c_str(), 0700);
            EXPECT_EQ(::chown((mDir / folder).c_str(), kOtherUser, kOtherUser), 0);
        }
        // LD_PRELOAD names two files in one word, which the user's path check would take for one.
        Quarn::Test::WriteFile(mDir / "preloaded",
                               "#!/bin/sh\nexport " + ZelHostTest::PreloadOf(mDir / "libZel.so") + "\nexec \"$@\"\n");
        ::chmod((mDir / "preloaded").c_str(), 0755);
    }
    std::string operator/(const std::string& name) const { return mDir / name; }
    Quarn::Test::AnotherUser& user() { return mUser; }
    Quarn::Test::CommandResult run(const std::vector<std::string>& program, bool preload) const {
        std::vector<std::string> command;
        if (preload) command.push_back(mDir / "preloaded");
        command.insert(command.end(), {"/usr/bin/env", "HOME=" + (mDir / "home"), "XDG_DATA_HOME=" + (mDir / "data"),
                                       "XDG_RUNTIME_DIR=" + (mDir / "run"), "LP_NUM_THREADS=0",
                                       Quarn::Test::lenientAsanOptions() + ":detect_leaks=0"});
        command.insert(command.end(), program.begin(), program.end());
        const SharedLogFlag foreign(true);
        return mUser.Run(command);
    }
    // The block planted for the user, which the overlay must refuse.
    std::string plantedBlock() const { return mNames.blockOf(kOtherUser); }
    // The overlay's logs the user's processes wrote.
    std::string logs() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(mDir / "data/Ambrel/Logs", error))
            text += Quarn::Test::ReadFile(entry.path());
        return text;
    }

private:
    // The names the user's processes and the planted block share.
    ZelHostTest::SharedFlagsNames mNames{false};
    Quarn::Test::TempDir mDir{"zel-other-user"};
    Quarn::Test::AnotherUser mUser{ZEL_GL_HOOKED};
};

// Another user's game reaches this test's X server: it has no key to it.
#define ZEL_UNDER_OPEN_XVFB() ZEL_UNDER_XVFB_WITH("-ac -screen 0 1280x800x24")

// A flags block under the user's name that is not the user's own: the game draws on as it does
// without the overlay, which hooks nothing, and its log says why once.
TEST(OGLHookXvfb, AFlagsBlockNotTheUsersOwnKeepsTheOverlayOffAndTheGameDrawsOn) {
    ZEL_UNDER_OPEN_XVFB();
    OtherUsersGame game;
    QUARN_REQUIRE_ANOTHER_USER(game.user());
    const Quarn::Test::CommandResult run = game.run({game / "zel_gl_hooked", "plain"}, true);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "frames=60 first=0\n");
    const std::string log = game.logs();
    EXPECT_EQ(Count(log, "ERROR\t"), 1u) << log;
    EXPECT_NE(log.find("Refusing shared memory " + game.plantedBlock() + " (uid 65534, mode 644, "), std::string::npos)
            << log;
    EXPECT_EQ(log.find("Setting up new rendering context"), std::string::npos) << log;
}

// The demo game in the API mode, whose overlay cannot open for the same reason: it says so on
// stderr and ends with status 1 instead of drawing on alone until it is stopped.
TEST(OGLHookXvfb, TheDemoWhoseOverlayCannotOpenSaysSoAndEnds) {
    ZEL_UNDER_OPEN_XVFB();
    OtherUsersGame game;
    QUARN_REQUIRE_ANOTHER_USER(game.user());
    const Quarn::Test::CommandResult run = game.run({"timeout", "60", game / "quarn-zel-demo"}, false);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    size_t lines = 0;
    for (const std::string& line : Quarn::Test::Lines(run.err)) lines += line.rfind("quarn-zel-demo: ", 0) == 0;
    EXPECT_EQ(lines, 1u) << run.err;
    EXPECT_NE(run.err.find("quarn-zel-demo: the overlay cannot open (init 0xA3030004)\n"), std::string::npos)
            << run.err;
}

}  // namespace
