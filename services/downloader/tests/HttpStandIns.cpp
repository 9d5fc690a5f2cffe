/*
 * Test doubles for the downloader: an nginx instance, a scripted Python server run as a child
 * process, and an in-process streaming client, with helpers to build jobs, drain a source and
 * compute the bytes to expect. The two servers talk to the tests through files in a temporary
 * folder, so request checks are made by rereading logs. The in-process client takes queued answers
 * in order and falls back to a correct one; its responses share the client's mutex-guarded state,
 * which tests read back. Scripts and answers act strictly in request order, so a test has to set
 * them up before the request they are meant for.
 */
#include "HttpStandIns.h"

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn so that the
// Python server inherits the environment of the test process.
extern char** environ;

namespace vel::services::downloader::test {

namespace {

using Clock = std::chrono::steady_clock;

// Stand-in B. argv[1] is its folder: archive.bin to serve, script.json with one step a request,
// requests.log to write and the port file to publish.
constexpr const char* kScriptedServer = R"PY(
import json, os, signal, socket, sys, threading, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(300)
folder = sys.argv[1]
data = open(os.path.join(folder, 'archive.bin'), 'rb').read()
script = json.load(open(os.path.join(folder, 'script.json')))
log = open(os.path.join(folder, 'requests.log'), 'a', buffering=1)
heads = open(os.path.join(folder, 'heads.log'), 'a', buffering=1)
head_count = [0]
page = json.load(open(os.path.join(folder, 'page.json'))).encode()
lock = threading.Lock()
count = [0]

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        asked = self.headers.get('Range')
        with lock:
            n = count[0]
            count[0] += 1
            log.write('%.6f %s\n' % (time.monotonic(), asked or '-'))
        step = script[n] if n < len(script) else {'kind': 'correct'}
        kind = step['kind']
        if kind == 'status':
            return self.answer(step['status'], page, [('Content-Type', 'text/html')])
        if not asked or kind == 'whole':
            return self.answer(200, data)
        value = asked[len('bytes='):] if asked.startswith('bytes=') else ''
        a, _, b = value.partition('-')
        if ',' in value or not a.isdigit() or (b and not b.isdigit()):
            return self.answer(416, b'', [('Content-Range', 'bytes */%d' % len(data))])
        first = int(a)
        last = min(int(b), len(data) - 1) if b else len(data) - 1
        if first > last:
            return self.answer(416, b'', [('Content-Range', 'bytes */%d' % len(data))])
        if kind == 'shifted':
            first = min(first + step['bytes'], len(data) - 1)
            last = min(last + step['bytes'], len(data) - 1)
        body = data[first:last + 1]
        self.send_response(206)
        self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, len(data)))
        if kind == 'cutclose':
            self.send_header('Connection', 'close')
        else:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if kind in ('cut', 'cutclose', 'stall'):
            self.wfile.write(body[:step['bytes']])
            self.wfile.flush()
            if kind == 'stall':
                time.sleep(step['seconds'])
            self.close_connection = True
            return
        self.wfile.write(body)

    # head.json, read at each HEAD: the file's digest and one step a request.
    def do_HEAD(self):
        with lock:
            n = head_count[0]
            head_count[0] += 1
            heads.write('%.6f\n' % time.monotonic())
        try:
            answer = json.load(open(os.path.join(folder, 'head.json')))
        except (OSError, ValueError):
            answer = {'digest': '', 'steps': []}
        steps = answer['steps']
        step = steps[n] if n < len(steps) else {'kind': 'digest'}
        kind = step['kind']
        if kind == 'close':
            self.close_connection = True
            return
        if kind == 'delay':
            time.sleep(step['seconds'])
        self.send_response(step['status'] if kind == 'status' else 200)
        if kind == 'case':
            self.send_header('Content-MD5', answer['digest'].swapcase())
        elif kind != 'none':
            self.send_header('Content-MD5', answer['digest'])
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()

class Server(ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass

server = Server(('127.0.0.1', 0), Handler)
with open(os.path.join(folder, 'port.tmp'), 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
server.serve_forever()
)PY";

// The strings have to match the ones do_HEAD compares against. A kind it does not know would be
// answered like "digest", so a mismatch would not show up as an error. Status still sends the
// digest, only with the step's code; Close drops the connection without a reply.
const char* headKindName(HeadStep::Kind kind) {
    switch (kind) {
    case HeadStep::Kind::Digest: return "digest";
    case HeadStep::Kind::CaseChanged: return "case";
    case HeadStep::Kind::NoDigest: return "none";
    case HeadStep::Kind::Status: return "status";
    case HeadStep::Kind::Close: return "close";
    case HeadStep::Kind::Delay: return "delay";
    }
    return "digest";
}

// The strings have to match those in do_GET, where an unknown kind ends up as a correct answer.
// Cut, CutClose, Shifted and Stall take effect only on requests with a Range header; without one
// the server sends the whole file. For bytes 100-199 with 40 bytes, Cut announces a length of 100
// and closes after 40, while CutClose sends no length, so only Content-Range reveals the missing
// 60. Shifted by 10 turns 0-99 into 10-109 and says so in Content-Range.
const char* kindName(ServerStep::Kind kind) {
    switch (kind) {
    case ServerStep::Kind::Correct: return "correct";
    case ServerStep::Kind::Cut: return "cut";
    case ServerStep::Kind::CutClose: return "cutclose";
    case ServerStep::Kind::Status: return "status";
    case ServerStep::Kind::WholeFile: return "whole";
    case ServerStep::Kind::Shifted: return "shifted";
    case ServerStep::Kind::Stall: return "stall";
    }
    return "correct";
}

// Escapes quotes and backslashes only, so the text must not hold control characters such as
// newlines, which JSON forbids inside a string.
std::string jsonText(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Parses one request per line: time and range, and for nginx also status and body size. A request
// without a Range header has "-" as its range in both logs. The times come from different clocks,
// wall time for nginx and a monotonic clock for the Python server, so they can be compared within
// one log but not across the two.
std::vector<ServedRequest> readLog(const std::string& path, bool nginx) {
    std::vector<ServedRequest> requests;
    for (const std::string& line : Quarn::Test::Lines(Quarn::Test::ReadFile(path))) {
        std::istringstream in(line);
        ServedRequest request;
        in >> request.time >> request.range;
        if (nginx) in >> request.status >> request.bodyBytes;
        // A line that lacks a field or has text where a number belongs is dropped, which also
        // covers a line read before its last fields were written.
        if (!in.fail()) requests.push_back(request);
    }
    return requests;
}

// Answers like a server that honours a single range: 206 for it, 200 without one.
ScriptedAnswer correctAnswer(const std::string& data, const HttpRequest& request) {
    ScriptedAnswer answer;
    const std::string& range = request.headers.get("Range");
    int64_t first = 0;
    int64_t last = static_cast<int64_t>(data.size()) - 1;
    char dash = 0;
    // When there is no '=', rfind gives npos and adding 1 wraps to 0, so parsing starts at the
    // beginning of the string.
    std::istringstream in(range.substr(range.rfind('=') + 1));
    // A suffix range also ends up here: in "bytes=-5" the stream reads -5 as the first number and
    // then finds no dash, so the whole body is sent with 200.
    if (range.empty() || !(in >> first >> dash) || dash != '-') {
        answer.status = 200;
        answer.body = data;
        return answer;
    }
    // "bytes=100-" leaves nothing to read, so last stays at the final byte. For "bytes=100-199" on
    // 150 bytes, last is cut to 149, and the body is the 50 bytes from 100 to 149 because both
    // ends are inclusive. The start has to lie within the data, as substr throws beyond its end.
    if (int64_t end = 0; in >> end) last = std::min(last, end);
    answer.body = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    answer.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                std::to_string(data.size()));
    return answer;
}

// Plays one ScriptedAnswer as a stream of events: head, body pieces, then completion. The head,
// body and error progress sits in plain members, so events must be pulled by one thread at a time;
// cancel and the buffer size use atomics and locks and can come from another thread.
class ScriptedResponse : public HttpStreamingResponse {
public:
    ScriptedResponse(ScriptedAnswer answer, std::function<void(HttpStreamingError)> onError,
                     std::shared_ptr<ScriptedHttpClient::Shared> shared, int64_t bufferSize)
        : mAnswer(std::move(answer)), mOnError(std::move(onError)), mShared(std::move(shared)) {
        // Also records the initial size in the shared state, which takes mShared->mutex. The
        // creator must therefore not hold that mutex while constructing a response.
        setBufferSize(bufferSize);
    }

    // Only this call moves the read position. Asking for another event without it yields the same
    // bytes again.
    void finishedBytes(size_t n) override { mConsumed += n; }

    HttpStreamingEvent getNextEvent(size_t maxBytes) override {
        // Checked before anything else, so a cancelled stream delivers no further body and
        // completes without an error, even if the answer has errors scripted.
        if (mCancelled.load()) return complete(std::nullopt);
        // With noHead the head event is skipped and the stream goes straight to the body or its
        // end.
        if (!mHeadSent && !mAnswer.noHead) {
            mHeadSent = true;
            HttpStreamingHead head;
            head.statusCode = mAnswer.status;
            head.headers = mAnswer.headers;
            head.contentLength = static_cast<int64_t>(mAnswer.body.size());
            return head;
        }
        if (mConsumed < mAnswer.body.size() && maxBytes > 0) {
            HttpStreamingData data;
            // The piece starts at the first byte not yet finished and is capped by maxBytes. With
            // a body of 100 bytes, 70 of them finished and maxBytes 64, it holds the last 30.
            data.bytes = BytesRef(reinterpret_cast<const uint8_t*>(mAnswer.body.data()) + mConsumed,
                                  std::min(maxBytes, mAnswer.body.size() - mConsumed));
            return data;
        }
        if (mAnswer.holdOpen) {
            std::unique_lock lock(mWaitMutex);
            // Imitates a connection that stays silent after its body. The wait ends on cancel or
            // after kEventWait, so a test that never cancels does not hang, and both cases
            // complete without an error.
            mWake.wait_for(lock, Quarn::Test::kEventWait, [this] { return mCancelled.load(); });
            return complete(std::nullopt);
        }
        if (mAnswer.errors.empty()) return complete(std::nullopt);
        // Each scripted error goes to the callback once, in order, before the stream completes
        // with the first of them. Later calls repeat that completion but not the callbacks.
        if (!mErrorsReported) {
            mErrorsReported = true;
            for (const HttpStreamingError& error : mAnswer.errors) mOnError(error);
        }
        return complete(mAnswer.errors.front());
    }

    void setBufferSize(int64_t bytes) override {
        mBufferSize.store(bytes);
        std::lock_guard lock(mShared->mutex);
        mShared->lastBufferSize = bytes;
    }
    int64_t getBufferSize() override { return mBufferSize.load(); }

    void cancel() override {
        {
            // The flag is set under the mutex that getNextEvent holds when it tests the flag.
            // Otherwise cancel could fall between that test and the start of the wait, and its
            // notification would be lost until kEventWait ran out.
            std::lock_guard lock(mWaitMutex);
            mCancelled.store(true);
        }
        mWake.notify_all();
    }

private:
    HttpStreamingComplete complete(std::optional<HttpStreamingError> error) {
        HttpStreamingComplete done;
        // The status is repeated here, so a consumer can learn it from the completion even when
        // noHead suppressed the head event.
        done.head.statusCode = mAnswer.status;
        done.error = std::move(error);
        return done;
    }

    ScriptedAnswer mAnswer;
    std::function<void(HttpStreamingError)> mOnError;
    std::shared_ptr<ScriptedHttpClient::Shared> mShared;
    size_t mConsumed = 0;
    bool mHeadSent = false;
    bool mErrorsReported = false;
    std::atomic<int64_t> mBufferSize{0};
    std::atomic<bool> mCancelled{false};
    std::mutex mWaitMutex;
    std::condition_variable mWake;
};

}  // namespace

// The output of mt19937 is fixed by the C++ standard, so the same size and seed give the same
// bytes in each run. Only the low byte of each number is kept.
std::string archiveBytes(size_t size, uint32_t seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(engine());
    return bytes;
}

// The condition is tested before the clock, so it runs at least once even with a deadline of zero.
// The deadline is looked at only between tests and cannot interrupt a condition that blocks.
bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

SdkModules::SdkModules() {
    // The chain stops at the first step that fails, leaving mOk false. The order matters for
    // teardown, which the destructor does in reverse: certificates, then TLS, then sockets.
    mOk = SocketModuleCreate(10, 0, -1) == 0 && NetSSLStartup() == 0 && TolmCertCreate() == 0 &&
          TolmCertControl(TolmFourCc("snam"), 0, 0, "tests") == 0;
}

SdkModules::~SdkModules() {
    TolmCertDestroy();
    NetSSLShutdown();
    SocketModuleDestroy();
}

NginxArchive::NginxArchive(std::string data, bool maxRangesOne) : mData(std::move(data)) {
    Quarn::Test::WriteFile(mRoot / kFileName, mData);
    Quarn::Test::NginxOptions options;
    // These four fields, in this order, are what readLog extracts when its nginx flag is set.
    // Change both together.
    options.logFormat = "$msec $http_range $status $body_bytes_sent";
    options.http = "  default_type application/octet-stream;\n";
    // Makes nginx ignore the Range header of a request that asks for more than one range and send
    // the whole file instead.
    if (maxRangesOne) options.server = "    location / { max_ranges 1; }\n";
    // Started last, when the archive is in place and the options are complete.
    mNginx = std::make_unique<Quarn::Test::Nginx>(mRoot.path(), options);
}

std::string NginxArchive::url() const { return mNginx->url(std::string("/") + kFileName); }

std::vector<ServedRequest> NginxArchive::requests() const { return readLog(mNginx->log(), true); }

// Polls the log. Nginx writes an entry when a request has finished, so a download still in
// progress is not counted yet.
bool NginxArchive::waitForRequests(size_t n) const {
    return waitUntil([&] { return requests().size() >= n; });
}

// Writes the server's input files, starts it and waits until it has published its port. The script
// is read once at startup, so its steps are fixed from then on; requests beyond the last step get
// a correct answer.
ScriptedArchiveServer::ScriptedArchiveServer(std::string data, const std::vector<ServerStep>& script)
    : mData(std::move(data)) {
    Quarn::Test::WriteFile(mDir / "archive.bin", mData);
    Quarn::Test::WriteFile(mDir / "page.json", jsonText(kErrorPage));
    std::string steps = "[";
    for (const ServerStep& step : script) {
        // A length above 1 means something follows the opening bracket, so a comma is due. An
        // empty script becomes "[]".
        if (steps.size() > 1) steps += ",";
        // Bytes, status and seconds are written for each step whatever its kind; the server looks
        // only at the ones that kind needs.
        steps += "{\"kind\": \"" + std::string(kindName(step.kind)) + "\", \"bytes\": " + std::to_string(step.bytes) +
                 ", \"status\": " + std::to_string(step.status) + ", \"seconds\": " + std::to_string(step.seconds) +
                 "}";
    }
    Quarn::Test::WriteFile(mDir / "script.json", steps + "]");
    Quarn::Test::WriteFile(mDir / "requests.log", "");
    const std::string program = mDir / "server.py";
    Quarn::Test::WriteFile(program, kScriptedServer);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 of the child point to /dev/null, so the server neither reads the test's
    // input nor mixes its output into the test's. What it has to report goes through files in its
    // folder.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string python = Quarn::Test::kPython;
    std::string folder = mDir.path();
    char* argv[] = {python.data(), const_cast<char*>(program.c_str()), folder.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn does not search PATH, so kPython has to be a usable path. mPid is set only on
    // success, and zero means that there is no child to stop.
    if (posix_spawn(&pid, Quarn::Test::kPython, &actions, nullptr, argv, environ) == 0) mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (mPid == 0) return;
    const std::string portFile = mDir / "port";
    waitUntil([&] {
        // A child that exits early is reaped here. Clearing mPid ends the wait at once and keeps
        // the destructor from signalling a process id that may since belong to another process.
        if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
            mPid = 0;
            return true;
        }
        // The server writes the number to a temporary file and renames it, so a port file with any
        // content is complete.
        return !Quarn::Test::ReadFile(portFile).empty();
    });
    if (mPid != 0) mPort = std::atoi(Quarn::Test::ReadFile(portFile).c_str());
}

ScriptedArchiveServer::~ScriptedArchiveServer() {
    if (mPid == 0) return;
    kill(mPid, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
    waitpid(mPid, nullptr, 0);
}

// Gives the base64 form of the binary MD5, as the Content-MD5 header carries it: 16 bytes become
// 24 characters. The trailing newline is cut off, and an empty string is returned if the command
// fails or prints nothing.
std::string ScriptedArchiveServer::contentMd5() const {
    const std::string file = mDir / "archive.bin";
    const auto digest = Quarn::Test::RunShell("openssl md5 -binary '" + file + "' | base64");
    return digest.ok() && !digest.out.empty() ? digest.out.substr(0, digest.out.find('\n')) : std::string();
}

// Can be called while the server runs, because it rereads head.json at each HEAD. Its count of
// HEAD requests is not reset, though: after two of them a new script is entered at its third step.
// Past the last step the plain digest is sent.
void ScriptedArchiveServer::setHeadScript(const std::vector<HeadStep>& script) {
    std::string steps = "[";
    for (const HeadStep& step : script) {
        if (steps.size() > 1) steps += ",";
        steps += "{\"kind\": \"" + std::string(headKindName(step.kind)) +
                 "\", \"status\": " + std::to_string(step.status) + ", \"seconds\": " + std::to_string(step.seconds) +
                 "}";
    }
    const std::string temporary = mDir / "head.json.tmp";
    Quarn::Test::WriteFile(temporary, "{\"digest\": " + jsonText(contentMd5()) + ", \"steps\": " + steps + "]}");
    // Renaming swaps the file in one step, so a HEAD arriving meanwhile sees either the old script
    // or the new one, never half of it.
    std::rename(temporary.c_str(), (mDir / "head.json").c_str());
}

// The server logs a HEAD before it acts on the step, so requests that were dropped or are still
// being delayed count too.
size_t ScriptedArchiveServer::headRequests() const {
    return Quarn::Test::Lines(Quarn::Test::ReadFile(mDir / "heads.log")).size();
}

std::string ScriptedArchiveServer::url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/archive.bin"; }

std::vector<ServedRequest> ScriptedArchiveServer::requests() const { return readLog(mDir / "requests.log", false); }

// Unlike nginx, the Python server logs a request on arrival, before answering, so this can return
// while the body is still being sent or stalled.
bool ScriptedArchiveServer::waitForRequests(size_t n) const {
    return waitUntil([&] { return requests().size() >= n; });
}

// Reads the ranges one after another into a single string, under one deadline shared by all of
// them. The clock is checked only between calls to the source. On an error it returns at once with
// the bytes gathered so far.
Drained drain(SourceIO& source, const std::vector<Range>& ranges, size_t chunkSize, std::chrono::seconds deadline) {
    Drained out;
    const auto end = Clock::now() + deadline;
    for (const Range& range : ranges) {
        // An open range has no length to count down, so left is ignored and reading goes on until
        // the source stays without a view, reports an error or the deadline passes.
        const bool open = range.end == Range::kUnlimited;
        int64_t left = range.end - range.start;
        int idle = 0;
        while ((open || left > 0) && Clock::now() < end) {
            const size_t wanted = open ? chunkSize : std::min(chunkSize, static_cast<size_t>(left));
            const std::optional<BytesRef> view = source.getFrontBuffer(wanted);
            if (view && !view->empty()) {
                out.bytes.append(reinterpret_cast<const char*>(view->data()), view->size());
                // The bytes are copied out first, since consume tells the source that it is done
                // with them.
                source.consume(static_cast<int64_t>(view->size()));
                left -= static_cast<int64_t>(view->size());
                idle = 0;
                continue;
            }
            // An empty view is counted separately and asked for again; it neither adds to idle nor
            // resets it.
            if (view) ++out.emptyViews;
            if (std::optional<DownloadError> error = source.getLastError()) {
                out.error = std::move(error);
                return out;
            }
            if (!view) {
                // Records how many bytes had arrived when the source gave no view. Two misses in a
                // row after 4096 bytes add 4096 twice.
                out.resumedAt.push_back(static_cast<int64_t>(out.bytes.size()));
                // Ten misses without data in between end this range only; the loop then goes on to
                // the next one. This is also how an open range finishes.
                if (++idle >= 10) break;
            }
        }
    }
    return out;
}

std::vector<Range> sourceRanges(const std::vector<Span>& spans) {
    std::vector<Range> ranges;
    for (const Span& span : spans) ranges.push_back(span.src);
    return ranges;
}

// Packs the ranges back to back in the destination. Ends are exclusive, so 100-150 and 300-320
// land at 0 and 50.
DownloadJob jobOf(const std::vector<Range>& ranges, std::optional<Range> groupSourceRange) {
    DownloadJob job;
    int64_t dest = 0;
    for (const Range& range : ranges) {
        job.spans.push_back(Span{range, dest, 0, 0, 0});
        dest += range.end - range.start;
    }
    job.source = std::string("archive.bin");
    job.destination = std::string("content/file.bin");
    job.journalKey = std::string("content/file.bin");
    job.groupSourceRange = groupSourceRange;
    return job;
}

// Builds what a faultless drain of the same ranges should return, taken directly from the archive
// data. Each start has to lie within the data, while an end beyond it is clipped by substr.
std::string bytesOf(const std::string& data, const std::vector<Range>& ranges) {
    std::string bytes;
    for (const Range& range : ranges) {
        const auto start = static_cast<size_t>(range.start);
        bytes += range.end == Range::kUnlimited ? data.substr(start)
                                                : data.substr(start, static_cast<size_t>(range.end - range.start));
    }
    return bytes;
}

void MovedClock::Timer::start() {
    // Starting again moves the base, so elapsed counts from the latest start.
    mStart = mNow->load();
    mRunning = true;
}

std::chrono::nanoseconds MovedClock::Timer::elapsed() const {
    // Depends only on the shared counter, not on real time: started at 1000 and read at 1500 it
    // gives 500 ns. Before start it is zero.
    return std::chrono::nanoseconds(mRunning ? mNow->load() - mStart : 0);
}

BuildTimerFn MovedClock::factory() {
    // Captures the counters rather than this. The timers it builds read the same counter, so
    // moving it once affects them all, and mMade tells how many were built.
    return [now = mNow, made = mMade] {
        ++*made;
        return std::make_unique<Timer>(now);
    };
}

// Queued answers are used first in, first out, one per streaming request, whatever range that
// request asks for.
void ScriptedHttpClient::queue(ScriptedAnswer answer) {
    std::lock_guard lock(mShared->mutex);
    mShared->answers.push_back(std::move(answer));
}

// Returns a copy made under the lock, so a test can inspect it while other threads keep sending.
std::vector<SentStreamingRequest> ScriptedHttpClient::sent() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->sent;
}

int64_t ScriptedHttpClient::lastBufferSize() const {
    std::lock_guard lock(mShared->mutex);
    return mShared->lastBufferSize;
}

uint32_t ScriptedHttpClient::sendRequest(HttpRequest&&, Completion&&, Dispatcher&&) {
    // Marks the running test as failed without aborting it; the caller gets an invalid handle.
    ADD_FAILURE() << "ScriptedHttpClient serves streaming requests only";
    return kInvalidRequestHandle;
}

std::unique_ptr<HttpStreamingResponse> ScriptedHttpClient::sendStreamingRequest(
        const HttpRequest& request, size_t maxBufferedBytes, std::function<void(HttpStreamingError)>&& onError) {
    ScriptedAnswer answer;
    {
        // The request is recorded and its answer chosen under one lock, so the order in sent
        // matches the order in which answers are handed out. The lock ends before the response is
        // built, because its constructor locks the same mutex.
        std::lock_guard lock(mShared->mutex);
        mShared->sent.push_back({request, maxBufferedBytes});
        if (!mShared->answers.empty()) {
            answer = std::move(mShared->answers.front());
            mShared->answers.pop_front();
        } else {
            answer = correctAnswer(mData, request);
        }
    }
    return std::make_unique<ScriptedResponse>(std::move(answer), std::move(onError), mShared,
                                              static_cast<int64_t>(maxBufferedBytes));
}

}  // namespace vel::services::downloader::test
