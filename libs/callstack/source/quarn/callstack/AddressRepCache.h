#pragma once
// Addresses to text through a lookup set, remembering per address every text
// found, so that a repeated address costs one hash look-up. No lock: one
// thread at a time.
#include <quarn/callstack/AddressRepLookup.h>
#include <quarn/callstack/CallstackAllocator.h>

#include <quarnstl/hashtable.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Quarn::Callstack {

// What the cache keeps per address.
struct AddressRepEntry {
    using Text = quarnstl::basic_string<char, CallstackAllocator, 23>;

    explicit AddressRepEntry(const CallstackAllocator& allocator)
        : mTexts{Text(allocator), Text(allocator), Text(allocator), Text(allocator)} {}

    Text mTexts[kAddressRepCount];  // by kind; empty when not known
    int mKindFlags = 0;             // the flags of the kinds stored
    int mFunctionOffset = 0;        // the value of kind 1
    int mLine = 0;                  // the value of kind 0
};

class AddressRepCache : public IAddressRepLookupBase {
public:
    // Bytes an entry counts besides its texts (each counts its length plus one).
    static constexpr uint64_t kEntryBytes = 192;

    explicit AddressRepCache(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    ~AddressRepCache() override;
    AddressRepCache(const AddressRepCache&) = delete;
    AddressRepCache& operator=(const AddressRepCache&) = delete;

    void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);

    using IAddressRepLookupBase::LookupAddressRep;
    // The texts found are copied into reps (the others keep theirs); every value is written.
    int LookupAddressRep(int kindFlags, uint64_t address, FixedString reps[kAddressRepCount],
                         int values[kAddressRepCount]) override;

    // Texts point into the entry and stay valid until it is changed or removed.
    int GetAddressRepTexts(int kindFlags, uint64_t address, const char* texts[kAddressRepCount],
                           int values[kAddressRepCount], bool lookUpMissing);
    const char* GetAddressRepText(int kind, uint64_t address, int* pValue, bool lookUpMissing);
    // Stores the first length characters of text as the address's text of the kind.
    void AddAddressRep(int kind, uint64_t address, const char* text, size_t length, int value);
    // Removes entries, first in table order, until the count is at most maxBytes; 0 removes all.
    void TrimToByteCount(size_t maxBytes);

    uint64_t GetByteCount() const { return mByteCount; }
    size_t GetEntryCount() const { return mEntries.size(); }
    // The member set, for adding symbol files and source directories.
    AddressRepLookupSet& GetLookupSet() { return mLookupSet; }

private:
    struct AddressHash {
        size_t operator()(uint64_t address) const { return static_cast<size_t>(address); }
    };
    using Table =
            quarnstl::hash_map<uint64_t, AddressRepEntry, AddressHash, std::equal_to<uint64_t>, CallstackAllocator>;

    AddressRepEntry& Entry(uint64_t address);
    void Store(AddressRepEntry& entry, int kind, const char* text, size_t length, int value);

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    Table mEntries;
    AddressRepLookupSet mLookupSet;
    uint64_t mByteCount = 0;
};

// The process-wide cache (not owned), null until one is installed.
AddressRepCache* GetAddressRepCache();
// Installs one and returns the previous.
AddressRepCache* SetAddressRepCache(AddressRepCache* cache);

}  // namespace Quarn::Callstack
