#pragma once
// NetSSL's records, shared between its source files (and read by its tests):
// the connection record, the per-connection secure state with its record
// buffers, keys and transcript hashes, the cipher-suite table, and the calls
// of the record layer, the key schedule and the handshake.
#include <netsdk/cert/CryptSig.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/crypt/CryptAes.h>
#include <netsdk/crypt/CryptChaCha.h>
#include <netsdk/crypt/CryptCurve.h>
#include <netsdk/crypt/CryptGcm.h>
#include <netsdk/crypt/CryptHash.h>
#include <netsdk/crypt/CryptRsa.h>
#include <netsdk/tls/NetSsl.h>

#include <netinet/in.h>

#include <cstdint>

struct SocketT;
struct SocketLookupT;

constexpr std::int32_t kNetSslMemTag = TolmFourCc("pssl");

// ---- Alerts.
enum : std::uint8_t {
    kAlertWarning = 1,
    kAlertFatal = 2,
};
enum : std::uint8_t {
    kAlertCloseNotify = 0,
    kAlertUnexpectedMessage = 10,
    kAlertBadRecordMac = 20,
    kAlertRecordOverflow = 22,
    kAlertHandshakeFailure = 40,
    kAlertIllegalParameter = 47,
    kAlertBadCertificate = 42,
    kAlertCertificateRevoked = 44,
    kAlertCertificateExpired = 45,
    kAlertCertificateUnknown = 46,
    kAlertUnsupportedCertificate = 43,
    kAlertUnknownCa = 48,
    kAlertDecodeError = 50,
    kAlertDecryptError = 51,
    kAlertProtocolVersion = 70,
    kAlertInternalError = 80,
    kAlertNoRenegotiation = 100,
    kAlertCertificateRequired = 116,
    kAlertNoApplicationProtocol = 120,
};

// ---- Cipher suites.
enum : std::uint8_t { kKexNone = 0, kKexRsa = 1, kKexEcdhe = 2 };
enum : std::uint8_t { kAuthNone = 0, kAuthRsa = 1, kAuthEcdsa = 2 };
enum : std::uint8_t { kCipherCbc = 0, kCipherGcm = 1, kCipherChaCha = 2 };

struct NetSslSuiteT {
    std::uint16_t id;
    const char* name;
    std::uint16_t minVersion;
    std::uint8_t kex;
    std::uint8_t keyLength;
    std::uint8_t auth;
    std::uint8_t cipher;
    std::uint8_t macLength;  // CBC only
    std::uint8_t macHash;    // CBC only
    std::uint8_t ivLength;
    std::uint8_t hash;  // PRF hash (TLS 1.2) or HKDF hash (TLS 1.3)
    std::uint32_t bit;  // 'ciph' mask bit
};

constexpr std::int32_t kNetSslSuiteCount = 17;
constexpr std::uint32_t kNetSslAllSuites = 0x1ffff;
constexpr std::uint32_t kNetSslAllGroups = 0xf;
// The suites in offer order.
extern const NetSslSuiteT kNetSslSuites[kNetSslSuiteCount];
// The row of a suite id, or null.
const NetSslSuiteT* NetSslSuiteById(std::uint16_t id);

// ---- Record sizes.
constexpr std::int32_t kRecordHeader = 5;
constexpr std::int32_t kRecordPayloadMax = 16000;  // one write request
constexpr std::int32_t kSendBufferSize = 16384;
constexpr std::int32_t kRecvBufferSize = 36867;
constexpr std::int32_t kRecordMax = 36864;  // header and body of one received record

// Running transcript hashes, in this order.
enum : std::int32_t { kTranscriptMd5, kTranscriptSha1, kTranscriptSha256, kTranscriptSha384, kTranscriptSha512 };

// A peer signature being checked in slices.
struct NetSslSigCheckT {
    std::uint8_t kind;  // PKCS #1, PSS, ECDSA, Ed25519
    std::uint8_t hash;
    std::uint8_t active;  // the curve context is live
    std::uint8_t digest[64];
    std::int32_t digestLength;
    const CryptCurveDsaT* ops;
    CryptCurveCtxT ctx;
    CryptCurveValueT key;
    CryptBnT rs[2];
};

struct NetSslSecureT {
    std::uint64_t writeSeq;
    std::uint64_t readSeq;
    std::uint32_t cryptMs;  // 'htim'
    std::uint32_t ticketCount;
    // Send buffer: bytes already written and bytes in it (header included).
    std::int32_t sendPos;
    std::int32_t sendLength;
    // Receive state. recvHave counts the header; recvKeep bytes of an
    // unfinished handshake message wait at the front of recvBuffer.
    std::int32_t recvFlags;  // kRecvComplete once a record is checked and decrypted
    std::int32_t recvHave;
    std::int32_t recvTotal;
    std::int32_t recvPos;
    std::int32_t msgStart;
    std::int32_t msgLength;
    std::int32_t recvKeep;
    std::int32_t recvBodyLength;  // plaintext bytes of the record (after recvKeep)
    std::uint8_t recvType;        // content type (TLS 1.3: the inner one)

    const NetSslSuiteT* suite;
    std::int32_t group;  // named group number
    std::int32_t peerSigAlg;
    std::int32_t ownSigAlg;
    std::uint32_t offeredMask;
    std::uint16_t version;
    std::uint16_t recordVersion;
    std::uint8_t isServer;
    std::uint8_t resumed;
    std::uint8_t writeProtect;
    std::uint8_t readProtect;
    std::uint8_t ownFinished;
    std::uint8_t peerFinished;
    std::uint8_t certExpired;
    std::uint8_t clientCertRequested;
    std::uint8_t retryDone;
    std::uint8_t kexActive;
    std::uint8_t keyShareMade;
    std::uint8_t pendingSuite;
    std::uint8_t keyBlockMade;

    std::uint8_t clientRandom[32];
    std::uint8_t serverRandom[32];
    std::uint8_t sessionId[32];
    std::uint8_t sessionIdLength;
    std::uint16_t offeredVersion;  // ClientHello legacy version (RSA premaster)
    std::uint8_t premaster[48];
    std::uint8_t masterSecret[48];
    std::uint8_t keyBlock[256];
    // Views into keyBlock (TLS 1.2) or into the TLS 1.3 keys below.
    const std::uint8_t* clientMacKey;
    const std::uint8_t* serverMacKey;
    const std::uint8_t* clientWriteKey;
    const std::uint8_t* serverWriteKey;
    const std::uint8_t* clientIv;
    const std::uint8_t* serverIv;
    // What the installed directions use.
    const std::uint8_t* writeMacKey;
    const std::uint8_t* readMacKey;
    const std::uint8_t* writeIv;
    const std::uint8_t* readIv;

    // TLS 1.3 (each the suite's hash length).
    std::uint8_t master13[64];
    std::uint8_t serverTraffic[64];
    std::uint8_t clientTraffic[64];
    std::uint8_t serverKey13[32];
    std::uint8_t serverIv13[12];
    std::uint8_t clientKey13[32];
    std::uint8_t clientIv13[12];
    std::uint8_t resumptionMaster[64];
    std::uint8_t serverFinishedHash[64];
    std::uint8_t psk[64];
    std::int32_t pskLength;
    std::uint8_t firstHelloHash[64];

    CryptHashCtxT transcript[5];

    CryptAesCtxT aesWrite;
    CryptAesCtxT aesRead;
    CryptGcmCtxT gcmWrite;
    CryptGcmCtxT gcmRead;
    CryptChaChaCtxT chachaWrite;
    CryptChaChaCtxT chachaRead;

    // Key exchange.
    const CryptCurveDhT* kexOps;
    CryptCurveCtxT kex;
    CryptCurveValueT kexOwn;
    CryptCurveValueT kexPeer;
    CryptCurveValueT kexShared;
    std::uint8_t ownPublic[160];
    std::int32_t ownPublicLength;
    std::uint8_t peerPublic[256];
    std::int32_t peerPublicLength;
    std::uint8_t shared[64];
    std::int32_t sharedLength;
    CryptRsaT rsa;
    std::uint8_t rsaActive;

    // Signature inputs: the bytes or hash to be signed or checked.
    std::uint8_t sigIsDigest;  // sigData is a transcript digest of sigHash already
    std::int32_t sigHash;
    std::uint8_t sigData[512];
    std::int32_t sigDataLength;
    std::uint8_t signature[512];
    std::int32_t signatureLength;

    NetSslSigCheckT sigCheck;
    CryptSigSignT signer;  // this side's signature in slices
    std::uint8_t signerActive;
    std::uint8_t signerRaw;  // Ed25519 over the content itself

    X509CertificateT peerCert;
    std::uint8_t peerCertValid;
    char alpn[256];

    // Handshake flow.
    std::uint8_t lastType;  // last handshake message accepted, or 1 once the ClientHello is out
    std::uint8_t ownCertSent;
    std::uint8_t clientCertReceived;
    std::uint8_t peerVerified;    // the chain reached a trusted root (or a session resumed from one)
    std::uint8_t sentSessionId;   // a TLS 1.2 session id was offered
    std::uint8_t legacyIdLength;  // TLS 1.3 legacy session id
    std::uint8_t legacyId[32];
    std::uint8_t pskOffered;  // client: a ticket is in the ClientHello
    std::uint8_t pskDheKe;    // server: the client offers psk_dhe_ke
    std::uint8_t renegInfo;   // the peer sent renegotiation_info
    std::uint8_t alpnSeen;
    std::uint16_t cookieLength;
    std::uint8_t cookie[512];
    std::uint32_t retrySuiteBit;  // the suite of a HelloRetryRequest
    std::uint32_t pskSuiteBit;    // the suite a ticket or TLS 1.2 session was made with
    std::uint16_t pskVersion;
    std::uint8_t sigReady;  // this side's CertificateVerify signature is made

    // Last in the block.
    std::uint8_t recvHeader[kRecordHeader];
    std::uint8_t sendBuffer[kSendBufferSize];
    std::uint8_t recvBuffer[kRecvBufferSize];
};

constexpr std::int32_t kRecvComplete = 1;

// A step of a pending public-key operation: above 0 while unfinished, 0 done,
// below 0 failed.
using NetSslStepT = std::int32_t (*)(NetSSLRef* ref);

struct NetSslAlpnEntryT {
    std::uint8_t length;
    char name[256];
};

struct NetSSLRef {
    SocketT* socket;
    SocketLookupT* lookup;
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "NetSSL Secure State"
    char host[256];
    sockaddr_in peer;
    sockaddr_in local;
    // Pending crypto operation.
    NetSslStepT pendingStep;
    std::int32_t pendingSuccess;
    std::int32_t pendingFailure;
    std::uint8_t pendingAlert;
    std::int32_t state;
    std::int32_t closed;
    NetSslSecureT* secure;
    X509CertificateT* caFetchCert;
    // The certificate list that waits for the CA fetch, judged again whole
    // when it answers; freed with caFetchCert.
    std::uint8_t* caFetchList;
    std::int32_t caFetchListLength;
    NetSSLCertInfo certInfo;
    std::int32_t certInfoFilled;
    // Server role.
    X509CertificateT* serverCert;
    std::uint8_t* serverCertDer;
    std::int32_t serverCertLength;
    char* serverKey;
    std::int32_t serverKeyLength;
    char serverPass[129];
    // Options.
    std::uint32_t suiteMask;
    std::uint32_t groupMask;
    std::int32_t recvBufferSize;
    std::int32_t sendBufferSize;
    std::int32_t lastSocketError;
    std::int32_t caRequest;
    std::int32_t maxSend;
    std::int32_t maxRecv;
    std::uint16_t maxVersion;
    std::uint16_t minVersion;
    std::uint16_t defaultGroup;
    std::uint8_t skipCertCheck;  // 'ncrt'
    std::uint8_t resumption;     // 'resu'
    std::uint8_t tickets;        // 'tick'
    std::uint8_t reuseAddress;   // 'radr'
    std::uint8_t noDelay;        // 'snod'
    std::uint8_t keepAlive;      // 'skep'
    std::int32_t keepAliveTime;
    std::uint8_t asyncRecv;   // 'arcv'
    std::uint8_t clientCert;  // 'ccrt'
    std::uint8_t extensions;  // 'extn'
    std::uint8_t verbosity;   // 'spam'
    std::uint8_t serverRole;
    std::uint8_t fetchCa;  // 'tcrt'
    std::int32_t refCount;
    // Last alert.
    std::uint8_t alertLevel;
    std::uint8_t alertDescription;
    std::uint8_t alertSent;
    NetSslAlpnEntryT alpnList[4];
    std::uint16_t alpnCount;
    std::uint16_t alpnLength;
};

// One session-cache entry: a TLS 1.2 session or a TLS 1.3 ticket; in use
// while the host name is not empty.
struct NetSslTicketT {
    std::uint32_t hashType;
    std::uint32_t issued;  // seconds
    std::uint32_t lifetime;
    std::uint32_t ageAdd;
    std::uint16_t ticketLength;
    std::uint16_t extensionsLength;
    std::uint8_t nonceLength;
    std::uint8_t nonce[256];
    std::uint8_t resumptionMaster[64];
    std::uint8_t ticket[1536];
};

struct NetSslSessionT {
    char host[256];
    std::uint32_t address;  // host byte order
    std::uint16_t port;
    std::uint8_t id[32];
    std::uint8_t isTicket;
    std::uint16_t version;
    std::uint16_t groupBit;
    std::uint32_t suiteBit;
    std::uint32_t lastUsed;  // millisecond ticks
    std::uint32_t expiry;
    std::uint8_t master[48];
    NetSslTicketT ticket;
};

constexpr std::int32_t kNetSslSessionCount = 32;

// A verified certificate list: its length (0 = free), SHA-1 of the list and
// the host, when it was added, which certificates of the list made the path
// (bit i: the i-th) and the validity of the anchor it ended at.
struct NetSslChainT {
    std::uint32_t added;
    std::uint32_t length;
    std::uint8_t sha1[20];
    std::uint32_t path;
    std::int64_t anchorFrom;
    std::int64_t anchorUntil;
};

constexpr std::int32_t kNetSslChainCount = 32;

struct NetSslGlobalT {
    std::int32_t groupId;
    void* groupData;
    TolmCritT crit;  // "NetSSL Global State": guards handshakes
    std::uint32_t maxVersion;
    std::uint32_t minVersion;
    std::uint32_t suiteMask;
    std::uint32_t groupMask;
    std::int32_t handshakes;
    NetSslSessionT sessions[kNetSslSessionCount];  // guarded by crit
    NetSslChainT chains[kNetSslChainCount];        // guarded by crit
};

namespace netssl {

// ---- Process state.
// Null before start-up.
NetSslGlobalT* global();
// The handshake counter, changed under the process lock.
void countHandshake(std::int32_t delta);
std::int32_t handshakeCount();

// ---- Connection (NetSsl.cpp).
// Sends a fatal alert (unless description is negative), enters the failure
// state of the phase (handshake or established), sets the closed flag and
// empties the receive state.
void fail(NetSSLRef* ref, std::int32_t description);
// Sends one alert record and writes it out at once; dropped while another
// record waits in the send buffer.
void sendAlert(NetSSLRef* ref, std::uint8_t level, std::uint8_t description);
// Records a pending public-key operation, enters state 35 and runs the step
// once.
void startPending(NetSSLRef* ref, NetSslStepT step, std::int32_t successState, std::uint8_t alert);
// An alert record the peer sent.
void alertReceived(NetSSLRef* ref, std::uint8_t level, std::uint8_t description);
// Allocates a zeroed secure state with fresh transcript hashes; null when out
// of memory.
NetSslSecureT* allocSecure(NetSSLRef* ref);
void freeSecure(NetSSLRef* ref);

// ---- Record layer (NetSslRecord.cpp).
// Builds one record in the send buffer. 0, or -1 when the parts exceed
// 16000 bytes (the buffer is untouched).
std::int32_t writeRecord(NetSSLRef* ref, std::uint8_t type, const void* part1, std::int32_t part1Length,
                         const void* part2, std::int32_t part2Length);
// Writes pending send-buffer bytes: the count written, or a negative socket
// error (the connection has then failed).
std::int32_t flush(NetSSLRef* ref);
// Reads and processes at most one record: bytes received, 0 when nothing
// came, negative once the connection failed.
std::int32_t readRecord(NetSSLRef* ref);
// Empties the receive state (keeping nothing).
void clearReceive(NetSslSecureT* secure);
// Sets up the cipher context of one direction by the suite's cipher and
// resets that direction's sequence number.
std::int32_t installWriteKey(NetSslSecureT* secure, const std::uint8_t* key, const std::uint8_t* iv,
                             const std::uint8_t* macKey);
std::int32_t installReadKey(NetSslSecureT* secure, const std::uint8_t* key, const std::uint8_t* iv,
                            const std::uint8_t* macKey);
// Feeds handshake bytes to all five transcript hashes.
void transcriptUpdate(NetSslSecureT* secure, const void* data, std::int32_t length);
// The transcript so far with the hash type, cut to outLength; the digest size.
std::int32_t transcriptSnapshot(const NetSslSecureT* secure, std::int32_t hashType, std::uint8_t* out,
                                std::int32_t outLength);

// ---- Handshake (NetSslHandshake.cpp): what the record layer and the pump
// hand on, through a table of the handshake's steps.
struct NetSslHandshakeOpsT {
    void (*send)(NetSSLRef* ref);
    std::int32_t (*message)(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length);
    void (*changeCipher)(NetSSLRef* ref);
    std::int32_t (*verifyAgain)(NetSSLRef* ref);
};
// Puts a table in place (null: the built-in one) and returns the previous.
const NetSslHandshakeOpsT* setHandshakeOps(const NetSslHandshakeOpsT* ops);
// Builds the next flight element of the current state into the send buffer.
void handshakeSend(NetSSLRef* ref);
// One complete handshake message (header included). 0 when handled and to
// be fed to the transcript, 1 when handled and already accounted for, below
// 0 when the connection has failed.
std::int32_t handshakeMessage(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length);
// A ChangeCipherSpec record (TLS 1.2).
void handshakeChangeCipher(NetSSLRef* ref);
// Checks the saved peer chain again after a CA fetch: 0 trusted.
std::int32_t verifyAgain(NetSSLRef* ref);

// Runs the handshake messages still waiting in front of the receive buffer
// (after a pending operation that stopped them has finished).
void handshakeLeftover(NetSSLRef* ref);

// ---- Hello messages (NetSslHello.cpp).
// Named groups: the bit of a group id, the group of a bit (0 when none).
std::uint32_t groupBit(std::int32_t group);
std::int32_t groupOfBit(std::uint32_t bit);
// 1 when the scheme is one of the thirteen this side knows.
std::int32_t schemeKnown(std::int32_t scheme);
// The hash type of a signature scheme (0 for Ed25519, -1 unknown) and
// whether it is RSA PKCS #1.
std::int32_t schemeHash(std::int32_t scheme);
std::int32_t schemeIsPkcs1(std::int32_t scheme);
// Client: builds the ClientHello (state 20). 0 sent, 1 while the key share
// is being made; below 0 the connection has failed.
std::int32_t clientHello(NetSSLRef* ref);
// Client: a ServerHello or HelloRetryRequest (message with header). The next
// state, or below 0 when the connection has failed.
std::int32_t clientServerHello(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length);
// Client: EncryptedExtensions; 0 or below 0 when failed.
std::int32_t clientEncryptedExtensions(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length);
// Both: walks an extensions block (after its length) of a message type; 0, or
// below 0 when the connection has failed.
std::int32_t readExtensions(NetSSLRef* ref, std::int32_t messageType, const std::uint8_t* data, std::int32_t length);
// Chooses this side's scheme from a peer's signature_algorithms list; 0 when none fits.
std::int32_t chooseOwnScheme(NetSSLRef* ref, const std::uint8_t* list, std::int32_t length);
// Server: a ClientHello (message with header); the next state or below 0.
std::int32_t serverClientHello(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length);
// Server: ServerHello, HelloRetryRequest, EncryptedExtensions into the send
// buffer; 0, or below 0 when failed.
std::int32_t serverHello(NetSSLRef* ref);
std::int32_t serverRetryRequest(NetSSLRef* ref);
std::int32_t serverEncryptedExtensions(NetSSLRef* ref);
// The thirteen schemes in order, 26 bytes.
std::int32_t writeSchemeList(std::uint8_t* out);
// Server flights (NetSslServer.cpp): CertificateRequest, ServerKeyExchange,
// ServerHelloDone, NewSessionTicket, HelloRequest; and the client's key exchange.
void serverCertificateRequest(NetSSLRef* ref);
void serverKeyExchangeSend(NetSSLRef* ref);
void serverHelloDone(NetSSLRef* ref);
void serverTicket(NetSSLRef* ref);
void serverHelloRequest(NetSSLRef* ref);
std::int32_t serverClientKeyExchange(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length);
// Writes one handshake message (type, body) as a record.
std::int32_t writeHandshake(NetSSLRef* ref, std::uint8_t type, const std::uint8_t* body, std::int32_t length);

// ---- Certificates (NetSslVerify.cpp).
// The Certificate message's body: the peer's chain checked, the state set
// (21, or 4 while a missing CA is fetched). 0, or below 0 when failed.
std::int32_t checkCertificateMessage(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length);
// Host-name check by RFC 6125: 1 when the certificate names the host.
std::int32_t hostMatches(const X509CertificateT* cert, const char* host);

// Certificates of a list judged at most, and the deepest path through them.
constexpr std::int32_t kChainListMax = 16;
constexpr std::int32_t kChainDepthMax = 10;

// What the chain check concluded: the state a connection goes to (21, or a
// failure state) and the alert it sends (-1 none). missingIssuer: no CA was
// found for the path's top, which a CA fetch may still supply.
struct ChainVerdictT {
    std::int32_t state;
    std::int32_t alert;
    std::int32_t missingIssuer;
    std::int32_t cached;
    std::int32_t top;  // index in the list of the certificate whose issuer was looked for last
};
// Judges a certificate list (TLS 1.3 form with each entry's extensions when
// tls13) at the time now (seconds; 0 or less skips the dates), for the host
// when given. Certificates are parsed into scratch (kChainListMax records).
// The failure information of ref, when given, is filled as a connection's is.
// The chain cache is read and, on success, written.
void judgeCertificateList(NetSSLRef* ref, const std::uint8_t* list, std::int32_t listLength, bool tls13,
                          const char* host, std::int64_t now, X509CertificateT* scratch, ChainVerdictT* verdict);
// The built-in public root, read once from the system bundle.
void loadBuiltInRoots();
// The saved certificate after a CA fetch, against the store: 0 trusted.
std::int32_t verifyAgainAfterFetch(NetSSLRef* ref);
// Empties the verified-chain cache.
void chainCacheClear();

// ---- Session cache (NetSslSession.cpp). Every call takes the process lock.
enum : std::int32_t { kSessionAny = -1, kSessionTls12 = 0, kSessionTicket = 1 };
// The first live entry of this connection's host, address and port (of the
// kind asked for); copied out. take: a ticket is emptied (used once); touch:
// its last-used time is set. 1 found, 0 not.
std::int32_t sessionFind(NetSSLRef* ref, std::int32_t kind, NetSslSessionT* out, std::int32_t take);
// Server: the live entry with this id. 1 found.
std::int32_t sessionFindById(const std::uint8_t id[32], NetSslSessionT* out);
// Stores under the connection's host, address and port.
void sessionStore(NetSSLRef* ref, const NetSslSessionT* entry);
// Empties this connection's entries (after a fatal alert).
void sessionRemove(NetSSLRef* ref);
// Live entries of the connection's host (tests).
std::int32_t sessionCount(NetSSLRef* ref, std::int32_t kind);
void sessionClearAll();

// ---- Test hook: the secrets as NSS key-log lines would name them.
using NetSslKeyLogT = void (*)(const char* label, const std::uint8_t* clientRandom, const std::uint8_t* secret,
                               std::int32_t length);
void setKeyLog(NetSslKeyLogT hook);
void keyLog(const NetSslSecureT* secure, const char* label, const std::uint8_t* secret, std::int32_t length);

// ---- Key schedule (NetSslKeys.cpp).
// TLS 1.2 P_hash over the hash type; label and seed are one seed.
std::int32_t prf(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength, const char* label,
                 const std::uint8_t* seed, std::int32_t seedLength, std::uint8_t* out, std::int32_t outLength);
// Premaster -> master secret (the premaster is wiped).
std::int32_t deriveMasterSecret(NetSslSecureT* secure, const std::uint8_t* premaster, std::int32_t premasterLength);
// Key block and its six views.
std::int32_t deriveKeyBlock(NetSslSecureT* secure);
// Installs a TLS 1.2 direction's keys from the key block: a client writes
// with the client keys, a server with the server keys.
std::int32_t installKeys12(NetSslSecureT* secure, std::int32_t writeDirection);
// 12 bytes of Finished verify data for the sender role (1 server).
std::int32_t finished12(const NetSslSecureT* secure, std::int32_t serverRole, std::uint8_t out[12]);

std::int32_t hkdfExtract(std::int32_t hashType, const std::uint8_t* salt, std::int32_t saltLength,
                         const std::uint8_t* input, std::int32_t inputLength, std::uint8_t* out);
std::int32_t hkdfExpand(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength,
                        const std::uint8_t* info, std::int32_t infoLength, std::uint8_t* out, std::int32_t outLength);
std::int32_t hkdfExpandLabel(std::int32_t hashType, const std::uint8_t* secret, std::int32_t secretLength,
                             const char* label, const std::uint8_t* context, std::int32_t contextLength,
                             std::uint8_t* out, std::int32_t outLength);
// From the shared secret (and the PSK when resuming): handshake traffic
// secrets, master secret, keys installed for both directions.
std::int32_t deriveHandshakeSecrets13(NetSslSecureT* secure);
// Application traffic secrets from the saved server-Finished hash; keys
// installed; then the resumption master secret.
std::int32_t deriveApplicationSecrets13(NetSslSecureT* secure);
// The pending step of the TLS 1.3 handshake secrets: the ECDHE shared secret
// in slices, then the schedule.
std::int32_t handshakeSecretsStep(NetSSLRef* ref);
// Finished verify data with the role's traffic secret (1 server); its length.
std::int32_t finished13(const NetSslSecureT* secure, std::int32_t serverRole, std::uint8_t* out);

// ECDHE: the context of a group, its key pair and the shared secret.
std::int32_t kexStart(NetSslSecureT* secure, std::int32_t group);
std::int32_t kexMakeKeyPair(NetSslSecureT* secure);  // 1 while unfinished
std::int32_t kexMakeShared(NetSslSecureT* secure);   // 1 while unfinished; needs peerPublic
void kexRelease(NetSslSecureT* secure);

// RSA key transport. Client: the premaster (offered version + 46 random
// bytes) encrypted under the peer certificate's key, in steps; server:
// decrypts and substitutes a random premaster on any fault.
std::int32_t rsaClientStart(NetSslSecureT* secure);
std::int32_t rsaClientStep(NetSslSecureT* secure, std::uint8_t* out, std::int32_t* outLength);
std::int32_t rsaServerPremaster(NetSslSecureT* secure, CryptRsaT* key, const std::uint8_t* encrypted,
                                std::int32_t length, std::uint8_t premaster[48]);

// A server's side of RSA key transport from the encrypted premaster: its
// key ('skey', 'spas') is parsed and used at once, the master secret
// derived. 0, or the alert to fail with (decode_error: the key does not
// parse; internal_error: it cannot be used).
std::int32_t rsaServerKeyExchange(NetSSLRef* ref, const std::uint8_t* encrypted, std::int32_t length);

// Signed content of a handshake signature into secure->sigData.
// ServerKeyExchange: client random, server random, the ECDHE parameters.
std::int32_t signedContentServerKex(NetSslSecureT* secure, const std::uint8_t* params, std::int32_t length);
// TLS 1.2 CertificateVerify: the transcript with the scheme's hash.
std::int32_t signedContentVerify12(NetSslSecureT* secure, std::int32_t hashType);
// TLS 1.3 CertificateVerify: 64 spaces, the context text of the signer's
// role, a zero byte and the transcript with the suite's hash.
std::int32_t signedContentVerify13(NetSslSecureT* secure, std::int32_t signerIsServer);
// Checking the peer's signature (scheme number of TLS) over the signed
// content against its certificate's key: the start (0, or -1 for a scheme,
// key or signature that cannot be checked) and the pending step (above 0
// while unfinished, 0 valid, below 0 invalid).
std::int32_t signatureCheckStart(NetSSLRef* ref, std::int32_t scheme, const std::uint8_t* signature,
                                 std::int32_t length);
std::int32_t signatureCheckStep(NetSSLRef* ref);
// Signing the content with this side's key ('skey', 'spas') by the scheme:
// the start (0, or -1 for a key that does not parse or does not fit the
// scheme) and the pending step; the signature lands in secure->signature.
std::int32_t signatureSignStart(NetSSLRef* ref, std::int32_t scheme);
std::int32_t signatureSignStep(NetSSLRef* ref);
// The signed content hashed with the scheme's hash (what RSA and ECDSA sign);
// the digest length.
std::int32_t signedContentDigest(const NetSslSecureT* secure, std::int32_t hashType, std::uint8_t* out);

}  // namespace netssl
