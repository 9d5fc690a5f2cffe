/*
 * Keeps one window's pixels in a GL texture and draws it at the window's animated size and alpha.
 * update makes the texture, or refills it while the size stays the same; render and dumpBitmap
 * work on what it left, and without a texture they draw or save nothing. The upload format is
 * chosen once, in the constructor. Surfaces drawn with one DevContext share its currentShader,
 * which spares applying the same program twice in a row.
 */
#include "OGLSurface.h"

#include "OGLHook.h"
#include "OGLShader.h"
#include "OGLTextures.h"

#include <app/ZelApplication.h>
#include <logger/ZelLogger.h>
#include <mac/MacUtils.h>
#include <vel/platform/glx/GlFunctions.h>
#include <window/ZelWindow.h>

#include <limits.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace OGLHook {

namespace {

using Vel::Platform::Glx::gl;

// Blue, green, red, alpha to red, green, blue, alpha, or back.
std::vector<uint8_t> SwapRedBlue(const uint8_t* pixels, size_t count) {
    // The count is in pixels of four bytes, and green and alpha keep their places: 10, 20, 30, 255
    // becomes 30, 20, 10, 255.
    std::vector<uint8_t> swapped(pixels, pixels + count * 4);
    for (size_t i = 0; i < swapped.size(); i += 4) std::swap(swapped[i], swapped[i + 2]);
    return swapped;
}

// The game's pack state, set to tightly packed rows into client memory while it lives: a row
// length or pack buffer of the game's would make a read overrun ours or land in its buffer.
class TightPacking {
public:
    // Only values that differ are changed, and the destructor makes the same comparison, so the
    // saved values must stay untouched in between and the same context must be current at both
    // ends.
    TightPacking() {
        auto& t = gl();
        for (size_t i = 0; i < kCount; ++i) {
            t.glGetIntegerv(kNames[i], &mSaved[i]);
            if (mSaved[i] != kWanted[i]) t.glPixelStorei(kNames[i], kWanted[i]);
        }
        t.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &mPackBuffer);
        if (mPackBuffer != 0) t.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
    ~TightPacking() {
        auto& t = gl();
        if (mPackBuffer != 0) t.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(mPackBuffer));
        for (size_t i = 0; i < kCount; ++i) {
            if (mSaved[i] != kWanted[i]) t.glPixelStorei(kNames[i], mSaved[i]);
        }
    }
    TightPacking(const TightPacking&) = delete;
    TightPacking& operator=(const TightPacking&) = delete;

private:
    static constexpr size_t kCount = 4;
    static constexpr GLenum kNames[kCount] = {GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_PIXELS,
                                              GL_PACK_SKIP_ROWS};
    // In the order of kNames. Rows of four-byte pixels already end on a multiple of 4, so
    // alignment 4 adds no padding: 3 pixels take 12 bytes.
    static constexpr GLint kWanted[kCount] = {4, 0, 0, 0};
    GLint mSaved[kCount] = {};
    GLint mPackBuffer = 0;
};

}  // namespace

OGLSurface::OGLSurface(void* context, ZelWindow* window) : mWindow(window) {
    if (const auto* device = static_cast<const DevContext*>(context); device != nullptr)
        mBgra = device->entry.extensions.bgra;
}

OGLSurface::~OGLSurface() { releaseTexture(); }

// The stored width and height stay as they were, so update must test mTexture as well as the size
// before it refills.
void OGLSurface::releaseTexture() {
    if (mTexture == nullptr) return;
    if (mTexture->name != 0) OpenGLTextures::instance()->DeleteTexture(mTexture->name, mTexture->coreProfile);
    delete mTexture;
    mTexture = nullptr;
}

// Works on the texture the caller has bound. Unless null, pixels must hold width * height * 4
// bytes; null is only for define, where GL reserves the storage and leaves its contents undefined.
void OGLSurface::upload(int32_t width, int32_t height, const uint8_t* pixels, bool define) {
    auto& t = gl();
    std::vector<uint8_t> converted;
    // Without the BGRA extension the same 32-bit words go up as RGBA, red and blue swapped first
    // in a copy: the caller's pixels are the shared image.
    if (!mBgra && pixels != nullptr) {
        converted = SwapRedBlue(pixels, size_t(width) * size_t(height));
        pixels = converted.data();
    }
    const GLenum format = mBgra ? GL_BGRA : GL_RGBA;
    if (define)
        t.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, format, GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
    else t.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_INT_8_8_8_8_REV, pixels);
}

// A dimension without its flag keeps the stored value: a 200 x 100 texture updated with only
// kUpdateWidth and width 300 becomes 300 x 100. A changed size means a new texture, the same size
// a refill in place.
void OGLSurface::update(void* context, uint8_t alpha, int32_t width, int32_t height, const uint8_t* pixels, int32_t,
                        uint32_t flags) {
    auto& t = gl();
    const int32_t newWidth = (flags & kUpdateWidth) != 0 ? width : mTextureWidth;
    const int32_t newHeight = (flags & kUpdateHeight) != 0 ? height : mTextureHeight;
    if ((flags & kUpdateAlpha) != 0) mAlpha = alpha;
    const bool sameSize = newWidth == mTextureWidth && newHeight == mTextureHeight;
    if (sameSize && mTexture != nullptr) {
        // Null pixels would be read as client memory at address 0.
        if ((flags & kUpdatePixels) == 0 || newWidth <= 0 || newHeight <= 0 || pixels == nullptr) return;
        t.glBindTexture(GL_TEXTURE_2D, mTexture->name);
        upload(newWidth, newHeight, pixels, false);
        return;
    }
    if (!sameSize) releaseTexture();
    const auto* device = static_cast<const DevContext*>(context);
    // The old texture is already gone when the size changed, so an empty size or a missing context
    // leaves the surface invalid until a later update can make one.
    if (newWidth <= 0 || newHeight <= 0 || device == nullptr) return;
    const bool core = device->entry.properties.coreProfile;
    const uint32_t name = OpenGLTextures::instance()->GenTexture(core);
    if (name == 0) return;
    mTexture = new Texture{name, core};
    t.glBindTexture(GL_TEXTURE_2D, name);
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // With GL's default repeat, linear filtering would blend the opposite edge into the window's
    // border.
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    t.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    upload(newWidth, newHeight, pixels, true);
    mTextureWidth = newWidth;
    mTextureHeight = newHeight;
}

void OGLSurface::render(void* context) {
    auto* device = static_cast<DevContext*>(context);
    if (mTexture == nullptr || mTexture->name == 0 || device == nullptr) return;
    float width = 0, height = 0;
    if (const ZelApplication* application = ZelApplication::instance(); application != nullptr) {
        width = float(application->screenWidth());
        height = float(application->screenHeight());
    }
    if (width == 0) width = 1.0f;
    if (height == 0) height = 1.0f;
    const WindowAnimProperties& current = mWindow->current();
    // Window positions count from the top left with y down; the projection's origin is the centre
    // with y up. On a 1280 x 720 screen a window at 100, 50 gets x = 100 - 640 = -540 and y = -50
    // + 360 = 310.
    const float x = float(mWindow->x()) - width / 2;
    const float y = -float(mWindow->y()) + height / 2;
    // The animated value counts here; mAlpha is only reported by dumpInfo.
    const float alpha = float(current[ALPHA]) / 255.0f;

    OGLShader* shader = nullptr;
    if (mWindow->id() != 0) {
        auto* windowShader = static_cast<ZelWindowOGLShader*>(device->entry.windowShader);
        if (windowShader == nullptr) return;
        // Whatever applies another program during the frame must record it in currentShader, or
        // this test skips an Apply that is needed.
        if (device->currentShader != windowShader) {
            device->currentShader = windowShader;
            windowShader->Apply();
            windowShader->SetTextureUnitID(device->textureUnit);
        }
        windowShader->SetAlpha(alpha);
        shader = windowShader;
    } else {
        auto* background = static_cast<ZelBackgroundOGLShader*>(device->entry.backgroundShader);
        if (background == nullptr) return;
        if (device->currentShader != background) {
            device->currentShader = background;
            background->Apply();
        }
        // CUSTOM counts in ten-thousandths: 2500 is passed as 0.25.
        background->SetParams(width, height, float(current[CUSTOM]) / 10000.0f, alpha);
        shader = background;
    }

    // The projection divides by the same scale, so it cancels out: at scale 2, x = -540 becomes
    // -1080, and times 2 / (1280 * 2) gives about -0.84, as at scale 1.
    const float s = device->scale;
    float model[16] = {};
    model[0] = float(current[WIDTH]) * s;
    model[5] = float(current[HEIGHT]) * s;
    model[10] = 1;
    model[15] = 1;
    model[12] = x * s;
    model[13] = y * s;
    float mvp[16];
    AmbrelZel::MultMatrix(mvp, model, device->projection);
    shader->SetMVPMatrix(mvp);

    gl().glBindTexture(GL_TEXTURE_2D, mTexture->name);
    shader->Render();
}

void OGLSurface::dumpInfo(char* buffer, uint64_t size) {
    // With size 0 the index size - 1 at the end would wrap round to a huge number.
    if (buffer == nullptr || size == 0) return;
    if (mTexture != nullptr) {
        const WindowAnimProperties& current = mWindow->current();
        std::snprintf(buffer, size,
                      "id=%d, x=%d, y=%d, width=%d, height=%d, alwaysVisible=%d, texID=%d, texWidth=%d, "
                      "texHeight=%d, texAlpha=%d, brga=%d",
                      int(mWindow->id()), int(mWindow->x()), int(mWindow->y()), int(current[WIDTH]),
                      int(current[HEIGHT]), mWindow->alwaysVisible() ? 1 : 0, int(mTexture->name), int(mTextureWidth),
                      int(mTextureHeight), int(mAlpha), mBgra ? 1 : 0);
    } else {
        std::snprintf(buffer, size, "id=%d, no texture defined", int(mWindow->id()));
    }
    buffer[size - 1] = '\0';
}

void OGLSurface::dumpBitmap(void*) {
    if (mTexture == nullptr || mTextureWidth <= 0 || mTextureHeight <= 0) {
        ZEL_WARN("No texture data for window %d", int(mWindow->id()));
        return;
    }
    auto& t = gl();
    GLint saved = 0;
    t.glGetIntegerv(GL_TEXTURE_BINDING_2D, &saved);
    t.glBindTexture(GL_TEXTURE_2D, mTexture->name);
    GLint glWidth = 0, glHeight = 0;
    t.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &glWidth);
    t.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &glHeight);
    char home[PATH_MAX];
    // glGetTexImage writes the whole level as GL knows it, while the buffer is sized from our own
    // numbers, so a mismatch must stop the read.
    if (glWidth != mTextureWidth || glHeight != mTextureHeight) {
        ZEL_WARN("TEXTURE WIDTH/HEIGHT DON'T MATCH INTERNAL REPRESENTATION (%d/%d, %d/%d)", int(mTextureWidth),
                 int(glWidth), int(mTextureHeight), int(glHeight));
    } else if (Ambrel::Mac::GetHomeDirectory(home, sizeof home) == 0) {
        const size_t count = size_t(mTextureWidth) * size_t(mTextureHeight);
        std::vector<uint8_t> pixels(count * 4);
        {
            TightPacking packing;
            t.glGetTexImage(GL_TEXTURE_2D, 0, mBgra ? GL_BGRA : GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        }
        // The file holds blue, green, red, alpha, as the window's pixels came.
        if (!mBgra) pixels = SwapRedBlue(pixels.data(), count);
        const std::string folder = Ambrel::Mac::MakeLogFolder(home);
        const std::string path = folder + "/ZelWindow_" + std::to_string(mWindow->id()) + ".tga";
        Ambrel::Mac::SaveRawRGBAToTGA(path.c_str(), uint32_t(mTextureWidth), uint32_t(mTextureHeight), pixels.data(),
                                      true);
    }
    // Reached on each path after the bind above, so the earlier binding returns even when nothing
    // was saved.
    t.glBindTexture(GL_TEXTURE_2D, GLuint(saved));
}

}  // namespace OGLHook
