/*
 * Tests how StreamBuffer buffers reads and writes, using streams whose calls and contents can be
 * inspected. The smaller tests put a StreamBuffer over an in-memory ProbeStream, whose lists of
 * request sizes show when a call is answered from the buffer and when it reaches the stream below.
 * A longer randomized test drives a buffered file and an unbuffered twin through the same
 * operations and then compares the two files on disk. Streams are reference counted and
 * StreamBuffer takes a reference, so the tests set up the stream first and let the buffer go
 * before it.
 */
#include <quarn/io/StreamBuffer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <quarn/allocator/ICoreAllocator.h>
#include <quarn/io/FileStream.h>
#include <quarn/io/IOSetup.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/test/TestKit.h>

namespace Quarn::IO {
namespace {

// A growable memory stream that records its calls and can be told to fail.
class ProbeStream : public MemoryStream {
public:
    ProbeStream() {
        SetOption(kOptionResizeEnabled, 1.0f);
        AddRef();  // lives on the stack: no Release may delete it
    }
    size_type Read(void* buffer, size_type size) override {
        // The request is recorded before the failure check, so a refused call still shows up in
        // the list.
        reads.push_back(size);
        if (failReads) return kSizeError;
        return MemoryStream::Read(buffer, size);
    }
    bool Write(const void* data, size_type size) override {
        writes.push_back(size);
        // Returns before the base class is reached, so a refused write leaves contents and
        // position as they were.
        if (failWrites) return false;
        return MemoryStream::Write(data, size);
    }
    std::string Contents() const { return std::string(static_cast<const char*>(GetData()), GetSize()); }

    std::vector<size_type> reads;
    std::vector<size_type> writes;
    bool failReads = false;
    bool failWrites = false;
};

TEST(StreamBuffer, BufferSizeArguments) {
    struct Case {
        int64_t argument;
        size_type capacity;
    };
    // The expected capacities follow one pattern: round down to an even number, then keep within
    // 16 and 4000000. So 3 becomes 2 and is raised to 16, 19 becomes 18, and 5000000 is cut to
    // 4000000. 1 rounds down to 0, which means no buffer, and -1 gives the default of 2048.
    const Case cases[] = {{-1, 2048},        {0, 0},   {1, 0},   {2, 16},  {3, 16},
                          {15, 16},          {16, 16}, {17, 16}, {19, 18}, {4000001, 4000000},
                          {5000000, 4000000}};
    for (const Case& c : cases) {
        StreamBuffer buffer(c.argument, c.argument);
        EXPECT_EQ(buffer.GetReadCapacity(), c.capacity) << c.argument;
        EXPECT_EQ(buffer.GetWriteCapacity(), c.capacity) << c.argument;
    }
    StreamBuffer buffer(64, 32);
    const void* read = buffer.GetReadBuffer();
    buffer.SetBufferSizes(StreamBuffer::kBufferSizeKeep, 0);  // 0 keeps an existing buffer
    EXPECT_EQ(buffer.GetReadBuffer(), read);
    EXPECT_EQ(buffer.GetReadCapacity(), 64u);
    EXPECT_EQ(buffer.GetWriteCapacity(), 32u);
    buffer.SetBufferSizes(100, StreamBuffer::kBufferSizeKeep);
    EXPECT_EQ(buffer.GetReadCapacity(), 100u);
    EXPECT_EQ(buffer.GetWriteCapacity(), 32u);
}

TEST(StreamBuffer, AttachingAndDetached) {
    StreamBuffer detached;
    char c;
    EXPECT_EQ(detached.Read(&c, 1), kSizeError);
    EXPECT_FALSE(detached.Write("x", 1));
    EXPECT_EQ(detached.GetSize(), kSizeError);
    EXPECT_FALSE(detached.Close());
    EXPECT_FALSE(detached.Flush());
    EXPECT_EQ(detached.GetAccessFlags(), 0u);

    auto* unopened = new FileStream("/nonexistent");
    // The test keeps a reference of its own, so detaching takes the count from 2 to 1 and the
    // object can still be inspected.
    unopened->AddRef();
    // SetStream returns false for a stream that is not open, yet attaches it and takes a
    // reference. A false result therefore does not mean that nothing is attached.
    EXPECT_FALSE(detached.SetStream(unopened));
    EXPECT_EQ(detached.GetStream(), unopened);
    EXPECT_EQ(unopened->GetRefCount(), 2);
    EXPECT_TRUE(detached.SetStream(nullptr));
    EXPECT_EQ(unopened->GetRefCount(), 1);
    unopened->Release();

    ProbeStream probe;
    probe.Write("0123456789", 10);
    probe.SetPosition(4);
    StreamBuffer buffer(16, 16, &probe);
    EXPECT_EQ(buffer.GetPosition(), 4);  // starts where the stream stands
    EXPECT_TRUE(buffer.SetStream(&probe));
    // A target before the beginning is refused and the position stays at 4.
    EXPECT_FALSE(buffer.SetPosition(-1, kPositionBegin));
    EXPECT_EQ(buffer.GetPosition(), 4);
}

TEST(StreamBuffer, SwitchingBetweenWritingAndReading) {
    ProbeStream probe;
    StreamBuffer buffer(16, 16, &probe);
    ASSERT_TRUE(buffer.Write("0123456789", 10));
    // Ten bytes fit the 16-byte buffer, so nothing has reached the stream yet.
    EXPECT_TRUE(probe.writes.empty());
    EXPECT_EQ(buffer.GetSize(), 10u);  // waiting bytes past the underlying end
    ASSERT_TRUE(buffer.SetPosition(0, kPositionEnd));
    char c;
    EXPECT_EQ(buffer.Read(&c, 1), 0u);
    EXPECT_EQ(probe.writes, (std::vector<size_type>{10}));  // written out before the read
    EXPECT_EQ(probe.Contents(), "0123456789");

    // Writing after reading drops the read-ahead and writes at the caller's position.
    ASSERT_TRUE(buffer.SetPosition(2));
    char two[2];
    // The refill reads further than the two bytes asked for, so the stream below stands beyond the
    // caller's position 4. Unless it is moved back, "ab" would land after the read-ahead instead
    // of replacing "45".
    ASSERT_EQ(buffer.Read(two, 2), 2u);
    ASSERT_TRUE(buffer.Write("ab", 2));
    ASSERT_TRUE(buffer.Flush());
    EXPECT_EQ(probe.Contents(), "0123ab6789");

    // A write larger than the buffer goes out in capacity-sized pieces.
    probe.writes.clear();
    ASSERT_TRUE(buffer.SetPosition(0));
    const std::string big(40, 'z');
    ASSERT_TRUE(buffer.Write(big.data(), big.size()));
    // Two full pieces of 16 go out, and the last 8 of the 40 bytes wait for Flush.
    EXPECT_EQ(probe.writes, (std::vector<size_type>{16, 16}));
    ASSERT_TRUE(buffer.Flush());
    EXPECT_EQ(probe.Contents(), big);
}

TEST(StreamBuffer, LargeReadsBypassTheBufferAndFailuresGiveShortCounts) {
    ProbeStream probe;
    const std::string data(200, 'd');
    probe.Write(data.data(), data.size());
    probe.SetPosition(0);
    StreamBuffer buffer(16, 16, &probe);
    char out[200];
    // Ten bytes are asked for but the stream is asked for a full buffer of 16, which leaves 6 for
    // the next read.
    ASSERT_EQ(buffer.Read(out, 10), 10u);
    EXPECT_EQ(probe.reads, (std::vector<size_type>{16}));
    ASSERT_EQ(buffer.Read(out, 100), 100u);  // 6 from the buffer, 94 > 32 straight through
    EXPECT_EQ(probe.reads, (std::vector<size_type>{16, 94}));
    EXPECT_EQ(buffer.GetPosition(), 110);

    // Refills the buffer with 16 bytes and uses 4, leaving the 12 that can still be delivered once
    // the stream fails.
    ASSERT_EQ(buffer.Read(out, 4), 4u);
    probe.failReads = true;
    EXPECT_EQ(buffer.Read(out, 20), 12u);  // what the buffer still held, not an error
    // With the buffer used up, a failing stream gives 0, just as the end of the data would.
    // Without buffers, as below, the caller gets kSizeError instead.
    EXPECT_EQ(buffer.Read(out, 20), 0u);

    StreamBuffer unbuffered(0, 0, &probe);
    EXPECT_EQ(unbuffered.Read(out, 20), kSizeError);
}

TEST(StreamBuffer, LostWaitingBytesAreReported) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        bool (*step)(StreamBuffer&);
    };
    const Case cases[] = {
            {"Flush", [](StreamBuffer& b) { return b.Flush(); }},
            {"SetPosition", [](StreamBuffer& b) { return b.SetPosition(0); }},
            {"Close", [](StreamBuffer& b) { return b.Close(); }},
    };
    for (const Case& c : cases) {
        ProbeStream probe;
        StreamBuffer buffer(16, 16, &probe);
        ASSERT_TRUE(buffer.Write("0123456789", 10));
        probe.failWrites = true;
        EXPECT_FALSE(c.step(buffer)) << c.name;
        // Writes work again from here, so a stream that is still empty at the end shows that the
        // failed step dropped the ten bytes and did not keep them for a retry.
        probe.failWrites = false;
        EXPECT_TRUE(buffer.Flush()) << c.name;  // nothing waits any more
        EXPECT_EQ(probe.GetSize(), 0u) << c.name;
    }
}

TEST(StreamBuffer, CallerBuffersAndTheSizeCache) {
    ProbeStream probe;
    probe.Write("abcdefgh", 8);
    probe.SetPosition(0);
    unsigned char readMemory[16];
    unsigned char writeMemory[8];  // too small: writes go straight through
    StreamBuffer buffer(readMemory, 16, writeMemory, 8, &probe);
    EXPECT_EQ(buffer.GetReadBuffer(), readMemory);
    EXPECT_EQ(buffer.GetWriteCapacity(), 0u);
    // Reports success although the requested 64 is not applied.
    EXPECT_TRUE(buffer.SetBufferSizes(64, 64));
    EXPECT_EQ(buffer.GetReadCapacity(), 16u);  // caller buffers stay until an allocator is set
    char c;
    ASSERT_EQ(buffer.Read(&c, 1), 1u);
    // One byte was asked for, yet all eight arrive in the caller's memory: it really serves as the
    // read buffer.
    EXPECT_EQ(std::memcmp(readMemory, "abcdefgh", 8), 0);

    buffer.SetOption(StreamBuffer::kOptionCacheSize, 1);
    EXPECT_EQ(buffer.GetSize(), 8u);
    probe.SetSize(20);
    EXPECT_EQ(buffer.GetSize(), 8u);  // remembered

    // Setting an allocator lets go of the caller's read buffer and leaves capacity 0 until
    // SetBufferSizes provides a new one.
    buffer.SetAllocator(IO::GetAllocator());
    EXPECT_EQ(buffer.GetReadCapacity(), 0u);
    buffer.SetBufferSizes(32, 32);
    EXPECT_EQ(buffer.GetReadCapacity(), 32u);
    EXPECT_NE(buffer.GetReadBuffer(), readMemory);
}

// Random operations through a StreamBuffer and straight on a twin file give the same results.
TEST(StreamBufferOracle, RandomOperationsMatchAnUnbufferedTwin) {
    QUARN_REQUIRE_TOOL("cmp");
    Quarn::Test::TempDir dir;
    // These give capacities 2048, 0, 0, 16, 16 and 64, so the 36 pairs mix default, missing,
    // smallest and larger buffers on both sides.
    const int64_t sizes[] = {-1, 0, 1, 3, 17, 64};
    int run = 0;
    for (const int64_t readSize : sizes) {
        for (const int64_t writeSize : sizes) {
            ++run;
            const std::string bufferedPath = dir / ("buffered" + std::to_string(run));
            const std::string plainPath = dir / ("plain" + std::to_string(run));
            auto* file = new FileStream(bufferedPath.c_str());
            file->AddRef();
            auto* twin = new FileStream(plainPath.c_str());
            twin->AddRef();
            ASSERT_TRUE(file->Open(FileStream::kAccessFlagReadWrite, FileStream::kCDCreateAlways));
            ASSERT_TRUE(twin->Open(FileStream::kAccessFlagReadWrite, FileStream::kCDCreateAlways));
            {
                StreamBuffer buffer(readSize, writeSize, file);
                // Seeding with the run number repeats the same sequence for a pair of sizes each
                // time, so the step named in a failure message can be reached again.
                std::mt19937 random{uint32_t(run)};
                std::vector<unsigned char> in(300), out(300), outTwin(300);
                for (int step = 0; step < 250; ++step) {
                    const std::string where = "sizes " + std::to_string(readSize) + "/" + std::to_string(writeSize) +
                                              " step " + std::to_string(step);
                    const int op = int(random() % 10);
                    if (op < 3) {
                        // One time in four the size is 300, more than twice the 64-byte buffer but
                        // well inside the 2048-byte one. Otherwise it is 0 to 39, so empty writes
                        // occur too.
                        const size_type n = random() % 4 == 0 ? 300 : random() % 40;
                        for (size_type i = 0; i < n; ++i) in[i] = uint8_t(random());
                        ASSERT_EQ(buffer.Write(in.data(), n), twin->Write(in.data(), n)) << where;
                    } else if (op < 6) {
                        const size_type n = random() % 4 == 0 ? 300 : random() % 40;
                        const size_type got = buffer.Read(out.data(), n);
                        ASSERT_EQ(got, twin->Read(outTwin.data(), n)) << where;
                        // kSizeError is not a byte count: as a length it would send memcmp past
                        // the vectors.
                        if (got != kSizeError) {
                            ASSERT_EQ(std::memcmp(out.data(), outTwin.data(), got), 0) << where;
                        }
                    } else if (op < 8) {
                        const auto base = PositionBase(random() % 3);
                        // Offsets run from -10 to 389 from the beginning and from -200 to 199
                        // otherwise. Some targets lie before the start, and both streams must
                        // answer those alike.
                        const int64_t offset = int64_t(random() % 400) - (base == kPositionBegin ? 10 : 200);
                        ASSERT_EQ(buffer.SetPosition(offset, base), twin->SetPosition(offset, base)) << where;
                    } else if (op < 9) {
                        const size_type n = random() % 500;
                        ASSERT_EQ(buffer.SetSize(n), twin->SetSize(n)) << where;
                    } else {
                        ASSERT_TRUE(buffer.Flush()) << where;
                    }
                    ASSERT_EQ(buffer.GetPosition(), twin->GetPosition()) << where;
                    // Compared while bytes may still be waiting, so GetSize has to count them
                    // before the file holds them.
                    ASSERT_EQ(buffer.GetSize(), twin->GetSize()) << where;
                }
                // Close has to write out what still waits, or the files would differ below. The
                // stream stays attached afterwards.
                ASSERT_TRUE(buffer.Close());
                EXPECT_EQ(buffer.GetStream(), file);
            }
            twin->Close();
            file->Release();
            twin->Release();
            const Quarn::Test::CommandResult same = Quarn::Test::RunCommand({"cmp", bufferedPath, plainPath});
            EXPECT_TRUE(same.ok()) << same.out << same.err;
        }
    }
}

}  // namespace
}  // namespace Quarn::IO
