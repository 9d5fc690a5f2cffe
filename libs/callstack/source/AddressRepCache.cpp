/*
 * Remembers the text forms of addresses, so that a repeated question is answered from a map
 * instead of from the symbol sources. A query finds or creates the entry for its address, asks
 * mLookupSet when a wanted kind is missing, keeps what came back and hands out pointers into the
 * entry. Text is put into an entry through Store, which keeps mByteCount in step for
 * TrimToByteCount. A returned pointer is good until that text is replaced or its entry is erased,
 * so callers that keep text must copy it.
 */
#include <quarn/callstack/AddressRepCache.h>

#include <quarn/callstack/Callstack.h>

#include <cstring>

namespace Quarn::Callstack {

namespace {

constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/AddressRepCache";

AddressRepCache* gpAddressRepCache = nullptr;

// The terminator is counted too: "abc" costs 4 bytes, while an empty text costs nothing.
uint64_t TextBytes(const AddressRepEntry::Text& text) { return text.empty() ? 0 : text.size() + 1; }

}  // namespace

AddressRepCache::AddressRepCache(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : Quarn::Callstack::GetAllocator()),
      mEntries(CallstackAllocator(mpAllocator, kDebugName)),
      mLookupSet(mpAllocator) {}

AddressRepCache::~AddressRepCache() = default;

void AddressRepCache::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    if (allocator == nullptr) allocator = Quarn::Callstack::GetAllocator();
    mpAllocator = allocator;
    mEntries.get_allocator().set_allocator(allocator);
    mLookupSet.SetAllocator(allocator);
}

// A query for an unknown address creates an entry even if no text is ever found for it, which is
// why kEntryBytes is charged here and not in Store.
AddressRepEntry& AddressRepCache::Entry(uint64_t address) {
    auto found = mEntries.find(address);
    if (!(found == mEntries.end())) return found->second;
    mByteCount += kEntryBytes;
    return mEntries.try_emplace_key(address, address, CallstackAllocator(mpAllocator, kDebugName)).first->second;
}

// Expects kind to be in range, since it indexes mTexts unchecked. The text needs no terminator
// because length bounds it.
void AddressRepCache::Store(AddressRepEntry& entry, int kind, const char* text, size_t length, int value) {
    AddressRepEntry::Text& slot = entry.mTexts[kind];
    // The text replaced no longer counts.
    mByteCount -= TextBytes(slot);
    slot.assign(text, text + length);
    // Replacing "ab" by "main" takes 3 bytes off above and adds 5 here.
    mByteCount += TextBytes(slot);
    entry.mKindFlags |= AddressRepFlag(kind);
    if (kind == kAddressRepFileLine) entry.mLine = value;
    if (kind == kAddressRepFunction) entry.mFunctionOffset = value;
}

int AddressRepCache::GetAddressRepTexts(int kindFlags, uint64_t address, const char* texts[kAddressRepCount],
                                        int values[kAddressRepCount], bool lookUpMissing) {
    AddressRepEntry& entry = Entry(address);
    // Bits beyond the known kinds are dropped, so they can't make the entry look incomplete and
    // cause a lookup on each call.
    const int wanted = kindFlags & ((1 << kAddressRepCount) - 1);
    // A kind for which nothing was found gets no flag, so it is looked up again the next time it
    // is wanted.
    if (lookUpMissing && (wanted & ~entry.mKindFlags) != 0) {
        FixedString reps[kAddressRepCount];
        int found[kAddressRepCount] = {};
        mLookupSet.LookupAddressRep(kindFlags, address, reps, found);
        // Whatever came back non-empty is kept, flagged or not (the system's
        // fallback gives a function name without its flag).
        for (int kind = 0; kind < kAddressRepCount; ++kind) {
            if ((wanted & AddressRepFlag(kind)) == 0 || reps[kind].empty()) continue;
            Store(entry, kind, reps[kind].c_str(), reps[kind].size(), found[kind]);
        }
    }
    int result = 0;
    for (int kind = 0; kind < kAddressRepCount; ++kind) {
        // The flag alone is not enough: AddAddressRep with length 0 sets the flag and leaves the
        // text empty. Such a kind is no longer looked up, yet it is reported as not held.
        const bool held = (wanted & entry.mKindFlags & AddressRepFlag(kind)) != 0 && !entry.mTexts[kind].empty();
        texts[kind] = held ? entry.mTexts[kind].c_str() : nullptr;
        values[kind] = !held                         ? 0
                       : kind == kAddressRepFileLine ? entry.mLine
                       : kind == kAddressRepFunction ? entry.mFunctionOffset
                                                     : 0;
        if (held) result |= AddressRepFlag(kind);
    }
    return result;
}

int AddressRepCache::LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                                      int values[kAddressRepCount]) {
    const char* texts[kAddressRepCount];
    const int result = GetAddressRepTexts(kindFlags, address, texts, values, true);
    // A kind that is not held leaves the caller's string as it was, whereas its number has already
    // been set to 0.
    for (int kind = 0; kind < kAddressRepCount; ++kind)
        if (texts[kind] != nullptr) reps[kind].assign(texts[kind]);
    return result;
}

const char* AddressRepCache::GetAddressRepText(int kind, uint64_t address, int* pValue, bool lookUpMissing) {
    if (kind < 0 || kind >= kAddressRepCount) return nullptr;
    const char* texts[kAddressRepCount];
    int values[kAddressRepCount];
    if ((GetAddressRepTexts(AddressRepFlag(kind), address, texts, values, lookUpMissing) & AddressRepFlag(kind)) == 0)
        return nullptr;
    // Written on success alone; a caller's default survives a failed lookup.
    if (pValue != nullptr) *pValue = values[kind];
    return texts[kind];
}

void AddressRepCache::AddAddressRep(int kind, uint64_t address, const char* text, size_t length, int value) {
    if (kind < 0 || kind >= kAddressRepCount || text == nullptr) return;
    Store(Entry(address), kind, text, length, value);
}

// Erases whole entries, in the order the map iterates and not by age or use, until the count is at
// or below maxBytes.
void AddressRepCache::TrimToByteCount(size_t maxBytes) {
    if (maxBytes == 0) {
        mEntries.clear();
        mByteCount = 0;
        return;
    }
    auto it = mEntries.begin();
    while (mByteCount > maxBytes && !mEntries.empty()) {
        if (it == mEntries.end()) it = mEntries.begin();
        uint64_t bytes = kEntryBytes;
        for (const AddressRepEntry::Text& text : it->second.mTexts) bytes += TextBytes(text);
        // Stops at 0 because the count is unsigned and would otherwise wrap to a huge value and
        // keep the loop erasing.
        mByteCount = bytes < mByteCount ? mByteCount - bytes : 0;
        it = mEntries.erase(it);
    }
}

AddressRepCache* GetAddressRepCache() { return gpAddressRepCache; }

// Ownership does not move: the previous cache is returned, not destroyed, so the caller can put it
// back or dispose of it.
AddressRepCache* SetAddressRepCache(AddressRepCache* cache) {
    AddressRepCache* previous = gpAddressRepCache;
    gpAddressRepCache = cache;
    return previous;
}

}  // namespace Quarn::Callstack
