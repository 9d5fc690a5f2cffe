// Asks the libZel stand-in's hooking by name, preloaded or linked as the test chooses:
//   zel_hook_probe steam        prints 1 or 0 (IsSteamRunning)
//   zel_hook_probe interposed   hooks hk_interposed, which resolves into the stand-in; prints
//                               "ok" when the slot holds the next definition and nothing changed
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

extern "C" bool zel_standin_is_steam_running();
extern "C" bool zel_standin_hook(const char* name, void** slot);
extern "C" bool zel_standin_unhook(const char* name, void** slot);

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "steam") == 0) {
        std::printf("%d\n", zel_standin_is_steam_running() ? 1 : 0);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "interposed") == 0) {
        using Fn = long (*)(long*);
        void* targets = ::dlopen("libzel_hook_targets.so", RTLD_NOW | RTLD_NOLOAD);
        void* real = targets != nullptr ? ::dlsym(targets, "hk_interposed") : nullptr;
        auto* interposer = reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, "hk_interposed"));
        if (real == nullptr || interposer == nullptr || reinterpret_cast<void*>(interposer) == real) {
            std::printf("setup: real %p, interposer %p\n", real, reinterpret_cast<void*>(interposer));
            return 1;
        }
        unsigned char before[16];
        std::memcpy(before, real, sizeof before);
        void* slot = nullptr;
        if (!zel_standin_hook("hk_interposed", &slot)) {
            std::printf("hook failed\n");
            return 1;
        }
        long pair[2] = {1, 0};
        const long viaSlot = reinterpret_cast<Fn>(slot)(pair);
        const long viaName = interposer(pair);
        const bool unhooked = zel_standin_unhook("hk_interposed", &slot);
        const bool again = zel_standin_hook("hk_interposed", &slot);
        std::printf("%s slot=%d real=%ld interposer=%ld unchanged=%d unhook=%d again=%d\n",
                    slot == real ? "ok" : "wrong", slot == real, viaSlot, viaName,
                    std::memcmp(before, real, sizeof before) == 0, unhooked, again);
        return 0;
    }
    std::fprintf(stderr, "usage: zel_hook_probe steam|interposed\n");
    return 2;
}
