/*
 * Moves a window between the values the agent asked for (mTarget) and those drawn (mCurrent), and
 * passes its pixels to a surface made at first need. Updates write the target, and the current
 * values follow at once unless an animation runs, the animation sets are awaited or the window is
 * closed. Starting an animation loads mStart and mActiveProps, and renderZel then advances the
 * clock before the surface draws. A close set takes a new window from AnimNone to AnimClosed, from
 * where fresh pixels in an active application start the opening.
 */
#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <opengl/OGLSurface.h>
#include <window/CallbackSurface.h>
#include <window/ZelWindow.h>

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

std::atomic<ZelSurfaceFactory> gSurfaceFactory{nullptr};

bool anyCurve(const AnimPropertySet& set) {
    for (const AnimCurve& curve : set.curves) {
        if (curve.durationInMS > 0) return true;
    }
    return false;
}

// Turns the share of time gone into the share of the way gone: at t = 0.5 the sine is already at
// 0.71, the linear curve at 0.5. A Bézier begins at optA and ends at optD, so it runs from start
// to end only with 0 and 1 there.
float ease(const AnimCurve& curve, float t) {
    switch (curve.type) {
    case CurveSine: return static_cast<float>(std::sin(static_cast<double>(t) * M_PI * 0.5));
    case CurveBezier: {
        const float u = 1.0f - t;
        return curve.optA * u * u * u + 3.0f * curve.optB * t * u * u + 3.0f * curve.optC * t * t * u +
               curve.optD * t * t * t;
    }
    default: return t;
    }
}

// x and y of a set's values measured as its ValueReferences say, on the current screen.
void resolveAgainstScreen(const AnimPropertySet& set, WindowAnimProperties& out) {
    const ZelApplication* application = ZelApplication::instance();
    const int32_t width = application != nullptr ? static_cast<int32_t>(application->screenWidth()) : 0;
    const int32_t height = application != nullptr ? static_cast<int32_t>(application->screenHeight()) : 0;
    const uint32_t refs = set.ValueReferences;
    // On a screen 1920 wide a value of 100 gives 1060 from the centre and 1820 from the right.
    // With neither bit set, out keeps what the caller put there.
    if ((refs & kXFromCentre) != 0) {
        out[POSX] = width / 2 + set.values[POSX];
    } else if ((refs & kXFromRight) != 0) {
        out[POSX] = width - set.values[POSX];
    }
    if ((refs & kYFromCentre) != 0) {
        out[POSY] = height / 2 + set.values[POSY];
    } else if ((refs & kYFromBottom) != 0) {
        out[POSY] = height - set.values[POSY];
    }
}

}  // namespace

ZelWindow::ZelWindow(uint32_t id, TelemetryRenderer renderer) : mId(id), mRenderer(renderer) {}

ZelWindow::~ZelWindow() { delete mSurface; }

void ZelWindow::setSurfaceFactory(ZelSurfaceFactory factory) { gSurfaceFactory.store(factory); }

// A closed window keeps the values its closing ended on; startOpenAnim brings the target in when
// it opens again.
bool ZelWindow::currentFollowsTarget() const {
    return !animRunning() && !mAwaitingAnimProps && mAnimState != AnimClosed;
}

void ZelWindow::setTarget(int index, int32_t value) {
    mTarget[index] = value;
    if (currentFollowsTarget()) mCurrent[index] = value;
}

void ZelWindow::update(void* context, bool alwaysVisible, bool keyEventWidget, bool passMouse, uint8_t alpha, int32_t x,
                       int32_t y, uint32_t width, uint32_t height, const uint8_t* pixels, int32_t size,
                       uint32_t flags) {
    // Decided before the values below, so that setTarget already holds them back from mCurrent.
    // Once a close set has come the state is no longer AnimNone, and the flag then ends the wait
    // instead of starting one.
    if ((flags & kUpdateAwaitAnimProps) != 0) mAwaitingAnimProps = mAnimState == AnimNone;
    if ((flags & kUpdateX) != 0) setTarget(POSX, x);
    if ((flags & kUpdateY) != 0) setTarget(POSY, y);
    if ((flags & kUpdateWidth) != 0) setTarget(WIDTH, static_cast<int32_t>(width));
    if ((flags & kUpdateHeight) != 0) setTarget(HEIGHT, static_cast<int32_t>(height));
    if ((flags & kUpdateAlpha) != 0) setTarget(ALPHA, alpha);
    if ((flags & kUpdateAlwaysVisible) != 0) mAlwaysVisible = alwaysVisible;
    if ((flags & kUpdateKeyEventWidget) != 0) mKeyEventWidget = keyEventWidget;
    if ((flags & kUpdatePassMouse) != 0) mPassMouse = passMouse;
    // The window's own values are stored by now, so without a surface only the pixels are dropped,
    // and the next update tries to make one again.
    if (mSurface == nullptr && !createDeviceSpecificSurface(mRenderer, context)) return;
    // Without an image the surface keeps its pixels and its size: only the window moves.
    const uint32_t surfaceFlags = pixels != nullptr ? flags : flags & ~(kUpdatePixels | kUpdateWidth | kUpdateHeight);
    mSurface->update(context, alpha, static_cast<int32_t>(width), static_cast<int32_t>(height), pixels, size,
                     surfaceFlags);
    // Comes after the surface's update, so that the opening does not begin over the previous
    // image.
    if (mAnimState == AnimClosed && pixels != nullptr && size >= 1 && (flags & kUpdatePixels) != 0) {
        const ZelApplication* application = ZelApplication::instance();
        if (application != nullptr && application->isActive()) startOpenAnim();
    }
}

void ZelWindow::setAnimProps(int32_t context, const AnimPropertySet& set) {
    if (context == AnimContextOpen) {
        mOpenProps = set;
    } else if (context == AnimContextClose) {
        mCloseProps = set;
        // The close set alone ends the wait. If an image arrives before the open set,
        // startOpenAnim finds no curve and the window stays closed.
        if (mAnimState == AnimNone) {
            mAwaitingAnimProps = false;
            mAnimState = AnimClosed;
        }
    } else {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                 "Received animation data with no supported context (%d)", context);
    }
}

void ZelWindow::updateAnimValue(uint32_t index, int32_t value) {
    // The index is unsigned, so this one check keeps it within the six values.
    if (index > CUSTOM) return;
    setTarget(static_cast<int>(index), value);
}

void ZelWindow::setPos(int32_t x, int32_t y) {
    // A running animation would overwrite the new position at the next frame, so it is completed
    // first. Unlike setTarget, this then writes both arrays whatever the state.
    finishAnim();
    mTarget[POSX] = mCurrent[POSX] = x;
    mTarget[POSY] = mCurrent[POSY] = y;
}

void ZelWindow::resize(uint32_t width, uint32_t height) {
    finishAnim();
    mTarget[WIDTH] = mCurrent[WIDTH] = static_cast<int32_t>(width);
    mTarget[HEIGHT] = mCurrent[HEIGHT] = static_cast<int32_t>(height);
}

void ZelWindow::updateAnim(const ZelApplication* application, float dt) {
    if (!animRunning()) return;
    mAnimTime += dt;
    const float scale = application != nullptr ? application->animationSpeed() : 1.0f;
    bool inProgress = false;
    for (int index = POSX; index <= CUSTOM; ++index) {
        AnimCurve& curve = mActiveProps.curves[index];
        const float duration = curve.durationInMS * scale;
        // Written as a negation so that a NaN duration is skipped too. A skipped property keeps
        // its current value.
        if (!(duration > 0)) continue;
        if (mAnimTime >= duration) {
            curve.durationInMS = 0;
            // The zeroed duration takes the property out of later frames. An opening lands on
            // mTarget, which an update may have moved during the run; a closing lands on its set's
            // value.
            mCurrent[index] = mAnimState == AnimOpening ? mTarget[index] : mActiveProps.values[index];
            continue;
        }
        inProgress = true;
        const int32_t from = mStart[index];
        const int32_t to = mActiveProps.values[index];
        const float e = ease(curve, mAnimTime / duration);
        // From 100 to 300, after 250 of 500 ms, a linear curve gives 200 and a sine 241 (141.4 cut
        // to 141).
        mCurrent[index] = from + static_cast<int32_t>(static_cast<float>(to - from) * e);
    }
    if (inProgress) return;
    if (mAnimState == AnimOpening) {
        mAnimState = AnimOpen;
    } else if (mAnimState == AnimClosing) {
        mAnimState = AnimClosed;
    }
    mAnimTime = -1.0f;
}

void ZelWindow::startOpenAnim() {
    if (mAlwaysVisible || mAnimState == AnimOpening || mAnimState == AnimOpen || !anyCurve(mOpenProps)) return;
    // A closing still running is completed first, which takes the window through AnimClosed.
    finishAnim();
    mAnimState = AnimOpening;
    mAnimTime = 0;
    mCurrent = mTarget;
    mActiveProps = mOpenProps;
    // The open set holds where the window starts, so the target becomes the end and the set's own
    // values go to mStart. Properties without a curve show their target from the first frame.
    mActiveProps.values = mTarget;
    mStart = mOpenProps.values;
    resolveAgainstScreen(mOpenProps, mStart);
}

void ZelWindow::startCloseAnim() {
    // An always visible window closes only after prepareForDeletion has marked it.
    if ((mAlwaysVisible && !mPendingDeletion) || mAnimState == AnimClosed || mAnimState == AnimClosing ||
        !anyCurve(mCloseProps)) {
        return;
    }
    // An opening cut short jumps to its end first, so the closing starts from there and not from
    // half-way.
    finishAnim();
    mAnimState = AnimClosing;
    mAnimTime = 0;
    mStart = mCurrent;
    mActiveProps = mCloseProps;
    resolveAgainstScreen(mCloseProps, mActiveProps.values);
}

void ZelWindow::forceCloseAnim() {
    if (mAnimState != AnimOpening && mAnimState != AnimOpen && mAnimState != AnimClosing) return;
    // Returns at once if the window is already closing; finishAnim then completes that run.
    startCloseAnim();
    finishAnim();
}

void ZelWindow::prepareForDeletion() {
    // Must be set before the closing starts, or startCloseAnim would refuse an always visible
    // window.
    mPendingDeletion = true;
    if (mAnimState == AnimOpening || mAnimState == AnimOpen) startCloseAnim();
}

int32_t ZelWindow::x() const {
    if (animRunning() && mActiveProps.curves[WIDTH].durationInMS > 0) {
        // With a target width of 400 and a current one of 200, keeping the centre adds 100 and
        // keeping the right adds 200, so the right edge stays at POSX + 400.
        const int32_t grown = mTarget[WIDTH] - mCurrent[WIDTH];
        if ((mActiveProps.ValueReferences & kXKeepsCentre) != 0) return mCurrent[POSX] + grown / 2;
        if ((mActiveProps.ValueReferences & kXKeepsRight) != 0) return mCurrent[POSX] + grown;
    }
    return mCurrent[POSX];
}

int32_t ZelWindow::y() const {
    if (animRunning() && mActiveProps.curves[HEIGHT].durationInMS > 0) {
        const int32_t grown = mTarget[HEIGHT] - mCurrent[HEIGHT];
        if ((mActiveProps.ValueReferences & kYKeepsCentre) != 0) return mCurrent[POSY] + grown / 2;
        if ((mActiveProps.ValueReferences & kYKeepsBottom) != 0) return mCurrent[POSY] + grown;
    }
    return mCurrent[POSY];
}

bool ZelWindow::checkDirty(const ZelApplication* application, bool anyAnimationRunning) const {
    if (application == nullptr || mAwaitingAnimProps) return false;
    // While an animation runs anywhere, the window still counts as drawable in an inactive
    // application.
    if (!application->isActive() && !mAlwaysVisible && !anyAnimationRunning) return false;
    return mSurface != nullptr && mSurface->isValid();
}

void ZelWindow::renderZel(void* context, const ZelApplication* application, float frameTimeMs) {
    // Advanced before drawing, so that the surface reads this frame's values, and also without a
    // surface, so that the state still reaches its end.
    updateAnim(application, frameTimeMs);
    if (mSurface != nullptr) mSurface->render(context);
}

void ZelWindow::unrenderZel(void* context, const ZelApplication*) {
    if (mSurface != nullptr) mSurface->unrender(context);
}

void ZelWindow::dealloc(void* context) {
    if (mSurface == nullptr) return;
    mSurface->dealloc(context);
    delete mSurface;
    mSurface = nullptr;
    // Unknown lets setRenderer take the next kind without its warning. That method leaves an
    // existing surface in place, so this one has to run before a switch.
    mRenderer = TelemetryRenderer::Unknown;
}

void ZelWindow::dumpBitmap(void* context, const ZelApplication* application) {
    if (mSurface != nullptr && application != nullptr) mSurface->dumpBitmap(context);
}

void ZelWindow::dumpInfo(char* buffer, uint64_t size) const {
    if (mSurface != nullptr) {
        mSurface->dumpInfo(buffer, size);
    } else if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, size, "%s", "No surface defined");
    }
}

void ZelWindow::setRenderer(TelemetryRenderer renderer) {
    if (renderer != mRenderer && mRenderer != TelemetryRenderer::Unknown) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                 "WARNING: LEAKING DUE TO MISSED RENDERER TRANSITION (%d/%d)",
                                                 static_cast<int>(renderer), static_cast<int>(mRenderer));
    }
    mRenderer = renderer;
}

bool ZelWindow::createDeviceSpecificSurface(TelemetryRenderer renderer, void* context) {
    // An installed factory decides alone: when it returns null, the renderers below are not tried.
    if (const ZelSurfaceFactory factory = gSurfaceFactory.load(); factory != nullptr) {
        mSurface = factory(renderer, context, this);
        return mSurface != nullptr;
    }
    // Metal (10) has no Linux counterpart. Every other kind has none.
    if (renderer == TelemetryRenderer::OpenGL) {
        mSurface = new OGLHook::OGLSurface(context, this);
        return true;
    }
    if (renderer == TelemetryRenderer::Callback) {
        mSurface = new AmbrelZel::CallbackSurface(this, context);
        return true;
    }
    mSurface = nullptr;
    return false;
}
