// The handshake state machine of both versions: the send step of each state,
// the receive step of each handshake message after the message-order check,
// ChangeCipherSpec and Finished. The entry points go through a table that
// tests may replace.
#include <netsdk/cert/Asn.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/tls/NetSslInternal.h>

#include <atomic>
#include <cstring>

using netssl::NetSslHandshakeOpsT;

namespace {

// Protocol numbers grow with the version (0x0303 is TLS 1.2, 0x0304 is TLS 1.3), so one comparison
// splits the two state machines. On a client the field holds the offered version until
// clientServerHello replaces it with the negotiated one.
bool v13(const NetSslSecureT* secure) { return secure->version >= 0x0304; }

// One permitted step in the peer's message order: after a message of type last, one of type next
// may come. The numbers are the TLS handshake message types; in the server tables a last of 0
// means that nothing has been received yet.
struct PairT {
    std::uint8_t last;
    std::uint8_t next;
};
// A full handshake reads 2, 11, 12, 14, 20, with an optional 13 before the 14; with RSA key
// exchange the 12 is left out. {2, 20} is the resumed handshake, where Finished follows the
// ServerHello with just a ChangeCipherSpec between them, which is not a handshake message.
constexpr PairT kClient12[] = {{1, 2},   {2, 11},  {2, 20},  {11, 12}, {11, 13},
                               {11, 14}, {12, 13}, {12, 14}, {13, 14}, {14, 20}};
// A full handshake reads 2, 8, an optional 13, then 11, 15 and 20; {8, 20} is a resumed one, which
// has no certificate. {20, 4} and {4, 4} let one or more session tickets follow the server's
// Finished.
constexpr PairT kClient13[] = {{1, 2},   {2, 8},   {2, 20},  {8, 13}, {8, 11}, {8, 20},
                               {13, 11}, {11, 15}, {15, 20}, {20, 4}, {4, 4}};
// {1, 20} serves a resumed session and {1, 16} a client that sends no Certificate. After 16 comes
// 15 if the client has to prove its key, otherwise 20.
constexpr PairT kServer12[] = {{0, 1}, {1, 11}, {1, 16}, {1, 20}, {11, 16}, {16, 15}, {16, 20}, {15, 20}};
// {1, 1} lets a second ClientHello answer a HelloRetryRequest. {11, 20} fits an empty certificate
// list: handleMessage then moves to kNetSSLWaitFinished, since without a certificate there is no
// CertificateVerify to wait for.
constexpr PairT kServer13[] = {{0, 1}, {1, 1}, {1, 11}, {1, 20}, {11, 15}, {11, 20}, {15, 20}};

template <std::size_t N>
bool listed(const PairT (&table)[N], std::uint8_t last, std::uint8_t next) {
    for (const PairT& pair : table)
        if (pair.last == last && pair.next == next) return true;
    return false;
}

// Looks up the step from the last accepted type in the table for this role and version. A
// ServerHello is checked while secure->version still holds the offer, and the first ClientHello
// before a version is chosen; that works because {1, 2} is in both client tables and {0, 1} in
// both server tables.
bool orderAllowed(const NetSSLRef* ref, std::uint8_t type) {
    const NetSslSecureT* secure = ref->secure;
    const std::uint8_t last = secure->lastType;
    if (secure->isServer != 0) return v13(secure) ? listed(kServer13, last, type) : listed(kServer12, last, type);
    return v13(secure) ? listed(kClient13, last, type) : listed(kClient12, last, type);
}

// The second half of the message check: the current state has to expect the type as well. A
// Finished is taken in kNetSSLWaitFinished alone, which in TLS 1.2 is entered from changeCipher,
// so it cannot be read before the new read keys are installed.
bool stateTakes(std::int32_t state, std::uint8_t type) {
    switch (state) {
    case kNetSSLWaitPeer:
        return type == 1 || type == 2 || type == 8 || type == 11 || type == 12 || type == 13 || type == 14 ||
               type == 15 || type == 16;
    case kNetSSLWaitFinished: return type == 20;
    case kNetSSLSecure: return type == 4 || type == 0;
    default: return false;
    }
}

// The state is written after fail has run, so a named failure state is the one that stands. The
// constant -1 lets a receive step fail and return in one statement.
std::int32_t refuse(NetSSLRef* ref, std::int32_t alert, std::int32_t state = 0) {
    netssl::fail(ref, alert);
    if (state != 0) ref->state = state;
    return -1;
}

// Reads big-endian network order: the bytes 00 00 0e 10 give 3600. The casts come before the
// shifts so that a first byte of 0x80 or more does not shift into the sign bit of an int.
std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Differences are gathered over the full length instead of stopping at the first one, so the time
// taken does not tell how many leading bytes matched. A length of 0 compares equal; finished
// therefore rejects an expected length of 0 or less before it calls this.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::int32_t length) {
    std::uint8_t diff = 0;
    for (std::int32_t i = 0; i < length; ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

// Null means that no secrets are logged. It is atomic because setKeyLog may be called while
// connections on other threads are in their handshake.
std::atomic<netssl::NetSslKeyLogT> gKeyLog{nullptr};

// ---- Sessions.

void storeSession12(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // Entries are keyed by a 32-byte id, so a session whose server gave a shorter or empty id is
    // not kept.
    if (ref->resumption == 0 || secure->sessionIdLength != 32) return;
    // A session is kept only from a connection whose peer was verified.
    if (secure->isServer == 0 && secure->peerVerified == 0) return;
    // Zeroing the entry leaves isTicket at 0, which is how serverClientHello and acceptTicket tell
    // a TLS 1.2 session from a TLS 1.3 ticket.
    NetSslSessionT entry{};
    std::memcpy(entry.id, secure->sessionId, 32);
    entry.version = secure->version;
    entry.groupBit = static_cast<std::uint16_t>(netssl::groupBit(secure->group));
    entry.suiteBit = secure->suite->bit;
    std::memcpy(entry.master, secure->masterSecret, 48);
    netssl::sessionStore(ref, &entry);
    // The entry on the stack holds the master secret, so it is wiped before the function returns.
    TolmMemClear(&entry, sizeof entry);
}

// Checks the whole message before anything is allocated, then stores the ticket with what
// computeBinder later needs to rebuild the PSK. Malformed input fails the connection; a
// well-formed ticket that cannot be used, or a failed allocation, returns 0, because resumption is
// optional.
std::int32_t receiveTicket(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    // Nine bytes are the lifetime (4), the age offset (4) and the nonce length (1), which are read
    // below without further checks.
    if (length < 9) return refuse(ref, kAlertDecodeError);
    const std::uint32_t lifetime = load32(body);
    const std::uint32_t ageAdd = load32(body + 4);
    std::int32_t at = 8;
    const std::int32_t nonceLength = body[at++];
    // The extra 2 covers the ticket length that follows the nonce. With a nonce of 8 bytes, at
    // goes from 9 to 17 and the length is read from bytes 17 and 18.
    if (at + nonceLength + 2 > length) return refuse(ref, kAlertDecodeError);
    const std::uint8_t* nonce = body + at;
    at += nonceLength;
    const std::int32_t ticketLength = body[at] << 8 | body[at + 1];
    at += 2;
    if (ticketLength == 0 || at + ticketLength + 2 > length) return refuse(ref, kAlertDecodeError);
    const std::uint8_t* ticket = body + at;
    at += ticketLength;
    const std::int32_t extensionsLength = body[at] << 8 | body[at + 1];
    // The extensions must end exactly at the end of the message. A nonce of 8, a ticket of 32 and
    // no extensions give 9 + 8 + 2 + 32 + 2 = 53 bytes: at is 51 here, and 51 + 2 + 0 has to equal
    // length.
    if (at + 2 + extensionsLength != length) return refuse(ref, kAlertDecodeError);
    // A lifetime of 0 means that the ticket is not to be used. Without peerVerified a later
    // resumed connection would count as verified, as clientServerHello sets that flag on
    // resumption, though no certificate was ever accepted.
    if (ticketLength > 1536 || lifetime == 0 || ref->resumption == 0 || secure->peerVerified == 0) return 0;
    auto* entry = static_cast<NetSslSessionT*>(
            vel::foundation::sdkMemAlloc(sizeof(NetSslSessionT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (entry == nullptr) return 0;
    std::memset(entry, 0, sizeof *entry);
    entry->isTicket = 1;
    entry->version = secure->version;
    entry->groupBit = static_cast<std::uint16_t>(netssl::groupBit(secure->group));
    entry->suiteBit = secure->suite->bit;
    NetSslTicketT& record = entry->ticket;
    record.hashType = secure->suite->hash;
    // Kept in seconds; clientHello subtracts it from the current time to work out the ticket age
    // it sends.
    record.issued = static_cast<std::uint32_t>(TolmTimeSeconds());
    // 604800 seconds are seven days, the longest lifetime TLS 1.3 allows, so a larger value from
    // the server is cut to it.
    record.lifetime = lifetime > 604800 ? 604800 : lifetime;
    record.ageAdd = ageAdd;
    record.ticketLength = static_cast<std::uint16_t>(ticketLength);
    record.extensionsLength = static_cast<std::uint16_t>(extensionsLength);
    record.nonceLength = static_cast<std::uint8_t>(nonceLength);
    std::memcpy(record.nonce, nonce, static_cast<std::size_t>(nonceLength));
    std::memcpy(record.resumptionMaster, secure->resumptionMaster, sizeof record.resumptionMaster);
    std::memcpy(record.ticket, ticket, static_cast<std::size_t>(ticketLength));
    netssl::sessionStore(ref, entry);
    // The heap block holds the resumption secret and is cleared before it goes back to the
    // allocator.
    TolmMemClear(entry, sizeof *entry);
    vel::foundation::sdkMemFree(entry, kNetSslMemTag, ref->groupId, ref->groupData);
    return 0;
}

// ---- Pending steps.

std::int32_t clientSecretsStep(NetSSLRef* ref) {
    const std::int32_t result = netssl::handshakeSecretsStep(ref);
    if (result == 0) {
        const NetSslSecureT* secure = ref->secure;
        const std::int32_t size = CryptHashGetSize(secure->suite->hash);
        netssl::keyLog(secure, "CLIENT_HANDSHAKE_TRAFFIC_SECRET", secure->clientTraffic, size);
        netssl::keyLog(secure, "SERVER_HANDSHAKE_TRAFFIC_SECRET", secure->serverTraffic, size);
    }
    return result;
}

// ---- Send steps.

void sendCertificate(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    const bool haveCert = ref->serverCertDer != nullptr && ref->serverCertLength > 0;
    if (secure->isServer != 0 && !haveCert) {
        refuse(ref, kAlertHandshakeFailure, kNetSSLFailBadCert);
        return;
    }
    const std::int32_t certLength = haveCert ? ref->serverCertLength : 0;
    // One entry is a 3-byte length, the certificate and, in TLS 1.3, a 2-byte extension length. A
    // 1000-byte certificate gives 1005 there and 1003 in TLS 1.2.
    const std::int32_t entryLength = haveCert ? 3 + certLength + (v13(secure) ? 2 : 0) : 0;
    // The 8 spare bytes cover the list length (3) and the TLS 1.3 context length (1) in front of
    // the entry. The sum is held against the payload limit of a single record.
    if (entryLength + 8 > kRecordPayloadMax) {
        refuse(ref, kAlertInternalError);
        return;
    }
    std::uint8_t* body = static_cast<std::uint8_t*>(
            vel::foundation::sdkMemAlloc(entryLength + 8, kNetSslMemTag, ref->groupId, ref->groupData));
    if (body == nullptr) {
        refuse(ref, kAlertInternalError);
        return;
    }
    std::int32_t at = 0;
    // TLS 1.3 starts the body with the request context, sent here with length 0.
    if (v13(secure)) body[at++] = 0;
    body[at++] = static_cast<std::uint8_t>(entryLength >> 16);
    body[at++] = static_cast<std::uint8_t>(entryLength >> 8);
    body[at++] = static_cast<std::uint8_t>(entryLength);
    if (haveCert) {
        body[at++] = static_cast<std::uint8_t>(certLength >> 16);
        body[at++] = static_cast<std::uint8_t>(certLength >> 8);
        body[at++] = static_cast<std::uint8_t>(certLength);
        std::memcpy(body + at, ref->serverCertDer, static_cast<std::size_t>(certLength));
        at += certLength;
        if (v13(secure)) {
            // A zero length: this certificate entry has no extensions of its own.
            body[at++] = 0;
            body[at++] = 0;
        }
    }
    const std::int32_t written = netssl::writeHandshake(ref, 11, body, at);
    vel::foundation::sdkMemFree(body, kNetSslMemTag, ref->groupId, ref->groupData);
    if (written != 0) {
        refuse(ref, kAlertInternalError);
        return;
    }
    // Kept for sendClientKeyExchange, which goes on to a CertificateVerify if a certificate was
    // really sent and skips it after an empty list.
    secure->ownCertSent = haveCert ? 1 : 0;
    if (v13(secure)) {
        ref->state = haveCert ? kNetSSLSendCertVerify : kNetSSLSendFinished;
    } else if (secure->isServer != 0) {
        // With RSA key exchange the certificate's key does the work, so no ServerKeyExchange is
        // sent and the server goes straight to the certificate request or the ServerHelloDone.
        if (secure->suite->kex == kKexRsa)
            ref->state = ref->clientCert >= 1 ? kNetSSLSendCertRequest : kNetSSLSendHelloDone;
        else ref->state = kNetSSLSendKeyExchange;
    } else {
        ref->state = kNetSSLSendKeyExchange;
    }
}

// May be entered several times for one message: while the key pair or the RSA encryption is
// unfinished it returns with the state unchanged, and the next send step comes back here.
// kexActive, keyShareMade and rsaActive keep finished work from being started again.
void sendClientKeyExchange(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // Two length bytes and up to 512 bytes of RSA ciphertext, which is the size for a 4096-bit
    // key.
    std::uint8_t body[2 + 512];
    std::int32_t length = 0;
    if (secure->suite->kex == kKexEcdhe) {
        if (secure->kexActive == 0 && netssl::kexStart(secure, secure->group) != 0) {
            refuse(ref, kAlertInternalError);
            return;
        }
        if (secure->keyShareMade == 0) {
            const std::int32_t made = netssl::kexMakeKeyPair(secure);
            if (made > 0) return;
            if (made < 0) {
                refuse(ref, kAlertInternalError);
                return;
            }
        }
        // ECDHE puts a one-byte length in front of the point. An uncompressed P-256 point has 65
        // bytes, so the body is 66 bytes long.
        body[0] = static_cast<std::uint8_t>(secure->ownPublicLength);
        std::memcpy(body + 1, secure->ownPublic, static_cast<std::size_t>(secure->ownPublicLength));
        length = 1 + secure->ownPublicLength;
    } else {
        if (secure->rsaActive == 0 && netssl::rsaClientStart(secure) != 0) {
            refuse(ref, kAlertInternalError);
            return;
        }
        std::int32_t encrypted = 0;
        // The ciphertext is written at offset 2 to leave room for its length, which is known when
        // the step has finished.
        const std::int32_t step = netssl::rsaClientStep(secure, body + 2, &encrypted);
        if (step > 0) return;
        if (step < 0) {
            refuse(ref, kAlertInternalError);
            return;
        }
        body[0] = static_cast<std::uint8_t>(encrypted >> 8);
        body[1] = static_cast<std::uint8_t>(encrypted);
        length = 2 + encrypted;
    }
    if (netssl::writeHandshake(ref, 16, body, length) != 0) {
        refuse(ref, kAlertInternalError);
        return;
    }
    ref->state = secure->ownCertSent != 0 ? kNetSSLSendCertVerify : kNetSSLSendChangeCipher;
}

// Runs twice for one message. The first pass builds the content to sign and starts the signature
// as pending work that returns to kNetSSLSendCertVerify; the second finds sigReady set and sends
// the result.
void sendCertificateVerify(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (secure->sigReady == 0) {
        const std::int32_t scheme = secure->ownSigAlg;
        // The TLS 1.3 content depends on which side signs, hence the role argument. TLS 1.2 needs
        // the hash of the chosen scheme instead.
        const std::int32_t content = v13(secure) ? netssl::signedContentVerify13(secure, secure->isServer)
                                                 : netssl::signedContentVerify12(secure, netssl::schemeHash(scheme));
        if (content < 0 || netssl::signatureSignStart(ref, scheme) != 0) {
            refuse(ref, kAlertInternalError);
            return;
        }
        secure->sigReady = 1;
        netssl::startPending(ref, netssl::signatureSignStep, kNetSSLSendCertVerify, kAlertInternalError);
        return;
    }
    std::uint8_t body[4 + 512];
    body[0] = static_cast<std::uint8_t>(secure->ownSigAlg >> 8);
    body[1] = static_cast<std::uint8_t>(secure->ownSigAlg);
    body[2] = static_cast<std::uint8_t>(secure->signatureLength >> 8);
    body[3] = static_cast<std::uint8_t>(secure->signatureLength);
    std::memcpy(body + 4, secure->signature, static_cast<std::size_t>(secure->signatureLength));
    // Cleared before sending, so the flag does not claim a finished signature for a later
    // CertificateVerify.
    secure->sigReady = 0;
    if (netssl::writeHandshake(ref, 15, body, 4 + secure->signatureLength) != 0) {
        refuse(ref, kAlertInternalError);
        return;
    }
    ref->state = v13(secure) ? kNetSSLSendFinished : kNetSSLSendChangeCipher;
}

// The TLS 1.2 master secret of a full handshake: 0 done, 1 while the shared
// secret is still being computed, -1 failed.
std::int32_t completeMasterSecret(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // A resumed session already has its master secret, and a key block shows that this work was
    // done before. In the resumed case no key block is made here; the callers derive it when
    // keyBlockMade is still 0.
    if (secure->resumed != 0 || secure->keyBlockMade != 0) return 0;
    if (secure->suite->kex == kKexEcdhe) {
        const std::int32_t result = netssl::kexMakeShared(secure);
        if (result > 0) return 1;
        if (result < 0) return -1;
        netssl::deriveMasterSecret(secure, secure->shared, secure->sharedLength);
        // Once the master secret exists, the shared secret is marked as used up and the key
        // exchange state is released.
        secure->sharedLength = 0;
        netssl::kexRelease(secure);
    } else if (secure->isServer == 0) {
        netssl::deriveMasterSecret(secure, secure->premaster, 48);
    }
    netssl::keyLog(secure, "CLIENT_RANDOM", secure->masterSecret, 48);
    return netssl::deriveKeyBlock(secure) == 0 ? 0 : -1;
}

// The order matters: the master secret and key block come first, the ChangeCipherSpec record goes
// out under the old protection, and then the write keys are switched. A shared secret that is
// still being computed leaves the state as it is for another call.
void sendChangeCipher(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    const std::int32_t master = completeMasterSecret(ref);
    if (master > 0) return;
    if (master < 0 || (secure->keyBlockMade == 0 && netssl::deriveKeyBlock(secure) != 0)) {
        refuse(ref, kAlertInternalError);
        return;
    }
    const std::uint8_t one = 1;
    // Content type 20 with the single byte 1 is the ChangeCipherSpec record. It does not pass
    // through writeHandshake, as it is not a handshake message.
    if (netssl::writeRecord(ref, 20, &one, 1, nullptr, 0) != 0) {
        refuse(ref, kAlertInternalError);
        return;
    }
    // The new key protects what follows the ChangeCipherSpec, from sequence 0.
    netssl::installKeys12(secure, 1);
    secure->writeProtect = 1;
    ref->state = kNetSSLSendFinished;
}

void sendFinished(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    std::uint8_t verify[64];
    // The verify data is 12 bytes in TLS 1.2 and one hash length in TLS 1.3, for example 32 with
    // SHA-256. A failed computation becomes a length of 0 or less and is refused below.
    const std::int32_t length = v13(secure) ? netssl::finished13(secure, secure->isServer, verify)
                                            : (netssl::finished12(secure, secure->isServer, verify) == 0 ? 12 : -1);
    if (length <= 0 || netssl::writeHandshake(ref, 20, verify, length) != 0) {
        refuse(ref, kAlertInternalError);
        return;
    }
    secure->ownFinished = 1;
    const bool server = secure->isServer != 0;
    if (!v13(secure)) {
        // In a full TLS 1.2 handshake the client sends its Finished first, so the server is done
        // after its own. Resumption turns the order round: the server goes first and then waits
        // for the client's ChangeCipherSpec.
        if (server) ref->state = secure->resumed != 0 ? kNetSSLWaitChangeCipher : kNetSSLSecure;
        else ref->state = secure->resumed != 0 ? kNetSSLSecure : kNetSSLWaitChangeCipher;
        return;
    }
    if (!server) {
        // The client has checked the server's Finished by now, so its own ends the handshake. The
        // application secrets come after the write above because Finished itself belongs under the
        // handshake keys.
        netssl::deriveApplicationSecrets13(secure);
        const std::int32_t size = CryptHashGetSize(secure->suite->hash);
        netssl::keyLog(secure, "CLIENT_TRAFFIC_SECRET_0", secure->clientTraffic, size);
        netssl::keyLog(secure, "SERVER_TRAFFIC_SECRET_0", secure->serverTraffic, size);
        ref->state = kNetSSLSecure;
        return;
    }
    // Records the transcript hash up to and including the server's Finished. It has to be taken
    // now, before a client Certificate or Finished is added, as the application secrets of TLS 1.3
    // cover the transcript up to this point.
    netssl::transcriptSnapshot(secure, secure->suite->hash, secure->serverFinishedHash,
                               sizeof secure->serverFinishedHash);
    ref->state = ref->clientCert > 0 && secure->resumed == 0 ? kNetSSLWaitPeer : kNetSSLWaitFinished;
}

// Does one step for the current state. A step that has sent its message sets the next state; one
// that must wait leaves it alone, so calling again repeats the same step. Waiting and pending
// states have nothing to send.
void handshakeSendStep(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    const bool server = secure->isServer != 0;
    switch (ref->state) {
    case kNetSSLWaitPeer:
    case kNetSSLWaitChangeCipher:
    case kNetSSLWaitFinished:
    case kNetSSLPending: return;
    case kNetSSLSendHello:
        if (server) {
            if (netssl::serverHello(ref) < 0) return;
        } else if (netssl::clientHello(ref) == 0) {
            ref->state = kNetSSLWaitPeer;
        }
        return;
    case kNetSSLSendCertificate: sendCertificate(ref); return;
    case kNetSSLSendKeyExchange:
        if (server) netssl::serverKeyExchangeSend(ref);
        else sendClientKeyExchange(ref);
        return;
    case kNetSSLSendCertRequest:
        // A client has no business in this state, so reaching it is treated as an internal error.
        // The other server states below do the same.
        if (server) netssl::serverCertificateRequest(ref);
        else netssl::fail(ref, kAlertInternalError);
        return;
    case kNetSSLSendHelloDone:
        if (server) netssl::serverHelloDone(ref);
        else netssl::fail(ref, kAlertInternalError);
        return;
    case kNetSSLSendTicket:
        if (server) netssl::serverTicket(ref);
        else netssl::fail(ref, kAlertInternalError);
        return;
    case kNetSSLSendHelloRequest:
        if (server) netssl::serverHelloRequest(ref);
        else netssl::fail(ref, kAlertInternalError);
        return;
    case kNetSSLSendCertVerify: sendCertificateVerify(ref); return;
    case kNetSSLSendChangeCipher: sendChangeCipher(ref); return;
    case kNetSSLSendFinished: sendFinished(ref); return;
    case kNetSSLSendRetry:
        if (server && netssl::serverRetryRequest(ref) == 0) ref->state = kNetSSLWaitPeer;
        return;
    case kNetSSLSendExtensions:
        if (server) netssl::serverEncryptedExtensions(ref);
        else netssl::fail(ref, kAlertInternalError);
        return;
    default: netssl::fail(ref, kAlertInternalError); return;
    }
}

// ---- Receive steps.

std::int32_t serverKeyExchange(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    if (secure->suite->kex != kKexEcdhe) return refuse(ref, kAlertUnexpectedMessage);
    // Curve type 3 is a named curve, the form in which a 2-byte group number follows.
    if (length < 4 || body[0] != 3) return refuse(ref, kAlertIllegalParameter);
    const std::int32_t group = body[1] << 8 | body[2];
    if (group != 23 && group != 24 && group != 29 && group != 30) return refuse(ref, kAlertIllegalParameter);
    if ((netssl::groupBit(group) & ref->groupMask) == 0) return refuse(ref, kAlertIllegalParameter);
    const std::int32_t keyLength = body[3];
    if (keyLength == 0 || 4 + keyLength + 4 > length) return refuse(ref, kAlertDecodeError);
    // The offset where the signed parameters end. An X25519 key of 32 bytes gives 36: bytes 0 to
    // 35 are signed, the scheme is at 36, the signature length at 38 and the signature starts at
    // 40.
    const std::int32_t params = 4 + keyLength;
    const std::int32_t scheme = body[params] << 8 | body[params + 1];
    const std::int32_t sigLength = body[params + 2] << 8 | body[params + 3];
    if (netssl::schemeKnown(scheme) == 0) return refuse(ref, kAlertIllegalParameter);
    if (params + 4 + sigLength != length) return refuse(ref, kAlertDecodeError);
    // The suite names the kind of key that signs.
    const std::int32_t keyType = secure->peerCert.keyType;
    const bool rsaKey = keyType == ASN_OBJ_RSA_PKCS_KEY || keyType == ASN_OBJ_RSASSA_PSS;
    if ((secure->suite->auth == kAuthRsa) != rsaKey) return refuse(ref, kAlertIllegalParameter);
    std::memcpy(secure->peerPublic, body + 4, static_cast<std::size_t>(keyLength));
    secure->peerPublicLength = keyLength;
    secure->group = group;
    // The server's group decides, so earlier key exchange state is dropped. Clearing keyShareMade
    // makes sendClientKeyExchange create a key pair for the new group.
    netssl::kexRelease(secure);
    secure->keyShareMade = 0;
    if (netssl::signedContentServerKex(secure, body, params) < 0 ||
        netssl::signatureCheckStart(ref, scheme, body + params + 4, sigLength) != 0)
        return refuse(ref, kAlertDecryptError);
    secure->peerSigAlg = scheme;
    netssl::startPending(ref, netssl::signatureCheckStep, kNetSSLWaitPeer, kAlertDecryptError);
    return 0;
}

std::int32_t certificateRequest(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    if (v13(secure)) {
        // The first byte is the length of the request context. The check covers the context and
        // the 2-byte extension length behind it, so both can be read.
        if (length < 1 || 1 + body[0] + 2 > length) return refuse(ref, kAlertDecodeError);
        const std::int32_t at = 1 + body[0];
        const std::int32_t extLength = body[at] << 8 | body[at + 1];
        if (at + 2 + extLength != length) return refuse(ref, kAlertDecodeError);
        // The signature_algorithms extension in here is what sets ownSigAlg, the scheme
        // sendCertificateVerify signs with.
        if (netssl::readExtensions(ref, 13, body + at + 2, extLength) < 0) return -1;
    } else {
        if (length < 1) return refuse(ref, kAlertDecodeError);
        const std::int32_t types = body[0];
        if (types == 0 || 1 + types + 2 > length) return refuse(ref, kAlertDecodeError);
        bool usable = false;
        // Certificate types 1 (RSA) and 64 (ECDSA) are the ones accepted; a request that names
        // neither is refused.
        for (std::int32_t i = 0; i < types; ++i) usable |= body[1 + i] == 1 || body[1 + i] == 64;
        if (!usable) return refuse(ref, kAlertDecodeError);
        std::int32_t at = 1 + types;
        const std::int32_t listLength = body[at] << 8 | body[at + 1];
        at += 2;
        // The extra 2 is the length of the list of authorities, which must be there but is not
        // read.
        if (at + listLength + 2 > length) return refuse(ref, kAlertDecodeError);
        secure->ownSigAlg = netssl::chooseOwnScheme(ref, body + at, listLength);
        if (secure->ownSigAlg == 0) return refuse(ref, kAlertHandshakeFailure);
    }
    // Makes the client send a Certificate, possibly an empty one, after ServerHelloDone in TLS 1.2
    // or after the server's Finished in TLS 1.3.
    secure->clientCertRequested = 1;
    ref->clientCert = 1;
    return 0;
}

std::int32_t certificateVerify(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    if (length < 4) return refuse(ref, kAlertDecodeError);
    const std::int32_t scheme = body[0] << 8 | body[1];
    const std::int32_t sigLength = body[2] << 8 | body[3];
    // TLS 1.3 does not allow PKCS #1 v1.5 signatures in a CertificateVerify, so those schemes are
    // refused there although the table knows them.
    if (netssl::schemeKnown(scheme) == 0 || (v13(secure) && netssl::schemeIsPkcs1(scheme) != 0) ||
        4 + sigLength != length)
        return refuse(ref, kAlertDecodeError);
    // The role is turned round, because the content has to be built as the peer signed it: a
    // client checks with the server's form.
    const std::int32_t content = v13(secure) ? netssl::signedContentVerify13(secure, secure->isServer == 0 ? 1 : 0)
                                             : netssl::signedContentVerify12(secure, netssl::schemeHash(scheme));
    if (content < 0 || netssl::signatureCheckStart(ref, scheme, body + 4, sigLength) != 0)
        return refuse(ref, kAlertDecryptError);
    secure->peerSigAlg = scheme;
    netssl::startPending(ref, netssl::signatureCheckStep, v13(secure) ? kNetSSLWaitFinished : kNetSSLWaitChangeCipher,
                         kAlertDecryptError);
    return 0;
}

// 0 (fed to the transcript by the caller) or 1 (fed here), below 0 failed.
std::int32_t finished(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    const bool server = secure->isServer != 0;
    const std::uint8_t* body = message + 4;
    std::uint8_t expected[64];
    const std::int32_t expectedLength = v13(secure)
                                                ? netssl::finished13(secure, server ? 0 : 1, expected)
                                                : (netssl::finished12(secure, server ? 0 : 1, expected) == 0 ? 12 : -1);
    // The length is compared first, so that the constant-time loop reads no further than the
    // message goes. length counts the 4-byte header; a TLS 1.2 Finished is therefore 16 bytes in
    // all.
    if (expectedLength <= 0 || length - 4 != expectedLength || !equalConstantTime(body, expected, expectedLength))
        return refuse(ref, kAlertDecryptError);
    secure->peerFinished = 1;
    if (!v13(secure)) {
        storeSession12(ref);
        // The side that has not yet sent its Finished goes on to its ChangeCipherSpec: the server
        // in a full handshake, the client in a resumed one. The other side is done.
        if (server) ref->state = secure->resumed != 0 ? kNetSSLSecure : kNetSSLSendChangeCipher;
        else ref->state = secure->resumed != 0 ? kNetSSLSendChangeCipher : kNetSSLSecure;
        return 0;
    }
    // Added here and not by the caller, since the snapshot and the secrets derived below have to
    // cover this message. The return value 1 keeps the caller from adding it a second time.
    netssl::transcriptUpdate(secure, message, length);
    if (!server) {
        netssl::transcriptSnapshot(secure, secure->suite->hash, secure->serverFinishedHash,
                                   sizeof secure->serverFinishedHash);
        ref->state = secure->clientCertRequested != 0 ? kNetSSLSendCertificate : kNetSSLSendFinished;
        return 1;
    }
    netssl::deriveApplicationSecrets13(secure);
    // The handshake is complete for the server either way; sending a ticket is one more step
    // before the connection counts as secure.
    ref->state = ref->tickets != 0 ? kNetSSLSendTicket : kNetSSLSecure;
    return 1;
}

// Takes one whole message with its 4-byte header. A result of 0 leaves adding it to the transcript
// to the caller, 1 means that this was done here or is not wanted, and below 0 the handshake has
// failed.
std::int32_t handleMessage(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    const std::uint8_t type = message[0];
    if (!stateTakes(ref->state, type) || !orderAllowed(ref, type)) return refuse(ref, kAlertUnexpectedMessage);
    // Recorded before the message is worked on, so a step that ends as pending work has already
    // advanced the order check.
    secure->lastType = type;
    const std::uint8_t* body = message + 4;
    const std::int32_t bodyLength = length - 4;
    const bool server = secure->isServer != 0;
    switch (type) {
    case 1: {
        if (!server) return refuse(ref, kAlertUnexpectedMessage);
        const std::int32_t next = netssl::serverClientHello(ref, message, length);
        if (next < 0) return -1;
        ref->state = next;
        return 0;
    }
    case 2: {
        if (server) return refuse(ref, kAlertUnexpectedMessage);
        const std::int32_t next = netssl::clientServerHello(ref, message, length);
        if (next < 0) return -1;
        // A HelloRetryRequest: a new ClientHello is sent. clientServerHello has already folded the
        // first hello into its hash, and the return value 0 lets the caller add the retry request
        // after it.
        if (next == kNetSSLSendHello) {
            ref->state = kNetSSLSendHello;
            return 0;
        }
        if (!v13(secure)) {
            ref->state = next;
            return 0;
        }
        // The handshake secrets cover the ServerHello.
        netssl::transcriptUpdate(secure, message, length);
        netssl::startPending(ref, clientSecretsStep, kNetSSLWaitPeer, kAlertInternalError);
        return 1;
    }
    case 8:
        if (server || netssl::clientEncryptedExtensions(ref, body, bodyLength) < 0) return -1;
        // A resumed TLS 1.3 handshake has no certificate, so the next message is the server's
        // Finished.
        ref->state = secure->resumed != 0 ? kNetSSLWaitFinished : kNetSSLWaitPeer;
        return 0;
    case 11: {
        const std::int32_t checked = netssl::checkCertificateMessage(ref, body, bodyLength);
        if (checked < 0) return -1;
        if (checked == 1) {
            // An empty list.
            if (!server) return refuse(ref, kAlertDecodeError, kNetSSLFailNoCert);
            // The value 2 makes a client certificate compulsory; with 1 an empty list is accepted
            // and the handshake goes on without CertificateVerify.
            if (ref->clientCert == 2)
                return refuse(ref, v13(secure) ? kAlertCertificateRequired : kAlertHandshakeFailure, kNetSSLFailNoCert);
            ref->state = v13(secure) ? kNetSSLWaitFinished : kNetSSLWaitPeer;
            return 0;
        }
        if (server) {
            secure->clientCertReceived = 1;
            if (ref->state == kNetSSLWaitPeer && v13(secure)) ref->state = kNetSSLWaitPeer;
        }
        return 0;
    }
    case 12:
        if (server) return refuse(ref, kAlertUnexpectedMessage);
        return serverKeyExchange(ref, body, bodyLength);
    case 13:
        if (server) return refuse(ref, kAlertUnexpectedMessage);
        return certificateRequest(ref, body, bodyLength);
    case 14:
        if (server || bodyLength != 0) return refuse(ref, server ? kAlertUnexpectedMessage : kAlertDecodeError);
        // ECDHE without the server's parameters cannot go on.
        if (secure->suite->kex == kKexEcdhe && secure->peerPublicLength == 0)
            return refuse(ref, kAlertUnexpectedMessage);
        // Without an accepted server certificate the client must not send its key exchange.
        if (secure->peerCertValid == 0) return refuse(ref, kAlertUnexpectedMessage);
        ref->state = secure->clientCertRequested != 0 ? kNetSSLSendCertificate : kNetSSLSendKeyExchange;
        return 0;
    case 15: return certificateVerify(ref, body, bodyLength);
    case 16:
        if (!server || v13(secure)) return refuse(ref, kAlertUnexpectedMessage);
        return netssl::serverClientKeyExchange(ref, body, bodyLength);
    case 20: return finished(ref, message, length);
    case 4:
        if (server || !v13(secure)) return refuse(ref, kAlertUnexpectedMessage);
        // Tickets come after the handshake, so 1 is returned to keep them out of the transcript.
        return receiveTicket(ref, body, bodyLength) < 0 ? -1 : 1;
    default: return refuse(ref, kAlertUnexpectedMessage);
    }
}

// ChangeCipherSpec in TLS 1.2: switches reading to the new keys. The state check ties it to one
// place in the handshake, so an early one cannot install keys before the key exchange is done.
void changeCipher(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (ref->state != kNetSSLWaitChangeCipher || v13(secure)) {
        netssl::fail(ref, kAlertUnexpectedMessage);
        return;
    }
    if (secure->isServer != 0) {
        // The client's key share is in: the master secret is completed now.
        for (std::int32_t result = 1; result > 0;) {
            result = completeMasterSecret(ref);
            if (result < 0) {
                netssl::fail(ref, kAlertInternalError);
                return;
            }
        }
    }
    // The key block is missing here on a resumed handshake, where completeMasterSecret returns at
    // once. The argument 0 selects the read direction; sendChangeCipher passes 1 for writing.
    if ((secure->keyBlockMade == 0 && netssl::deriveKeyBlock(secure) != 0) || netssl::installKeys12(secure, 0) != 0) {
        netssl::fail(ref, kAlertInternalError);
        return;
    }
    ref->state = kNetSSLWaitFinished;
}

std::int32_t verifyAgainStep(NetSSLRef* ref) { return netssl::verifyAgainAfterFetch(ref); }

// Filled by position, so the order has to follow the fields of NetSslHandshakeOpsT.
constexpr NetSslHandshakeOpsT kDefault = {handshakeSendStep, handleMessage, changeCipher, verifyAgainStep};

std::atomic<const NetSslHandshakeOpsT*> gOps{&kDefault};

}  // namespace

namespace netssl {

// Returns the table used until now, so that a test can put it back; null restores the default one.
// The pointer itself is kept, so the table has to live as long as it may be called through.
const NetSslHandshakeOpsT* setHandshakeOps(const NetSslHandshakeOpsT* ops) {
    return gOps.exchange(ops != nullptr ? ops : &kDefault);
}

void handshakeSend(NetSSLRef* ref) { gOps.load()->send(ref); }

std::int32_t handshakeMessage(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    return gOps.load()->message(ref, message, length);
}

void handshakeChangeCipher(NetSSLRef* ref) { gOps.load()->changeCipher(ref); }

std::int32_t verifyAgain(NetSSLRef* ref) { return gOps.load()->verifyAgain(ref); }

void setKeyLog(NetSslKeyLogT hook) { gKeyLog.store(hook); }

void keyLog(const NetSslSecureT* secure, const char* label, const std::uint8_t* secret, std::int32_t length) {
    // Loaded once into a local, so the pointer that is tested is the one that is called even if
    // setKeyLog clears it in between.
    const NetSslKeyLogT hook = gKeyLog.load();
    if (hook != nullptr) hook(label, secure->clientRandom, secret, length);
}

}  // namespace netssl
