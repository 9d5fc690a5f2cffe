/*
 * Queries, creates, removes, renames and copies files by path through POSIX calls, and keeps a
 * small global stack of file handlers beside that. Except for the pattern search, which works on
 * 32-bit text, a path is first turned into UTF-8 by Utf8Path and then handed to a core that takes
 * plain char paths. One macro stamps out the char, char16_t and char32_t forms, and the wchar_t
 * forms go through the char32_t ones. Failure is told through the return value. A rename across
 * file systems falls back on a copy through a temporary file beside the destination.
 */
#include <quarn/io/FileOperations.h>

#include <quarn/io/DirectoryIterator.h>
#include <quarn/stdc/String.h>

#include "FileOperationsInternal.h"
#include "FilePathConvert.h"

#include <cerrno>
#include <dirent.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace Quarn::IO {
namespace {

using Internal::Utf8Path;

constexpr size_t kCopyChunk = 64 * 1024;

// The one gate for null, empty and missing paths: st is filled only when this returns true, so
// callers must not read it otherwise. Uses stat, so a link is judged by its target and a dangling
// link counts as missing.
bool StatOk(const char* path, struct stat& st) { return path && *path && stat(path, &st) == 0; }

bool IsRegular(const char* path) {
    struct stat st;
    return StatOk(path, st) && S_ISREG(st.st_mode);
}

// write may take fewer bytes than asked, so the rest is offered again: with n = 10 and a first
// write of 6, p moves on by 6 and 4 bytes remain. n = 0 succeeds without a system call.
bool WriteAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            // A signal arrived before anything was written; p and n are unchanged, so the same
            // write is repeated.
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies from the current offset of in up to its end. If each read fills the buffer, 150000 bytes
// go in pieces of 65536, 65536 and 18928, and the next read gives 0 and ends the loop. Both
// descriptors stay open; closing them is the caller's job.
bool CopyData(int in, int out) {
    char buffer[kCopyChunk];
    for (;;) {
        ssize_t r = read(in, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return true;
        // Only the r bytes just read are passed on; the rest of the buffer is stale after a short
        // read.
        if (!WriteAll(out, buffer, static_cast<size_t>(r))) return false;
    }
}

// The folder part of a path, for a temporary name beside it.
Path::PathBuffer8 FolderOf(const char* path) {
    // "a/b.txt" gives "a", "/b.txt" gives "/" and "b.txt" gives ".". The slash at the very start
    // needs its own case, since cutting before it would leave nothing of the root.
    const char* slash = std::strrchr(path, '/');
    if (!slash) return Path::PathBuffer8(".");
    if (slash == path) return Path::PathBuffer8("/");
    return Path::PathBuffer8(path, slash);
}

// The UTF-8 cores.

bool CreateCore(const char* path, bool truncate) {
    if (!path || !*path) return false;
    // Without O_EXCL an existing file is a success too, and keeps its contents unless truncate is
    // set. O_RDWR means that an existing file must be open to both reading and writing by this
    // process. The umask still takes bits away from 0666.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The three access bits come from the owner's part of the mode, not from a test of what this
// process may do. A regular file with mode 0644 gives readable and writable; the group and other
// bits play no part.
uint32_t AttributesOf(mode_t mode) {
    uint32_t bits = 0;
    if (mode & S_IRUSR) bits |= kAttributeReadable;
    if (mode & S_IWUSR) bits |= kAttributeWritable;
    if (mode & S_IXUSR) bits |= kAttributeExecutable;
    if (mode & 0x4000) bits |= kAttributeDirectory;
    if ((mode & 0xA000) == 0xA000) bits |= kAttributeAlias;
    return bits;
}

uint32_t GetAttributesCore(const char* path) {
    struct stat st;
    // 0 stands for a failed stat, but a regular file whose owner has no permissions gives 0 as
    // well, so it does not prove that the file is missing.
    return StatOk(path, st) ? AttributesOf(st.st_mode) : 0;
}

// Turns the chosen owner permission bits on or off and leaves the others alone: disabling
// kAttributeWritable on mode 0664 gives 0464. lstat is used here so that a link can be recognised
// as one before chmod, which would follow it.
bool SetAttributesCore(const char* path, uint32_t attributes, bool enable) {
    struct stat st;
    if (!path || !*path || lstat(path, &st) != 0) return false;
    mode_t mask = 0;
    if (attributes & kAttributeReadable) mask |= S_IRUSR;
    if (attributes & kAttributeWritable) mask |= S_IWUSR;
    if (attributes & kAttributeExecutable) mask |= S_IXUSR;
    // Attributes without a permission bit cannot be set; such a request succeeds and changes
    // nothing, provided the path exists.
    if (!mask) return true;
    // A link has no mode of its own here, and its target is not ours to change.
    if (S_ISLNK(st.st_mode)) return false;
    // 07777 drops the file type but keeps the set-id and sticky bits, so chmod does not clear them
    // by accident.
    mode_t mode = st.st_mode & 07777;
    return chmod(path, enable ? (mode | mask) : (mode & ~mask)) == 0;
}

// Tries a plain rename first, and copies only when that fails with EXDEV, meaning the two paths
// lie on different file systems. Any other error is final.
bool RenameCore(const char* source, const char* destination, bool overwrite) {
    if (!source || !destination || !*source || !*destination) return false;
    // rename replaces an existing file without asking, so the refusal has to come before it.
    if (!overwrite && IsRegular(destination)) return false;
    if (rename(source, destination) == 0) return true;
    if (errno != EXDEV) return false;
    return Internal::MoveFileAcrossVolumes(source, destination);
}

bool GetInfoCore(const char* path, FileInfo& info) {
    struct stat st;
    if (!StatOk(path, st)) {
        // On failure only the mask is written. The other fields keep what the caller had in them,
        // so they may be read only when the mask says they are valid.
        info.mValidMask = 0;
        return false;
    }
    info.mCreationTime = st.st_ctime;
    info.mModificationTime = st.st_mtime;
    info.mAccessTime = st.st_atime;
    info.mSize = static_cast<uint64_t>(st.st_size);
    info.mValidMask = kFileInfoValidAll;
    return true;
}

// kind selects one time and is compared as a whole, unlike the kinds of SetTimeCore, which are
// tested bit by bit. A value that matches no case gives 0.
int64_t TimeOf(const struct stat& st, uint32_t kind) {
    switch (kind) {
    case kFileTimeCreation: return st.st_ctime;
    case kFileTimeLastModification: return st.st_mtime;
    case kFileTimeLastAccess: return st.st_atime;
    default: return 0;
    }
}

int64_t GetTimeCore(const char* path, uint32_t kind) {
    struct stat st;
    // 0 is returned for a failed stat too, and is also the valid time of a file stamped at the
    // epoch.
    return StatOk(path, st) ? TimeOf(st, kind) : 0;
}

bool SetTimeCore(const char* path, uint32_t kinds, int64_t seconds) {
    if (!path || !*path) return false;
    // The time not asked for is left as it is; a link's own times are set, never its target's.
    struct timespec times[2];
    // utimensat fixes the order: access time first, modification time second. Times are set to
    // whole seconds, with the nanoseconds at 0.
    times[0] = (kinds & kFileTimeLastAccess) ? timespec{static_cast<time_t>(seconds), 0} : timespec{0, UTIME_OMIT};
    times[1] =
            (kinds & kFileTimeLastModification) ? timespec{static_cast<time_t>(seconds), 0} : timespec{0, UTIME_OMIT};
    return utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ExistsByPatternCore(const char32_t* path) {
    Path::PathBuffer32 text(path);
    const char32_t* slash = nullptr;
    for (const char32_t* p = text.begin(); p != text.end(); ++p)
        if (*p == U'/') slash = p;
    // The slash stays with the folder, so a pattern directly under the root keeps "/" as its
    // folder.
    Path::PathBuffer32 folder = slash ? Path::PathBuffer32(text.begin(), slash + 1) : Path::PathBuffer32();
    Path::PathBuffer32 name = slash ? Path::PathBuffer32(slash + 1, text.end()) : text;
    // The search record lives on this stack frame, so the search must be finished before the
    // function returns.
    EntryFindData record;
    record.mbReadFileStats = true;
    record.mbIsAllocated = false;
    record.mpDir = nullptr;
    EntryFindData* found = EntryFindFirst(folder.c_str(), name.c_str(), &record);
    // One match answers the question, so the search ends here. Below, found is only compared with
    // null; its record is not read after the finish.
    if (found) EntryFindFinish(found);
    return found != nullptr;
}

// Fixed buffers of the UTF-16 forms: a path needing 1024 bytes or more is refused.
template <typename T>
constexpr size_t BufferLimit() {
    // 0 tells Utf8Path that there is no limit, so only the char16_t forms are held to
    // kMaxPathLength.
    return std::is_same_v<T, char16_t> ? kMaxPathLength : 0;
}

}  // namespace

namespace Internal {

// Writes into the destination itself instead of replacing it, so an existing file keeps its inode
// and its other hard links see the new contents. Source checks come before the destination is
// opened, so a missing or non-regular source does not create one.
bool CopyFile(const char* source, const char* destination, bool overwrite) {
    if (!source || !destination || !*source || !*destination) return false;
    if (!overwrite && IsRegular(destination)) return false;
    // Without blocking, so that a FIFO is refused instead of waited on.
    int in = open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return false;
    struct stat s;
    // The type is checked on the open descriptor, so the answer belongs to the very file that is
    // read below.
    if (fstat(in, &s) != 0 || !S_ISREG(s.st_mode)) {
        close(in);
        return false;
    }
    // Opened without truncation first, so that a destination that is the source stays whole.
    int out = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out < 0) {
        close(in);
        return false;
    }
    struct stat d;
    // Device and inode together identify a file, so two spellings of one path, or two hard links
    // to it, are caught here while the data is still untouched.
    bool ok = fstat(out, &d) == 0 && !(d.st_dev == s.st_dev && d.st_ino == s.st_ino);
    // Old contents go before the copy, or a shorter source would leave the tail of the old file
    // behind. Only a regular file is truncated.
    if (ok && S_ISREG(d.st_mode)) ok = ftruncate(out, 0) == 0;
    // The mode comes last and through the descriptor that is already open, so a source with mode
    // 0444 can still be copied. 0777 leaves set-id and sticky bits out.
    ok = ok && CopyData(in, out) && fchmod(out, s.st_mode & 0777) == 0;
    close(in);
    // Some file systems report a write error only at close, so its result counts towards success.
    if (close(out) != 0) ok = false;
    return ok;
}

// The source is removed as the very last step, after the data is synced and in place under its new
// name. Up to the rename a failure leaves both paths as they were and removes the temporary file.
// If only the last unlink fails, the result is false although both files are complete.
bool MoveFileAcrossVolumes(const char* source, const char* destination) {
    struct stat s;
    // lstat does not follow links, so a symbolic link is refused rather than replaced by a copy of
    // its target.
    if (lstat(source, &s) != 0 || !S_ISREG(s.st_mode)) return false;
    Path::PathBuffer8 temp = FolderOf(destination);
    // The temporary file must share the destination's folder: a rename works only within one file
    // system, and there it swaps the new file in as one step.
    temp.append("/.quarn-move-XXXXXX");
    // Writes the chosen name over the X characters in temp, so temp holds the real name from here
    // on.
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) return false;
    // O_NOFOLLOW makes the open fail if the source has become a link since the lstat above.
    int in = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // mkostemp creates the file with mode 0600, so the source's permission bits have to be put on.
    // fsync comes before the rename and the unlink, so that the source is not given up while the
    // copy exists only in memory.
    bool ok = in >= 0 && CopyData(in, out) && fchmod(out, s.st_mode & 0777) == 0 && fsync(out) == 0;
    if (in >= 0) close(in);
    if (close(out) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), destination) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    return unlink(source) == 0;
}

bool IsDirectoryEntry(int dirFd, const char* name, unsigned char type) {
    // The type from readdir saves a system call per entry; fstatat is needed only for file systems
    // that do not report it.
    if (type != DT_UNKNOWN) return type == DT_DIR;
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Copies the link's text and not what it points to. A relative target such as "../x" is therefore
// resolved from the destination's folder afterwards, and a dangling link can be copied like any
// other.
bool CopySymbolicLink(const char* source, const char* destination, bool overwrite) {
    char target[PATH_MAX];
    // readlink does not add a terminating zero; one byte is held back for the one written below.
    ssize_t n = readlink(source, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = 0;
    // The common case needs no temporary name. symlink never replaces an entry, so EEXIST is what
    // reveals that one is in the way.
    if (symlink(target, destination) == 0) return true;
    if (errno != EEXIST || !overwrite) return false;
    struct stat d;
    // Anything but a folder may be replaced; a folder at the destination is refused even with
    // overwrite.
    if (lstat(destination, &d) != 0 || S_ISDIR(d.st_mode)) return false;
    // Put in place through a temporary link, so the old entry goes only when the new one is ready.
    Path::PathBuffer8 temp = FolderOf(destination);
    temp.append("/.quarn-link-");
    char suffix[32];
    // Process id and attempt number make the name, for example ".quarn-link-4242-0". If that name
    // is taken, the next number is tried, up to 99; any other error ends the search at once.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::snprintf(suffix, sizeof suffix, "%ld-%u", static_cast<long>(getpid()), attempt);
        Path::PathBuffer8 name(temp);
        name.append(suffix);
        if (symlink(target, name.c_str()) == 0) {
            if (rename(name.c_str(), destination) == 0) return true;
            // The temporary link must not stay behind when it could not be moved into place.
            unlink(name.c_str());
            return false;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace Internal

namespace File {

// Each public function converts its path and calls a core only if ok() holds, since c_str() may be
// null otherwise. Remove asks empty() instead, which covers a refused path and an empty one
// together. GetSize fails with all bits set, because 0 is the valid size of an empty file. The
// calls that only query or change attributes and times pass no limit.
#define QUARN_IO_FILE_FORMS(T)                                                                                         \
    bool Create(const T* path, bool truncate) {                                                                        \
        Utf8Path p(path, BufferLimit<T>());                                                                            \
        return p.ok() && CreateCore(p.c_str(), truncate);                                                              \
    }                                                                                                                  \
    bool Exists(const T* path) {                                                                                       \
        Utf8Path p(path, BufferLimit<T>());                                                                            \
        return p.ok() && IsRegular(p.c_str());                                                                         \
    }                                                                                                                  \
    bool IsWritable(const T* path) { return (GetAttributes(path) & kAttributeWritable) != 0; }                         \
    uint32_t GetAttributes(const T* path) {                                                                            \
        Utf8Path p(path);                                                                                              \
        return p.ok() ? GetAttributesCore(p.c_str()) : 0;                                                              \
    }                                                                                                                  \
    bool SetAttributes(const T* path, uint32_t attributes, bool enable) {                                              \
        Utf8Path p(path);                                                                                              \
        return p.ok() && SetAttributesCore(p.c_str(), attributes, enable);                                             \
    }                                                                                                                  \
    bool Remove(const T* path) {                                                                                       \
        Utf8Path p(path, BufferLimit<T>());                                                                            \
        return !p.empty() && unlink(p.c_str()) == 0;                                                                   \
    }                                                                                                                  \
    bool Rename(const T* source, const T* destination, bool overwrite) {                                               \
        Utf8Path s(source, BufferLimit<T>()), d(destination, BufferLimit<T>());                                        \
        return s.ok() && d.ok() && RenameCore(s.c_str(), d.c_str(), overwrite);                                        \
    }                                                                                                                  \
    bool Copy(const T* source, const T* destination, bool overwrite) {                                                 \
        Utf8Path s(source, BufferLimit<T>()), d(destination, BufferLimit<T>());                                        \
        return s.ok() && d.ok() && Internal::CopyFile(s.c_str(), d.c_str(), overwrite);                                \
    }                                                                                                                  \
    bool GetInfo(const T* path, FileInfo& info) {                                                                      \
        Utf8Path p(path);                                                                                              \
        if (!p.ok()) {                                                                                                 \
            info.mValidMask = 0;                                                                                       \
            return false;                                                                                              \
        }                                                                                                              \
        return GetInfoCore(p.c_str(), info);                                                                           \
    }                                                                                                                  \
    uint64_t GetSize(const T* path) {                                                                                  \
        Utf8Path p(path);                                                                                              \
        struct stat st;                                                                                                \
        return p.ok() && StatOk(p.c_str(), st) ? static_cast<uint64_t>(st.st_size) : ~uint64_t(0);                     \
    }                                                                                                                  \
    int64_t GetTime(const T* path, uint32_t timeKind) {                                                                \
        Utf8Path p(path);                                                                                              \
        return p.ok() ? GetTimeCore(p.c_str(), timeKind) : 0;                                                          \
    }                                                                                                                  \
    bool SetTime(const T* path, uint32_t timeKinds, int64_t seconds) {                                                 \
        Utf8Path p(path);                                                                                              \
        return p.ok() && SetTimeCore(p.c_str(), timeKinds, seconds);                                                   \
    }                                                                                                                  \
    bool ResolveAlias(const T* path, T* output, size_t capacity) {                                                     \
        Utf8Path p(path, kMaxPathLength);                                                                              \
        if (output && output != path && path) Quarn::StdC::Strlcpy(output, path, capacity, Quarn::StdC::Strlen(path)); \
        return p.ok() && IsRegular(p.c_str());                                                                         \
    }                                                                                                                  \
    bool CreateAlias(const T*, const T*, const T*, const T*) { return false; }

QUARN_IO_FILE_FORMS(char)
QUARN_IO_FILE_FORMS(char16_t)
QUARN_IO_FILE_FORMS(char32_t)
#undef QUARN_IO_FILE_FORMS

bool ExistsByPattern(const char32_t* path) { return path && ExistsByPatternCore(path); }

// Convert returns false for a null path, so no check of its own is needed here. The && keeps a
// text that did not convert away from the search.
bool ExistsByPattern(const char* path) {
    Path::PathBuffer32 text;
    return Internal::Convert(text, path) && ExistsByPatternCore(text.c_str());
}

bool ExistsByPattern(const char16_t* path) {
    Path::PathBuffer32 text;
    return Internal::Convert(text, path) && ExistsByPatternCore(text.c_str());
}

// The wchar_t forms are the 32-bit ones.
namespace {
// Valid only where wchar_t is 32 bits wide, as on Linux; with a 16-bit wchar_t the text would be
// read as the wrong units. The pointer is only reinterpreted, so null stays null and is handled by
// the char32_t form.
const char32_t* U32(const wchar_t* s) { return reinterpret_cast<const char32_t*>(s); }
// For output buffers, which the called form writes through.
char32_t* U32(wchar_t* s) { return reinterpret_cast<char32_t*>(s); }
}  // namespace

bool Create(const wchar_t* path, bool truncate) { return Create(U32(path), truncate); }
bool Exists(const wchar_t* path) { return Exists(U32(path)); }
bool ExistsByPattern(const wchar_t* path) { return ExistsByPattern(U32(path)); }
bool IsWritable(const wchar_t* path) { return (GetAttributes(U32(path)) & kAttributeWritable) != 0; }
uint32_t GetAttributes(const wchar_t* path) { return GetAttributes(U32(path)); }
bool SetAttributes(const wchar_t* path, uint32_t a, bool e) { return SetAttributes(U32(path), a, e); }
bool Remove(const wchar_t* path) { return Remove(U32(path)); }
bool Rename(const wchar_t* s, const wchar_t* d, bool o) { return Rename(U32(s), U32(d), o); }
bool Copy(const wchar_t* s, const wchar_t* d, bool o) { return Copy(U32(s), U32(d), o); }
bool GetInfo(const wchar_t* path, FileInfo& info) { return GetInfo(U32(path), info); }
uint64_t GetSize(const wchar_t* path) { return GetSize(U32(path)); }
int64_t GetTime(const wchar_t* path, uint32_t k) { return GetTime(U32(path), k); }
bool SetTime(const wchar_t* path, uint32_t k, int64_t t) { return SetTime(U32(path), k, t); }
bool ResolveAlias(const wchar_t* path, wchar_t* out, size_t cap) { return ResolveAlias(U32(path), U32(out), cap); }
bool CreateAlias(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) { return false; }

}  // namespace File

// Handler stack

namespace {
constexpr int kMaxHandlers = 8;
// The first gHandlerCount entries are in use, oldest first, and the last of them is the current
// handler. Nothing here locks the array or the count, so callers on several threads have to take
// turns.
FileHandlerEntry gHandlers[kMaxHandlers];
int gHandlerCount = 0;

intptr_t DefaultHandler(uint64_t) { return 0; }
}  // namespace

bool PushHandler(FileHandler handler, uint64_t context) {
    // A ninth handler is refused and the stack stays as it was. The same pair may be pushed twice
    // and then takes two places.
    if (gHandlerCount == kMaxHandlers) return false;
    gHandlers[gHandlerCount++] = {handler, context};
    return true;
}

// Takes out the oldest entry that matches both handler and context, wherever it stands. With A, B,
// C pushed, removing B leaves A, C and C stays current; a pair pushed twice needs two calls.
bool RemoveHandler(FileHandler handler, uint64_t context) {
    for (int i = 0; i < gHandlerCount; ++i) {
        if (gHandlers[i].mpHandler == handler && gHandlers[i].mContext == context) {
            // Closing the gap in order keeps the remaining handlers in the sequence in which they
            // were pushed.
            for (int k = i + 1; k < gHandlerCount; ++k) gHandlers[k - 1] = gHandlers[k];
            --gHandlerCount;
            return true;
        }
    }
    return false;
}

FileHandlerEntry GetHandler() {
    // With nothing pushed the caller still gets an entry it can call, which returns 0 for whatever
    // it is given.
    if (gHandlerCount == 0) return {DefaultHandler, 0};
    return gHandlers[gHandlerCount - 1];
}

// Drive records

DriveInfo::DriveInfo(const char* name, uint32_t type) : mType(type) { Internal::Convert(mName, name); }
// Convert clears mName before anything else, so a null name leaves it empty. The constructor does
// not report this; mType is set in either case.
DriveInfo::DriveInfo(const char16_t* name, uint32_t type) : mType(type) { Internal::Convert(mName, name); }
DriveInfo::DriveInfo(const char32_t* name, uint32_t type) : mType(type) { Internal::Convert(mName, name); }
DriveInfo::DriveInfo(const wchar_t* name, uint32_t type) : mType(type) { Internal::Convert(mName, name); }

}  // namespace Quarn::IO
