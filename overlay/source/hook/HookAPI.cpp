#include <hook/HookAPI.h>

#include <hook/MachOverride.h>
#include <logger/ZelLogger.h>
#include <telemetry/TelemetryDispatcher.h>

#include <dlfcn.h>

#include <cstring>

namespace AmbrelZel {

namespace {

thread_local UnpatchedHooks* tUnpatched = nullptr;

constexpr char kSteamOverlayImage[] = "/gameoverlayrenderer.so";
constexpr char kPresentSymbol[] = "glXSwapBuffers";

// The image this code is linked into (libZel itself, once it is a shared library).
bool InOwnImage(const void* address) {
    Dl_info own{};
    Dl_info found{};
    if (::dladdr(reinterpret_cast<const void*>(&InOwnImage), &own) == 0) return false;
    if (::dladdr(address, &found) == 0) return false;
    return own.dli_fbase == found.dli_fbase;
}

void* FindSymbol(const char* module, const char* name) {
    void* symbol = nullptr;
    if (module != nullptr) {
        void* handle = ::dlopen(module, RTLD_NOW);
        if (handle == nullptr) {
            ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                     "Unable to open module '%s' for '%s'", module, name);
            return nullptr;
        }
        symbol = ::dlsym(handle, name);
        // The module stays loaded while a hook lives in it: the game or a library of its own
        // linked it, or the hook's patch would point into freed code. dlclose only drops our count.
        ::dlclose(handle);
    } else {
        symbol = ::dlsym(RTLD_DEFAULT, name);
    }
    if (symbol == nullptr)
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, "Unable to find '%s'", name);
    return symbol;
}

}  // namespace

bool HookAPI(const char* module, const char* name, const void* replacement, void** trampoline) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, "Do '%s'", name != nullptr ? name : "");
    if (name == nullptr || replacement == nullptr) return false;
    if (trampoline != nullptr && __atomic_load_n(trampoline, __ATOMIC_ACQUIRE) != nullptr) return false;
    void* function = FindSymbol(module, name);
    if (function == nullptr) return false;
    if (InOwnImage(function)) {
        // Our own interposer already receives the calls; the slot leads on to the real function.
        void* next = ::dlsym(RTLD_NEXT, name);
        if (next == nullptr) {
            ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false, "Unable to find '%s'", name);
            return false;
        }
        if (trampoline != nullptr) __atomic_store_n(trampoline, next, __ATOMIC_RELEASE);
        return true;
    }
    return HookFunction(function, name, replacement, trampoline);
}

bool HookFunction(void* function, const char* name, const void* replacement, void** trampoline) {
    if (function == nullptr || name == nullptr || replacement == nullptr) return false;
    if (trampoline != nullptr && __atomic_load_n(trampoline, __ATOMIC_ACQUIRE) != nullptr) return false;
    const mach_error_t err = mach_override_ptr(function, replacement, trampoline);
    if (err == err_cannot_override && tUnpatched != nullptr) {
        tUnpatched->add(name);
        return false;
    }
    if (err != 0) {
        TelemetryDispatcher::instance().Send(TelemetryFcn::Hooking, TelemetryContext::MHook, TelemetryRenderer::OpenGL,
                                             "Failed to hook '%s' (0x%08x)", name, unsigned(err));
        return false;
    }
    return true;
}

UnpatchedHooks::UnpatchedHooks() : mOuter(tUnpatched) { tUnpatched = this; }

UnpatchedHooks::~UnpatchedHooks() { tUnpatched = mOuter; }

void UnpatchedHooks::add(const char* name) {
    if (!mNames.empty()) mNames += ", ";
    mNames += name;
}

bool UnhookAPI(const char* module, const char* name, void** trampoline) {
    ZelLogger::instance()->writeFormattedLog("INFO", __FILE__, __LINE__, false, "Undo '%s'",
                                             name != nullptr ? name : "");
    if (name == nullptr || trampoline == nullptr) return false;
    void* island = __atomic_load_n(trampoline, __ATOMIC_ACQUIRE);
    if (island == nullptr) return false;
    void* function = FindSymbol(module, name);
    if (function == nullptr) return false;
    // A slot filled from the next definition patched nothing.
    if (InOwnImage(function)) return true;
    const mach_error_t err = mach_reverse_override_ptr(function, island);
    if (err == err_entry_hooked_over) {
        ZelLogger::instance()->writeFormattedLog("WARN", __FILE__, __LINE__, false,
                                                 "'%s' was hooked again over our hook: left in place", name);
        return false;
    }
    if (err != 0) {
        TelemetryDispatcher::instance().Send(TelemetryFcn::Hooking, TelemetryContext::MHook, TelemetryRenderer::OpenGL,
                                             "Failed to reverse processed '%s' (%d)", name, int(err));
        return false;
    }
    return true;
}

bool IsSteamRunning() {
    void* present = ::dlsym(RTLD_DEFAULT, kPresentSymbol);
    if (present != nullptr && InOwnImage(present)) present = ::dlsym(RTLD_NEXT, kPresentSymbol);
    if (present == nullptr) return false;
    Dl_info info{};
    if (::dladdr(present, &info) == 0 || info.dli_fname == nullptr) return false;
    return std::strstr(info.dli_fname, kSteamOverlayImage) != nullptr;
}

}  // namespace AmbrelZel
