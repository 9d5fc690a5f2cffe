// Opens libzelrunpath.so by its bare name, which only its RUNPATH ($ORIGIN/lib) finds, then by
// the path "$ORIGIN/lib/libzelrunpath.so", which glibc expands against the caller's own folder,
// and prints what the library's function answers each time ("value=42"), or why it could not.
#include <dlfcn.h>

#include <cstdio>

namespace {

void open(const char* name) {
    void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("not found: %s\n", ::dlerror());
        return;
    }
    const auto value = reinterpret_cast<int (*)()>(::dlsym(library, "zel_runpath_value"));
    std::printf("value=%d\n", value != nullptr ? value() : -1);
    ::dlclose(library);
}

}  // namespace

int main() {
    open("libzelrunpath.so");
    open("$ORIGIN/lib/libzelrunpath.so");
    return 0;
}
