#include "GlFunctions.h"

#include <EGL/egl.h>
#include <GL/glx.h>

#include <dlfcn.h>

#include <mutex>

namespace Vel::Platform::Glx {

namespace {

using GetProc = void* (*)(const char*);

// A window-system library's own lookup: from the library when the process has loaded it,
// never loading it ourselves, else whatever the default scope holds.
GetProc LoadedLookup(const char* library, const char* symbol) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    void* found = handle != nullptr ? ::dlsym(handle, symbol) : nullptr;
    if (handle != nullptr) ::dlclose(handle);
    if (found == nullptr) found = ::dlsym(RTLD_DEFAULT, symbol);
    return reinterpret_cast<GetProc>(found);
}

bool Loaded(const char* library) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

GlTable gTable;
std::once_flag gResolved;

}  // namespace

bool glxLoaded() { return Loaded("libGLX.so.0"); }

bool eglLoaded() { return Loaded("libEGL.so.1"); }

void* lookup(const char* name) {
    const GetProc glx = LoadedLookup("libGLX.so.0", "glXGetProcAddressARB");
    const GetProc egl = LoadedLookup("libEGL.so.1", "eglGetProcAddress");
    const bool isEgl = name[0] == 'e';
    const bool isGlx = name[0] != '\0' && name[1] != '\0' && name[2] == 'X';
    void* found = nullptr;
    if (!isEgl && glx != nullptr) found = glx(name);
    if (found == nullptr && !isGlx && egl != nullptr) found = egl(name);
    if (found == nullptr) found = ::dlsym(RTLD_DEFAULT, name);
    return found;
}

std::atomic<uint64_t>& callCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

void resolve() {
#define VEL_GL_RESOLVE(name, type) gTable.name.fn = reinterpret_cast<type>(lookup(#name));
    VEL_GL_ENTRIES(VEL_GL_RESOLVE)
#undef VEL_GL_RESOLVE
}

void resolveMissing() {
    // The first use's resolution first, so that it never overwrites what is filled here.
    std::call_once(gResolved, [] { resolve(); });
#define VEL_GL_RESOLVE_MISSING(name, type)                                                      \
    if (!gTable.name) {                                                                         \
        decltype(gTable.name)::Function expected = nullptr;                                     \
        gTable.name.fn.compare_exchange_strong(expected, reinterpret_cast<type>(lookup(#name)), \
                                               std::memory_order_relaxed);                      \
    }
    VEL_GL_ENTRIES(VEL_GL_RESOLVE_MISSING)
#undef VEL_GL_RESOLVE_MISSING
}

void forEachResolved(void (*visit)(const void* function)) {
#define VEL_GL_VISIT(name, type)                                                                   \
    if (const auto function = gTable.name.fn.load(std::memory_order_relaxed); function != nullptr) \
        visit(reinterpret_cast<const void*>(function));
    VEL_GL_ENTRIES(VEL_GL_VISIT)
#undef VEL_GL_VISIT
}

void clear() { gTable = GlTable(); }

GlTable& gl() {
    std::call_once(gResolved, [] { resolve(); });
    return gTable;
}

bool hasCurrentContext() {
    GlTable& t = gl();
    return (t.glXGetCurrentContext && t.glXGetCurrentContext() != nullptr) ||
           (t.eglGetCurrentContext && t.eglGetCurrentContext() != EGL_NO_CONTEXT);
}

GlContext currentContext() {
    GlTable& t = gl();
    if (t.glXGetCurrentContext) {
        if (GLXContext context = t.glXGetCurrentContext(); context != nullptr)
            return {context, t.glXGetCurrentDisplay(), false};
    }
    if (t.eglGetCurrentContext) {
        if (EGLContext context = t.eglGetCurrentContext(); context != EGL_NO_CONTEXT)
            return {context, t.eglGetCurrentDisplay(), true};
    }
    return {};
}

bool isCurrent(const GlContext& context) { return context && currentContext() == context; }

bool hasDrawable() {
    GlTable& t = gl();
    return (t.glXGetCurrentDrawable && t.glXGetCurrentDrawable() != 0) ||
           (t.eglGetCurrentSurface && t.eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE);
}

bool backingSize(int& width, int& height) {
    GlTable& t = gl();
    if (t.glXGetCurrentDrawable && t.glXGetCurrentDrawable() != 0) {
        unsigned int w = 0, h = 0;
        Display* display = t.glXGetCurrentDisplay();
        if (display == nullptr) return false;
        t.glXQueryDrawable(display, t.glXGetCurrentDrawable(), GLX_WIDTH, &w);
        t.glXQueryDrawable(display, t.glXGetCurrentDrawable(), GLX_HEIGHT, &h);
        width = int(w);
        height = int(h);
        return true;
    }
    if (t.eglGetCurrentSurface && t.eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE) {
        EGLint w = 0, h = 0;
        const EGLDisplay display = t.eglGetCurrentDisplay();
        const EGLSurface surface = t.eglGetCurrentSurface(EGL_DRAW);
        if (!t.eglQuerySurface(display, surface, EGL_WIDTH, &w) || !t.eglQuerySurface(display, surface, EGL_HEIGHT, &h))
            return false;
        width = w;
        height = h;
        return true;
    }
    return false;
}

int colorSize() {
    GlTable& t = gl();
    if (t.glXGetCurrentContext && t.glXGetCurrentContext() != nullptr && t.glXGetCurrentDrawable() != 0) {
        Display* display = t.glXGetCurrentDisplay();
        int id = 0, screen = 0;
        if (display == nullptr ||
            t.glXQueryContext(display, t.glXGetCurrentContext(), GLX_FBCONFIG_ID, &id) != Success ||
            t.glXQueryContext(display, t.glXGetCurrentContext(), GLX_SCREEN, &screen) != Success)
            return 0;
        const int wanted[] = {GLX_FBCONFIG_ID, id, None};
        int count = 0;
        GLXFBConfig* configs = t.glXChooseFBConfig(display, screen, wanted, &count);
        int size = 0;
        if (configs != nullptr && count > 0) t.glXGetFBConfigAttrib(display, configs[0], GLX_BUFFER_SIZE, &size);
        if (configs != nullptr) t.glXFree(configs);
        return size;
    }
    if (t.eglGetCurrentSurface && t.eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE) {
        const EGLDisplay display = t.eglGetCurrentDisplay();
        EGLint id = 0;
        if (!t.eglQuerySurface(display, t.eglGetCurrentSurface(EGL_DRAW), EGL_CONFIG_ID, &id)) return 0;
        const EGLint wanted[] = {EGL_CONFIG_ID, id, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0, size = 0;
        if (!t.eglChooseConfig(display, wanted, &config, 1, &count) || count < 1) return 0;
        t.eglGetConfigAttrib(display, config, EGL_BUFFER_SIZE, &size);
        return size;
    }
    return 0;
}

int doubleBuffered() {
    GlTable& t = gl();
    if (t.glXGetCurrentContext && t.glXGetCurrentContext() != nullptr) {
        if (t.glXGetCurrentDrawable() == 0) return -1;
        // The framebuffer's own answer: a visual's context may carry another FBConfig of the same
        // visual (Mesa on Xvfb gives double-buffered windows a single-buffered one).
        GLboolean doubled = GL_FALSE;
        t.glGetBooleanv(GL_DOUBLEBUFFER, &doubled);
        return doubled != GL_FALSE ? 1 : 0;
    }
    if (t.eglGetCurrentSurface && t.eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE) {
        EGLint buffer = 0;
        if (!t.eglQuerySurface(t.eglGetCurrentDisplay(), t.eglGetCurrentSurface(EGL_DRAW), EGL_RENDER_BUFFER, &buffer))
            return -1;
        return buffer == EGL_SINGLE_BUFFER ? 0 : 1;
    }
    return -1;
}

bool isCoreProfile(double version) {
    if (version < 3.2) return false;
    GLint mask = 0;
    gl().glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    return (mask & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
}

}  // namespace Vel::Platform::Glx
