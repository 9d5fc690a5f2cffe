// The overlay application against the stand-in host: quarn-zel-host's built-in script, or its
// show and its answers to the application's Resets, drive a ZelApplication in the test process,
// which renders every frame with a recording surface.

#include "ZelHostSupport.h"

#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <input/ZelInput.h>
#include <window/ZelWindowGovernor.h>

#include <ZelIPC.h>

#include <algorithm>
#include <map>

namespace ZelHostTest {
namespace {

// Window id -> the updates with an image its surface got; the game's thread only.
std::map<uint32_t, int> gImages;

class CountingSurface : public ZelSurface {
public:
    explicit CountingSurface(ZelWindow* window) : mWindow(window) {}
    void render(void*) override {}
    bool isValid() const override { return true; }
    void update(void*, uint8_t, int32_t, int32_t, const uint8_t* pixels, int32_t size, uint32_t) override {
        if (pixels != nullptr && size > 0) ++gImages[mWindow->id()];
    }

private:
    ZelWindow* mWindow;
};

ZelSurface* CountingFactory(TelemetryRenderer, void*, ZelWindow* window) { return new CountingSurface(window); }

TEST(ZelHostApplication, TheBuiltInScriptDrivesTheApplication) {
    Environment environment;
    Process host({QUARN_ZEL_HOST, "--no-telemetry"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    gImages.clear();
    ZelWindow::setSurfaceFactory(&CountingFactory);
    gIsZelAPIInUse = true;
    ZelApplication* app = ZelApplication::createInstance(TelemetryRenderer::Callback, nullptr, nullptr);
    ASSERT_NE(app, nullptr);
    app->setScreenSize(1280, 800);

    // The host's script waits for the frames it sent to be consumed: the game renders meanwhile.
    int context = 0;
    const auto end = std::chrono::steady_clock::now() + kBound;
    const std::string complete = "^host: received id=[0-9]+ GameRequestInfoComplete$";
    const std::string shown = "^host: received id=[0-9]+ ZelMode on=1$";
    while (std::chrono::steady_clock::now() < end &&
           (host.countMatching(complete) == 0 || host.countMatching(shown) == 0)) {
        app->checkPipe();
        app->render(&context);
        std::this_thread::yield();
    }
    const std::string said = host.said();
    ASSERT_EQ(host.countMatching(complete), 1u) << said;
    EXPECT_EQ(host.countMatching("^host: received id=[0-9]+ ScreenSize size=1280x800$"), 1u) << said;
    EXPECT_EQ(host.countMatching("^host: received id=[0-9]+ ZelFocus on=1 size=1280x800$"), 1u) << said;
    // A window's image still queued at the host gives way to its next one: the last of each comes.
    for (const char* frame : {"4", "5", "6"}) {
        EXPECT_EQ(host.countMatching(std::string("^host: received id=[0-9]+ FrameConsumed frame=") + frame + " "), 1u)
                << said;
    }
    EXPECT_EQ(host.countMatching("^host: images id=[0-9]+ sent=6 full=0$"), 1u) << said;
    EXPECT_EQ(host.countMatching(shown), 1u) << said;
    // The host's seven texts come back in their order, then the complete message.
    const std::vector<std::string> texts = {"GameProductId text=QRN-PROBE-0001",
                                            "GameAchievementSetId text=QRN_PROBE_ACH",
                                            "GameExecutablePath text=/opt/probe/game",
                                            "GameDefaultURL text=https://127.0.0.1/probe",
                                            "GameTitle text=Probe Game",
                                            "GameMasterTitle text=Probe",
                                            "GameMasterTitleOverride text=Probe (Linux)",
                                            "GameRequestInfoComplete"};
    const std::vector<std::string> lines = host.lines();
    auto at = lines.begin();
    for (const std::string& text : texts) {
        at = std::find_if(at, lines.end(), [&](const std::string& line) {
            return line.rfind("host: received id=", 0) == 0 && line.size() > text.size() &&
                   line.compare(line.size() - text.size() - 1, std::string::npos, " " + text) == 0;
        });
        ASSERT_NE(at, lines.end()) << text << "\n" << said;
        ++at;
    }

    EXPECT_TRUE(app->isActive());
    EXPECT_EQ(app->minWidth(), 640u);
    EXPECT_EQ(app->minHeight(), 480u);
    char ids[64] = {};
    app->getWindowIDs(ids, sizeof ids);
    EXPECT_EQ(std::string(ids).find('3'), std::string::npos) << ids;
    for (uint32_t window : {1u, 2u, 3u}) EXPECT_GE(gImages[window], 1) << window;
    EXPECT_EQ(gImages[0], 1) << "the background";

    ZelApplication::deleteInstance();
    ZelWindowGovernor::instance().prepareForCompleteCleanup();
    ZelWindowGovernor::instance().clear(nullptr);
    ZelWindow::setSurfaceFactory(nullptr);
    gIsZelAPIInUse = false;
}

// A reset of the overlay (a new context, a new size) clears its windows and tells the host: the
// show host sends them again, the background among them; a flood of Resets gets fewer answers
// (one for all that came before it went), the last after the last Reset. Out of focus, the
// application sends no Reset of its own (a focus gained refreshes).
TEST(ZelHostApplication, TheShowHostAnswersEachResetWithItsWindowAgain) {
    Environment environment;
    Process host({QUARN_ZEL_HOST, "--show", "--no-telemetry"});
    ASSERT_TRUE(host.waitFor("^host: serving ")) << host.said();
    gImages.clear();
    ZelWindow::setSurfaceFactory(&CountingFactory);
    SetFrontProcessOverride(0);
    gIsZelAPIInUse = true;
    struct Restore {
        ~Restore() {
            ZelApplication::deleteInstance();
            ZelWindowGovernor::instance().prepareForCompleteCleanup();
            ZelWindowGovernor::instance().clear(nullptr);
            ZelWindow::setSurfaceFactory(nullptr);
            SetFrontProcessOverride(-1);
            gIsZelAPIInUse = false;
        }
    } restore;
    ZelApplication* app = ZelApplication::createInstance(TelemetryRenderer::Callback, nullptr, nullptr);
    ASSERT_NE(app, nullptr);
    app->setScreenSize(1280, 800);
    int context = 0;
    // A frame a millisecond, as a game's: a frame sends its statistics, which must not fill the
    // host's port (its Resets would be lost).
    const auto frame = [&] {
        app->checkPipe();
        app->render(&context);
        std::this_thread::sleep_for(1ms);
    };
    // Renders until the background (window 0) and the show window (2) have had more images than
    // they had at the given counts.
    const auto drawnAfter = [&](std::map<uint32_t, int> had) {
        for (const auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
            if (gImages[0] > had[0] && gImages[2] > had[2]) return true;
            frame();
        }
        return false;
    };
    const std::string reset = "^host: received id=[0-9]+ Reset size=1280x800$";
    const std::string answered = "^host: answered id=[0-9]+ Reset$";
    ASSERT_TRUE(drawnAfter({})) << "the show\n" << host.said();
    EXPECT_EQ(host.countMatching(reset), 0u) << host.said();

    app->reset();
    ASSERT_TRUE(drawnAfter(gImages)) << "the windows again after the overlay's Reset\n" << host.said();
    EXPECT_EQ(host.countMatching(answered), 1u) << host.said();
    EXPECT_EQ(host.countMatching("^host: sent id=[0-9]+ ResetWindows windows=1$"), 1u) << host.said();

    // A Reset at each of 200 frames without a pause: with their statistics they stay below the
    // host's port limit (512), so none is lost.
    constexpr size_t kFlood = 200;
    for (size_t i = 0; i < kFlood; ++i) {
        app->reset();
        app->render(&context);
    }
    const std::map<uint32_t, int> cleared = gImages;
    for (const auto end = std::chrono::steady_clock::now() + kBound;
         host.countMatching(reset) < kFlood + 1 && std::chrono::steady_clock::now() < end;) {
        frame();
    }
    ASSERT_EQ(host.countMatching(reset), kFlood + 1) << host.said();
    const std::vector<std::string> lines = host.lines();
    size_t last = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (std::regex_search(lines[i], std::regex(reset))) last = i;
    // An answer goes after the last one was read, and the windows are drawn after the last clear.
    ASSERT_TRUE(host.waitFor(answered, last + 1)) << host.said();
    EXPECT_TRUE(drawnAfter(cleared)) << "the windows after the flood\n" << host.said();
    EXPECT_LT(host.countMatching(answered) - 1, kFlood) << "one answer for the Resets before it went\n" << host.said();

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.finish(), 0) << host.said();
}

}  // namespace
}  // namespace ZelHostTest
