// The download manager's reading of a streaming response, against a scripted client: what it
// asks for, what it writes and when it refuses data.

#include <vel/config/ConfigSystem.h>
#include <vel/foundation/concurrency/WorkQueue.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/http/IHttpClient.h>
#include <vel/services/http/downloadManager/StreamingDownloadManager.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace vel::services;
namespace stdfs = std::filesystem;
using vel::foundation::utils::Singleton;

HttpStreamingHead head(int32_t statusCode, int64_t contentLength, int64_t received = 0) {
    HttpStreamingHead info;
    info.url = "http://fake/a";
    info.statusCode = statusCode;
    info.status = static_cast<HttpStatus>(statusCode);
    info.contentLength = contentLength;
    info.bytesReceived = received;
    return info;
}

// Hands out its events in order, then the completion again and again.
class ScriptedResponse : public HttpStreamingResponse {
public:
    ScriptedResponse(std::vector<HttpStreamingEvent> events, std::vector<size_t>& asked, std::atomic<bool>& cancelled)
        : mEvents(events.begin(), events.end()), mAsked(asked), mCancelled(cancelled) {}
    void finishedBytes(size_t) override {}
    HttpStreamingEvent getNextEvent(size_t maxBytes) override {
        mAsked.push_back(maxBytes);
        if (mEvents.size() > 1) {
            HttpStreamingEvent event = mEvents.front();
            mEvents.pop_front();
            return event;
        }
        return mEvents.front();
    }
    void setBufferSize(int64_t) override {}
    int64_t getBufferSize() override { return 0; }
    void cancel() override { mCancelled = true; }

private:
    std::deque<HttpStreamingEvent> mEvents;
    std::vector<size_t>& mAsked;
    std::atomic<bool>& mCancelled;
};

class ScriptedClient : public IHttpClient {
public:
    bool isReady() override { return true; }
    void preconnect(const std::string&, vel::domain::model::FeatureArea) override {}
    uint32_t sendRequest(HttpRequest&&, Completion&&, Dispatcher&&) override { return 0; }
    std::unique_ptr<HttpStreamingResponse> sendStreamingRequest(const HttpRequest& request, size_t maxBufferedBytes,
                                                                std::function<void(HttpStreamingError)>&&) override {
        requests.push_back(request);
        buffered.push_back(maxBufferedBytes);
        return std::make_unique<ScriptedResponse>(script, asked, cancelled);
    }
    void cancelRequest(uint32_t) override {}
    void clearConnectionPool() override {}

    std::vector<HttpStreamingEvent> script;
    std::vector<HttpRequest> requests;
    std::vector<size_t> buffered;
    std::vector<size_t> asked;
    std::atomic<bool> cancelled{false};
};

class ScriptedDownloads : public ::testing::Test {
protected:
    static constexpr const char* kQueue = "scripted-done";

    void SetUp() override {
        Singleton<vel::config::ConfigSystem>::create().set("qa.disableHttpStreamingFileRetries", "1",
                                                           vel::config::ConfigScope::App);
        ASSERT_TRUE(vel::foundation::initWorkQueueSystem({vel::foundation::WorkQueueParams(kQueue)}));
        mThread = std::thread([this] {
            const vel::foundation::WorkQueueHandle queue{std::string(kQueue)};
            while (mRunning.load()) {
                vel::foundation::WorkItem item;
                if (queue.pop(item, std::chrono::milliseconds(50))) item.execute();
            }
        });
        client = &Singleton<IHttpClient>::createDerived<ScriptedClient>();
    }
    void TearDown() override {
        Singleton<IHttpClient>::destroy();
        mRunning.store(false);
        mThread.join();
        vel::foundation::termWorkQueueSystem();
        Singleton<vel::config::ConfigSystem>::destroy();
    }

    // One file of "http://fake/a" to out; the outcome and the progress reports.
    DownloadResult run(std::unordered_map<std::string, std::string> headers = {}) {
        DownloaderConfig config;
        config.tempFileFolder = folder;
        std::promise<DownloadResult> done;
        StreamingDownloadManager manager(
                config, [this](long long d, long long a) { progress.emplace_back(d, a); },
                [&done](DownloadResult result) { done.set_value(result); }, nullptr,
                vel::foundation::WorkQueueHandle(std::string(kQueue)));
        std::vector<DownloadRequest> requests;
        requests.push_back(DownloadRequest(url, {vel::fs::Path(out)}, 10, std::move(headers), std::nullopt));
        EXPECT_TRUE(manager.downloadFiles(std::move(requests), {}).isOk());
        auto future = done.get_future();
        if (future.wait_for(Quarn::Test::kEventWait) != std::future_status::ready) return DownloadResult::UnknownError;
        return future.get();
    }

    std::string partialPath() const { return makeTempFilePaths(folder, url, "").first.string(); }

    vel::foundation::testing::RecordingServices services;
    Quarn::Test::TempDir temp{"quarn-dl-scripted"};
    std::string folder = temp / "tmp";
    std::string out = temp / "out/a";
    const std::string url = "http://fake/a";
    const std::string body = "0123456789";
    ScriptedClient* client = nullptr;
    std::vector<std::pair<long long, long long>> progress;

private:
    std::atomic<bool> mRunning{true};
    std::thread mThread;
};

vel::BytesRef bytesOf(const std::string& text) {
    return vel::BytesRef(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST_F(ScriptedDownloads, AWholeAnswerToAResumedRequestRewritesTheFileFromZero) {
    stdfs::create_directories(folder);
    Quarn::Test::WriteFile(partialPath(), "xxxxx");
    client->script = {head(200, 10), HttpStreamingData{bytesOf(body), 10, 10},
                      HttpStreamingComplete{head(200, 10, 10), std::nullopt}};
    EXPECT_EQ(run({{"X-Caller", "1"}, {"accept-encoding", "gzip"}, {"connection", "close"}}), DownloadResult::Success);
    EXPECT_EQ(Quarn::Test::ReadFile(out), body);
    ASSERT_EQ(client->requests.size(), 1u);
    const HttpHeaders& headers = client->requests[0].headers;
    EXPECT_EQ(headers.get("Range"), "bytes=5-");
    EXPECT_EQ(headers.get("Pragma"), "akamai-x-cache-on, akamai-x-get-request-id");
    // The caller's value replaces the default; Accept-Encoding is always sent empty.
    EXPECT_EQ(headers.get("Connection"), "close");
    EXPECT_EQ(headers.count("Accept-Encoding"), 1u);
    EXPECT_EQ(headers.get("Accept-Encoding"), "");
    EXPECT_EQ(headers.get("X-Caller"), "1");
    EXPECT_EQ(client->buffered, std::vector<size_t>{4194304});
    for (size_t asked : client->asked) EXPECT_EQ(asked, 131072u);
    // Progress counts from 0 again once the server restarted the file.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(10LL, 10LL));
}

TEST_F(ScriptedDownloads, DataIsWrittenOnlyAfterAHeadOf200Or206) {
    struct Row {
        std::vector<HttpStreamingEvent> script;
        DownloadResult result;
    };
    const Row rows[] = {
            // Data with no head before it.
            {{HttpStreamingData{bytesOf(body), 10, 10}, HttpStreamingComplete{head(200, 10, 10), std::nullopt}},
             DownloadResult::UnknownNetworkError},
            // An error page's body.
            {{head(404, 10), HttpStreamingData{bytesOf(body), 10, 10},
              HttpStreamingComplete{head(404, 10, 10), std::nullopt}},
             static_cast<DownloadResult>(404)},
    };
    for (const Row& row : rows) {
        client->script = row.script;
        client->cancelled = false;
        EXPECT_EQ(run(), row.result);
        EXPECT_TRUE(client->cancelled.load());
        EXPECT_FALSE(stdfs::exists(partialPath()));
        EXPECT_FALSE(stdfs::exists(out));
    }
}

TEST_F(ScriptedDownloads, AnUnknownLengthIsCheckedAgainstTheContentRange) {
    HttpStreamingHead ranged = head(206, -1, 10);
    ranged.headers.set("Content-Range", "bytes 0-11/12");
    HttpStreamingHead first = ranged;
    first.bytesReceived = 0;
    client->script = {first, HttpStreamingData{bytesOf(body), 10, -1}, HttpStreamingComplete{ranged, std::nullopt}};
    EXPECT_EQ(run(), DownloadResult::UnknownNetworkError);
    // Without the header any length is whole.
    HttpStreamingHead plain = head(200, -1, 10);
    client->script = {head(200, -1), HttpStreamingData{bytesOf(body), 10, -1},
                      HttpStreamingComplete{plain, std::nullopt}};
    EXPECT_EQ(run(), DownloadResult::Success);
    EXPECT_EQ(Quarn::Test::ReadFile(out), body);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(10LL, 10LL));
}

}  // namespace
