#pragma once

// What the view tracking and the input layer ask of the window system, so that their rules run
// against a fake one in the tests. Windows are X window ids; positions are root-window pixels with
// y downward from the top of the screen.

#include <cstdint>

namespace AmbrelZel {

struct WindowFrame {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    // Mapped with all its ancestors.
    bool viewable = false;
    // The window lies below a top-level window of the screen.
    bool hasTopLevel = false;
    // Its top level's _NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN.
    bool fullScreenState = false;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // False for a window that is not there (or without a window system).
    virtual bool frame(uintptr_t window, WindowFrame& out) = 0;
    // The input focus lies in the window's top level.
    virtual bool hasFocus(uintptr_t window) = 0;
    // The focus window's top level belongs to this process (true without a window system).
    virtual bool focusInProcess() = 0;
    // The drawable of the calling thread's current GL context, 0 without one.
    virtual uintptr_t currentDrawable() = 0;
};

// The one in use: the X server's unless a test installed another.
WindowSystem& windowSystem();
// Test seam: null puts the X server's back.
void SetWindowSystem(WindowSystem* system);

}  // namespace AmbrelZel
