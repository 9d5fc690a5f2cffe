// The server role's own flights: CertificateRequest, ServerKeyExchange,
// ServerHelloDone, NewSessionTicket and HelloRequest, and the client's key
// exchange as a server reads it.
#include <netsdk/core/TolmString.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstring>
#include <initializer_list>

namespace {

// Builds handshake messages in stack buffers and hands them to writeHandshake, which the local
// write wraps: the state moves on only when the message was taken, otherwise the connection fails
// with an internal error. The state on the ref decides which function runs next, so a function
// that has to wait for slow key work returns without writing and relies on being entered again.
// Flags on the secure block (kexActive, keyShareMade, sigReady) tell the repeated call which work
// is already done. A ticket leaves by two ways, into the session cache and to the client, and both
// must carry the same bytes.
void write(NetSSLRef* ref, std::uint8_t type, const std::uint8_t* body, std::int32_t length, std::int32_t next) {
    if (netssl::writeHandshake(ref, type, body, length) != 0) {
        netssl::fail(ref, kAlertInternalError);
        return;
    }
    ref->state = next;
}

}  // namespace

namespace netssl {

void serverCertificateRequest(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    std::uint8_t body[64];
    std::int32_t at = 0;
    // The two versions frame the scheme list differently. TLS 1.3 wants an empty context and an
    // extension block, TLS 1.2 wants certificate types, the list and CA names.
    if (secure->version >= 0x0304) {
        body[at++] = 0;
        // The lengths nest: 26 bytes of schemes, 28 with the list's own length, 32 with the
        // extension's type (13) and length. They are constants, so writeSchemeList has to write
        // exactly 26 bytes, or 13 schemes; a change to that list must change these numbers and the
        // 26 in the TLS 1.2 branch.
        const std::uint8_t extensions[] = {0, 32, 0, 13, 0, 28, 0, 26};
        std::memcpy(body + at, extensions, sizeof extensions);
        at += sizeof extensions;
        at += writeSchemeList(body + at);
        write(ref, 13, body, at, kNetSSLSendCertificate);
        return;
    }
    // Two certificate types follow the count, 1 for RSA and 64 for ECDSA signing, and then the 26
    // bytes of schemes are announced.
    const std::uint8_t types[] = {2, 1, 64, 0, 26};
    std::memcpy(body, types, sizeof types);
    at = sizeof types;
    at += writeSchemeList(body + at);
    // A zero length for the CA names leaves the client free to offer a certificate from whatever
    // CA it has.
    body[at++] = 0;
    body[at++] = 0;
    write(ref, 13, body, at, kNetSSLSendHelloDone);
}

void serverKeyExchangeSend(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // Without an agreed group and a signature scheme of its own the server can't build this
    // message, so this is the peer's handshake failure and not an internal error.
    if (secure->group == 0 || secure->ownSigAlg == 0) {
        fail(ref, kAlertHandshakeFailure);
        return;
    }
    if (secure->kexActive == 0 && kexStart(secure, secure->group) != 0) {
        fail(ref, kAlertInternalError);
        return;
    }
    if (secure->keyShareMade == 0) {
        const std::int32_t made = kexMakeKeyPair(secure);
        // Key generation isn't finished. The state is left as it is, so the next pass comes back
        // here, and kexActive keeps that pass from starting the exchange afresh.
        if (made > 0) return;
        if (made < 0) {
            fail(ref, kAlertInternalError);
            return;
        }
    }
    // Room for the four parameter bytes, a public value of up to 160, the scheme and signature
    // length, and a signature of up to 512 bytes. With X25519 and an Ed25519 signature it takes 4
    // + 32 + 4 + 64 = 104.
    std::uint8_t body[4 + 160 + 4 + 512];
    // 3 is named_curve. Both passes rebuild the parameters from the same stored key pair, so what
    // is sent in the second pass is byte for byte what was signed in the first.
    body[0] = 3;
    body[1] = static_cast<std::uint8_t>(secure->group >> 8);
    body[2] = static_cast<std::uint8_t>(secure->group);
    body[3] = static_cast<std::uint8_t>(secure->ownPublicLength);
    std::memcpy(body + 4, secure->ownPublic, static_cast<std::size_t>(secure->ownPublicLength));
    const std::int32_t params = 4 + secure->ownPublicLength;
    // First pass: the parameters are put into the signed content and signing starts as a pending
    // operation that leads back to this state. sigReady then sends the second pass past this block
    // to append the finished signature.
    if (secure->sigReady == 0) {
        if (signedContentServerKex(secure, body, params) < 0 || signatureSignStart(ref, secure->ownSigAlg) != 0) {
            fail(ref, kAlertInternalError);
            return;
        }
        secure->sigReady = 1;
        startPending(ref, signatureSignStep, kNetSSLSendKeyExchange, kAlertInternalError);
        return;
    }
    // Cleared so that a later handshake on the same connection signs its own parameters.
    secure->sigReady = 0;
    std::int32_t at = params;
    body[at++] = static_cast<std::uint8_t>(secure->ownSigAlg >> 8);
    body[at++] = static_cast<std::uint8_t>(secure->ownSigAlg);
    body[at++] = static_cast<std::uint8_t>(secure->signatureLength >> 8);
    body[at++] = static_cast<std::uint8_t>(secure->signatureLength);
    std::memcpy(body + at, secure->signature, static_cast<std::size_t>(secure->signatureLength));
    at += secure->signatureLength;
    write(ref, 12, body, at, ref->clientCert < 1 ? kNetSSLSendHelloDone : kNetSSLSendCertRequest);
}

void serverHelloDone(NetSSLRef* ref) { write(ref, 14, nullptr, 0, kNetSSLWaitPeer); }

void serverHelloRequest(NetSSLRef* ref) { write(ref, 0, nullptr, 0, kNetSSLWaitPeer); }

// Makes one ticket, caches it and sends it. The entry is built on the heap, and sessionStore takes
// a copy, so this one can be wiped and freed before the message is written.
void serverTicket(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    auto* entry = static_cast<NetSslSessionT*>(
            vel::foundation::sdkMemAlloc(sizeof(NetSslSessionT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (entry == nullptr) {
        fail(ref, kAlertInternalError);
        return;
    }
    std::memset(entry, 0, sizeof *entry);
    NetSslTicketT& ticket = entry->ticket;
    ticket.hashType = secure->suite->hash;
    ticket.issued = static_cast<std::uint32_t>(TolmTimeSeconds());
    ticket.lifetime = 7200;
    CryptRandGet(&ticket.ageAdd, 4);
    // The count goes into the nonce in big-endian order, so the first ticket gets 0, 0, 0, 1.
    // Tickets of one connection share the resumption master secret, and the differing nonce is
    // what gives each its own key.
    const std::uint32_t counter = ++secure->ticketCount;
    ticket.nonceLength = 4;
    for (int i = 0; i < 4; ++i) ticket.nonce[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    std::memcpy(ticket.resumptionMaster, secure->resumptionMaster, sizeof ticket.resumptionMaster);
    ticket.ticketLength = 32;
    CryptRandGet(ticket.ticket, 32);
    // The ticket is 32 random bytes with no content of its own. Storing them as the id too lets
    // sessionFindById find the entry from what a client sends back.
    std::memcpy(entry->id, ticket.ticket, 32);
    entry->isTicket = 1;
    entry->version = secure->version;
    entry->groupBit = static_cast<std::uint16_t>(groupBit(secure->group));
    entry->suiteBit = secure->suite->bit;
    sessionStore(ref, entry);

    std::uint8_t body[4 + 4 + 1 + 4 + 2 + 32 + 2];
    std::int32_t at = 0;
    // Both values go out in big-endian order: 7200 is 0x1C20 and becomes 00 00 1C 20.
    for (const std::uint32_t value : {ticket.lifetime, ticket.ageAdd})
        for (int i = 0; i < 4; ++i) body[at++] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    body[at++] = 4;
    std::memcpy(body + at, ticket.nonce, 4);
    at += 4;
    body[at++] = 0;
    body[at++] = 32;
    std::memcpy(body + at, ticket.ticket, 32);
    at += 32;
    body[at++] = 0;
    body[at++] = 0;
    // ticket refers into this entry, so whatever the message needs has to be in body by now.
    TolmMemClear(entry, sizeof *entry);
    vel::foundation::sdkMemFree(entry, kNetSslMemTag, ref->groupId, ref->groupData);
    write(ref, 4, body, at, kNetSSLSecure);
}

std::int32_t serverClientKeyExchange(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    if (secure->suite->kex == kKexEcdhe) {
        // One length byte has to account for the whole message, and an empty point is refused. The
        // size check comes before the copy because the peer chooses the length.
        if (length < 1 || body[0] == 0 || 1 + body[0] != length ||
            body[0] > static_cast<std::int32_t>(sizeof secure->peerPublic)) {
            fail(ref, kAlertDecodeError);
            return -1;
        }
        std::memcpy(secure->peerPublic, body + 1, body[0]);
        secure->peerPublicLength = body[0];
    } else {
        // RSA key exchange has a two-byte length: a 256-byte ciphertext arrives as 01 00 and makes
        // a message of 258 bytes.
        if (length < 2 || 2 + (body[0] << 8 | body[1]) != length) {
            fail(ref, kAlertDecodeError);
            return -1;
        }
        const std::int32_t alert = rsaServerKeyExchange(ref, body + 2, length - 2);
        if (alert != 0) {
            fail(ref, alert);
            return -1;
        }
    }
    // A client that sent a certificate still owes its CertificateVerify, which is another
    // handshake message. Otherwise the next thing due is ChangeCipherSpec.
    ref->state = ref->clientCert > 0 && secure->clientCertReceived != 0 ? kNetSSLWaitPeer : kNetSSLWaitChangeCipher;
    return 0;
}

}  // namespace netssl
