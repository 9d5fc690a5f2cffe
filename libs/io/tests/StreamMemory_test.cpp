/*
 * Tests FixedMemoryStream, which works inside a caller's block, and MemoryStream, which can copy,
 * take over, share and grow its memory. The cases check positions and sizes at the edges, how the
 * capacity grows, what a refused allocation leaves behind and who frees a block. The MemoryStream
 * tests share CountingAllocator as their instrument. It is declared before the streams that use it
 * and outlives them, so its counts can be compared after they are gone: equal numbers of
 * allocations and frees mean that no block leaked and no foreign one was freed.
 */
#include <quarn/io/StreamMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/IOSetup.h>

namespace Quarn::IO {
namespace {

// Counts what passes through it and can be told to refuse.
class CountingAllocator : public Allocator::ICoreAllocator {
public:
    void* Alloc(size_t size, const char* name, unsigned int) override {
        // A refused request is left out of both the count and the names, so the balance with frees
        // still holds after a failure.
        if (refuse) return nullptr;
        ++allocs;
        names.emplace_back(name != nullptr ? name : "");
        // Stale contents so that unzeroed bytes would show.
        void* p = ::operator new(size == 0 ? 1 : size);
        std::memset(p, 0xCD, size);
        return p;
    }
    void* Alloc(size_t size, const char* name, unsigned int flags, unsigned int, unsigned int) override {
        // Both overloads share one path, so requests through the longer one are counted, named and
        // refused the same way.
        return Alloc(size, name, flags);
    }
    void Free(void* block, size_t) override {
        // Counts each call, even one with a null block, so freeing something that did not come
        // from Alloc makes the two counts differ.
        ++frees;
        ::operator delete(block);
    }
    int allocs = 0;
    int frees = 0;
    bool refuse = false;
    std::vector<std::string> names;
};

// Builds the string from the size, so zero bytes inside the data take part in comparisons.
std::string Contents(const MemoryStream& s) { return std::string(static_cast<const char*>(s.GetData()), s.GetSize()); }

TEST(FixedMemoryStream, StaysInsideTheCallersBlock) {
    char block[8] = {'0', '1', '2', '3', '4', '5', '6', '7'};
    FixedMemoryStream s(block, 8);
    ASSERT_TRUE(s.SetPosition(6));
    // From position 6 only two of the four bytes fit. They are stored and the position moves to 8,
    // although the call returns false.
    EXPECT_FALSE(s.Write("abcd", 4));
    EXPECT_EQ(std::string(block, 8), "012345ab");
    EXPECT_EQ(s.GetSize(), 8u);
    EXPECT_EQ(s.GetPosition(), 8);

    EXPECT_FALSE(s.SetPosition(-1, kPositionBegin));
    EXPECT_EQ(s.GetPosition(), 8);
    // Three before the end of 8 is position 5, and one step on is 6, so the next read finds two
    // bytes.
    EXPECT_TRUE(s.SetPosition(-3, kPositionEnd));
    EXPECT_EQ(s.GetPosition(kPositionEnd), -3);
    EXPECT_TRUE(s.SetPosition(1, kPositionCurrent));
    char out[8];
    EXPECT_EQ(s.Read(out, 8), 2u);
    EXPECT_EQ(s.Read(out, 8), 0u);

    EXPECT_FALSE(s.SetSize(9));
    ASSERT_TRUE(s.SetSize(4));
    // The position was 8 and is pulled back to the new end.
    EXPECT_EQ(s.GetPosition(), 4);
    EXPECT_EQ(s.GetAvailable(), 0u);
    // Room within the capacity: the size grows back.
    ASSERT_TRUE(s.SetPosition(2));
    EXPECT_TRUE(s.Write("xyz", 3));
    EXPECT_EQ(s.GetSize(), 5u);

    // The copy keeps the position but takes the current size, 5, as its capacity, not the 8 bytes
    // of the original block.
    FixedMemoryStream copy(s);
    EXPECT_EQ(copy.GetPosition(), 5);
    EXPECT_EQ(copy.GetCapacity(), 5u);
}

TEST(MemoryStream, PositionsSizesAndOptions) {
    CountingAllocator allocator;
    {
        // With false as the third argument the stream works on a copy of its own, so the writes
        // below do not touch the literal whose const is cast away.
        MemoryStream fixed(const_cast<char*>("0123456789"), 10, false, true, &allocator);
        EXPECT_TRUE(fixed.SetSize(10));
        EXPECT_FALSE(fixed.SetSize(9));
        EXPECT_FALSE(fixed.SetSize(11));
        // With resizing off, a target past the end fails but still moves the position to the end,
        // 10. A refused negative target leaves the position alone.
        EXPECT_FALSE(fixed.SetPosition(12));
        EXPECT_EQ(fixed.GetPosition(), 10);
        ASSERT_TRUE(fixed.SetPosition(8));
        EXPECT_FALSE(fixed.Write("abc", 3));  // only what fits within the size
        EXPECT_EQ(Contents(fixed), "01234567ab");

        // Out-of-range values are adjusted, not rejected: a factor below 1 becomes 1, a negative
        // increment becomes 0, and fractions are cut towards zero, so 7.9 reads back as 7 and
        // -12.5 as -12.
        fixed.SetOption(MemoryStream::kOptionResizeFactor, 0.5f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionResizeFactor), 1.0f);
        fixed.SetOption(MemoryStream::kOptionResizeIncrement, -3.0f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionResizeIncrement), 0.0f);
        fixed.SetOption(MemoryStream::kOptionResizeIncrement, 7.9f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionResizeIncrement), 7.0f);
        fixed.SetOption(MemoryStream::kOptionStoredValue, -12.5f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionStoredValue), -12.0f);
        // An unknown option is ignored and reads as 0.
        fixed.SetOption(99, 5.0f);
        EXPECT_EQ(fixed.GetOption(99), 0.0f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionResizeEnabled), 0.0f);
        fixed.SetOption(MemoryStream::kOptionResizeEnabled, 2.0f);
        EXPECT_EQ(fixed.GetOption(MemoryStream::kOptionResizeEnabled), 1.0f);
        // Shrinking works now that resizing is on, and it pulls the position back from 10 to 4.
        EXPECT_TRUE(fixed.SetSize(4));
        EXPECT_EQ(fixed.GetPosition(), 4);
        EXPECT_TRUE(fixed.Close());
        EXPECT_EQ(fixed.GetSize(), 0u);
        EXPECT_EQ(fixed.GetData(), nullptr);
    }
    EXPECT_EQ(allocator.allocs, allocator.frees);
    // The stream allocates the bytes first and the shared pointer second, each under its own
    // default name.
    EXPECT_EQ(allocator.names[0], "QUARNIO/QuarnStreamMemory/data");
    EXPECT_EQ(allocator.names[1], "QUARNIO/QuarnStreamMemory/ptr");
}

TEST(MemoryStream, GrowsByFactorAndIncrement) {
    CountingAllocator allocator;
    struct Case {
        size_type capacity;
        float factor;
        float increment;
        size_type writeAt;
        size_type writeSize;
        size_type wantCapacity;
    };
    // The new capacity is the larger of capacity * factor + increment and the end of the write.
    // 100 * 2.0 + 5 gives 205 though only 110 is needed, while a write ending at 300 beats 150.
    // The last case ends exactly at 100, so nothing grows.
    const Case cases[] = {
            {1000, 1.5f, 0, 1000, 1, 1500}, {100, 1.5f, 0, 100, 1, 150}, {100, 1.5f, 0, 100, 200, 300},
            {100, 1.0f, 10, 100, 1, 110},   {100, 2.0f, 5, 50, 60, 205}, {0, 1.5f, 0, 0, 3, 3},
            {100, 1.5f, 0, 90, 10, 100},
    };
    for (const Case& c : cases) {
        // Null data with a size gives a stream that already has that size, which is why a write
        // inside it leaves the size at the capacity.
        MemoryStream s(nullptr, c.capacity, false, true, &allocator, "test/data");
        s.SetOption(MemoryStream::kOptionResizeEnabled, 1.0f);
        s.SetOption(MemoryStream::kOptionResizeFactor, c.factor);
        s.SetOption(MemoryStream::kOptionResizeIncrement, c.increment);
        ASSERT_TRUE(s.SetPosition(int64_t(c.writeAt)));
        const std::vector<char> bytes(c.writeSize, 'w');
        ASSERT_TRUE(s.Write(bytes.data(), bytes.size()));
        EXPECT_EQ(s.GetCapacity(), c.wantCapacity) << c.capacity << " + " << c.writeAt << "/" << c.writeSize;
        EXPECT_EQ(s.GetSize(), std::max(c.capacity, c.writeAt + c.writeSize));
    }
    EXPECT_EQ(allocator.allocs, allocator.frees);
    EXPECT_EQ(allocator.names[0], "test/data");
}

TEST(MemoryStream, GapPastTheEndReadsAsZeros) {
    CountingAllocator allocator;
    MemoryStream s(const_cast<char*>("0123456789"), 10, false, true, &allocator);
    s.SetOption(MemoryStream::kOptionResizeEnabled, 1.0f);
    // Moving past the end leaves the size at 10. The gap becomes part of the data once a byte is
    // written at 20, which makes the size 21.
    ASSERT_TRUE(s.SetPosition(20));
    EXPECT_EQ(s.GetSize(), 10u);
    EXPECT_EQ(s.GetAvailable(), 0u);
    char c;
    EXPECT_EQ(s.Read(&c, 1), 0u);
    ASSERT_TRUE(s.Write("z", 1));
    EXPECT_EQ(s.GetSize(), 21u);
    EXPECT_EQ(Contents(s), std::string("0123456789") + std::string(10, '\0') + "z");

    // Shrinking and growing again shows zeros, not the old bytes or the heap's.
    ASSERT_TRUE(s.SetSize(2));
    ASSERT_TRUE(s.SetSize(6));
    EXPECT_EQ(Contents(s), std::string("01") + std::string(4, '\0'));

    // A refused reallocation keeps the old position.
    allocator.refuse = true;
    ASSERT_TRUE(s.SetPosition(3));
    // The target lies beyond the capacity, so SetPosition itself has to allocate and can fail for
    // that reason.
    EXPECT_FALSE(s.SetPosition(1 << 20));
    EXPECT_EQ(s.GetPosition(), 3);
    // 3 - 5 is before the start, so this is refused without needing memory.
    EXPECT_FALSE(s.SetPosition(-5, kPositionCurrent));
    EXPECT_EQ(s.GetPosition(), 3);
    const std::vector<char> big(1000, 'b');
    EXPECT_FALSE(s.Write(big.data(), big.size()));
    EXPECT_EQ(s.GetSize(), 6u);
    // A failed SetData keeps the old data instead of leaving the stream empty.
    EXPECT_FALSE(s.SetData(nullptr, 50));
    EXPECT_EQ(s.GetSize(), 6u);
    EXPECT_FALSE(s.Reserve(100));
    allocator.refuse = false;
    EXPECT_TRUE(s.Reserve(100));
    EXPECT_EQ(s.GetCapacity(), 100u);
    // A request below the current capacity of 100 returns false.
    EXPECT_FALSE(s.Reserve(50));
}

TEST(MemoryStream, CopiesShareUntilOneGrows) {
    CountingAllocator allocator;
    {
        MemoryStream first(const_cast<char*>("abcdefgh"), 8, false, true, &allocator);
        first.SetOption(MemoryStream::kOptionResizeEnabled, 1.0f);
        // The copy takes over the options too: second grows further down without having resizing
        // switched on itself.
        MemoryStream second(first);
        EXPECT_EQ(first.GetSharedPointer(), second.GetSharedPointer());
        EXPECT_EQ(first.GetSharedPointer()->GetRefCount(), 2);

        // A write within the capacity goes to the shared block, so it shows through first as well.
        ASSERT_TRUE(second.SetPosition(2));
        ASSERT_TRUE(second.Write("XY", 2));
        EXPECT_EQ(Contents(first), "abXYefgh");

        ASSERT_TRUE(second.SetPosition(0, kPositionEnd));
        ASSERT_TRUE(second.Write("!", 1));  // past the shared capacity: a private block
        EXPECT_NE(first.GetSharedPointer(), second.GetSharedPointer());
        EXPECT_EQ(first.GetSharedPointer()->GetRefCount(), 1);
        ASSERT_TRUE(second.SetPosition(0));
        ASSERT_TRUE(second.Write("Q", 1));
        EXPECT_EQ(Contents(first), "abXYefgh");
        EXPECT_EQ(Contents(second), "QbXYefgh!");
    }
    EXPECT_EQ(allocator.allocs, allocator.frees);
}

TEST(MemoryStream, BlocksHandedOverOrShared) {
    CountingAllocator allocator;
    {
        // A block handed over with the free flag is freed by the stream.
        void* owned = allocator.Alloc(4, "caller", 0);
        std::memcpy(owned, "wxyz", 4);
        MemoryStream s(owned, 4, true, true, &allocator);
        EXPECT_EQ(s.GetData(), owned);
        EXPECT_EQ(Contents(s), "wxyz");
        // Null is accepted when the stream is to make a block itself, but not when it is asked to
        // take one over.
        EXPECT_FALSE(s.SetData(nullptr, 4, true));
    }
    EXPECT_EQ(allocator.allocs, allocator.frees);

    char local[4] = {'l', 'o', 'c', 'a'};
    {
        // The fourth argument is false here, so the stream uses the array without freeing it.
        MemoryStream s(local, 4, true, false, &allocator);
        EXPECT_EQ(Contents(s), "loca");
    }
    EXPECT_EQ(allocator.allocs, allocator.frees);  // the caller's memory was left alone

    auto* block = new (&allocator, "blk", 0) SharedPointer(size_type(16), &allocator, nullptr);
    ASSERT_NE(block, nullptr);
    // The count starts at 0, so the test takes a reference first. Without it the block would go
    // away together with the last stream.
    block->AddRef();
    {
        MemoryStream a(block, 16);
        MemoryStream b(block, 0);  // no size: no reference
        EXPECT_EQ(b.GetSharedPointer(), nullptr);
        EXPECT_EQ(block->GetRefCount(), 2);
        EXPECT_TRUE(b.SetSharedPointer(block, 8));
        EXPECT_EQ(block->GetRefCount(), 3);
        // Setting null returns false and also empties b, so its size of 8 does not remain.
        EXPECT_FALSE(b.SetSharedPointer(nullptr, 8));
        EXPECT_EQ(b.GetSize(), 0u);
    }
    EXPECT_EQ(block->GetRefCount(), 1);
    EXPECT_EQ(block->Release(), 0);
    EXPECT_EQ(allocator.allocs, allocator.frees);

    // Created with count 0 and released once: freed.
    auto* once = new (&allocator, "blk", 0) SharedPointer(size_type(8), &allocator, nullptr);
    // Release on a count of 0 frees the object and returns 0, not -1.
    EXPECT_EQ(once->Release(), 0);
    EXPECT_EQ(allocator.allocs, allocator.frees);
}

}  // namespace
}  // namespace Quarn::IO
