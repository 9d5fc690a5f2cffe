#pragma once
// A scripted python3-h2 server for the HTTP/2 client tests.
#include "Http2Peers.h"

namespace http2test {

// A python3-h2 server over TLS (ALPN h2) for one connection. The scenario
// (python code, argv[1]) may set `settings` (sent by h2), `noack` (our
// SETTINGS are never acknowledged) and define on_request(stream, headers)
// and on_body(stream, body); frame(type, flags, stream, payload) writes
// raw frames beside h2's own, so malformed ones can be sent too. Every
// event is printed as one line: REQUEST, BODY <stream> <sha256> <length>,
// GOAWAY <last> <code>, RST_STREAM <stream> <code>, PING_RECEIVED <hex>,
// PING_ACK <hex>,
// SETTINGS_ACK, H2ERROR <text>, EOF.
inline constexpr const char* kServer = R"PY(
import hashlib, signal, socket, ssl, sys
import h2.config, h2.connection, h2.events, h2.exceptions
import hyperframe.frame as hf
signal.alarm(120)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.set_alpn_protocols(['h2'])
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
print('PORT', server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn = ctx.wrap_socket(conn, server_side=True)
h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding='utf-8'))
settings = {}
noack = False
bodies = {}
ACK = bytes.fromhex('000000040100000000')
def out():
    data = h2c.data_to_send()
    if noack:
        data = data.replace(ACK, b'')
    conn.sendall(data)
def frame(kind, flags, stream, payload):
    out()
    conn.sendall(len(payload).to_bytes(3, 'big') + bytes([kind, flags]) + stream.to_bytes(4, 'big') + payload)
def send(f):
    out()
    conn.sendall(f.serialize())
def respond(stream, body=b'ok', extra=()):
    h2c.send_headers(stream, [(':status', '200'), ('content-length', str(len(body)))] + list(extra))
    h2c.send_data(stream, body, end_stream=True)
    out()
def on_request(stream, headers):
    respond(stream)
def on_body(stream, body):
    pass
exec(sys.argv[1])
h2c.initiate_connection()
if settings:
    h2c.update_settings(settings)
out()
try:
    while True:
        data = conn.recv(65536)
        if not data:
            print('EOF', flush=True)
            break
        for event in h2c.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = dict(event.headers)
                print('REQUEST', event.stream_id, headers.get(':method'), headers.get(':path'), flush=True)
                for name, value in event.headers:
                    print('HDR', name, value, flush=True)
                on_request(event.stream_id, headers)
            elif isinstance(event, h2.events.DataReceived):
                bodies.setdefault(event.stream_id, bytearray()).extend(event.data)
                h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                body = bytes(bodies.get(event.stream_id, b''))
                if body:
                    print('BODY', event.stream_id, hashlib.sha256(body).hexdigest(), len(body), flush=True)
                    on_body(event.stream_id, body)
            elif isinstance(event, h2.events.ConnectionTerminated):
                print('GOAWAY', event.last_stream_id, int(event.error_code), flush=True)
            elif isinstance(event, h2.events.StreamReset):
                print('RST_STREAM', event.stream_id, int(event.error_code), flush=True)
            elif isinstance(event, h2.events.PingReceived):
                print('PING_RECEIVED', event.ping_data.hex(), flush=True)
            elif isinstance(event, h2.events.PingAckReceived):
                print('PING_ACK', event.ping_data.hex(), flush=True)
            elif isinstance(event, h2.events.SettingsAcknowledged):
                print('SETTINGS_ACK', flush=True)
        out()
except (h2.exceptions.ProtocolError, OSError) as e:
    print('H2ERROR', type(e).__name__, e, flush=True)
print('END', flush=True)
)PY";

class H2Server {
public:
    explicit H2Server(const std::string& scenario) {
        const tlstest::Issued& leaf = TestPki::get().rsaLeaf;
        mProcess = std::make_unique<PeerProcess>(
                std::vector<std::string>{Quarn::Test::kPython, "-c", kServer, scenario, leaf.certFile, leaf.keyFile});
        std::string line;
        if (mProcess->waitFor("PORT ", line)) mPort = std::atoi(line.c_str() + line.find("PORT ") + 5);
    }
    int port() const { return mPort; }
    std::string url(const std::string& path = "/x") const {
        return "https://localhost:" + std::to_string(mPort) + path;
    }
    bool waitFor(const std::string& text, int timeoutMs = tlstest::kWaitMs) {
        std::string line;
        return mProcess->waitFor(text, line, timeoutMs);
    }
    const std::string& log() const { return mProcess->log(); }

private:
    std::unique_ptr<PeerProcess> mProcess;
    int mPort = 0;
};

// python3-h2 and python3-hyperframe are installed.
inline bool havePythonH2() {
    static const bool have = Quarn::Test::RunCommand({Quarn::Test::kPython, "-c", "import h2, hyperframe"}, "").ok();
    return have;
}

}  // namespace http2test
