/*
 * Draws a statistics panel into a pixel buffer in memory and hands it to one of the application's
 * windows. startTime() and stopTime() add up time while update() counts frames, moves the panel by
 * the arrow keys and, once over a second has passed, calls redraw(). The sums are cleared only
 * after that, because redraw() prints them. toggle() merely flips a flag; the next update() closes
 * or shows the window.
 */
#include <api/ZelAPI.h>
#include <app/IntervalKeeper.h>
#include <app/ZelApplication.h>
#include <debug/ZelInfoDisplay.h>
#include <debug/ZelInfoFont.h>
#include <input/ZelInput.h>
#include <opengl/OGLHook.h>
#include <window/ZelWindow.h>
#include <window/ZelWindowGovernor.h>

#include <vel/platform/x11/X11Display.h>

#include <cstdarg>
#include <cstdio>
#include <string>

bool ZelInfoDisplay::mAllowed = false;

namespace {

constexpr uint8_t kLeft = 123, kRight = 124, kDown = 125, kUp = 126;
constexpr uint32_t kAllUpdates = 511;  // every update bit from 0x01 to 0x100

bool held(uint8_t key) { return (InputKeyState()[key] & 0x80) != 0; }

// The current keyboard group's name, at most 63 characters; empty without one.
std::string keyboardLanguage() {
    // A negative group, or one past the end of the names, gives an empty string, which redraw()
    // prints as UNDEFINED.
    const int group = vel::platform::x11::currentKeyboardGroup();
    if (group < 0) return {};
    const std::vector<std::string> names = vel::platform::x11::keyboardGroupNames();
    if (static_cast<size_t>(group) >= names.size()) return {};
    return names[group].substr(0, 63);
}

}  // namespace

ZelInfoDisplay::ZelInfoDisplay(ZelApplication* application)
    : mApplication(application), mPixels(static_cast<size_t>(kWidth) * kHeight * 4) {
    // The vector starts as zeros, which would be transparent; this makes its 304,000 bytes opaque
    // black.
    fill();
}

void ZelInfoDisplay::toggle() {
    if (mAllowed) mEnabled = !mEnabled;
}

void ZelInfoDisplay::startTime() {
    if (mEnabled) mStartNs = AmbrelZel::UptimeNanoseconds();
}

void ZelInfoDisplay::stopTime() {
    if (!mEnabled) return;
    const uint64_t now = AmbrelZel::UptimeNanoseconds();
    // The test keeps the unsigned subtraction from wrapping round to a huge time.
    if (now > mStartNs) mAccumulatedUs += (now - mStartNs) / 1000;
}

void ZelInfoDisplay::fill() {
    for (size_t i = 0; i < mPixels.size(); i += 4) {
        mPixels[i] = mPixels[i + 1] = mPixels[i + 2] = 0;
        mPixels[i + 3] = 0xFF;
    }
}

void ZelInfoDisplay::write(int x, int y, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The baseline counts from the bottom; the pixel rows from the top.
    const int top = kHeight - y - ZelInfoFont::kAscent;
    // Text runs on one line without wrapping: from x = 5, 49 characters fit whole and the 50th
    // starts at 397, so three of its columns show. With y = 14 the cells cover rows 161 to 176.
    for (int i = 0; text[i] != 0; ++i) {
        const uint8_t* rows = ZelInfoFont::glyph(text[i]);
        const int left = x + i * ZelInfoFont::kWidth;
        for (int row = 0; row < ZelInfoFont::kHeight; ++row) {
            const int py = top + row;
            if (py < 0 || py >= kHeight) continue;
            for (int column = 0; column < ZelInfoFont::kWidth; ++column) {
                const int px = left + column;
                // The leftmost column is a row's highest bit. Clear bits leave the pixel as it
                // was, so new text does not erase old text and redraw() has to call fill() first.
                if (px < 0 || px >= kWidth || (rows[row] & (0x80 >> column)) == 0) continue;
                uint8_t* pixel = &mPixels[(static_cast<size_t>(py) * kWidth + px) * 4];
                pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0xFF;
            }
        }
    }
}

void ZelInfoDisplay::update(void* context) {
    if (mApplication == nullptr) return;
    if (mShown != mEnabled) {
        mShown = mEnabled;
        if (!mShown) {
            mApplication->closeWindow(kWindowId);
            return;
        }
    }
    if (!mShown) return;
    // Only in this mode is the context treated as an OGLHook::DevContext. The request is made
    // before the one-second test below, so frames without a redraw make it too.
    const bool hookMode = !gIsZelAPIInUse && mApplication->renderer() == TelemetryRenderer::OpenGL;
    if (hookMode && context != nullptr) static_cast<OGLHook::DevContext*>(context)->SetRequiresRendering();

    // Limits for moving right and up: on a screen 1920 wide, x stops at 1520. A held key moves the
    // panel one pixel per update.
    const int maxX = static_cast<int>(mApplication->screenWidth()) - kWidth;
    const int maxY = static_cast<int>(mApplication->screenHeight()) - kHeight;
    if (held(kLeft) && mX > 0) --mX;
    if (held(kRight) && mX < maxX) ++mX;
    if (held(kDown) && mY > 0) --mY;
    if (held(kUp) && mY < maxY) ++mY;
    mApplication->getWindow(kWindowId)->setPos(mX, mY);

    ++mFrames;
    const uint64_t nowMs = AmbrelZel::UptimeNanoseconds() / 1000000;
    // With updates 16 ms apart, the 63rd reaches 1008 ms and passes, so the panel shows 63: the
    // frames since the last redraw, not scaled to an exact second.
    if (nowMs - mLastRedrawMs <= 1000) return;
    redraw(context);
    mLastRedrawMs = nowMs;
    mAccumulatedUs = 0;
    mFrames = 0;
}

void ZelInfoDisplay::redraw(void* context) {
    ZelApplication& app = *mApplication;
    fill();
    const char* renderer = ZelApplication::rendererString(app.renderer());
    if (!gIsZelAPIInUse) {
        write(5, 174, "Renderer: %s / %s", renderer, OGLHook::DevContext::rendererName());
    } else {
        write(5, 174, "Renderer: %s", renderer);
    }
    write(5, 154, "Zel API: %d", gIsZelAPIInUse ? 1 : 0);
    write(5, 134, "FPS: %d", static_cast<int>(mFrames));
    // update() counts the current frame before it calls redraw(), so the divisor is at least 1.
    write(5, 114, "Zel Time: %d us", static_cast<int>(mAccumulatedUs / mFrames));
    char ids[128] = {};
    app.getWindowIDs(ids, sizeof ids);
    write(5, 94, "Windows (%d): %s", static_cast<int>(ZelWindowGovernor::instance().windowCount()), ids);
    write(5, 74, "Texture Size: %d bytes", static_cast<int>(app.textureSize()));
    write(5, 54, "Screen Size: %dx%d (x%.2f)", static_cast<int>(app.screenWidth()),
          static_cast<int>(app.screenHeight()), static_cast<double>(app.scale()));
    write(5, 34, "Hot keys: %x %x %x", gZelKeyboardData[app.toggleModifier()], gZelKeyboardData[app.toggleKey()],
          gZelKeyboardData[app.closeKey()]);
    const std::string language = keyboardLanguage();
    write(5, 14, "Kbd Language: %s", language.empty() ? "UNDEFINED" : language.c_str());
    write(5, -6, "Options: C(txt), R(st), D(ump), S(tats), A(nim=%i)", static_cast<int>(app.animationSpeed()));
    copyToWindow(kWindowId, context);
}

void ZelInfoDisplay::copyToWindow(uint32_t id, void* context) {
    if (mApplication == nullptr) return;
    // The guard is held from the lookup to the end of the update. The null test comes before it,
    // so that no return skips the leave.
    mApplication->enter_getWindow_guard();
    mApplication->getWindow(id)->update(context, true, false, false, 255, mX, mY, kWidth, kHeight, mPixels.data(),
                                        static_cast<int32_t>(mPixels.size()), kAllUpdates);
    mApplication->leave_getWindow_guard();
}
