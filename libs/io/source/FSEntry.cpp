#include <quarn/io/FSEntry.h>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

#include <new>

namespace Quarn::IO {

// ---- FSEntryAllocator -------------------------------------------------------------------------

Allocator::ICoreAllocator* FSEntryAllocator::get() const { return mpAllocator ? mpAllocator : IO::GetAllocator(); }

void* FSEntryAllocator::allocate(size_t n, int flags) {
    Allocator::ICoreAllocator* a = get();
    void* p = a ? a->Alloc(n, mpName, static_cast<unsigned>(flags)) : nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}

void* FSEntryAllocator::allocate(size_t n, size_t alignment, size_t offset, int flags) {
    Allocator::ICoreAllocator* a = get();
    void* p = a ? a->Alloc(n, mpName, static_cast<unsigned>(flags), static_cast<unsigned>(alignment),
                           static_cast<unsigned>(offset))
                : nullptr;
    if (!p) throw std::bad_alloc();
    return p;
}

void FSEntryAllocator::deallocate(void* p, size_t n) {
    if (p) get()->Free(p, n);
}

// ---- hashing ----------------------------------------------------------------------------------

size_t FSEntryHash::operator()(const FSEntry* entry) const {
    uint64_t h = 2166136261u;
    for (const wchar_t* p = entry->mName.c_str();; ++p) {
        const uint64_t c = static_cast<uint32_t>(*p) & 0xFFFFu;
        if (!c) break;
        h = (h * 16777619u) ^ c;
    }
    return static_cast<size_t>(h);
}

bool FSEntryEqual::operator()(const FSEntry* a, const FSEntry* b) const {
    return a->mpParent == b->mpParent && a->mName.size() == b->mName.size() && a->mName == b->mName;
}

void ReleaseEntries(FSEntrySet& set) {
    for (FSEntry* entry : set) entry->Release();
    set.clear();
}

// ---- FSEntry ----------------------------------------------------------------------------------

FSEntry::FSEntry(Allocator::ICoreAllocator* allocator)
    : mName(FSEntryAllocator(allocator)),
      mChildren(FSEntryAllocator(allocator)),
      mpAllocator(allocator ? allocator : IO::GetAllocator()) {
    mPosition = mChildren.end();
}

FSEntry::~FSEntry() { ReleaseChildren(); }

FSEntry* FSEntry::Create(Allocator::ICoreAllocator* allocator) {
    if (!allocator) allocator = IO::GetAllocator();
    void* memory = allocator ? allocator->Alloc(sizeof(FSEntry), "QuarnIO/QuarnFileChangeNotification/FSEntry", 0, 8)
                             : nullptr;
    if (!memory) throw std::bad_alloc();
    return ::new (memory) FSEntry(allocator);
}

void FSEntry::Release() {
    if (mnRefCount > 1) {
        --mnRefCount;
        return;
    }
    Allocator::ICoreAllocator* allocator = mpAllocator;
    this->~FSEntry();
    allocator->Free(this, sizeof(FSEntry));
}

bool FSEntry::InsertChild(FSEntry* child) {
    if (!mChildren.insert(child).second) return false;
    child->AddRef();
    return true;
}

FSEntrySet::iterator FSEntry::EraseChild(FSEntrySet::iterator position) {
    FSEntry* child = *position;
    FSEntrySet::iterator next = mChildren.erase(position);
    child->Release();
    return next;
}

void FSEntry::ReleaseChildren() {
    ReleaseEntries(mChildren);
    mPosition = mChildren.end();
}

void FSEntry::SetAllocator(Allocator::ICoreAllocator* allocator) {
    // Memory the containers hold goes back to the allocator it came from first.
    NameString name(mName);
    ReleaseChildren();
    mChildren.reset();
    mName = NameString(mName.get_allocator());
    mpAllocator = allocator ? allocator : IO::GetAllocator();
    mName.get_allocator().set(allocator);
    mChildren.get_allocator().set(allocator);
    mName.assign(name.begin(), name.end());
    mPosition = mChildren.end();
}

}  // namespace Quarn::IO
