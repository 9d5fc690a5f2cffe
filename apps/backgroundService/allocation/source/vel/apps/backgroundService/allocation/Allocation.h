// The executables' allocation functions. Every single-object allocation goes through
// malloc_throw; the named forms are the ones the runtime libraries call with an allocation name.
#pragma once

#include <cstddef>

// malloc with the new-handler protocol: never null, std::bad_alloc when memory is exhausted and no
// new-handler is installed. Requests of 1 GiB or more are reported (Fatal) and then served.
void* malloc_throw(std::size_t size);

// Named forms: the name and the four further values are ignored.
void* operator new(std::size_t size, const char* name, int flags, unsigned debugFlags, const char* file, int line);
void* operator new[](std::size_t size, const char* name, int flags, unsigned debugFlags, const char* file, int line);

// Aligned named forms. An alignment above alignof(std::max_align_t) and a non-zero offset are
// reported; the alignment is honoured all the same, the offset is not. Freed with delete (delete[]).
void* operator new(std::size_t size, std::size_t align, std::size_t alignOffset, const char* name, int flags,
                   unsigned debugFlags, const char* file, int line);
void* operator new[](std::size_t size, std::size_t align, std::size_t alignOffset, const char* name, int flags,
                     unsigned debugFlags, const char* file, int line);
