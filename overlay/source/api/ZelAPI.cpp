#include <api/ZelAPI.h>

#include <cstdlib>
#include <new>

bool gIsZelEnabled = false;
bool gIsZelAPIInUse = false;

namespace AmbrelZelAPI {

AmbrelZelModeT gAPIMode = {};
void* gZelLoggingContext = nullptr;
int64_t gMemAllocations = 0;

void (*visibilityCallback)(bool*) = nullptr;

const char* errorName(uint32_t code) {
    switch (code) {
    case RENDERING_CONTEXT_NOT_AVAILABLE: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_NOT_AVAILABLE";
    case RENDERING_CONTEXT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_SIZE_MISMATCH";
    case RENDERING_CONTEXT_UNKNOWN: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_UNKNOWN";
    case INIT_CONTEXT_NOT_AVAILABLE: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_AVAILABLE";
    case INIT_CONTEXT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_SIZE_MISMATCH";
    case VERSION_MISMATCH: return "AMBREL_ERROR_ZELAPI_VERSION_MISMATCH";
    case RENDERING_CONTEXT_SWITCHED: return "AMBREL_ERROR_ZELAPI_RENDERING_CONTEXT_SWITCHED";
    case INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION:
        return "AMBREL_ERROR_ZELAPI_INVALID_ALLOCATOR_DEALLOCATOR_COMBINATION";
    case ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION:
        return "AMBREL_ERROR_ZELAPI_ACTIVE_ALLOCATOR_DEALLOCATOR_COMBINATION";
    case MEMORY_LEAK_DETECTED: return "AMBREL_ERROR_ZELAPI_MEMORY_LEAK_DETECTED";
    case INVALID_SCREEN_DIMENSIONS: return "AMBREL_ERROR_ZELAPI_INVALID_SCREEN_DIMENSIONS";
    case INIT_CONTEXT_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_INIT_CONTEXT_NOT_COMPLETE";
    case RESIZE_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_RESIZE_SIZE_MISMATCH";
    case MODE_STUCT_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_MODE_STUCT_NOT_COMPLETE";
    case MODE_STUCT_SIZE_MISMATCH: return "AMBREL_ERROR_ZELAPI_MODE_STUCT_SIZE_MISMATCH";
    case HOOKING_ALREADY_USED: return "AMBREL_ERROR_ZELAPI_HOOKING_ALREADY_USED";
    case CALLBACKS_NOT_COMPLETE: return "AMBREL_ERROR_ZELAPI_CALLBACKS_NOT_COMPLETE";
    case DX_ERROR: return "AMBREL_ERROR_ZELAPI_DX_ERROR";
    case STREAMING_NOT_SUPPORTED: return "AMBREL_ERROR_ZELAPI_STREAMING_NOT_SUPPORTED";
    default: return nullptr;
    }
}

uint32_t report(uint32_t code, const char* file, int line) {
    if (gAPIMode.errorCallback != nullptr) {
        const char* name = errorName(code);
        gAPIMode.errorCallback(gZelLoggingContext, code, name != nullptr ? name : "", file, line);
    }
    return code;
}

void reportInfo(const char* text, const char* file, int line) {
    if (gAPIMode.errorCallback != nullptr) gAPIMode.errorCallback(gZelLoggingContext, 0, text, file, line);
}

void* AllocAlignFunc(size_t size, size_t alignment) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(size, alignment == 0 ? 1 : alignment, &bytes)) throw std::bad_alloc();
    void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
    if (pointer == nullptr) throw std::bad_alloc();
    __atomic_add_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    return pointer;
}

void FreeAlignFunc(void* pointer) {
    if (pointer == nullptr) return;
    __atomic_sub_fetch(&gMemAllocations, 1, __ATOMIC_RELAXED);
    std::free(pointer);
}

void callZelAPICallback(bool* visible) {
    if (visibilityCallback != nullptr) visibilityCallback(visible);
}

}  // namespace AmbrelZelAPI
