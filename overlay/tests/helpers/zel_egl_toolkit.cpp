// A toolkit library linked with libEGL, as a game's video or widget library is: it makes the
// display, the window surface and the frames for the game through its own calls of EGL (resolved
// by the loader in the process's scope), and the game takes the rest of EGL through dlsym on the
// toolkit's handle (its dependency libEGL answers).

#include <EGL/egl.h>

extern "C" {

__attribute__((visibility("default"))) EGLDisplay zel_toolkit_get_display(void* native) {
    return eglGetDisplay(static_cast<EGLNativeDisplayType>(native));
}

__attribute__((visibility("default"))) EGLSurface zel_toolkit_create_window_surface(EGLDisplay display,
                                                                                    EGLConfig config,
                                                                                    unsigned long window,
                                                                                    const EGLint* attributes) {
    return eglCreateWindowSurface(display, config, static_cast<EGLNativeWindowType>(window), attributes);
}

__attribute__((visibility("default"))) EGLBoolean zel_toolkit_swap_buffers(EGLDisplay display, EGLSurface surface) {
    return eglSwapBuffers(display, surface);
}
}
