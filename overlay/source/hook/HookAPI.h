#pragma once

// Hooking a function by its symbol name, through the hook engine.

#include <string>

namespace AmbrelZel {

// Hooks `name` (in `module`, opened with RTLD_NOW, or in the process's default scope for null)
// so that calls reach `replacement`; `trampoline`, when given, must be empty and receives the
// callable unpatched function before the patch makes `replacement` reachable (read it with an
// atomic load). When the symbol found is this library's own exported interposer
// (the preload road), nothing is patched: the slot gets the next definition of the name.
bool HookAPI(const char* module, const char* name, const void* replacement, void** trampoline);
// Hooks the function at `function` as HookAPI does once it found it: for a function the library
// gives only through its own lookup (an extension's), `name` naming it in the log and telemetry.
bool HookFunction(void* function, const char* name, const void* replacement, void** trampoline);
// Takes the hook of `name` out again; the slot keeps its value. A hook placed over ours since is
// left in place, and ours under it, with one WARN.
bool UnhookAPI(const char* module, const char* name, void** trampoline);
// While one lives on the thread, the functions HookAPI finds but the engine cannot patch (their
// first instructions cannot be moved) are gathered in it instead of each being reported: the
// owner says once what they mean for the player.
class UnpatchedHooks {
public:
    UnpatchedHooks();
    ~UnpatchedHooks();
    UnpatchedHooks(const UnpatchedHooks&) = delete;
    UnpatchedHooks& operator=(const UnpatchedHooks&) = delete;
    void add(const char* name);
    bool empty() const { return mNames.empty(); }
    // "a, b, c"
    const std::string& names() const { return mNames; }

private:
    UnpatchedHooks* mOuter;
    std::string mNames;
};
// Whether Steam's overlay already hooked the game's frame presentation (glXSwapBuffers).
bool IsSteamRunning();

}  // namespace AmbrelZel
