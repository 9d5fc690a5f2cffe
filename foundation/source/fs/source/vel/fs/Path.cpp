/*
 * Cuts, counts and compares paths by their elements, working on the text alone. The hierarchy
 * tests share one comparison that first brings both sides to a normal form, while counting,
 * truncating and ordering take the path as written.
 */
#include <vel/fs/Path.h>

#include <quarn/stdc/String.h>

namespace vel::fs {

namespace {

bool elementsMatch(const std::filesystem::path& a, const std::filesystem::path& b, bool caseInsensitive) {
    return caseInsensitive ? Quarn::StdC::Stricmp(a.c_str(), b.c_str()) == 0 : a.native() == b.native();
}

// The lexical normal form without a trailing separator ('/' stays '/').
std::filesystem::path hierarchyForm(const Path& path) {
    // "a/b/" keeps an empty last element when normalised, and that element would make it differ
    // from "a/b".
    std::filesystem::path normal = path.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

}  // namespace

Path join(const Path& a, const Path& b) { return a / b; }

int32_t componentCount(const Path& path) {
    int32_t count = 0;
    for (const auto& element : path) {
        if (!element.empty()) ++count;
    }
    return count;
}

Path truncateComponents(const Path& path, int32_t n) {
    if (n == 0 || path.empty()) return {};
    int64_t remaining = n;
    // A positive n becomes the number to drop: "/a/b" has 3 components, so n = 2 leaves -1 and the
    // result is "/a". An n above the count stays positive and skips the loop.
    if (remaining > 0) remaining -= componentCount(path);
    std::filesystem::path copy = path;
    if (copy.native().back() == '/') copy = copy.parent_path();
    for (; remaining < 0; ++remaining) {
        // Only the root or nothing is left here. parent_path() of "/" is "/" again, so dropping
        // one more has to give the empty path explicitly.
        if (!copy.has_relative_path()) return {};
        copy = copy.parent_path();
    }
    return copy;
}

PathRelation comparePathHierarchy(const Path& a, const Path& b, bool caseInsensitive) {
    const std::filesystem::path first = hierarchyForm(a);
    const std::filesystem::path second = hierarchyForm(b);
    auto i = first.begin();
    auto j = second.begin();
    for (; i != first.end() && j != second.end(); ++i, ++j) {
        if (!elementsMatch(*i, *j, caseInsensitive)) return PathRelation::Unrelated;
    }
    if (i == first.end()) return j == second.end() ? PathRelation::Same : PathRelation::Ancestor;
    // Also reached when b lies above a: only the direction from a down to b counts.
    return PathRelation::Unrelated;
}

bool isSubPath(const Path& parent, const Path& child, bool caseInsensitive) {
    return comparePathHierarchy(parent, child, caseInsensitive) == PathRelation::Ancestor;
}

bool isSameOrSubPath(const Path& parent, const Path& child, bool caseInsensitive) {
    return comparePathHierarchy(parent, child, caseInsensitive) != PathRelation::Unrelated;
}

int compareCaseInsensitive(const Path& a, const Path& b) {
    if (a.has_root_directory() != b.has_root_directory()) return a.has_root_directory() ? 1 : -1;
    // Going by element puts "a/b" before "a-b", although '-' sorts before '/' as a character.
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        const int order = Quarn::StdC::Stricmp(i->c_str(), j->c_str());
        if (order != 0) return order;
    }
    if (i == a.end()) return j == b.end() ? 0 : -1;
    return 1;
}

}  // namespace vel::fs
