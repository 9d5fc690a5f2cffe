// The HTTP source controllers over real TolmHttpClients against nginx (stand-in A) and the
// scripted python3 server (stand-in B).

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/downloader/HttpSourceController.h>
#include <vel/services/downloader/MergedHttpStream.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpStandIns.h"

namespace vel::services::downloader {
namespace {

using foundation::testing::AssertRecorder;
using foundation::testing::RecordingServices;
using test::ServerStep;
using Kind = test::ServerStep::Kind;

// As the end of a range it means up to the end of the file, which gives a header without a last
// byte, such as bytes=500-.
constexpr int64_t kOpen = Range::kUnlimited;

std::vector<std::string> rangesOf(const std::vector<test::ServedRequest>& requests) {
    std::vector<std::string> ranges;
    for (const auto& request : requests) ranges.push_back(request.range);
    return ranges;
}

// Holds what the tests on both servers need. The servers hand out the same data that the results
// are compared with, so no test needs files of its own.
class HttpPeers : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test starts without
    // the modules.
    void SetUp() override { ASSERT_TRUE(sdk.ok()); }

    // An ASSERT cannot be used in a function that returns a value. The failure is therefore
    // recorded here and null is returned, and the caller has to check for it before using the
    // stream.
    std::unique_ptr<SourceIO> open(SourceIOController& controller, int worker, const DownloadJob& job) {
        auto made = controller.makeRequest(worker, job);
        EXPECT_TRUE(made.isOk());
        return made.isOk() ? made.unwrapUnchecked() : nullptr;
    }

    RecordingServices services;
    test::SdkModules sdk;
    const std::string data = test::archiveBytes(300000);
};

class HttpSourceNginx : public HttpPeers {};

TEST_F(HttpSourceNginx, RangesAreRequestedOneAtATime) {
    // Spans end before their second number, while the header names the last byte, so {0, 100} and
    // {100, 250} become 0-249. Spans that touch are joined into one request; a gap starts a new
    // one.
    const struct {
        std::vector<Range> spans;
        std::vector<std::string> requests;
    } rows[] = {
            {{{0, 100}, {100, 250}}, {"bytes=0-249"}},
            {{{0, 100}, {300, 400}}, {"bytes=0-99", "bytes=300-399"}},
            {{{500, kOpen}}, {"bytes=500-"}},
            {{{10, 20}, {20, 150000}, {160000, kOpen}}, {"bytes=10-149999", "bytes=160000-"}},
    };
    // With max_ranges 1 nginx answers a request for several ranges with the whole file. As each
    // request here asks for a single range, both settings must give the same requests and the
    // status 206.
    for (const bool maxRangesOne : {false, true}) {
        SCOPED_TRACE(maxRangesOne ? "max_ranges 1" : "any number of ranges");
        test::NginxArchive nginx(data, maxRangesOne);
        ASSERT_NE(nginx.port(), 0);
        HttpSourceController controller(nginx.url());
        // Server and controller serve all rows, so the list of requests keeps growing. This is the
        // number of requests that belong to earlier rows.
        size_t logged = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.requests.front());
            auto stream = open(controller, 0, test::jobOf(row.spans));
            ASSERT_TRUE(stream);
            const test::Drained drained = test::drain(*stream, row.spans);
            EXPECT_FALSE(drained.error) << drained.error->extraContext;
            EXPECT_TRUE(drained.bytes == test::bytesOf(data, row.spans)) << drained.bytes.size();
            stream.reset();
            // The wait gives the expected requests time to show up. The comparison of the size
            // after it also catches one request too many.
            ASSERT_TRUE(nginx.waitForRequests(logged + row.requests.size()));
            const auto requests = nginx.requests();
            ASSERT_EQ(requests.size(), logged + row.requests.size());
            const std::vector<test::ServedRequest> ours(requests.begin() + static_cast<long>(logged), requests.end());
            EXPECT_EQ(rangesOf(ours), row.requests);
            // A 200 would mean that the Range header was ignored and the whole file sent.
            for (const auto& request : ours) EXPECT_EQ(request.status, 206) << request.range;
            logged = requests.size();
        }
        // A released worker gets a new client on its next request.
        controller.release(0);
        auto again = open(controller, 0, test::jobOf({{0, 10}}));
        ASSERT_TRUE(again);
        EXPECT_TRUE(test::drain(*again, {{0, 10}}).bytes == data.substr(0, 10));
    }
}

TEST_F(HttpSourceNginx, MergedStreamsShareOneRequestPerGroupAndWorker) {
    test::NginxArchive nginx(data);
    ASSERT_NE(nginx.port(), 0);
    MergedHttpStreamController controller(nginx.url());
    const Range groupA{1000, 5000};
    const Range groupB{10000, 20000};
    // The spans leave gaps inside their group, such as 1500 to 1600 and 2000 to 3000. One request
    // covers the whole group, so the stream has to pass over those bytes without handing them out.
    // The second job of worker 0 goes on in the request that its first job began.
    const struct {
        int worker;
        std::vector<Range> spans;
        std::optional<Range> group;
    } jobs[] = {
            {0, {{1000, 1500}, {1600, 2000}}, groupA},
            {0, {{3000, 5000}}, groupA},
            {0, {{10000, 12000}}, groupB},
            {1, {{10500, 11000}, {19000, 20000}}, groupB},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.spans.front().start);
        auto stream = open(controller, job.worker, test::jobOf(job.spans, job.group));
        ASSERT_TRUE(stream);
        const test::Drained drained = test::drain(*stream, job.spans);
        EXPECT_FALSE(drained.error);
        EXPECT_TRUE(drained.bytes == test::bytesOf(data, job.spans)) << drained.bytes.size();
    }

    // Without a group range: reported with the job's texts, and served by a request of its own.
    AssertRecorder asserts;
    // The two spans touch, so this job asks once, for 30000 to 30199. The assert below still lists
    // them as two.
    DownloadJob single = test::jobOf({{30000, 30100}, {30100, 30200}});
    auto stream = open(controller, 1, single);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(test::drain(*stream, {{30000, 30200}}).bytes == data.substr(30000, 200));
    // The recorder was created after the jobs with a group, so the single report can come only
    // from the job without one.
    const auto reports = asserts.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message,
              "you must provide the group-source-range to use the merged http stream, archive.bin, content/file.bin, "
              "{Span{src:[30000, 30100], dest_offset:0}, Span{src:[30100, 30200], dest_offset:100}}");
    // The stream ends before its worker is released, the order the other tests keep as well.
    stream.reset();

    controller.release(0);
    controller.release(1);
    ASSERT_TRUE(nginx.waitForRequests(4));
    auto ranges = rangesOf(nginx.requests());
    // The requests of the two workers need not arrive in a fixed order, so they are compared as
    // sorted text. There 1000-4999 comes before 10000-19999, because the hyphen sorts before the
    // digit 0. The range of group B appears twice, once for each worker.
    std::sort(ranges.begin(), ranges.end());
    // One request per group and worker, and one for the job without a group.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-4999", "bytes=10000-19999", "bytes=10000-19999",
                                                "bytes=30000-30199"}));
}

class HttpSourcePython : public HttpPeers {
protected:
    // Reads the asked range through a controller while the server follows the script.
    struct Run {
        test::Drained drained;
        std::vector<test::ServedRequest> requests;
    };
    // Runs one download against a fresh server and returns what was read together with what was
    // asked for. expectedRequests is only the number to wait for; the exact number is up to the
    // caller to check.
    Run run(const std::vector<ServerStep>& script, const std::vector<Range>& asked, size_t expectedRequests) {
        // Declared first and so destroyed last: the server is still there while the stream and the
        // controller end.
        test::ScriptedArchiveServer server(data, script);
        EXPECT_NE(server.port(), 0);
        HttpSourceController controller(server.url());
        auto stream = open(controller, 0, test::jobOf(asked));
        Run result;
        // open has already recorded the failure. The empty result spares the rest of the run a
        // null stream.
        if (!stream) return result;
        result.drained = test::drain(*stream, asked);
        EXPECT_TRUE(server.waitForRequests(expectedRequests));
        // Taken while the server still exists, since it ends with this function.
        result.requests = server.requests();
        return result;
    }
};

TEST_F(HttpSourcePython, SpoiledAnswersAreRetriedFromTheDeliveredOffset) {
    const std::vector<Range> asked = {{1000, 41000}};
    // Each row spoils the first answer only. The second request goes beyond the script and is
    // served properly, so each run ends with the full data after exactly two requests.
    const struct {
        const char* name;
        ServerStep step;
        // The bytes of the first answer handed out, when the HTTP client delivers them whole;
        // -1: as many as it passed on before the failure.
        int64_t delivered;
    } rows[] = {
            // The client may drop what it buffered of a body shorter than its Content-Length.
            {"cut with a Content-Length", {Kind::Cut, 5000, 0, 0}, -1},
            {"cut close-delimited", {Kind::CutClose, 5000, 0, 0}, 5000},
            {"503 with an HTML page", {Kind::Status, 0, 503, 0}, 0},
            {"200 ignoring the Range", {Kind::WholeFile, 0, 0, 0}, 0},
            {"206 starting elsewhere", {Kind::Shifted, 100, 0, 0}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Run result = run({row.step}, asked, 2);
        EXPECT_FALSE(result.drained.error) << result.drained.error->errorDetails;
        EXPECT_TRUE(result.drained.bytes == test::bytesOf(data, asked)) << result.drained.bytes.size();
        // The body of an error page must never get into the data, not even for a moment before the
        // retry.
        EXPECT_EQ(result.drained.bytes.find("<html>"), std::string::npos);
        ASSERT_FALSE(result.drained.resumedAt.empty());
        // The number of bytes already handed out when the stream went on after the failure. The
        // second request has to start right behind them: 5000 bytes delivered from offset 1000
        // give bytes=6000-40999.
        const int64_t delivered = result.drained.resumedAt.front();
        // For -1 the number itself is left open, but the range check below still ties the second
        // request to whatever was delivered.
        if (row.delivered >= 0) {
            EXPECT_EQ(delivered, row.delivered);
        }
        EXPECT_EQ(
                rangesOf(result.requests),
                (std::vector<std::string>{"bytes=1000-40999", "bytes=" + std::to_string(1000 + delivered) + "-40999"}));
    }
}

TEST_F(HttpSourcePython, FourFailuresInARowEndWithTheStatus) {
    // The script ends after four steps and a fifth request would succeed. That the error comes all
    // the same shows that the stream gave up by itself.
    const std::vector<ServerStep> script(4, ServerStep{Kind::Status, 0, 503, 0});
    const Run result = run(script, {{1000, 41000}}, 4);
    ASSERT_TRUE(result.drained.error);
    const DownloadError& error = *result.drained.error;
    EXPECT_EQ(error.type, DownloadErrorCode::Network);
    EXPECT_EQ(error.externalCode, 503);
    EXPECT_EQ(error.errorDetails, "Downloader Http Error: codes=[503], type=[9]");
    EXPECT_NE(error.extraContext.find("status [503]"), std::string::npos) << error.extraContext;
    EXPECT_TRUE(result.drained.bytes.empty());
    ASSERT_EQ(result.requests.size(), 4u);
    // Lower bounds only: the back-offs before the three retries.
    const double least[] = {0.5, 1.0, 1.5};
    // Each pass compares the gap between two neighbouring requests with the back-off that belongs
    // to it, less a millisecond of slack. The range stays the same throughout because no byte was
    // delivered.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(result.requests[i].range, "bytes=1000-40999");
        EXPECT_GE(result.requests[i].time - result.requests[i - 1].time, least[i - 1] - 0.001) << i;
    }
}

TEST_F(HttpSourcePython, DataInBetweenStartsTheCountAgain) {
    // Four failures would end the download if they came in a row. Here each answer first brings
    // 100 bytes, which sets the count back, so the fifth request can still finish. Each request
    // starts 100 bytes after the one before.
    const std::vector<ServerStep> script(4, ServerStep{Kind::CutClose, 100, 0, 0});
    const Run result = run(script, {{1000, 41000}}, 5);
    EXPECT_FALSE(result.drained.error);
    EXPECT_TRUE(result.drained.bytes == data.substr(1000, 40000));
    EXPECT_EQ(rangesOf(result.requests),
              (std::vector<std::string>{"bytes=1000-40999", "bytes=1100-40999", "bytes=1200-40999", "bytes=1300-40999",
                                        "bytes=1400-40999"}));
}

TEST_F(HttpSourcePython, ResumeContinuesWithWhatIsMissing) {
    const std::vector<Range> asked = {{0, 100}, {200, 300}};
    // The first answer brings all of 0 to 100, and the second request, for 200 to 300, is the one
    // that fails. With 50 of its bytes delivered the next one starts at 250; with none it starts
    // at 200 again. The first range is not asked for a second time in either case.
    const struct {
        const char* name;
        ServerStep second;
        const char* resume;
    } rows[] = {
            {"150 bytes delivered", {Kind::CutClose, 50, 0, 0}, "bytes=250-299"},
            {"exactly 100 bytes delivered", {Kind::Status, 0, 503, 0}, "bytes=200-299"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A default step answers as asked, so the row's own step meets the second request.
        const Run result = run({ServerStep{}, row.second}, asked, 3);
        EXPECT_FALSE(result.drained.error);
        EXPECT_TRUE(result.drained.bytes == test::bytesOf(data, asked));
        EXPECT_EQ(rangesOf(result.requests), (std::vector<std::string>{"bytes=0-99", "bytes=200-299", row.resume}));
    }
}

TEST_F(HttpSourcePython, CancelFromAnotherThreadEndsAReadThatWaits) {
    // The server sends 3000 bytes and then falls silent with the connection open, so the next read
    // has nothing to return and waits.
    test::ScriptedArchiveServer server(data, {ServerStep{Kind::Stall, 3000, 0, 120}});
    ASSERT_NE(server.port(), 0);
    HttpSourceController controller(server.url());
    auto stream = open(controller, 0, test::jobOf({{0, 40000}}));
    ASSERT_TRUE(stream);
    std::atomic<size_t> read{0};
    // Cancels only once all 3000 bytes are read, when the reader is waiting for more or about to.
    // The counter is atomic because both threads use it.
    std::thread canceller([&] {
        test::waitUntil([&] { return read.load() >= 3000; });
        stream->cancel();
    });
    std::optional<BytesRef> view;
    // An empty view means that nothing has come yet, so the loop goes on. The error check inside
    // keeps a failed stream from turning this into an endless loop; after the cancel there is no
    // view at all.
    while ((view = stream->getFrontBuffer(65536))) {
        read += view->size();
        stream->consume(static_cast<int64_t>(view->size()));
        if (view->empty() && stream->getLastError()) break;
    }
    // The thread uses the stream, so it has to be finished before the stream is reset.
    canceller.join();
    EXPECT_EQ(read.load(), 3000u);
    // A cancel ends the stream without an error, so a caller cannot tell it from a normal end by
    // getLastError.
    EXPECT_FALSE(stream->getLastError());
    EXPECT_FALSE(stream->getFrontBuffer(100));
    stream.reset();
    controller.release(0);
    // No second request: the cancelled read was not taken for a failure that calls for a retry.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpSourcePython, AStallPastTheRequestTimeOutIsRetried) {
    // The same silence as in the cancel test, but here nobody cancels and the request has to time
    // out. The 3000 bytes received before that are kept, so the retry starts at 1000 + 3000 =
    // 4000.
    const Run result = run({ServerStep{Kind::Stall, 3000, 0, 120}}, {{1000, 41000}}, 2);
    EXPECT_FALSE(result.drained.error);
    EXPECT_TRUE(result.drained.bytes == data.substr(1000, 40000));
    EXPECT_EQ(rangesOf(result.requests), (std::vector<std::string>{"bytes=1000-40999", "bytes=4000-40999"}));
}

}  // namespace
}  // namespace vel::services::downloader
