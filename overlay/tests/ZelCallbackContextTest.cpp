// The callback renderer's context and surface, headless: the test game implements the drawing
// interface as a C++ object with six virtual functions and records every call.

#include "ZelApplicationFixture.h"

#include <api/ZelAPIContext.h>
#include <view/ZelViewTracking.h>

namespace {

using namespace ZelAppFixture;
using namespace AmbrelZelAPI;

// One recorded call. Only the members that fit the kind named in what are filled; the others keep
// their zero or empty defaults.
struct Call {
    explicit Call(std::string name) : what(std::move(name)) {}
    std::string what;
    ZelCallbackTexture texture{};
    // A copy of the image, so it can still be compared after the caller's buffer is gone.
    std::vector<uint8_t> pixels;
    ZelCallbackDraw draw{};
    uint32_t id = 0;
};

// The game's drawing interface: slot order beginFrame, endFrame, createTexture, updateTexture,
// releaseTexture, drawTexture.
class TestRenderer final {
public:
    // The renderer reaches these methods through the virtual table, so their order is the
    // interface. Moving one, or declaring a virtual destructor ahead of them, would shift the
    // slots. A result other than 0 refuses the frame, and then neither a draw nor endFrame
    // follows.
    virtual int beginFrame() {
        mCalls.emplace_back("begin");
        return mSkip ? 1 : 0;
    }
    virtual void endFrame() { mCalls.emplace_back("end"); }
    virtual uint32_t createTexture(ZelCallbackTexture* texture) {
        record("create", texture);
        mLive.push_back(mNextId);
        // Ids begin at 100 and rise by one, so the background gets 100 and the first window after
        // it 101, the value the draw check looks for.
        return mNextId++;
    }
    virtual void updateTexture(ZelCallbackTexture* texture) { record("update", texture); }
    virtual void releaseTexture(uint32_t id) {
        Call call("release");
        call.id = id;
        mCalls.push_back(call);
        std::erase(mLive, id);
    }
    virtual void drawTexture(ZelCallbackDraw* draw) {
        Call call("draw");
        std::memcpy(&call.draw, draw, sizeof call.draw);
        mCalls.push_back(call);
    }

    // Returns copies, so a result stays valid when the test clears mCalls.
    std::vector<Call> of(const std::string& what) const {
        std::vector<Call> found;
        for (const Call& call : mCalls) {
            if (call.what == what) found.push_back(call);
        }
        return found;
    }
    std::vector<Call> mCalls;
    // Textures created and not yet released; empty means that each one was given back.
    std::vector<uint32_t> mLive;
    bool mSkip = false;

private:
    void record(const char* what, ZelCallbackTexture* texture) {
        Call call(what);
        std::memcpy(&call.texture, texture, sizeof call.texture);
        // A null pointer or a count of zero leaves the recorded pixels empty.
        if (texture->pixels != nullptr && texture->byteCount > 0) {
            const auto* bytes = static_cast<const uint8_t*>(texture->pixels);
            call.pixels.assign(bytes, bytes + texture->byteCount);
        }
        mCalls.push_back(call);
    }
    uint32_t mNextId = 100;
};

// The error callback's reports.
std::vector<std::pair<uint32_t, std::string>> gReports;
void Report(void*, uint32_t code, const char* message, const char*, int) { gReports.emplace_back(code, message); }

// Installs the error callback for one test and clears the global mode afterwards. Declared first
// in a test, it is destroyed last, so contexts still find the callback while they are torn down.
struct Reports {
    Reports() {
        gReports.clear();
        gAPIMode = {};
        gAPIMode.size = sizeof gAPIMode;
        gAPIMode.errorCallback = &Report;
    }
    ~Reports() { gAPIMode = {}; }
};

// The record holds only a pointer to the renderer, which must therefore outlive each context made
// from it.
AmbrelZelRenderingContext_CALLBACK_T recordFor(TestRenderer* renderer) {
    return {{sizeof(AmbrelZelRenderingContext_CALLBACK_T), kCallbackContextType, 2}, renderer};
}

// The rectangles are given as edges, not as position and size: {10, 10, 1290, 810} is a 1280 x 800
// area moved by 10.
AmbrelZelRenderingResizeT sized(AmbrelZelRect zel, AmbrelZelRect screen) { return {40, zel, screen}; }

// Custom is scaled by 10000: at 1000 the factor is 0.1 * 3.2 + 0.68 = 1, at 0 it is 0.68.
float backgroundAlpha(const WindowAnimProperties& current) {
    const float custom = static_cast<float>(current[CUSTOM]) / 10000.0f;
    return static_cast<float>(current[ALPHA]) / 255.0f * (custom * 3.2f + 0.68f);
}

// A whole session through the game's interface: textures are created, updated, drawn and released,
// and each step is checked in the recorded calls. Frames run through the context's doZel instead
// of the application directly.
TEST(ZelCallbackContext, TheGameDrawsTheWindowsThroughItsInterface) {
    Reports reports;
    Game game;
    game.serve();
    ZelWindow::setSurfaceFactory(nullptr);  // the renderer's own surfaces
    TestRenderer renderer;
    auto record = recordFor(&renderer);
    CallbackZelAPIContext context(&record);
    const auto resize = sized({0, 0, 1280, 800}, {0, 0, 1280, 800});
    ASSERT_EQ(context.resizeZel(&resize), 0u);
    game.drawWith([&] { EXPECT_EQ(context.doZel(), 0u); });

    // The first draw makes the application and draws nothing.
    EXPECT_EQ(context.doZel(), 0u);
    ASSERT_NE(ZelApplication::instance(), nullptr);
    EXPECT_EQ(ZelApplication::instance()->renderer(), TelemetryRenderer::Callback);
    EXPECT_TRUE(renderer.of("create").empty());
    EXPECT_TRUE(renderer.of("draw").empty());
    game.adopt();
    game.start();
    EXPECT_EQ(game.app().screenWidth(), 1280u);

    // The background: 32 x 32.
    auto created = renderer.of("create");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(+created[0].texture.size, 36u);
    // The id is not known yet; the game hands it out as the result of createTexture.
    EXPECT_EQ(+created[0].texture.textureId, 0xFFFFFFFFu);
    EXPECT_EQ(+created[0].texture.width, 32);
    EXPECT_EQ(+created[0].texture.byteCount, 4096);

    // A 64 x 32 window.
    const std::vector<uint8_t> image = Pattern(64 * 32 * 4, 9);
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(6, false, false, false, 200, 10, 20, 64, 32, 0x3F, 1,
                                                              NowUs(), image.data(), image.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed));
    created = renderer.of("create");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(+created[1].texture.size, 36u);
    EXPECT_EQ(+created[1].texture.width, 64);
    EXPECT_EQ(+created[1].texture.height, 32);
    EXPECT_EQ(+created[1].texture.byteCount, 8192);
    EXPECT_EQ(created[1].pixels, image);

    // Shown: the window is drawn at its place, the background with its flag.
    ASSERT_TRUE(game.host().send(ipc()->createMsgSetZelMode(true)));
    ASSERT_TRUE(game.pumpUntil(Type::ZelMode));
    ZelWindow* window = game.app().getWindow(6);
    ZelWindow* background = game.app().getWindow(0);
    // Both animations must have settled before the calls are cleared. The single frame that
    // follows then shows the final alpha and not a value on the way to it.
    ASSERT_TRUE(game.pump([&] { return window->current()[ALPHA] == 200 && background->animState() == AnimOpen; }));
    renderer.mCalls.clear();
    game.frame();
    bool drewWindow = false, drewBackground = false;
    for (const Call& call : renderer.of("draw")) {
        EXPECT_EQ(+call.draw.size, 40u);
        if (call.draw.textureId == 101) {
            drewWindow = true;
            EXPECT_EQ(+call.draw.x, static_cast<float>(window->x()));
            EXPECT_EQ(+call.draw.y, static_cast<float>(window->y()));
            EXPECT_EQ(+call.draw.width, 64.0f);
            EXPECT_EQ(+call.draw.height, 32.0f);
            EXPECT_FLOAT_EQ(+call.draw.alpha, 200.0f / 255.0f);
            EXPECT_EQ(+call.draw.background, 0u);
        } else {
            drewBackground = true;
            EXPECT_EQ(+call.draw.background, 1u);
            EXPECT_EQ(background->current()[CUSTOM], 1000);
            EXPECT_FLOAT_EQ(+call.draw.alpha, backgroundAlpha(background->current()));
            // At custom 1000 the factor is 1, so the plain alpha has to match as well.
            EXPECT_FLOAT_EQ(+call.draw.alpha, background->current()[ALPHA] / 255.0f);
        }
    }
    EXPECT_TRUE(drewWindow);
    EXPECT_TRUE(drewBackground);
    // At custom 0 the background's alpha is 0.68 of it.
    background->updateAnimValue(CUSTOM, 0);
    ASSERT_TRUE(game.pump([&] { return background->current()[CUSTOM] == 0; }));
    renderer.mCalls.clear();
    game.frame();
    bool drewDim = false;
    for (const Call& call : renderer.of("draw")) {
        if (call.draw.background == 0) continue;
        drewDim = true;
        EXPECT_FLOAT_EQ(+call.draw.alpha, background->current()[ALPHA] / 255.0f * 0.68f);
    }
    EXPECT_TRUE(drewDim);

    // Neither size nor pixels: no call. A new size: a new texture's contents through update.
    renderer.mCalls.clear();
    // An image is sent along, but the flags 0x13 announce neither pixels nor a size, so the
    // texture stays untouched although the window moves.
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(6, false, false, false, 200, 30, 20, 64, 32, 0x13, 2,
                                                              NowUs(), image.data(), image.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed, 2));
    EXPECT_TRUE(renderer.of("update").empty());
    EXPECT_TRUE(renderer.of("create").empty());
    const std::vector<uint8_t> bigger = Pattern(32 * 32 * 4, 1);
    ASSERT_TRUE(game.host().send(ipc()->createMsgWindowUpdate(6, false, false, false, 200, 30, 20, 32, 32, 0x3F, 3,
                                                              NowUs(), bigger.data(), bigger.size())));
    ASSERT_TRUE(game.pumpUntil(Type::FrameConsumed, 3));
    const auto updated = renderer.of("update");
    // The existing texture is updated with its new size of 32 x 32 x 4 = 4096 bytes.
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(+updated[0].texture.width, 32);
    EXPECT_EQ(+updated[0].texture.byteCount, 4096);
    EXPECT_EQ(updated[0].pixels, bigger);

    // A frame the game's beginFrame refuses draws nothing.
    renderer.mCalls.clear();
    renderer.mSkip = true;
    game.frame();
    EXPECT_EQ(renderer.of("begin").size(), 1u);
    EXPECT_TRUE(renderer.of("draw").empty());
    EXPECT_TRUE(renderer.of("end").empty());
    renderer.mSkip = false;
    EXPECT_TRUE(gReports.empty());

    // A reset deletes the application: every texture comes back; the next draw starts anew.
    EXPECT_EQ(context.resetZel(&record.header), 0u);
    EXPECT_EQ(ZelApplication::instance(), nullptr);
    EXPECT_TRUE(renderer.mLive.empty());
    // The draw after a reset acts as the very first one did: it makes the application again.
    EXPECT_EQ(context.doZel(), 0u);
    EXPECT_NE(ZelApplication::instance(), nullptr);
    // The frame function refers to the context, which is destroyed before the game because it was
    // declared later, so it is taken away here.
    game.drawWith(nullptr);
}

// Each failure is both returned and reported to the callback with its name. The reports are
// cleared between the stages, so every comparison covers one stage only.
TEST(ZelCallbackContext, ErrorsAreReportedWithTheirNames) {
    Reports reports;
    Game game;
    game.serve();
    // A null interface: every draw, while update still copies.
    AmbrelZelRenderingContext_CALLBACK_T empty = recordFor(nullptr);
    CallbackZelAPIContext context(&empty);
    EXPECT_EQ(context.doZel(), INIT_CONTEXT_NOT_COMPLETE);
    EXPECT_EQ(context.doZel(), INIT_CONTEXT_NOT_COMPLETE);
    EXPECT_EQ(ZelApplication::instance(), nullptr);
    TestRenderer renderer;
    auto record = recordFor(&renderer);
    // A flag value different from the one the context was made with; the comparison below then
    // shows that update copied the new record in full.
    record.header.flags = 6;
    EXPECT_TRUE(context.valid(&record.header));
    context.update(&record.header);
    EXPECT_EQ(std::memcmp(context.context(), &record, sizeof record), 0);
    context.update(nullptr);
    // Two refused draws and the null update, in that order. The successful update adds no report.
    const std::vector<std::pair<uint32_t, std::string>> early = {
            {INIT_CONTEXT_NOT_COMPLETE, "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_COMPLETE"},
            {INIT_CONTEXT_NOT_COMPLETE, "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_COMPLETE"},
            {INIT_CONTEXT_NOT_AVAILABLE, "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_AVAILABLE"}};
    EXPECT_EQ(gReports, early);
    gReports.clear();

    // A zero-width zelRect: not on the first draw, which makes the application.
    const auto flat = sized({100, 0, 100, 800}, {0, 0, 1280, 800});
    // The resize accepts the flat rectangle; the error appears only when a draw uses it.
    ASSERT_EQ(context.resizeZel(&flat), 0u);
    EXPECT_EQ(context.doZel(), 0u);
    EXPECT_EQ(context.doZel(), INVALID_SCREEN_DIMENSIONS);
    EXPECT_EQ(context.resizeZel(nullptr), INVALID_SCREEN_DIMENSIONS);
    EXPECT_EQ(gReports.size(), 2u);
    EXPECT_EQ(gReports[0].second, "AMBREL_ERROR_ZELAPI_INVALID_SCREEN_DIMENSIONS");
    gReports.clear();

    // Validation mode: the two mismatch lines with code 0.
    gAPIMode.modeUsage = 1;
    // Only the address matters here: it is stored and compared.
    int window = 0;
    gAPIMode.renderingWindow = &window;
    const auto offset = sized({10, 10, 1290, 810}, {0, 0, 1280, 800});
    ASSERT_EQ(context.resizeZel(&offset), 0u);
    // A mismatch in validation mode is reported but does not fail the draw.
    EXPECT_EQ(context.doZel(), 0u);
    EXPECT_EQ(GetMainZelWindow(), &window);
    const std::vector<std::pair<uint32_t, std::string>> validation = {
            {0, "Zel Rendering screen position/dimensions do not match the actual screen area!"},
            {0, "Zel Rendering screen position/dimensions do not match the actual window client area!"}};
    EXPECT_EQ(gReports, validation);
    gReports.clear();

    // The streaming operations.
    EXPECT_EQ(context.initStreaming(&record), STREAMING_NOT_SUPPORTED);
    EXPECT_EQ(context.initStreaming(nullptr), INIT_CONTEXT_NOT_AVAILABLE);
    EXPECT_EQ(context.endStreaming(), 0xA00A0017u);
    EXPECT_EQ(context.submitFrameToEncoder(&record), 0xA00A0017u);
    EXPECT_EQ(gReports.back().second, "AMBREL_ERROR_ZELAPI_STREAMING_NOT_SUPPORTED");
    EXPECT_EQ(context.doCapture(), 0u);
    // With its record gone the context answers each later call with not available, even doCapture,
    // which had just succeeded.
    context.destroyContext();
    EXPECT_EQ(context.doCapture(), INIT_CONTEXT_NOT_AVAILABLE);
    EXPECT_EQ(context.doZel(), INIT_CONTEXT_NOT_AVAILABLE);
    EXPECT_FALSE(context.valid(&record.header));
}

TEST(ZelCallbackContext, TheRecordCopyIsCountedAndFreed) {
    const int64_t before = gMemAllocations;
    {
        TestRenderer renderer;
        auto record = recordFor(&renderer);
        CallbackZelAPIContext context(&record);
        // Exactly one allocation per context, and the next check shows that it is not the caller's
        // record. The end of the block must bring the counter back.
        EXPECT_EQ(gMemAllocations, before + 1);
        EXPECT_NE(static_cast<void*>(context.context()), static_cast<void*>(&record));
    }
    EXPECT_EQ(gMemAllocations, before);
    // Without a window only an area of no extent matches: 5, 5, 5, 5 spans nothing, while 5, 5, 5,
    // 9 spans 4 in one direction.
    EXPECT_TRUE(IsWindowContentAreaEqual(nullptr, 5, 5, 5, 5));
    EXPECT_FALSE(IsWindowContentAreaEqual(nullptr, 5, 5, 5, 9));
    EXPECT_FALSE(IsWindowContentAreaEqual(nullptr, 0, 0, 10, 10));
}

}  // namespace
