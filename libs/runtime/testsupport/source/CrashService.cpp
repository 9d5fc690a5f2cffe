/*
 * Runs a small HTTP server as a Python child process that records the requests it receives and
 * answers them as ordered. Two pipes join it to this process: orders go down one, and a reader
 * thread turns the lines coming up the other into counters and Request records. Those are guarded
 * by mMutex, and mChanged wakes whoever waits for them. The constructor starts the server and the
 * destructor stops it; in between, SetAnswer and WaitForRequests block until the reader has seen
 * what they wait for.
 */
#include <quarn/test/CrashService.h>
#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>

extern char** environ;

namespace Quarn::Test {

namespace {

// argv: port, seconds until it stops by itself. Standard input takes one order a line
// ("ok", "error", "drop", "delay <seconds>"), each answered "ACK"; its end stops the
// server. Standard output: "PORT <port>" once listening, "CONN <n>" per connection,
// "REQ <connection> <method> <path> <header hex> <body hex>" per request.
constexpr const char* kServer = R"PY(
import http.server, os, signal, socket, sys, threading, time

signal.alarm(int(sys.argv[2]))
out = threading.Lock()
state = {'answer': 'ok', 'delay': 0.0, 'connections': 0}

def emit(text):
    with out:
        sys.stdout.write(text + '\n')
        sys.stdout.flush()

class Recorder:
    # Keeps the header lines the parser reads, byte for byte.
    def __init__(self, stream):
        self.stream, self.raw = stream, bytearray()
    def readline(self, *args):
        line = self.stream.readline(*args)
        self.raw += line
        return line
    def __getattr__(self, name):
        return getattr(self.stream, name)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def setup(self):
        super().setup()
        with out:
            state['connections'] += 1
            self.number = state['connections']
        emit('CONN %d' % self.number)

    def parse_request(self):
        stream = self.rfile
        self.rfile = Recorder(stream)
        try:
            return super().parse_request()
        finally:
            self.header_bytes = bytes(self.raw_requestline) + bytes(self.rfile.raw)
            self.rfile = stream

    def log_message(self, *args):
        pass

    def serve(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length > 0 else b''
        with out:
            answer, delay = state['answer'], state['delay']
        emit('REQ %d %s %s %s %s' % (self.number, self.command, self.path.replace(' ', '%20') or '-',
                                     self.header_bytes.hex(), body.hex() or '-'))
        if answer == 'drop':
            self.close_connection = True
            return
        if answer == 'delay':
            time.sleep(delay)
        code, text = (500, b'error') if answer == 'error' else (200, b'OK')
        try:
            self.send_response(code)
            self.send_header('Content-Length', str(len(text)))
            self.end_headers()
            self.wfile.write(text)
        except OSError:
            self.close_connection = True

    do_POST = do_PUT = do_GET = serve

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, address):
        pass

try:
    server = Server(('127.0.0.1', int(sys.argv[1])), Handler)
except OSError:
    emit('BIND-FAILED')
    sys.exit(1)
threading.Thread(target=server.serve_forever, daemon=True).start()
emit('PORT %d' % server.server_address[1])
for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    with out:
        state['answer'] = words[0]
        state['delay'] = float(words[1]) if len(words) > 1 else 0.0
    emit('ACK')
os._exit(0)
)PY";

// Handed to signal.alarm in the script, which ends the server whatever its threads are doing. A
// test that needs the service for more than ten minutes loses it.
constexpr int kStopAfterSeconds = 600;

// Resets the caller's variable to -1, so a second call does nothing instead of closing a number
// the system may have given out again.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The server writes "-" for an empty body, which keeps the field from vanishing between blanks.
std::string FromHexField(const std::string& field) { return field == "-" ? std::string() : FromHexString(field); }

// Writes the whole text; a server that is gone must not kill the test with SIGPIPE, so the
// signal is held back on this thread while writing and a pending one taken away.
bool WriteAll(int fd, const std::string& text) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A write to a pipe without a reader raises SIGPIPE on the writing thread, so this thread's
    // mask is enough; write then fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = true;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // A pipe may take only part of the text, so the next write goes on from here.
        done += static_cast<size_t>(n);
    }
    const timespec now{0, 0};
    // The zero timeout only polls. This has to come before the old mask is restored, which would
    // deliver a signal still pending.
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {}
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

}  // namespace

// The header starts with the request line, so the search begins at its CRLF, and the empty line
// ends it. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the first CRLF is at 14, "Host: a" spans 16 to
// 23, and the next CRLF is found right at 25, which stops the loop.
std::vector<std::string> CrashService::Request::HeaderLines() const {
    std::vector<std::string> lines;
    size_t start = header.find("\r\n");
    while (start != std::string::npos) {
        start += 2;
        const size_t end = header.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        lines.push_back(header.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Gives the first field of that name, ignoring case, without the blanks around its value. A
// missing field and one with an empty value both give an empty string.
std::string CrashService::Request::Field(const std::string& name) const {
    for (const std::string& line : HeaderLines()) {
        const size_t colon = line.find(':');
        // Comparing the colon's position with the name's length keeps "Host" from matching
        // "Hostname: a".
        if (colon == std::string::npos || colon != name.size() || strncasecmp(line.c_str(), name.c_str(), colon) != 0)
            continue;
        const size_t first = line.find_first_not_of(" \t", colon + 1);
        const size_t last = line.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    }
    return {};
}

CrashService::CrashService() {
    // The port may be taken between the probe and the server's bind: another one then.
    for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
        const int port = FreeLoopbackPort();
        if (port != 0 && Start(port)) mPort = port;
    }
}

// Stop has to join the reader: destroying a std::thread that is still joinable terminates the
// process.
CrashService::~CrashService() { Stop(); }

bool CrashService::Start(int port) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the server; holding a copy of its own input's
    // write end, it would never see that input end. The copies dup2 makes as 0 and 1 stay open.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> words{kPython, "-c", kServer, std::to_string(port), std::to_string(kStopAfterSeconds)};
    std::vector<char*> argv;
    // These pointers lead into the strings of words, which must neither change nor go away before
    // the spawn.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&mPid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy closed, the server's exit ends the reader's input.
    close(out[1]);
    mCommands = in[1];
    mEvents = out[0];
    if (spawned != 0) {
        mPid = -1;
        Stop();
        return false;
    }
    {
        // 0 means not known yet, 1 listening, -1 failed. An earlier attempt may have left -1,
        // which would end the wait below at once.
        const std::lock_guard<std::mutex> lock(mMutex);
        mListening = 0;
    }
    mReader = std::thread([this] { ReadEvents(); });
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, kEventWait, [this] { return mListening != 0; });
    const bool listening = mListening == 1;
    // Stop joins the reader, which needs this mutex to finish; calling it with the lock held would
    // deadlock.
    lock.unlock();
    if (!listening) Stop();
    return listening;
}

void CrashService::Stop() {
    // The end of its input stops the server.
    CloseFd(mCommands);
    // The check matters: with -1, waitpid would take any child and kill would signal every process
    // it may. The server gets 250 waits of 20 ms, about 5 seconds, before SIGKILL.
    if (mPid > 0) {
        bool ended = false;
        for (int wait = 0; wait < 250 && !ended; ++wait) {
            ended = waitpid(mPid, nullptr, WNOHANG) == mPid;
            if (!ended) usleep(20 * 1000);
        }
        if (!ended) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    mPid = -1;
    // The server is gone by now, so the reader meets the end of the pipe. mEvents is closed only
    // after the join because the reader uses it without a lock.
    if (mReader.joinable()) mReader.join();
    CloseFd(mEvents);
}

void CrashService::ReadEvents() {
    std::string pending;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(mEvents, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<size_t>(n));
        // A read can end in the middle of a line; the rest stays in pending until its newline
        // arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::vector<std::string> words;
            // "CONN 3" gives "CONN" (0 to 4) and "3" (5 to 6), then at is 7 and the loop ends.
            // Even an empty line gives one empty word, so words[0] exists.
            for (size_t at = 0; at <= line.size();) {
                const size_t blank = std::min(line.find(' ', at), line.size());
                words.push_back(line.substr(at, blank - at));
                at = blank + 1;
            }
            const std::lock_guard<std::mutex> lock(mMutex);
            if (words[0] == "PORT") {
                mListening = 1;
            } else if (words[0] == "BIND-FAILED") {
                mListening = -1;
            } else if (words[0] == "CONN" && words.size() == 2) {
                mConnections = std::atoi(words[1].c_str());
            } else if (words[0] == "ACK") {
                ++mAcks;
            } else if (words[0] == "REQ" && words.size() == 6) {
                Request request;
                request.connection = std::atoi(words[1].c_str());
                request.method = words[2];
                request.path = words[3];
                request.header = FromHexField(words[4]);
                request.body = FromHexField(words[5]);
                mRequests.push_back(std::move(request));
            }
            mChanged.notify_all();
        }
    }
    const std::lock_guard<std::mutex> lock(mMutex);
    // A server that ended without a word about its port counts as failed, so Start need not sit
    // out its whole wait.
    if (mListening == 0) mListening = -1;
    mChanged.notify_all();
}

// The path is appended as it is, so it must bring its own leading slash.
std::string CrashService::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

bool CrashService::SetAnswer(Answer answer, double delaySeconds) {
    if (mCommands < 0) return false;
    std::string order = answer == Answer::kOk            ? "ok"
                        : answer == Answer::kServerError ? "error"
                        : answer == Answer::kDrop        ? "drop"
                                                         : "delay " + std::to_string(delaySeconds);
    order += "\n";
    std::unique_lock<std::mutex> lock(mMutex);
    // Noted before the order is sent, since the ACK may arrive before the wait begins: with 2
    // noted, the wait ends at 3. The lock is not held during the write, so the reader can go on
    // meanwhile.
    const int acks = mAcks;
    lock.unlock();
    if (!WriteAll(mCommands, order)) return false;
    lock.lock();
    return mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mAcks > acks; });
}

// The count covers all requests recorded so far, not just those after the call. The server reports
// a request before it answers, so dropped and delayed ones count too.
bool CrashService::WaitForRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= count; });
}

std::vector<CrashService::Request> CrashService::Requests() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    // A copy, because the reader may append to the vector as soon as the lock is released.
    return mRequests;
}

int CrashService::Connections() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
}

}  // namespace Quarn::Test
