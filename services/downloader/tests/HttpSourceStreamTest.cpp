// The range stream against ScriptedHttpClient: range texts, the resume list, the checks of the
// answers, the give-up after four errors, cancel and the throttle wait.

#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/HttpSourceStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "HttpStandIns.h"

namespace vel::services::downloader {
namespace {

using foundation::testing::LogLine;
using foundation::testing::RecordingLogger;
using foundation::testing::RecordingServices;
using test::ScriptedAnswer;
using test::ScriptedHttpClient;
using Clock = std::chrono::steady_clock;

// The end of a range without a last byte. Only the length of the data itself limits such a range.
constexpr int64_t kOpen = Range::kUnlimited;

// Keeps the order of logging, so whole lists can be compared and an extra line shows up as well as
// a missing one.
std::vector<std::string> linesOf(const RecordingLogger& logger, LogSeverity severity) {
    std::vector<std::string> lines;
    for (const LogLine& line : logger.lines()) {
        if (line.severity == severity) lines.push_back(line.message);
    }
    return lines;
}

// One entry for each request in the order of sending, so a retry shows up as one more entry.
std::vector<std::string> rangesSent(const ScriptedHttpClient& client) {
    std::vector<std::string> ranges;
    for (const auto& sent : client.sent()) ranges.push_back(sent.request.headers.get("Range"));
    return ranges;
}

// An answer that fails before any status or header arrives and brings one error. Tests that need
// more errors for the same request append them to the result.
ScriptedAnswer failure(std::vector<int64_t> codes, int32_t type, std::string message) {
    ScriptedAnswer answer;
    answer.noHead = true;
    answer.errors.push_back(HttpStreamingError{std::move(codes), type, std::move(message)});
    return answer;
}

TEST(HttpRanges, MergedRangesAndTheirHeaderValue) {
    // Ranges are joined only where one ends exactly at the start of the next; in the third-last
    // row a swapped pair stays apart. An empty list gives bytes=0-, which asks for the whole file,
    // so a caller with nothing to fetch must not send it.
    const struct {
        std::vector<Range> ranges;
        const char* value;
    } rows[] = {
            {{{0, 100}, {100, 250}}, "bytes=0-249"},
            {{{0, 100}, {300, 400}}, "bytes=0-99,300-399"},
            {{{500, kOpen}}, "bytes=500-"},
            {{{0, 100}, {200, kOpen}}, "bytes=0-99,200-"},
            {{{0, 100}, {100, 200}, {200, kOpen}}, "bytes=0-"},
            // Neither sorted nor checked for overlaps.
            {{{100, 200}, {0, 100}}, "bytes=100-199,0-99"},
            {{{0, 100}, {50, 150}}, "bytes=0-99,50-149"},
            {{}, "bytes=0-"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(rangeHeaderValue(mergeAdjacentRanges(row.ranges)), row.value);
    }
}

TEST(HttpRanges, ResumeListFromTheBytesHandedOut) {
    const std::vector<Range> two = {{0, 100}, {200, 300}};
    // The count is of bytes handed out and not a position in the file. 150 bytes of {0, 100} and
    // {200, 300} use up the first range and 50 of the second, which leaves {250, 300}. With {10,
    // 20} and an open range from 500, 15 bytes leave 505 onwards. Empty ranges drop out, and an
    // open one never counts as finished.
    const struct {
        std::vector<Range> ranges;
        int64_t delivered;
        std::vector<Range> remaining;
    } rows[] = {
            {two, 0, two},
            {two, 50, {{50, 100}, {200, 300}}},
            {two, 100, {{200, 300}}},
            {two, 150, {{250, 300}}},
            {two, 200, {}},
            {{{1000, kOpen}}, 0, {{1000, kOpen}}},
            {{{10, 20}, {500, kOpen}}, 15, {{505, kOpen}}},
            {{{0, 0}, {10, 20}}, 0, {{10, 20}}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(remainingRanges(row.ranges, row.delivered), row.remaining) << row.delivered;
    }
}

TEST(HttpRanges, ReceiveBufferSizeFollowsTheThrottler) {
    // Zero and negative values mean no limit and give the largest buffer, 4194304 bytes or 4 MiB.
    // Anything from 1 up to that is taken as it is, anything above is cut down to it; the rows
    // stand on both sides of each border.
    const struct {
        int64_t throttler;
        int64_t buffer;
    } rows[] = {{0, 4194304},
                {-1, 4194304},
                {1, 1},
                {60000, 60000},
                {4194303, 4194303},
                {4194304, 4194304},
                {4194305, 4194304},
                {std::numeric_limits<int64_t>::max(), 4194304}};
    for (const auto& row : rows) EXPECT_EQ(clampedStreamBufferSize(row.throttler), row.buffer) << row.throttler;
}

TEST(HttpSourceStream, OneRangeARequestAndKeepAliveOnTheFirst) {
    RecordingServices services;
    const std::string data = test::archiveBytes(1000);
    ScriptedHttpClient client(data);
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    const std::vector<Range> ranges = {{0, 100}, {100, 250}, {300, 400}, {900, kOpen}};
    // The stream gets a copy, because the list is still needed to drain it and to check the bytes.
    HttpSourceStream stream(3, client, throttler, std::vector<Range>(ranges), "http://127.0.0.1:1/archive.bin");
    const test::Drained drained = test::drain(stream, ranges);
    EXPECT_FALSE(drained.error);
    EXPECT_TRUE(drained.bytes == test::bytesOf(data, ranges));

    const auto sent = client.sent();
    // Four ranges make three requests, since the first two touch and are joined.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(rangesSent(client), (std::vector<std::string>{"bytes=0-249", "bytes=300-399", "bytes=900-"}));
    EXPECT_EQ(sent[0].request.url, "http://127.0.0.1:1/archive.bin");
    EXPECT_EQ(sent[0].request.headers.get("Connection"), "keep-alive");
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].request.headers.contains("Connection"));
    // No rate was set on the throttler, so each request gets the largest buffer.
    for (const auto& request : sent) EXPECT_EQ(request.maxBufferedBytes, 4194304u);
    // Finished: no value and no error from now on.
    EXPECT_FALSE(stream.getFrontBuffer(10));
    EXPECT_FALSE(stream.getLastError());
    // Reading on after the end must not start a new request.
    EXPECT_EQ(client.sent().size(), 3u);
    // A seek is accepted even after the end and to a position beyond the 1000 bytes of data.
    EXPECT_TRUE(stream.seek(12345, 0).isOk());
}

TEST(HttpSourceStream, ReceiveBufferFollowsTheThrottlersBufferSize) {
    RecordingServices services;
    const std::string data = test::archiveBytes(1000);
    ScriptedHttpClient client(data);
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    throttler.setMaxSourceRateBps(1000000);
    HttpSourceStream stream(0, client, throttler, {{0, 1000}}, "http://127.0.0.1:1/a");
    // The request is sent by the constructor, before the first read. The rate therefore has to be
    // set before the stream is made if it is to count for the first buffer.
    ASSERT_EQ(client.sent().size(), 1u);
    EXPECT_EQ(client.sent()[0].maxBufferedBytes, 60000u);
    // Its first read makes its worker known; a second worker halves the cap, and the stream's
    // next read follows it.
    const auto first = stream.getFrontBuffer(100);
    // Two results have to be told apart: no value means the end or an error, while an empty view
    // means that there is nothing to hand out right now.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(throttler.getChunkSize(1, 1), 0);
    const auto view = stream.getFrontBuffer(100);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->empty());
    // The change reaches the request that is already running; no new one is needed for the smaller
    // buffer.
    EXPECT_EQ(client.lastBufferSize(), 30000);
    const auto debug = linesOf(services.logger, LogSeverity::DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "[0] Throttler updates buffer size [60000] -> [30000]"),
              debug.end());
    // Unlimited again: the largest buffer.
    throttler.setMaxSourceRateBps(0);
    // Without a rate the rest of the data comes through, and the buffer grows back from 30000 to
    // its full size.
    const test::Drained drained = test::drain(stream, {{0, 1000}});
    EXPECT_TRUE(drained.bytes == data);
    EXPECT_EQ(client.lastBufferSize(), 4194304);
}

TEST(HttpSourceStream, AnswersAreCheckedBeforeAnyByteIsHandedOut) {
    const std::string data = test::archiveBytes(1000);
    // An empty contentRange leaves the header out altogether, which is a case of its own in the
    // table.
    const auto answer = [](int32_t status, std::string contentRange, std::string body) {
        ScriptedAnswer made;
        made.status = status;
        if (!contentRange.empty()) made.headers.set("Content-Range", std::move(contentRange));
        made.body = std::move(body);
        return made;
    };
    const std::string page(test::kErrorPage);
    // Content-Range names the last byte, so the range {0, 100} is answered by 0-99. A 200 is
    // accepted only for a range that starts at 0. Answers with a wrong status or range give no
    // byte, and the retry repeats the whole range. Bodies that are merely short are kept as far as
    // they go: 50 bytes lead to 50-99, and 300 bytes from 500 lead to 800. Their errors list no
    // code, as the status itself was right.
    const struct {
        const char* name;
        Range asked;
        ScriptedAnswer first;
        // The Range of the request after the first; empty: the first answer was taken whole.
        const char* retry;
        // The first code of the error the first answer gave.
        const char* errorLine;
    } rows[] = {
            {"206 as asked", {0, 100}, answer(206, "bytes 0-99/1000", data.substr(0, 100)), "", ""},
            {"206 of an open range", {500, kOpen}, answer(206, "bytes 500-999/1000", data.substr(500)), "", ""},
            {"200 for a range at 0, read only as far as the range", {0, 100}, answer(200, "", data), "", ""},
            {"206 beyond the asked end",
             {0, 100},
             answer(206, "bytes 0-199/1000", data.substr(0, 200)),
             "bytes=0-99",
             "Downloader Http Error: codes=[206], type=[9]"},
            {"206 starting elsewhere",
             {0, 100},
             answer(206, "bytes 10-109/1000", data.substr(10, 100)),
             "bytes=0-99",
             "Downloader Http Error: codes=[206], type=[9]"},
            {"206 without Content-Range",
             {0, 100},
             answer(206, "", data.substr(0, 100)),
             "bytes=0-99",
             "Downloader Http Error: codes=[206], type=[9]"},
            {"200 for a range elsewhere",
             {500, kOpen},
             answer(200, "", data),
             "bytes=500-",
             "Downloader Http Error: codes=[200], type=[9]"},
            {"an error page",
             {100, 200},
             answer(503, "", page),
             "bytes=100-199",
             "Downloader Http Error: codes=[503], type=[9]"},
            {"416",
             {100, 200},
             answer(416, "bytes */1000", ""),
             "bytes=100-199",
             "Downloader Http Error: codes=[416], type=[9]"},
            {"a redirect",
             {100, 200},
             answer(302, "", ""),
             "bytes=100-199",
             "Downloader Http Error: codes=[302], type=[9]"},
            {"a body shorter than the range",
             {0, 100},
             answer(206, "bytes 0-49/1000", data.substr(0, 50)),
             "bytes=50-99",
             "Downloader Http Error: codes=[], type=[9]"},
            {"a body of an open range shorter than its Content-Range",
             {500, kOpen},
             answer(206, "bytes 500-999/1000", data.substr(500, 300)),
             "bytes=800-",
             "Downloader Http Error: codes=[], type=[9]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Logger, client and throttler are made anew for each row, so the counts below belong to
        // this row alone.
        RecordingServices services;
        ScriptedHttpClient client(data);
        // Only the first answer is scripted. A retry is served from the data, which lets each row
        // end with the right bytes.
        client.queue(row.first);
        test::MovedClock clock;
        StreamThrottler throttler(clock.factory(), clock.factory());
        HttpSourceStream stream(0, client, throttler, {row.asked}, "http://127.0.0.1:1/a");
        const test::Drained drained = test::drain(stream, {row.asked});
        EXPECT_FALSE(drained.error);
        EXPECT_TRUE(drained.bytes == test::bytesOf(data, {row.asked})) << drained.bytes.size();
        // The page of the 503 row must not end up among the bytes, even though the download as a
        // whole succeeds.
        EXPECT_EQ(drained.bytes.find("<html>"), std::string::npos);
        const auto ranges = rangesSent(client);
        const auto errors = linesOf(services.logger, LogSeverity::ERROR);
        // retry is a plain C string, so it is made a std::string to look at its text.
        if (std::string(row.retry).empty()) {
            EXPECT_EQ(ranges.size(), 1u);
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(ranges.size(), 2u);
            EXPECT_EQ(ranges[1], row.retry);
            // One line for the one failed request; the retry that succeeds adds none.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], row.errorLine);
        }
    }
}

TEST(HttpSourceStream, GivesUpAtTheFourthErrorWithTheFirstErrorOfItsRequest) {
    RecordingServices services;
    const std::string data = test::archiveBytes(1000);
    ScriptedHttpClient client(data);
    // Each request reports two errors; the second is dropped.
    for (int i = 0; i < 3; ++i) {
        // The first code differs in each round, -5, -6 and -7, so the log lines show which request
        // each error came from.
        ScriptedAnswer answer = failure({-5 - i, 7}, 0, "reset " + std::to_string(i));
        answer.errors.push_back(HttpStreamingError{{99}, 0, "dropped"});
        client.queue(answer);
    }
    // The last error differs from the first three in type, codes and text. The result can thus be
    // traced to the fourth request and not to the one that began the series.
    ScriptedAnswer last = failure({1234, 5}, 1, "handshake failed");
    last.errors.push_back(HttpStreamingError{{99}, 0, "dropped"});
    client.queue(last);
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    // All four requests ask for the first range. The second one is never reached, because no byte
    // of the first was delivered.
    HttpSourceStream stream(0, client, throttler, {{0, 100}, {200, 300}}, "http://127.0.0.1:1/a");

    const auto started = Clock::now();
    const test::Drained drained = test::drain(stream, {{0, 100}, {200, 300}});
    // Lower bound only: 0.5 + 1.0 + 1.5 s of back-off.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(3000));
    ASSERT_TRUE(drained.error);
    EXPECT_TRUE(drained.bytes.empty());
    // The text lists all codes of the error, while the external code is the first of them, 1234.
    // The message of the client goes into the context.
    DownloadError expected = makeDownloadError(
            DownloadErrorCode::Ssl, "Downloader Http Error: codes=[1234,5], type=[12]", "handshake failed", 1234);
    EXPECT_EQ(*drained.error, expected);
    EXPECT_EQ(rangesSent(client), std::vector<std::string>(4, "bytes=0-99"));
    // It stays, and nothing more is asked for.
    EXPECT_EQ(stream.getLastError(), expected);
    // Asking for the error again neither clears it nor starts another attempt.
    EXPECT_EQ(client.sent().size(), 4u);

    // Each of the four failures is logged as an error, but only the first three bring a warning
    // about a retry, since the fourth is returned instead.
    EXPECT_EQ(linesOf(services.logger, LogSeverity::ERROR),
              (std::vector<std::string>{"Downloader Http Error: codes=[-5,7], type=[9]",
                                        "Downloader Http Error: codes=[-6,7], type=[9]",
                                        "Downloader Http Error: codes=[-7,7], type=[9]",
                                        "Downloader Http Error: codes=[1234,5], type=[12]"}));
    EXPECT_EQ(linesOf(services.logger, LogSeverity::WARN),
              (std::vector<std::string>{"Download error occured, silently retrying http request, ctx=[reset 0]",
                                        "Download error occured, silently retrying http request, ctx=[reset 1]",
                                        "Download error occured, silently retrying http request, ctx=[reset 2]"}));
    EXPECT_EQ(linesOf(services.logger, LogSeverity::INFO),
              (std::vector<std::string>{"Download had repeated errors, returning error",
                                        "Download had repeated errors, returning error"}));
}

TEST(HttpSourceStream, AnErrorWithoutCodesHasNoExternalCode) {
    RecordingServices services;
    ScriptedHttpClient client(test::archiveBytes(100));
    // It takes four failures to get an error out of the stream; with fewer it would retry and
    // succeed.
    for (int i = 0; i < 4; ++i) client.queue(failure({}, 3, "no codes"));
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    HttpSourceStream stream(0, client, throttler, {{0, 100}}, "http://127.0.0.1:1/a");
    const test::Drained drained = test::drain(stream, {{0, 100}});
    ASSERT_TRUE(drained.error);
    // The expected error is made without an external code. The comparison therefore fails if the
    // stream puts in a number, such as 0, when the list of codes is empty.
    EXPECT_EQ(*drained.error,
              makeDownloadError(DownloadErrorCode::Network, "Downloader Http Error: codes=[], type=[9]", "no codes"));
}

TEST(HttpSourceStream, CancelDuringABackOffEndsItWithoutARequest) {
    RecordingServices services;
    ScriptedHttpClient client(test::archiveBytes(1000));
    // Three failures are one short of giving up, so the stream is still willing to retry when the
    // cancel comes. A fourth request would be answered with data.
    for (int i = 0; i < 3; ++i) client.queue(failure({-1}, 0, "refused"));
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    HttpSourceStream stream(0, client, throttler, {{0, 1000}}, "http://127.0.0.1:1/a");

    // Cancels once the third retry (1.5 s of back-off) has begun.
    std::atomic<Clock::rep> cancelledAt{0};
    // The third warning marks the start of the third back-off, the longest of the three. The time
    // of the cancel is handed over as a plain count, in which 0 means that it was never set.
    std::thread canceller([&] {
        test::waitUntil([&] { return linesOf(services.logger, LogSeverity::WARN).size() >= 3; });
        stream.cancel();
        cancelledAt = Clock::now().time_since_epoch().count();
    });
    Clock::time_point thirdRetry{};
    // A failed read gives no value, and the back-off then runs inside getLastError, which is why
    // the time is taken just before its third call. No error is reported in any round, since the
    // stream is still retrying.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(stream.getFrontBuffer(100));
        if (attempt == 2) thirdRetry = Clock::now();
        EXPECT_FALSE(stream.getLastError());
    }
    // Taken before the join, which would otherwise add the time the other thread needs to finish.
    const auto returned = Clock::now();
    canceller.join();
    ASSERT_NE(cancelledAt.load(), 0);
    // A missed wake-up ends the back-off only at its end, 1.5 s after it began. Seen only when the
    // cancel came well before that end, with half a second left for the wake-up: a machine too
    // busy for that makes the check moot, never red.
    const Clock::time_point cancelled{Clock::duration(cancelledAt.load())};
    if (cancelled < thirdRetry + std::chrono::milliseconds(1000)) {
        EXPECT_LT(returned, thirdRetry + std::chrono::milliseconds(1500));
    }
    // Three requests for three failures: the back-off that was cut short did not send the one it
    // was waiting for.
    EXPECT_EQ(client.sent().size(), 3u);
    EXPECT_FALSE(stream.getFrontBuffer(100));
    EXPECT_FALSE(stream.getFrontBuffer(100));
    EXPECT_EQ(client.sent().size(), 3u);
}

TEST(HttpSourceStream, CancelFromAnotherThreadEndsAWaitingRead) {
    RecordingServices services;
    const std::string data = test::archiveBytes(1000);
    ScriptedHttpClient client(data);
    // Brings 400 of the 1000 bytes and then stays open. The read after them can neither deliver
    // nor fail, and so it waits.
    ScriptedAnswer held;
    held.headers.set("Content-Range", "bytes 0-999/1000");
    held.body = data.substr(0, 400);
    held.holdOpen = true;
    client.queue(held);
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    HttpSourceStream stream(0, client, throttler, {{0, 1000}}, "http://127.0.0.1:1/a");
    std::atomic<size_t> read{0};
    std::thread canceller([&] {
        // Waiting for all 400 bytes makes sure that the cancel does not cut off data that was
        // still to be read.
        test::waitUntil([&] { return read.load() >= 400; });
        stream.cancel();
    });
    std::optional<BytesRef> view;
    // The loop would end on an empty view as well. The check for no value after it shows that the
    // cancel ended it.
    while ((view = stream.getFrontBuffer(1000)) && !view->empty()) {
        read += view->size();
        stream.consume(static_cast<int64_t>(view->size()));
    }
    canceller.join();
    EXPECT_EQ(read.load(), 400u);
    EXPECT_FALSE(view);
    EXPECT_FALSE(stream.getLastError());
    EXPECT_FALSE(stream.getFrontBuffer(1000));
    // A late consume after the cancel must do no harm, as the reader may still be busy with a view
    // it got before.
    stream.consume(10);
    EXPECT_EQ(client.sent().size(), 1u);
}

TEST(HttpSourceStream, WithoutBudgetAnEmptyViewComesAtOnce) {
    RecordingServices services;
    ScriptedHttpClient client(test::archiveBytes(1000));
    // Were the stream to read without a grant, it would wait here until cancelled.
    ScriptedAnswer held;
    held.headers.set("Content-Range", "bytes 0-999/1000");
    held.holdOpen = true;
    client.queue(held);
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    // The test does not move the clock that the throttler uses, so this small rate yields no
    // budget in any of the rounds.
    throttler.setMaxSourceRateBps(1000);
    HttpSourceStream stream(0, client, throttler, {{0, 1000}}, "http://127.0.0.1:1/a");
    for (int i = 0; i < 3; ++i) {
        const auto started = Clock::now();
        const auto view = stream.getFrontBuffer(100);
        // The wait is 5 ms; one for a grant would last until the cancel below.
        EXPECT_LT(Clock::now() - started, Quarn::Test::kEventWait);
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->empty());
    }
    // Having to wait for budget is no error, and the empty views do not count towards giving up.
    EXPECT_FALSE(stream.getLastError());
    stream.cancel();
    EXPECT_FALSE(stream.getFrontBuffer(100));
}

TEST(HttpSourceStream, AJobWithoutRangesEndsAtOnce) {
    ScriptedHttpClient client;
    test::MovedClock clock;
    StreamThrottler throttler(clock.factory(), clock.factory());
    // Nothing is sent for an empty list. The header value for it would be bytes=0-, so a request
    // would fetch the whole file.
    HttpSourceStream stream(0, client, throttler, {}, "http://127.0.0.1:1/a");
    EXPECT_FALSE(stream.getFrontBuffer(100));
    EXPECT_FALSE(stream.getLastError());
    EXPECT_TRUE(client.sent().empty());
}

}  // namespace
}  // namespace vel::services::downloader
