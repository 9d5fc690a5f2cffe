// The record layer between two connection records wired back to back over
// loopback TCP, with keys the test sets: every suite both ways, AEAD records
// opened by python3-cryptography, tampering, size limits and CBC padding.
#include "TlsTestSupport.h"

#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptRand.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <sstream>

namespace {

using namespace tlstest;

std::uint8_t kClientKey[32], kServerKey[32], kClientIv[16], kServerIv[16], kClientMac[48], kServerMac[48];

void fillKeys() {
    for (int i = 0; i < 48; ++i) {
        if (i < 32)
            kClientKey[i] = static_cast<std::uint8_t>(0x10 + i), kServerKey[i] = static_cast<std::uint8_t>(0x90 + i);
        if (i < 16)
            kClientIv[i] = static_cast<std::uint8_t>(0x40 + i), kServerIv[i] = static_cast<std::uint8_t>(0xc0 + i);
        kClientMac[i] = static_cast<std::uint8_t>(0x60 + i);
        kServerMac[i] = static_cast<std::uint8_t>(0xe0 + i);
    }
}

class Records : public TlsModules {
protected:
    void SetUp() override {
        TlsModules::SetUp();
        fillKeys();
    }

    // A client and the server record it reached, both plain.
    void connectPair() {
        listener = create();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000001);
        ASSERT_EQ(NetSSLBind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(NetSSLListen(listener, 4), 0);
        sockaddr_in bound{};
        ASSERT_EQ(SocketStatus(listener->socket, TolmFourCc("bind"), 0, &bound, sizeof bound), 0);
        client = create();
        ASSERT_EQ(NetSSLConnect(client, 0, "127.0.0.1", 0, ntohs(bound.sin_port)), 0);
        ASSERT_TRUE(pumpUntil({client}, [&] {
            if (server == nullptr) server = track(NetSSLAccept(listener, 0, nullptr, nullptr));
            return server != nullptr && client->state == kNetSSLPlain;
        }));
        ASSERT_EQ(server->state, kNetSSLPlain);
    }

    // Turns a plain record into an established secure one with the test's
    // keys; without protection it carries records in the clear.
    static void secureUp(NetSSLRef* ref, const NetSslSuiteT* suite, bool protect) {
        NetSslSecureT* secure = netssl::allocSecure(ref);
        ASSERT_NE(secure, nullptr);
        secure->suite = suite;
        secure->version = suite->minVersion;
        const bool isClient = ref->serverRole == 0;
        if (protect) {
            netssl::installWriteKey(secure, isClient ? kClientKey : kServerKey, isClient ? kClientIv : kServerIv,
                                    isClient ? kClientMac : kServerMac);
            netssl::installReadKey(secure, isClient ? kServerKey : kClientKey, isClient ? kServerIv : kClientIv,
                                   isClient ? kServerMac : kClientMac);
            secure->writeProtect = secure->readProtect = 1;
        }
        ref->state = kNetSSLSecure;
    }

    void securePair(const NetSslSuiteT* suite, bool protect = true) {
        connectPair();
        secureUp(client, suite, protect);
        secureUp(server, suite, protect);
    }

    // Reads what the peer sends until length bytes came (or it failed).
    static std::string receive(NetSSLRef* from, NetSSLRef* to, std::size_t length) {
        std::string got;
        char buffer[40000];
        pumpUntil({from, to}, [&] {
            const std::int32_t n = NetSSLRecv(to, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            return n < 0 || got.size() >= length;
        });
        return got;
    }

    // Raw bytes down the client's socket, around its record layer.
    void rawSend(const Bytes& bytes) {
        std::size_t sent = 0;
        pumpUntil({}, [&] {
            const std::int32_t n = SocketSendto(client->socket, bytes.data() + sent,
                                                static_cast<std::int32_t>(bytes.size() - sent), 0, nullptr, 0);
            if (n > 0) sent += static_cast<std::size_t>(n);
            return n < 0 || sent == bytes.size();
        });
        ASSERT_EQ(sent, bytes.size());
    }

    NetSSLRef* listener = nullptr;
    NetSSLRef* client = nullptr;
    NetSSLRef* server = nullptr;
};

std::string suiteName(const NetSslSuiteT& suite) { return suite.name; }

TEST_F(Records, EverySuiteCarriesEmptyShortAndFullRecordsBothWays) {
    for (const NetSslSuiteT& suite : kNetSslSuites) {
        SCOPED_TRACE(suiteName(suite));
        securePair(&suite);
        // An empty record: nothing to read, but it is taken and released.
        ASSERT_EQ(netssl::writeRecord(client, 23, nullptr, 0, nullptr, 0), 0);
        NetSSLUpdate(client);
        ASSERT_TRUE(pumpUntil({server}, [&] {
            return (server->secure->recvFlags & kRecvComplete) != 0 || server->state != kNetSSLSecure;
        }));
        EXPECT_EQ(server->state, kNetSSLSecure);
        EXPECT_EQ(server->secure->recvBodyLength, 0);
        char none[4];
        EXPECT_EQ(NetSSLRecv(server, none, sizeof none), 0);
        EXPECT_EQ(server->secure->recvFlags, 0);

        for (const std::size_t size : {std::size_t{1}, std::size_t{16000}}) {
            Bytes data(size);
            CryptRandGet(data.data(), static_cast<int>(size));
            ASSERT_EQ(NetSSLSend(client, data.data(), static_cast<std::int32_t>(size)),
                      static_cast<std::int32_t>(size));
            const std::string got = receive(client, server, size);
            ASSERT_EQ(got.size(), size) << std::hex << server->state;
            EXPECT_EQ(std::memcmp(got.data(), data.data(), size), 0);
        }
        ASSERT_EQ(NetSSLSend(server, "back", -1), 4);
        EXPECT_EQ(receive(server, client, 4), "back");
        EXPECT_EQ(client->secure->readSeq, 1u);
        EXPECT_EQ(server->secure->readSeq, 3u);

        destroy(server);
    }
}

// Opens records with python3-cryptography from the key, IV and sequence
// number alone, one a line of input; prints the plaintext in hex and the
// content type for each.
constexpr const char* kOpenRecords = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
for line in sys.stdin:
    kind, version, key, iv, seq, record = line.split()
    key, iv, seq, record = bytes.fromhex(key), bytes.fromhex(iv), int(seq), bytes.fromhex(record)
    header, body = record[:5], record[5:]
    assert header[1:3] == b'\x03\x03', header
    aead = AESGCM(key) if kind == 'gcm' else ChaCha20Poly1305(key)
    padded = bytes(4) + seq.to_bytes(8, 'big')
    if version == '0304':
        # RFC 8446: the header is the additional data, the inner type ends the plaintext.
        nonce = bytes(a ^ b for a, b in zip(iv[:12], padded))
        inner = aead.decrypt(nonce, body, header).rstrip(b'\0')
        print(inner[:-1].hex(), inner[-1])
    elif kind == 'gcm':
        # RFC 5288: the 4-byte salt, then the explicit nonce carried in the record.
        assert body[:8] == seq.to_bytes(8, 'big')
        ad = seq.to_bytes(8, 'big') + header[:3] + (len(body) - 24).to_bytes(2, 'big')
        print(aead.decrypt(iv[:4] + body[:8], body[8:], ad).hex(), header[0])
    else:
        # RFC 7905: the IV XOR the padded sequence number.
        nonce = bytes(a ^ b for a, b in zip(iv[:12], padded))
        ad = seq.to_bytes(8, 'big') + header[:3] + (len(body) - 16).to_bytes(2, 'big')
        print(aead.decrypt(nonce, body, ad).hex(), header[0])
)";

TEST_F(Records, AeadRecordsOpenWithPythonCryptography) {
    connectPair();
    const std::string message = "a record for the oracle";
    std::string input;
    std::vector<std::string> names;
    for (const NetSslSuiteT& suite : kNetSslSuites) {
        if (suite.cipher == kCipherCbc) continue;
        if (client->secure != nullptr) netssl::freeSecure(client);
        secureUp(client, &suite, true);
        client->secure->writeSeq = 0x0102030405060708ull;
        ASSERT_EQ(
                netssl::writeRecord(client, 22, message.data(), static_cast<std::int32_t>(message.size()), nullptr, 0),
                0);
        const Bytes record(client->secure->sendBuffer, client->secure->sendBuffer + client->secure->sendLength);
        client->secure->sendLength = 0;  // not for the wire
        const bool v13 = suite.minVersion == 0x0304;
        EXPECT_EQ(record[0], v13 ? 23 : 22) << suite.name << ": TLS 1.3 records go out as application data";
        input += std::string(suite.cipher == kCipherGcm ? "gcm" : "chacha") + (v13 ? " 0304 " : " 0303 ") +
                 Quarn::Test::ToHex(kClientKey, suite.keyLength) + " " + Quarn::Test::ToHex(kClientIv, 12) + " " +
                 std::to_string(0x0102030405060708ull) + " " + Quarn::Test::ToHex(record.data(), record.size()) + "\n";
        names.push_back(suite.name);
    }
    const auto result = Quarn::Test::RunPython(kOpenRecords, {}, input);
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream out(result.out);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string plain;
        int type = 0;
        ASSERT_TRUE(out >> plain >> type);
        EXPECT_EQ(plain, Quarn::Test::ToHex(message.data(), message.size()));
        EXPECT_EQ(type, 22);
    }
}

TEST_F(Records, ATamperedByteGivesBadRecordMacOnEverySuite) {
    for (const NetSslSuiteT& suite : kNetSslSuites) {
        SCOPED_TRACE(suiteName(suite));
        securePair(&suite);
        ASSERT_EQ(netssl::writeRecord(client, 23, "tampered", 8, nullptr, 0), 0);
        client->secure->sendBuffer[client->secure->sendLength - 20] ^= 0x01;
        NetSSLUpdate(client);
        ASSERT_TRUE(pumpUntil({server}, [&] { return server->state != kNetSSLSecure; }));
        EXPECT_EQ(server->state, kNetSSLFailSecure);
        EXPECT_EQ(server->alertDescription, kAlertBadRecordMac);
        EXPECT_EQ(server->alertSent, 1);
        char buffer[16];
        EXPECT_EQ(NetSSLRecv(server, buffer, sizeof buffer), -1);
        // The peer opens the fatal alert with its read key and fails too.
        ASSERT_TRUE(pumpUntil({client}, [&] { return client->state != kNetSSLSecure; }));
        EXPECT_EQ(client->state, kNetSSLFailSecure);
        char alert[16] = {};
        EXPECT_EQ(status(client, "alrt", alert, sizeof alert), 1);
        EXPECT_EQ(alert[0], kAlertBadRecordMac);
        destroy(server);
    }
}

Bytes header(std::uint8_t type, std::uint16_t version, std::size_t length) {
    return {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes record(std::uint8_t type, std::uint16_t version, const Bytes& body) {
    Bytes out = header(type, version, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A CBC record of the client's keys at read sequence 0 with the padding
// the case chooses: count, the value of each padding byte, a MAC fault.
Bytes cbcRecord(const NetSslSuiteT& suite, const std::string& data, std::uint8_t count, int badPadIndex, bool badMac) {
    std::uint8_t pseudo[13] = {0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0,
                               23,
                               3,
                               3,
                               static_cast<std::uint8_t>(data.size() >> 8),
                               static_cast<std::uint8_t>(data.size())};
    const CryptHmacBufT parts[2] = {{pseudo, 13}, {data.data(), static_cast<std::int32_t>(data.size())}};
    Bytes mac(suite.macLength);
    CryptHmacCalcMulti(mac.data(), suite.macLength, parts, 2, kClientMac, suite.macLength, suite.macHash);
    if (badMac) mac[3] ^= 0x80;
    Bytes plain(16, 0x5a);
    plain.insert(plain.end(), data.begin(), data.end());
    plain.insert(plain.end(), mac.begin(), mac.end());
    for (int i = 0; i <= count; ++i) plain.push_back(i == badPadIndex ? static_cast<std::uint8_t>(count ^ 1) : count);
    EXPECT_EQ(plain.size() % 16, 0u) << "the case's lengths do not make whole blocks";
    CryptAesCtxT aes;
    CryptAesInit(&aes, kClientKey, suite.keyLength, CRYPT_AES_ENCRYPT, kClientIv);
    CryptAesEncrypt(&aes, plain.data(), static_cast<int>(plain.size()));
    return record(23, 0x0303, plain);
}

TEST_F(Records, SizeLimitsHeadersAndCbcPaddingTable) {
    const NetSslSuiteT* cbc = NetSslSuiteById(0xc027);
    const NetSslSuiteT* tls13 = NetSslSuiteById(0x1301);
    const NetSslSuiteT* gcm = NetSslSuiteById(0xc02f);
    const std::string fifteen = "fifteen bytes!!";
    struct Case {
        const char* name;
        const NetSslSuiteT* suite;
        bool protect;
        Bytes bytes;
        std::int32_t state;  // kNetSSLSecure: accepted
        std::int32_t alert;  // sent by the receiver, -1 none
        std::size_t delivered;
    };
    const Case cases[] = {
            {"length 0", gcm, false, header(23, 0x0303, 0), kNetSSLFailSecure, kAlertDecodeError, 0},
            {"largest record", gcm, false, record(23, 0x0303, Bytes(36859, 'x')), kNetSSLSecure, -1, 36859},
            {"one byte over", gcm, false, header(23, 0x0303, 36860), kNetSSLFailSecure, kAlertRecordOverflow, 0},
            {"type 24", gcm, false, record(24, 0x0303, Bytes(3, 1)), kNetSSLFailSecure, kAlertUnexpectedMessage, 0},
            {"type 19", gcm, false, record(19, 0x0303, Bytes(3, 1)), kNetSSLFailSecure, kAlertUnexpectedMessage, 0},
            {"alert of three bytes", gcm, false, record(21, 0x0303, Bytes(3, 1)), kNetSSLFailSecure, kAlertDecodeError,
             0},
            {"ssl2 hello", gcm, false, {0x80, 0x2e, 0x01, 0x03, 0x01}, kNetSSLFailSsl2, -1, 0},
            {"not tls", gcm, false, {'G', 'E', 'T', ' ', '/'}, kNetSSLFailNotTls, -1, 0},
            {"tls 1.3 change cipher spec", tls13, true, record(20, 0x0303, {1}), kNetSSLSecure, -1, 0},
            {"tls 1.3 change cipher spec of 2", tls13, true, record(20, 0x0303, {2}), kNetSSLFailSecure,
             kAlertDecodeError, 0},
            {"padding count 0", cbc, true, cbcRecord(*cbc, fifteen, 0, -1, false), kNetSSLSecure, -1, 15},
            {"padding count 16", cbc, true, cbcRecord(*cbc, fifteen, 16, -1, false), kNetSSLSecure, -1, 15},
            {"a padding byte differs", cbc, true, cbcRecord(*cbc, fifteen.substr(0, 12), 3, 1, false),
             kNetSSLFailSecure, kAlertBadRecordMac, 0},
            {"the MAC differs", cbc, true, cbcRecord(*cbc, fifteen.substr(0, 12), 3, -1, true), kNetSSLFailSecure,
             kAlertBadRecordMac, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        securePair(c.suite, c.protect);
        rawSend(c.bytes);
        if (c.state == kNetSSLSecure) {
            const std::string got = receive(client, server, c.delivered);
            EXPECT_EQ(got.size(), c.delivered);
            // Still carrying records afterwards; a crafted CBC record used
            // up one read sequence number.
            if (c.suite == cbc) ++client->secure->writeSeq;
            ASSERT_EQ(NetSSLSend(client, "ok", 2), 2);
            EXPECT_EQ(receive(client, server, 2), "ok");
            EXPECT_EQ(server->state, kNetSSLSecure);
        } else {
            ASSERT_TRUE(pumpUntil({server}, [&] { return server->state != kNetSSLSecure; }));
            EXPECT_EQ(server->state, c.state);
            EXPECT_EQ(server->closed, 1);
            if (c.alert >= 0) {
                EXPECT_EQ(server->alertDescription, c.alert);
                EXPECT_EQ(server->alertSent, 1);
            } else {
                EXPECT_EQ(server->alertLevel, 0);
            }
        }
        destroy(server);
    }
}

TEST_F(Records, PaddingThatClaimsMoreThanTheRecordIsABadMac) {
    const NetSslSuiteT* cbc = NetSslSuiteById(0xc028);
    securePair(cbc);
    // One block of data and MAC, padding byte 200: nothing may be read
    // beyond the record.
    const std::string data(15, 'd');
    Bytes plain(16, 0);
    plain.insert(plain.end(), data.begin(), data.end());
    plain.resize(16 + 15 + 48 + 1 + 16, 200);
    CryptAesCtxT aes;
    CryptAesInit(&aes, kClientKey, cbc->keyLength, CRYPT_AES_ENCRYPT, kClientIv);
    CryptAesEncrypt(&aes, plain.data(), static_cast<int>(plain.size()));
    rawSend(record(23, 0x0303, plain));
    ASSERT_TRUE(pumpUntil({server}, [&] { return server->state != kNetSSLSecure; }));
    EXPECT_EQ(server->alertDescription, kAlertBadRecordMac);
}

TEST_F(Records, WritesUpTo16000BytesAndTheTls13VersionStaysAt12) {
    securePair(NetSslSuiteById(0x1302));
    const Bytes big(16001, 'b');
    EXPECT_EQ(netssl::writeRecord(client, 23, big.data(), 16001, nullptr, 0), -1);
    EXPECT_EQ(client->secure->sendLength, 0) << "a refused write touched the buffer";
    EXPECT_EQ(netssl::writeRecord(client, 23, big.data(), 8000, big.data(), 8001), -1);
    ASSERT_EQ(netssl::writeRecord(client, 22, big.data(), 4, big.data(), 15996), 0);
    EXPECT_EQ(client->secure->sendBuffer[0], 23);
    EXPECT_EQ(client->secure->sendBuffer[1], 3);
    EXPECT_EQ(client->secure->sendBuffer[2], 3);
    EXPECT_EQ(client->secure->sendLength, 5 + 16000 + 1 + 16);
    EXPECT_EQ(NetSSLSend(client, big.data(), 20000), 0) << "a record is still waiting";
    NetSSLUpdate(client);
    EXPECT_EQ(client->secure->sendLength, 0);
    EXPECT_EQ(NetSSLSend(client, big.data(), 20000), 16000);
}

TEST_F(Records, ReadsOneRecordInPiecesAndReleasesItAfterTheLast) {
    securePair(NetSslSuiteById(0xcca8));
    Bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(NetSSLSend(client, data.data(), 100), 100);
    ASSERT_TRUE(pumpUntil({server}, [&] { return (server->secure->recvFlags & kRecvComplete) != 0; }));
    char buffer[11];
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(NetSSLRecv(server, buffer, 10), 10);
        EXPECT_EQ(static_cast<std::uint8_t>(buffer[0]), i * 10);
        EXPECT_EQ(server->secure->recvFlags, i < 9 ? kRecvComplete : 0);
    }
    EXPECT_EQ(NetSSLRecv(server, buffer, 10), 0);
    ASSERT_EQ(NetSSLSend(client, "abc", 3), 3);
    char text[8] = "zzzzzzz";
    ASSERT_TRUE(pumpUntil({server}, [&] { return NetSSLRecv(server, text, sizeof text) == 3; }));
    EXPECT_STREQ(text, "abc") << "a short read ends in a zero byte";
}

TEST_F(Records, AlertsReceivedAndTheCloseNotifyOfADisconnect) {
    securePair(NetSslSuiteById(0x1303));
    ASSERT_EQ(NetSSLDisconnect(client), 0);
    // A warning close_notify is consumed while connected; the closed socket
    // then ends the connection.
    ASSERT_TRUE(pumpUntil({server}, [&] { return server->alertLevel != 0; }));
    char alert[16] = {};
    EXPECT_EQ(status(server, "alrt", alert, sizeof alert), 1);
    EXPECT_EQ(alert[0], kAlertCloseNotify);
    ASSERT_TRUE(pumpUntil({server}, [&] { return server->state != kNetSSLSecure; }));
    EXPECT_EQ(server->state, kNetSSLFailSecure);

    // Received alerts by level and state.
    struct Case {
        std::int32_t state;
        std::uint8_t level;
        std::uint8_t description;
        std::int32_t after;
    };
    for (const Case c : {Case{kNetSSLWaitPeer, 1, 100, kNetSSLSecure}, Case{kNetSSLSecure, 1, 100, kNetSSLFailSecure},
                         Case{kNetSSLWaitPeer, 1, 0, kNetSSLFailHandshake}, Case{kNetSSLSecure, 1, 0, kNetSSLSecure},
                         Case{kNetSSLSecure, 1, 90, kNetSSLSecure}, Case{kNetSSLWaitPeer, 2, 40, kNetSSLFailHandshake},
                         Case{kNetSSLSecure, 2, 0, kNetSSLFailSecure}}) {
        NetSSLRef* ref = create();
        netssl::allocSecure(ref);
        ref->state = c.state;
        ref->closed = 0;
        netssl::alertReceived(ref, c.level, c.description);
        EXPECT_EQ(ref->state, c.after) << int(c.level) << "/" << int(c.description);
        EXPECT_EQ(ref->closed, c.after >= kNetSSLFailUnknown ? 1 : 0);
        EXPECT_EQ(ref->alertSent, 0);
    }
}

// ---- Handshake messages in records, pending crypto operations, 'secu'.

namespace handshake {

struct Seen {
    std::uint8_t type;
    std::int32_t length;
};
std::vector<Seen> gSeen;
std::int32_t gAnswer = 0;
int gSteps = 0;
int gStepsToGo = 0;
std::int32_t gStepResult = 0;

std::int32_t note(NetSSLRef*, const std::uint8_t* message, std::int32_t length) {
    gSeen.push_back({message[0], length});
    return gAnswer;
}

std::int32_t step(NetSSLRef* ref) {
    ++gSteps;
    ref->secure->cryptMs += 5;
    return gStepsToGo-- > 0 ? 1 : gStepResult;
}

// In the hello state: a slow operation that ends in the established state.
void sendWithPending(NetSSLRef* ref) {
    if (ref->state == kNetSSLSendHello) netssl::startPending(ref, step, kNetSSLSecure, kAlertDecryptError);
}

void sendNothing(NetSSLRef*) {}
void changeCipher(NetSSLRef*) {}
std::int32_t verify(NetSSLRef*) { return 0; }

const netssl::NetSslHandshakeOpsT kNoting = {sendNothing, note, changeCipher, verify};
const netssl::NetSslHandshakeOpsT kPending = {sendWithPending, note, changeCipher, verify};

class Ops {
public:
    explicit Ops(const netssl::NetSslHandshakeOpsT* ops) : mPrevious(netssl::setHandshakeOps(ops)) {
        gSeen.clear();
        gAnswer = 0;
        gSteps = 0;
    }
    ~Ops() { netssl::setHandshakeOps(mPrevious); }

private:
    const netssl::NetSslHandshakeOpsT* mPrevious;
};

Bytes message(std::uint8_t type, std::size_t length) {
    Bytes out = {type, static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
    return out;
}

}  // namespace handshake

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST_F(Records, HandshakeMessagesAreSplitJoinedAndHashed) {
    const handshake::Ops ops(&handshake::kNoting);
    const NetSslSuiteT* suite = NetSslSuiteById(0xc02f);
    Bytes two = handshake::message(1, 3);
    const Bytes empty = handshake::message(2, 0);
    two.insert(two.end(), empty.begin(), empty.end());
    const Bytes big = handshake::message(11, 20000);
    const Bytes small = handshake::message(14, 9);
    struct Case {
        const char* name;
        std::vector<Bytes> records;
        std::vector<std::int32_t> lengths;  // of the messages handed on
        Bytes hashed;                       // what the transcript saw
        std::int32_t answer;
        std::int32_t state;
        std::int32_t alert;
    };
    const Case cases[] = {
            {"two in one record", {two}, {7, 4}, two, 0, kNetSSLWaitPeer, -1},
            {"one over two records",
             {slice(big, 0, 16000), slice(big, 16000, big.size())},
             {20004},
             big,
             0,
             kNetSSLWaitPeer,
             -1},
            {"a header over two records",
             {slice(small, 0, 2), slice(small, 2, small.size())},
             {13},
             small,
             0,
             kNetSSLWaitPeer,
             -1},
            {"accounted for by the handler", {small}, {13}, {}, 1, kNetSSLWaitPeer, -1},
            {"longer than the buffer",
             {slice(handshake::message(1, 36861), 0, 100)},
             {},
             {},
             0,
             kNetSSLFailHandshake,
             kAlertDecodeError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handshake::gSeen.clear();
        handshake::gAnswer = c.answer;
        securePair(suite, false);
        server->state = kNetSSLWaitPeer;
        for (const Bytes& body : c.records) rawSend(record(22, 0x0303, body));
        ASSERT_TRUE(pumpUntil({server}, [&] {
            if (c.state >= kNetSSLFailUnknown) return server->state >= kNetSSLFailUnknown;
            return handshake::gSeen.size() >= c.lengths.size() && server->secure->recvHave == 0 &&
                   server->secure->recvKeep == 0;
        }));
        EXPECT_EQ(server->state, c.state);
        std::vector<std::int32_t> lengths;
        for (const handshake::Seen& seen : handshake::gSeen) lengths.push_back(seen.length);
        EXPECT_EQ(lengths, c.lengths);
        if (c.alert >= 0) {
            EXPECT_EQ(server->alertDescription, c.alert);
        } else {
            std::uint8_t snapshot[32];
            netssl::transcriptSnapshot(server->secure, CRYPT_HASH_SHA256, snapshot, 32);
            EXPECT_EQ(Quarn::Test::ToHex(snapshot, 32), sha256Hex(c.hashed.data(), c.hashed.size()));
        }
        destroy(server);
    }

    // Application data in the handshake, or between the pieces of a message.
    securePair(suite, false);
    server->state = kNetSSLWaitPeer;
    rawSend(record(23, 0x0303, {1, 2, 3}));
    ASSERT_TRUE(pumpUntil({server}, [&] { return server->state >= kNetSSLFailUnknown; }));
    EXPECT_EQ(server->state, kNetSSLFailHandshake);
    EXPECT_EQ(server->alertDescription, kAlertUnexpectedMessage);
    destroy(server);
    securePair(suite, false);
    rawSend(record(22, 0x0303, slice(small, 0, 6)));
    rawSend(record(23, 0x0303, {1, 2, 3}));
    ASSERT_TRUE(pumpUntil({server}, [&] { return server->state >= kNetSSLFailUnknown; }));
    EXPECT_EQ(server->alertDescription, kAlertUnexpectedMessage);
}

TEST_F(Records, PendingOperationsRunOverCallsAndCountAsHandshaking) {
    const handshake::Ops ops(&handshake::kPending);
    struct Case {
        int stepsToGo;
        std::int32_t result;
        std::int32_t after;
    };
    for (const Case c : {Case{3, 0, kNetSSLSecure}, Case{0, 0, kNetSSLSecure}, Case{2, -1, kNetSSLFailHandshake}}) {
        SCOPED_TRACE(c.stepsToGo);
        handshake::gSteps = 0;
        handshake::gStepsToGo = c.stepsToGo;
        handshake::gStepResult = c.result;
        connectPair();
        EXPECT_EQ(control(server, "secu"), 0);
        EXPECT_EQ(server->state, kNetSSLSendHello);
        EXPECT_EQ(status(nullptr, "hshk"), 1);
        EXPECT_EQ(control(server, "secu"), -1) << "only a plain connection switches";
        server->secure->suite = NetSslSuiteById(0xc02f);
        server->secure->version = 0x0303;
        NetSSLUpdate(server);
        EXPECT_EQ(handshake::gSteps, 1) << "the first step runs at once";
        for (int i = 0; i < c.stepsToGo; ++i) {
            EXPECT_EQ(server->state, kNetSSLPending);
            EXPECT_EQ(status(server, "crpt"), 1);
            NetSSLUpdate(server);
        }
        EXPECT_EQ(handshake::gSteps, c.stepsToGo + 1);
        EXPECT_EQ(server->state, c.after);
        EXPECT_EQ(status(server, "htim"), 5 * (c.stepsToGo + 1));
        EXPECT_EQ(status(nullptr, "hshk"), 0);
        if (c.result < 0) {
            EXPECT_EQ(server->alertDescription, kAlertDecryptError);
            EXPECT_EQ(server->alertSent, 1);
        }
        destroy(server);
    }
}

}  // namespace
