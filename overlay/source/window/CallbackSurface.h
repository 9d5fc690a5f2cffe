#pragma once

// The callback renderer's window surface: the game holds the texture and draws it through its
// drawing interface (the one in the callback context's record).

#include <window/ZelSurface.h>

#include <cstdint>

class ZelWindow;

namespace AmbrelZel {

class CallbackSurface : public ZelSurface {
public:
    // context: the callback context's record copy, whose interface the surface uses.
    CallbackSurface(ZelWindow* window, void* context);
    ~CallbackSurface() override;

    void render(void* context) override;
    bool isValid() const override { return mImpl != nullptr; }
    void update(void* context, uint8_t alpha, int32_t width, int32_t height, const uint8_t* pixels, int32_t size,
                uint32_t flags) override;

private:
    struct CallbackSurfaceImpl {
        ZelWindow* window;
        int32_t width = 0;
        int32_t height = 0;
        uint32_t textureId = 0xFFFFFFFF;  // none yet
        void* context;
    };
    CallbackSurfaceImpl* mImpl;
};

}  // namespace AmbrelZel
