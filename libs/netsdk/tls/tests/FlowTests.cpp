// The client's reactions to a server that breaks the rules, played by a
// python3 peer that writes the records by hand: the downgrade sentinel, a
// second HelloRetryRequest, messages out of order, ECDHE without its key
// exchange.
#include "../../core/tests/PyPeer.h"
#include "TlsPeers.h"

namespace {

using namespace tlstest;

// Answers one ClientHello as the scenario says, then waits for the client's
// alert and prints it.
constexpr const char* kFakeServer = R"(
import os, signal, socket, struct, sys
signal.alarm(60)
scenario, der_file = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
c, _ = listener.accept()
def record():
    head = b''
    while len(head) < 5:
        chunk = c.recv(5 - len(head))
        if not chunk: return None, b''
        head += chunk
    n = struct.unpack('>H', head[3:5])[0]
    body = b''
    while len(body) < n:
        chunk = c.recv(n - len(body))
        if not chunk: return None, b''
        body += chunk
    return head[0], body
def hs(kind, body):
    return bytes([kind]) + struct.pack('>I', len(body))[1:] + body
def send(*messages):
    data = b''.join(messages)
    c.sendall(b'\x16\x03\x03' + struct.pack('>H', len(data)) + data)
def ext(kind, body):
    return struct.pack('>HH', kind, len(body)) + body
_, hello = record()
sid = hello[4 + 2 + 32 + 1: 4 + 2 + 32 + 1 + hello[4 + 2 + 32]]
retry = bytes.fromhex('cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c')
def server_hello(random, suite, extensions=b'', session=b''):
    exts = b''.join(extensions) if extensions else b''
    body = b'\x03\x03' + random + bytes([len(session)]) + session + struct.pack('>H', suite) + b'\x00'
    if exts: body += struct.pack('>H', len(exts)) + exts
    return hs(2, body)
if scenario == 'downgrade':
    send(server_hello(os.urandom(24) + b'DOWNGRD\x01', 0xc02f))
elif scenario == 'retry-twice':
    versions = ext(43, b'\x03\x04')
    send(server_hello(retry, 0x1301, [versions, ext(51, b'\x00\x1d')], sid))
    record()
    send(server_hello(retry, 0x1301, [versions, ext(51, b'\x00\x18')], sid))
elif scenario == 'early-finished':
    send(hs(20, b'\x00' * 12))
elif scenario == 'no-key-exchange':
    der = open(der_file, 'rb').read()
    chain = struct.pack('>I', len(der))[1:] + der
    send(server_hello(os.urandom(32), 0xc02f), hs(11, struct.pack('>I', len(chain))[1:] + chain), hs(14, b''))
while True:
    kind, body = record()
    if kind is None: break
    if kind == 21:
        print('alert', body[1], flush=True)
        break
)";

// Both tests below play the client against kFakeServer. The script serves one connection and then
// exits, so each scenario needs a PyPeer of its own.
class Flow : public TlsPeers {};

// Each round checks the refusal from both ends: the client's state and recorded alert, then the
// alert the peer read off the wire. That record is still plaintext because no scenario gets as far
// as agreeing on keys, so the script can print its second byte as a number.
TEST_F(Flow, RuleBreakingServersAreRefused) {
    const Issued& leaf = TestPki::get().rsaLeaf;
    const std::string der = TestPki::get().path("flow-leaf.der");
    // The script copies the file's bytes straight into a Certificate message, which carries DER,
    // so the PEM leaf is converted first. The path goes to every scenario, but only
    // 'no-key-exchange' opens it.
    ASSERT_TRUE(openssl({"x509", "-in", leaf.certFile, "-outform", "DER", "-out", der}));
    struct Case {
        const char* scenario;
        std::int32_t alert;
    };
    // The sentinel is a bad value inside a well-placed message, hence illegal_parameter. The other
    // three send a message where it may not come, hence unexpected_message: a second retry
    // request, a Finished before ServerHello, and a ServerHelloDone for an ECDHE suite without
    // ServerKeyExchange.
    for (const Case c :
         {Case{"downgrade", kAlertIllegalParameter}, Case{"retry-twice", kAlertUnexpectedMessage},
          Case{"early-finished", kAlertUnexpectedMessage}, Case{"no-key-exchange", kAlertUnexpectedMessage}}) {
        SCOPED_TRACE(c.scenario);
        netsdk::test::PyPeer server(kFakeServer, {c.scenario, der});
        std::string port;
        // The script prints its port after listen(), so having this line means that connecting can
        // begin.
        ASSERT_TRUE(server.readLine(port));
        NetSSLRef* ref = connect(std::stoi(port));
        EXPECT_EQ(ref->state, kNetSSLFailHandshake) << describe(ref);
        EXPECT_EQ(alertOf(ref), c.alert) << describe(ref);
        std::string seen;
        // For illegal_parameter the line reads "alert 47". Other records are skipped by the
        // script, and if the client closes without an alert it prints nothing.
        ASSERT_TRUE(server.readLine(seen));
        EXPECT_EQ(seen, "alert " + std::to_string(c.alert));
    }
}

TEST_F(Flow, DowngradeSentinelIsNoConcernOfATls12Client) {
    // The "-" fills the certificate argument, which this scenario never opens.
    netsdk::test::PyPeer server(kFakeServer, {"downgrade", "-"});
    std::string port;
    ASSERT_TRUE(server.readLine(port));
    NetSSLRef* ref = create();
    // 0x0303 is TLS 1.2. It has to be set before NetSSLConnect, which is why this test creates the
    // ref and connects by itself. The sentinel warns a client that could do TLS 1.3; for this one
    // 1.2 is no downgrade.
    control(ref, "vers", 0x0303);
    ASSERT_EQ(NetSSLConnect(ref, 1, "localhost", 0x7f000001, std::stoi(port)), 0);
    // The peer sends its ServerHello and nothing more, so the handshake cannot complete. The wait
    // ends on a failure or once message type 2, the ServerHello, has been taken in.
    ASSERT_TRUE(pumpUntil({ref}, [&] {
        return ref->state >= kNetSSLFailUnknown || (ref->secure != nullptr && ref->secure->lastType == 2);
    }));
    // Still waiting for the peer means that the ServerHello was accepted and the next message is
    // due.
    EXPECT_EQ(ref->state, kNetSSLWaitPeer) << describe(ref);
}

}  // namespace
