// The UTF-8 cores of the file operations that the directory operations build on.
#pragma once

#include <cstddef>

namespace Quarn::IO::Internal {

// Copies the data and mode bits of the regular file source to destination, never onto the source
// itself.
bool CopyFile(const char* source, const char* destination, bool overwrite);

// Moves a regular file to another file system: copies it to a temporary name in the destination's
// folder, renames that over the destination, then unlinks the source (a failed unlink fails).
bool MoveFileAcrossVolumes(const char* source, const char* destination);

// Recreates the symbolic link source at destination (replacing an existing one when overwrite).
bool CopySymbolicLink(const char* source, const char* destination, bool overwrite);

// Whether a directory entry is a folder, by the type readdir reported; when that is DT_UNKNOWN the
// entry is looked at with lstat (relative to dirFd). A link is never a folder here.
bool IsDirectoryEntry(int dirFd, const char* name, unsigned char type);

// "." or "..".
inline bool IsDotName(const char* name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

}  // namespace Quarn::IO::Internal
