/*
 * Serves the SDK's memory requests directly from malloc and free, ignoring tag, group and user
 * data.
 */
#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <cstdlib>

namespace vel::foundation {

void* sdkMemAlloc(std::int32_t size, std::int32_t, std::int32_t, void*) {
    // Tested while still signed: -1 converted to unsigned would ask for 4294967295 bytes.
    if (size <= 0) return nullptr;
    return std::malloc(static_cast<std::uint32_t>(size));
}

void sdkMemFree(void* block, std::int32_t, std::int32_t, void*) { std::free(block); }

}  // namespace vel::foundation
