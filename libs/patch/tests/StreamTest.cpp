/*
 * Exercises BufferedFileStream on real files and on an attached memory stream, and then the text
 * that GetStreamDescription gives for a chain of streams. The file tests follow one life cycle: an
 * open raises a shared count of open streams, a failure closes the file and makes later calls
 * fail, and a new open starts afresh. Because that count is shared, the tests compare it with a
 * value taken at their start and not with zero.
 */
#include <quarn/io/FileStream.h>
#include <quarn/io/StreamBuffer.h>
#include <quarn/io/StreamMemory.h>
#include <quarn/patch/BufferedFileStream.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

using namespace Quarn;
using Patch::BufferedFileStream;

TEST(BufferedFileStream, WritingIntoAMissingFolderCreatesItAndTheCountFollowsOpenAndClose) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "a/b/c/file.bin";
    const int before = BufferedFileStream::GetOpenStreamCount();
    {
        BufferedFileStream stream;
        ASSERT_TRUE(stream.OpenWrite(path.c_str()));
        EXPECT_EQ(BufferedFileStream::GetOpenStreamCount(), before + 1);
        EXPECT_TRUE(stream.Write("hello", 5));
        EXPECT_TRUE(stream.Close());
        // Read while the stream object still exists, so it is Close and not the destructor that
        // lowers the count.
        EXPECT_EQ(BufferedFileStream::GetOpenStreamCount(), before);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Quarn::Test::ReadFile(path), "hello");

    // Read mode never creates anything.
    BufferedFileStream reader;
    EXPECT_FALSE(reader.OpenRead((dir / "x/y/missing").c_str()));
    EXPECT_TRUE(reader.HasFailed());
    // Looks at the topmost folder of the path, so even a partly created chain would be noticed.
    EXPECT_NE(stat((dir / "x").c_str(), &st), 0);
    EXPECT_EQ(BufferedFileStream::GetOpenStreamCount(), before);
}

TEST(BufferedFileStream, FolderThatCannotBeMadeFailsTheOpenBeforeTheFile) {
    Quarn::Test::TempDir dir;
    // A regular file in the place of a parent folder makes creating "plain/sub" fail; its contents
    // must survive the attempt.
    Quarn::Test::WriteFile(dir / "plain", "x");
    BufferedFileStream stream;
    EXPECT_FALSE(stream.OpenWrite((dir / "plain/sub/file").c_str()));
    EXPECT_TRUE(stream.HasFailed());
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "plain"), "x");
}

TEST(BufferedFileStream, ShortReadWithRequireAllFailsAndEveryLaterCallFails) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "ten";
    Quarn::Test::WriteFile(path, "0123456789");
    const int before = BufferedFileStream::GetOpenStreamCount();

    BufferedFileStream stream;
    ASSERT_TRUE(stream.OpenRead(path.c_str()));
    char buffer[32] = {};
    uint64_t got = 0;
    ASSERT_TRUE(stream.Read(buffer, 4, got, true));
    EXPECT_EQ(got, 4u);
    // Without requireAll a short read is fine.
    ASSERT_TRUE(stream.Read(buffer, 2, got, false));
    // Six of the ten bytes have been read, so only four are left and a request for all 16 can't be
    // met.
    EXPECT_FALSE(stream.Read(buffer, 16, got, true));
    EXPECT_TRUE(stream.HasFailed());
    // The file was closed by the failure.
    EXPECT_EQ(BufferedFileStream::GetOpenStreamCount(), before);

    int64_t position = 0;
    uint64_t size = 0;
    // None of these calls may reach the closed file. Even Close returns false, so a caller that
    // checks only Close still learns of the earlier failure.
    EXPECT_FALSE(stream.Read(buffer, 1, got, false));
    EXPECT_FALSE(stream.ReadAt(buffer, 1, 0, got, false));
    EXPECT_FALSE(stream.Seek(0));
    EXPECT_FALSE(stream.GetPosition(position));
    EXPECT_FALSE(stream.GetSize(size));
    EXPECT_FALSE(stream.Write("x", 1));
    EXPECT_FALSE(stream.Flush());
    EXPECT_FALSE(stream.Close());

    // A new open clears the failure.
    ASSERT_TRUE(stream.OpenRead(path.c_str()));
    // Takes the size before the offset: 3 bytes from offset 7 end exactly at byte 10, so
    // requireAll is still satisfied.
    ASSERT_TRUE(stream.ReadAt(buffer, 3, 7, got, true));
    EXPECT_EQ(std::string(buffer, 3), "789");
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(BufferedFileStream::GetOpenStreamCount(), before);
}

TEST(BufferedFileStream, AttachedStreamIsReadThroughTheBuffer) {
    const char text[] = "attached bytes";
    // The size leaves out the terminating zero, which gives 14 bytes. The cast is harmless because
    // the test only reads.
    IO::FixedMemoryStream memory(const_cast<char*>(text), sizeof text - 1);
    // The test keeps a reference of its own, because the object is a local variable and must not
    // be destroyed when the stream lets go of it.
    memory.AddRef();
    BufferedFileStream stream;
    stream.Attach(&memory, "memory");
    EXPECT_FALSE(stream.HasFailed());
    char buffer[32] = {};
    uint64_t got = 0;
    ASSERT_TRUE(stream.Read(buffer, sizeof text - 1, got, true));
    EXPECT_EQ(std::string(buffer, got), text);
    EXPECT_STREQ(stream.GetPath().c_str(), "memory");
    EXPECT_TRUE(stream.Close());
}

TEST(StreamDescription, LooksThroughBuffersToTheFileAndNamesOtherTypes) {
    Quarn::Test::TempDir dir;
    const std::string path = dir / "described";
    Quarn::Test::WriteFile(path, "d");

    IO::FileStream file(path.c_str());
    file.AddRef();
    ASSERT_TRUE(file.Open(IO::FileStream::kAccessFlagRead, IO::FileStream::kCDOpenExisting));
    // Two buffers are nested so that looking through just one of them would not be enough to reach
    // the file.
    IO::StreamBuffer inner(64, 64, &file);
    inner.AddRef();
    IO::StreamBuffer outer(64, 64, &inner);
    outer.AddRef();

    Patch::String text(Patch::MakeContainerAllocator());
    // Starts at a value that no check below expects, so the call has to write it.
    int32_t state = -7;
    EXPECT_EQ(Patch::GetStreamDescription(&outer, state, text), IO::FileStream::kTypeStream);
    EXPECT_EQ(std::string(text.c_str()), path);
    EXPECT_EQ(state, IO::kStateSuccess);

    // A null stream is a valid argument with type 0. The same text object is used throughout, so
    // each call must replace the earlier path or name.
    EXPECT_EQ(Patch::GetStreamDescription(nullptr, state, text), 0u);
    EXPECT_STREQ(text.c_str(), "NULL IStream");
    EXPECT_EQ(state, 0);

    char bytes[4] = {};
    IO::FixedMemoryStream memory(bytes, sizeof bytes);
    memory.AddRef();
    EXPECT_EQ(Patch::GetStreamDescription(&memory, state, text), IO::FixedMemoryStream::kTypeStream);
    // The longest result is 15 characters, 8 hex digits and the terminator, 24 bytes in all, so 40
    // is enough.
    char expected[40];
    std::snprintf(expected, sizeof expected, "IStream type 0x%08x", IO::FixedMemoryStream::kTypeStream);
    EXPECT_STREQ(text.c_str(), expected);
    // Takes the chain apart from the outside in while every link is alive, so that no buffer still
    // points to another local when they are destroyed.
    outer.SetStream(nullptr);
    inner.SetStream(nullptr);
}
