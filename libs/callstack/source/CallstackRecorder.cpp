#include <quarn/callstack/CallstackRecorder.h>

#include <quarn/callstack/AddressRepCache.h>
#include <quarn/callstack/Callstack.h>
#include <quarn/stdc/Printf.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace Quarn::Callstack {

namespace {

constexpr const char* kDebugName = "QuarnCallstack/QuarnCallstack/CallstackRecorder";
constexpr size_t kInitialBlockMap = 8;
constexpr size_t kMaxCaptureDepth = 32;

void Write(Quarn::IO::IStream& stream, const char* text) { stream.Write(text, std::strlen(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Addresses of a record

CallstackRecord::AddressList::~AddressList() {
    if (mpData != mInline) GetAllocator()->Free(mpData, mCount * sizeof(uint64_t));
}

void CallstackRecord::AddressList::Assign(const uint64_t* addresses, size_t count) {
    if (mpData != mInline) GetAllocator()->Free(mpData, mCount * sizeof(uint64_t));
    mpData = mInline;
    mCount = 0;
    if (count > kInlineCount) {
        auto* heap = static_cast<uint64_t*>(GetAllocator()->Alloc(count * sizeof(uint64_t), kDebugName, 0));
        if (heap == nullptr) return;
        mpData = heap;
    }
    if (count != 0) std::memcpy(mpData, addresses, count * sizeof(uint64_t));
    mCount = count;
}

// ---------------------------------------------------------------------------

CallstackRecorder::CallstackRecorder(Quarn::Allocator::ICoreAllocator* allocator)
    : mpAllocator(allocator != nullptr ? allocator : GetAllocator()),
      mRecords(Containers()),
      mOrder(NewQueue(mpAllocator)),
      mName(Containers()) {}

CallstackRecorder::~CallstackRecorder() {
    FreeQueue(mOrder, mpAllocator);
    FreeRecords();
}

CallstackRecorder::OrderQueue CallstackRecorder::NewQueue(Quarn::Allocator::ICoreAllocator* allocator) {
    OrderQueue queue;
    queue.mpBlocks = static_cast<uint32_t**>(allocator->Alloc(kInitialBlockMap * sizeof(uint32_t*), kDebugName, 0));
    if (queue.mpBlocks == nullptr) return queue;
    queue.mBlockCapacity = kInitialBlockMap;
    queue.mpBlocks[0] = static_cast<uint32_t*>(allocator->Alloc(kBlockEntries * sizeof(uint32_t), kDebugName, 0));
    if (queue.mpBlocks[0] != nullptr) queue.mBlockCount = 1;
    return queue;
}

CallstackAllocator CallstackRecorder::Containers() const { return CallstackAllocator(mpAllocator, kDebugName); }

void CallstackRecorder::FreeQueue(OrderQueue& queue, Quarn::Allocator::ICoreAllocator* allocator) {
    for (size_t i = 0; i < queue.mBlockCount; ++i) allocator->Free(queue.mpBlocks[i], kBlockEntries * sizeof(uint32_t));
    if (queue.mpBlocks != nullptr) allocator->Free(queue.mpBlocks, queue.mBlockCapacity * sizeof(uint32_t*));
    queue = OrderQueue();
}

void CallstackRecorder::FreeRecords() {
    for (auto it = mRecords.begin(); !(it == mRecords.end()); ++it) {
        CallstackRecord* record = it->second;
        Quarn::Allocator::ICoreAllocator* owner = record->mpOwner;
        if (record->mTag != nullptr) owner->Free(const_cast<char*>(record->mTag), std::strlen(record->mTag) + 1);
        record->~CallstackRecord();
        owner->Free(record, sizeof(CallstackRecord));
    }
    mRecords.reset();
}

void CallstackRecorder::SetAllocator(Quarn::Allocator::ICoreAllocator* allocator) {
    if (allocator == nullptr) allocator = GetAllocator();
    if (allocator == mpAllocator) return;
    // The queue, the table and the name move to the new allocator; records
    // keep theirs and are freed through it.
    OrderQueue fresh = NewQueue(allocator);
    for (size_t i = 0; i < mOrder.mCount; ++i)
        Append(fresh, allocator, mOrder.mpBlocks[i / kBlockEntries][i % kBlockEntries]);
    FreeQueue(mOrder, mpAllocator);
    mOrder = fresh;
    Table records(CallstackAllocator(allocator, kDebugName));
    for (auto it = mRecords.begin(); !(it == mRecords.end()); ++it) records.try_emplace_key(it->first, *it);
    mRecords.~Table();
    new (&mRecords) Table(CallstackAllocator(allocator, kDebugName));
    for (auto it = records.begin(); !(it == records.end()); ++it) mRecords.try_emplace_key(it->first, *it);
    mpAllocator = allocator;
    Text name(mName.c_str(), Containers());
    mName = std::move(name);
}

void CallstackRecorder::SetName(const char* name) { mName.assign(name != nullptr ? name : ""); }

uint32_t CallstackRecorder::HashCallstack(const uint64_t* addresses, size_t count) {
    uint32_t h = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) h = (h * 7919u) ^ (h >> 7) ^ static_cast<uint32_t>(addresses[i]);
    return h;
}

bool CallstackRecorder::Append(OrderQueue& q, Quarn::Allocator::ICoreAllocator* allocator, uint32_t hash) {
    if (q.mBlockCount == 0) return false;
    if (q.mCount == q.mBlockCount * kBlockEntries) {
        if (q.mBlockCount == q.mBlockCapacity) {
            const size_t capacity = q.mBlockCapacity * 2;
            auto** map = static_cast<uint32_t**>(allocator->Alloc(capacity * sizeof(uint32_t*), kDebugName, 0));
            if (map == nullptr) return false;
            std::memcpy(map, q.mpBlocks, q.mBlockCount * sizeof(uint32_t*));
            allocator->Free(q.mpBlocks, q.mBlockCapacity * sizeof(uint32_t*));
            q.mpBlocks = map;
            q.mBlockCapacity = capacity;
        }
        auto* block = static_cast<uint32_t*>(allocator->Alloc(kBlockEntries * sizeof(uint32_t), kDebugName, 0));
        if (block == nullptr) return false;
        q.mpBlocks[q.mBlockCount++] = block;
    }
    q.mpBlocks[q.mCount / kBlockEntries][q.mCount % kBlockEntries] = hash;
    ++q.mCount;
    return true;
}

bool CallstackRecorder::RecordCallstack(const char* tag, const uint64_t* addresses, size_t count, const void* filter) {
    if (mFilter != nullptr && mFilter != filter) return false;
    const uint32_t hash = HashCallstack(addresses, count);
    auto found = mRecords.find(hash);
    CallstackRecord* record = nullptr;
    if (found == mRecords.end()) {
        void* memory = mpAllocator->Alloc(sizeof(CallstackRecord), kDebugName, 0);
        if (memory == nullptr) return false;
        record = new (memory) CallstackRecord();
        record->mpOwner = mpAllocator;
        record->mHash = hash;
        // The caller's text may be gone by the time of the report.
        if (tag != nullptr) {
            const size_t length = std::strlen(tag);
            auto* copy = static_cast<char*>(mpAllocator->Alloc(length + 1, kDebugName, 0));
            if (copy != nullptr) {
                std::memcpy(copy, tag, length + 1);
                record->mTag = copy;
            }
        }
        record->mAddresses.Assign(addresses, count);
        mRecords.try_emplace_key(hash, hash, record);
    } else {
        record = found->second;
    }
    ++record->mCallCount;
    Append(mOrder, mpAllocator, hash);
    return true;
}

bool CallstackRecorder::RecordCurrentCallstack(const char* tag, const void* filter, size_t maxDepth) {
    if (mFilter != nullptr && mFilter != filter) return false;
    const size_t depth = std::min({maxDepth, mMaxDepth, kMaxCaptureDepth});
    void* captured[kMaxCaptureDepth + 2] = {};
    const size_t count = GetCallstack(captured, depth + 2, nullptr);
    if (count < 3) return false;
    uint64_t addresses[kMaxCaptureDepth + 2];
    // The first two are this function and its caller.
    for (size_t i = 2; i < count; ++i) addresses[i - 2] = reinterpret_cast<uint64_t>(captured[i]);
    return RecordCallstack(tag, addresses, count - 2, filter);
}

size_t CallstackRecorder::GetRecordingCount() { return mOrder.mCount; }

const CallstackRecord* CallstackRecorder::GetRecording(size_t index) {
    if (index >= mOrder.mCount) return nullptr;
    const uint32_t hash = mOrder.mpBlocks[index / kBlockEntries][index % kBlockEntries];
    auto found = mRecords.find(hash);
    return found == mRecords.end() ? nullptr : found->second;
}

void CallstackRecorder::AddressLine(uint64_t address, Quarn::IO::IStream& stream) {
    FixedString text;
    char buffer[2200];
    if (AddressRepCache* cache = GetAddressRepCache()) {
        const char* texts[kAddressRepCount] = {};
        int values[kAddressRepCount] = {};
        const int flags = AddressRepFlag(kAddressRepFileLine) | AddressRepFlag(kAddressRepSourceText);
        if (cache->GetAddressRepTexts(flags, address, texts, values, true) != 0) {
            if (texts[kAddressRepFileLine] != nullptr && texts[kAddressRepFileLine][0] != '\0') {
                Quarn::StdC::Snprintf(buffer, sizeof buffer, "      %s(%d)", texts[kAddressRepFileLine],
                                      values[kAddressRepFileLine]);
                text.assign(buffer);
            }
            if (texts[kAddressRepSourceText] != nullptr && texts[kAddressRepSourceText][0] != '\0') {
                text.append(": \n");
                text.append(texts[kAddressRepSourceText]);
                text.append("\n");
            }
        }
    }
    if (text.empty()) {
        const bool high = (address >> 32) != 0;
        Quarn::StdC::Snprintf(buffer, sizeof buffer, high ? "      0x%016llx" : "      0x%08llx",
                              static_cast<unsigned long long>(address));
        text.assign(buffer);
    }
    text.append("\n");
    stream.Write(text.c_str(), text.size());
}

bool CallstackRecorder::WriteReport(Quarn::IO::IStream& stream, bool inOrder) {
    char buffer[512];
    Quarn::StdC::Snprintf(buffer, sizeof buffer, "Callstack recording trace for %s:\n", mName.c_str());
    Write(stream, buffer);
    const auto writeAddresses = [&](const CallstackRecord& record) {
        for (uint64_t address : record.mAddresses) AddressLine(address, stream);
        Write(stream, "\n");
    };
    if (inOrder) {
        for (size_t i = 0; i < GetRecordingCount(); ++i) {
            const CallstackRecord* record = GetRecording(i);
            if (record == nullptr) continue;
            Quarn::StdC::Snprintf(buffer, sizeof buffer, "   %d: ", static_cast<int>(i + 1));
            Write(stream, buffer);
            if (record->mTag != nullptr && record->mTag[0] != '\0') Write(stream, record->mTag);
            Write(stream, "\n");
            writeAddresses(*record);
        }
        return true;
    }
    for (auto it = mRecords.begin(); !(it == mRecords.end()); ++it) {
        const CallstackRecord& record = *it->second;
        if (record.mTag != nullptr && record.mTag[0] != '\0') {
            Write(stream, "  ");
            Write(stream, record.mTag);
            Quarn::StdC::Snprintf(buffer, sizeof buffer, ", call count: %u\n", record.mCallCount);
        } else {
            Quarn::StdC::Snprintf(buffer, sizeof buffer, "  Call count: %u\n", record.mCallCount);
        }
        Write(stream, buffer);
        writeAddresses(record);
    }
    return true;
}

void CallstackRecorder::WriteAddressList(const Vector<uint64_t>& addresses, Quarn::IO::IStream& stream) {
    for (uint64_t address : addresses) AddressLine(address, stream);
    Write(stream, "\n");
}

}  // namespace Quarn::Callstack
