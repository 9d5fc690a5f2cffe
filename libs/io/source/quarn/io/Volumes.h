// Space on the volume that holds a path.
#pragma once

#include <cstdint>

namespace Quarn::IO {

// Free bytes of the volume holding the path: statvfs's free blocks (the superuser's reserve
// included) times the fragment size; -1 when statvfs fails or the path needs 1024 UTF-8
// bytes or more.
int64_t GetVolumeFreeSpace(const char* path);
int64_t GetVolumeFreeSpace(const char16_t* path);
int64_t GetVolumeFreeSpace(const char32_t* path);
int64_t GetVolumeFreeSpace(const wchar_t* path);

}  // namespace Quarn::IO
