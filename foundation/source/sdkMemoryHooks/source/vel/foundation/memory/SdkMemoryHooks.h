#pragma once
// Memory hooks that the program supplies to the networking SDK. Every SDK
// allocation and release goes through them with the caller's four-character
// memory tag and memory group.
#include <cstdint>

namespace vel::foundation {

// Returns a block of the given size from the C heap, or null when the size is
// 0 or less (or the heap is exhausted). Tag and group are not used.
void* sdkMemAlloc(std::int32_t size, std::int32_t memModule, std::int32_t memGroup, void* memGroupUserData);

// Returns a block from sdkMemAlloc to the heap; null is accepted.
void sdkMemFree(void* block, std::int32_t memModule, std::int32_t memGroup, void* memGroupUserData);

}  // namespace vel::foundation
