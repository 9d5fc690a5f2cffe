// One node of the file-change watcher's snapshot: a file or directory with its last seen time and
// size, shared by reference between its parent's child set and the watcher's set of changes.
#pragma once

#include <quarnstl/hashtable.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>

namespace Quarn::Allocator {
class ICoreAllocator;
}

namespace Quarn::IO {

// A container allocator over an ICoreAllocator that can be exchanged; null means the library
// allocator. A failed allocation throws std::bad_alloc, as with every container allocator.
class FSEntryAllocator {
public:
    explicit FSEntryAllocator(Allocator::ICoreAllocator* allocator = nullptr,
                              const char* name = "QuarnIO/QuarnFileChangeNotification")
        : mpAllocator(allocator), mpName(name) {}

    void* allocate(size_t n, int flags = 0);
    void* allocate(size_t n, size_t alignment, size_t offset, int flags = 0);
    void deallocate(void* p, size_t n);

    Allocator::ICoreAllocator* get() const;
    void set(Allocator::ICoreAllocator* allocator) { mpAllocator = allocator; }

    friend bool operator==(const FSEntryAllocator& a, const FSEntryAllocator& b) { return a.get() == b.get(); }

private:
    Allocator::ICoreAllocator* mpAllocator;
    const char* mpName;
};

class FSEntry;

// FNV-1 over the low 16 bits of each character, in 64-bit arithmetic, up to a character whose low
// 16 bits are 0.
struct FSEntryHash {
    size_t operator()(const FSEntry* entry) const;
};
// Equal when the parents are the same entry and the names the same characters.
struct FSEntryEqual {
    bool operator()(const FSEntry* a, const FSEntry* b) const;
};

using FSEntrySet = quarnstl::hash_set<FSEntry*, FSEntryHash, FSEntryEqual, FSEntryAllocator>;

// Change flags; set bits are never cleared.
enum FSEntryChange : uint16_t {
    kFSEntryAddedOrRemoved = 1,
    kFSEntryTimeChanged = 4,
    kFSEntrySizeChanged = 16,
};

class FSEntry {
public:
    using NameString = quarnstl::basic_string<wchar_t, FSEntryAllocator, 31>;

    // Count 0, flags 0, empty name and child set, no parent; on the library allocator unless one
    // is given.
    explicit FSEntry(Allocator::ICoreAllocator* allocator = nullptr);
    ~FSEntry();
    FSEntry(const FSEntry&) = delete;
    FSEntry& operator=(const FSEntry&) = delete;

    // A new entry from the allocator (tag "QuarnIO/QuarnFileChangeNotification/FSEntry"), count 0.
    static FSEntry* Create(Allocator::ICoreAllocator* allocator);

    void AddRef() { ++mnRefCount; }
    // Destroys an entry made by Create when its count drops from 1 (or is 0).
    void Release();

    // Takes a reference unless an equal entry is listed; true when inserted.
    bool InsertChild(FSEntry* child);
    // Drops the child at the position, releasing it; returns the next position.
    FSEntrySet::iterator EraseChild(FSEntrySet::iterator position);
    // Releases every child.
    void ReleaseChildren();

    void SetName(const wchar_t* first, const wchar_t* last) { mName.assign(first, last); }
    void AppendName(const wchar_t* first, const wchar_t* last) { mName.append(first, last); }

    // Points the entry's own containers at another allocator; they must be empty and inline.
    void SetAllocator(Allocator::ICoreAllocator* allocator);
    Allocator::ICoreAllocator* GetAllocator() const { return mpAllocator; }

    uint16_t mnRefCount = 0;
    uint16_t mnFlags = 0;
    NameString mName;
    bool mbIsDirectory = false;
    int64_t mModificationTime = 0;
    uint64_t mSize = 0;
    FSEntry* mpParent = nullptr;
    FSEntrySet mChildren;
    FSEntrySet::iterator mPosition;  // the child where a resumed walk continues
    Allocator::ICoreAllocator* mpAllocator;
};

// Releases every entry of a set of references and empties it.
void ReleaseEntries(FSEntrySet& set);

}  // namespace Quarn::IO
