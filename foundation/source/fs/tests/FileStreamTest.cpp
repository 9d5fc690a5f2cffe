/*
 * Tests file streams on real files in temporary folders, and the in-memory string stream on a
 * plain string. Files are prepared with shell tools or a helper, opened through openFile, and then
 * read, positioned or written. Reading everything is also tried on streams that deliver few bytes
 * at a time or report an outdated size, because it must go by the bytes that really arrive. The
 * string stream test is one long sequence in which each step starts from the position the previous
 * one left.
 */
#include <vel/foundation/QuarnIOStringStream.h>
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/fs/FileStream.h>
#include <vel/fs/Filesystem.h>

#include <quarn/io/FileStream.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vel::fs;
using Quarn::Test::RunCommand;
using Quarn::Test::TempDir;

// A failed open is recorded without ending the test, and the caller then gets null.
std::unique_ptr<IFileStream> openForReading(const std::string& path) {
    auto opened = openFile(path, Access::Read, CreateDisposition::OpenExisting, Sharing::Read);
    EXPECT_TRUE(opened.isOk()) << path;
    return opened.isOk() ? opened.unwrapUnchecked() : nullptr;
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// "\r\n", "\n" and a lone "\r" each end a line, and an ending at the very end of the file opens no
// further line. So "\r\r\n" is two empty lines: the first "\r" ends one, the "\r\n" pair the
// other. An empty file has no lines at all.
TEST(FileStreams, LinesOfPrintfFiles) {
    QUARN_REQUIRE_TOOL("printf");
    TempDir dir;
    const struct {
        const char* format;
        std::vector<std::string> lines;
    } cases[] = {
            {"a\\r\\nb\\nc", {"a", "b", "c"}},
            {"a\\n\\nb", {"a", "", "b"}},
            {"a\\n", {"a"}},
            {"\\n", {""}},
            {"a\\n\\r", {"a", ""}},
            {"", {}},
            {"\\r\\r\\n", {"", ""}},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "lines";
        // The doubled backslashes leave the escapes for printf to turn into bytes. The '>' empties
        // the file, so each case can reuse the same path.
        ASSERT_TRUE(RunCommand({"sh", "-c", std::string("printf '") + c.format + "' > " + path}).ok());
        auto stream = openForReading(path);
        ASSERT_TRUE(stream);
        auto lines = stream->readLines();
        ASSERT_TRUE(lines.isOk()) << c.format;
        EXPECT_EQ(lines.unwrapUnchecked(), c.lines) << c.format;
    }
}

TEST(FileStreams, ReadAllUpTo64MiB) {
    QUARN_REQUIRE_TOOL("truncate");
    TempDir dir;
    const std::string path = dir / "big";
    // Sets the length without writing any data, which keeps a 64 MiB file cheap. The limit is
    // inclusive: 67108864 bytes are read, one more gives error -3.
    ASSERT_TRUE(RunCommand({"truncate", "-s", "67108864", path}).ok());
    auto all = openForReading(path)->readAll();
    ASSERT_TRUE(all.isOk());
    EXPECT_EQ(all.peekUnchecked().size(), 67108864u);

    ASSERT_TRUE(RunCommand({"truncate", "-s", "67108865", path}).ok());
    auto tooLarge = openForReading(path)->readAll();
    ASSERT_TRUE(tooLarge.isError());
    EXPECT_EQ(tooLarge.unwrapErrorUnchecked(), -3);

    // Only what is left to read counts.
    auto stream = openForReading(path);
    // The file still has 67108865 bytes, so from position 1 exactly 67108864 are left, which is
    // within the limit.
    ASSERT_TRUE(stream->setPosition(1, SeekFrom::Begin).isOk());
    auto rest = stream->readAll();
    ASSERT_TRUE(rest.isOk());
    EXPECT_EQ(rest.peekUnchecked().size(), 67108864u);
}

TEST(FileStreams, ReadsFromThePosition) {
    TempDir dir;
    const std::string path = dir / "fifteen";
    Quarn::Test::WriteFile(path, "0123456789abcde");
    auto stream = openForReading(path);
    ASSERT_TRUE(stream->setPosition(10, SeekFrom::Begin).isOk());
    EXPECT_EQ(stream->position(), 10);
    EXPECT_EQ(text(stream->readAll().unwrapUnchecked()), "abcde");

    uint8_t byte = 0;
    // Reading at the end is a success with zero bytes, not a missing value, and records no error.
    // Callers tell the end from a failure by this.
    auto atEnd = stream->read(std::span<uint8_t>(&byte, 1));
    ASSERT_TRUE(atEnd.has_value());
    EXPECT_EQ(*atEnd, 0u);
    EXPECT_FALSE(stream->lastReadError());

    // An empty buffer away from the end is a failed read, recorded with its position.
    ASSERT_TRUE(stream->setPosition(-5, SeekFrom::End).isOk());
    EXPECT_FALSE(stream->read(std::span<uint8_t>()).has_value());
    ASSERT_TRUE(stream->lastReadError());
    EXPECT_EQ(stream->lastReadError()->position, 10u);
    EXPECT_EQ(stream->size(), 15u);

    // Has to exist before the call below, so that the report about the unknown origin is caught
    // and can be counted.
    vel::foundation::testing::AssertRecorder asserts;
    // An origin outside the enum is reported but not refused: the offset is taken from the start,
    // so the position becomes 3.
    ASSERT_TRUE(stream->setPosition(3, static_cast<SeekFrom>(5)).isOk());
    EXPECT_EQ(asserts.count("FS to QuarnIO position map not found for 5"), 1u);
    EXPECT_EQ(asserts.reports().at(0).function, "toQuarnIOPosition");
    EXPECT_EQ(stream->position(), 3);  // from the start
}

// Hands out at most three bytes per read.
class TrickleStream : public BasicFileStream {
public:
    explicit TrickleStream(std::string bytes) : mBytes(std::move(bytes)) {}
    std::optional<uint64_t> read(std::span<uint8_t> buffer) override {
        // The smallest of the room in the buffer, three, and the bytes left. Sixteen bytes thus
        // arrive as five reads of three and one of one, and after that reads give 0.
        const size_t n = std::min<size_t>({buffer.size(), 3, mBytes.size() - mAt});
        std::copy_n(mBytes.begin() + static_cast<std::ptrdiff_t>(mAt), n, buffer.begin());
        mAt += n;
        return n;
    }
    // Only reading is imitated; writing and positioning refuse with a fixed code.
    vel::Result<void, int32_t> write(std::span<const uint8_t>) override { return vel::makeError(int32_t{9}); }
    std::optional<ReadError> lastReadError() const override { return std::nullopt; }
    int64_t position() const override { return static_cast<int64_t>(mAt); }
    vel::Result<void, int32_t> setPosition(int64_t, SeekFrom) override { return vel::makeError(int32_t{9}); }
    // Zero in mSize means that the real length is reported.
    uint64_t size() const override { return mSize ? mSize : mBytes.size(); }
    uint64_t mSize = 0;  // a size taken before the file shrank

private:
    std::string mBytes;
    size_t mAt = 0;
};

TEST(FileStreams, ShortReadsGiveTheWholeOrTheShorterContent) {
    // A read that returns less than asked is not the end of the file, so readAll has to go on
    // until all sixteen bytes are there.
    TrickleStream trickle("0123456789abcdef");
    EXPECT_EQ(text(trickle.readAll().unwrapUnchecked()), "0123456789abcdef");

    // The file shrank after its size was read: only the bytes that exist, no zero tail.
    TrickleStream shrunk("0123456789");
    // Reports 40 bytes where only 10 exist. A result sized from the report and not cut afterwards
    // would end in 30 zero bytes.
    shrunk.mSize = 40;
    EXPECT_EQ(text(shrunk.readAll().unwrapUnchecked()), "0123456789");

    // The same with a real file cut by another process between size and read.
    QUARN_REQUIRE_TOOL("truncate");
    TempDir dir;
    const std::string path = dir / "shrinks";
    Quarn::Test::WriteFile(path, std::string(100, 'x'));
    class StaleSize : public DefaultFileStream {
    public:
        using DefaultFileStream::DefaultFileStream;
        // The size readAll takes first; later questions see the file as it is.
        uint64_t size() const override { return mAsked++ == 0 ? 100 : DefaultFileStream::size(); }
        // Counts the calls; mutable because size() is const.
        mutable int mAsked = 0;
    };
    auto quarn = std::make_unique<Quarn::IO::FileStream>(path.c_str());
    ASSERT_TRUE(quarn->Open(Quarn::IO::FileStream::kAccessFlagRead, Quarn::IO::FileStream::kCDOpenExisting));
    StaleSize stream(std::move(quarn));
    // The file is cut after opening but before reading, so readAll starts from the outdated 100
    // and finds only 40 bytes.
    ASSERT_TRUE(RunCommand({"truncate", "-s", "40", path}).ok());
    auto all = stream.readAll();
    ASSERT_TRUE(all.isOk());
    EXPECT_EQ(text(all.unwrapUnchecked()), std::string(40, 'x'));
}

TEST(FileStreams, WriteThenReadBack) {
    TempDir dir;
    const std::string path = dir / "w";
    auto opened = openFile(path, Access::ReadWrite, CreateDisposition::CreateNew, Sharing::None);
    ASSERT_TRUE(opened.isOk());
    auto stream = opened.unwrapUnchecked();
    const std::string data = "hello world";
    ASSERT_TRUE(stream->write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())).isOk());
    // The write left the position at 11, behind the data, so reading back needs a step back to the
    // "world" part first.
    ASSERT_TRUE(stream->setPosition(6, SeekFrom::Begin).isOk());
    EXPECT_EQ(text(stream->readAll().unwrapUnchecked()), "world");

    // The first stream is still open with Sharing::None, and opening the file again for reading is
    // expected to work all the same.
    auto readOnly = openForReading(path);
    auto refused = readOnly->write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    ASSERT_TRUE(refused.isError());
    // The refusal carries the system's own code for writing through a descriptor that was opened
    // for reading only.
    EXPECT_EQ(refused.unwrapErrorUnchecked(), EBADF);
}

TEST(StringStream, HelloSequence) {
    std::string text = "hello";
    // The stream works on the caller's string itself: later writes and size changes show up in
    // text, which must outlive the stream.
    vel::foundation::QuarnIOStringStream stream(&text);
    EXPECT_EQ(stream.GetType(), 0x02700001u);
    EXPECT_EQ(stream.GetAccessFlags(), 3u);
    char buffer[10];
    EXPECT_EQ(stream.Read(buffer, 10), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(stream.Read(buffer, 10), 0u);
    // Three before the end of five characters is position 2. Measured from the end that reads as
    // -3 again, and 3 characters are available.
    EXPECT_TRUE(stream.SetPosition(-3, Quarn::IO::kPositionEnd));
    EXPECT_EQ(stream.GetPosition(), 2);
    EXPECT_EQ(stream.GetPosition(Quarn::IO::kPositionEnd), -3);
    EXPECT_EQ(stream.GetPosition(Quarn::IO::kPositionCurrent), 0);
    EXPECT_EQ(stream.GetAvailable(), 3u);
    // A target behind the end is cut to the end, 5. The call returns true while that moves the
    // position from 2 to 5, and false below when it is at 5 already.
    EXPECT_TRUE(stream.SetPosition(100, Quarn::IO::kPositionBegin));
    EXPECT_EQ(stream.GetPosition(), 5);
    EXPECT_FALSE(stream.SetPosition(100, Quarn::IO::kPositionBegin));
    EXPECT_TRUE(stream.SetPosition(4, Quarn::IO::kPositionBegin));
    // Writing at 4 replaces the "o" and lets the string grow to 4 + 3 = 7 characters.
    EXPECT_TRUE(stream.Write("XYZ", 3));
    EXPECT_EQ(text, "hellXYZ");
    EXPECT_EQ(stream.GetPosition(), 7);
    // Growing from 7 to 9 appends two zero bytes and leaves the position alone. The expected
    // string needs its explicit length, as it would otherwise stop at the first zero.
    EXPECT_TRUE(stream.SetSize(9));
    EXPECT_EQ(text, std::string("hellXYZ\0\0", 9));
    EXPECT_EQ(stream.GetPosition(), 7);
    // 7 - 20 lies before the start, so the position stops at 0 and the call still succeeds.
    EXPECT_TRUE(stream.SetPosition(-20, Quarn::IO::kPositionCurrent));
    EXPECT_EQ(stream.GetPosition(), 0);
}

}  // namespace
