#pragma once

// One overlay window: a rectangle of pixels the agent renders and sends, with its position, size,
// alpha and optional open and close animations. Its pixels live in a renderer's surface, which it
// owns. Render thread only, under the window governor's lock.

#include <telemetry/TelemetryDispatcher.h>
#include <window/ZelSurface.h>

#include <cstdint>

class ZelApplication;
class ZelWindow;

enum WindowAnimPropIndex : int32_t {
    POSX = 0,  // pixels from the left screen edge
    POSY = 1,  // pixels from the top
    WIDTH = 2,
    HEIGHT = 3,
    ALPHA = 4,   // 0 to 255
    CUSTOM = 5,  // free for the surface (the background's brightness)
};

enum WindowAnimContext : int32_t { AnimContextOpen = 0, AnimContextClose = 1 };

enum AnimCurveType : int32_t { CurveSine = 1, CurveBezier = 2, CurveLinear = 3 };

struct WindowAnimProperties {
    int32_t value[6] = {};
    int32_t& operator[](int index) { return value[index]; }
    int32_t operator[](int index) const { return value[index]; }
};
static_assert(sizeof(WindowAnimProperties) == 24);

struct AnimCurve {
    int32_t type = 0;                              // CurveSine, CurveBezier, anything else linear
    float durationInMS = 0;                        // 0 or less: the property does not animate
    float optA = 0, optB = 0, optC = 0, optD = 0;  // Bézier control values
};
static_assert(sizeof(AnimCurve) == 24);

// The ValueReferences bits; of a pair the higher bit wins.
enum AnimValueReference : uint32_t {
    kXFromRight = 0x01,
    kXFromCentre = 0x02,
    kYFromBottom = 0x10,
    kYFromCentre = 0x20,
    kXKeepsRight = 0x100,
    kXKeepsCentre = 0x200,
    kYKeepsBottom = 0x1000,
    kYKeepsCentre = 0x2000,
};

// One animation description as the agent sends it, 172 bytes, little-endian. For the open set the
// values are where the window starts, for the close set where it ends.
struct AnimPropertySet {
    uint32_t ValueReferences = 0;
    WindowAnimProperties values;
    AnimCurve curves[6];
};
static_assert(sizeof(AnimPropertySet) == 172);

enum AnimState : int32_t { AnimNone = 0, AnimClosed = 1, AnimOpening = 2, AnimOpen = 3, AnimClosing = 4 };

// The window update flags.
enum ZelWindowUpdateFlag : uint32_t {
    kUpdateX = 0x01,
    kUpdateY = 0x02,
    kUpdateWidth = 0x04,
    kUpdateHeight = 0x08,
    kUpdateAlpha = 0x10,
    kUpdatePixels = 0x20,
    kUpdateAlwaysVisible = 0x40,
    kUpdateKeyEventWidget = 0x80,
    kUpdatePassMouse = 0x100,
    kUpdateAwaitAnimProps = 0x400,
};

// Makes the surface of a renderer; null when it has none.
using ZelSurfaceFactory = ZelSurface* (*)(TelemetryRenderer renderer, void* context, ZelWindow* window);

class ZelWindow {
public:
    ZelWindow(uint32_t id, TelemetryRenderer renderer);
    ~ZelWindow();
    ZelWindow(const ZelWindow&) = delete;
    ZelWindow& operator=(const ZelWindow&) = delete;

    // One update from the agent; the context is the renderer's per-frame object, passed to the
    // surface.
    void update(void* context, bool alwaysVisible, bool keyEventWidget, bool passMouse, uint8_t alpha, int32_t x,
                int32_t y, uint32_t width, uint32_t height, const uint8_t* pixels, int32_t size, uint32_t flags);
    void setAnimProps(int32_t context, const AnimPropertySet& set);
    void updateAnimValue(uint32_t index, int32_t value);
    void setPos(int32_t x, int32_t y);
    void resize(uint32_t width, uint32_t height);

    void startOpenAnim();
    void startCloseAnim();
    void forceCloseAnim();
    void prepareForDeletion();
    bool readyForDeletion() const { return mAnimState == AnimNone || mAnimState == AnimClosed; }
    bool animRunning() const { return mAnimTime != -1.0f; }

    bool checkDirty(const ZelApplication* application, bool anyAnimationRunning) const;
    void renderZel(void* context, const ZelApplication* application, float frameTimeMs);
    void unrenderZel(void* context, const ZelApplication* application);
    void dealloc(void* context);
    void dumpBitmap(void* context, const ZelApplication* application);
    void dumpInfo(char* buffer, uint64_t size) const;

    // The drawn position; the surfaces call them when they draw.
    int32_t x() const;
    int32_t y() const;

    void setRenderer(TelemetryRenderer renderer);
    bool createDeviceSpecificSurface(TelemetryRenderer renderer, void* context);

    // Test seam: while set, surfaces come from the factory instead of the renderers.
    static void setSurfaceFactory(ZelSurfaceFactory factory);

    uint32_t id() const { return mId; }
    TelemetryRenderer renderer() const { return mRenderer; }
    ZelSurface* surface() const { return mSurface; }
    bool keyEventWidget() const { return mKeyEventWidget; }
    bool passMouse() const { return mPassMouse; }
    bool alwaysVisible() const { return mAlwaysVisible; }
    bool awaitingAnimProps() const { return mAwaitingAnimProps; }
    bool pendingDeletion() const { return mPendingDeletion; }
    AnimState animState() const { return mAnimState; }
    float animTime() const { return mAnimTime; }
    const WindowAnimProperties& target() const { return mTarget; }
    const WindowAnimProperties& current() const { return mCurrent; }

private:
    // Advances the running animation by dt milliseconds with the application's time scale.
    void updateAnim(const ZelApplication* application, float dt);
    // Completes every property of the running animation.
    void finishAnim() { updateAnim(nullptr, 1000000.0f); }
    // The current value follows the target only when nothing else moves it.
    bool currentFollowsTarget() const;
    void setTarget(int index, int32_t value);

    uint32_t mId;
    TelemetryRenderer mRenderer;
    ZelSurface* mSurface = nullptr;
    bool mKeyEventWidget = false;
    bool mPassMouse = false;
    bool mAlwaysVisible = false;
    bool mAwaitingAnimProps = false;
    bool mPendingDeletion = false;
    float mAnimTime = -1.0f;  // ms since the running animation began; -1 when none runs
    WindowAnimProperties mTarget;
    WindowAnimProperties mCurrent;
    WindowAnimProperties mStart;
    // The running animation's set: its values are the end, its curves are zeroed as they finish.
    AnimPropertySet mActiveProps;
    AnimPropertySet mOpenProps;
    AnimPropertySet mCloseProps;
    AnimState mAnimState = AnimNone;
};
