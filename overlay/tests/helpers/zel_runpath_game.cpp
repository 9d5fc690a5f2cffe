// Opens libzelrunpath.so by its bare name, which only its RUNPATH ($ORIGIN/lib) finds, and prints
// what the library's function answers ("value=42"), or why it could not.
#include <dlfcn.h>

#include <cstdio>

int main() {
    void* library = ::dlopen("libzelrunpath.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("not found: %s\n", ::dlerror());
        return 0;
    }
    const auto value = reinterpret_cast<int (*)()>(::dlsym(library, "zel_runpath_value"));
    std::printf("value=%d\n", value != nullptr ? value() : -1);
    ::dlclose(library);
    return 0;
}
