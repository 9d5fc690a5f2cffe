#pragma once

// The OpenGL hook mode's installation and its hooks on GLX and EGL. Calls reach the hooks on two
// roads: libZel's own exported functions when it is preloaded (ZelGLInterposers.cpp), and the
// engine's patches of the window-system libraries for games that take the functions with dlsym.
// A call that comes through both runs the overlay once (a per-thread guard).

#include <vel/platform/glx/GlFunctions.h>

#include <atomic>
#include <cstdint>

bool OGLInit(void* unused);

namespace OGLHook {

namespace Glx = Vel::Platform::Glx;

// glFlush has been driven by the swaps: set at the first swap after the installation.
extern std::atomic<bool> flushDrawableUsed;
// Counts the first 10 glFlush calls; -1 double-buffered (or unknown), -2 single-buffered.
extern std::atomic<int32_t> flushCountDown;

// The mode's installation, unless an overlay runs in another mode.
bool TryHook();
// TryHook, unless the game uses the C API (its use flag, or an application of another renderer).
bool TryHookUnlessAPIMode();
// A window system that another library brought in (libEGL with a toolkit): the next frame entry
// tries TryHookUnlessAPIMode, outside the opening, whose caller may hold locks of its own
// (libX11's global lock while it opens libXcursor).
void TryHookAtNextFrame();
void Cleanup();

using GlxSwapBuffersFn = void (*)(Glx::Display*, Glx::GLXDrawable);
using EglSwapBuffersFn = Glx::EGLBoolean (*)(Glx::EGLDisplay, Glx::EGLSurface);
// eglSwapBuffersWithDamageKHR and _EXT: the damage rectangles go on untouched.
using EglSwapBuffersWithDamageFn = Glx::EGLBoolean (*)(Glx::EGLDisplay, Glx::EGLSurface, const Glx::EGLint* rects,
                                                       Glx::EGLint count);
using GlFlushFn = void (*)();
using GlxCreateContextFn = Glx::GLXContext (*)(Glx::Display*, void* visual, Glx::GLXContext share, int direct);
using GlxCreateContextAttribsFn = Glx::GLXContext (*)(Glx::Display*, Glx::GLXFBConfig, Glx::GLXContext share,
                                                      int direct, const int* attributes);
using EglCreateContextFn = Glx::EGLContext (*)(Glx::EGLDisplay, Glx::EGLConfig, Glx::EGLContext share,
                                               const Glx::EGLint* attributes);
using GlxDestroyContextFn = void (*)(Glx::Display*, Glx::GLXContext);
using EglDestroyContextFn = Glx::EGLBoolean (*)(Glx::EGLDisplay, Glx::EGLContext);
using GlxSwapIntervalEXTFn = void (*)(Glx::Display*, Glx::GLXDrawable, int);
using GlxSwapIntervalMESAFn = int (*)(unsigned int);
using EglSwapIntervalFn = Glx::EGLBoolean (*)(Glx::EGLDisplay, Glx::EGLint);
// The native window is an X window id on an X11 display.
using EglCreateWindowSurfaceFn = Glx::EGLSurface (*)(Glx::EGLDisplay, Glx::EGLConfig, uintptr_t window,
                                                     const Glx::EGLint* attributes);
using EglDestroySurfaceFn = Glx::EGLBoolean (*)(Glx::EGLDisplay, Glx::EGLSurface);
// EGLenum and EGLAttrib.
using EglEnum = unsigned int;
using EglAttrib = intptr_t;
using EglGetDisplayFn = Glx::EGLDisplay (*)(void* native);
using EglGetPlatformDisplayFn = Glx::EGLDisplay (*)(EglEnum platform, void* native, const EglAttrib* attributes);
using EglGetPlatformDisplayEXTFn = Glx::EGLDisplay (*)(EglEnum platform, void* native, const Glx::EGLint* attributes);
// The native window points to the window: an X window id on the X11 platform.
using EglCreatePlatformWindowSurfaceFn = Glx::EGLSurface (*)(Glx::EGLDisplay, Glx::EGLConfig, void* window,
                                                             const EglAttrib* attributes);
using EglCreatePlatformWindowSurfaceEXTFn = Glx::EGLSurface (*)(Glx::EGLDisplay, Glx::EGLConfig, void* window,
                                                                const Glx::EGLint* attributes);
// GLX 1.3's window for a config: its drawable's id (an XID), 0 when none was made.
using GlxCreateWindowFn = unsigned long (*)(Glx::Display*, Glx::GLXFBConfig, unsigned long window,
                                            const int* attributes);
using GlxDestroyWindowFn = void (*)(Glx::Display*, unsigned long drawable);

// The hooks' bodies, each calling the system function through `next`; null `next` is answered
// with zero and calls nothing.
void GlxSwapBuffersEntry(GlxSwapBuffersFn next, Glx::Display* display, Glx::GLXDrawable drawable);
Glx::EGLBoolean EglSwapBuffersEntry(EglSwapBuffersFn next, Glx::EGLDisplay display, Glx::EGLSurface surface);
Glx::EGLBoolean EglSwapBuffersWithDamageEntry(EglSwapBuffersWithDamageFn next, Glx::EGLDisplay display,
                                              Glx::EGLSurface surface, const Glx::EGLint* rects, Glx::EGLint count);
void GlFlushEntry(GlFlushFn next);
Glx::GLXContext GlxCreateContextEntry(GlxCreateContextFn next, Glx::Display* display, void* visual,
                                      Glx::GLXContext share, int direct);
Glx::GLXContext GlxCreateContextAttribsEntry(GlxCreateContextAttribsFn next, Glx::Display* display,
                                             Glx::GLXFBConfig config, Glx::GLXContext share, int direct,
                                             const int* attributes);
Glx::EGLContext EglCreateContextEntry(EglCreateContextFn next, Glx::EGLDisplay display, Glx::EGLConfig config,
                                      Glx::EGLContext share, const Glx::EGLint* attributes);
void GlxDestroyContextEntry(GlxDestroyContextFn next, Glx::Display* display, Glx::GLXContext context);
Glx::EGLBoolean EglDestroyContextEntry(EglDestroyContextFn next, Glx::EGLDisplay display, Glx::EGLContext context);
void GlxSwapIntervalEXTEntry(GlxSwapIntervalEXTFn next, Glx::Display* display, Glx::GLXDrawable drawable, int interval);
int GlxSwapIntervalMESAEntry(GlxSwapIntervalMESAFn next, unsigned int interval);
Glx::EGLBoolean EglSwapIntervalEntry(EglSwapIntervalFn next, Glx::EGLDisplay display, Glx::EGLint interval);
// An EGL surface's window, kept for the swaps: EGL has no question that gives it back.
Glx::EGLSurface EglCreateWindowSurfaceEntry(EglCreateWindowSurfaceFn next, Glx::EGLDisplay display,
                                            Glx::EGLConfig config, uintptr_t window, const Glx::EGLint* attributes);
Glx::EGLBoolean EglDestroySurfaceEntry(EglDestroySurfaceFn next, Glx::EGLDisplay display, Glx::EGLSurface surface);
// The displays of a platform other than X11 are kept, so that their surfaces' native windows are
// never read as X windows (an XCB window is 32 bits; a Wayland or GBM one is no window id at all).
Glx::EGLDisplay EglGetPlatformDisplayEntry(EglGetPlatformDisplayFn next, EglEnum platform, void* native,
                                           const EglAttrib* attributes);
Glx::EGLDisplay EglGetPlatformDisplayEXTEntry(EglGetPlatformDisplayEXTFn next, EglEnum platform, void* native,
                                              const Glx::EGLint* attributes);
// A display of eglGetDisplay is of the platform libEGL guesses from its native display: another
// than X11 where EGL_PLATFORM names one or the native display bears Wayland's or GBM's mark, else
// X11's (an X display, or the default display on the server DISPLAY names).
Glx::EGLDisplay EglGetDisplayEntry(EglGetDisplayFn next, void* native);
// Surfaces of the X11 platform keep their window as eglCreateWindowSurface's do.
Glx::EGLSurface EglCreatePlatformWindowSurfaceEntry(EglCreatePlatformWindowSurfaceFn next, Glx::EGLDisplay display,
                                                    Glx::EGLConfig config, void* window, const EglAttrib* attributes);
Glx::EGLSurface EglCreatePlatformWindowSurfaceEXTEntry(EglCreatePlatformWindowSurfaceEXTFn next,
                                                       Glx::EGLDisplay display, Glx::EGLConfig config, void* window,
                                                       const Glx::EGLint* attributes);
// The window an EGL surface of the game was made for; 0 when it is not known.
uintptr_t EglSurfaceWindow(Glx::EGLDisplay display, Glx::EGLSurface surface);
// A GLX window's X window, kept for the swaps (as GLFW draws, through glXCreateWindow): GLX has no
// question that gives it back.
unsigned long GlxCreateWindowEntry(GlxCreateWindowFn next, Glx::Display* display, Glx::GLXFBConfig config,
                                   unsigned long window, const int* attributes);
void GlxDestroyWindowEntry(GlxDestroyWindowFn next, Glx::Display* display, unsigned long drawable);
// The X window a GLX drawable draws to: a GLX window's, else the drawable itself.
uintptr_t GlxDrawableWindow(uintptr_t drawable);

// One of libZel's exported functions that the installation hooks: its name, its address and the
// slot through which it calls the system function.
struct GLInterposer {
    const char* name;
    const void* function;
    std::atomic<void*>* next;
};
// Called once by libZel's static initialisation; the table lives as long as the process.
void RegisterGLInterposers(const GLInterposer* table, size_t count);
// The exported function standing for `name`; null when the name is not hooked.
const void* InterposerFor(const char* name);

// An XCB connection of the game ends: what is kept of the EGL displays made of it ends with it.
void XcbConnectionClosed(const void* connection);

// The installation holds the window-system library of that soname (it stays loaded).
bool Holds(const char* library);

// Test seams: where the installation takes the GL names and how it hooks a function (null puts
// back the platform's lookup and HookAPI).
using Resolver = void* (*)(const char* name);
using Hooker = bool (*)(const char* module, const char* name, const void* replacement, void** next);
void SetResolverForTests(Resolver resolver);
void SetHookerForTests(Hooker hooker);
// The installation's module state back to its start (the frame context is kept).
void ResetForTests();
// The pointer the installation stored for a name of the resolution table; null when not stored.
void* ResolvedForTests(const char* name);

// A debugging aid nothing constructs: hooks 64 GL functions with hooks that only forward.
class OGLDump {
public:
    OGLDump();
    void StartUpdate() {}
    void EndUpdate() {}
};

}  // namespace OGLHook
