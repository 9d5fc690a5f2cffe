#pragma once

// A symbol of a library the game has loaded already (RTLD_NOLOAD: never loaded here), or null.
// The handle is dropped again at once; the process keeps the library.

#include <dlfcn.h>

namespace AmbrelZel {

inline void* LoadedSymbol(const char* library, const char* name) {
    void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return symbol;
}

}  // namespace AmbrelZel
