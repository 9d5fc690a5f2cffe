// libZel's own GLX, EGL and GL functions: a preloaded libZel receives the game's frames
// (glXSwapBuffers, eglSwapBuffers, glFlush) and its context calls before the system libraries do,
// and runs the hook mode's entries on them. The lookups (glXGetProcAddress[ARB],
// eglGetProcAddress) answer these functions for their names, so games that fetch them get them too.
//
// dlopen is ours as well: after the game opens a GL, GLX or EGL library, or a library that brought
// one in as its dependency, the hook mode is tried.
// glibc searches a bare library name by the calling object's RPATH and RUNPATH, which a wrapper
// would make libZel's: the caller's own paths are searched here first, in glibc's order; and
// glibc expands $ORIGIN in a path against the caller's folder, which is expanded here first.
//
// Each function calls the system function through its slot: the next definition after libZel's,
// or, when there is none in the default scope (a game that loaded the library RTLD_LOCAL), the
// loaded library's own, looked up at the call.

#include <common/LoadedSymbol.h>
#include <opengl/OGLInit.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace Glx = Vel::Platform::Glx;
using namespace OGLHook;

enum Slot {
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
    kGlxGetProcAddress,
    kGlxGetProcAddressARB,
    kEglGetProcAddress,
    kSlotCount
};

constexpr const char* kNames[kSlotCount] = {
        "glXSwapBuffers",
        "eglSwapBuffers",
        "glFlush",
        "glXCreateContext",
        "glXCreateContextAttribsARB",
        "eglCreateContext",
        "glXDestroyContext",
        "eglDestroyContext",
        "glXSwapIntervalEXT",
        "glXSwapIntervalMESA",
        "eglSwapInterval",
        "eglCreateWindowSurface",
        "eglDestroySurface",
        "eglGetDisplay",
        "eglGetPlatformDisplay",
        "eglGetPlatformDisplayEXT",
        "eglCreatePlatformWindowSurface",
        "eglCreatePlatformWindowSurfaceEXT",
        "glXCreateWindow",
        "glXDestroyWindow",
        "eglSwapBuffersWithDamageKHR",
        "eglSwapBuffersWithDamageEXT",
        "glXGetProcAddress",
        "glXGetProcAddressARB",
        "eglGetProcAddress",
};

std::atomic<void*> sSlots[kSlotCount];

// The libraries that define a name of the family, as a game may have loaded them.
constexpr const char* kGlxLibraries[] = {"libGLX.so.0", "libGL.so.1"};
constexpr const char* kEglLibraries[] = {"libEGL.so.1"};
constexpr const char* kGlLibraries[] = {"libGL.so.1", "libOpenGL.so.0", "libGLESv2.so.2"};

using GetProc = void* (*)(const char*);

// The system function of the name: never libZel's own, never a library opened here.
void* Real(const char* name) {
    if (void* next = ::dlsym(RTLD_NEXT, name); next != nullptr) return next;
    const bool egl = std::strncmp(name, "egl", 3) == 0;
    const bool glx = std::strncmp(name, "glX", 3) == 0;
    auto search = [&](const auto& libraries) -> void* {
        for (const char* library : libraries) {
            if (void* symbol = AmbrelZel::LoadedSymbol(library, name); symbol != nullptr) return symbol;
        }
        return nullptr;
    };
    void* found = egl ? search(kEglLibraries) : glx ? search(kGlxLibraries) : search(kGlLibraries);
    if (found != nullptr) return found;
    // Extensions that only the window system's lookup knows.
    if (!egl) {
        if (auto lookup = reinterpret_cast<GetProc>(AmbrelZel::LoadedSymbol("libGLX.so.0", "glXGetProcAddressARB"));
            lookup != nullptr)
            found = lookup(name);
    }
    if (found == nullptr && !glx) {
        if (auto lookup = reinterpret_cast<GetProc>(AmbrelZel::LoadedSymbol("libEGL.so.1", "eglGetProcAddress"));
            lookup != nullptr)
            found = lookup(name);
    }
    return found;
}

template <typename Fn>
Fn next(Slot slot) {
    void* function = sSlots[slot].load(std::memory_order_acquire);
    if (function == nullptr) {
        function = Real(kNames[slot]);
        // Not found yet: looked up again at the next call, once the library is there.
        if (function == nullptr) return nullptr;
        void* expected = nullptr;
        if (!sSlots[slot].compare_exchange_strong(expected, function)) function = expected;
    }
    return reinterpret_cast<Fn>(function);
}

// The lookups answer libZel's function for a hooked name of their family, when the system's
// lookup knows the name at all.
void* Answer(const char* name, void* real, bool glxLookup) {
    if (real == nullptr || name == nullptr) return real;
    if (glxLookup ? std::strncmp(name, "egl", 3) == 0 : std::strncmp(name, "glX", 3) == 0) return real;
    const void* own = InterposerFor(name);
    return own != nullptr ? const_cast<void*>(own) : real;
}

// The object a return address lies in.
bool OwnImage(const void* address) {
    Dl_info own{}, found{};
    if (::dladdr(reinterpret_cast<const void*>(&OwnImage), &own) == 0) return false;
    if (::dladdr(address, &found) == 0) return false;
    return own.dli_fbase == found.dli_fbase;
}

std::string_view BaseName(const char* file) {
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// A GL, GLX or EGL library a game opens. The vendor libraries (libGLX_mesa.so.0,
// libEGL_mesa.so.0) are not: the dispatch libraries open them under their own locks, which the
// installation's lookups would wait for.
// A vendor's library or a driver, which only the GL libraries open, with their own lock held
// (libGLX's glXChooseFBConfig opening libGLX_mesa.so.0, which opens swrast_dri.so): the set-up,
// which calls into them, waits for the game's next GL call.
bool IsVendorLibrary(const char* file) {
    const std::string_view base = BaseName(file);
    auto starts = [&](std::string_view prefix) { return base.substr(0, prefix.size()) == prefix; };
    const std::string_view dri = "_dri.so";
    return starts("libGLX_") || starts("libEGL_") ||
           (base.size() > dri.size() && base.substr(base.size() - dri.size()) == dri);
}

bool IsGLLibrary(const char* file) {
    const std::string_view base = BaseName(file);
    auto starts = [&](std::string_view prefix) { return base.substr(0, prefix.size()) == prefix; };
    if (IsVendorLibrary(file)) return false;
    return starts("libGL.so") || (starts("libGLX") && base.find(".so") != std::string_view::npos) ||
           starts("libEGL.so") || starts("libOpenGL.so");
}

// The caller is one of the GL libraries themselves (a dispatch library opening its vendor's).
bool FromGLLibrary(const void* caller) {
    Dl_info info{};
    if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
    const std::string_view base = BaseName(info.dli_fname);
    return base.substr(0, 5) == "libGL" || base.substr(0, 6) == "libEGL" || base.substr(0, 9) == "libOpenGL";
}

using DlopenFn = void* (*)(const char*, int);

DlopenFn RealDlopen() {
    static const auto real = reinterpret_cast<DlopenFn>(::dlsym(RTLD_NEXT, "dlopen"));
    return real;
}

// The ELF class and machine of the image mapped at base.
bool ImageKind(const void* base, unsigned char& elfClass, uint16_t& machine) {
    if (base == nullptr) return false;
    const auto* header = static_cast<const unsigned char*>(base);
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
    elfClass = header[EI_CLASS];
    std::memcpy(&machine, header + offsetof(ElfW(Ehdr), e_machine), sizeof machine);
    return true;
}

// A regular file holding an ELF object of the caller's class and machine (glibc skips others).
bool Loadable(const std::string& path, unsigned char elfClass, uint16_t machine) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    ElfW(Ehdr) header{};
    const bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                    ::read(fd, &header, sizeof header) == ssize_t(sizeof header) &&
                    std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == elfClass &&
                    header.e_machine == machine;
    ::close(fd);
    return ok;
}

std::string Directory(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of the caller's file, as $ORIGIN stands for it.
std::string Origin(const link_map* map) {
    if (map->l_name != nullptr && map->l_name[0] == '/') return Directory(map->l_name);
    char path[PATH_MAX];
    if (map->l_name != nullptr && map->l_name[0] != '\0') {
        if (::realpath(map->l_name, path) != nullptr) return Directory(path);
        return "";
    }
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    return Directory(path);
}

// The folders of a search path, $ORIGIN expanded; a folder with another token is left to glibc.
void AppendFolders(std::vector<std::string>& out, std::string_view list, const std::string& origin) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos) end = list.size();
        std::string folder(list.substr(start, end - start));
        start = end + 1;
        for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
            for (size_t at = folder.find(token); at != std::string::npos; at = folder.find(token, at)) {
                if (origin.empty()) {
                    folder.clear();
                    break;
                }
                folder.replace(at, token.size(), origin);
                at += origin.size();
            }
        }
        if (!folder.empty() && folder.find('$') == std::string::npos) out.push_back(folder);
        if (end == list.size()) break;
    }
}

// For a bare name: the file the caller's own RPATH or RUNPATH finds, where glibc, asked by the
// caller itself, would take it before its default places; empty to let glibc search.
std::string CallerPath(const void* caller, const char* file) {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(caller, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr ||
        map->l_ld == nullptr)
        return "";
    uintptr_t strtab = 0;
    const char* rpath = nullptr;
    const char* runpath = nullptr;
    ElfW(Xword) rpathOffset = 0, runpathOffset = 0;
    bool hasRpath = false, hasRunpath = false;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB) strtab = entry->d_un.d_ptr;
        if (entry->d_tag == DT_RPATH) {
            hasRpath = true;
            rpathOffset = entry->d_un.d_val;
        }
        if (entry->d_tag == DT_RUNPATH) {
            hasRunpath = true;
            runpathOffset = entry->d_un.d_val;
        }
    }
    if (strtab == 0 || (!hasRpath && !hasRunpath)) return "";
    // The loader relocates the dynamic section's addresses in place; an unrelocated one is made so.
    if (strtab < map->l_addr) strtab += map->l_addr;
    if (hasRpath) rpath = reinterpret_cast<const char*>(strtab + rpathOffset);
    if (hasRunpath) runpath = reinterpret_cast<const char*>(strtab + runpathOffset);

    // Already loaded under that name: glibc gives that object whoever asks.
    if (void* loaded = RealDlopen()(file, RTLD_LAZY | RTLD_NOLOAD); loaded != nullptr) {
        ::dlclose(loaded);
        return "";
    }
    const std::string origin = Origin(map);
    std::vector<std::string> folders;
    if (hasRunpath) {
        // RUNPATH comes after LD_LIBRARY_PATH (which a secure process ignores); RPATH is unused.
        if (const char* library = ::getenv("LD_LIBRARY_PATH"); library != nullptr && ::getauxval(AT_SECURE) == 0)
            AppendFolders(folders, library, origin);
        AppendFolders(folders, runpath, origin);
    } else {
        AppendFolders(folders, rpath, origin);
    }
    unsigned char elfClass = 0;
    uint16_t machine = 0;
    if (!ImageKind(info.dli_fbase, elfClass, machine)) return "";
    for (const std::string& folder : folders) {
        std::string candidate = folder + "/" + file;
        if (Loadable(candidate, elfClass, machine)) return candidate;
    }
    return "";
}

thread_local int tInDlopen = 0;

// A library the game opened may have brought a window-system library as its dependency (a
// toolkit linked with libEGL): one the installation does not hold yet is looked for, never loaded,
// and the hook mode is tried once for each one found so.
std::atomic<unsigned> sBroughtSeen{0};

bool BroughtWindowSystem(DlopenFn real) {
    constexpr const char* kLibraries[] = {"libGL.so.1", "libGLX.so.0", "libEGL.so.1"};
    unsigned found = 0;
    for (unsigned i = 0; i < std::size(kLibraries); ++i) {
        if (Holds(kLibraries[i])) continue;
        if (void* handle = real(kLibraries[i], RTLD_LAZY | RTLD_NOLOAD); handle != nullptr) {
            ::dlclose(handle);
            found |= 1u << i;
        }
    }
    return (sBroughtSeen.fetch_or(found) & found) != found;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void glXSwapBuffers(Glx::Display* display, Glx::GLXDrawable drawable) {
    GlxSwapBuffersEntry(next<GlxSwapBuffersFn>(kGlxSwapBuffers), display, drawable);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglSwapBuffers(Glx::EGLDisplay display,
                                                                      Glx::EGLSurface surface) {
    return EglSwapBuffersEntry(next<EglSwapBuffersFn>(kEglSwapBuffers), display, surface);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglSwapBuffersWithDamageKHR(Glx::EGLDisplay display,
                                                                                   Glx::EGLSurface surface,
                                                                                   const Glx::EGLint* rects,
                                                                                   Glx::EGLint count) {
    return EglSwapBuffersWithDamageEntry(next<EglSwapBuffersWithDamageFn>(kEglSwapBuffersWithDamageKHR), display,
                                         surface, rects, count);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglSwapBuffersWithDamageEXT(Glx::EGLDisplay display,
                                                                                   Glx::EGLSurface surface,
                                                                                   const Glx::EGLint* rects,
                                                                                   Glx::EGLint count) {
    return EglSwapBuffersWithDamageEntry(next<EglSwapBuffersWithDamageFn>(kEglSwapBuffersWithDamageEXT), display,
                                         surface, rects, count);
}

__attribute__((visibility("default"))) void glFlush() { GlFlushEntry(next<GlFlushFn>(kGlFlush)); }

__attribute__((visibility("default"))) unsigned long glXCreateWindow(Glx::Display* display, Glx::GLXFBConfig config,
                                                                     unsigned long window, const int* attributes) {
    return GlxCreateWindowEntry(next<GlxCreateWindowFn>(kGlxCreateWindow), display, config, window, attributes);
}

__attribute__((visibility("default"))) void glXDestroyWindow(Glx::Display* display, unsigned long drawable) {
    GlxDestroyWindowEntry(next<GlxDestroyWindowFn>(kGlxDestroyWindow), display, drawable);
}

__attribute__((visibility("default"))) Glx::GLXContext glXCreateContext(Glx::Display* display, void* visual,
                                                                        Glx::GLXContext share, int direct) {
    return GlxCreateContextEntry(next<GlxCreateContextFn>(kGlxCreateContext), display, visual, share, direct);
}

__attribute__((visibility("default"))) Glx::GLXContext glXCreateContextAttribsARB(Glx::Display* display,
                                                                                  Glx::GLXFBConfig config,
                                                                                  Glx::GLXContext share, int direct,
                                                                                  const int* attributes) {
    return GlxCreateContextAttribsEntry(next<GlxCreateContextAttribsFn>(kGlxCreateContextAttribsARB), display, config,
                                        share, direct, attributes);
}

__attribute__((visibility("default"))) Glx::EGLContext eglCreateContext(Glx::EGLDisplay display, Glx::EGLConfig config,
                                                                        Glx::EGLContext share,
                                                                        const Glx::EGLint* attributes) {
    return EglCreateContextEntry(next<EglCreateContextFn>(kEglCreateContext), display, config, share, attributes);
}

__attribute__((visibility("default"))) void glXDestroyContext(Glx::Display* display, Glx::GLXContext context) {
    GlxDestroyContextEntry(next<GlxDestroyContextFn>(kGlxDestroyContext), display, context);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglDestroyContext(Glx::EGLDisplay display,
                                                                         Glx::EGLContext context) {
    return EglDestroyContextEntry(next<EglDestroyContextFn>(kEglDestroyContext), display, context);
}

__attribute__((visibility("default"))) void glXSwapIntervalEXT(Glx::Display* display, Glx::GLXDrawable drawable,
                                                               int interval) {
    GlxSwapIntervalEXTEntry(next<GlxSwapIntervalEXTFn>(kGlxSwapIntervalEXT), display, drawable, interval);
}

__attribute__((visibility("default"))) int glXSwapIntervalMESA(unsigned int interval) {
    return GlxSwapIntervalMESAEntry(next<GlxSwapIntervalMESAFn>(kGlxSwapIntervalMESA), interval);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglSwapInterval(Glx::EGLDisplay display, Glx::EGLint interval) {
    return EglSwapIntervalEntry(next<EglSwapIntervalFn>(kEglSwapInterval), display, interval);
}

__attribute__((visibility("default"))) Glx::EGLSurface eglCreateWindowSurface(Glx::EGLDisplay display,
                                                                              Glx::EGLConfig config, uintptr_t window,
                                                                              const Glx::EGLint* attributes) {
    return EglCreateWindowSurfaceEntry(next<EglCreateWindowSurfaceFn>(kEglCreateWindowSurface), display, config, window,
                                       attributes);
}

__attribute__((visibility("default"))) Glx::EGLBoolean eglDestroySurface(Glx::EGLDisplay display,
                                                                         Glx::EGLSurface surface) {
    return EglDestroySurfaceEntry(next<EglDestroySurfaceFn>(kEglDestroySurface), display, surface);
}

__attribute__((visibility("default"))) Glx::EGLDisplay eglGetDisplay(void* native) {
    return EglGetDisplayEntry(next<EglGetDisplayFn>(kEglGetDisplay), native);
}

__attribute__((visibility("default"))) Glx::EGLDisplay eglGetPlatformDisplay(EglEnum platform, void* native,
                                                                             const EglAttrib* attributes) {
    return EglGetPlatformDisplayEntry(next<EglGetPlatformDisplayFn>(kEglGetPlatformDisplay), platform, native,
                                      attributes);
}

__attribute__((visibility("default"))) Glx::EGLDisplay eglGetPlatformDisplayEXT(EglEnum platform, void* native,
                                                                                const Glx::EGLint* attributes) {
    return EglGetPlatformDisplayEXTEntry(next<EglGetPlatformDisplayEXTFn>(kEglGetPlatformDisplayEXT), platform, native,
                                         attributes);
}

__attribute__((visibility("default"))) Glx::EGLSurface eglCreatePlatformWindowSurface(Glx::EGLDisplay display,
                                                                                      Glx::EGLConfig config,
                                                                                      void* window,
                                                                                      const EglAttrib* attributes) {
    return EglCreatePlatformWindowSurfaceEntry(next<EglCreatePlatformWindowSurfaceFn>(kEglCreatePlatformWindowSurface),
                                               display, config, window, attributes);
}

__attribute__((visibility("default"))) Glx::EGLSurface eglCreatePlatformWindowSurfaceEXT(
        Glx::EGLDisplay display, Glx::EGLConfig config, void* window, const Glx::EGLint* attributes) {
    return EglCreatePlatformWindowSurfaceEXTEntry(
            next<EglCreatePlatformWindowSurfaceEXTFn>(kEglCreatePlatformWindowSurfaceEXT), display, config, window,
            attributes);
}

__attribute__((visibility("default"))) void* glXGetProcAddress(const unsigned char* name) {
    const auto real = next<void* (*)(const unsigned char*)>(kGlxGetProcAddress);
    const char* text = reinterpret_cast<const char*>(name);
    return Answer(text, real != nullptr ? real(name) : nullptr, true);
}

__attribute__((visibility("default"))) void* glXGetProcAddressARB(const unsigned char* name) {
    const auto real = next<void* (*)(const unsigned char*)>(kGlxGetProcAddressARB);
    const char* text = reinterpret_cast<const char*>(name);
    return Answer(text, real != nullptr ? real(name) : nullptr, true);
}

__attribute__((visibility("default"))) void* eglGetProcAddress(const char* name) {
    const auto real = next<void* (*)(const char*)>(kEglGetProcAddress);
    return Answer(name, real != nullptr ? real(name) : nullptr, false);
}

// A path with $ORIGIN (or ${ORIGIN}) expanded against the caller's folder, as glibc would for the
// caller itself (here it would take libZel's); empty to leave the name to glibc, which expands
// $LIB and $PLATFORM the same for every caller. A secure process keeps glibc's own rules.
std::string CallerOrigin(const void* caller, const char* file) {
    if (std::strstr(file, "ORIGIN") == nullptr || ::getauxval(AT_SECURE) != 0) return "";
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(caller, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) return "";
    const std::string origin = Origin(map);
    if (origin.empty()) return "";
    std::string path;
    bool expanded = false;
    for (const char* at = file; *at != '\0';) {
        size_t length = 0;
        if (std::strncmp(at, "${ORIGIN}", 9) == 0) {
            length = 9;
        } else if (std::strncmp(at, "$ORIGIN", 7) == 0 && !std::isalnum(static_cast<unsigned char>(at[7])) &&
                   at[7] != '_') {
            length = 7;
        }
        if (length == 0) {
            path += *at++;
            continue;
        }
        path += origin;
        at += length;
        expanded = true;
    }
    return expanded ? path : "";
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    const DlopenFn real = RealDlopen();
    if (real == nullptr) return nullptr;
    const void* caller = __builtin_return_address(0);
    // libZel's own opening (the installation's among them) goes straight on.
    if (tInDlopen > 0 || OwnImage(caller)) return real(file, mode);
    ++tInDlopen;
    std::string path;
    if (file != nullptr && std::strchr(file, '/') == nullptr) {
        path = CallerPath(caller, file);
    } else if (file != nullptr && std::strchr(file, '$') != nullptr) {
        path = CallerOrigin(caller, file);
    }
    void* handle = real(path.empty() ? file : path.c_str(), mode);
    --tInDlopen;
    // A sanitizer's dlopen between the caller and libZel hides a dispatch library as the caller.
    if (handle != nullptr && file != nullptr && !FromGLLibrary(caller) && !IsVendorLibrary(file)) {
        if (IsGLLibrary(file)) {
            TryHookUnlessAPIMode();
        } else if (BroughtWindowSystem(real)) {
            TryHookAtNextFrame();
        }
    }
    return handle;
}

}  // extern "C"

namespace {

const GLInterposer kInterposers[] = {
        {"glXSwapBuffers", reinterpret_cast<const void*>(&glXSwapBuffers), &sSlots[kGlxSwapBuffers]},
        {"eglSwapBuffers", reinterpret_cast<const void*>(&eglSwapBuffers), &sSlots[kEglSwapBuffers]},
        {"glFlush", reinterpret_cast<const void*>(&glFlush), &sSlots[kGlFlush]},
        {"glXCreateContext", reinterpret_cast<const void*>(&glXCreateContext), &sSlots[kGlxCreateContext]},
        {"glXCreateContextAttribsARB", reinterpret_cast<const void*>(&glXCreateContextAttribsARB),
         &sSlots[kGlxCreateContextAttribsARB]},
        {"eglCreateContext", reinterpret_cast<const void*>(&eglCreateContext), &sSlots[kEglCreateContext]},
        {"glXDestroyContext", reinterpret_cast<const void*>(&glXDestroyContext), &sSlots[kGlxDestroyContext]},
        {"eglDestroyContext", reinterpret_cast<const void*>(&eglDestroyContext), &sSlots[kEglDestroyContext]},
        {"glXSwapIntervalEXT", reinterpret_cast<const void*>(&glXSwapIntervalEXT), &sSlots[kGlxSwapIntervalEXT]},
        {"glXSwapIntervalMESA", reinterpret_cast<const void*>(&glXSwapIntervalMESA), &sSlots[kGlxSwapIntervalMESA]},
        {"eglSwapInterval", reinterpret_cast<const void*>(&eglSwapInterval), &sSlots[kEglSwapInterval]},
        {"eglCreateWindowSurface", reinterpret_cast<const void*>(&eglCreateWindowSurface),
         &sSlots[kEglCreateWindowSurface]},
        {"eglDestroySurface", reinterpret_cast<const void*>(&eglDestroySurface), &sSlots[kEglDestroySurface]},
        {"eglGetDisplay", reinterpret_cast<const void*>(&eglGetDisplay), &sSlots[kEglGetDisplay]},
        {"eglGetPlatformDisplay", reinterpret_cast<const void*>(&eglGetPlatformDisplay),
         &sSlots[kEglGetPlatformDisplay]},
        {"eglGetPlatformDisplayEXT", reinterpret_cast<const void*>(&eglGetPlatformDisplayEXT),
         &sSlots[kEglGetPlatformDisplayEXT]},
        {"eglCreatePlatformWindowSurface", reinterpret_cast<const void*>(&eglCreatePlatformWindowSurface),
         &sSlots[kEglCreatePlatformWindowSurface]},
        {"eglCreatePlatformWindowSurfaceEXT", reinterpret_cast<const void*>(&eglCreatePlatformWindowSurfaceEXT),
         &sSlots[kEglCreatePlatformWindowSurfaceEXT]},
        {"glXCreateWindow", reinterpret_cast<const void*>(&glXCreateWindow), &sSlots[kGlxCreateWindow]},
        {"glXDestroyWindow", reinterpret_cast<const void*>(&glXDestroyWindow), &sSlots[kGlxDestroyWindow]},
        {"eglSwapBuffersWithDamageKHR", reinterpret_cast<const void*>(&eglSwapBuffersWithDamageKHR),
         &sSlots[kEglSwapBuffersWithDamageKHR]},
        {"eglSwapBuffersWithDamageEXT", reinterpret_cast<const void*>(&eglSwapBuffersWithDamageEXT),
         &sSlots[kEglSwapBuffersWithDamageEXT]},
};

[[maybe_unused]] const bool kRegistered = [] {
    RegisterGLInterposers(kInterposers, std::size(kInterposers));
    return true;
}();

}  // namespace
