/*
 * Exercises a sink and a source that present a fixed 100-byte memory buffer as seekable streams.
 * The sink is checked as a guard that compares the address of finished writes with its position,
 * and the source as a reader that hands out views into the buffer. Misuse shows up in two ways: as
 * a returned or remembered error, and for some cases as an assert report too, which AssertRecorder
 * collects so that the test can go on and inspect it. Both need a seek before real use, and their
 * limits differ: 100 is a valid position for the source but not for the sink.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/services/downloader/MemBufferSink.h>
#include <vel/services/downloader/MemBufferSource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vel::services::downloader {
namespace {

using foundation::MemBuffer;
using foundation::testing::AssertRecorder;

// An error text of the source. The assert raised in the same case is worded differently, so the
// two are compared separately.
constexpr const char* kBeforePosition = "Attempted to read memory buffer before setting the position";
constexpr const char* kPastTheEnd = "Attempted to read memory buffer past the end";

TEST(MemBufferSink, SeeksInsideAndConfirmsWritesAtItsPosition) {
    AssertRecorder asserts;
    MemBuffer buffer(100);
    // Held through the interface, so the calls go the way the downloader's other code can make
    // them.
    std::unique_ptr<SinkIO> sink = std::make_unique<MemBufferSink>(&buffer);

    // 99 is the last byte of the buffer and the highest position the sink accepts.
    EXPECT_TRUE(sink->seek(99));
    EXPECT_TRUE(sink->seek(10));
    EXPECT_TRUE(asserts.reports().empty());
    // Just past the end, far past it, and before the start. 1 << 40 has only zeros in its low 32
    // bits, so a position cut to 32 bits would look like a valid 0.
    for (const int64_t outside : {int64_t(100), int64_t(1) << 40, int64_t(-1)}) {
        asserts.clear();
        // The assert is reported and the call still returns false, so callers must check the
        // result.
        EXPECT_FALSE(sink->seek(outside)) << outside;
        const auto reports = asserts.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "attempt to seek past the end of the memory buffer");
        EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
        EXPECT_EQ(reports[0].function, "seek");
    }

    // Still at 10: any length there is fine, anywhere else is not.
    EXPECT_TRUE(sink->write(buffer.data() + 10, 0).isOk());
    // 1000 bytes would not fit in the buffer, yet the call succeeds: write compares the address
    // with the position and does not judge the length.
    EXPECT_TRUE(sink->write(buffer.data() + 10, 1000).isOk());
    // Ahead of the position, at the buffer's start, and one byte short of it.
    for (const uint8_t* elsewhere : {buffer.data() + 20, buffer.data(), buffer.data() + 9}) {
        auto wrote = sink->write(elsewhere, 5);
        ASSERT_TRUE(wrote.isError());
        EXPECT_EQ(wrote.peekErrorUnchecked(),
                  makeDownloadError(DownloadErrorCode::None,
                                    "the write to the memory buffer didn't happen at the expected location"));
    }
    // The same address works again after successes and refusals alike, so write does not advance
    // the position; moving on takes another seek.
    EXPECT_TRUE(sink->write(buffer.data() + 10, 5).isOk());
}

TEST(MemBufferSource, Reads) {
    // As a request size this stands for "whatever is left". Any other size must be available in
    // full: at position 40 of 100, 60 gives 60 bytes, while 61 is an error and not a shorter view.
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
    // The rows take the position through unset, start, middle, end and past the end. Some edges
    // are easy to break: a request for 0 bytes succeeds even before a seek, and SIZE_MAX exactly
    // at the end gives an empty view without an error, whereas past the end it fails.
    const struct {
        const char* name;
        // No value means that seek is not called at all, which differs from seeking to 0.
        std::optional<int64_t> seek;
        int64_t consumed;
        size_t maxSize;
        // The view's offset in the buffer and its size; an error leaves an empty view.
        int64_t viewAt;
        size_t viewSize;
        // No value means no error. DownloadErrorCode::None is a real error here, the one for
        // reading before a seek, so the two must not be mixed up.
        std::optional<DownloadErrorCode> error;
        const char* message;
    } rows[] = {
            {"five before any seek", std::nullopt, 0, 5, -1, 0, DownloadErrorCode::None, kBeforePosition},
            {"nothing before any seek", std::nullopt, 0, 0, -1, 0, std::nullopt, ""},
            {"some at the start", 0, 0, 5, 0, 5, std::nullopt, ""},
            {"the rest", 40, 0, 60, 40, 60, std::nullopt, ""},
            {"one past the rest", 40, 0, 61, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
            {"the rest as SIZE_MAX", 40, 0, kMax, 40, 60, std::nullopt, ""},
            {"all as SIZE_MAX", 0, 0, kMax, 0, 100, std::nullopt, ""},
            {"after consume", 0, 30, 10, 30, 10, std::nullopt, ""},
            {"one at the end", 100, 0, 1, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
            {"nothing at the end", 100, 0, 0, -1, 0, std::nullopt, ""},
            {"SIZE_MAX at the end", 100, 0, kMax, 100, 0, std::nullopt, ""},
            // position + maxSize would wrap
            {"SIZE_MAX - 1 inside", 50, 0, kMax - 1, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
            {"one after consume past the end", 0, 101, 1, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
            {"SIZE_MAX after consume past the end", 0, 101, kMax, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
            {"SIZE_MAX after consume to the top", 60, kHuge, kMax, -1, 0, DownloadErrorCode::OutOfBounds, kPastTheEnd},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AssertRecorder asserts;
        MemBuffer buffer(100);
        std::unique_ptr<SourceIO> source = std::make_unique<MemBufferSource>(&buffer);
        if (row.seek) {
            ASSERT_TRUE(source->seek(*row.seek, 0).isOk());
        }
        // Runs for every row, also with 0 and before any seek, and must not raise an assert by
        // itself.
        source->consume(row.consumed);
        // 60 plus the largest int64_t already exceeds the type. The position has to stop at the
        // top, since a wrapped negative one could pass for a position before the end.
        if (row.consumed == kHuge) {
            source->consume(kHuge);  // stays at the top instead of wrapping
        }
        const std::optional<BytesRef> view = source->getFrontBuffer(row.maxSize);
        // Failure is not signalled by a missing value: the view is present but empty, and
        // getLastError tells an error from an empty read.
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->size(), row.viewSize);
        // -1 marks rows where the view's address is left unchecked. The others prove that the view
        // points into the buffer itself and is no copy.
        if (row.viewAt >= 0) {
            EXPECT_EQ(view->data(), buffer.data() + row.viewAt);
        }
        const std::optional<DownloadError> error = source->getLastError();
        if (row.error) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, makeDownloadError(*row.error, row.message));
        } else {
            EXPECT_FALSE(error.has_value());
        }

        const auto reports = asserts.reports();
        // Reading before a seek counts as a programming error and raises one assert; running past
        // the end is an ordinary error and raises none.
        if (std::string_view(row.message) == kBeforePosition) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].message, "Attempted to read MemBufferSource before setting the position");
            EXPECT_EQ(reports[0].condition, "kUnconditionalAssert");
            EXPECT_EQ(reports[0].function, "getFrontBuffer");
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST(MemBufferSource, SeeksAndTheErrorItKeeps) {
    AssertRecorder asserts;
    MemBuffer buffer(100);
    MemBufferSource source(&buffer);

    // Covers both sides of each limit. Position 100 is allowed, as a reader may stand at the end,
    // and the smallest int64_t checks a value that cannot be negated.
    const struct {
        int64_t offset;
        const char* error;
    } seeks[] = {{-1, "Attempted to seek memory buffer before the beginning"},
                 {std::numeric_limits<int64_t>::min(), "Attempted to seek memory buffer before the beginning"},
                 {101, "Attempted to seek memory buffer past the end"},
                 {0, nullptr},
                 {100, nullptr}};
    for (const auto& row : seeks) {
        // The outcomes expected here depend on the offset alone; the second argument is the same
        // in every row.
        auto sought = source.seek(row.offset, 12345);
        ASSERT_EQ(sought.isError(), row.error != nullptr) << row.offset;
        if (row.error) {
            EXPECT_EQ(sought.peekErrorUnchecked(), makeDownloadError(DownloadErrorCode::OutOfBounds, row.error));
        }
    }
    EXPECT_FALSE(source.getLastError().has_value());  // failed seeks leave it alone

    // A successful read keeps the last failure; a new failure replaces it; a failed seek keeps it.
    ASSERT_TRUE(source.seek(90, 0).isOk());
    // 11 bytes from position 90 would end at 101. The failed read leaves the position alone, so
    // the next one still finds exactly 10 bytes.
    EXPECT_TRUE(source.getFrontBuffer(11)->empty());
    EXPECT_EQ(source.getLastError()->type, DownloadErrorCode::OutOfBounds);
    EXPECT_EQ(source.getFrontBuffer(10)->size(), 10u);
    // An error here means that some read failed at some time, not that the latest one did. Callers
    // have to look at the view as well.
    EXPECT_EQ(source.getLastError()->type, DownloadErrorCode::OutOfBounds);

    // A second source on the same buffer starts with no position and no error, so both belong to
    // the source and not to the buffer.
    MemBufferSource fresh(&buffer);
    EXPECT_TRUE(fresh.getFrontBuffer(1)->empty());
    EXPECT_EQ(fresh.getLastError()->type, DownloadErrorCode::None);
    EXPECT_TRUE(fresh.seek(-5, 0).isError());
    EXPECT_EQ(fresh.getLastError()->type, DownloadErrorCode::None);
    ASSERT_TRUE(fresh.seek(0, 0).isOk());
    EXPECT_TRUE(fresh.getFrontBuffer(101)->empty());
    // The whole error is compared, showing that the message was replaced along with the code.
    EXPECT_EQ(*fresh.getLastError(), makeDownloadError(DownloadErrorCode::OutOfBounds, kPastTheEnd));
    fresh.cancel();
    // A cancel does not block later reads, and the position is still 0 after the failed request
    // for 101 bytes.
    EXPECT_EQ(fresh.getFrontBuffer(100)->data(), buffer.data());
}

}  // namespace
}  // namespace vel::services::downloader
