// main -> f1 -> f2 -> f3, which captures its own stack without a context and
// prints each address as "<module path> <hex offset from the module base>".
#include <quarn/callstack/Callstack.h>

#include <cstdint>
#include <cstdio>

extern "C" {

__attribute__((noinline)) void f3() {
    void* addresses[48];
    const size_t count = Quarn::Callstack::GetCallstack(addresses, 48, nullptr);
    for (size_t i = 0; i < count; ++i) {
        char path[1024];
        Quarn::Callstack::GetModuleFileName(addresses[i], path, sizeof path);
        const uint64_t base = Quarn::Callstack::GetModuleBaseAddress(addresses[i]);
        std::printf("%s %llx\n", path,
                    static_cast<unsigned long long>(reinterpret_cast<uint64_t>(addresses[i]) - base));
    }
    asm volatile("");
}

__attribute__((noinline)) void f2() {
    f3();
    asm volatile("");
}

__attribute__((noinline)) void f1() {
    f2();
    asm volatile("");
}
}

int main() {
    f1();
    asm volatile("");
    return 0;
}
