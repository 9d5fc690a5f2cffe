#pragma once

// Test peers of the HTTP layer: a python3 HTTP/1.1 server on 127.0.0.1 (plain or TLS) with the
// routes the tests ask for, test certificates made by openssl, and the fixture that starts the
// SDK's socket and TLS modules.

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/tls/NetSsl.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/tolmHttp/TolmHttpConnection.h>

#include <quarn/test/TestKit.h>

#include <cctype>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tolmhttp_test {

// Logs "PORT n", each accepted connection and each connection it closed; stops by itself after
// two minutes; each request logs "REQ <path> <client port> <requests active> <time>". "/" answers
// "ok", "/slow?ms=n" after n ms, "/flaky?key=n" 500 until the key's n-th request; the other routes are below ("/stream?n" sends n bytes with
// their SHA-256 in X-Body-Sha256, "/stall" a head and then nothing for ten seconds); any unknown path echoes the
// request as JSON (request line, headers, the body's SHA-256 and length, a Basic credential).
inline constexpr const char* kServerScript = R"PY(
import base64, gzip, hashlib, json, os, random, signal, socket, sys, threading, time, urllib.parse, zlib
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
signal.alarm(120)
log = open(sys.argv[1], 'a', buffering=1)
folder = os.path.dirname(sys.argv[1])
data = random.Random(84).randbytes(100000)
with open(os.path.join(folder, 'data.bin'), 'wb') as f:
    f.write(data)
lock = threading.Lock()
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def reply(self, code, body, headers=(), length=True):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length:
            self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        if self.command != 'HEAD':
            self.wfile.write(body)
    def do_GET(self):
        self.route()
    def do_POST(self):
        self.route()
    def do_HEAD(self):
        self.route()
    def route(self):
        # Every route reads the body first, so no answer arrives while it is being sent.
        n = int(self.headers.get('Content-Length', '0'))
        body = self.rfile.read(n) if n > 0 else b''
        path, _, query = self.path.partition('?')
        with lock:
            Server.active += 1
            log.write('REQ %s %d %d %.3f\n' % (self.path, self.client_address[1], Server.active, time.time()))
        try:
            self.serve(path, query, body)
        finally:
            with lock:
                Server.active -= 1
    def serve(self, path, query, body):
        if path == '/':
            self.reply(200, b'ok')
        elif path == '/gz':
            self.reply(200, gzip.compress(data), [('Content-Encoding', 'gzip')])
        elif path == '/GZ':
            self.reply(200, gzip.compress(data), [('Content-Encoding', 'GZIP')])
        elif path == '/df':
            self.reply(200, zlib.compress(data), [('Content-Encoding', 'deflate')])
        elif path == '/gzcut':
            packed = gzip.compress(data)
            self.reply(200, packed[:len(packed) // 2], [('Content-Encoding', 'gzip')])
        elif path == '/gzempty':
            self.reply(200, b'', [('Content-Encoding', 'gzip')])
        elif path == '/bighead':
            self.reply(200, b'ok', [('X-Big', 'b' * 40000)])
        elif path == '/range':
            if query == '200len':
                self.reply(200, b'r' * 1000)
            elif query == '200nolen':
                self.close_connection = True
                self.reply(200, b'r' * 1000, [('Connection', 'close')], length=False)
            else:
                self.reply(206, b'r' * 100, [('Content-Range', 'bytes 0-99/1000')])
        elif path == '/len':
            self.reply(200, b'x' * int(query))
        elif path == '/chunked':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.end_headers()
            left = int(query)
            while left > 0:
                piece = b'y' * min(1000, left)
                left -= len(piece)
                self.wfile.write(b'%x\r\n' % len(piece) + piece + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
        elif path == '/cut':
            self.close_connection = True
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.write(b'c' * 480 + b'ab\r\ncd\x01\tef' + b'g' * 10)
        elif path == '/stream':
            # Deterministic bytes in 1 KiB writes; the digest travels in a header.
            body = random.Random(85).randbytes(int(query))
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.send_header('X-Body-Sha256', hashlib.sha256(body).hexdigest())
            self.end_headers()
            for at in range(0, len(body), 1024):
                self.wfile.write(body[at:at + 1024])
        elif path == '/stall':
            self.close_connection = True
            self.send_response(200)
            self.send_header('Content-Length', '1000')
            self.end_headers()
            self.wfile.flush()
            time.sleep(10)
        elif path == '/slow':
            time.sleep(int(query.split('&')[0].split('=')[1]) / 1000.0)
            self.reply(200, b'slow')
        elif path == '/close':
            self.close_connection = True
            self.reply(200, b'closing', [('Connection', 'close')])
        elif path == '/flaky':
            # 500 until the n-th request of the key, then 200.
            key, _, n = query.partition('=')
            with lock:
                Server.counts[key] = Server.counts.get(key, 0) + 1
                seen = Server.counts[key]
            self.reply(200 if seen >= int(n) else 500, b'%d' % seen)
        elif path == '/silent':
            self.close_connection = True
            time.sleep(10)
        elif path == '/status':
            self.reply(int(query), b'missing\r\n\x01' + b'z' * 200 + b'\ttail\n')
        elif path == '/secret':
            self.reply(200, b'{"token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"}',
                       [('Set-Cookie', 'sid=topsecret'), ('X-Plain', 'visible')])
        else:
            out = {'line': self.requestline, 'path': self.path, 'headers': [[k, v] for k, v in self.headers.items()],
                   'sha256': hashlib.sha256(body).hexdigest(), 'length': len(body),
                   'body': body.decode('utf-8', 'replace') if len(body) < 4096 else '',
                   'query': urllib.parse.parse_qs(query)}
            auth = self.headers.get('Authorization', '')
            if auth.startswith('Basic '):
                out['basic'] = base64.b64decode(auth[6:]).decode()
            self.reply(200, json.dumps(out).encode(), [('Content-Type', 'application/json')])
class Server(ThreadingHTTPServer):
    daemon_threads = True
    accepts = 0
    active = 0
    counts = {}
    def get_request(self):
        conn, addr = super().get_request()
        with lock:
            Server.accepts += 1
            log.write('ACCEPT %d\n' % Server.accepts)
        return conn, addr
    def shutdown_request(self, request):
        with lock:
            log.write('CLOSED\n')
        super().shutdown_request(request)
server = Server(('127.0.0.1', 0), Handler)
if sys.argv[2]:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
log.write('PORT %d\n' % server.server_address[1])
server.serve_forever()
)PY";

class CountingServer {
public:
    // With a certificate and key file the server speaks TLS.
    explicit CountingServer(const std::string& certFile = {}, const std::string& keyFile = {}) {
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" \"$4\" </dev/null >/dev/null 2>&1 & echo $!",
                 Quarn::Test::kPython, kServerScript, mLog, certFile, keyFile});
        mPid = std::atoi(started.out.c_str());
        std::string line;
        if (waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + 5);
    }
    ~CountingServer() {
        if (mPid > 0) kill(mPid, SIGTERM);
    }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;

    int port() const { return mPort; }
    const std::string& logPath() const { return mLog; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(mPort) + path; }
    // The 100,000 bytes the compressed routes carry.
    std::string data() const { return Quarn::Test::ReadFile(mDir / "data.bin"); }

    // Waits (up to 20 s) for a log line that starts with the text.
    bool waitFor(const std::string& prefix, std::string& found, size_t occurrence = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(prefix, &found) >= occurrence) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool waitFor(const std::string& prefix) const {
        std::string found;
        return waitFor(prefix, found);
    }
    size_t count(const std::string& prefix, std::string* last = nullptr) const {
        const std::string text = Quarn::Test::ReadFile(mLog);
        size_t n = 0;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            const std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) {
                ++n;
                if (last != nullptr) *last = line;
            }
            at = end + 1;
        }
        return n;
    }

private:
    Quarn::Test::TempDir mDir{"quarn-tolmhttp-server"};
    std::string mLog = mDir / "server.log";
    int mPid = 0;
    int mPort = 0;
};

// "SHA1 Fingerprint=AB:CD:..." as lower-case hex.
inline std::string sha1OfCertificate(const std::string& certFile) {
    const auto fingerprint =
            Quarn::Test::RunCommand({"openssl", "x509", "-in", certFile, "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    for (char c : fingerprint.out.substr(fingerprint.out.find('=') + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
    }
    return hex;
}

// A self-signed CA certificate for localhost, made by openssl, trusted by the TLS layer.
struct TestCertificate {
    explicit TestCertificate(const Quarn::Test::TempDir& dir) : certFile(dir / "cert.pem"), keyFile(dir / "key.pem") {
        const auto made = Quarn::Test::RunCommand({"openssl",
                                                   "req",
                                                   "-x509",
                                                   "-newkey",
                                                   "ec",
                                                   "-pkeyopt",
                                                   "ec_paramgen_curve:P-256",
                                                   "-nodes",
                                                   "-subj",
                                                   "/C=CA/O=Quarn Tests/CN=localhost",
                                                   "-addext",
                                                   "subjectAltName=DNS:localhost",
                                                   "-addext",
                                                   "basicConstraints=critical,CA:TRUE",
                                                   "-days",
                                                   "2",
                                                   "-keyout",
                                                   keyFile,
                                                   "-out",
                                                   certFile});
        ok = made.ok();
        sha1Hex = sha1OfCertificate(certFile);
    }
    std::string certFile, keyFile, sha1Hex;
    bool ok = false;
};

// A test root and a leaf for 127.0.0.1 that it signed.
struct TestPki : Quarn::Test::LoopbackPki {
    explicit TestPki(const Quarn::Test::TempDir& dir)
        : Quarn::Test::LoopbackPki(dir), leafSha1Hex(sha1OfCertificate(leafFile)) {}
    std::string leafSha1Hex;
};

// The socket and TLS modules, started for each test.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SocketModuleCreate(10, 0, -1), 0);
        ASSERT_EQ(NetSSLStartup(), 0);
        // Secure connects need the CA service to have a name; it is never asked here.
        ASSERT_EQ(TolmCertCreate(), 0);
        ASSERT_EQ(TolmCertControl(TolmFourCc("snam"), 0, 0, "tests"), 0);
    }
    void TearDown() override {
        TolmCertDestroy();
        NetSSLShutdown();
        SocketModuleDestroy();
    }

    // Pumps until the result is no longer pending; every result in order.
    static std::vector<int32_t> pumpPreconnect(vel::services::tolmHttp::TolmHttpConnection& connection) {
        using vel::services::tolmHttp::TransferResult;
        std::vector<int32_t> results;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (std::chrono::steady_clock::now() < deadline) {
            TransferResult result = connection.update();
            if (result.isError()) {
                results.push_back(result.peekErrorUnchecked());
                break;
            }
            results.push_back(result.peekUnchecked());
            if (results.back() != vel::services::tolmHttp::kTransferPending) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return results;
    }

    static size_t linesStartingWith(const vel::foundation::testing::RecordingServices& services,
                                    vel::LogSeverity severity, const std::string& text) {
        size_t n = 0;
        for (const auto& line : services.logger.lines()) {
            if (line.severity == severity && line.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    vel::foundation::testing::RecordingServices services;
};

}  // namespace tolmhttp_test
