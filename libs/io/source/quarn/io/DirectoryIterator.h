// Directory searches, one directory listings and recursive listings.
#pragma once

#include <quarn/io/PathString.h>

namespace Quarn::Allocator {
class ICoreAllocator;
}

#include <cstddef>
#include <cstdint>
#include <dirent.h>

namespace Quarn::IO {

// Kinds of listed entries, and the filter bits of a listing.
enum EntryKind : uint32_t {
    kEntryKindNone = 0,
    kEntryKindDirectory = 1,   // list directories
    kEntryKindFile = 2,        // list everything that is not a directory
    kEntryKindCurrentDir = 4,  // add "./" for the directory itself
    kEntryKindParentDir = 8,   // add "../" for its parent
    kEntryKindAll = 3
};

// One search in progress.
struct EntryFindData {
    bool mbReadFileStats;           // read times and size of each entry
    wchar_t mName[kMaxPathLength];  // a directory's name ends in '/'
    bool mbIsDirectory;
    bool mbIsAllocated;     // made by the search, freed by EntryFindFinish
    int64_t mCreationTime;  // status-change time
    int64_t mModificationTime;
    uint64_t mSize;
    wchar_t mDirectoryPath[kMaxPathLength];  // ends in '/'
    wchar_t mPattern[kMaxPathLength];
    DIR* mpDir;
};

// First entry of path whose name matches pattern (null: every name; case folded). A null record
// makes the search allocate its own. Null when the directory cannot be opened, holds no
// acceptable entry, or a path or pattern does not convert or fit.
EntryFindData* EntryFindFirst(const wchar_t* path, const wchar_t* pattern = nullptr, EntryFindData* data = nullptr);
EntryFindData* EntryFindFirst(const char* path, const char* pattern = nullptr, EntryFindData* data = nullptr);
EntryFindData* EntryFindFirst(const char16_t* path, const char16_t* pattern = nullptr, EntryFindData* data = nullptr);
EntryFindData* EntryFindFirst(const char32_t* path, const char32_t* pattern = nullptr, EntryFindData* data = nullptr);
// The next entry ("./" and "../" included), or null at the end (the record must still be finished).
EntryFindData* EntryFindNext(EntryFindData* data);
void EntryFindFinish(EntryFindData* data);

class DirectoryIterator {
public:
    using EntryString = Path::PathBufferW;

    struct Entry {
        EntryKind mType = kEntryKindNone;
        EntryString mName;
        int64_t mCreationTime = 0;
        int64_t mModificationTime = 0;
        uint64_t mSize = 0;
    };

    // A doubly linked list of entries whose nodes come from the list's allocator.
    class EntryList {
        struct Node {
            Node* mpPrev;
            Node* mpNext;
            Entry mEntry;
        };

    public:
        class iterator {
        public:
            explicit iterator(Node* n = nullptr) : mpNode(n) {}
            Entry& operator*() const { return mpNode->mEntry; }
            Entry* operator->() const { return &mpNode->mEntry; }
            iterator& operator++() {
                mpNode = mpNode->mpNext;
                return *this;
            }
            bool operator==(const iterator& o) const { return mpNode == o.mpNode; }
            bool operator!=(const iterator& o) const { return mpNode != o.mpNode; }

        private:
            friend class EntryList;
            Node* mpNode;
        };

        // A null allocator means the library allocator.
        explicit EntryList(Allocator::ICoreAllocator* allocator = nullptr, unsigned flags = 0);
        EntryList(const EntryList&) = delete;
        EntryList& operator=(const EntryList&) = delete;
        ~EntryList() { clear(); }

        iterator begin() const { return iterator(mpHead); }
        iterator end() const { return iterator(nullptr); }
        size_t size() const { return mnCount; }
        bool empty() const { return mnCount == 0; }
        Entry& front() { return mpHead->mEntry; }
        Entry& back() { return mpTail->mEntry; }

        Entry& push_back();
        Entry& push_front();
        iterator erase(iterator it);
        void clear();

    private:
        friend class DirectoryIterator;
        Node* NewNode();

        Node* mpHead = nullptr;
        Node* mpTail = nullptr;
        size_t mnCount = 0;
        Allocator::ICoreAllocator* mpAllocator;
        unsigned mnFlags;
    };

    // Lists one directory: directories (filter bit 1, names ending in '/'), other entries (bit 2),
    // "./" and "../" in front (bits 4 and 8). Returns the number of entries added.
    uint64_t Read(const wchar_t* path, EntryList& list, const wchar_t* pattern = nullptr, int filter = kEntryKindAll,
                  uint64_t maxCount = UINT64_MAX, bool readFileStats = true);

    // Lists a tree: per directory its files, then each subdirectory followed by what lies below
    // it. Paths are full, or relative to the top directory. Links are listed as files and never
    // descended. The pattern selects what is listed, not where the walk goes.
    uint64_t ReadRecursive(const wchar_t* path, EntryList& list, const wchar_t* pattern = nullptr,
                           int filter = kEntryKindAll, bool includeBaseDirectoryFiles = true, bool fullPaths = true,
                           uint64_t maxCount = UINT64_MAX, bool readFileStats = true);
    uint64_t ReadRecursive(const char* path, EntryList& list, const char* pattern = nullptr, int filter = kEntryKindAll,
                           bool includeBaseDirectoryFiles = true, bool fullPaths = true, uint64_t maxCount = UINT64_MAX,
                           bool readFileStats = true);
    uint64_t ReadRecursive(const char16_t* path, EntryList& list, const char16_t* pattern = nullptr,
                           int filter = kEntryKindAll, bool includeBaseDirectoryFiles = true, bool fullPaths = true,
                           uint64_t maxCount = UINT64_MAX, bool readFileStats = true);
    uint64_t ReadRecursive(const char32_t* path, EntryList& list, const char32_t* pattern = nullptr,
                           int filter = kEntryKindAll, bool includeBaseDirectoryFiles = true, bool fullPaths = true,
                           uint64_t maxCount = UINT64_MAX, bool readFileStats = true);

private:
    uint64_t mnListSize = 0;
    int mnRecursionDepth = 0;
    const wchar_t* mpBaseDirectory = nullptr;
    size_t mnBaseDirectoryLength = 0;
};

}  // namespace Quarn::IO
