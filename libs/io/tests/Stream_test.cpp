/*
 * Exercises the stream classes through their public calls: fixed type identifiers, reference
 * counting, and reading, writing and seeking on a null stream, on a window into a parent and on a
 * wrapper over standard streams. An in-memory parent defined here backs the window tests; its
 * public fields let a test change access rights, state or read failure between two calls. Most
 * streams live on the stack, while the two deletion tests place theirs on the heap or in a test
 * allocator and watch a destructor counter.
 */
#include <quarn/io/FileStream.h>
#include <quarn/io/StreamChild.h>
#include <quarn/io/StreamCpp.h>
#include <quarn/io/StreamNull.h>
#include <quarn/test/TestAllocator.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>

using namespace Quarn::IO;

namespace {
// A read-write stream over a string, enough to serve as a parent.
class StringParent : public StreamTmpl<0x7E570001> {
public:
    explicit StringParent(std::string data) : mData(std::move(data)) {}

    uint32_t GetAccessFlags() const override { return mAccess; }
    int32_t GetState() const override { return mState; }
    bool Close() override { return true; }
    size_type GetSize() const override { return mData.size(); }
    bool SetSize(size_type) override { return false; }
    // Positions from the end are zero or negative: with 10 bytes and mPos at 4, kPositionEnd gives
    // -6. Relative to the current position the answer is 0.
    int64_t GetPosition(PositionBase base) const override {
        return base == kPositionBegin ? int64_t(mPos)
               : base == kPositionEnd ? int64_t(mPos) - int64_t(mData.size())
                                      : 0;
    }
    bool SetPosition(int64_t offset, PositionBase base) override {
        // Just absolute offsets are taken, so a caller has to add its own base first. An offset
        // equal to the size is allowed and leaves nothing to read.
        if (base != kPositionBegin || offset < 0 || size_type(offset) > mData.size()) return false;
        mPos = size_type(offset);
        return true;
    }
    size_type GetAvailable() const override { return mData.size() - mPos; }
    size_type Read(void* buffer, size_type size) override {
        // The error value differs from 0, which means the end of the data.
        if (mFailReads) return kSizeError;
        size_type n = std::min(size, GetAvailable());
        std::memcpy(buffer, mData.data() + mPos, n);
        mPos += n;
        return n;
    }
    bool Flush() override { return true; }
    bool Write(const void* data, size_type size) override {
        // Grows the string only if the write passes its end; otherwise the bytes behind the
        // written part keep their values.
        if (mPos + size > mData.size()) mData.resize(mPos + size);
        std::memcpy(mData.data() + mPos, data, size);
        mPos += size;
        return true;
    }

    std::string mData;
    size_type mPos = 0;
    uint32_t mAccess = kAccessReadWrite;
    int32_t mState = 0;
    bool mFailReads = false;
};
}  // namespace

TEST(StreamTypes, IdentifiersAreFixed) {
    EXPECT_EQ(StreamNull().GetType(), 0x025C9BB3u);
    EXPECT_EQ(StreamChild().GetType(), 0x3472233Au);
    EXPECT_EQ(StreamCpp().GetType(), 0x040311CFu);
    // The template argument is the identifier itself, given in decimal and checked in hex:
    // 317343164 is 0x12EA45BC.
    EXPECT_EQ(StreamTmpl<317343164>::kTypeStream, 0x12EA45BCu);
    EXPECT_EQ(StreamTmpl<49476720>::kTypeStream, 0x02F2F470u);
    EXPECT_EQ(StreamTmpl<879895506>::kTypeStream, 0x347223D2u);
    EXPECT_EQ(StreamTmpl<879895296>::kTypeStream, 0x34722300u);
    // Both markers sit at the very top of the 64-bit range, where no real byte count collides with
    // them.
    EXPECT_EQ(kSizeError, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(kSizeEnd, 0xFFFFFFFFFFFFFFFEull);
}

// Every stream offers asynchronous reads and writes, whether or not an executor exists yet.
TEST(StreamTypes, AsynchronousAccessIsAlwaysOffered) {
    StreamNull null;
    StreamChild child;
    StreamCpp cpp;
    FileStream file("/nonexistent");
    // The element type is spelled out because the four addresses have different pointer types,
    // from which a braced list cannot deduce a common one.
    for (IStream* stream : std::initializer_list<IStream*>{&null, &child, &cpp, &file}) {
        EXPECT_TRUE(stream->SupportsAsyncRead()) << std::hex << stream->GetType();
        EXPECT_TRUE(stream->SupportsAsyncWrite()) << std::hex << stream->GetType();
    }
}

TEST(StreamImpl, ReleaseOfLastReferenceDeletesHeapStream) {
    // Static because a member of a local class cannot use the function's automatic variables;
    // reset by hand so that a repeated run in one process starts from zero.
    static int destroyed;
    destroyed = 0;
    struct Counted : StreamNull {
        ~Counted() override { ++destroyed; }
    };
    // A new stream starts with zero references, so the first AddRef gives 1. The Release that
    // returns 0 has already deleted the object, and s must not be used after it.
    IStream* s = new Counted;
    EXPECT_EQ(s->AddRef(), 1);
    EXPECT_EQ(s->AddRef(), 2);
    EXPECT_EQ(s->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(s->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(StreamImpl, CopyKeepsAllocatorAndStartsAtZero) {
    StreamNull a;
    a.AddRef();
    a.AddRef();
    // The two references belong to whoever holds a, so the copy must not inherit them: a stands at
    // 2 and b at 0.
    StreamNull b(a);
    EXPECT_EQ(b.GetRefCount(), 0);
    EXPECT_EQ(b.GetAllocator(), a.GetAllocator());
}

TEST(StreamNull, SinkAndEndlessSource) {
    StreamNull s;
    char buf[10];
    // Filled beforehand to show that Read reports all 10 bytes as read yet leaves the buffer as it
    // was.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(s.Read(buf, 10), 10u);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'x'));
    EXPECT_TRUE(s.Write("abc", 3));
    // The amount available is a fixed figure and does not follow the size, which stays 0 even
    // after the write.
    EXPECT_EQ(s.GetAvailable(), 0x0FFFFFFFu);
    EXPECT_EQ(s.GetAccessFlags(), uint32_t(kAccessReadWrite));
    EXPECT_EQ(s.GetSize(), 0u);
    int64_t end = s.GetPosition(kPositionEnd);
    EXPECT_TRUE(s.SetPosition(end, kPositionEnd));
    EXPECT_EQ(s.GetPosition(kPositionBegin), 0);
}

TEST(StreamChild, OpenChecksWindowAgainstParent) {
    StringParent parent("0123456789");
    // The offset must lie below the parent's size and the window must end within it: 9+0 opens,
    // 10+0 does not, and 5+6 would end at 11 of 10. In the last case 1 plus the largest size wraps
    // to 0, so a bare check of the sum would let it through.
    struct Case {
        size_type offset, size;
        bool ok;
    } cases[] = {
            {0, 10, true},  {2, 3, true},  {9, 1, true},   {9, 0, true},
            {10, 0, false}, {5, 6, false}, {11, 0, false}, {1, ~size_type(0), false},
    };
    for (const Case& c : cases) {
        StreamChild child;
        EXPECT_EQ(child.Open(&parent, c.offset, c.size), c.ok) << c.offset << "+" << c.size;
        // An open child reports read access here although the parent is read-write; a refused one
        // reports none.
        EXPECT_EQ(child.GetAccessFlags(), c.ok ? uint32_t(kAccessRead) : 0u);
    }
    StreamChild none(nullptr, 0, 1);
    EXPECT_EQ(none.GetAccessFlags(), 0u);
    parent.mAccess = kAccessWrite;
    StreamChild unreadable;
    EXPECT_FALSE(unreadable.Open(&parent, 0, 1));
    parent.mAccess = kAccessReadWrite;
    // The refused second Open leaves the first window in force, hence the size of 2. After Close
    // the child has no parent, and the calls fail before they touch a buffer, so a null one will
    // do.
    StreamChild twice(&parent, 0, 2);
    EXPECT_FALSE(twice.Open(&parent, 1, 2)) << "an open child cannot be opened again";
    EXPECT_EQ(twice.GetSize(), 2u);
    EXPECT_TRUE(twice.Close());
    EXPECT_EQ(twice.GetStream(), nullptr);
    EXPECT_EQ(twice.Read(nullptr, 1), kSizeError);
    EXPECT_FALSE(twice.Write("a", 1));
    EXPECT_FALSE(twice.SetPosition(0));
}

TEST(StreamChild, ReadAndWriteStayInsideWindow) {
    StringParent parent("0123456789");
    // The window covers the parent's bytes "23456". Child position 3 is parent offset 5, so a
    // request for 10 bytes is cut to the two that remain, "56".
    StreamChild child(&parent, 2, 5);
    char buf[16] = {};
    EXPECT_TRUE(child.SetPosition(3));
    EXPECT_EQ(child.Read(buf, 10), 2u);
    EXPECT_EQ(std::string(buf, 2), "56");
    EXPECT_EQ(child.GetAvailable(), 0u);
    EXPECT_EQ(child.Read(buf, 10), 0u);

    // Two before the end is child position 3 again. Just "ab" fits and replaces the parent's 5 and
    // 6, while the 7 behind the window stays.
    EXPECT_TRUE(child.SetPosition(-2, kPositionEnd));
    EXPECT_TRUE(child.Write("abcdef", 6)) << "a write cut at the window's end still succeeds";
    EXPECT_EQ(parent.mData, "01234ab789");
    EXPECT_EQ(child.GetPosition(), 5);

    // A failure in the parent comes through as kSizeError, not as the 0 of an exhausted window.
    parent.mFailReads = true;
    EXPECT_TRUE(child.SetPosition(0));
    EXPECT_EQ(child.Read(buf, 1), kSizeError);
    parent.mState = 5;
    EXPECT_EQ(child.GetState(), 5);
}

TEST(StreamChild, PositionsRoundTripAndEndIsRefused) {
    StringParent parent("0123456789");
    StreamChild child(&parent, 1, 6);
    // Runs over the valid positions of a six-byte window, 0 to 5; from the end these read as -6 to
    // -1.
    for (int64_t p = 0; p < 6; ++p) {
        ASSERT_TRUE(child.SetPosition(p));
        int64_t fromEnd = child.GetPosition(kPositionEnd);
        EXPECT_EQ(fromEnd, p - 6);
        EXPECT_EQ(child.GetPosition(kPositionCurrent), 0);
        // Moves away first, so that the seek from the end has to do the work and cannot pass by
        // standing still.
        ASSERT_TRUE(child.SetPosition(0));
        ASSERT_TRUE(child.SetPosition(fromEnd, kPositionEnd));
        EXPECT_EQ(child.GetPosition(), p);
    }
    EXPECT_TRUE(child.SetPosition(2));
    EXPECT_TRUE(child.SetPosition(1, kPositionCurrent));
    EXPECT_EQ(child.GetPosition(), 3);
    // Position 6 is the window's end: reading or writing can arrive there, but seeking to it is
    // refused. From position 3, a step of -4 would land at -1.
    EXPECT_FALSE(child.SetPosition(6));
    EXPECT_FALSE(child.SetPosition(-4, kPositionCurrent));
    EXPECT_FALSE(child.SetPosition(0, PositionBase(7)));
    EXPECT_FALSE(child.SetSize(3));

    // An empty window opens and is readable, yet holds no position to seek to, not even 0.
    StreamChild empty(&parent, 9, 0);
    EXPECT_EQ(empty.GetAccessFlags(), uint32_t(kAccessRead));
    EXPECT_FALSE(empty.SetPosition(0));
    EXPECT_FALSE(empty.SetPosition(0, kPositionEnd));
}

TEST(StreamCpp, ReadsWritesAndSeeksThroughStandardStreams) {
    std::stringstream in("hello world");
    std::stringstream out;
    // Input and output are separate streams with their own positions; the size, seeks and reads
    // checked first concern the input.
    StreamCpp s(&in, &out);
    EXPECT_EQ(s.GetAccessFlags(), uint32_t(kAccessReadWrite));
    EXPECT_EQ(s.GetSize(), 11u);
    char buf[8] = {};
    EXPECT_EQ(s.Read(buf, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s.GetPosition(), 5);
    EXPECT_EQ(s.GetAvailable(), 6u);
    // Position 5 of 11 bytes is -6 from the end.
    int64_t fromEnd = s.GetPosition(kPositionEnd);
    EXPECT_EQ(fromEnd, -6);
    EXPECT_TRUE(s.SetPosition(0));
    EXPECT_TRUE(s.SetPosition(fromEnd, kPositionEnd));
    EXPECT_EQ(s.GetPosition(), 5);
    EXPECT_TRUE(s.SetPosition(1, kPositionCurrent));
    // The step of 1 skips the space, so five of the eight requested bytes are left.
    EXPECT_EQ(s.Read(buf, 8), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(s.Read(buf, 8), 0u);
    // A standard stream that has failed at its end refuses to seek until its error bits are
    // cleared.
    s.ClearError(true, false);
    EXPECT_TRUE(s.SetPosition(0));

    EXPECT_TRUE(s.Write("abc", 3));
    EXPECT_TRUE(s.Flush());
    EXPECT_EQ(out.str(), "abc");
    // After "abc" the output position goes back to 1, so Z lands on the b and the c survives.
    EXPECT_TRUE(s.SetSize(1));
    EXPECT_TRUE(s.Write("Z", 1));
    EXPECT_EQ(out.str(), "aZc") << "SetSize moves the output position without truncating";
}

TEST(StreamCpp, MissingOrBadStreams) {
    StreamCpp none;
    char c;
    EXPECT_EQ(none.GetAccessFlags(), 0u);
    EXPECT_EQ(none.GetSize(), kSizeError);
    EXPECT_EQ(none.Read(&c, 1), kSizeError);
    EXPECT_FALSE(none.Write("a", 1));
    EXPECT_FALSE(none.SetPosition(0));
    EXPECT_FALSE(none.SetSize(0));
    // Absent streams are not an error state: the state is 0 although each transfer and seek fails.
    EXPECT_EQ(none.GetState(), 0);

    std::stringstream bad("x");
    // A bad input gives state -1 and loses its access flag. Clearing both sides must also cope
    // with the output that was never given.
    bad.setstate(std::ios::badbit);
    StreamCpp s(&bad, nullptr);
    EXPECT_EQ(s.GetState(), -1);
    EXPECT_EQ(s.GetAccessFlags(), 0u);
    s.ClearError(true, true);
    EXPECT_EQ(s.GetState(), 0);
}

TEST(StreamImpl, LastReleaseReturnsMemoryToRecordedAllocator) {
    static int destroyed;
    destroyed = 0;
    struct Counted : StreamNull {
        ~Counted() override { ++destroyed; }
    };
    Quarn::Test::TestAllocator allocator;
    void* memory = allocator.Alloc(sizeof(Counted), "test/Stream", 0);
    ASSERT_NE(memory, nullptr);
    Counted* stream = new (memory) Counted;
    // Has to be recorded before the last Release, which destroys the object and hands its memory
    // back through this allocator; the first Release must free nothing.
    stream->SetAllocator(&allocator);
    stream->AddRef();
    stream->AddRef();
    EXPECT_EQ(stream->Release(), 1);
    EXPECT_EQ(allocator.Outstanding(), 1);
    EXPECT_EQ(stream->Release(), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(allocator.Frees(), 1);
    EXPECT_EQ(allocator.Outstanding(), 0);
}
