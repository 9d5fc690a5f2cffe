#pragma once
// Peers of the WebSocket tests: a python3-websockets echo server (plain or
// TLS) and a python3 standard-library server that plays a script and
// prints the raw frames it receives.
#include <netsdk/websocket/NetWebSocket.h>

#include "../../http/tests/HttpPeers.h"

#include <functional>
#include <string>
#include <vector>

namespace wstest {

using tlstest::PeerProcess;
using tlstest::TestPki;

inline std::int32_t control(NetWebSocketRefT* ref, const char (&selector)[5], std::int32_t value = 0,
                            const char* text = nullptr) {
    return NetWebSocketControl(ref, TolmFourCc(selector), value, 0, const_cast<char*>(text));
}
inline std::int32_t status(NetWebSocketRefT* ref, const char (&selector)[5], void* buffer = nullptr,
                           std::int32_t size = 0) {
    return NetWebSocketStatus(ref, TolmFourCc(selector), buffer, size);
}
inline std::string text(NetWebSocketRefT* ref, const char (&selector)[5]) {
    char buffer[1024] = {};
    status(ref, selector, buffer, sizeof buffer);
    return buffer;
}

// Updates until the condition holds or the time is up.
inline bool driveUntil(NetWebSocketRefT* ref, const std::function<bool()>& done, int timeoutMs = tlstest::kWaitMs) {
    return httptest::stepUntil([ref] { NetWebSocketUpdate(ref); }, done, timeoutMs);
}

inline bool open(NetWebSocketRefT* ref) {
    return driveUntil(ref, [&] { return status(ref, "stat") != 0; }) && status(ref, "stat") > 0;
}

// Sends a whole message (message mode) or one frame. An empty payload
// goes out on the first call, so the output must be idle then (the tests
// wait for each echo before the next send).
inline bool sendAll(NetWebSocketRefT* ref, const std::string& data, bool textMessage, bool message = true) {
    std::size_t at = 0;
    bool failed = false;
    bool sentEmpty = false;
    const bool done = driveUntil(ref, [&] {
        const auto rest = static_cast<std::int32_t>(data.size() - at);
        std::int32_t taken = 0;
        if (textMessage) {
            const std::string part = data.substr(at);
            taken = message ? NetWebSocketSendMessageText(ref, part.c_str()) : NetWebSocketSendText(ref, part.c_str());
        } else {
            taken = message ? NetWebSocketSendMessage(ref, data.data() + at, rest)
                            : NetWebSocketSend(ref, data.data() + at, rest);
        }
        if (taken < 0) failed = true;
        if (taken > 0) at += static_cast<std::size_t>(taken);
        if (data.empty()) sentEmpty = true;
        return failed || sentEmpty || at >= data.size() || !message;
    });
    return done && !failed;
}

// Reads one message, growing the buffer by half on -8 as the GraphQL
// transport does. The result: the message, or nullopt-like false.
inline bool recvMessage(NetWebSocketRefT* ref, std::string& message, int timeoutMs = tlstest::kWaitMs) {
    std::vector<char> buffer(64);
    std::int32_t got = 0;
    const bool done = driveUntil(
            ref,
            [&] {
                for (;;) {
                    got = NetWebSocketRecvMessage(ref, buffer.data(), static_cast<std::int32_t>(buffer.size()));
                    if (got == kNetWebSocketMessageFull) {
                        buffer.resize(buffer.size() + buffer.size() / 2);
                        continue;
                    }
                    return got != 0;
                }
            },
            timeoutMs);
    if (!done || got < 0) return false;
    message.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

// python3-websockets echo server choosing "graphql-transport-ws"; prints
// "CLOSED <code>" when a connection ends.
class EchoServer {
public:
    explicit EchoServer(const tlstest::Issued* tls = nullptr) {
        std::vector<std::string> argv{Quarn::Test::kPython, "-c", kScript};
        if (tls != nullptr) {
            argv.push_back(tls->certFile);
            argv.push_back(tls->keyFile);
        }
        mProcess = std::make_unique<PeerProcess>(argv);
        std::string line;
        if (mProcess->waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    int port() const { return mPort; }
    bool waitFor(const std::string& what, std::string& line, int timeoutMs = tlstest::kWaitMs) {
        return mProcess->waitFor(what, line, timeoutMs);
    }

private:
    static constexpr const char* kScript = R"PY(
import asyncio, signal, ssl, sys
import websockets
signal.alarm(300)
async def echo(ws, path=None):
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    print('CLOSED', ws.close_code, flush=True)
async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(echo, '127.0.0.1', 0, ssl=ctx, subprotocols=['graphql-transport-ws'],
                                max_size=None, ping_interval=None) as server:
        print('PORT', server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// A standard-library server playing one script per connection. Steps:
// ["hs", kind] answers the upgrade ("ok", "keepalive", "badaccept",
// "status200", "big"); ["send", hex] sends raw bytes; ["frames", n] reads n
// frames and prints "FRAME fin opcode masked length payloadhex" for each;
// ["sleep", s]; ["eof"] waits for the peer to close and prints "EOF".
class FrameServer {
public:
    explicit FrameServer(const std::string& script) {
        mProcess = std::make_unique<PeerProcess>(std::vector<std::string>{
                Quarn::Test::kPython, "-c", std::string(kScriptHead) + httptest::kPythonSocketReader + kScriptBody,
                script});
        std::string line;
        if (mProcess->waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    int port() const { return mPort; }
    bool waitFor(const std::string& what, std::string& line, int timeoutMs = tlstest::kWaitMs) {
        return mProcess->waitFor(what, line, timeoutMs);
    }

private:
    static constexpr const char* kScriptHead = R"PY(
import base64, hashlib, json, signal, socket, sys, time
signal.alarm(120)
script = json.loads(sys.argv[1])
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(4)
print('PORT', server.getsockname()[1], flush=True)
)PY";
    static constexpr const char* kScriptBody = R"PY(
for steps in script:
    conn, _ = server.accept()
    r = Reader(conn)
    try:
        for step in steps:
            kind = step[0]
            if kind == 'hs':
                head = r.until(b'\r\n\r\n').decode('latin1')
                for line in head.split('\r\n'):
                    if line:
                        print('HDR', line, flush=True)
                key = ''
                for line in head.split('\r\n')[1:]:
                    if line.lower().startswith('sec-websocket-key:'):
                        key = line.split(':', 1)[1].strip()
                accept = base64.b64encode(hashlib.sha1((key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
                status, connection = '101 Switching Protocols', 'Upgrade'
                if step[1] == 'badaccept':
                    accept = base64.b64encode(b'x' * 20).decode()
                if step[1] == 'status200':
                    status = '200 OK'
                if step[1] == 'keepalive':
                    connection = 'Upgrade, keep-alive'
                extra = ''
                if step[1] == 'big':
                    extra = 'X-Filler: ' + 'f' * 560 + '\r\n'
                conn.sendall(('HTTP/1.1 %s\r\nUpgrade: websocket\r\nConnection: %s\r\nSec-WebSocket-Accept: %s\r\n%s\r\n' % (status, connection, accept, extra)).encode())
            elif kind == 'send':
                conn.sendall(bytes.fromhex(step[1]))
            elif kind == 'frames':
                for _ in range(step[1]):
                    b0, b1 = r.take(2)
                    n = b1 & 0x7f
                    if n == 126:
                        n = int.from_bytes(r.take(2), 'big')
                    elif n == 127:
                        n = int.from_bytes(r.take(8), 'big')
                    mask = r.take(4) if b1 & 0x80 else b'\0\0\0\0'
                    data = bytes(c ^ mask[i % 4] for i, c in enumerate(r.take(n)))
                    print('FRAME', b0 >> 7, b0 & 15, b1 >> 7, n, data.hex(), flush=True)
            elif kind == 'sleep':
                time.sleep(step[1])
            elif kind == 'eof':
                try:
                    while True:
                        r.more()
                except (EOFError, OSError):
                    print('EOF', flush=True)
    except (EOFError, OSError) as e:
        print('ERR', e, flush=True)
    conn.close()
print('END', flush=True)
time.sleep(30)
)PY";
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

class WebSocketPeers : public tlstest::TlsPeers {
protected:
    void TearDown() override {
        for (NetWebSocketRefT* ref : mSockets) NetWebSocketDestroy(ref);
        mSockets.clear();
        tlstest::TlsPeers::TearDown();
    }
    NetWebSocketRefT* make(std::int32_t frameSize = 4096) {
        NetWebSocketRefT* ref = NetWebSocketCreate(frameSize);
        if (ref != nullptr) mSockets.push_back(ref);
        return ref;
    }
    std::vector<NetWebSocketRefT*> mSockets;
};

}  // namespace wstest
