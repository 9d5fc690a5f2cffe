#pragma once

// What the tests of the engine's HTTP side serve archives from, and how they read a source as a
// worker would:
// - NginxArchive (stand-in A): Debian's nginx on 127.0.0.1 serving one archive file; its access
//   log gives each request's time, Range, status and body bytes sent.
// - ScriptedArchiveServer (stand-in B): a /usr/bin/python3 ThreadingHTTPServer (HTTP/1.1) serving
//   one archive file with correct 206 answers, except for the requests a script spoils (cut
//   bodies, error pages, ignored or shifted ranges, stalls); it logs each request's Range.
// - ScriptedHttpClient: an in-process IHttpClient whose streaming answers a test lays out event
//   by event, for what no real server does on cue (two errors for one request, a read that waits
//   until it is cancelled).
// Every server listens on 127.0.0.1 only, is stopped by its object and stops by itself after
// five minutes.

#include <vel/services/downloader/StreamInterfaces.h>
#include <vel/services/downloader/StreamThrottler.h>
#include <vel/services/http/IHttpClient.h>

#include <quarn/test/TestKit.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::services::downloader::test {

// Bytes that are the same for a seed.
std::string archiveBytes(size_t size, uint32_t seed = 146);

// Up to the deadline for the condition, polling; false when it never held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline = Quarn::Test::kEventWait);

// The networking SDK's socket, TLS and CA-service modules, which every TolmHttpClient needs, for
// the life of the object.
class SdkModules {
public:
    SdkModules();
    ~SdkModules();
    SdkModules(const SdkModules&) = delete;
    SdkModules& operator=(const SdkModules&) = delete;

    bool ok() const { return mOk; }

private:
    bool mOk = false;
};

// One request a server saw: its time in seconds, its Range header ("-" without one), and for
// nginx the status and the body bytes it sent.
struct ServedRequest {
    double time = 0;
    std::string range;
    int status = 0;
    int64_t bodyBytes = 0;
};

// Stand-in A.
class NginxArchive {
public:
    static constexpr const char* kFileName = "archive.bin";

    // maxRangesOne adds "max_ranges 1" to the location, as some deliveries configure it.
    explicit NginxArchive(std::string data, bool maxRangesOne = false);

    // 0 when nginx never listened.
    int port() const { return mNginx ? mNginx->port() : 0; }
    std::string url() const;
    const std::string& data() const { return mData; }
    // From the access log: "$msec $http_range $status $body_bytes_sent".
    std::vector<ServedRequest> requests() const;
    // Until at least n requests are logged (nginx logs a request when it ends).
    bool waitForRequests(size_t n) const;

private:
    Quarn::Test::TempDir mRoot{"quarn-archive"};
    std::string mData;
    std::unique_ptr<Quarn::Test::Nginx> mNginx;
};

// One spoiled answer of stand-in B, given to the request of its place in the script; requests
// past the script are answered correctly.
struct ServerStep {
    enum class Kind {
        Correct,    // 206 for the asked range
        Cut,        // a correct head with Content-Length, then `bytes` body bytes and the close
        CutClose,   // the same without Content-Length (close-delimited)
        Status,     // `status` with an HTML page as its body
        WholeFile,  // 200 with the whole file, whatever the Range
        Shifted,    // 206 whose Content-Range and body start `bytes` after the asked start
        Stall,      // a correct head, `bytes` body bytes, then nothing for `seconds`, then the close
    };
    Kind kind = Kind::Correct;
    int64_t bytes = 0;
    int status = 0;
    int seconds = 0;
};

// The HTML page of a Status step; none of it may reach a destination.
inline constexpr std::string_view kErrorPage = "<html><body><h1>Service Unavailable</h1></body></html>";

// The answer of stand-in B to one HEAD request, by its place in the head script; requests past
// the script get Digest.
struct HeadStep {
    enum class Kind {
        Digest,       // 200 with "Content-MD5": the file's MD5 as `openssl md5 -binary | base64` gives it
        CaseChanged,  // the same with its letter case changed
        NoDigest,     // 200 without the header
        Status,       // `status` with the digest
        Close,        // the connection closed without an answer
        Delay,        // `seconds` of silence, then Digest
    };
    Kind kind = Kind::Digest;
    int status = 0;
    int seconds = 0;
};

// Stand-in B.
class ScriptedArchiveServer {
public:
    ScriptedArchiveServer(std::string data, const std::vector<ServerStep>& script);
    ~ScriptedArchiveServer();
    ScriptedArchiveServer(const ScriptedArchiveServer&) = delete;
    ScriptedArchiveServer& operator=(const ScriptedArchiveServer&) = delete;

    int port() const { return mPort; }
    std::string url() const;
    const std::string& data() const { return mData; }
    // Logged when each request arrives, with the server's monotonic time.
    std::vector<ServedRequest> requests() const;
    bool waitForRequests(size_t n) const;
    // HEAD answers from the next HEAD request on, counted from the first the server saw.
    void setHeadScript(const std::vector<HeadStep>& script);
    std::string contentMd5() const;
    // HEAD requests so far; they are not in requests().
    size_t headRequests() const;

private:
    Quarn::Test::TempDir mDir{"quarn-scripted"};
    std::string mData;
    int mPid = 0;
    int mPort = 0;
};

// What a source handed out when read like a worker reads it.
struct Drained {
    std::string bytes;
    std::optional<DownloadError> error;
    // Empty views on the way (nothing granted or arrived yet).
    int64_t emptyViews = 0;
    // The bytes handed out when the source gave no value and then no error: where each retry
    // had to resume.
    std::vector<int64_t> resumedAt;
};

// Reads the spans' source ranges one after the other as a worker does: never more than what is
// left of the current range, at most chunkSize at a time, consuming every view; after a missing
// or empty view it asks getLastError and stops with its error, or reads on. An open-ended range
// is read until the source ends; a source that gives no value ten times without data or an error
// in between has ended. Stops also at the deadline.
Drained drain(SourceIO& source, const std::vector<Range>& ranges, size_t chunkSize = 65536,
              std::chrono::seconds deadline = Quarn::Test::kEventWait);

// The source ranges of spans, and a job over them.
std::vector<Range> sourceRanges(const std::vector<Span>& spans);
DownloadJob jobOf(const std::vector<Range>& ranges, std::optional<Range> groupSourceRange = std::nullopt);
// The bytes of the ranges of data; an open end reads to the end of data.
std::string bytesOf(const std::string& data, const std::vector<Range>& ranges);

// Timers on a clock that only the test moves, for StreamThrottler's factories.
class MovedClock {
public:
    class Timer : public foundation::SimpleTimer {
    public:
        explicit Timer(std::shared_ptr<std::atomic<int64_t>> now) : mNow(std::move(now)) {}
        void start() override;
        void stop() override { mRunning = false; }
        bool isRunning() const override { return mRunning; }
        std::chrono::nanoseconds elapsed() const override;

    private:
        std::shared_ptr<std::atomic<int64_t>> mNow;
        int64_t mStart = 0;
        bool mRunning = false;
    };

    // Every timer it makes counts.
    BuildTimerFn factory();
    void advance(std::chrono::milliseconds by) { *mNow += std::chrono::nanoseconds(by).count(); }
    int made() const { return mMade->load(); }

private:
    std::shared_ptr<std::atomic<int64_t>> mNow = std::make_shared<std::atomic<int64_t>>(1000000000);
    std::shared_ptr<std::atomic<int>> mMade = std::make_shared<std::atomic<int>>(0);
};

// An answer of ScriptedHttpClient: a head, body chunks as read, and the end.
struct ScriptedAnswer {
    int32_t status = 206;
    HttpHeaders headers;
    std::string body;
    // Reported through the error callback one after the other when the end is read; the first
    // is also the completion's error.
    std::vector<HttpStreamingError> errors;
    // After the body, the read waits until the request is cancelled (or 30 s pass).
    bool holdOpen = false;
    // No head at all, as when the connection failed.
    bool noHead = false;
};

// A request as ScriptedHttpClient received it.
struct SentStreamingRequest {
    HttpRequest request;
    size_t maxBufferedBytes = 0;
};

// An IHttpClient for streaming requests only. Without a queued answer a request gets a correct
// 206 of data for its single range.
class ScriptedHttpClient : public IHttpClient {
public:
    explicit ScriptedHttpClient(std::string data = {}) : mData(std::move(data)) {}

    void queue(ScriptedAnswer answer);
    std::vector<SentStreamingRequest> sent() const;
    // The buffer size of the latest response, as the stream last set it.
    int64_t lastBufferSize() const;

    bool isReady() override { return true; }
    void preconnect(const std::string&, domain::model::FeatureArea) override {}
    uint32_t sendRequest(HttpRequest&&, Completion&&, Dispatcher&&) override;
    std::unique_ptr<HttpStreamingResponse> sendStreamingRequest(
            const HttpRequest& request, size_t maxBufferedBytes,
            std::function<void(HttpStreamingError)>&& onError) override;
    void cancelRequest(uint32_t) override {}
    void clearConnectionPool() override {}

    struct Shared;

private:
    std::string mData;
    std::shared_ptr<Shared> mShared = std::make_shared<Shared>();
};

struct ScriptedHttpClient::Shared {
    mutable std::mutex mutex;
    std::deque<ScriptedAnswer> answers;
    std::vector<SentStreamingRequest> sent;
    int64_t lastBufferSize = 0;
};

}  // namespace vel::services::downloader::test
