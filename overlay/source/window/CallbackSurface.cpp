/*
 * Keeps a window's image as a texture that the game makes and draws through the renderer interface
 * in the context's record. The first update with pixels creates the texture, later ones change it
 * under the same id, and render describes the draw from the window's animated values. Each of
 * these looks the interface up anew and does nothing when it is absent.
 */
#include <api/ZelAPIContext.h>
#include <window/CallbackSurface.h>
#include <window/ZelWindow.h>

namespace AmbrelZel {

namespace {

using AmbrelZelAPI::ZelCallbackRenderer;

ZelCallbackRenderer rendererOf(void* context) {
    auto* record = static_cast<AmbrelZelAPI::AmbrelZelRenderingContext_CALLBACK_T*>(context);
    return ZelCallbackRenderer(record != nullptr ? record->renderer : nullptr);
}

constexpr uint32_t kNoTexture = 0xFFFFFFFF;

}  // namespace

// The context is kept and used instead of the ones passed to update and render, and the destructor
// still reads it, so it must outlive the surface.
CallbackSurface::CallbackSurface(ZelWindow* window, void* context)
    : mImpl(new CallbackSurfaceImpl{window, 0, 0, kNoTexture, context}) {}

CallbackSurface::~CallbackSurface() {
    if (mImpl == nullptr) return;
    if (const ZelCallbackRenderer renderer = rendererOf(mImpl->context); renderer.exists())
        renderer.releaseTexture(mImpl->textureId);
    delete mImpl;
}

void CallbackSurface::update(void*, uint8_t, int32_t width, int32_t height, const uint8_t* pixels, int32_t size,
                             uint32_t flags) {
    const ZelCallbackRenderer renderer = rendererOf(mImpl->context);
    if (!renderer.exists()) return;
    // A side without its flag keeps its stored length: 300 by 200 with only a width of 400 given
    // becomes 400 by 200.
    const int32_t newWidth = (flags & kUpdateWidth) != 0 ? width : mImpl->width;
    const int32_t newHeight = (flags & kUpdateHeight) != 0 ? height : mImpl->height;
    AmbrelZelAPI::ZelCallbackTexture texture{
            sizeof(AmbrelZelAPI::ZelCallbackTexture), mImpl->textureId, newWidth, newHeight, size, pixels};
    if (mImpl->textureId == kNoTexture) {
        // Nothing to make a texture of: the game would read from a null pointer.
        if (pixels == nullptr) return;
        mImpl->textureId = renderer.createTexture(&texture);
    } else if (newWidth == mImpl->width && newHeight == mImpl->height && (flags & kUpdatePixels) == 0) {
        return;
    } else {
        renderer.updateTexture(&texture);
    }
    mImpl->width = newWidth;
    mImpl->height = newHeight;
}

void CallbackSurface::render(void*) {
    if (mImpl->textureId == kNoTexture) return;
    const ZelCallbackRenderer renderer = rendererOf(mImpl->context);
    if (!renderer.exists()) return;
    const ZelWindow& window = *mImpl->window;
    const WindowAnimProperties& current = window.current();
    AmbrelZelAPI::ZelCallbackDraw draw{};
    draw.size = sizeof draw;
    draw.textureId = mImpl->textureId;
    // x() and y() add the shift that holds a growing window's centre or far edge, which the raw
    // POSX and POSY lack.
    draw.x = static_cast<float>(window.x());
    draw.y = static_cast<float>(window.y());
    draw.width = static_cast<float>(current[WIDTH]);
    draw.height = static_cast<float>(current[HEIGHT]);
    draw.custom = static_cast<float>(current[CUSTOM]) / 10000.0f;
    draw.alpha = static_cast<float>(current[ALPHA]) / 255.0f;
    if (window.id() == 0) {
        // CUSTOM counts in ten-thousandths: 1000 gives 0.1 and a factor of 1.0, while 0 leaves
        // 0.68 of the alpha.
        draw.alpha *= draw.custom * 3.2f + 0.68f;
        draw.background = 1;
    }
    renderer.drawTexture(&draw);
}

}  // namespace AmbrelZel
