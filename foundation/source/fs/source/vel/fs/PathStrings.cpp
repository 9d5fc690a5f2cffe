/*
 * Edits path texts by loading them into a path buffer, letting the Quarn path functions change or
 * search it, and copying the outcome into a new string. The joining functions add their parts
 * first and normalise last, so a ".." in one part can cancel a name from an earlier one. The
 * executable's path comes from the platform, and its stem and folder are split from that same
 * text.
 */
#include <vel/fs/PathStrings.h>

#include <vel/foundation/file/Executable.h>
#include <vel/platform/Folders.h>

#include <quarn/io/PathString.h>
#include <quarn/stdc/String.h>

#include <cstring>

namespace vel::fs {

namespace {

using Buffer = Quarn::IO::Path::PathBuffer8;
namespace QPath = Quarn::IO::Path;

Buffer toBuffer(std::string_view text) { return Buffer(text.data(), text.data() + text.size()); }
std::string toString(const char* first, const char* last) { return std::string(first, last); }
std::string toString(const Buffer& buffer) { return toString(buffer.begin(), buffer.end()); }

void joinPart(Buffer& path, std::string_view part) { QPath::Join(path, part.data(), part.data() + part.size()); }

}  // namespace

std::string joinPath(std::string_view base, std::string_view other) {
    Buffer path;
    joinPart(path, base);
    joinPart(path, other);
    return toString(QPath::Normalize(path));
}

std::string joinPathRaw(const char* base, const char* other) {
    // A null pointer counts as an empty text, since a string_view must not be built from null.
    return joinPath(base != nullptr ? base : "", other != nullptr ? other : "");
}

std::string joinPaths(const std::vector<const char*>& parts) {
    if (parts.empty()) return {};
    Buffer path;
    for (const char* part : parts) joinPart(path, part != nullptr ? part : "");
    return toString(QPath::Normalize(path));
}

std::string joinRelativePath(std::string_view base, std::string_view relative, bool trailingSeparator) {
    if (relative.empty()) return normalizePath(base, trailingSeparator);
    // With base "a" and relative "/x" the joined text is "a/.//x", which normalises to "a/x";
    // without the "./" the absolute "/x" would replace "a". The outer call is there for the
    // trailing separator.
    return normalizePath(joinPath(base, "./" + std::string(relative)), trailingSeparator);
}

std::string normalizePath(std::string_view path, bool trailingSeparator) {
    Buffer buffer = toBuffer(path);
    QPath::Normalize(buffer);
    if (trailingSeparator) QPath::EnsureTrailingSeparator(buffer);
    return toString(buffer);
}

std::string normalizePathNoTrailingSeparator(std::string_view path) {
    Buffer buffer = toBuffer(path);
    return toString(QPath::StripTrailingSeparator(QPath::Normalize(buffer)));
}

std::string normalizeRelativePath(std::string_view path) {
    std::string normal = normalizePath(path, false);
    // "/a/b" becomes "a/b", and "/" becomes "".
    if (!normal.empty() && normal.front() == '/') normal.erase(0, 1);
    return normal;
}

std::string fileExtension(std::string_view path, bool dropDot) {
    const Buffer buffer = toBuffer(path);
    // GetExtension points into the buffer, so the buffer has to live until the characters are
    // copied.
    std::string extension = toString(QPath::GetExtension(buffer), buffer.end());
    if (dropDot && !extension.empty() && extension.front() == '.') extension.erase(0, 1);
    return extension;
}

std::string removeFileExtension(std::string_view path) {
    const Buffer buffer = toBuffer(path);
    // Cuts at the same place as fileExtension, so this result followed by the extension with its
    // dot gives the input again.
    return toString(buffer.begin(), QPath::GetExtension(buffer));
}

std::string pathComponent(std::string_view path, int32_t index) {
    const Buffer buffer = toBuffer(path);
    const char* first = QPath::FindComponent(buffer.begin(), buffer.end(), index);
    const char* last = first;
    while (last != buffer.end() && *last != '/') ++last;
    // Takes the '/' along so that component 0 of "/a/b" comes out as "/" and not as an empty text.
    // Component 1 is "a/" at this point and loses its '/' below.
    if (last != buffer.end()) ++last;
    std::string component = toString(first, last);
    if (component != "/" && !component.empty() && component.back() == '/') component.pop_back();
    return component;
}

std::string truncatePath(std::string_view path, int32_t n) {
    Buffer buffer = toBuffer(path);
    QPath::TruncateComponent(buffer, n);
    return toString(buffer);
}

// The separator stays: the parent of "a/b" is "a/", whereas truncateComponents on a Path gives
// "a".
std::string parentPath(std::string_view path) { return truncatePath(path, -1); }

std::string replacePathSeparators(std::string_view path, char separator) {
    Buffer buffer = toBuffer(path);
    return toString(QPath::ReplaceSeparators(buffer, separator));
}

std::string mapDirectoryComponents(std::string_view path,
                                   const std::vector<std::pair<std::string, std::string>>& substitutions) {
    const Buffer buffer = toBuffer(path);
    // The walk ends where the file name starts, so the name is neither compared nor copied.
    const char* end = QPath::GetFileName(buffer);
    Buffer result;
    for (const char* p = buffer.begin(); p != end;) {
        const char* next = QPath::NextComponent(p, end);
        const char* last = next;
        // The separator is left out of the comparison, but a lone "/" (the root) stays whole.
        if (last - p > 1 && last[-1] == '/') --last;
        const std::string component = toString(p, last);
        // A view is enough, as component and the pairs both outlive the join below. The first
        // matching pair wins and its replacement is not looked up again; without a match the
        // component keeps its own spelling.
        std::string_view contribution = component;
        for (const auto& [from, to] : substitutions) {
            if (Quarn::StdC::Stricmp(from.c_str(), component.c_str()) == 0) {
                contribution = to;
                break;
            }
        }
        joinPart(result, contribution);
        p = next;
    }
    return toString(QPath::EnsureTrailingSeparator(result));
}

std::string getExecutablePath() { return platform::executablePath(); }

}  // namespace vel::fs

namespace vel::foundation {

// The result is a success even when the platform has no path; that case shows as an empty string,
// not as an error.
Result<std::string, std::string> file::getExecutablePath() { return makeOk(fs::getExecutablePath()); }

std::string fileStem(const char* path) {
    const fs::Buffer buffer(path != nullptr ? path : "");
    fs::Buffer stem;
    // The typed null pointers stand for the parts that are not wanted: of "/opt/app.bin" only
    // "app" is taken.
    Quarn::IO::Path::Split(buffer, static_cast<fs::Buffer*>(nullptr), static_cast<fs::Buffer*>(nullptr), &stem,
                           static_cast<fs::Buffer*>(nullptr));
    return fs::toString(stem);
}

std::string getExecutableName() { return fileStem(fs::getExecutablePath().c_str()); }

Result<std::string, std::string> getExecutableDirectory() {
    const fs::Buffer buffer(fs::getExecutablePath().c_str());
    fs::Buffer root, directory;
    Quarn::IO::Path::Split(buffer, &root, &directory, static_cast<fs::Buffer*>(nullptr),
                           static_cast<fs::Buffer*>(nullptr));
    // Split hands out the root apart from the folders, so both are put together to get the whole
    // folder path.
    return makeOk(fs::toString(root) + fs::toString(directory));
}

std::string executableDir() {
    auto directory = getExecutableDirectory();
    if (directory.isError()) {
        // An error is reported here and the caller sees only "", so callers have to be ready for
        // an empty folder.
        VEL_ASSERT_UNCONDITIONAL(Error, "{}", directory.peekErrorUnchecked());
        return {};
    }
    return directory.unwrapUnchecked();
}

}  // namespace vel::foundation
