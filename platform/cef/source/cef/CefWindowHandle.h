#pragma once

// The native view of a windowed browser. On an X display whose server knows the parent, a child
// window of the parent at the bounds, filled with the background colour and mapped, as the
// browser makes its own; anywhere else a handle of our own that names no window.

#include <cef/Cef.h>

#include <cstdint>

namespace cefstandin::detail {

// parent: an X window id or any other non-zero handle. argb: 0xAARRGGBB.
uintptr_t createNativeView(uintptr_t parent, const CefRect& bounds, uint32_t argb);
// Destroys a child window made above; 0 and handles of our own are ignored.
void destroyNativeView(uintptr_t view);

}  // namespace cefstandin::detail
