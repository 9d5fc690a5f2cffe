#pragma once

// The OpenGL hook mode's window surface (renderer 8): one window's pixels in a GL texture, drawn
// as a textured quad with the context entry's shaders inside an overlay frame. The render
// context is the frame's `OGLHook::DevContext`. Render thread only.

#include <window/ZelSurface.h>

#include <cstdint>

class ZelWindow;

namespace OGLHook {

class OGLSurface : public ZelSurface {
public:
    // context: the DevContext whose extensions decide the upload format; may be null.
    OGLSurface(void* context, ZelWindow* window);
    ~OGLSurface() override;

    void render(void* context) override;
    void dumpInfo(char* buffer, uint64_t size) override;
    void dumpBitmap(void* context) override;
    bool isValid() const override { return mTexture != nullptr && mTexture->name != 0; }
    void update(void* context, uint8_t alpha, int32_t width, int32_t height, const uint8_t* pixels, int32_t size,
                uint32_t flags) override;

    uint32_t textureName() const { return mTexture != nullptr ? mTexture->name : 0; }
    int32_t textureWidth() const { return mTextureWidth; }
    int32_t textureHeight() const { return mTextureHeight; }

private:
    struct Texture {
        uint32_t name = 0;
        bool coreProfile = false;
    };
    // Uploads width x height pixels at 0, 0 of the bound texture (whole image with `define`).
    void upload(int32_t width, int32_t height, const uint8_t* pixels, bool define);
    void releaseTexture();

    ZelWindow* mWindow;
    Texture* mTexture = nullptr;
    int32_t mTextureWidth = 0;
    int32_t mTextureHeight = 0;
    uint8_t mAlpha = 255;
    bool mBgra = false;
};

}  // namespace OGLHook
