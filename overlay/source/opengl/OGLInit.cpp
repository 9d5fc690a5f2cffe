#include "OGLInit.h"

#include "OGLUpdate.h"
#include "ZelFrameContext.h"

#include <api/ZelAPI.h>
#include <app/ZelApplication.h>
#include <app/ZelFrameRequests.h>
#include <config/ZelSharedConfig.h>
#include <common/LoadedSymbol.h>
#include <common/ScopedLocks.h>
#include <common/ZelFork.h>
#include <hook/HookAPI.h>
#include <input/ZelCursorState.h>
#include <input/ZelInputTap.h>
#include <input/ZelXDisplays.h>
#include <logger/ZelLogger.h>
#include <quarn/thread/NoDestructor.h>
#include <telemetry/TelemetryDispatcher.h>
#include <view/ZelViewTracking.h>

#include <EGL/egl.h>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#define ZEL_INFO(...) ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, __VA_ARGS__)
#define ZEL_WARN(...) ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, __VA_ARGS__)

namespace OGLHook {

std::atomic<bool> flushDrawableUsed{false};
std::atomic<int32_t> flushCountDown{10};

namespace {

constexpr int32_t kFlushChecks = 10;
constexpr int32_t kDoubleBuffered = -1;
constexpr int32_t kSingleBuffered = -2;
constexpr int kGlxBadContext = 5;

// The GL names the overlay draws with; all but the last are required.
constexpr const char* kGLNames[] = {
        "glActiveTexture",
        "glPixelStorei",
        "glColorMask",
        "glPolygonMode",
        "glBindBuffer",
        "glBindTexture",
        "glBlendFunc",
        "glCullFace",
        "glDeleteTextures",
        "glDepthFunc",
        "glDepthMask",
        "glDepthRange",
        "glDisable",
        "glPopAttrib",
        "glPopClientAttrib",
        "glPushAttrib",
        "glPushClientAttrib",
        "glDrawArrays",
        "glEnable",
        "glFinish",
        "glFlush",
        "glGenTextures",
        "glGetBooleanv",
        "glGetError",
        "glGetIntegerv",
        "glGetString",
        "glGetTexImage",
        "glGetTexLevelParameteriv",
        "glIsTexture",
        "glTexImage2D",
        "glTexParameteri",
        "glTexSubImage2D",
        "glUseProgram",
        "glViewport",
        "glCreateShader",
        "glShaderSource",
        "glCompileShader",
        "glGetShaderInfoLog",
        "glCreateProgram",
        "glAttachShader",
        "glLinkProgram",
        "glGetProgramiv",
        "glGetProgramInfoLog",
        "glDetachShader",
        "glDeleteProgram",
        "glDeleteShader",
        "glValidateProgram",
        "glGetUniformLocation",
        "glUniform1f",
        "glUniform4f",
        "glUniform1i",
        "glUniformMatrix4fv",
        "glGetAttribLocation",
        "glBindAttribLocation",
        "glVertexAttribPointer",
        "glGetVertexAttribiv",
        "glGetVertexAttribPointerv",
        "glEnableVertexAttribArray",
        "glDisableVertexAttribArray",
        "glGenBuffers",
        "glDeleteBuffers",
        "glBufferData",
        "glBindFramebuffer",
        "glBlendEquation",
        "glBlendFuncSeparate",
        "glBlendEquationSeparate",
        "glVertexAttribDivisorARB",
};
constexpr const char kOptionalName[] = "glVertexAttribDivisorARB";

// The window-system calls, required of the library the process has loaded.
constexpr const char* kGlxNames[] = {
        "glXGetCurrentContext", "glXGetCurrentDisplay", "glXGetCurrentDrawable", "glXMakeCurrent", "glXQueryContext",
        "glXQueryDrawable",     "glXChooseFBConfig",    "glXGetFBConfigAttrib",  "glXFree",        "glXSwapBuffers",
        "glXCreateContext",     "glXDestroyContext",
};
constexpr const char* kEglNames[] = {
        "eglGetCurrentContext", "eglGetCurrentDisplay", "eglGetCurrentSurface", "eglMakeCurrent",
        "eglQuerySurface",      "eglChooseConfig",      "eglGetConfigAttrib",   "eglSwapBuffers",
        "eglCreateContext",     "eglDestroyContext",    "eglSwapInterval",
};

constexpr size_t kGLCount = std::size(kGLNames);
constexpr size_t kResolvedCount = kGLCount + std::size(kGlxNames) + std::size(kEglNames);
std::array<void*, kResolvedCount> gResolved{};

enum Hook {
    kGlxSwapBuffers,
    kEglSwapBuffers,
    kGlFlush,
    kGlxCreateContext,
    kGlxCreateContextAttribsARB,
    kEglCreateContext,
    kGlxDestroyContext,
    kEglDestroyContext,
    kGlxSwapIntervalEXT,
    kGlxSwapIntervalMESA,
    kEglSwapInterval,
    kEglCreateWindowSurface,
    kEglDestroySurface,
    kEglGetDisplay,
    kEglGetPlatformDisplay,
    kEglGetPlatformDisplayEXT,
    kEglCreatePlatformWindowSurface,
    kEglCreatePlatformWindowSurfaceEXT,
    kGlxCreateWindow,
    kGlxDestroyWindow,
    kEglSwapBuffersWithDamageKHR,
    kEglSwapBuffersWithDamageEXT,
    kHookCount
};

enum class System { Gl, Glx, Egl };

// Road 0: the function the default scope finds, when it is not libZel's own; road 1: the
// window-system library's own function, for games that call it through dlsym.
constexpr int kRoads = 2;
// The slots the engine fills (atomically) before each patch makes its hook reachable.
void* gPatchNext[kRoads][kHookCount];

// The engine fills the slot before the patch; a hooker of the tests may fill it after: wait.
template <class Fn>
Fn PatchNext(int road, Hook hook) {
    void* next = __atomic_load_n(&gPatchNext[road][hook], __ATOMIC_ACQUIRE);
    while (next == nullptr) {
        sched_yield();
        next = __atomic_load_n(&gPatchNext[road][hook], __ATOMIC_ACQUIRE);
    }
    return reinterpret_cast<Fn>(next);
}

template <int R>
void GlxSwapBuffersPatch(Glx::Display* display, Glx::GLXDrawable drawable) {
    GlxSwapBuffersEntry(PatchNext<GlxSwapBuffersFn>(R, kGlxSwapBuffers), display, drawable);
}
template <int R>
Glx::EGLBoolean EglSwapBuffersPatch(Glx::EGLDisplay display, Glx::EGLSurface surface) {
    return EglSwapBuffersEntry(PatchNext<EglSwapBuffersFn>(R, kEglSwapBuffers), display, surface);
}
template <int R>
void GlFlushPatch() {
    GlFlushEntry(PatchNext<GlFlushFn>(R, kGlFlush));
}
template <int R>
Glx::GLXContext GlxCreateContextPatch(Glx::Display* display, void* visual, Glx::GLXContext share, int direct) {
    return GlxCreateContextEntry(PatchNext<GlxCreateContextFn>(R, kGlxCreateContext), display, visual, share, direct);
}
template <int R>
Glx::GLXContext GlxCreateContextAttribsPatch(Glx::Display* display, Glx::GLXFBConfig config, Glx::GLXContext share,
                                             int direct, const int* attributes) {
    return GlxCreateContextAttribsEntry(PatchNext<GlxCreateContextAttribsFn>(R, kGlxCreateContextAttribsARB), display,
                                        config, share, direct, attributes);
}
template <int R>
Glx::EGLContext EglCreateContextPatch(Glx::EGLDisplay display, Glx::EGLConfig config, Glx::EGLContext share,
                                      const Glx::EGLint* attributes) {
    return EglCreateContextEntry(PatchNext<EglCreateContextFn>(R, kEglCreateContext), display, config, share,
                                 attributes);
}
template <int R>
void GlxDestroyContextPatch(Glx::Display* display, Glx::GLXContext context) {
    GlxDestroyContextEntry(PatchNext<GlxDestroyContextFn>(R, kGlxDestroyContext), display, context);
}
template <int R>
Glx::EGLBoolean EglDestroyContextPatch(Glx::EGLDisplay display, Glx::EGLContext context) {
    return EglDestroyContextEntry(PatchNext<EglDestroyContextFn>(R, kEglDestroyContext), display, context);
}
template <int R>
void GlxSwapIntervalEXTPatch(Glx::Display* display, Glx::GLXDrawable drawable, int interval) {
    GlxSwapIntervalEXTEntry(PatchNext<GlxSwapIntervalEXTFn>(R, kGlxSwapIntervalEXT), display, drawable, interval);
}
template <int R>
int GlxSwapIntervalMESAPatch(unsigned int interval) {
    return GlxSwapIntervalMESAEntry(PatchNext<GlxSwapIntervalMESAFn>(R, kGlxSwapIntervalMESA), interval);
}
template <int R>
Glx::EGLBoolean EglSwapIntervalPatch(Glx::EGLDisplay display, Glx::EGLint interval) {
    return EglSwapIntervalEntry(PatchNext<EglSwapIntervalFn>(R, kEglSwapInterval), display, interval);
}

template <int R>
Glx::EGLSurface EglCreateWindowSurfacePatch(Glx::EGLDisplay display, Glx::EGLConfig config, uintptr_t window,
                                            const Glx::EGLint* attributes) {
    return EglCreateWindowSurfaceEntry(PatchNext<EglCreateWindowSurfaceFn>(R, kEglCreateWindowSurface), display, config,
                                       window, attributes);
}
template <int R>
Glx::EGLBoolean EglDestroySurfacePatch(Glx::EGLDisplay display, Glx::EGLSurface surface) {
    return EglDestroySurfaceEntry(PatchNext<EglDestroySurfaceFn>(R, kEglDestroySurface), display, surface);
}

template <int R>
Glx::EGLDisplay EglGetDisplayPatch(void* native) {
    return EglGetDisplayEntry(PatchNext<EglGetDisplayFn>(R, kEglGetDisplay), native);
}
template <int R>
Glx::EGLDisplay EglGetPlatformDisplayPatch(EglEnum platform, void* native, const EglAttrib* attributes) {
    return EglGetPlatformDisplayEntry(PatchNext<EglGetPlatformDisplayFn>(R, kEglGetPlatformDisplay), platform, native,
                                      attributes);
}
template <int R>
Glx::EGLDisplay EglGetPlatformDisplayEXTPatch(EglEnum platform, void* native, const Glx::EGLint* attributes) {
    return EglGetPlatformDisplayEXTEntry(PatchNext<EglGetPlatformDisplayEXTFn>(R, kEglGetPlatformDisplayEXT), platform,
                                         native, attributes);
}
template <int R>
Glx::EGLSurface EglCreatePlatformWindowSurfacePatch(Glx::EGLDisplay display, Glx::EGLConfig config, void* window,
                                                    const EglAttrib* attributes) {
    return EglCreatePlatformWindowSurfaceEntry(
            PatchNext<EglCreatePlatformWindowSurfaceFn>(R, kEglCreatePlatformWindowSurface), display, config, window,
            attributes);
}
template <int R>
Glx::EGLSurface EglCreatePlatformWindowSurfaceEXTPatch(Glx::EGLDisplay display, Glx::EGLConfig config, void* window,
                                                       const Glx::EGLint* attributes) {
    return EglCreatePlatformWindowSurfaceEXTEntry(
            PatchNext<EglCreatePlatformWindowSurfaceEXTFn>(R, kEglCreatePlatformWindowSurfaceEXT), display, config,
            window, attributes);
}

template <int R>
Glx::EGLBoolean EglSwapBuffersWithDamageKHRPatch(Glx::EGLDisplay display, Glx::EGLSurface surface,
                                                 const Glx::EGLint* rects, Glx::EGLint count) {
    return EglSwapBuffersWithDamageEntry(PatchNext<EglSwapBuffersWithDamageFn>(R, kEglSwapBuffersWithDamageKHR),
                                         display, surface, rects, count);
}
template <int R>
Glx::EGLBoolean EglSwapBuffersWithDamageEXTPatch(Glx::EGLDisplay display, Glx::EGLSurface surface,
                                                 const Glx::EGLint* rects, Glx::EGLint count) {
    return EglSwapBuffersWithDamageEntry(PatchNext<EglSwapBuffersWithDamageFn>(R, kEglSwapBuffersWithDamageEXT),
                                         display, surface, rects, count);
}

template <int R>
unsigned long GlxCreateWindowPatch(Glx::Display* display, Glx::GLXFBConfig config, unsigned long window,
                                   const int* attributes) {
    return GlxCreateWindowEntry(PatchNext<GlxCreateWindowFn>(R, kGlxCreateWindow), display, config, window, attributes);
}
template <int R>
void GlxDestroyWindowPatch(Glx::Display* display, unsigned long drawable) {
    GlxDestroyWindowEntry(PatchNext<GlxDestroyWindowFn>(R, kGlxDestroyWindow), display, drawable);
}

#define ZEL_PATCHES(name) \
    { reinterpret_cast<const void*>(&name<0>), reinterpret_cast<const void*>(&name<1>) }

struct HookRow {
    const char* name;
    System system;
    bool essential;
    // The library whose own function the engine patches for dlsym callers; null for none.
    const char* owner;
    const void* patch[kRoads];
    // The owner exports no such name: its own lookup (eglGetProcAddress taken from it, as a game
    // holding its handle takes it) gives the function.
    bool throughLookup = false;
};

// The installation order. The swap interval calls and glXCreateContextAttribsARB are extensions:
// libGLX exports neither, and glXCreateContextAttribsARB is not needed to create a context. The
// EGL surface calls only give the swaps their window: a surface made before them has none; the
// display calls key the displays of the X11 platform by their X display.
const HookRow kHooks[kHookCount] = {
        {"glXSwapBuffers", System::Glx, true, "libGLX.so.0", ZEL_PATCHES(GlxSwapBuffersPatch)},
        {"eglSwapBuffers", System::Egl, true, "libEGL.so.1", ZEL_PATCHES(EglSwapBuffersPatch)},
        {"glFlush", System::Gl, true, "libGL.so.1", ZEL_PATCHES(GlFlushPatch)},
        {"glXCreateContext", System::Glx, true, "libGLX.so.0", ZEL_PATCHES(GlxCreateContextPatch)},
        {"glXCreateContextAttribsARB", System::Glx, false, nullptr, ZEL_PATCHES(GlxCreateContextAttribsPatch)},
        {"eglCreateContext", System::Egl, true, "libEGL.so.1", ZEL_PATCHES(EglCreateContextPatch)},
        {"glXDestroyContext", System::Glx, true, "libGLX.so.0", ZEL_PATCHES(GlxDestroyContextPatch)},
        {"eglDestroyContext", System::Egl, true, "libEGL.so.1", ZEL_PATCHES(EglDestroyContextPatch)},
        {"glXSwapIntervalEXT", System::Glx, true, nullptr, ZEL_PATCHES(GlxSwapIntervalEXTPatch)},
        {"glXSwapIntervalMESA", System::Glx, false, nullptr, ZEL_PATCHES(GlxSwapIntervalMESAPatch)},
        {"eglSwapInterval", System::Egl, true, "libEGL.so.1", ZEL_PATCHES(EglSwapIntervalPatch)},
        {"eglCreateWindowSurface", System::Egl, false, "libEGL.so.1", ZEL_PATCHES(EglCreateWindowSurfacePatch)},
        {"eglDestroySurface", System::Egl, false, "libEGL.so.1", ZEL_PATCHES(EglDestroySurfacePatch)},
        {"eglGetDisplay", System::Egl, false, "libEGL.so.1", ZEL_PATCHES(EglGetDisplayPatch)},
        {"eglGetPlatformDisplay", System::Egl, false, "libEGL.so.1", ZEL_PATCHES(EglGetPlatformDisplayPatch)},
        {"eglGetPlatformDisplayEXT", System::Egl, false, "libEGL.so.1", ZEL_PATCHES(EglGetPlatformDisplayEXTPatch),
         true},
        {"eglCreatePlatformWindowSurface", System::Egl, false, "libEGL.so.1",
         ZEL_PATCHES(EglCreatePlatformWindowSurfacePatch)},
        {"eglCreatePlatformWindowSurfaceEXT", System::Egl, false, "libEGL.so.1",
         ZEL_PATCHES(EglCreatePlatformWindowSurfaceEXTPatch), true},
        {"glXCreateWindow", System::Glx, false, "libGLX.so.0", ZEL_PATCHES(GlxCreateWindowPatch)},
        {"glXDestroyWindow", System::Glx, false, "libGLX.so.0", ZEL_PATCHES(GlxDestroyWindowPatch)},
        {"eglSwapBuffersWithDamageKHR", System::Egl, false, "libEGL.so.1",
         ZEL_PATCHES(EglSwapBuffersWithDamageKHRPatch), true},
        {"eglSwapBuffersWithDamageEXT", System::Egl, false, "libEGL.so.1",
         ZEL_PATCHES(EglSwapBuffersWithDamageEXTPatch), true},
};

#undef ZEL_PATCHES

// libZel's exported functions, registered by its static initialisation.
const GLInterposer* gInterposers = nullptr;
size_t gInterposerCount = 0;

std::atomic<Resolver> gResolver{nullptr};
std::atomic<Hooker> gHooker{nullptr};

void* Resolve(const char* name) {
    const Resolver resolver = gResolver.load();
    return resolver != nullptr ? resolver(name) : Glx::lookup(name);
}

bool HookOne(const char* module, const char* name, const void* replacement, void** next) {
    const Hooker hooker = gHooker.load();
    return hooker != nullptr ? hooker(module, name, replacement, next)
                             : AmbrelZel::HookAPI(module, name, replacement, next);
}

// The owner's own function of the row (null where the owner is not loaded or has none).
void* OwnersFunction(const HookRow& row) {
    if (!row.throughLookup) return AmbrelZel::LoadedSymbol(row.owner, row.name);
    using Lookup = void* (*)(const char*);
    const auto lookup = reinterpret_cast<Lookup>(AmbrelZel::LoadedSymbol(row.owner, "eglGetProcAddress"));
    return lookup != nullptr ? lookup(row.name) : nullptr;
}

bool HookOwners(const HookRow& row, void* function, const void* replacement, void** next) {
    if (!row.throughLookup) return HookOne(row.owner, row.name, replacement, next);
    const Hooker hooker = gHooker.load();
    return hooker != nullptr ? hooker(row.owner, row.name, replacement, next)
                             : AmbrelZel::HookFunction(function, row.name, replacement, next);
}

// Serialises installations: TryHook runs on the thread of the first frame or of a dlopen.
std::mutex gInstallLock;
// A child forked during an installation would find the lock taken for ever (at its dlopen).
[[maybe_unused]] const bool kForkHandlers =
        AmbrelZel::RegisterForkLock<gInstallLock>(AmbrelZel::ForkRank::Installation);
// The first frame entry tries the installation once; dlopen of a GL library tries each time.
std::atomic<bool> gFrameEntryTried{false};
std::atomic<bool> gTryAtNextFrame{false};
// The window systems whose names are resolved and whose rows are hooked, since a whole
// installation: a game may load libEGL after libGL was loaded and the mode installed (SDL2 on
// EGL, which opens libGL.so.1 first), or the other way round; the one it adds is installed at its
// dlopen. Guarded by gInstallLock, as is whether the installation was whole (a failed one is
// never added to).
bool gSystemsInstalled[2] = {false, false};  // GLX, EGL
bool gGlOwnerAdded = false;                  // libGL.so.1's own glFlush tried
bool gInstalledWhole = false;
// The installation runs on this thread: its own lookups (dlopen among them) try nothing again.
thread_local bool tInstalling = false;

// Inside a hook on this thread: a hooked function called from within (the system function's own
// call of another entry, or the same call reaching the other road) goes straight on.
thread_local int tInHook = 0;
struct InHook {
    InHook() { ++tInHook; }
    ~InHook() { --tInHook; }
    InHook(const InHook&) = delete;
    InHook& operator=(const InHook&) = delete;
    static bool nested() { return tInHook > 0; }
};

unsigned ThreadNumber() { return unsigned(::gettid()); }

void Telemetry(TelemetryContext context, const char* message) {
    TelemetryDispatcher::instance().Send(TelemetryFcn::Setup, context, TelemetryRenderer::OpenGL, "%s", message);
}

const GLInterposer* FindInterposer(const char* name) {
    for (size_t i = 0; i < gInterposerCount; ++i) {
        if (std::strcmp(gInterposers[i].name, name) == 0) return &gInterposers[i];
    }
    return nullptr;
}

bool SystemLoaded(System system, bool glx, bool egl) {
    return system == System::Gl || (system == System::Glx && glx) || (system == System::Egl && egl);
}

// Step 3: false at the first required name that is missing. With gl false the GL names are kept
// as resolved (a window system added to an installation).
bool ResolveAll(bool glx, bool egl, bool gl = true) {
    if (gl) gResolved.fill(nullptr);
    size_t at = 0;
    auto take = [&](const char* name, bool optional) {
        void* found = Resolve(name);
        gResolved[at++] = found;
        if (found != nullptr || optional) return true;
        ZEL_WARN("Missing OpenGL function: %s", name);
        ZEL_INFO("Hooking init failed - missing OpenGL methods");
        Telemetry(TelemetryContext::Generic, "Missing OpenGL methods");
        return false;
    };
    for (const char* name : kGLNames) {
        if (gl && !take(name, std::strcmp(name, kOptionalName) == 0)) return false;
    }
    at = kGLCount;
    for (const char* name : kGlxNames) {
        if (glx && !take(name, false)) return false;
        if (!glx) ++at;
    }
    for (const char* name : kEglNames) {
        if (egl && !take(name, false)) return false;
        if (!egl) ++at;
    }
    return true;
}

// Step 8: every row is attempted; true when every essential row of a loaded window system
// reaches its hook on one road at least. With gl false only the rows of the systems named are
// (a window system added to an installation): a road hooked before stays as it is.
bool InstallHooks(bool glx, bool egl, bool gl = true) {
    bool essentials = true;
    AmbrelZel::UnpatchedHooks unpatched;
    for (int i = 0; i < kHookCount; ++i) {
        const HookRow& row = kHooks[i];
        // Added to an installation, a GL row gains only its owner's own function, where the owner
        // (libGL.so.1) came since: the default scope's road was taken by the whole installation.
        const bool ownerOnly = !gl && row.system == System::Gl;
        if (ownerOnly) {
            if (row.owner == nullptr || __atomic_load_n(&gPatchNext[1][i], __ATOMIC_ACQUIRE) != nullptr) continue;
            void* inScope = ::dlsym(RTLD_DEFAULT, row.name);
            void* function = OwnersFunction(row);
            if (function != nullptr && function != inScope) HookOwners(row, function, row.patch[1], &gPatchNext[1][i]);
            continue;
        }
        if (!gl && !(row.system == System::Glx && glx) && !(row.system == System::Egl && egl)) continue;
        const GLInterposer* own = FindInterposer(row.name);
        void* inScope = ::dlsym(RTLD_DEFAULT, row.name);
        const bool interposed = own != nullptr && inScope == own->function;
        bool installed = false;
        if (own != nullptr && interposed) {
            // The preload road: the exported function receives the calls; its slot leads on to
            // the next definition, or the loaded library's at its first call.
            void* next = nullptr;
            if (HookOne(nullptr, row.name, own->function, &next) && next != nullptr) {
                void* expected = nullptr;
                own->next->compare_exchange_strong(expected, next);
            }
            installed = true;
        } else if (__atomic_load_n(&gPatchNext[0][i], __ATOMIC_ACQUIRE) != nullptr) {
            installed = true;
        } else {
            installed = HookOne(nullptr, row.name, row.patch[0], &gPatchNext[0][i]);
        }
        // The engine road: the library's own function, which dlsym on its handle gives the game,
        // unless the default scope's patch above was that very function.
        if (row.owner != nullptr && SystemLoaded(row.system, glx, egl)) {
            void* function = OwnersFunction(row);
            if (function != nullptr && (interposed || function != inScope)) {
                if (__atomic_load_n(&gPatchNext[1][i], __ATOMIC_ACQUIRE) != nullptr ||
                    HookOwners(row, function, row.patch[1], &gPatchNext[1][i]))
                    installed = true;
            }
        }
        if (row.essential && SystemLoaded(row.system, glx, egl) && !installed) {
            ZEL_WARN("Essential hook %s not installed", row.name);
            essentials = false;
        }
    }
    if (!unpatched.empty())
        ZEL_INFO(
                "The GL libraries' own %s cannot be patched on this system: a game calling them through dlsym "
                "does so past the overlay, which may then miss its contexts, surfaces or frames; calls by name "
                "are all seen",
                unpatched.names().c_str());
    return essentials;
}

// The libraries the overlay's table and the engine's patches lead into stay loaded from an
// installation on: a game may close its last handle of one while a frame, a display's close or a
// patched call of the overlay's still goes there (SDL2 closes libEGL before it closes its display,
// whose close hook asks EGL for the current context; a toolkit's libEGL goes with the toolkit).
// One handle each, never closed.
constexpr const char* kHeldLibraries[] = {"libGLX.so.0", "libEGL.so.1", "libGL.so.1", "libOpenGL.so.0",
                                          "libGLESv2.so.2"};
void* gHeldLibraries[std::size(kHeldLibraries)];  // guarded by gInstallLock
std::atomic<bool> gHeld[std::size(kHeldLibraries)];
// Every other library a resolved function lies in (a vendor's, the dispatch library), by its base.
constexpr size_t kMaxHeldImages = 16;
const void* gHeldImages[kMaxHeldImages];  // guarded by gInstallLock
size_t gHeldImageCount = 0;

void HoldImageOf(const void* function) {
    Dl_info info{};
    if (function == nullptr || ::dladdr(function, &info) == 0 || info.dli_fname == nullptr ||
        std::strchr(info.dli_fname, '/') == nullptr)
        return;
    for (size_t i = 0; i < gHeldImageCount; ++i)
        if (gHeldImages[i] == info.dli_fbase) return;
    if (gHeldImageCount == kMaxHeldImages) return;
    if (::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD) != nullptr) gHeldImages[gHeldImageCount++] = info.dli_fbase;
}

void HoldLoadedLibraries() {
    for (size_t i = 0; i < std::size(kHeldLibraries); ++i) {
        if (gHeldLibraries[i] == nullptr) gHeldLibraries[i] = ::dlopen(kHeldLibraries[i], RTLD_LAZY | RTLD_NOLOAD);
        if (gHeldLibraries[i] != nullptr) gHeld[i].store(true, std::memory_order_release);
    }
    for (void* function : gResolved) HoldImageOf(function);
}

// After the table is filled: the libraries its entries lead into.
void HoldTableLibraries() { Glx::forEachResolved(&HoldImageOf); }

// A window-system library loaded since the installation: its names and its rows join it. False
// when there is none to add.
bool AddLoadedSystems() {
    const bool glx = Glx::glxLoaded() && !gSystemsInstalled[0];
    const bool egl = Glx::eglLoaded() && !gSystemsInstalled[1];
    // libGL.so.1 loaded since (its glFlush, which a single-buffered game may take with dlsym).
    const bool gl = !gGlOwnerAdded && AmbrelZel::LoadedSymbol("libGL.so.1", "glFlush") != nullptr;
    if (gl) gGlOwnerAdded = true;
    if (!glx && !egl) {
        if (!gl) return false;
        HoldLoadedLibraries();
        return InstallHooks(false, false, false);
    }
    // Tried once: a system whose names or hooks fail stays without the overlay, as the whole
    // mode does.
    gSystemsInstalled[0] = gSystemsInstalled[0] || glx;
    gSystemsInstalled[1] = gSystemsInstalled[1] || egl;
    const char* added = glx && egl ? "libGLX and libEGL" : glx ? "libGLX" : "libEGL";
    ZEL_INFO("The game loaded %s after the overlay's installation: its hooks are added", added);
    if (!ResolveAll(glx, egl, false)) return false;
    HoldLoadedLibraries();
    // The overlay's table gains the added library's entries (a frame may read it meanwhile).
    Glx::resolveMissing();
    HoldTableLibraries();
    if (!InstallHooks(glx, egl, false)) {
        ZEL_WARN("The hooks of %s are not all installed: its frames may go without the overlay", added);
        return false;
    }
    return true;
}

void Activate() {
    SetupCompleted = true;
    gHookingInitialized = true;
    EnableRenderHooks(true);
    EnableCursorHooks(true);
    EnableInputHooks(true);
}

// Step 10: marked installed all the same, so the mode is never installed twice.
bool FailAfterResolution() {
    Cleanup();
    Activate();
    return false;
}

GlContext GlxRecord(Glx::Display* display, Glx::GLXContext context) { return GlContext{context, display, false}; }

GlContext EglRecord(Glx::EGLDisplay display, Glx::EGLContext context) { return GlContext{context, display, true}; }

// The window of each EGL window surface and GLX window the game made (a GLX window's id is the
// server's, so it is kept without its display), until the game destroys it or the X display it
// was made on closes (with it its windows on the server: a later connection may be given the same
// ids): one forgotten while in use would leave its frames without a view.
struct SurfaceWindow {
    const void* display;
    uintptr_t surface;
    uintptr_t window;
    const void* xDisplay;  // the X display whose close ends it (null: not known)
};
std::mutex gSurfaceLock;
Quarn::Thread::NoDestructor<std::vector<SurfaceWindow>> gSurfaceWindows;  // guarded by gSurfaceLock
[[maybe_unused]] const bool kSurfaceForkHandlers = AmbrelZel::RegisterForkLock<gSurfaceLock>(AmbrelZel::ForkRank::Leaf);
// The EGL displays of the X11 platform with the X display they were made of, until it closes (EGL
// hands the same EGL display out again for a new X display at the same address).
struct EglOnX {
    Glx::EGLDisplay display;
    const void* xDisplay;
};
// Made at the first use and never destroyed: a game's thread may close a display while the process
// exits.
std::vector<EglOnX>& EglDisplaysOnX() {
    static auto* const list = new std::vector<EglOnX>;  // guarded by gSurfaceLock
    return *list;
}

const void* XDisplayOfLocked(const void* eglDisplay) {
    for (const EglOnX& entry : EglDisplaysOnX())
        if (entry.display == eglDisplay) return entry.xDisplay;
    return nullptr;
}

void ForgetSurface(const void* display, uintptr_t surface) {
    std::lock_guard lock(gSurfaceLock);
    std::erase_if(*gSurfaceWindows,
                  [&](const SurfaceWindow& entry) { return entry.display == display && entry.surface == surface; });
}

// A GLX window's X display is display; an EGL surface's, its EGL display's.
void RememberSurface(const void* display, uintptr_t surface, uintptr_t window, const void* xDisplay) {
    ForgetSurface(display, surface);
    std::lock_guard lock(gSurfaceLock);
    if (xDisplay == nullptr) xDisplay = XDisplayOfLocked(display);
    gSurfaceWindows->push_back({display, surface, window, xDisplay});
}

void ForgetSurface(Glx::EGLDisplay display, Glx::EGLSurface surface) {
    ForgetSurface(static_cast<const void*>(display), reinterpret_cast<uintptr_t>(surface));
}

void RememberSurface(Glx::EGLDisplay display, Glx::EGLSurface surface, uintptr_t window) {
    RememberSurface(static_cast<const void*>(display), reinterpret_cast<uintptr_t>(surface), window, nullptr);
}

// The EGL displays of another platform than X11 (XCB's counts as X11's: its windows are X
// windows). EGL hands out one display for each platform and native display and never frees it, so
// they are few; one forgotten would have its native windows read as X windows.
constexpr EglEnum kPlatformX11 = 0x31D5;                                     // EGL_PLATFORM_X11_KHR and _EXT
constexpr EglEnum kPlatformXcb = 0x31DC;                                     // EGL_PLATFORM_XCB_EXT
Quarn::Thread::NoDestructor<std::vector<Glx::EGLDisplay>> gForeignDisplays;  // guarded by gSurfaceLock
// The displays of the XCB platform, whose native window is an xcb_window_t (32 bits).
Quarn::Thread::NoDestructor<std::vector<Glx::EGLDisplay>> gXcbDisplays;  // guarded by gSurfaceLock

void RememberPlatform(Glx::EGLDisplay display, EglEnum platform, void* native) {
    if (display == EGL_NO_DISPLAY) return;
    // Outside the lock: the first look at an X display adds libZel's record to it. An XCB
    const bool x11 = platform == kPlatformX11;
    const bool xcb = platform == kPlatformXcb;
    // connection is no Xlib display: it is kept by its connection, whose end libZel's
    // xcb_disconnect reports.
    const bool watched = x11 && native != nullptr && AmbrelZel::WatchGameDisplay(static_cast<Glx::Display*>(native));
    std::lock_guard lock(gSurfaceLock);
    std::erase(*gForeignDisplays, display);
    std::erase(*gXcbDisplays, display);
    std::erase_if(EglDisplaysOnX(), [&](const EglOnX& entry) { return entry.display == display; });
    if (watched || (xcb && native != nullptr)) EglDisplaysOnX().push_back({display, native});
    if (xcb) gXcbDisplays->push_back(display);
    if (x11 || xcb) return;
    gForeignDisplays->push_back(display);
}

// The platform libEGL takes a display of eglGetDisplay for: EGL_PLATFORM when it is set; else a
// native display whose first word is Wayland's interface or GBM's device call is theirs (libEGL
// looks at it the same way), any other X11's. A native display not mapped is looked at no further.
EglEnum GuessedPlatform(void* native) {
    constexpr EglEnum kOther = 0;
    if (const char* named = ::getenv("EGL_PLATFORM"); named != nullptr && *named != '\0')
        return std::strcmp(named, "x11") == 0 ? kPlatformX11 : kOther;
    if (native == nullptr) return kPlatformX11;
    const auto page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(native);
    unsigned char resident[2] = {};
    const uintptr_t start = first & ~(page - 1);
    const uintptr_t end = (first + sizeof(void*) - 1) & ~(page - 1);
    if (::mincore(reinterpret_cast<void*>(start), end - start + 1, resident) != 0) return kOther;
    void* mark = nullptr;
    std::memcpy(&mark, native, sizeof mark);
    if (mark == nullptr) return kPlatformX11;
    for (const auto& [library, name] :
         {std::pair{"libwayland-client.so.0", "wl_display_interface"}, std::pair{"libgbm.so.1", "gbm_create_device"}}) {
        if (AmbrelZel::LoadedSymbol(library, name) == mark) return kOther;
    }
    return kPlatformX11;
}

// The native window's size on the display's platform: 0 for a platform without X windows.
size_t NativeWindowSize(Glx::EGLDisplay display) {
    std::lock_guard lock(gSurfaceLock);
    if (std::find(gForeignDisplays->begin(), gForeignDisplays->end(), display) != gForeignDisplays->end()) return 0;
    if (std::find(gXcbDisplays->begin(), gXcbDisplays->end(), display) != gXcbDisplays->end()) return sizeof(uint32_t);
    return sizeof(unsigned long);
}

void RememberPlatformSurface(Glx::EGLDisplay display, Glx::EGLSurface surface, const void* window) {
    if (surface == EGL_NO_SURFACE || window == nullptr) return;
    const size_t size = NativeWindowSize(display);
    if (size == 0) return;
    uintptr_t id = 0;
    if (size == sizeof(uint32_t)) {
        uint32_t xcbWindow = 0;
        std::memcpy(&xcbWindow, window, sizeof xcbWindow);
        id = xcbWindow;
    } else {
        unsigned long xWindow = 0;
        std::memcpy(&xWindow, window, sizeof xWindow);
        id = xWindow;
    }
    if (id != 0) RememberSurface(display, surface, id);
}

// 0 for a surface of unknown window.
uintptr_t WindowOf(const void* display, uintptr_t surface) {
    std::lock_guard lock(gSurfaceLock);
    for (const SurfaceWindow& entry : *gSurfaceWindows) {
        if (entry.display == display && entry.surface == surface) return entry.window;
    }
    return 0;
}

uintptr_t WindowOf(Glx::EGLDisplay display, Glx::EGLSurface surface) {
    return WindowOf(static_cast<const void*>(display), reinterpret_cast<uintptr_t>(surface));
}

// An X display (or an XCB connection) of the game's closes: the GLX contexts on it, the EGL
// displays made of it with their contexts, and the windows of the surfaces made on them end with it.
void NativeDisplayClosed(const void* display) {
    std::vector<const void*> eglDisplays;
    {
        std::lock_guard lock(gSurfaceLock);
        for (const EglOnX& entry : EglDisplaysOnX())
            if (entry.xDisplay == display) eglDisplays.push_back(entry.display);
        std::erase_if(EglDisplaysOnX(), [&](const EglOnX& entry) { return entry.xDisplay == display; });
        std::erase_if(*gSurfaceWindows, [&](const SurfaceWindow& entry) {
            return entry.xDisplay == display ||
                   std::find(eglDisplays.begin(), eglDisplays.end(), entry.display) != eglDisplays.end();
        });
    }
    ResetContextsOn(display, false);
    for (const void* eglDisplay : eglDisplays) ResetContextsOn(eglDisplay, true);
}

void GameDisplayClosed(Glx::Display* display) { NativeDisplayClosed(display); }
[[maybe_unused]] const bool kCloseObserver = AmbrelZel::AddGameDisplayCloseObserver(&GameDisplayClosed);

// A frame on a GLX context: its display's close is seen from now on (outside every lock of ours:
// the first look adds libZel's record to it, under the display's lock).
void WatchDisplayOf(const GlContext& ctx) {
    if (!ctx.egl) AmbrelZel::WatchGameDisplay(static_cast<Glx::Display*>(ctx.display));
}

// The frame as presented, with the overlay: read before the swap, after which the back buffer's
// contents are undefined.
void DumpIfRequested(const GlContext& ctx) {
    if (!ctx) return;
    ZelFrameContext* frame = GetZelFrameContext();
    ZelApplication* application = ZelApplication::instance();
    if (frame == nullptr || application == nullptr || !application->dumpTexturesRequested()) return;
    // The read takes BGRA and the pack state of desktop GL.
    const GLubyte* version = Glx::gl().glGetString(GL_VERSION);
    if (version == nullptr || std::strncmp(reinterpret_cast<const char*>(version), "OpenGL ES", 9) == 0) return;
    const OGLHook::MutedDebugOutput muted(GameDebugOutput(ctx));
    const OGLHook::GameErrors gameErrors;
    frame->dumpBuffer(ctx.handle);
}

// A child forked while a frame or another of the overlay's outer locks waited on the game: the
// overlay stays out of it, installation included.
bool Forgone() { return AmbrelZel::ForkedWithoutState(); }

// The first frame entry tries the installation; the call that tried goes on unhooked, as it
// would have had the hooks come in beside it.
bool TriedAtFirstFrame() {
    // (Before the set-up the flag goes: the installation below takes every library in.)
    if (gTryAtNextFrame.load(std::memory_order_relaxed) && gTryAtNextFrame.exchange(false) && SetupCompleted) {
        TryHookUnlessAPIMode();
        return false;
    }
    if (SetupCompleted || gFrameEntryTried.exchange(true)) return false;
    TryHookUnlessAPIMode();
    // The overlay starts at the frames after this one.
    if (SetupCompleted) AmbrelZel::FrameRequests::Ask(false);
    return true;
}

// Every frame the game presents answers a request for one, also those the overlay draws nothing in.
void FrameBegins(uintptr_t window) { AmbrelZel::FrameRequests::FrameBegins(window); }

// A frame on the current context, which draws to the presented drawable.
bool FrameOnCurrent(const GlContext& ctx, bool presented) { return ctx && presented && Glx::hasDrawable(); }

// Nothing else gives a preloaded library a log or a telemetry session: the hook mode's log is
// "Zel", taking messages while the shared log flag is set (the user's flags block is mapped when
// the client made it; a game never makes it), and its session starts with the first try. The log
// comes first, so that a refused block's line is in it.
void StartSession() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ZelLogger::hasInstance()) {
            auto* logger = new ZelLogger("Zel");
            ZelLogger::setInstance(logger);
            logger->startAsyncMode();
        }
        AttachExistingSharedMemory();
    });
    static std::once_flag session;
    std::call_once(session, [] {
        ZelLogger::instance()->enableLogging(ZelApplication::logSwitchOn());
        TelemetryDispatcher::instance().BeginSession();
        TelemetryDispatcher::instance().RecordSession();
    });
    ZelLogger::instance()->enableLogging(ZelApplication::logSwitchOn());
}

}  // namespace

bool TryHook() {
    if (tInstalling || Forgone()) return false;
    StartSession();
    // A flags block under the user's name that is not the user's own keeps the overlay off.
    if (SharedMemoryRefused()) return false;
    if (const ZelApplication* application = ZelApplication::instance();
        application != nullptr && application->renderer() != TelemetryRenderer::OpenGL)
        return false;
    return OGLInit(nullptr);
}

bool TryHookUnlessAPIMode() {
    if (gIsZelAPIInUse) return false;
    return TryHook();
}

void TryHookAtNextFrame() { gTryAtNextFrame.store(true, std::memory_order_relaxed); }

void Cleanup() {
    ZEL_INFO("Cleaning up ZIG...");
    SetupCompleted = false;
}

void RegisterGLInterposers(const GLInterposer* table, size_t count) {
    gInterposers = table;
    gInterposerCount = count;
}

const void* InterposerFor(const char* name) {
    if (name == nullptr) return nullptr;
    const GLInterposer* own = FindInterposer(name);
    return own != nullptr ? own->function : nullptr;
}

void XcbConnectionClosed(const void* connection) {
    if (connection != nullptr && !Forgone()) NativeDisplayClosed(connection);
}

bool Holds(const char* library) {
    for (size_t i = 0; i < std::size(kHeldLibraries); ++i) {
        if (std::strcmp(kHeldLibraries[i], library) == 0) return gHeld[i].load(std::memory_order_acquire);
    }
    return false;
}

void SetResolverForTests(Resolver resolver) { gResolver.store(resolver); }

void SetHookerForTests(Hooker hooker) { gHooker.store(hooker); }

void ResetForTests() {
    std::lock_guard lock(gInstallLock);
    SetupCompleted = false;
    gHookingInitialized = false;
    flushDrawableUsed = false;
    flushCountDown = kFlushChecks;
    gFrameEntryTried = false;
    gSystemsInstalled[0] = gSystemsInstalled[1] = gInstalledWhole = gGlOwnerAdded = false;
    gResolved.fill(nullptr);
    for (auto& road : gPatchNext) {
        for (auto& next : road) __atomic_store_n(&next, nullptr, __ATOMIC_RELEASE);
    }
}

void* ResolvedForTests(const char* name) {
    for (size_t i = 0; i < kGLCount; ++i) {
        if (std::strcmp(kGLNames[i], name) == 0) return gResolved[i];
    }
    for (size_t i = 0; i < std::size(kGlxNames); ++i) {
        if (std::strcmp(kGlxNames[i], name) == 0) return gResolved[kGLCount + i];
    }
    for (size_t i = 0; i < std::size(kEglNames); ++i) {
        if (std::strcmp(kEglNames[i], name) == 0) return gResolved[kGLCount + std::size(kGlxNames) + i];
    }
    return nullptr;
}

void GlxSwapBuffersEntry(GlxSwapBuffersFn next, Glx::Display* display, Glx::GLXDrawable drawable) {
    if (next == nullptr) return;
    if (InHook::nested()) return next(display, drawable);
    InHook inside;
    if (Forgone()) return next(display, drawable);
    FrameBegins(GlxDrawableWindow(drawable));
    if (TriedAtFirstFrame() || !SetupCompleted) return next(display, drawable);
    flushDrawableUsed = true;
    auto& t = Glx::gl();
    const GlContext ctx = Glx::currentContext();
    if (!ctx.egl && FrameOnCurrent(ctx, drawable != 0 && t.glXGetCurrentDrawable() == drawable)) {
        WatchDisplayOf(ctx);
        Ambrel::MutexLock lock(ContextLock());
        ReportPresentedDrawable(GlxDrawableWindow(drawable));
        AmbrelZel::FrameRequests::Presents(GlxDrawableWindow(drawable));
        ZelUpdate(ctx);
        DumpIfRequested(ctx);
    }
    next(display, drawable);
}

namespace {

// An EGL frame: the overlay drawn on the current context's surface before present() shows it.
template <class Present>
Glx::EGLBoolean EglFrame(Glx::EGLDisplay display, Glx::EGLSurface surface, Present present) {
    if (InHook::nested()) return present();
    InHook inside;
    if (Forgone()) return present();
    FrameBegins(WindowOf(display, surface));
    if (TriedAtFirstFrame() || !SetupCompleted) return present();
    flushDrawableUsed = true;
    auto& t = Glx::gl();
    const GlContext ctx = Glx::currentContext();
    if (ctx.egl && FrameOnCurrent(ctx, surface != EGL_NO_SURFACE && t.eglGetCurrentSurface(EGL_DRAW) == surface)) {
        Ambrel::MutexLock lock(ContextLock());
        // The view's geometry and focus come from the surface's window, as for GLX's drawable.
        if (const uintptr_t window = WindowOf(display, surface); window != 0) {
            ReportPresentedDrawable(window);
            AmbrelZel::FrameRequests::Presents(window);
        }
        ZelUpdate(ctx);
        DumpIfRequested(ctx);
    }
    return present();
}

}  // namespace

Glx::EGLBoolean EglSwapBuffersEntry(EglSwapBuffersFn next, Glx::EGLDisplay display, Glx::EGLSurface surface) {
    if (next == nullptr) return EGL_FALSE;
    return EglFrame(display, surface, [&] { return next(display, surface); });
}

Glx::EGLBoolean EglSwapBuffersWithDamageEntry(EglSwapBuffersWithDamageFn next, Glx::EGLDisplay display,
                                              Glx::EGLSurface surface, const Glx::EGLint* rects, Glx::EGLint count) {
    if (next == nullptr) return EGL_FALSE;
    return EglFrame(display, surface, [&] { return next(display, surface, rects, count); });
}

void GlFlushEntry(GlFlushFn next) {
    if (next == nullptr) return;
    if (InHook::nested()) return next();
    InHook inside;
    if (Forgone() || TriedAtFirstFrame() || !SetupCompleted || flushDrawableUsed) return next();
    if (flushCountDown > 0 && --flushCountDown == 0) {
        flushCountDown = kDoubleBuffered;
        if (Glx::doubleBuffered() == 0) {
            flushCountDown = kSingleBuffered;
            ZEL_INFO("Using Flush hook for single buffered game (brislo?)");
        }
    }
    if (flushCountDown != kSingleBuffered) return next();
    const GlContext ctx = Glx::currentContext();
    if (!ctx) return next();
    if (FrameOnCurrent(ctx, true)) {
        WatchDisplayOf(ctx);
        Ambrel::MutexLock lock(ContextLock());
        AmbrelZel::FrameRequests::FrameBegins(reinterpret_cast<uintptr_t>(GetMainZelWindow()));
        AmbrelZel::FrameRequests::Presents(reinterpret_cast<uintptr_t>(GetMainZelWindow()));
        ZelUpdate(ctx);
        // A single buffer holds the frame before and after the flush alike.
        DumpIfRequested(ctx);
    }
    next();
}

Glx::GLXContext GlxCreateContextEntry(GlxCreateContextFn next, Glx::Display* display, void* visual,
                                      Glx::GLXContext share, int direct) {
    if (next == nullptr) return nullptr;
    Glx::GLXContext created = next(display, visual, share, direct);
    if (!InHook::nested())
        ZEL_INFO("Calling glXCreateContext (%p) on thread 0x%08x...", static_cast<void*>(created), ThreadNumber());
    return created;
}

Glx::GLXContext GlxCreateContextAttribsEntry(GlxCreateContextAttribsFn next, Glx::Display* display,
                                             Glx::GLXFBConfig config, Glx::GLXContext share, int direct,
                                             const int* attributes) {
    if (next == nullptr) return nullptr;
    Glx::GLXContext created = next(display, config, share, direct, attributes);
    if (!InHook::nested())
        ZEL_INFO("Calling glXCreateContextAttribsARB (%p) on thread 0x%08x...", static_cast<void*>(created),
                 ThreadNumber());
    return created;
}

Glx::EGLContext EglCreateContextEntry(EglCreateContextFn next, Glx::EGLDisplay display, Glx::EGLConfig config,
                                      Glx::EGLContext share, const Glx::EGLint* attributes) {
    if (next == nullptr) return EGL_NO_CONTEXT;
    if (InHook::nested()) return next(display, config, share, attributes);
    InHook inside;
    Glx::EGLContext created = next(display, config, share, attributes);
    ZEL_INFO("Calling eglCreateContext (%p) on thread 0x%08x...", created, ThreadNumber());
    return created;
}

void GlxDestroyContextEntry(GlxDestroyContextFn next, Glx::Display* display, Glx::GLXContext context) {
    if (next == nullptr) return;
    if (InHook::nested()) return next(display, context);
    InHook inside;
    ZEL_INFO("Calling glXDestroyContext (%p) on thread 0x%08x...", static_cast<void*>(context), ThreadNumber());
    if (SetupCompleted && context != nullptr) ResetZelInGameCall(GlxRecord(display, context));
    next(display, context);
}

Glx::EGLBoolean EglDestroyContextEntry(EglDestroyContextFn next, Glx::EGLDisplay display, Glx::EGLContext context) {
    if (next == nullptr) return EGL_FALSE;
    if (InHook::nested()) return next(display, context);
    InHook inside;
    ZEL_INFO("Calling eglDestroyContext (%p) on thread 0x%08x...", context, ThreadNumber());
    if (SetupCompleted && context != EGL_NO_CONTEXT) ResetZelInGameCall(EglRecord(display, context));
    return next(display, context);
}

void GlxSwapIntervalEXTEntry(GlxSwapIntervalEXTFn next, Glx::Display* display, Glx::GLXDrawable drawable,
                             int interval) {
    if (next == nullptr) return;
    if (InHook::nested()) return next(display, drawable, interval);
    InHook inside;
    const GlContext ctx = Glx::currentContext();
    ZEL_INFO("Calling glXSwapIntervalEXT (%p, %d) on thread 0x%08x...", ctx.handle, interval, ThreadNumber());
    if (SetupCompleted && ctx) RequestResetZel(ctx);
    next(display, drawable, interval);
}

int GlxSwapIntervalMESAEntry(GlxSwapIntervalMESAFn next, unsigned int interval) {
    if (next == nullptr) return kGlxBadContext;
    if (InHook::nested()) return next(interval);
    InHook inside;
    const GlContext ctx = Glx::currentContext();
    ZEL_INFO("Calling glXSwapIntervalMESA (%p, %d) on thread 0x%08x...", ctx.handle, int(interval), ThreadNumber());
    if (SetupCompleted && ctx) RequestResetZel(ctx);
    return next(interval);
}

Glx::EGLBoolean EglSwapIntervalEntry(EglSwapIntervalFn next, Glx::EGLDisplay display, Glx::EGLint interval) {
    if (next == nullptr) return EGL_FALSE;
    if (InHook::nested()) return next(display, interval);
    InHook inside;
    const GlContext ctx = Glx::currentContext();
    ZEL_INFO("Calling eglSwapInterval (%p, %d) on thread 0x%08x...", ctx.handle, int(interval), ThreadNumber());
    if (SetupCompleted && ctx) RequestResetZel(ctx);
    return next(display, interval);
}

Glx::EGLSurface EglCreateWindowSurfaceEntry(EglCreateWindowSurfaceFn next, Glx::EGLDisplay display,
                                            Glx::EGLConfig config, uintptr_t window, const Glx::EGLint* attributes) {
    if (next == nullptr) return EGL_NO_SURFACE;
    const Glx::EGLSurface surface = next(display, config, window, attributes);
    if (surface != EGL_NO_SURFACE && window != 0) RememberSurface(display, surface, window);
    return surface;
}

Glx::EGLBoolean EglDestroySurfaceEntry(EglDestroySurfaceFn next, Glx::EGLDisplay display, Glx::EGLSurface surface) {
    if (next == nullptr) return EGL_FALSE;
    ForgetSurface(display, surface);
    return next(display, surface);
}

Glx::EGLDisplay EglGetDisplayEntry(EglGetDisplayFn next, void* native) {
    if (next == nullptr) return EGL_NO_DISPLAY;
    const Glx::EGLDisplay display = next(native);
    if (display != EGL_NO_DISPLAY) RememberPlatform(display, GuessedPlatform(native), native);
    return display;
}

Glx::EGLDisplay EglGetPlatformDisplayEntry(EglGetPlatformDisplayFn next, EglEnum platform, void* native,
                                           const EglAttrib* attributes) {
    if (next == nullptr) return EGL_NO_DISPLAY;
    const Glx::EGLDisplay display = next(platform, native, attributes);
    RememberPlatform(display, platform, native);
    return display;
}

Glx::EGLDisplay EglGetPlatformDisplayEXTEntry(EglGetPlatformDisplayEXTFn next, EglEnum platform, void* native,
                                              const Glx::EGLint* attributes) {
    if (next == nullptr) return EGL_NO_DISPLAY;
    const Glx::EGLDisplay display = next(platform, native, attributes);
    RememberPlatform(display, platform, native);
    return display;
}

Glx::EGLSurface EglCreatePlatformWindowSurfaceEntry(EglCreatePlatformWindowSurfaceFn next, Glx::EGLDisplay display,
                                                    Glx::EGLConfig config, void* window, const EglAttrib* attributes) {
    if (next == nullptr) return EGL_NO_SURFACE;
    const Glx::EGLSurface surface = next(display, config, window, attributes);
    RememberPlatformSurface(display, surface, window);
    return surface;
}

Glx::EGLSurface EglCreatePlatformWindowSurfaceEXTEntry(EglCreatePlatformWindowSurfaceEXTFn next,
                                                       Glx::EGLDisplay display, Glx::EGLConfig config, void* window,
                                                       const Glx::EGLint* attributes) {
    if (next == nullptr) return EGL_NO_SURFACE;
    const Glx::EGLSurface surface = next(display, config, window, attributes);
    RememberPlatformSurface(display, surface, window);
    return surface;
}

uintptr_t EglSurfaceWindow(Glx::EGLDisplay display, Glx::EGLSurface surface) { return WindowOf(display, surface); }

unsigned long GlxCreateWindowEntry(GlxCreateWindowFn next, Glx::Display* display, Glx::GLXFBConfig config,
                                   unsigned long window, const int* attributes) {
    if (next == nullptr) return 0;
    const unsigned long drawable = next(display, config, window, attributes);
    if (drawable != 0 && window != 0) {
        AmbrelZel::WatchGameDisplay(display);
        RememberSurface(nullptr, drawable, window, display);
    }
    return drawable;
}

void GlxDestroyWindowEntry(GlxDestroyWindowFn next, Glx::Display* display, unsigned long drawable) {
    if (next == nullptr) return;
    ForgetSurface(nullptr, drawable);
    next(display, drawable);
}

uintptr_t GlxDrawableWindow(uintptr_t drawable) {
    const uintptr_t window = drawable != 0 ? WindowOf(nullptr, drawable) : 0;
    return window != 0 ? window : drawable;
}

}  // namespace OGLHook

bool OGLInit(void*) {
    using namespace OGLHook;
    std::lock_guard lock(gInstallLock);
    tInstalling = true;
    struct Done {
        ~Done() { tInstalling = false; }
    } done;
    // 1. Installed already: only a window system loaded since is added, after a whole installation.
    if (SetupCompleted) return gInstalledWhole && AddLoadedSystems();
    // 2.
    if (AmbrelZel::IsSteamRunning()) {
        ZEL_INFO("Detected Steam overlay running");
        Telemetry(TelemetryContext::ThirdParty, "Detected Steam overlay");
        return false;
    }
    // 3.
    const bool glx = Glx::glxLoaded();
    const bool egl = Glx::eglLoaded();
    if (!ResolveAll(glx, egl)) return false;
    HoldLoadedLibraries();
    // The table the overlay draws through, from the libraries loaded now; resolved once, an
    // entry filled before kept as it is.
    Glx::resolveMissing();
    HoldTableLibraries();
    // 4., 5.
    InitializeCocoa();
    if (GetZelFrameContext() == nullptr) SetZelFrameContext(new ZelFrameContext());
    // 6., 7. The window system stands for Cocoa: its view tracking, input and cursor hooks.
    if (!SetupRenderHooks(SetRenderViewPropertiesCallback, MainMenuActivationCallback)) {
        Telemetry(TelemetryContext::Generic, "Failed to setup render hooks");
        return FailAfterResolution();
    }
    // libZel's own Xlib functions take the input whatever the engine could patch in libX11 (on
    // Debian 12 it refuses several of its functions): the GL hooks are installed all the same.
    // What it could not patch it has said itself.
    SetupInputHooks();
    if (!SetupCursorHooks()) {
        Telemetry(TelemetryContext::Generic, "Failed to setup cursor hooks");
        return FailAfterResolution();
    }
    // 8.
    if (!InstallHooks(glx, egl)) return FailAfterResolution();
    gSystemsInstalled[0] = glx;
    gSystemsInstalled[1] = egl;
    gGlOwnerAdded = AmbrelZel::LoadedSymbol("libGL.so.1", "glFlush") != nullptr;
    gInstalledWhole = true;
    // 9.
    Activate();
    return true;
}
