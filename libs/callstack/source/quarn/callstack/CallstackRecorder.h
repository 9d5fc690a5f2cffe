#pragma once
// Counts how often each distinct call stack was recorded and keeps the order
// of the recordings; the report lists them in order or by call stack, each
// address as file(line) when the process-wide address cache knows it, else in
// hex. No lock: one thread at a time, or the holder serialises the calls.
#include <quarn/callstack/CallstackAllocator.h>
#include <quarn/io/Stream.h>

#include <quarnstl/hashtable.h>
#include <quarnstl/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Quarn::Callstack {

// One distinct call stack.
struct CallstackRecord {
    // The return addresses: 16 inline, more on the heap of the library allocator.
    class AddressList {
    public:
        static constexpr size_t kInlineCount = 16;

        AddressList() = default;
        AddressList(const AddressList&) = delete;
        AddressList& operator=(const AddressList&) = delete;
        ~AddressList();

        void Assign(const uint64_t* addresses, size_t count);
        size_t size() const { return mCount; }
        const uint64_t* begin() const { return mpData; }
        const uint64_t* end() const { return mpData + mCount; }
        uint64_t operator[](size_t i) const { return mpData[i]; }
        bool IsInline() const { return mpData == mInline; }

    private:
        uint64_t mInline[kInlineCount] = {};
        uint64_t* mpData = mInline;
        size_t mCount = 0;
    };

    uint32_t mHash = 0;
    // A copy of the tag given with the first recording (never the caller's pointer).
    const char* mTag = nullptr;
    AddressList mAddresses;
    uint32_t mCallCount = 0;
    // Where the record and its tag came from.
    Quarn::Allocator::ICoreAllocator* mpOwner = nullptr;
};

class CallstackRecorder {
public:
    static constexpr size_t kDefaultMaxDepth = 32;

    explicit CallstackRecorder(Quarn::Allocator::ICoreAllocator* allocator = nullptr);
    virtual ~CallstackRecorder();
    CallstackRecorder(const CallstackRecorder&) = delete;
    CallstackRecorder& operator=(const CallstackRecorder&) = delete;

    virtual void SetAllocator(Quarn::Allocator::ICoreAllocator* allocator);
    // False, and nothing recorded, when a filter is set and differs.
    virtual bool RecordCallstack(const char* tag, const uint64_t* addresses, size_t count, const void* filter);
    virtual size_t GetRecordingCount();
    // The record of the index-th recording; null when index is not below the count.
    virtual const CallstackRecord* GetRecording(size_t index);

    // Records the caller's call stack, at most the smaller depth less one frames.
    __attribute__((noinline)) bool RecordCurrentCallstack(const char* tag, const void* filter, size_t maxDepth);
    bool WriteReport(Quarn::IO::IStream& stream, bool inOrder);
    void WriteAddressList(const Vector<uint64_t>& addresses, Quarn::IO::IStream& stream);

    void SetFilter(const void* filter) { mFilter = filter; }
    void SetMaxDepth(size_t depth) { mMaxDepth = depth; }
    void SetName(const char* name);

    static uint32_t HashCallstack(const uint64_t* addresses, size_t count);

private:
    struct IdentityHash {
        size_t operator()(uint32_t hash) const { return hash; }
    };
    using Table =
            quarnstl::hash_map<uint32_t, CallstackRecord*, IdentityHash, std::equal_to<uint32_t>, CallstackAllocator>;
    using Text = quarnstl::basic_string<char, CallstackAllocator, 23>;

    // The order queue: blocks of 32 hashes behind a block map.
    static constexpr size_t kBlockEntries = 32;
    struct OrderQueue {
        uint32_t** mpBlocks = nullptr;
        size_t mBlockCapacity = 0;
        size_t mBlockCount = 0;
        size_t mCount = 0;
    };

    CallstackAllocator Containers() const;
    void AddressLine(uint64_t address, Quarn::IO::IStream& stream);
    static OrderQueue NewQueue(Quarn::Allocator::ICoreAllocator* allocator);
    static bool Append(OrderQueue& queue, Quarn::Allocator::ICoreAllocator* allocator, uint32_t hash);
    static void FreeQueue(OrderQueue& queue, Quarn::Allocator::ICoreAllocator* allocator);
    void FreeRecords();

    Quarn::Allocator::ICoreAllocator* mpAllocator;
    Table mRecords;
    OrderQueue mOrder;
    const void* mFilter = nullptr;
    size_t mMaxDepth = kDefaultMaxDepth;
    Text mName;
};

}  // namespace Quarn::Callstack
