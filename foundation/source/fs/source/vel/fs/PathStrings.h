#pragma once

// Path texts: joined, normalised and cut lexically, with '/' as the separator. Every function
// returns a new string; callers store and compare these results, odd ones included.

#include <vel/fs/FileName.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vel::fs {

// base and other joined ('/' between; an absolute other replaces base), then normalised.
std::string joinPath(std::string_view base, std::string_view other);
std::string joinPathRaw(const char* base, const char* other);
// All parts joined in order, then normalised once; no parts give "".
std::string joinPaths(const std::vector<const char*>& parts);

// relative below base even when it starts with a separator ("./" is put in front), then
// normalised; an empty relative part gives base normalised.
std::string joinRelativePath(std::string_view base, std::string_view relative, bool trailingSeparator);

// A leading run of backslashes becomes '/', other runs of '/' collapse, "./" goes and "../"
// cancels the name before it. With trailingSeparator the result ends in exactly one '/'.
std::string normalizePath(std::string_view path, bool trailingSeparator);
std::string normalizePathNoTrailingSeparator(std::string_view path);
// Normalised, without one leading '/'.
std::string normalizeRelativePath(std::string_view path);

// From the last '.' of the file name; dropDot removes that '.'.
std::string fileExtension(std::string_view path, bool dropDot);
std::string removeFileExtension(std::string_view path);
// Component index (0 is '/' of an absolute path; negative counts from the end), without its '/'.
std::string pathComponent(std::string_view path, int32_t index);
// The first n components, or all but the last -n, each keeping the '/' after it.
std::string truncatePath(std::string_view path, int32_t n);
std::string parentPath(std::string_view path);
// Every '/' and '\' replaced by the character.
std::string replacePathSeparators(std::string_view path, char separator);
// The folder part with components swapped through the (from, to) pairs (ASCII case ignored),
// ending in '/'; the file name is dropped.
std::string mapDirectoryComponents(std::string_view path,
                                   const std::vector<std::pair<std::string, std::string>>& substitutions);

// The running executable's path; "" when the platform has none.
std::string getExecutablePath();

}  // namespace vel::fs
