#pragma once
// Peers of the HTTP client tests: a scripted python3 server (plain or TLS),
// nginx and tinyproxy on 127.0.0.1, and helpers that drive a NetHttp
// instance.
#include <netsdk/http/NetHttp.h>

#include "../../tls/tests/TlsPeers.h"

#include <functional>
#include <unistd.h>

namespace httptest {

using tlstest::PeerProcess;
using tlstest::TestPki;

// The buffered socket reader of the scripted python3 servers.
inline constexpr const char kPythonSocketReader[] = R"PY(
class Reader:
    def __init__(self, c):
        self.c, self.buf = c, b''
    def more(self):
        d = self.c.recv(65536)
        if not d:
            raise EOFError()
        self.buf += d
    def until(self, mark):
        while mark not in self.buf:
            self.more()
        i = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out
    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
)PY";

inline std::int32_t control(NetHttpRefT* ref, const char (&selector)[5], std::int32_t value = 0,
                            const char* text = nullptr) {
    return NetHttpControl(ref, TolmFourCc(selector), value, 0, const_cast<char*>(text));
}
inline std::int32_t status(NetHttpRefT* ref, const char (&selector)[5], void* buffer = nullptr, std::int32_t size = 0) {
    return NetHttpStatus(ref, TolmFourCc(selector), buffer, size);
}
// The 16-bit code of 'hres' as a signed number.
inline std::int32_t resultCode(NetHttpRefT* ref) {
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(status(ref, "hres")) & 0xffff);
}

// Runs the update step until the condition holds or the time is up.
inline bool stepUntil(const std::function<void()>& update, const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        update();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Appends what recv gives until it reports an end other than 0 or notYet:
// the last result (-1 complete, or a failure code).
inline std::int32_t readPieces(const std::function<void()>& update,
                               const std::function<std::int32_t(char*, std::int32_t)>& recv, std::int32_t notYet,
                               std::string& body, int timeoutMs) {
    std::vector<char> piece(65536);
    std::int32_t got = 0;
    stepUntil(
            update,
            [&] {
                for (;;) {
                    got = recv(piece.data(), static_cast<std::int32_t>(piece.size()));
                    if (got > 0) {
                        body.append(piece.data(), static_cast<std::size_t>(got));
                        continue;
                    }
                    return got != 0 && got != notYet;
                }
            },
            timeoutMs);
    return got;
}

// Updates until the condition holds or the time is up.
inline bool driveUntil(NetHttpRefT* ref, const std::function<bool()>& done, int timeoutMs = tlstest::kWaitMs) {
    return stepUntil([ref] { NetHttpUpdate(ref); }, done, timeoutMs);
}

// Reads the body to its end: the last result (-1 complete, or a failure code).
inline std::int32_t readAll(NetHttpRefT* ref, std::string& body, int timeoutMs = tlstest::kWaitMs) {
    return readPieces([ref] { NetHttpUpdate(ref); },
                      [ref](char* buffer, std::int32_t size) { return NetHttpRecv(ref, buffer, 1, size); },
                      kNetHttpNotYet, body, timeoutMs);
}

// A python3 server that plays one script per accepted connection. Each
// step is [kind, ...]: ["req"] reads one request and prints
// "REQ <connection> <sha256 of body> <body length>" and its header lines
// prefixed "HDR <connection> "; ["send", text]; ["sleep", seconds];
// ["trickle", text, seconds per byte]; ["close"] (TLS: close_notify
// first); ["cut"] (TLS: no close_notify).
class ScriptServer {
public:
    ScriptServer(const std::string& connections, const tlstest::Issued* tls = nullptr) {
        std::vector<std::string> argv{Quarn::Test::kPython, "-c",
                                      std::string(kScriptHead) + kPythonSocketReader + kScriptBody, connections};
        if (tls != nullptr) {
            argv.push_back(tls->certFile);
            argv.push_back(tls->keyFile);
        }
        mProcess = std::make_unique<PeerProcess>(argv);
        std::string line;
        if (mProcess->waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    int port() const { return mPort; }
    // Waits for the lines of one request: the "REQ" line and the header.
    bool request(std::string& req, std::string& header, int timeoutMs = tlstest::kWaitMs) {
        header.clear();
        std::string line;
        for (;;) {
            if (!mProcess->waitFor("", line, timeoutMs)) return false;
            if (line.rfind("HDR ", 0) == 0) header += line.substr(line.find(' ', 4) + 1) + "\n";
            if (line.rfind("REQ ", 0) == 0) {
                req = line;
                return true;
            }
        }
    }
    bool waitFor(const std::string& text, int timeoutMs = tlstest::kWaitMs) {
        std::string line;
        return mProcess->waitFor(text, line, timeoutMs);
    }

private:
    static constexpr const char* kScriptHead = R"PY(
import hashlib, json, signal, socket, ssl, sys, time
signal.alarm(120)
script = json.loads(sys.argv[1])
ctx = None
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
print('PORT', server.getsockname()[1], flush=True)

)PY";
    static constexpr const char* kScriptBody = R"PY(

for index, steps in enumerate(script):
    conn, _ = server.accept()
    if ctx:
        conn = ctx.wrap_socket(conn, server_side=True)
    r = Reader(conn)
    try:
        for step in steps:
            kind = step[0]
            if kind == 'req':
                head = r.until(b'\r\n\r\n').decode('latin1')
                fields = {}
                for line in head.split('\r\n')[1:]:
                    if ':' in line:
                        k, v = line.split(':', 1)
                        fields[k.strip().lower()] = v.strip()
                body = b''
                if fields.get('transfer-encoding', '').lower() == 'chunked':
                    while True:
                        size = int(r.until(b'\r\n').split(b';')[0], 16)
                        if size == 0:
                            while r.until(b'\r\n') != b'\r\n':
                                pass
                            break
                        body += r.take(size)
                        r.take(2)
                elif 'content-length' in fields:
                    body = r.take(int(fields['content-length']))
                for line in head.split('\r\n'):
                    if line:
                        print('HDR', index, line, flush=True)
                print('REQ', index, hashlib.sha256(body).hexdigest(), len(body), flush=True)
            elif kind == 'send':
                conn.sendall(step[1].encode('latin1'))
            elif kind == 'sleep':
                time.sleep(step[1])
            elif kind == 'trickle':
                for ch in step[1]:
                    conn.sendall(ch.encode('latin1'))
                    time.sleep(step[2])
            elif kind == 'close':
                if ctx:
                    # Sends close_notify; the peer's answer is not awaited.
                    conn.settimeout(0.5)
                    try:
                        conn = conn.unwrap()
                    except OSError:
                        pass
                conn.close()
            elif kind == 'cut':
                raw = socket.socket(fileno=conn.detach())
                raw.close()
    except (EOFError, OSError) as e:
        print('ERR', index, e, flush=True)
print('END', flush=True)
time.sleep(30)
)PY";
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

inline int freePort() { return Quarn::Test::FreeLoopbackPort(); }

// Waits for the server to listen on the port; false once it ended (the port was taken meanwhile)
// or, for a hang only, after the kit's bound.
inline bool waitForPort(int port, PeerProcess& server) {
    const auto listening = [&] { return Quarn::Test::ListensOnLoopback(server.pid(), port); };
    Quarn::Test::WaitUntil([&] { return listening() || !server.running(); });
    return server.running() && listening();
}

// nginx over TLS with the test chain, serving a folder; the access log names each request's
// connection.
class Nginx : public Quarn::Test::Nginx {
public:
    Nginx(const std::string& root, const std::string& locations)
        : Quarn::Test::Nginx(root, {TestPki::get().rsaLeaf.certFile, TestPki::get().rsaLeaf.keyFile,
                                    "$connection $request $status", "  keepalive_requests 1000;\n", locations + "\n"}) {
    }
};

// tinyproxy in the foreground, allowing CONNECT to one port.
class Tinyproxy {
public:
    explicit Tinyproxy(int connectPort) {
        for (int attempt = 0; attempt < 20 && mPort == 0; ++attempt) {
            const int port = freePort();
            const std::string conf = mDir / "tinyproxy.conf";
            std::string text = "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 10\nAllow 127.0.0.1\nConnectPort " +
                               std::to_string(connectPort) + "\nLogLevel Info\n";
            if (geteuid() == 0) text += "User root\nGroup root\n";
            Quarn::Test::WriteFile(conf, text);
            auto process = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
            if (waitForPort(port, *process)) {
                mPort = port;
                mProcess = std::move(process);
            }
        }
    }
    int port() const { return mPort; }

private:
    Quarn::Test::TempDir mDir{"quarn-http-proxy"};
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// The TLS modules with a CA client that has a service name and the test
// root in the store; NetHttp instances made here are destroyed after each test.
class HttpPeers : public tlstest::TlsPeers {
protected:
    void TearDown() override {
        for (NetHttpRefT* ref : mHttp) NetHttpDestroy(ref);
        mHttp.clear();
        NetHttpControl(nullptr, 0, 0, 0, nullptr);
        tlstest::TlsPeers::TearDown();
    }
    NetHttpRefT* make(std::int32_t size = 32768) {
        NetHttpRefT* ref = NetHttpCreate(size);
        if (ref != nullptr) mHttp.push_back(ref);
        return ref;
    }
    std::vector<NetHttpRefT*> mHttp;
};

}  // namespace httptest
