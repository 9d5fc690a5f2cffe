#pragma once

// The game's window and view: which drawable the overlay is drawn into, where it lies on the
// screen, whether it is full screen and whether its window has the focus. Windows and views are X
// window ids (as untyped pointers where the callers keep them so); the window system is
// ZelWindowSystem.h's.

#include <cstdint>

// x, y: the view's bottom-left corner, y upward from the bottom of the screen; left, top: its
// top-left corner, y downward from the top; width and height in points; scale in pixels per point.
using ViewPropertiesCallback = void (*)(int x, int y, int width, int height, int left, int top, bool isMain, bool isKey,
                                        bool fullScreen, float scale);
using MenuActivationCallback = void (*)(bool tracking);

// Keeps the callback for the presented frames; always true.
bool SetupRenderHooks(ViewPropertiesCallback viewProperties, MenuActivationCallback menuActivation);
void EnableRenderHooks(bool enable);
void CleanupRenderHooks();
// A frame presented on the drawable (from the frame entries, before the system presents it):
// while the hooks are enabled, the drawable becomes the main window and its view is reported,
// or the main window is none when it is not viewable.
void ReportPresentedDrawable(uintptr_t drawable);
// The drawable of the current GL context becomes the main window and is reported; the context
// argument is not used. Nothing is reported (and the main window is none) without one.
void ExtractCGLContextViewProperties(void* context, ViewPropertiesCallback callback);
// Measures the view and calls back; nothing when the window system does not know it.
void CaptureViewProperties(uintptr_t view, ViewPropertiesCallback callback);

void* GetMainZelWindow();
void SetMainZelWindow(void* window);
// The main window's top level holds the input focus (on X11 key-only asks the same); false
// without a main window.
bool MainZelWindowHasFocus(bool keyOnly);
// The window's content area is exactly (right - left) x (bottom - top); a window that is not
// there has an empty one.
bool IsWindowContentAreaEqual(void* window, int32_t left, int32_t top, int32_t right, int32_t bottom);
// No Cocoa to start on X11: logs that once.
void InitializeCocoa();
