// Stands in for libZel as its preload road builds it: the library's code with exported
// interposers of its own, here for glXSwapBuffers and hk_interposed.
#include <hook/HookAPI.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void glXSwapBuffers(void*, unsigned long) {}
EXPORT long hk_interposed(long* pair) { return pair[0] + 1000; }

namespace {
long Replacement(long* pair) { return pair[0] + 5000; }
}  // namespace

EXPORT bool zel_standin_is_steam_running() { return AmbrelZel::IsSteamRunning(); }
EXPORT bool zel_standin_hook(const char* name, void** slot) {
    return AmbrelZel::HookAPI(nullptr, name, reinterpret_cast<const void*>(&Replacement), slot);
}
EXPORT bool zel_standin_unhook(const char* name, void** slot) { return AmbrelZel::UnhookAPI(nullptr, name, slot); }
