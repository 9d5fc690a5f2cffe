#pragma once

// The pixel store of one overlay window, an object of the renderer the game uses. The window
// creates it on its first update with the renderer's per-frame context and owns it. Every
// operation runs on the game's render thread under the window governor's lock.

#include <ZelIPC.h>

#include <cstdint>
#include <vector>

class ZelSurface {
public:
    virtual ~ZelSurface();

    // Releases renderer resources with the render context; the window calls it just before it
    // deletes the surface.
    virtual void dealloc(void* context);
    virtual void render(void* context) = 0;
    // Undoes per-frame drawing state.
    virtual void unrender(void* context);
    // One line for the statistics dump; the base leaves the buffer empty.
    virtual void dumpInfo(char* buffer, uint64_t size);
    // Writes the pixels to a file (debug).
    virtual void dumpBitmap(void* context);
    virtual bool isValid() const = 0;
    // New content and size. Flags are the window's: 0x04 width given, 0x08 height given, 0x20 new
    // pixels (4 bytes a pixel, blue, green, red, alpha, rows of width × 4 bytes, top row first).
    virtual void update(void* context, uint8_t alpha, int32_t width, int32_t height, const uint8_t* pixels,
                        int32_t size, uint32_t flags) = 0;
    // Partial content by rectangles.
    virtual void updateRects(void* context, const std::vector<ZelRECT>& rects, const uint8_t* pixels, int32_t size);
};
