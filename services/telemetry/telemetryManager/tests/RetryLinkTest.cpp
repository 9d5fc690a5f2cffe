// The telemetry retry link against a python3 server with scripted statuses, and the stateless
// helpers of the senders.

#include "TelemetryTestSupport.h"

#include <vel/foundation/concurrency/Executors.h>
#include <vel/services/telemetry/TelemetrySenderUtils.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace telemetry_test;
using namespace vel::services::telemetry;
using vel::services::HttpRequest;
using vel::services::HttpResultPair;
using vel::services::HttpStatus;

// Drives the telemetry retry link end to end and checks the helpers around the senders. The
// fixture's send() posts to the scripted server and turns the asynchronous completion into a
// returned result. The table test then compares that result with the requests the server saw and
// the lines the logger recorded. A second link test releases the handle in mid-request and watches
// for the completion to be destroyed unrun. The plain tests need no server: they cover timestamps,
// OS names, event bits and the file rules of the automation log.
constexpr const char kRetryFunction[] =
        "bool vel::services::telemetry::determineRetrySuccess(const services::HttpResultPair &)";

// Wraps one pass through the link as a blocking call, so that a test can treat the result as a
// return value. The handle lives as long as send() waits, because a released handle drops the
// completion, as AReleasedHandleMeansNoCompletion shows.
class RetryLink : public SenderFixture {
protected:
    // Sends once through a new link and waits for the completion.
    HttpResultPair send(const std::string& path) {
        HttpRequest request;
        request.url = sink.url(path);
        request.method = vel::services::HttpRequestMethod::POST;
        request.body = "payload";
        // Shared by this frame and the completion: get() can return while set_value is still
        // finishing on the other thread, and the promise must outlive that call.
        auto done = std::make_shared<std::promise<HttpResultPair>>();
        auto future = done->get_future();
        // The handle has to stay in a named local until the result is in. As a discarded temporary
        // it would be released at once, and the future would get no value from the completion.
        auto handle = makeTelemetryRetryLink()(
                std::move(request),
                vel::foundation::WrappedTask<void(HttpResultPair &&)>(
                        [done](HttpResultPair&& result) { done->set_value(std::move(result)); }, VEL_SOURCE_LOCATION),
                vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalIoQueue()));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return future.get();
    }
};

TEST_F(RetryLink, RetriesTheRetryableStatusesUpToThreeSends) {
    // For "b/500,200" the 500 is retried and logs one retry line, and the 200 ends the run
    // silently: two sends, one line. Three failures give three sends but two retry lines, since
    // the last failure is not followed by a send. "e/502,504" scripts two statuses and expects a
    // third send, also answered 504. A 204 is not retried, yet it logs the not-retrying form just
    // as 404 does.
    const struct {
        const char* script;
        HttpStatus final;
        size_t sends;
        size_t retryLines;
        size_t finalLines;  // of the not-retrying form
    } cases[] = {
            {"a/503,503,503", HttpStatus::ServiceUnavailable, 3, 2, 0},
            {"b/500,200", HttpStatus::Ok, 2, 1, 0},
            {"c/404", HttpStatus::NotFound, 1, 0, 1},
            {"d/204", HttpStatus::NoContent, 1, 0, 1},
            {"e/502,504", HttpStatus::GatewayTimeout, 3, 2, 0},
    };
    // The server's request list grows over the whole test, so each case is measured from the count
    // the previous one left.
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        services.logger.clear();
        const HttpResultPair result = send(std::string("/script/") + c.script);
        EXPECT_EQ(result.response.status, c.final);
        EXPECT_EQ(result.request.body, "payload");
        const auto requests = sink.requests();
        ASSERT_EQ(requests.size(), before + c.sends);
        // Starts at the second request of this case. Comparing the first one with its predecessor
        // would measure the gap between two cases instead of a retry delay.
        for (size_t i = before + 1; i < requests.size(); ++i) {
            // Each resend waits 300 ms after the failed result before it.
            EXPECT_GE(requests[i]["t"].get<double>() - requests[i - 1]["t"].get<double>(), 0.299);
            EXPECT_EQ(requests[i]["body"], "payload");
        }
        before = requests.size();
        const std::string code = std::to_string(static_cast<int>(c.final));
        size_t retryLines = 0;
        for (const auto& line : services.logger.lines()) {
            // Both forms share the same beginning, so the last character tells them apart: a retry
            // line ends in a full stop, while "Status: 404. Not retrying" does not.
            if (line.function == kRetryFunction && line.severity == vel::LogSeverity::WARN &&
                line.message.rfind("[Telemetry] Http request failed. Status: ", 0) == 0 && line.message.back() == '.')
                ++retryLines;
        }
        EXPECT_EQ(retryLines, c.retryLines);
        EXPECT_EQ(logged(vel::LogSeverity::WARN, "[Telemetry] Http request failed. Status: " + code + ". Not retrying",
                         kRetryFunction),
                  c.finalLines);
    }
}

// Releasing the handle must cancel the completion, and a callback that does not run cannot be
// waited for. The test therefore watches the lifetime of something the closure owns and afterwards
// checks that the body did not run.
TEST_F(RetryLink, AReleasedHandleMeansNoCompletion) {
    HttpRequest request;
    request.url = sink.url("/never");
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // Moved into the closure below, which then holds the sole strong reference. The weak pointer
    // expires exactly when the closure is destroyed.
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    auto handle = makeTelemetryRetryLink()(
            std::move(request),
            vel::foundation::WrappedTask<void(HttpResultPair &&)>(
                    [ran, sentinel = std::move(sentinel)](HttpResultPair&&) { ran->store(true); }, VEL_SOURCE_LOCATION),
            vel::foundation::concurrency::WorkQueueExecutor(vel::foundation::getGlobalIoQueue()));
    // Waits until the server has the request, so that the handle is released with the exchange
    // under way and not before it began.
    ASSERT_TRUE(sink.waitForRequests(1));
    handle.reset();
    // The completion was destroyed with the executor, without running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());
    // Lets work already on the queue finish before the flag is read; a completion posted there
    // would otherwise be missed.
    drainGlobalIo();
    EXPECT_FALSE(ran->load());
}

TEST(SenderUtils, TimestampsOsNamesAndApplicationEvents) {
    using namespace std::chrono;
    // 2024-03-05 07:08:09 UTC.
    const vel::SystemTimePoint base{seconds(1709622489)};
    // The milliseconds are padded to three digits, so 12 becomes .012. The next line shows that
    // finer digits are cut and not rounded: 987654 microseconds give .987, not .988.
    EXPECT_EQ(formatTelemetryTimestamp(base + milliseconds(12)), "2024-03-05T07:08:09.012");
    EXPECT_EQ(formatTelemetryTimestamp(base + microseconds(987654)), "2024-03-05T07:08:09.987");

    vel::foundation::testing::AssertRecorder asserts;
    // Value 1 is left out of the table on purpose: it is a gap in the numbering, checked below
    // together with 8, the first value past the end.
    const struct {
        int value;
        const char* name;
    } names[] = {{0, "Mac Unknown"},    {2, "OSX Mojave"},    {3, "OSX Catalina"}, {4, "macOS Big Sur"},
                 {5, "macOS Monterey"}, {6, "macOS Ventura"}, {7, "macOS Sonoma"}};
    for (const auto& n : names) EXPECT_EQ(osInfoName(n.value), n.name);
    // Has to come before the invalid values below, which do raise reports. Value 0 is a valid
    // entry with a name of its own, so it raises none.
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_EQ(getBasicOsInfo(), "Mac Unknown");
    EXPECT_EQ(osInfoName(1), "");
    EXPECT_EQ(osInfoName(8), "");
    EXPECT_EQ(asserts.count("Invalid OS info enum value [1]"), 1u);
    EXPECT_EQ(asserts.count("Invalid OS info enum value [8]"), 1u);

    using vel::foundation::AppEvent;
    // The function returns a mask, not an index: 8 is bit 3. The masks can therefore be joined
    // with | and printed as a list.
    EXPECT_EQ(appEventBit(AppEvent::HasBeenOffline), 8u);
    EXPECT_EQ(appEventsToString(appEventBit(AppEvent::FatalAssert) | appEventBit(AppEvent::HasSlept)),
              "FatalAssert, HasSlept");
    EXPECT_EQ(appEventsToString(8), "HasBeenOffline");
    EXPECT_EQ(appEventsToString(0), "");
    // The mask sets bits 4 to 31 as well as bit 1. The high bits have no name and are skipped
    // without leaving empty entries or stray separators.
    EXPECT_EQ(appEventsToString(0xFFFFFFF0u | 2u), "ErrorAssert");
    EXPECT_EQ(concatenateThree("telemetry_pin_", "QuarnBackgroundService", ".txt"),
              "telemetry_pin_QuarnBackgroundService.txt");
}

TEST(SenderUtils, TheAutomationLogIsPrivateAndNeverAnotherUsersFile) {
    Quarn::Test::TempDir dir;
    AutomationLog log;
    ASSERT_TRUE(log.open(dir / "mine.txt"));
    log.writeLine("{\"a\":1}");
    log.writeLine("");
    EXPECT_EQ(Quarn::Test::ReadFile(dir / "mine.txt"), "{\"a\":1}\n\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "mine.txt").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly read and
    // write for the owner whatever the umask is.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The link points to a file this user owns and has just written, so a refusal can come from
    // the link itself and not from the ownership of its target.
    ASSERT_EQ(::symlink((dir / "mine.txt").c_str(), (dir / "link.txt").c_str()), 0);
    AutomationLog linked;
    EXPECT_FALSE(linked.open(dir / "link.txt"));
    // Giving a file to another user needs root, so this half runs for root alone and is passed
    // over silently otherwise.
    if (::geteuid() == 0) {
        Quarn::Test::WriteFile(dir / "planted.txt", "");
        ASSERT_EQ(::chown((dir / "planted.txt").c_str(), 65534, 65534), 0);
        AutomationLog planted;
        EXPECT_FALSE(planted.open(dir / "planted.txt"));
        // Writing after a refused open must be a quiet no-op. The file staying empty proves that
        // nothing reached the planted target.
        planted.writeLine("secret");
        EXPECT_EQ(Quarn::Test::ReadFile(dir / "planted.txt"), "");
    }
}

}  // namespace
