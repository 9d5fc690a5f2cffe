/*
 * Creates, removes, copies, moves and inspects directories, with one set of functions for each
 * character type. The public forms convert their paths to UTF-8 and hand them to helpers that work
 * through POSIX calls; the wchar_t forms go through the char32_t ones. The tree helpers list a
 * folder completely before changing its contents, and generally carry on after a failed entry, so
 * a false result can mean that part of the work was done. Removal and copying treat symbolic links
 * as objects of their own, so that they do not reach into a link's target.
 */
#include <quarn/io/DirectoryOperations.h>

#include <quarn/io/DirectoryIterator.h>
#include <quarn/io/FileOperations.h>
#include <quarn/io/PathString.h>

#include "FileOperationsInternal.h"
#include "FilePathConvert.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <quarnstl/vector.h>

namespace Quarn::IO::Directory {
namespace {

using Internal::IsDotName;
using Internal::Utf8Path;

template <typename T>
constexpr size_t BufferLimit() {
    return std::is_same_v<T, char16_t> ? kMaxPathLength : 0;
}

// stat follows links, so a link to a folder counts as a folder here. Callers that must tell the
// two apart use lstat.
bool IsDirectory(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool EntryIsDirectory(int dirFd, const dirent* e) { return Internal::IsDirectoryEntry(dirFd, e->d_name, e->d_type); }

// Create

bool CreateCore(const char* path) {
    if (!path || !*path) return false;
    Path::PathBuffer8 s(path);
    // With the slash added, the last component ends like the others: "a/b" becomes "a/b/", and the
    // final prefix drops that slash again to give "a/b".
    Path::EnsureTrailingSeparator(s);
    const char* start = s.c_str();
    const char* end = start + s.size();
    quarnstl::vector<Path::PathBuffer8, LibraryAllocator> made;
    bool ok = true;
    for (int n = 1;; ++n) {
        // Each prefix ends before the '/' after component n; the last one is the whole path.
        const char* pos = Path::FindComponentEnd(start, end, n);
        const bool last = pos == end;
        Path::PathBuffer8 prefix(start, last ? end - 1 : pos);
        if (prefix.empty()) {
            ok = false;
            break;
        }
        if (!IsDirectory(prefix.c_str())) {
            if (mkdir(prefix.c_str(), 0777) == 0) {
                // Only a folder made by this very mkdir is recorded. One that existed before, or
                // that another process created in between, is accepted but must not be removed by
                // the rollback.
                made.push_back(prefix);
            } else if (errno != EEXIST || !IsDirectory(prefix.c_str())) {
                // A component that exists as something else is a failure too.
                ok = false;
                break;
            }
        }
        if (last) break;
    }
    if (ok) return true;
    // Only what this call made goes, deepest first, and only while empty.
    for (size_t i = made.size(); i > 0; --i) rmdir(made[i - 1].c_str());
    return false;
}

// Removal

struct Child {
    Path::PathBuffer8 name;
    bool directory;
};

using ChildList = quarnstl::vector<Child, LibraryAllocator>;

// The entries of a folder ("." and ".." left out), every name as it is on disk, so that none
// is passed over. False when the folder cannot be read.
bool ListChildren(const char* path, ChildList& children) {
    DIR* d = opendir(path);
    if (!d) return false;
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it is cleared first.
    errno = 0;
    while (dirent* e = readdir(d)) {
        if (IsDotName(e->d_name)) continue;
        children.push_back(Child{Path::PathBuffer8(e->d_name), EntryIsDirectory(dirfd(d), e)});
    }
    // Taken before closedir, which may change errno itself.
    bool ok = errno == 0;
    closedir(d);
    return ok;
}

Path::PathBuffer8 ChildOf(const Path::PathBuffer8& parent, const Path::PathBuffer8& name) {
    Path::PathBuffer8 child(parent);
    Path::Join(child, name.begin(), name.end());
    Path::Normalize(child);
    return child;
}

// The recursive removal lists at most this many entries of one folder.
constexpr size_t kMaxRemovalEntries = 0x100000;

// Where entry names go after a path of this many characters: after a '/' unless the path
// is empty, ends in one or already fills the buffer.
size_t NamePosition(size_t pathLength, bool endsInSeparator) {
    // A path of 3 characters without a final '/' puts names at 4; with 3 characters plus '/', the
    // length is 4 and stays 4.
    return pathLength == 0 || endsInSeparator || pathLength > kMaxPathLength - 2 ? pathLength : pathLength + 1;
}

// A name's length in characters (in bytes when it is not UTF-8).
size_t CharacterCount(const Path::PathBuffer8& name) {
    // A null destination of size 0 only measures: a two-byte UTF-8 letter such as "é" counts as 1.
    const int n = Quarn::StdC::Strlcpy(static_cast<char32_t*>(nullptr), name.c_str(), 0);
    return n < 0 ? name.size() : static_cast<size_t>(n);
}

// Empties the open directory fd (taken over) without following links. namePosition is
// where entry names start in the directory's full path, counted in characters: an entry
// whose full path would pass kMaxPathLength - 1 characters is a failure and stays.
bool RemoveContents(int fd, size_t namePosition) {
    DIR* d = fdopendir(fd);
    if (!d) {
        // fdopendir takes the descriptor over only on success, so on failure it has to be closed
        // here.
        close(fd);
        return false;
    }
    ChildList children;
    bool ok = true;
    errno = 0;
    // The names are collected first because deleting while reading could make readdir skip
    // entries. Entries beyond the limit are not deleted, and the removal of the folder itself then
    // fails because it is not empty.
    while (children.size() < kMaxRemovalEntries) {
        dirent* e = readdir(d);
        if (!e) {
            if (errno) ok = false;
            break;
        }
        if (IsDotName(e->d_name)) continue;
        children.push_back(Child{Path::PathBuffer8(e->d_name), EntryIsDirectory(dirfd(d), e)});
    }
    for (const Child& c : children) {
        // With names starting at 4, an entry "sub" gives length 7, and names inside it start at 8.
        const size_t length = namePosition + CharacterCount(c.name);
        if (length > kMaxPathLength - 1) {
            ok = false;
            continue;
        }
        if (c.directory) {
            // Opening relative to the directory's descriptor keeps the walk in this tree even if a
            // parent path is renamed. O_NOFOLLOW makes the open fail if the entry is a link,
            // instead of emptying its target.
            int sub = openat(dirfd(d), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            if (!RemoveContents(sub, NamePosition(length, false))) ok = false;
            // Tried even when emptying failed; a folder that still holds something is refused by
            // the system and stays.
            if (unlinkat(dirfd(d), c.name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirfd(d), c.name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    // This also closes fd. Each nesting level keeps its own descriptor open until its contents are
    // done.
    closedir(d);
    return ok;
}

bool RemoveTree(const char* path, size_t namePosition) {
    // Trailing slashes have to go, because lstat on "link/" would look at the link's target
    // instead of the link. A lone "/" is kept.
    Path::PathBuffer8 p(path);
    while (p.size() > 1 && p.back() == '/') p.resize(p.size() - 1);
    struct stat st;
    if (p.empty() || lstat(p.c_str(), &st) != 0) return false;
    // A link is removed by itself; the folder it points to keeps its contents.
    if (S_ISLNK(st.st_mode)) return unlink(p.c_str()) == 0;
    if (!S_ISDIR(st.st_mode)) return false;
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = RemoveContents(fd, namePosition);
    // rmdir stands first so that it runs even after a failure inside. True needs both the folder
    // gone and every step successful.
    return rmdir(p.c_str()) == 0 && ok;
}

bool RemoveCore(const char* path, bool recursive) {
    if (!path || !*path) return false;
    if (recursive) {
        // The recursive form limits path lengths in characters, not bytes, so the path is
        // converted to UTF-32 to count them. A path that does not fit is refused before anything
        // is deleted.
        char32_t buffer[kMaxPathLength];
        int n = Quarn::StdC::Strlcpy(buffer, path, kMaxPathLength);
        if (n < 0 || static_cast<size_t>(n) >= kMaxPathLength) return false;
        return RemoveRecursive(buffer, static_cast<size_t>(n));
    }
    // Without recursion only an empty folder can go, since rmdir refuses others.
    Path::PathBuffer8 p(path);
    Path::StripTrailingSeparator(p);
    return !p.empty() && rmdir(p.c_str()) == 0;
}

// Copy

// The path with its symbolic links and relative steps resolved, also when its last components do
// not exist yet.
bool Resolve(const char* path, Path::PathBuffer8& out) {
    Path::PathBuffer8 head(path);
    Path::PathBuffer8 tail;
    // Each round moves the last component from head to tail until realpath accepts the rest. For
    // "/a/b/new/x" with only "/a/b" present, tail grows from "x" to "new/x", and the result is
    // "/a/b/new/x" with links in "/a/b" resolved. A relative path may use up head entirely, and
    // then "." is resolved.
    for (;;) {
        char* real = realpath(head.empty() ? "." : head.c_str(), nullptr);
        if (real) {
            out.assign(real);
            // realpath allocates its result with malloc when given a null buffer, so it is
            // released with free.
            std::free(real);
            if (!tail.empty()) {
                if (out.back() != '/') out.push_back('/');
                out.append(tail.begin(), tail.end());
            }
            return true;
        }
        if (errno != ENOENT || head.empty()) return false;
        while (!head.empty() && head.back() == '/') head.resize(head.size() - 1);
        size_t slash = head.size();
        while (slash && head[slash - 1] != '/') --slash;
        Path::PathBuffer8 last(head.begin() + slash, head.end());
        // A ".." after a missing component cannot be resolved by text alone, so the path is given
        // up as unknown.
        if (last == Path::PathBuffer8("..") || last == Path::PathBuffer8(".")) return false;
        if (!tail.empty()) last.push_back('/');
        tail.insert(0, last.begin(), last.end());
        head.resize(slash);
    }
}

bool IsInside(const char* destination, const char* source) {
    Path::PathBuffer8 d, s;
    if (!Resolve(destination, d) || !Resolve(source, s)) return true;  // unknown: refuse
    if (d.size() < s.size() || std::memcmp(d.c_str(), s.c_str(), s.size()) != 0) return false;
    // A shared prefix is not enough: against "/a/b", the path "/a/bc" has 'c' at index 4 and is
    // outside, while "/a/b/c" has '/' there and is inside. Equal paths count as inside, and a
    // source of "/" contains everything.
    return d.size() == s.size() || s.back() == '/' || d[s.size()] == '/';
}

// A link already at a copy's destination is replaced (with overwrite), never written through:
// false when one is there and stays.
bool ClearLinkAt(const char* destination, bool overwrite) {
    struct stat st;
    // Nothing at the destination, or something other than a link, needs no clearing and returns
    // true.
    if (lstat(destination, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    return overwrite && unlink(destination) == 0;
}

bool CopyTree(Path::PathBuffer8 source, Path::PathBuffer8 destination, bool recursive, bool overwrite, bool top) {
    Path::Normalize(source);
    Path::Normalize(destination);
    if (!IsDirectory(source.c_str()) || destination.empty()) return false;
    // A copy into its own source would meet its own output while descending. The check is needed
    // once, since lower levels only extend both paths by the same names.
    if (top && IsInside(destination.c_str(), source.c_str())) return false;
    if (!IsDirectory(destination.c_str()) && !CreateCore(destination.c_str())) return false;

    ChildList children;
    if (!ListChildren(source.c_str(), children)) return false;
    bool ok = true;
    for (const Child& c : children) {
        // Skipped folders are not failures, so a copy without recursion can still return true.
        if (c.directory && !recursive) continue;
        Path::PathBuffer8 childSource = ChildOf(source, c.name);
        Path::PathBuffer8 childDestination = ChildOf(destination, c.name);
        if (c.directory) {
            // A link to a folder would pass the IsDirectory test in the nested call and the files
            // would land in its target, hence the clearing first.
            if (!ClearLinkAt(childDestination.c_str(), overwrite) ||
                !CopyTree(childSource, childDestination, recursive, overwrite, false))
                ok = false;
            continue;
        }
        struct stat st;
        // lstat keeps links recognisable so they are copied as links. In the branches below ok
        // comes last in the chain: placed first, an earlier failure would skip the remaining
        // copies.
        if (lstat(childSource.c_str(), &st) != 0) ok = false;
        else if (S_ISLNK(st.st_mode))
            ok = Internal::CopySymbolicLink(childSource.c_str(), childDestination.c_str(), overwrite) && ok;
        else
            ok = ClearLinkAt(childDestination.c_str(), overwrite) &&
                 Internal::CopyFile(childSource.c_str(), childDestination.c_str(), overwrite) && ok;
    }
    return ok;
}

// Attributes

bool SetAttributesTree(Path::PathBuffer8 path, uint32_t attributes, bool enable, bool recursive, bool includeSelf) {
    if (path.empty()) return false;
    Path::Normalize(path);
    // The folder itself comes before its contents, and a failure here stops the call with the
    // contents untouched.
    if (includeSelf && !File::SetAttributes(path.c_str(), attributes, enable)) return false;
    // Nothing listed is fine for a readable folder, a failure for one that cannot be read.
    ChildList children;
    if (!ListChildren(path.c_str(), children)) return false;
    bool ok = true;
    for (const Child& c : children) {
        if (c.directory && !recursive) continue;
        Path::PathBuffer8 child = ChildOf(path, c.name);
        if (c.directory) {
            // includeSelf concerns only the starting folder; subfolders reached by recursion are
            // themselves changed.
            if (!SetAttributesTree(child, attributes, enable, recursive, true)) ok = false;
            continue;
        }
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) ok = false;
        else if (!S_ISLNK(st.st_mode) && !File::SetAttributes(child.c_str(), attributes, enable))
            ok = false;  // links are left alone, and so are their targets
    }
    return ok;
}

// Emptiness: 1 empty, 0 not.
bool ScanEmpty(const char* path, uint32_t kinds, bool recursive, bool top) {
    DIR* d = opendir(path);
    if (!d) {
        // A missing directory (or a plain file) holds nothing; one that cannot be read may.
        return errno == ENOENT || (top && errno == ENOTDIR);
    }
    bool empty = true;
    while (dirent* e = readdir(d)) {
        if (IsDotName(e->d_name)) continue;
        bool isDirectory = EntryIsDirectory(dirfd(d), e);
        // Only the requested kinds count. With kEntryKindFile and recursion, a tree of nothing but
        // empty folders is empty; without recursion, files inside a subfolder go unnoticed.
        if (kinds & (isDirectory ? kEntryKindDirectory : kEntryKindFile)) {
            empty = false;
            break;
        }
        if (isDirectory && recursive) {
            Path::PathBuffer8 child(path);
            if (child.back() != '/') child.push_back('/');
            child.append(e->d_name);
            // A subfolder that vanished meanwhile counts as empty, but one that cannot be opened
            // for another reason makes the whole answer false.
            if (!ScanEmpty(child.c_str(), kinds, recursive, false)) {
                empty = false;
                break;
            }
        }
    }
    closedir(d);
    return empty;
}

}  // namespace

// The path need not end at length, but path[length] must be readable and writable: a terminator is
// put there for the conversion and the old character is restored before anything is removed. This
// lets a caller pass the front part of a longer buffer.
bool RemoveRecursive(char32_t* path, size_t length) {
    if (!path || length == 0 || path[0] == 0 || length >= kMaxPathLength) return false;
    char32_t saved = path[length];
    path[length] = 0;
    Path::PathBuffer8 text;
    bool converted = Internal::Convert(text, path);
    path[length] = saved;
    return converted && RemoveTree(text.c_str(), NamePosition(length, path[length - 1] == U'/'));
}

// A path that does not convert gives false in the forms that build a Utf8Path here. Create
// succeeds if the folder already exists, Rename insists on a folder as its source, and IsEmpty
// treats a null or empty path as empty.
#define QUARN_IO_DIRECTORY_FORMS(T)                                                                                   \
    bool Exists(const T* path) {                                                                                      \
        Utf8Path p(path, BufferLimit<T>());                                                                           \
        return p.ok() && IsDirectory(p.c_str());                                                                      \
    }                                                                                                                 \
    bool Create(const T* path) {                                                                                      \
        Utf8Path p(path);                                                                                             \
        return p.ok() && (IsDirectory(p.c_str()) || CreateCore(p.c_str()));                                           \
    }                                                                                                                 \
    bool Remove(const T* path, bool recursive) {                                                                      \
        Utf8Path p(path);                                                                                             \
        return p.ok() && RemoveCore(p.c_str(), recursive);                                                            \
    }                                                                                                                 \
    bool Rename(const T* source, const T* destination, bool overwrite) {                                              \
        Utf8Path s(source), d(destination);                                                                           \
        return s.ok() && d.ok() && IsDirectory(s.c_str()) && File::Rename(s.c_str(), d.c_str(), overwrite);           \
    }                                                                                                                 \
    bool Copy(const T* source, const T* destination, bool recursive, bool overwrite) {                                \
        Utf8Path s(source), d(destination);                                                                           \
        return s.ok() && d.ok() &&                                                                                    \
               CopyTree(Path::PathBuffer8(s.c_str()), Path::PathBuffer8(d.c_str()), recursive, overwrite, true);      \
    }                                                                                                                 \
    bool SetAttributes(const T* path, uint32_t attributes, bool enable, bool recursive, bool includeSelf) {           \
        Utf8Path p(path);                                                                                             \
        return p.ok() && SetAttributesTree(Path::PathBuffer8(p.c_str()), attributes, enable, recursive, includeSelf); \
    }                                                                                                                 \
    int64_t GetTime(const T* path, uint32_t timeKind) { return File::GetTime(path, timeKind); }                       \
    bool SetTime(const T* path, uint32_t timeKinds, int64_t seconds) {                                                \
        return File::SetTime(path, timeKinds, seconds);                                                               \
    }                                                                                                                 \
    bool IsEmpty(const T* path, uint32_t entryKinds, bool recursive) {                                                \
        if (!path || !*path) return true;                                                                             \
        Utf8Path p(path);                                                                                             \
        return p.ok() && ScanEmpty(p.c_str(), entryKinds, recursive, true);                                           \
    }

QUARN_IO_DIRECTORY_FORMS(char)
QUARN_IO_DIRECTORY_FORMS(char16_t)
QUARN_IO_DIRECTORY_FORMS(char32_t)
#undef QUARN_IO_DIRECTORY_FORMS

bool Move(const char* source, const char* destination) {
    // A plain rename: a destination on another file system makes it fail with nothing moved.
    return source && destination && rename(source, destination) == 0;
}

bool Move(const char16_t* source, const char16_t* destination) {
    Utf8Path s(source, kMaxPathLength), d(destination, kMaxPathLength);
    return s.ok() && d.ok() && rename(s.c_str(), d.c_str()) == 0;
}

bool Move(const char32_t* source, const char32_t* destination) {
    Utf8Path s(source), d(destination);
    if (!s.ok() || !d.ok()) return false;
    if (rename(s.c_str(), d.c_str()) == 0) return true;
    // EXDEV means that the two paths are on different file systems, which rename cannot bridge.
    // Only then is the move handed on; other errors are final. The wchar_t form arrives here too.
    return errno == EXDEV && Internal::MoveFileAcrossVolumes(s.c_str(), d.c_str());
}

namespace {
// Relies on wchar_t being 32 bits wide, as on Linux; with a 16-bit wchar_t the text would be
// misread.
const char32_t* U32(const wchar_t* s) { return reinterpret_cast<const char32_t*>(s); }
}  // namespace

// The cast selects the char32_t overload; passing the wchar_t pointer on unchanged would make each
// of these call itself.
bool Exists(const wchar_t* path) { return Exists(U32(path)); }
bool Create(const wchar_t* path) { return Create(U32(path)); }
bool Remove(const wchar_t* path, bool recursive) { return Remove(U32(path), recursive); }
bool Rename(const wchar_t* s, const wchar_t* d, bool o) { return Rename(U32(s), U32(d), o); }
bool Move(const wchar_t* s, const wchar_t* d) { return Move(U32(s), U32(d)); }
bool Copy(const wchar_t* s, const wchar_t* d, bool r, bool o) { return Copy(U32(s), U32(d), r, o); }
bool SetAttributes(const wchar_t* p, uint32_t a, bool e, bool r, bool s) { return SetAttributes(U32(p), a, e, r, s); }
int64_t GetTime(const wchar_t* path, uint32_t k) { return GetTime(U32(path), k); }
bool SetTime(const wchar_t* path, uint32_t k, int64_t t) { return SetTime(U32(path), k, t); }
bool IsEmpty(const wchar_t* path, uint32_t k, bool r) { return IsEmpty(U32(path), k, r); }

}  // namespace Quarn::IO::Directory
