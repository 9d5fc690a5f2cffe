#pragma once

// Peers of the subscription transport tests: a standard-library RFC 6455 server and a
// python3-websockets server speaking "graphql-transport-ws", both on 127.0.0.1, both logging
// what they see to a file the test reads.

#include <quarn/test/TestKit.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace substransport_test {

// argv: log file, options as JSON: "protocol" (the Sec-WebSocket-Protocol answer, none when
// absent), "ignorePing", "cert" and "key" (TLS). Logs "PORT n", then per connection k:
// "CONN k", "HDR k <line>" for each request header line, "TEXT k <length> <text up to 80
// characters>" for each whole text, "PING k", "CLOSE k <code>", "EOF k". A text is echoed back
// as one frame, except "close:<code>", which is answered with a close frame of that code.
inline constexpr const char* kFrameServerScript = R"PY(
import base64, hashlib, json, signal, socket, ssl, struct, sys, threading
signal.alarm(120)
log = open(sys.argv[1], 'a', buffering=1)
options = json.loads(sys.argv[2])
lock = threading.Lock()
def note(text):
    with lock:
        log.write(text + '\n')
def frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack('>H', n)
    else:
        head += bytes([127]) + struct.pack('>Q', n)
    return head + payload
def take(conn, n):
    data = b''
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            raise EOFError()
        data += more
    return data
def serve(conn, k):
    head = b''
    while b'\r\n\r\n' not in head:
        more = conn.recv(1)
        if not more:
            raise EOFError()
        head += more
    note('CONN %d' % k)
    key = ''
    for line in head.decode('latin1').split('\r\n')[1:]:
        if line:
            note('HDR %d %s' % (k, line))
        if line.lower().startswith('sec-websocket-key:'):
            key = line.split(':', 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
    extra = ''
    if options.get('protocol'):
        extra = 'Sec-WebSocket-Protocol: %s\r\n' % options['protocol']
    conn.sendall(('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                  'Sec-WebSocket-Accept: %s\r\n%s\r\n' % (accept, extra)).encode())
    message = b''
    while True:
        b0, b1 = take(conn, 2)
        n = b1 & 0x7f
        if n == 126:
            n = struct.unpack('>H', take(conn, 2))[0]
        elif n == 127:
            n = struct.unpack('>Q', take(conn, 8))[0]
        mask = take(conn, 4) if b1 & 0x80 else b'\0\0\0\0'
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(take(conn, n)))
        opcode = b0 & 15
        if opcode in (0, 1):
            message += data
            if b0 & 0x80:
                text = message.decode()
                message = b''
                note('TEXT %d %d %s' % (k, len(text), text[:80]))
                if text.startswith('close:'):
                    conn.sendall(frame(8, struct.pack('>H', int(text[6:]))))
                else:
                    conn.sendall(frame(1, text.encode()))
        elif opcode == 9:
            note('PING %d' % k)
            if not options.get('ignorePing'):
                conn.sendall(frame(10, data))
        elif opcode == 8:
            note('CLOSE %d %d' % (k, struct.unpack('>H', data[:2])[0] if len(data) >= 2 else 1005))
            try:
                conn.sendall(frame(8, data[:2]))
            except OSError:
                pass
            return
def run(conn, k):
    try:
        serve(conn, k)
    except (EOFError, OSError, ssl.SSLError):
        pass
    note('EOF %d' % k)
    conn.close()
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
context = None
if options.get('cert'):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options['cert'], options['key'])
note('PORT %d' % server.getsockname()[1])
k = 0
while True:
    conn, _ = server.accept()
    if context is not None:
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as e:
            note('TLSERR %s' % e)
            conn.close()
            continue
    k += 1
    threading.Thread(target=run, args=(conn, k), daemon=True).start()
)PY";

// argv: log file. Speaks "graphql-transport-ws" with python3-websockets: acknowledges
// "connection_init", answers the first "subscribe" with one "next" for its id, then sends a
// JSON "ping" and, once the "pong" is in, closes with 1000. A later connection stays open.
// Logs "PORT n", "CONN k", "RECV k <text>", "CLOSED k <code>".
inline constexpr const char* kGraphqlServerScript = R"PY(
import asyncio, json, signal, sys
import websockets
signal.alarm(120)
log = open(sys.argv[1], 'a', buffering=1)
count = 0
async def handle(ws, path=None):
    global count
    count += 1
    k = count
    log.write('CONN %d\n' % k)
    try:
        async for text in ws:
            log.write('RECV %d %s\n' % (k, text))
            message = json.loads(text)
            if message.get('type') == 'connection_init':
                await ws.send(json.dumps({'type': 'connection_ack'}))
            elif message.get('type') == 'subscribe' and k == 1:
                await ws.send(json.dumps({'id': message['id'], 'type': 'next',
                                          'payload': {'data': {'owned': 'game-1'}}}))
                await ws.send(json.dumps({'type': 'ping'}))
            elif message.get('type') == 'pong' and k == 1:
                await ws.close(1000)
    except websockets.ConnectionClosed:
        pass
    log.write('CLOSED %d %s\n' % (k, ws.close_code))
async def main():
    async with websockets.serve(handle, '127.0.0.1', 0, subprotocols=['graphql-transport-ws'],
                                ping_interval=None) as server:
        log.write('PORT %d\n' % server.sockets[0].getsockname()[1])
        await asyncio.Future()
asyncio.run(main())
)PY";

// One python3 server process with its log file; killed when the object goes.
class LoggingServer {
public:
    LoggingServer(const char* script, const std::string& options = "{}") {
        const auto started = Quarn::Test::RunCommand(
                {"sh", "-c", "\"$0\" -c \"$1\" \"$2\" \"$3\" </dev/null >\"$2.err\" 2>&1 & echo $!",
                 Quarn::Test::kPython, script, mLog, options});
        mPid = std::atoi(started.out.c_str());
        std::string line;
        if (waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + 5);
    }
    ~LoggingServer() {
        if (mPid > 0) kill(mPid, SIGTERM);
    }
    LoggingServer(const LoggingServer&) = delete;
    LoggingServer& operator=(const LoggingServer&) = delete;

    int port() const { return mPort; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(mPort) + "/graphql";
    }
    // The server's standard error, for failure messages.
    std::string errors() const { return Quarn::Test::ReadFile(mLog + ".err"); }

    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        const std::string text = Quarn::Test::ReadFile(mLog);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            std::string line = text.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) found.push_back(std::move(line));
            at = end + 1;
        }
        return found;
    }
    // Waits (generously: it only bounds a hang) for the occurrence-th line starting with prefix.
    bool waitFor(const std::string& prefix, std::string& found, size_t occurrence = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto matching = lines(prefix);
            if (matching.size() >= occurrence) {
                found = matching[occurrence - 1];
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool waitFor(const std::string& prefix, size_t occurrence = 1) const {
        std::string found;
        return waitFor(prefix, found, occurrence);
    }

private:
    Quarn::Test::TempDir mDir{"quarn-subs-transport"};
    std::string mLog = mDir / "server.log";
    int mPid = 0;
    int mPort = 0;
};

}  // namespace substransport_test
