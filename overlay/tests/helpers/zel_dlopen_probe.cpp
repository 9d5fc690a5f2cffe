// A game that loads libZel with dlopen and allocates with its own operator new: prints Init's
// result and Shutdown's query while its own allocations live and after they are gone.

#include <AmbrelZelAPI.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void Visible(bool*) {}

// The cast is unchecked, so F must match the exported function's real signature; a name the
// library lacks comes back as null.
template <typename F>
F find(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zel_dlopen_probe <libZel.so>\n");
        return 2;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's names reachable through this handle only.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto setAPI = find<void (*)(bool)>(library, "SetZelAPI");
    auto enable = find<void (*)(bool)>(library, "EnableZel");
    auto init = find<uint32_t (*)(const AmbrelZelAPI::AmbrelZelInitT*)>(library, "AmbrelZelInit_impl");
    auto shutdown = find<uint32_t (*)(bool)>(library, "AmbrelZelShutdown_impl");
    if (setAPI == nullptr || enable == nullptr || init == nullptr || shutdown == nullptr) {
        std::fprintf(stderr, "missing entry point\n");
        return 1;
    }
    setAPI(true);
    enable(true);
    // Strings of 100 characters outgrow the small-string buffer, so 66 blocks stay live: the
    // vector object, its array and 64 texts.
    auto* own = new std::vector<std::string>(64, std::string(100, 'x'));
    AmbrelZelAPI::AmbrelZelInitT record{};
    record.size = sizeof record;
    record.resize = {sizeof(AmbrelZelAPI::AmbrelZelRenderingResizeT), {0, 0, 640, 400}, {0, 0, 640, 400}};
    record.apiVersion = 0x401000;
    record.callbacks = {sizeof(AmbrelZelAPI::AmbrelZelCallbacksT), &Visible};
    record.mode = {sizeof(AmbrelZelAPI::AmbrelZelModeT), 0, nullptr, nullptr, nullptr};
    const uint32_t initResult = init(&record);
    // Must run before the delete below: the two queries differ only in whether the program's own
    // blocks still exist.
    const uint32_t during = shutdown(true);
    delete own;
    const uint32_t after = shutdown(true);
    const uint32_t done = shutdown(false);
    // The exit status is 0 whatever the calls returned, so a caller has to read this line.
    std::printf("init=%u during=%u after=%u shutdown=%u\n", initResult, during, after, done);
    return 0;
}
