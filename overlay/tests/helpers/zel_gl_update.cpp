// The OpenGL hook mode's frame in real contexts, as a game drives it: each frame the game clears
// its 1280 x 800 window, calls ZelUpdate and the back buffer is read before the swap.
//   zel_gl_update first | es | draw | alternate | profiles | request | textures | debug-key | pipe
//                 [compat | core]
// Every case but first and es expects the stand-in host of the test (Start, window 2 of colour
// 0x20A0F0, 200 x 100 at (40, 60), SetZelMode true); pipe reads "go" lines on its standard input
// between its phases. Prints one line per step.
#include <app/ZelApplication.h>
#include <debug/ZelInfoDisplay.h>
#include <input/ZelInput.h>
#include <input/ZelInputTap.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLUpdate.h>
#include <opengl/ZelFrameContext.h>
#include <vel/platform/glx/GlFunctions.h>
#include <window/ZelSurface.h>
#include <window/ZelWindow.h>

#include <GL/gl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros.
#include <GlTestContext.h>

struct ZelApplicationTestPeer {
    static bool shown(ZelApplication& app) { return app.mIsActive; }
};

namespace {

namespace Glx = Vel::Platform::Glx;

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kLeft = 40, kTop = 60, kWindowWidth = 200, kWindowHeight = 100;
constexpr uint8_t kWindow[3] = {0x20, 0xA0, 0xF0};
constexpr uint8_t kGame[3] = {51, 153, 204};
constexpr int kEsContexts = 40;
// The host's messages arrive within this (its connection is tried again every 10 s).
constexpr auto kBound = std::chrono::seconds(120);

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool Near(const uint8_t* p, const uint8_t* want, double slack) {
    for (int c = 0; c < 3; ++c) {
        if (p[c] < want[c] - slack || p[c] > want[c] + slack) return false;
    }
    return true;
}

// One pixel of the back buffer, y from the top.
bool PixelIs(int x, int y, const uint8_t* want) {
    uint8_t p[4] = {};
    glReadPixels(x, kHeight - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    return Near(p, want, 2);
}

bool WindowDrawn() { return PixelIs(kLeft + kWindowWidth / 2, kTop + kWindowHeight / 2, kWindow); }

const uint8_t* Dimmed() {
    static uint8_t dimmed[3];
    for (int c = 0; c < 3; ++c) dimmed[c] = uint8_t(kGame[c] * (1.0 - 0xAD / 255.0) + 0.5);
    return dimmed;
}

// The window, and the background's darkening settled (it fades in): the corner unchanged for 10
// frames.
bool Shown() {
    static uint32_t last = 0;
    static int same = 0;
    uint8_t p[4] = {};
    glReadPixels(kWidth - 1, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    const uint32_t corner = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    same = corner == last ? same + 1 : 0;
    last = corner;
    return WindowDrawn() && same >= 10;
}

// Pixels off: inside the window's rectangle from its colour; elsewhere brighter than the game's
// colour darkened by the background (its vignette darkens more away from the centre, where it is
// exactly that).
std::string Compare() {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    const uint8_t* dimmed = Dimmed();
    int inside = 0, brighter = 0;
    for (int row = 0; row < kHeight; ++row) {
        const int y = kHeight - 1 - row;
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = &pixels[(size_t(row) * kWidth + size_t(x)) * 4];
            const bool in = x >= kLeft && x < kLeft + kWindowWidth && y >= kTop && y < kTop + kWindowHeight;
            bool off = false;
            for (int c = 0; c < 3; ++c) off = off || (in ? std::abs(p[c] - kWindow[c]) > 2 : p[c] > dimmed[c] + 2);
            if (off) {
                if ((in ? inside : brighter) == 0)
                    std::fprintf(stderr, "%s (%d, %d): %d %d %d\n", in ? "inside" : "outside", x, y, p[0], p[1], p[2]);
                ++(in ? inside : brighter);
            }
        }
    }
    const bool centre = PixelIs(kWidth / 2, kHeight / 2, dimmed);
    return "inside=" + std::to_string(inside) + " brighter=" + std::to_string(brighter) +
           " centre=" + std::to_string(centre ? 1 : 0);
}

// A line of the test's own in the overlay's log, between the overlay's.
void Mark(const char* text) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, true, "test: %s", text);
}

uint64_t gUpdates = 0;

// The game's frame up to the swap: its picture, then the overlay's frame.
void GameFrame(GlTest::Context& context) {
    context.makeCurrent();
    glClearColor(kGame[0] / 255.0f, kGame[1] / 255.0f, kGame[2] / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ZelUpdate(Glx::currentContext());
    ++gUpdates;
}

// Frames on the context until the condition holds after one, within the bound.
bool FramesUntil(GlTest::Context& context, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
        GameFrame(context);
        const bool met = done();
        context.swap();
        if (met) return true;
    }
    return false;
}

bool Listed(const GlContext& ctx) {
    for (const GlContext& listed : OGLHook::ListedContexts()) {
        if (listed == ctx) return true;
    }
    return false;
}

// Frames on the context, counting those that show the window.
int DrawnFrames(GlTest::Context& context, int frames) {
    int drawn = 0;
    for (int i = 0; i < frames; ++i) {
        GameFrame(context);
        if (WindowDrawn()) ++drawn;
        context.swap();
    }
    return drawn;
}

std::unique_ptr<GlTest::Context> Make(GlTest::Kind kind) {
    auto context = std::make_unique<GlTest::Context>(kind, kWidth, kHeight);
    if (!context->ok()) {
        std::fprintf(stderr, "%s\n", context->error().c_str());
        std::exit(3);
    }
    context->focus();
    return context;
}

GlTest::Kind KindOf(const std::string& name) { return name == "core" ? GlTest::Kind::GlxCore : GlTest::Kind::Glx; }

int First() {
    auto context = Make(GlTest::Kind::Glx);
    GameFrame(*context);
    ZelApplication* app = ZelApplication::instance();
    const bool untouched = PixelIs(0, 0, kGame) && PixelIs(kLeft + 1, kTop + 1, kGame);
    Say("app=" + std::to_string(app != nullptr ? 1 : 0) +
        " renderer=" + std::to_string(app != nullptr ? int(app->renderer()) : -1) +
        " screen=" + std::to_string(app != nullptr ? app->screenWidth() : 0) + "x" +
        std::to_string(app != nullptr ? app->screenHeight() : 0) + " untouched=" + std::to_string(untouched ? 1 : 0));
    return 0;
}

// More OpenGL ES contexts than a game keeps as a rule, each drawn in turn three times.
int Es() {
    std::vector<std::unique_ptr<GlTest::Context>> contexts;
    std::vector<GlContext> records;
    for (int i = 0; i < kEsContexts; ++i) {
        contexts.push_back(std::make_unique<GlTest::Context>(GlTest::Kind::EglEs2, 16, 16));
        if (!contexts.back()->ok()) return Say(contexts.back()->error()), 3;
        records.push_back(Glx::currentContext());
    }
    // Only the overlay's own calls are counted.
    const uint64_t before = Glx::callCount().load();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kEsContexts; ++i) {
            contexts[size_t(i)]->makeCurrent();
            ZelUpdate(records[size_t(i)]);
        }
    }
    const uint64_t calls = Glx::callCount().load() - before;
    Say("calls=" + std::to_string(calls) + " app=" + std::to_string(ZelApplication::instance() != nullptr ? 1 : 0) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    return 0;
}

int Draw(GlTest::Kind kind) {
    auto context = Make(kind);
    if (!FramesUntil(*context, Shown)) return Say("never drawn"), 1;
    // The next frame, whole.
    GameFrame(*context);
    Say("frame " + Compare());
    context->swap();
    return 0;
}

int Alternate() {
    auto a = Make(GlTest::Kind::Glx);
    auto b = Make(GlTest::Kind::Glx);
    if (!FramesUntil(*a, WindowDrawn)) return Say("never drawn"), 1;
    b->makeCurrent();
    const GlContext ctxB = Glx::currentContext();
    int drawn = 0;
    for (int i = 0; i < 6; ++i) drawn += DrawnFrames(*b, 1) + DrawnFrames(*a, 1);
    Say("alternate drawn=" + std::to_string(drawn) + " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    // b was drawn at the update before the last (n), a at the last (n + 1).
    const uint64_t n = gUpdates - 1;
    std::string kept = Listed(ctxB) ? "1" : "0";
    while (gUpdates < n + 10) {
        DrawnFrames(*a, 1);
        if (gUpdates < n + 10) kept += Listed(ctxB) ? "1" : "0";
    }
    Say("kept=" + kept + " dropped=" + std::to_string(Listed(ctxB) ? 0 : 1) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    return 0;
}

int Profiles() {
    auto a = Make(GlTest::Kind::Glx);
    auto b = Make(GlTest::Kind::Glx);
    auto core = Make(GlTest::Kind::GlxCore);
    for (int i = 0; i < 2; ++i) DrawnFrames(*a, 1), DrawnFrames(*b, 1);
    Say("compatibility listed=" + std::to_string(OGLHook::ListedContexts().size()));
    DrawnFrames(*core, 1);
    const GlContext ctxCore = Glx::currentContext();
    const std::vector<GlContext> listed = OGLHook::ListedContexts();
    Say("core listed=" + std::to_string(listed.size()) +
        " only=" + std::to_string(listed.size() == 1 && listed[0] == ctxCore ? 1 : 0));
    if (!FramesUntil(*core, WindowDrawn)) return Say("never drawn"), 1;
    Say("core drawn");
    Say("compatibility after core drawn=" + std::to_string(DrawnFrames(*a, 3)) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    return 0;
}

int Request() {
    auto context = Make(GlTest::Kind::Glx);
    if (!FramesUntil(*context, WindowDrawn)) return Say("never drawn"), 1;
    const GlContext ctx = Glx::currentContext();
    std::thread other([ctx] { RequestResetZel(ctx); });
    other.join();
    Say("in use before=" + std::to_string(OGLHook::ContextInUse() == ctx ? 1 : 0));
    Mark("requested");
    DrawnFrames(*context, 1);
    Mark("next frame");
    Say("in use after=" + std::to_string(OGLHook::ContextInUse() == ctx ? 1 : 0) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    return 0;
}

// The host's window and the background with a surface that holds a texture.
int Surfaces() {
    int valid = 0;
    for (uint32_t id : {0u, 2u}) {
        ZelWindow* window = ZelApplication::instance()->getWindow(id);
        if (window != nullptr && window->surface() != nullptr && window->surface()->isValid()) ++valid;
    }
    return valid;
}

int Textures() {
    auto context = Make(GlTest::Kind::Glx);
    if (!FramesUntil(*context, WindowDrawn)) return Say("never drawn"), 1;
    const GlContext ctx = Glx::currentContext();
    Say("surfaces=" + std::to_string(Surfaces()) +
        " allocation=" + std::to_string(OGLHook::TextureAllocationContext() == ctx ? 1 : 0));
    ResetZel(ctx);
    Say("surfaces=" + std::to_string(Surfaces()) +
        " allocation=" + std::to_string(OGLHook::TextureAllocationContext() ? 1 : 0) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()) + " error=" + std::to_string(glGetError()));
    return 0;
}

// The debug panel's chord (Control + Option + S), then C: the context's reset.
int DebugKey() {
    constexpr uint8_t kOption = 58, kControl = 59, kKeyS = 1, kKeyC = 8;
    ZelInfoDisplay::mAllowed = true;
    auto context = Make(GlTest::Kind::Glx);
    if (!FramesUntil(*context, WindowDrawn)) return Say("never drawn"), 1;
    // The input tap's key table, which each frame copies for the hot keys.
    AmbrelZel::InputTapHold tap;
    if (!tap) return Say("no input tap"), 1;
    std::atomic<uint8_t>* keys = tap->keyState;
    keys[kControl] = keys[kOption] = keys[kKeyS] = 0x80;
    DrawnFrames(*context, 1);
    keys[kKeyS] = 0;
    DrawnFrames(*context, 1);
    keys[kKeyC] = 0x80;
    Mark("key");
    DrawnFrames(*context, 1);
    Mark("key frame");
    const GlContext ctx = Glx::currentContext();
    Say("after key in use=" + std::to_string(OGLHook::ContextInUse() == ctx ? 1 : 0));
    keys[kKeyC] = keys[kControl] = keys[kOption] = 0;
    DrawnFrames(*context, 1);
    Mark("next frame");
    Say("next frame in use=" + std::to_string(OGLHook::ContextInUse() == ctx ? 1 : 0) +
        " listed=" + std::to_string(OGLHook::ListedContexts().size()));
    return 0;
}

void WaitGo() {
    std::string line;
    while (std::getline(std::cin, line) && line != "go") {}
}

// No host at first, then one that is killed, then another.
int Pipe() {
    auto context = Make(GlTest::Kind::Glx);
    DrawnFrames(*context, 30);
    Say("early");
    WaitGo();
    if (!FramesUntil(*context, WindowDrawn)) return Say("never drawn"), 1;
    Say("drawn");
    WaitGo();
    ZelApplication* app = ZelApplication::instance();
    if (!FramesUntil(*context, [&] { return !WindowDrawn() && !ZelApplicationTestPeer::shown(*app); }))
        return Say("never hidden"), 1;
    Say("hidden still=" + std::to_string(30 - DrawnFrames(*context, 30)));
    WaitGo();
    Say("drawn again=" + std::to_string(FramesUntil(*context, WindowDrawn) ? 1 : 0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string scenario = argv[1];
    const std::string kind = argc > 2 ? argv[2] : "compat";
    auto* logger = new ZelLogger("Zel");
    logger->enableLogging(true);
    ZelLogger::setInstance(logger);
    logger->startAsyncMode();
    ZelApplication::setLogSwitch([] { return true; });
    Glx::resolve();
    OGLHook::SetupCompleted = true;
    // The test's windows carry no process id for the window system to find the game by.
    SetFrontProcessOverride(1);
    SetZelFrameContext(new ZelFrameContext());

    int result = 2;
    if (scenario == "first") result = First();
    else if (scenario == "es") result = Es();
    else if (scenario == "draw") result = Draw(KindOf(kind));
    else if (scenario == "alternate") result = Alternate();
    else if (scenario == "profiles") result = Profiles();
    else if (scenario == "request") result = Request();
    else if (scenario == "textures") result = Textures();
    else if (scenario == "debug-key") result = DebugKey();
    else if (scenario == "pipe") result = Pipe();
    for (const GlContext& ctx : OGLHook::ListedContexts()) RequestResetZel(ctx);
    ProcessResetZelRequests();
    ZelApplication::deleteInstance();
    ZelLogger::setInstance(nullptr);
    return result;
}
