// The report writers and the uploaders' base: post buffers and the rendering into them.
#include "MirelockTestKit.h"

#include <quarn/mirelock/MirelockMgr.h>
#include <quarn/mirelock/ReportUploader.h>
#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::StringWriter;
using Kit::WriteLog;

// Input is encoded in groups of three bytes, and bytes short of a group wait for the next write.
// On destruction a leftover group is filled up with zero bytes and written without "=": "a"
// becomes 61 00 00, which encodes to "YQAA". A reader therefore can't tell padding from real zero
// bytes, so the input length has to be known some other way.
TEST(Base64EncoderWriter, GroupsPendingBytesAndFlushWithoutPadding) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
            {"abc", {"abc"}, "YWJj"},
            {"a then bc", {"a", "bc"}, "YWJj"},
            {"bytes 1 and 2", {std::string("\x01\x02", 2)}, "AQIA"},
            {"one byte", {"a"}, "YQAA"},
            {"a, b, c, d one by one", {"a", "b", "c", "d"}, "YWJjZAAA"},
            {"two then four", {"ab", "cdef"}, "YWJjZGVm"},
    };
    for (const auto& c : cases) {
        WriteLog log;
        {
            // The inner scope matters: the destructor flushes the pending bytes, so the log is
            // complete only after the encoder is gone.
            Base64EncoderWriter encoder(&log);
            for (const std::string& piece : c.pieces)
                EXPECT_TRUE(encoder.Write(piece.data(), static_cast<int32_t>(piece.size()))) << c.name;
            EXPECT_EQ(encoder.GetWritePosition(), nullptr);
        }
        EXPECT_EQ(log.Joined(), c.expected) << c.name;
        // The target receives one write per four-character group, whatever the sizes of the input
        // pieces. "ab" then "cdef" gives two writes, "YWJj" and "ZGVm".
        for (const std::string& w : log.writes) EXPECT_EQ(w.size(), 4u) << c.name;
    }

    WriteLog log;
    {
        Base64EncoderWriter encoder(&log);
        // Zero, negative and null input is refused and leaves nothing pending, so the flush on
        // destruction has nothing to write either.
        EXPECT_FALSE(encoder.Write("a", 0));
        EXPECT_FALSE(encoder.Write("a", -1));
        EXPECT_FALSE(encoder.Write(nullptr, 3));
    }
    EXPECT_TRUE(log.writes.empty());
}

TEST(Base64EncoderWriter, ARefusedGroupFailsTheWrite) {
    WriteLog log;
    // The first group gets through and the second one is refused. The encoder has to pass that
    // refusal on as its own result, and the group written before it stays in the target.
    log.refuseFrom = 1;
    Base64EncoderWriter encoder(&log);
    EXPECT_TRUE(encoder.Write("abc", 3));
    EXPECT_FALSE(encoder.Write("defghi", 6));
    EXPECT_EQ(log.Joined(), "YWJj");
}

// Compares the encoder with the base64 tool, which ends short groups with "=" where the encoder
// emits "A". The two can agree only on input that leaves no short group.
TEST(Base64EncoderWriterOracle, MatchesCoreutilsOnRandomInputs) {
    QUARN_REQUIRE_TOOL("base64");
    Quarn::Test::TempDir dir("mirelock-b64");
    std::mt19937 random(241);
    std::vector<std::string> encoded;
    for (int i = 0; i < 1000; ++i) {
        // Multiples of three, from 3 to 1200 bytes, so no input needs padding.
        const size_t length = 3 * std::uniform_int_distribution<size_t>(1, 400)(random);
        std::string input(length, '\0');
        for (char& c : input) c = static_cast<char>(random());
        char name[32];
        // Four digits with leading zeros make the shell's sorted glob follow the loop order:
        // in0002 comes before in0010. The comparison at the end relies on this, as it matches
        // outputs by position.
        std::snprintf(name, sizeof name, "in%04d", i);
        Quarn::Test::WriteFile(dir / name, input);
        // Fed in uneven pieces so pending bytes carry across writes.
        StringWriter out;
        {
            Base64EncoderWriter encoder(&out);
            size_t at = 0;
            while (at < input.size()) {
                // The last piece is cut to what is left, so the loop ends exactly at the end of
                // the input.
                const size_t n = std::min(input.size() - at, std::uniform_int_distribution<size_t>(1, 7)(random));
                ASSERT_TRUE(encoder.Write(input.data() + at, static_cast<int32_t>(n)));
                at += n;
            }
        }
        encoded.push_back(out.text);
    }
    // -w0 turns line wrapping off and echo adds the missing newline, which gives exactly one
    // output line per input file.
    const auto result =
            Quarn::Test::RunShell("cd '" + dir.path() + "' && for f in in*; do base64 -w0 \"$f\"; echo; done");
    ASSERT_TRUE(result.ok()) << result.err;
    EXPECT_EQ(Quarn::Test::Lines(result.out), encoded);
}

// A piece is taken whole or refused whole. With 6 of 10 bytes used, 5 more would need 11 and are
// refused without moving the position; 4 more fill the buffer exactly.
TEST(ReportMemoryWriter, TakesWholePiecesThatFitOnly) {
    char buffer[10];
    ReportMemoryWriter writer(buffer, sizeof buffer);
    EXPECT_EQ(writer.GetWritePosition(), reinterpret_cast<uint8_t*>(buffer));
    EXPECT_TRUE(writer.Write("123456", 6));
    EXPECT_EQ(writer.GetUsed(), 6);
    EXPECT_FALSE(writer.Write("abcde", 5));
    EXPECT_EQ(writer.GetUsed(), 6);
    EXPECT_TRUE(writer.Write("wxyz", 4));
    EXPECT_EQ(writer.GetUsed(), 10);
    EXPECT_EQ(std::string(buffer, 10), "123456wxyz");
    // When the buffer is full the write position is one past its end, so it may be compared but
    // not written through.
    EXPECT_EQ(writer.GetWritePosition(), reinterpret_cast<uint8_t*>(buffer) + 10);
    EXPECT_FALSE(writer.Write("!", 1));
    EXPECT_FALSE(writer.Write("", 0));
    EXPECT_FALSE(writer.Write(nullptr, 1));
}

// Adds up lengths without reading the bytes, which is why a null pointer with a positive length
// counts here while the memory writer refuses it.
TEST(ReportMemoryStatsWriter, CountsWhateverThePointer) {
    ReportMemoryStatsWriter writer;
    EXPECT_TRUE(writer.Write("abc", 3));
    EXPECT_TRUE(writer.Write(nullptr, 4));
    EXPECT_EQ(writer.GetTotal(), 7);
    EXPECT_EQ(writer.GetWritePosition(), nullptr);
    EXPECT_FALSE(writer.Write("x", 0));
    EXPECT_FALSE(writer.Write("x", -5));
    EXPECT_EQ(writer.GetTotal(), 7);
    // The total stops at the largest count instead of wrapping.
    EXPECT_TRUE(writer.Write(nullptr, 0x7FFFFFFF));
    // A plain 32-bit sum of 7 and 2147483647 would overflow.
    EXPECT_EQ(writer.GetTotal(), 0x7FFFFFFF);
}

// The base with nothing to post.
class BareUploader : public ReportUploader {
public:
    using ReportUploader::ReportUploader;
    void Upload(Reporter&) override {}
    bool IsComplete() override { return true; }
    bool SendMore() override { return false; }
    // These two give the tests the base's raw buffers, to look at bytes beyond the text and to
    // check that the text getters return the buffer itself.
    const char* XmlBuffer() const { return mpPostBuffer; }
    const char* JsonBuffer() const { return mpJsonPostBuffer; }
};

bool AllZero(const char* bytes, size_t size) {
    return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

TEST(ReportUploader, PostBuffersComeZeroFilledUnderTheirNames) {
    // Declared before the uploader because the uploader's destructor gives its buffers back to
    // this allocator.
    Quarn::Test::TestAllocator allocator;
    {
        BareUploader uploader(&allocator, true);
        ASSERT_TRUE(uploader.HasPostBuffers());
        EXPECT_EQ(allocator.AllocationsTagged("Quarn::Mirelock::PostDataBuffer"), 1);
        EXPECT_EQ(allocator.AllocationsTagged("Quarn::Mirelock::PinPostDataBuffer"), 1);
        EXPECT_EQ(allocator.NonZeroFlags(), 0);
        EXPECT_TRUE(AllZero(uploader.XmlBuffer(), ReportUploader::kPostBufferSize));
        EXPECT_TRUE(AllZero(uploader.JsonBuffer(), ReportUploader::kPostBufferSize));
        // Having buffers is not the same as having a body: the text getters stay null until a body
        // has been prepared.
        EXPECT_EQ(uploader.GetReportText(), nullptr);
        EXPECT_EQ(uploader.GetReportLength(), 0);
        EXPECT_EQ(uploader.GetJsonText(), nullptr);
        EXPECT_EQ(uploader.GetJsonLength(), 0);
        EXPECT_TRUE(AllZero(uploader.GetReportUrl(), ReportUploader::kUrlCapacity));
        EXPECT_TRUE(AllZero(uploader.GetJsonUrl(), ReportUploader::kUrlCapacity));
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
    EXPECT_EQ(allocator.Frees(), 2);

    {
        BareUploader uploader(&allocator, false);
        EXPECT_FALSE(uploader.HasPostBuffers());
        EXPECT_EQ(uploader.XmlBuffer(), nullptr);
        EXPECT_EQ(uploader.JsonBuffer(), nullptr);
    }
    // Both counts are still those of the first block, so an uploader built with false allocates
    // and frees nothing.
    EXPECT_EQ(allocator.Allocations(), 2);
    EXPECT_EQ(allocator.Frees(), 2);
}

struct RenderFixture : ::testing::Test {
    Quarn::Test::TestAllocator allocator;
    MirelockConfig config = Kit::MakeConfig();
    CrashData crash = Kit::MakeRecord<CrashData>();
    CrashReportGenerator generator;
    Reporter reporter;

    // Connects the reporter to the fixture's own members. A test can then change the record, the
    // generator or the configuration and the next prepared body sees the change.
    void SetUp() override {
        config.mpAllocator = &allocator;
        crash.mCategoryId = "category";
        reporter.mpCurrentRecord = &crash;
        reporter.mpCurrentGenerator = &generator;
        reporter.mpConfig = &config;
    }
};

TEST_F(RenderFixture, BodiesAreTheCompactReportAndTheEvent) {
    BareUploader uploader(&allocator, true);
    // With opt-in on, a full report would carry the context text. The empty element checked below
    // therefore comes from the compact pass and not from a missing consent.
    config.SetOptIn(true);
    crash.mContextData = "context text";
    ASSERT_TRUE(uploader.PrepareReportBody(reporter));
    const std::string report(uploader.GetReportText(), static_cast<size_t>(uploader.GetReportLength()));
    EXPECT_EQ(uploader.GetReportText(), uploader.XmlBuffer());
    // The expected text is a second compact run (last argument false) of the same generator. The
    // creation time is masked because the two runs may fall on different moments.
    EXPECT_EQ(Kit::MaskCreateTime(report), Kit::MaskCreateTime(Kit::GenerateXml(generator, crash, config, false).text));
    EXPECT_NE(report.find("<contextdata></contextdata>"), std::string::npos);
    EXPECT_EQ(report.substr(report.size() - 11), "</report>\r\n");
    // The context data goes in just after its start tag.
    EXPECT_EQ(report.substr(static_cast<size_t>(generator.GetContextDataOffset()) - 13, 13), "<contextdata>");

    ASSERT_TRUE(uploader.PrepareJsonBody(reporter));
    const std::string json(uploader.GetJsonText(), static_cast<size_t>(uploader.GetJsonLength()));
    EXPECT_EQ(uploader.GetJsonText(), uploader.JsonBuffer());
    EXPECT_EQ(Kit::MaskTimestamps(json), Kit::MaskTimestamps(Kit::GenerateJson(generator, crash, config).text));
    EXPECT_EQ(json.substr(json.size() - 5), "}]}\r\n");
}

// Writes a fixed text with a zero byte inside.
class ZeroByteGenerator : public CrashReportGenerator {
public:
    // Seven bytes are passed explicitly, since a length taken from the string would stop at three.
    // The writer accepts them all.
    bool GenerateXml(IReportWriter* writer, BugData*, const MirelockConfig*, bool) override {
        return writer->Write("abc\0def", 7);
    }
};

TEST_F(RenderFixture, LengthRunsToTheFirstZeroByteAndAFailedReportKeepsWhatItWrote) {
    BareUploader uploader(&allocator, true);
    ZeroByteGenerator zero;
    reporter.mpCurrentGenerator = &zero;
    // Seven bytes were written, but the length is measured up to the first zero byte and comes out
    // as 3.
    ASSERT_TRUE(uploader.PrepareReportBody(reporter));
    EXPECT_EQ(uploader.GetReportLength(), 3);

    // A null sku ends the report after the sku start tag.
    reporter.mpCurrentGenerator = &generator;
    crash.mSku = nullptr;
    // Preparing the body succeeds even though the generator fails on the null sku; what was
    // written up to that point becomes the body.
    ASSERT_TRUE(uploader.PrepareReportBody(reporter));
    const std::string report(uploader.GetReportText(), static_cast<size_t>(uploader.GetReportLength()));
    EXPECT_EQ(report.substr(report.size() - 5), "<sku>");
    // The buffer was cleared before: nothing of the longer text before is left.
    EXPECT_TRUE(AllZero(uploader.XmlBuffer() + report.size(), ReportUploader::kPostBufferSize - report.size()));

    // No record: nothing is written, the text is empty.
    reporter.mpCurrentRecord = nullptr;
    ASSERT_TRUE(uploader.PrepareJsonBody(reporter));
    EXPECT_EQ(uploader.GetJsonLength(), 0);
}

TEST_F(RenderFixture, AnUploaderWithoutPostBuffersRendersNothingAndSaysSo) {
    // The two buffers are independent. Losing the first makes HasPostBuffers false and blocks the
    // XML body, while the JSON body is still rendered into its own buffer.
    allocator.FailNext(1);  // the XML buffer
    BareUploader uploader(&allocator, true);
    EXPECT_FALSE(uploader.HasPostBuffers());
    EXPECT_FALSE(uploader.PrepareReportBody(reporter));
    EXPECT_EQ(uploader.GetReportText(), nullptr);
    EXPECT_EQ(uploader.GetReportLength(), 0);
    EXPECT_TRUE(uploader.PrepareJsonBody(reporter));
    EXPECT_GT(uploader.GetJsonLength(), 0);

    BareUploader bare(&allocator, false);
    EXPECT_FALSE(bare.PrepareReportBody(reporter));
    EXPECT_FALSE(bare.PrepareJsonBody(reporter));
    EXPECT_EQ(bare.GetJsonText(), nullptr);
}

}  // namespace
}  // namespace Quarn::Mirelock
