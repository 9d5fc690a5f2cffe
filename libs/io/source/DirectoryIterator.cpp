/*
 * Lists directories, either one entry at a time through a find record or in bulk into a linked
 * list of entries. EntryFindFirst opens the directory and stores path and pattern in the record,
 * EntryFindNext continues from them, and EntryFindFinish closes it. Read drives that sequence with
 * a record on the stack, and ReadRecursive calls Read for each folder it visits. The recursion
 * keeps its depth, running count and base path length in the iterator object, so one iterator can
 * serve only one recursive listing at a time.
 */
#include <quarn/io/DirectoryIterator.h>

#include <quarn/io/FnMatch.h>

#include "FileOperationsInternal.h"
#include "FilePathConvert.h"

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>
#include <quarn/stdc/String.h>

#include <cstring>
#include <cwchar>
#include <new>
#include <sys/stat.h>

namespace Quarn::IO {
namespace {

// Caps how many subfolders ReadRecursive takes from a single folder, at 1,048,576; it does not
// limit the whole listing.
constexpr uint64_t kMaxSubdirectories = 0x100000;

// Reads entries until one is accepted; dir is the UTF-8 directory path ending in '/'.
bool ReadAccepted(EntryFindData* data, const Path::PathBuffer8& dir, const char* pattern, bool skipDots) {
    while (dirent* e = readdir(data->mpDir)) {
        // By convention, inode 0 marks an unused directory slot.
        if (e->d_ino == 0) continue;
        if (skipDots && Internal::IsDotName(e->d_name)) continue;
        // The name is converted from UTF-8 to wide characters, and length counts the latter. A
        // name that does not convert or does not fit is passed over, not reported as an error.
        int length = Quarn::StdC::Strlcpy(data->mName, e->d_name, kMaxPathLength);
        if (length <= 0 || length > static_cast<int>(kMaxPathLength) - 1) continue;
        // The pattern sees the name as stored on disk, before a folder's '/' is added. An empty
        // pattern accepts every name.
        if (*pattern && !FnMatch(pattern, e->d_name, kFnMatchCaseFold)) continue;

        Path::PathBuffer8 full(dir);
        full.append(e->d_name);
        bool isDirectory = Internal::IsDirectoryEntry(dirfd(data->mpDir), e->d_name, e->d_type);
        data->mbIsDirectory = isDirectory;
        // Folders are marked by a trailing '/', so "sub" becomes "sub/". The 2 leaves room for the
        // slash and the terminator; a name too long for both keeps its plain form.
        if (isDirectory && data->mName[length - 1] != L'/' && static_cast<size_t>(length) + 2 <= kMaxPathLength) {
            data->mName[length] = L'/';
            data->mName[length + 1] = 0;
        }
        data->mCreationTime = 0;
        data->mModificationTime = 0;
        data->mSize = 0;
        struct stat st;
        // A failed stat, for instance on a dangling link, leaves times and size at 0 and the entry
        // is still accepted.
        if (data->mbReadFileStats && stat(full.c_str(), &st) == 0) {
            data->mCreationTime = st.st_ctime;
            data->mModificationTime = st.st_mtime;
            data->mSize = static_cast<uint64_t>(st.st_size);
        }
        return true;
    }
    return false;
}

// Returns false for null, for text that does not convert and for text that would be cut off, so a
// shortened path is never used.
template <typename S>
bool ToWide(wchar_t* out, const S* s) {
    if (!s) return false;
    int n = Quarn::StdC::Strlcpy(out, s, kMaxPathLength);
    return n >= 0 && static_cast<size_t>(n) < kMaxPathLength;
}

}  // namespace

EntryFindData* EntryFindFirst(const wchar_t* path, const wchar_t* pattern, EntryFindData* data) {
    if (!path) return nullptr;
    if (!*path && pattern && !*pattern) return nullptr;
    size_t pathLength = StdC::Strlen(path);
    bool needsSlash = pathLength && path[pathLength - 1] != L'/';
    // The record keeps the directory with its '/' and the pattern; what does not fit is refused.
    if (pathLength + (needsSlash ? 1 : 0) >= kMaxPathLength) return nullptr;
    if (pattern && StdC::Strlen(pattern) >= kMaxPathLength) return nullptr;

    Path::PathBuffer8 dir;
    if (!Internal::Convert(dir, path)) return nullptr;
    Path::PathBuffer8 patternText;
    if (pattern && !Internal::Convert(patternText, pattern)) return nullptr;

    DIR* d = opendir(dir.c_str());
    if (!d) return nullptr;
    bool owned = false;
    // A record passed in must have mbReadFileStats set beforehand, since it is read as it stands.
    // One allocated here is zeroed and has stats switched on.
    if (!data) {
        Allocator::ICoreAllocator* a = GetAllocator();
        void* memory = a ? a->Alloc(sizeof(EntryFindData), "QuarnIO/QuarnFileDirectory/EntryFindData", 0,
                                    alignof(EntryFindData))
                         : nullptr;
        if (!memory) {
            closedir(d);
            return nullptr;
        }
        std::memset(memory, 0, sizeof(EntryFindData));
        data = static_cast<EntryFindData*>(memory);
        data->mbReadFileStats = true;
        owned = true;
    }
    // EntryFindFinish goes by this to decide whether the record's memory is freed or stays with
    // the caller.
    data->mbIsAllocated = owned;
    data->mpDir = d;
    // ReadAccepted appends entry names directly to dir, so the separator has to be in place first.
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    // With no acceptable entry everything is undone here, so a null return leaves the caller
    // nothing to finish.
    if (!ReadAccepted(data, dir, patternText.c_str(), true)) {
        closedir(d);
        data->mpDir = nullptr;
        if (owned) GetAllocator()->Free(data, sizeof(EntryFindData));
        return nullptr;
    }
    // EntryFindNext rebuilds its directory and pattern from these two fields, which must therefore
    // stay unchanged between calls. The extra 1 copies the terminator.
    std::memcpy(data->mDirectoryPath, path, (pathLength + 1) * sizeof(wchar_t));
    if (needsSlash) {
        data->mDirectoryPath[pathLength] = L'/';
        data->mDirectoryPath[pathLength + 1] = 0;
    }
    if (pattern) std::memcpy(data->mPattern, pattern, (StdC::Strlen(pattern) + 1) * sizeof(wchar_t));
    else std::wcscpy(data->mPattern, L"*");
    return data;
}

// Null means that no further entry was accepted, but the directory stays open until
// EntryFindFinish. Unlike the first call, this one lets "./" and "../" through.
EntryFindData* EntryFindNext(EntryFindData* data) {
    if (!data || !data->mpDir) return nullptr;
    Path::PathBuffer8 dir, pattern;
    if (!Internal::Convert(dir, data->mDirectoryPath) || !Internal::Convert(pattern, data->mPattern)) return nullptr;
    return ReadAccepted(data, dir, pattern.c_str(), false) ? data : nullptr;
}

void EntryFindFinish(EntryFindData* data) {
    if (!data) return;
    if (data->mpDir) {
        closedir(data->mpDir);
        // Clearing the handle keeps a second call on a caller-owned record from closing it twice.
        // An allocated record is gone after the first call.
        data->mpDir = nullptr;
    }
    if (data->mbIsAllocated) GetAllocator()->Free(data, sizeof(EntryFindData));
}

// The other character types are widened into stack buffers and use the wchar_t version. A null
// pattern stays null instead of becoming an empty string.
#define QUARN_IO_FIND_FIRST(T)                                                            \
    EntryFindData* EntryFindFirst(const T* path, const T* pattern, EntryFindData* data) { \
        wchar_t widePath[kMaxPathLength];                                                 \
        wchar_t widePattern[kMaxPathLength];                                              \
        if (!ToWide(widePath, path)) return nullptr;                                      \
        if (pattern && !ToWide(widePattern, pattern)) return nullptr;                     \
        return EntryFindFirst(widePath, pattern ? widePattern : nullptr, data);           \
    }
QUARN_IO_FIND_FIRST(char)
QUARN_IO_FIND_FIRST(char16_t)
QUARN_IO_FIND_FIRST(char32_t)
#undef QUARN_IO_FIND_FIRST

// Entry list

DirectoryIterator::EntryList::EntryList(Allocator::ICoreAllocator* allocator, unsigned flags)
    : mpAllocator(allocator ? allocator : GetAllocator()), mnFlags(flags) {}

// The node is counted but not yet linked; push_back and push_front do that. A missing allocator is
// reported as std::bad_alloc, just like exhausted memory.
DirectoryIterator::EntryList::Node* DirectoryIterator::EntryList::NewNode() {
    void* memory = mpAllocator
                           ? mpAllocator->Alloc(sizeof(Node), "QuarnIO/DirectoryIterator/Entry", mnFlags, alignof(Node))
                           : nullptr;
    if (!memory) throw std::bad_alloc();
    Node* node = new (memory) Node{nullptr, nullptr, Entry()};
    ++mnCount;
    return node;
}

DirectoryIterator::Entry& DirectoryIterator::EntryList::push_back() {
    Node* node = NewNode();
    // With an empty list mpTail is null, so the node becomes the head as well; otherwise the old
    // tail points to it.
    node->mpPrev = mpTail;
    (mpTail ? mpTail->mpNext : mpHead) = node;
    mpTail = node;
    return node->mEntry;
}

DirectoryIterator::Entry& DirectoryIterator::EntryList::push_front() {
    Node* node = NewNode();
    node->mpNext = mpHead;
    (mpHead ? mpHead->mpPrev : mpTail) = node;
    mpHead = node;
    return node->mEntry;
}

// The iterator must refer to a node of this list, as it is dereferenced unchecked. A missing
// neighbour means the head or tail itself moves. The result refers to the following node, or holds
// null after the last one.
DirectoryIterator::EntryList::iterator DirectoryIterator::EntryList::erase(iterator it) {
    Node* node = it.mpNode;
    Node* next = node->mpNext;
    (node->mpPrev ? node->mpPrev->mpNext : mpHead) = next;
    (next ? next->mpPrev : mpTail) = node->mpPrev;
    node->~Node();
    mpAllocator->Free(node, sizeof(Node));
    --mnCount;
    return iterator(next);
}

void DirectoryIterator::EntryList::clear() {
    while (mpHead) erase(iterator(mpHead));
}

// Listings

uint64_t DirectoryIterator::Read(const wchar_t* path, EntryList& list, const wchar_t* pattern, int filter,
                                 uint64_t maxCount, bool readFileStats) {
    EntryFindData record;
    record.mbReadFileStats = readFileStats;
    record.mbIsAllocated = false;
    record.mpDir = nullptr;
    EntryFindData* d = EntryFindFirst(path, pattern, &record);
    if (!d) return 0;
    uint64_t added = 0;
    // The next entry is fetched only while there is room, so reaching maxCount ends the loop
    // without another directory read.
    for (; d && added < maxCount; d = added < maxCount ? EntryFindNext(d) : nullptr) {
        // EntryFindNext can deliver these two; they are added below instead, and only if the
        // filter asks for them.
        if (!std::wcscmp(d->mName, L"./") || !std::wcscmp(d->mName, L"../")) continue;
        EntryKind kind = d->mbIsDirectory ? kEntryKindDirectory : kEntryKindFile;
        if (!(filter & kind)) continue;
        Entry& e = list.push_back();
        e.mType = kind;
        e.mName.assign(d->mName);
        e.mCreationTime = d->mCreationTime;
        e.mModificationTime = d->mModificationTime;
        e.mSize = d->mSize;
        ++added;
    }
    // Each is pushed to the front, so "../" goes first to leave the order "./", "../", then the
    // rest. Both count towards maxCount, and come ahead of entries the list already held.
    for (const wchar_t* name : {L"../", L"./"}) {
        int bit = name[1] == L'.' ? kEntryKindParentDir : kEntryKindCurrentDir;
        if (!(filter & bit) || added >= maxCount) continue;
        Entry& e = list.push_front();
        e.mType = kEntryKindDirectory;
        e.mName.assign(name);
        e.mCreationTime = record.mCreationTime;
        e.mModificationTime = record.mModificationTime;
        e.mSize = record.mSize;
        ++added;
    }
    EntryFindFinish(&record);
    return added;
}

uint64_t DirectoryIterator::ReadRecursive(const wchar_t* path, EntryList& list, const wchar_t* pattern, int filter,
                                          bool includeBaseDirectoryFiles, bool fullPaths, uint64_t maxCount,
                                          bool readFileStats) {
    // Only the outermost call resets the count and sets the base; nested calls add to the same
    // totals.
    const bool top = mnRecursionDepth++ == 0;
    if (top) {
        mnListSize = 0;
        mpBaseDirectory = path;
        size_t n = StdC::Strlen(path);
        // The length includes the separator: "a/b" and "a/b/" both give 4, so cutting 4 characters
        // from "a/b/c.txt" leaves "c.txt".
        mnBaseDirectoryLength = n + ((n && path[n - 1] == L'/') ? 0 : 1);
    }
    const size_t pathLength = StdC::Strlen(path);
    const bool pathHasSlash = pathLength && path[pathLength - 1] == L'/';
    // Names from Read are bare and need joining to path; a subfolder's name arrives already
    // joined. Without fullPaths the base prefix is then cut off.
    auto makePath = [&](EntryString& name, bool join) {
        if (join) {
            EntryString full(path, path + pathLength);
            if (!pathHasSlash) full.push_back(L'/');
            full.append(name.begin(), name.end());
            name = std::move(full);
        }
        if (!fullPaths) name.erase(0, mnBaseDirectoryLength);
    };

    if ((filter & kEntryKindFile) && mnListSize < maxCount && (includeBaseDirectoryFiles || !top)) {
        // Remembering the old tail lets the loop below rewrite just the new nodes. Read is asked
        // for files only, so it puts nothing at the front.
        EntryList::Node* before = list.mpTail;
        uint64_t n = Read(path, list, pattern, kEntryKindFile, maxCount - mnListSize, readFileStats);
        for (EntryList::Node* node = before ? before->mpNext : list.mpHead; node; node = node->mpNext)
            makePath(node->mEntry.mName, true);
        mnListSize += n;
    }

    if (mnListSize < maxCount) {
        EntryList directories;
        // No pattern is passed, so files deep in a folder whose own name does not match are still
        // found. The pattern only decides which folders are listed.
        Read(path, directories, nullptr, kEntryKindDirectory, kMaxSubdirectories, readFileStats);
        const bool selective = pattern && *pattern;
        for (Entry& sub : directories) {
            if (mnListSize >= maxCount) break;
            EntryString child(path, path + pathLength);
            Path::Join(child, sub.mName.begin(), sub.mName.end());
            if ((filter & kEntryKindDirectory) &&
                (!selective || FnMatch(pattern, sub.mName.c_str(), kFnMatchCaseFold))) {
                Entry& e = list.push_back();
                e.mType = kEntryKindDirectory;
                e.mName = child;
                makePath(e.mName, false);
                e.mCreationTime = sub.mCreationTime;
                e.mModificationTime = sub.mModificationTime;
                e.mSize = sub.mSize;
                ++mnListSize;
            }
            // The folder's own entry was added first, so it precedes its contents. The return
            // value can be ignored because mnListSize already includes what was added.
            ReadRecursive(child.c_str(), list, pattern, filter, true, fullPaths, maxCount, readFileStats);
        }
    }

    --mnRecursionDepth;
    // This is the running total of the whole listing, not the count for this folder.
    return mnListSize;
}

#define QUARN_IO_READ_RECURSIVE(T)                                                                               \
    uint64_t DirectoryIterator::ReadRecursive(const T* path, EntryList& list, const T* pattern, int filter,      \
                                              bool includeBaseDirectoryFiles, bool fullPaths, uint64_t maxCount, \
                                              bool readFileStats) {                                              \
        wchar_t widePath[kMaxPathLength];                                                                        \
        wchar_t widePattern[kMaxPathLength];                                                                     \
        if (!ToWide(widePath, path)) return 0;                                                                   \
        if (pattern && !ToWide(widePattern, pattern)) return 0;                                                  \
        return ReadRecursive(widePath, list, pattern ? widePattern : nullptr, filter, includeBaseDirectoryFiles, \
                             fullPaths, maxCount, readFileStats);                                                \
    }
// Text that does not convert or fit returns 0, the same as an empty listing.
QUARN_IO_READ_RECURSIVE(char)
QUARN_IO_READ_RECURSIVE(char16_t)
QUARN_IO_READ_RECURSIVE(char32_t)
#undef QUARN_IO_READ_RECURSIVE

}  // namespace Quarn::IO
