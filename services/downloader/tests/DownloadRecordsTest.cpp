/*
 * Pins down what can be observed of the downloader's record types: the error codes and the range
 * limit at compile time, then printed texts, equality, URL recognition, the choice of a job's sink
 * and the defaults of an error. Apart from the error test, the tests walk tables whose rows sit on
 * the edges of a rule. Two small builders supply the spans for the text tests. The tests share no
 * state and can run in any order.
 */
#include <vel/services/downloader/DownloadError.h>
#include <vel/services/downloader/DownloadTypes.h>
#include <vel/services/downloader/Protocol.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vel::services::downloader {
namespace {

using Code = DownloadErrorCode;

// The values are what the client and the journals see.
static_assert(sizeof(DownloadErrorCode) == 1);
// Each code is spelled out with its number, so inserting one in the middle or reordering the enum
// stops the build instead of shifting the numbers. A code appended as 22 leaves this assertion
// true and has to be added here by hand.
static_assert(uint8_t(Code::None) == 0 && uint8_t(Code::CleanupFailed) == 1 && uint8_t(Code::CreateFolderError) == 2 &&
              uint8_t(Code::DataExpectation) == 3 && uint8_t(Code::Decompression) == 4 &&
              uint8_t(Code::DestageFailure) == 5 && uint8_t(Code::DiskFull) == 6 && uint8_t(Code::FileError) == 7 &&
              uint8_t(Code::JournalRestoreFailure) == 8 && uint8_t(Code::Network) == 9 &&
              uint8_t(Code::OutOfBounds) == 10 && uint8_t(Code::SharingViolation) == 11 && uint8_t(Code::Ssl) == 12 &&
              uint8_t(Code::VerificationFailure) == 13 && uint8_t(Code::WrongDiskInserted) == 14 &&
              uint8_t(Code::DiskReadError) == 15 && uint8_t(Code::PermissionFailure) == 16 &&
              uint8_t(Code::PermissionFailureFile) == 17 && uint8_t(Code::DeviceNotFound) == 18 &&
              uint8_t(Code::IOCorruption) == 19 && uint8_t(Code::JournalError) == 20 &&
              uint8_t(Code::ReadOnlyFileSystem) == 21);
// The largest int64_t, 2^63 - 1. It is an ordinary value of the type, not a separate flag, so the
// text test below also tries the value one less.
static_assert(Range::kUnlimited == 9223372036854775807);
static_assert(protocol::Control::kRun == 0 && protocol::Control::kPause == 1 && protocol::Control::kCancel == 2);

// Takes the ends as given, with no check of sign or order, which lets the tests build spans such
// as [-1, kUnlimited - 1].
Span span(int64_t start, int64_t end, int64_t dest) { return Span{{start, end}, dest}; }

// Element i covers the single position i, so its text gives away its place in the list: spans(3)
// holds [0, 1], [1, 2] and [2, 3]. The list text test relies on this to tell where printing
// stopped.
std::vector<Span> spans(size_t n) {
    std::vector<Span> list;
    for (size_t i = 0; i < n; ++i) list.push_back(span(int64_t(i), int64_t(i) + 1, 0));
    return list;
}

TEST(DownloadRecords, SpanTexts) {
    // Just the exact limit turns into the quoted word; one below it prints as a number, and
    // negative offsets keep their sign.
    const struct {
        Span span;
        const char* text;
    } rows[] = {
            {span(0, 10, 5), "Span{src:[0, 10], dest_offset:5}"},
            {span(100, Range::kUnlimited, 0), "Span{src:[100, \"unlimited\"], dest_offset:0}"},
            {span(-1, Range::kUnlimited - 1, -7), "Span{src:[-1, 9223372036854775806], dest_offset:-7}"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(toString(row.span), row.text);
        EXPECT_EQ(fmt::format("{}", row.span), row.text);
    }
}

TEST(DownloadRecords, SpanListTexts) {
    EXPECT_EQ(toString(spans(0)), "{}");
    EXPECT_EQ(toString(std::vector<Span>{span(0, 1, 0), span(5, Range::kUnlimited, 9)}),
              "{Span{src:[0, 1], dest_offset:0}, Span{src:[5, \"unlimited\"], dest_offset:9}}");

    // The edge lies at 257 printed elements. With 256 the list closes plainly; with 257 every
    // element is printed and the tail still follows; 258 and 300 stop after the same 257.
    const struct {
        size_t count;
        size_t printed;
        bool tail;
    } rows[] = {{256, 256, false}, {257, 257, true}, {258, 257, true}, {300, 257, true}};
    for (const auto& row : rows) {
        const std::string text = toString(spans(row.count));
        size_t printed = 0;
        for (size_t at = text.find("Span{"); at != std::string::npos; at = text.find("Span{", at + 1)) ++printed;
        EXPECT_EQ(printed, row.printed) << row.count;
        // The printed elements are a prefix of the list, so the last one has index printed - 1:
        // for 300 spans that is index 256, or [256, 257].
        const std::string last = toString(span(int64_t(row.printed) - 1, int64_t(row.printed), 0));
        EXPECT_TRUE(text.starts_with("{Span{src:[0, 1], dest_offset:0}, Span{src:[1, 2]")) << row.count;
        EXPECT_TRUE(text.ends_with(last + (row.tail ? " ... <other elements>}" : "}")))
                << text.substr(text.size() - 80);
    }
}

TEST(DownloadRecords, HttpUrls) {
    // A match needs the lower-case scheme, both slashes and at least one character after them;
    // letter case is not folded and a leading blank is not skipped.
    const struct {
        const char* url;
        bool http;
    } rows[] = {
            {"http://", false},  {"http://a", true},   {"https://a", true},   {"HTTP://a", false},
            {"https://", false}, {"Https://a", false}, {"", false},           {"http:/a", false},
            {"ftp://a", false},  {" http://a", false}, {"/tmp/a.zip", false}, {"http://127.0.0.1:80/a.zip", true},
    };
    for (const auto& row : rows) EXPECT_EQ(isHttpUrl(row.url), row.http) << row.url;
}

TEST(DownloadRecords, PathOrBufferEqualityAndTexts) {
    const MemoryBufferId zero(0u);
    const MemoryBufferId one(1u);
    // Equality depends on which alternative is held as well as on the value: text that spells a
    // buffer's number or its printed form stays different from that buffer.
    const struct {
        PathOrBuffer a;
        PathOrBuffer b;
        bool equal;
    } rows[] = {
            {std::string("a/b"), std::string("a/b"), true},
            {std::string("a/b"), std::string("a/B"), false},
            {std::string(""), std::string(""), true},
            {one, one, true},
            {zero, one, false},
            {std::string(""), zero, false},  // an empty path is not buffer 0
            {std::string("0"), zero, false},
            {std::string("MemoryBufferId(1)"), one, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.a == row.b, row.equal);
        EXPECT_EQ(row.b == row.a, row.equal);
    }
    EXPECT_EQ(toString(MemoryBufferId(7u)), "MemoryBufferId(7)");
    // The largest 32-bit unsigned value; an id printed through a signed 32-bit type would come out
    // as -1.
    EXPECT_EQ(fmt::format("{}", MemoryBufferId(4294967295u)), "MemoryBufferId(4294967295)");
}

TEST(DownloadRecords, SinkDestinationOfAJob) {
    const MemoryBufferId buffer(1u);
    // An empty destination path makes the source the sink. A buffer or a non-empty path as
    // destination wins, whatever kind the source is.
    const struct {
        PathOrBuffer source;
        PathOrBuffer destination;
        PathOrBuffer sink;
    } rows[] = {
            {std::string("a/b.bin"), std::string(""), std::string("a/b.bin")},
            {std::string("a/b.bin"), std::string("c.bin"), std::string("c.bin")},
            {std::string("a/b.bin"), buffer, buffer},
            {buffer, std::string(""), buffer},
            {buffer, std::string("c.bin"), std::string("c.bin")},
    };
    for (const auto& row : rows) {
        DownloadJob job;
        job.source = row.source;
        job.destination = row.destination;
        EXPECT_EQ(sinkDestination(job), row.sink);
    }
}

TEST(DownloadRecords, ErrorDefaultsAndTheHelpersForm) {
    const DownloadError plain;
    EXPECT_EQ(plain.type, Code::None);
    EXPECT_TRUE(
            std::holds_alternative<domain::messages::content::ModifyContentErrorData::Invalid>(plain.errorData.value));
    EXPECT_TRUE(plain.errorData.readAccess);
    EXPECT_TRUE(plain.errorData.writeAccess);
    EXPECT_TRUE(plain.errorData.executeAccess);

    // Leaves out the last two arguments, so the context must be empty and the external code
    // absent, not 0.
    const DownloadError built = makeDownloadError(Code::OutOfBounds, "past the end");
    EXPECT_EQ(built.extraContext, "");
    EXPECT_EQ(built.errorDetails, "past the end");
    EXPECT_EQ(built.externalCode, std::nullopt);
    EXPECT_EQ(built.type, Code::OutOfBounds);
    EXPECT_EQ(built.errorData.value.index(), 0u);
    EXPECT_TRUE(built.errorData.readAccess && built.errorData.writeAccess && built.errorData.executeAccess);
    EXPECT_EQ(built.zipFileInfo, "");
    EXPECT_FALSE(built.isRunningKvp);
    EXPECT_FALSE(built.isInPlaceUpdate);
    EXPECT_EQ(built.internalError, 0u);

    const DownloadError stated = makeDownloadError(Code::DiskFull, "no space", "/games/a.bin", 28);
    EXPECT_EQ(stated.extraContext, "/games/a.bin");
    EXPECT_EQ(stated.externalCode, 28);
    // Starts from the other result and changes just the four fields set by the arguments, so the
    // comparison also covers the fields that the helper leaves at their defaults.
    DownloadError expected = built;
    expected.type = Code::DiskFull;
    expected.errorDetails = "no space";
    expected.extraContext = "/games/a.bin";
    expected.externalCode = 28;
    EXPECT_EQ(stated, expected);
}

}  // namespace
}  // namespace vel::services::downloader
