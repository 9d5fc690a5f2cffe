// Operations on directories, in the same four path forms as the file operations. Removal, copy
// and attribute changes never follow symbolic links below the named directory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quarn::IO::Directory {

#define QUARN_IO_DIRECTORY_DECLS(T)                                                                 \
    bool Exists(const T* path);                                                                     \
    /* Creates every missing level; on failure removes what this call made. */                      \
    bool Create(const T* path);                                                                     \
    bool Remove(const T* path, bool recursive = true);                                              \
    bool Rename(const T* source, const T* destination, bool overwrite = false);                     \
    bool Move(const T* source, const T* destination);                                               \
    /* Refuses a destination inside the source. Links inside are copied as links. */                \
    bool Copy(const T* source, const T* destination, bool recursive, bool overwrite = false);       \
    bool SetAttributes(const T* path, uint32_t attributes, bool enable, bool recursive = true,      \
                       bool includeSelf = true);                                                    \
    int64_t GetTime(const T* path, uint32_t timeKind);                                              \
    bool SetTime(const T* path, uint32_t timeKinds, int64_t seconds);                               \
    /* True when no entry of the kinds (1 directories, 2 files) is found; a missing directory is */ \
    /* empty, one that cannot be read is not. */                                                    \
    bool IsEmpty(const T* path, uint32_t entryKinds = 3, bool recursive = false);

QUARN_IO_DIRECTORY_DECLS(char)
QUARN_IO_DIRECTORY_DECLS(char16_t)
QUARN_IO_DIRECTORY_DECLS(char32_t)
QUARN_IO_DIRECTORY_DECLS(wchar_t)
#undef QUARN_IO_DIRECTORY_DECLS

// Removes the directory path[0, length) with everything below it; a symbolic link is removed
// itself. The buffer holds up to 1024 code units. An entry whose full path would need more
// than 1023 characters stays and counts as a failure, and so do the entries of a folder
// beyond its first 1,048,576; the others go on. True only when everything went.
bool RemoveRecursive(char32_t* path, size_t length);

}  // namespace Quarn::IO::Directory
