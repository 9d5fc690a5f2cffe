#pragma once

#include <cstddef>

namespace vel::foundation::detail {

// Return addresses of the calling thread's stack, innermost first: the first
// entry is the return address into the caller of captureCallstack. Stores at
// most capacity - 1 addresses and a null after them; returns the count.
size_t captureCallstack(void** table, size_t capacity);

// Load address of the image holding the address, or null.
const void* moduleBaseAddress(const void* address);

// Path of the image holding the address into buffer (truncated to fit); "" when unknown.
void moduleFileName(const void* address, char* buffer, size_t size);

}  // namespace vel::foundation::detail
