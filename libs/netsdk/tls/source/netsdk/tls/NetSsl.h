#pragma once
// NetSSL: the SDK's TLS 1.2 / TLS 1.3 connections over its TCP sockets, also
// usable as plain TCP. One process-wide state (started by NetConn after the
// socket module, stopped before it) and any number of connection records
// that their owner drives with NetSSLUpdate and queries and configures with
// four-character selectors.
#include <netsdk/cert/X509.h>

#include <cstdint>

struct sockaddr;
struct NetSSLRef;

// Certificate-failure information, copied out by the 'cert' and 'scrt'
// status selectors. identity is the name at issue (the issuer that was not
// found, or the subject that does not match the host).
struct NetSSLCertInfo {
    X509NameT identity;
    X509NameT issuer;
    X509NameT subject;
    std::int64_t validFrom;
    std::int64_t validUntil;
    std::uint32_t signatureLength;
};
static_assert(sizeof(NetSSLCertInfo) == 912);
// The extended form a buffer of exactly this size receives.
constexpr std::int32_t kNetSSLCertInfoExtended = 1464;

// ---- Connection states.
enum : std::int32_t {
    kNetSSLIdle = 0,
    kNetSSLLookup = 1,
    kNetSSLConnect = 2,
    kNetSSLWaitTcp = 3,
    kNetSSLWaitCa = 4,
    kNetSSLSendHello = 20,
    kNetSSLWaitPeer = 21,
    kNetSSLSendRetry = 22,
    kNetSSLSendExtensions = 23,
    kNetSSLSendCertificate = 24,
    kNetSSLSendCertRequest = 25,
    kNetSSLSendKeyExchange = 26,
    kNetSSLSendHelloDone = 27,
    kNetSSLSendCertVerify = 28,
    kNetSSLSendChangeCipher = 29,
    kNetSSLSendFinished = 30,
    kNetSSLWaitChangeCipher = 31,
    kNetSSLWaitFinished = 32,
    kNetSSLSendHelloRequest = 33,
    kNetSSLSendTicket = 34,
    kNetSSLPending = 35,
    kNetSSLSecure = 36,
    kNetSSLPlain = 37,
    kNetSSLFailUnknown = 0x1000,
    kNetSSLFailDns = 0x1001,
    kNetSSLFailTcp = 0x1002,
    kNetSSLFailSsl2 = 0x1003,
    kNetSSLFailNotTls = 0x1004,
    kNetSSLFailMinVersion = 0x1005,
    kNetSSLFailMaxVersion = 0x1006,
    kNetSSLFailCipher = 0x1007,
    kNetSSLFailCurve = 0x1008,
    kNetSSLFailNoCert = 0x1009,
    kNetSSLFailBadCert = 0x100a,
    kNetSSLFailHost = 0x100b,
    kNetSSLFailUntrusted = 0x100c,
    kNetSSLFailExpired = 0x100d,
    kNetSSLFailHandshake = 0x100e,
    kNetSSLFailSecure = 0x100f,
    kNetSSLFailCaFetch = 0x1010,
    // The chain's path breaks a rule of its certificates; each with its own
    // 'fail' text and code. A leaf's keyUsage, when present, must allow a
    // signature or a key exchange (digitalSignature, keyEncipherment or
    // keyAgreement); an extKeyUsage, on the leaf or a CA, must hold
    // serverAuth or anyExtendedKeyUsage, which stands for every purpose
    // (RFC 5280 4.2.1.12; openssl's sslserver purpose refuses it alone).
    // A client's chain, checked by a server, needs clientAuth in place of
    // serverAuth, and digitalSignature or keyAgreement.
    kNetSSLFailCaUsage = 0x1011,         // a CA's keyUsage lacks keyCertSign
    kNetSSLFailPurpose = 0x1012,         // keyUsage or extKeyUsage forbids a server's use
    kNetSSLFailNameConstraint = 0x1013,  // a name lies outside a CA's nameConstraints
    kNetSSLFailPathLength = 0x1014,      // more CAs below a CA than its pathLenConstraint allows
};

// ---- Process-wide state.
// 0, or -1 when already started or when the state or the random generator
// cannot be made.
std::int32_t NetSSLStartup();
// Frees the state and stops the random generator; nothing without a state.
void NetSSLShutdown();
// 1 while the process-wide state exists.
std::int32_t NetSSLStarted();

// ---- Connection records.
// Null when out of memory. Takes the process defaults (versions, suite and
// group masks), or the built-in ones before start-up.
NetSSLRef* NetSSLCreate();
// Drops one reference; the last resets the connection and frees the record.
void NetSSLDestroy(NetSSLRef* ref);
// Back to idle without TLS.
void NetSSLReset(NetSSLRef* ref);
// 0; -7 when no socket can be opened; else the socket layer's bind result.
std::int32_t NetSSLBind(NetSSLRef* ref, const sockaddr* address, std::int32_t addressLength);
std::int32_t NetSSLListen(NetSSLRef* ref, std::int32_t backlog);
// A new server-role record for a waiting connection, or null (none waits,
// or no memory). address receives the 16-byte peer address.
NetSSLRef* NetSSLAccept(NetSSLRef* ref, std::int32_t secure, sockaddr* address, std::int32_t* addressLength);
// hostText: "name[:port]" or a dotted address (null: empty); address (host
// order) and port serve when the text gives none. 0, -8 no memory for the
// secure state, -9 no socket, -11 secure while the CA-certificate client has
// no service name.
std::int32_t NetSSLConnect(NetSSLRef* ref, std::int32_t secure, const char* hostText, std::uint32_t address,
                           std::int32_t port);
std::int32_t NetSSLDisconnect(NetSSLRef* ref);
// The pump: call it periodically.
void NetSSLUpdate(NetSSLRef* ref);
// Bytes taken (at most 16000 per record on a secure connection), 0 while a
// record is still going out, -1 when not connected. A negative length sends
// the zero-terminated text.
std::int32_t NetSSLSend(NetSSLRef* ref, const void* data, std::int32_t length);
// Bytes copied (from one record at most), 0 when nothing is there, -1 when
// the connection failed or closed. A short read is followed by a zero byte.
std::int32_t NetSSLRecv(NetSSLRef* ref, void* buffer, std::int32_t size);
std::int32_t NetSSLStatus(NetSSLRef* ref, std::int32_t selector, void* buffer, std::int32_t size);
std::int32_t NetSSLControl(NetSSLRef* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                           void* pointer);

// ---- The CA store, process-wide. Readers (chain checks) and writers (the
// add and clear calls) may run on different threads at once.
// Adds the CA certificates of a PEM text (every block) or of one DER
// certificate. Each must be a CA and chain to a CA already in the store.
// The count added (duplicates count 0), or for the first certificate: -1
// unusable or not trusted, -103 blocklisted key or refused by the maker
// rules, -111 a PEM body above 4096 bytes, -112 / -113 no memory.
std::int32_t NetSSLAddCACerts(const void* data, std::int32_t length);
// The same without the chain check now: each CA is checked (as a self-signed
// root or against the store) when a chain first needs it.
std::int32_t NetSSLAddCACertsUnverified(const void* data, std::int32_t length);
// Checks every CA still unchecked; the number that failed, -1 without memory.
std::int32_t NetSSLCheckAddedCACerts();
// Removes every CA added at run time; the built-in ones stay.
void NetSSLClearAddedCACerts();
// CryptSigVerify of an RSA PKCS #1 v1.5 signature over a finished digest.
std::int32_t NetSSLVerifyRsaDigest(const std::uint8_t* signature, std::int32_t signatureLength,
                                   const std::uint8_t* digest, std::int32_t digestLength, std::int32_t hashType,
                                   const std::uint8_t* modulus, std::int32_t modulusLength,
                                   const std::uint8_t* exponent, std::int32_t exponentLength);

// Deployment data of the maker's own trust: its two CAs (PEM or DER
// certificates; they may sign only hosts matching the domain patterns and
// they alone may sign the CA-service hosts), its two domain patterns ('*'
// matches any run of characters) and the three CA-service host names.
// Empty by default; null entries stay empty.
struct NetSSLMakerTrustT {
    const void* caCertificates[2];
    std::int32_t caLengths[2];
    const char* domainPatterns[2];
    const char* serviceHosts[3];
};
// Replaces the maker's trust (null: none). 0, or -1 when a CA given does not
// parse or is not a CA (nothing is changed then).
std::int32_t NetSSLSetMakerTrust(const NetSSLMakerTrustT* trust);

// The text of an alert description, or null for one not known here.
const char* NetSSLAlertText(std::int32_t description);
