/*
 * Supplies defaults for the optional surface operations: nothing happens, except that dumpInfo
 * leaves an empty string in the buffer.
 */
#include <window/ZelSurface.h>

ZelSurface::~ZelSurface() = default;

void ZelSurface::dealloc(void*) {}

void ZelSurface::unrender(void*) {}

void ZelSurface::dumpInfo(char* buffer, uint64_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

void ZelSurface::dumpBitmap(void*) {}

void ZelSurface::updateRects(void*, const std::vector<ZelRECT>&, const uint8_t*, int32_t) {}
