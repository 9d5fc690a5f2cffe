#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vel::fs {

// A path value in the platform's form, with the standard path operations. Equal paths may have
// different texts ('a//b', 'a/b') and the hash is of the raw text, so hashed containers want
// normalised paths.
class Path : public std::filesystem::path {
public:
    using std::filesystem::path::path;
    Path() = default;
    Path(const std::filesystem::path& path) : std::filesystem::path(path) {}
    Path(std::filesystem::path&& path) noexcept : std::filesystem::path(std::move(path)) {}
};

enum class PathRelation : int32_t { Ancestor = 0, Same = 1, Unrelated = 2 };

// a / b: b when it is absolute, else b below a ('a' / '' is 'a/').
Path join(const Path& a, const Path& b);
// Elements, the root counting as one and a trailing separator not at all.
int32_t componentCount(const Path& path);
// The first n components (n > 0) or all but the last -n (n < 0), without a trailing separator.
Path truncateComponents(const Path& path, int32_t n);
// Element-wise over the lexical normal forms; an empty first path is the ancestor of every other.
PathRelation comparePathHierarchy(const Path& a, const Path& b, bool caseInsensitive);
bool isSubPath(const Path& parent, const Path& child, bool caseInsensitive);
bool isSameOrSubPath(const Path& parent, const Path& child, bool caseInsensitive);
// Negative, zero or positive; a relative path sorts before an absolute one.
int compareCaseInsensitive(const Path& a, const Path& b);

}  // namespace vel::fs

template <>
struct std::hash<vel::fs::Path> {
    size_t operator()(const vel::fs::Path& path) const noexcept { return std::hash<std::string>{}(path.native()); }
};
