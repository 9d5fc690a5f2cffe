/*
 * Finds the free bytes of the volume that holds a path. Each overload feeds one template, which
 * converts the path and asks statvfs; -1 reports failure of either step.
 */
#include <quarn/io/Volumes.h>

#include "FilePathConvert.h"

#include <sys/statvfs.h>

namespace Quarn::IO {

namespace {

template <typename T>
int64_t FreeSpace(const T* path) {
    Internal::Utf8Path p(path, kMaxPathLength);
    if (!p.ok()) return -1;
    struct statvfs st;
    if (statvfs(p.c_str(), &st) != 0) return -1;
    // Widened before multiplying; 1000 free blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize));
}

}  // namespace

int64_t GetVolumeFreeSpace(const char* path) { return FreeSpace(path); }
int64_t GetVolumeFreeSpace(const char16_t* path) { return FreeSpace(path); }
int64_t GetVolumeFreeSpace(const char32_t* path) { return FreeSpace(path); }
int64_t GetVolumeFreeSpace(const wchar_t* path) { return FreeSpace(reinterpret_cast<const char32_t*>(path)); }

}  // namespace Quarn::IO
