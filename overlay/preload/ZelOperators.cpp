// libZel's own allocation operators: every allocation the library makes is counted. They are
// local to the library (the version script exports none of them), so the game's allocations
// keep the game's operators.

#include <api/ZelAPI.h>

#include <new>

void* operator new(size_t size) { return AmbrelZelAPI::OperatorNew(size); }
void* operator new[](size_t size) { return AmbrelZelAPI::OperatorNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AmbrelZelAPI::OperatorNewNothrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AmbrelZelAPI::OperatorNewNothrow(size); }
void operator delete(void* pointer) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
void operator delete[](void* pointer) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
void operator delete(void* pointer, size_t) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { AmbrelZelAPI::OperatorDelete(pointer); }
// The named forms of the container library.
void* operator new[](size_t size, const char*, int, unsigned, const char*, int) {
    return AmbrelZelAPI::OperatorNew(size);
}
void* operator new[](size_t size, size_t, size_t, const char*, int, unsigned, const char*, int) {
    return AmbrelZelAPI::OperatorNew(size);
}
