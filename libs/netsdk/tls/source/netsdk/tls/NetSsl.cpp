/*
 * Runs the life of a connection record, from creation through connect or accept, handshake and
 * data to teardown, as a state machine that advances when NetSSLUpdate is called. NetSSLConnect
 * and NetSSLAccept choose the starting state, and a non-null secure block on the record selects
 * TLS over plain TCP. On a secure connection NetSSLSend and NetSSLRecv also drive NetSSLUpdate,
 * under the record's lock. Failures end in a state from kNetSSLFailUnknown upward, which stays
 * until the record is reset, connected again or disconnected. The process-wide state supplies
 * defaults and a handshake count; records made before start-up use built-in defaults.
 */
#include <netsdk/tls/NetSsl.h>

#include <netsdk/cacert/TolmCert.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/SocketAddrText.h>
#include <netsdk/core/SocketHostnameCache.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSslInternal.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

using tolm::detail::CritGuard;

namespace {

// Null means not started. Readers take the pointer without holding a reference, so NetSSLShutdown
// must come after their last use of it.
std::atomic<NetSslGlobalT*> gGlobal{nullptr};

// The array reference accepts only four characters plus the terminating zero, so a selector
// literal of another length does not compile.
constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

// Relies on the numeric order of the states: 20 to 35 are handshake steps, while lookup, TCP
// connect and the CA wait lie below and secure, plain and failures above.
bool inHandshake(std::int32_t state) { return state >= kNetSSLSendHello && state <= kNetSSLPending; }

// Keeps a specific failure that is already set and otherwise picks one by progress: state 26
// becomes 0x100e (handshake), 36 becomes 0x100f (secure), and 0x1007 stays as it is.
void setFailure(NetSSLRef* ref) {
    if (ref->state < kNetSSLFailUnknown)
        ref->state = ref->state < kNetSSLSecure ? kNetSSLFailHandshake : kNetSSLFailSecure;
    ref->closed = 1;
}

// Zero stands for no request, so a second call does nothing.
void releaseCaRequest(NetSSLRef* ref) {
    if (ref->caRequest != 0) TolmCertFetchRelease(ref->caRequest);
    ref->caRequest = 0;
}

// The list and the certificate are separate blocks, and either may be absent. Clearing the
// pointers makes repeated calls harmless.
void freeCaFetchCert(NetSSLRef* ref) {
    if (ref->caFetchList != nullptr)
        vel::foundation::sdkMemFree(ref->caFetchList, kNetSslMemTag, ref->groupId, ref->groupData);
    ref->caFetchList = nullptr;
    ref->caFetchListLength = 0;
    if (ref->caFetchCert == nullptr) return;
    vel::foundation::sdkMemFree(ref->caFetchCert, kNetSslMemTag, ref->groupId, ref->groupData);
    ref->caFetchCert = nullptr;
}

void closeSocket(NetSSLRef* ref) {
    if (ref->socket == nullptr) return;
    // The socket's error has to be read before the close, since the socket cannot be asked
    // afterwards.
    ref->lastSocketError = SocketStatus(ref->socket, sel("serr"), 0, nullptr, 0);
    SocketClose(ref->socket);
    ref->socket = nullptr;
}

// A connection leaving its handshake by reset or disconnect no longer counts.
void leaveHandshake(NetSSLRef* ref) {
    if (inHandshake(ref->state)) netssl::countHandshake(-1);
}

// Reset with or without a fresh secure state: 0, or -8 when it cannot be had.
std::int32_t resetRecord(NetSSLRef* ref, bool secure) {
    // Only what belongs to one connection is dropped here. Options, the server certificate and its
    // key stay on the record for the next connection.
    closeSocket(ref);
    if (ref->lookup != nullptr) {
        ref->lookup->free(ref->lookup);
        ref->lookup = nullptr;
    }
    freeCaFetchCert(ref);
    releaseCaRequest(ref);
    // Must run before the state becomes idle, because it decides from the old state whether the
    // count drops.
    leaveHandshake(ref);
    ref->state = kNetSSLIdle;
    ref->closed = 1;
    ref->alertLevel = 0;
    ref->alertDescription = 0;
    ref->alertSent = 0;
    netssl::freeSecure(ref);
    // allocSecure overwrites ref->secure, so the old block has to be freed first or it would leak.
    if (secure && netssl::allocSecure(ref) == nullptr) return -8;
    return 0;
}

// Applies the options stored on the record to a new socket. A zero option sends no control call,
// which leaves the socket layer's own setting in force. Null when no socket can be made.
SocketT* openSocket(NetSSLRef* ref) {
    SocketT* socket = SocketCreate(AF_INET, SOCK_STREAM, 0);
    if (socket == nullptr) return nullptr;
    SocketControl(socket, sel("spam"), ref->verbosity, nullptr, nullptr);
    if (ref->recvBufferSize != 0) SocketControl(socket, sel("rbuf"), ref->recvBufferSize, nullptr, nullptr);
    if (ref->sendBufferSize != 0) SocketControl(socket, sel("sbuf"), ref->sendBufferSize, nullptr, nullptr);
    if (ref->maxRecv != 0) SocketControl(socket, sel("maxr"), ref->maxRecv, nullptr, nullptr);
    if (ref->maxSend != 0) SocketControl(socket, sel("maxs"), ref->maxSend, nullptr, nullptr);
    if (ref->keepAlive != 0) {
        std::int32_t time = ref->keepAliveTime;
        SocketControl(socket, sel("keep"), ref->keepAlive, &time, nullptr);
    }
    if (ref->noDelay != 0) SocketControl(socket, sel("ndly"), 1, nullptr, nullptr);
    if (ref->reuseAddress != 0) SocketControl(socket, sel("radr"), 1, nullptr, nullptr);
    if (ref->asyncRecv != 0) {
        SocketControl(socket, sel("arcv"), 1, nullptr, nullptr);
        SocketControl(socket, sel("pque"), 30, nullptr, nullptr);
    }
    return socket;
}

NetSSLRef* newRecord(std::int32_t groupId, void* groupData) {
    void* memory = vel::foundation::sdkMemAlloc(sizeof(NetSSLRef), kNetSslMemTag, groupId, groupData);
    if (memory == nullptr) return nullptr;
    // Zeroed pointers, handles and options mean "none", which is what the teardown functions test
    // for.
    std::memset(memory, 0, sizeof(NetSSLRef));
    auto* ref = static_cast<NetSSLRef*>(memory);
    // The memory group is kept on the record because the later frees must name it.
    ref->groupId = groupId;
    ref->groupData = groupData;
    if (TolmCritInit(&ref->crit, "NetSSL Secure State") != 0) {
        vel::foundation::sdkMemFree(ref, kNetSslMemTag, groupId, groupData);
        return nullptr;
    }
    // Loaded once, so the four defaults below come from the same state. Without one, 0x0304 (TLS
    // 1.3) and 0x0303 (TLS 1.2) bound the versions.
    const NetSslGlobalT* global = gGlobal.load();
    ref->maxVersion = global != nullptr ? static_cast<std::uint16_t>(global->maxVersion) : 0x0304;
    ref->minVersion = global != nullptr ? static_cast<std::uint16_t>(global->minVersion) : 0x0303;
    ref->suiteMask = global != nullptr ? global->suiteMask : kNetSslAllSuites;
    ref->groupMask = global != nullptr ? global->groupMask : kNetSslAllGroups;
    ref->defaultGroup = 1;
    ref->resumption = 1;
    ref->tickets = 1;
    ref->extensions = 7;
    ref->verbosity = 1;
    ref->fetchCa = 1;
    ref->refCount = 1;
    ref->closed = 1;
    return ref;
}

// The alert a peer sent: what it does to the connection.
void receiveAlert(NetSSLRef* ref, std::uint8_t level, std::uint8_t description) {
    ref->alertLevel = level;
    ref->alertDescription = description;
    ref->alertSent = 0;
    if (level == kAlertWarning) {
        if (description == kAlertNoRenegotiation) {
            // A refused renegotiation is harmless only while waiting for the peer, where the
            // connection returns to secure; in another state it counts as a failure.
            ref->state = ref->state == kNetSSLWaitPeer ? kNetSSLSecure : kNetSSLFailSecure;
        } else if (description == kAlertCloseNotify) {
            // A close before the handshake is complete is a failure. On a secure connection the
            // state is left alone here.
            if (ref->state < kNetSSLSecure) ref->state = kNetSSLFailHandshake;
        }
    } else {
        ref->state = ref->state < kNetSSLSecure ? kNetSSLFailHandshake : kNetSSLFailSecure;
    }
    // Reached with an old or a new failure state: buffered input is discarded and the session
    // removed.
    if (ref->state >= kNetSSLFailUnknown) {
        ref->closed = 1;
        if (ref->secure != nullptr) netssl::clearReceive(ref->secure);
        netssl::sessionRemove(ref);
    }
}

}  // namespace

// ---- Process-wide state.

NetSslGlobalT* netssl::global() { return gGlobal.load(); }

// Does nothing without the process-wide state. The lock makes the read and write of the counter
// one step for connections driven on different threads.
void netssl::countHandshake(std::int32_t delta) {
    NetSslGlobalT* state = gGlobal.load();
    if (state == nullptr) return;
    const CritGuard hold(&state->crit);
    state->handshakes += delta;
}

std::int32_t netssl::handshakeCount() {
    NetSslGlobalT* state = gGlobal.load();
    if (state == nullptr) return 0;
    const CritGuard hold(&state->crit);
    return state->handshakes;
}

std::int32_t NetSSLStartup() {
    if (gGlobal.load() != nullptr) return -1;
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(NetSslGlobalT), kNetSslMemTag, groupId, groupData);
    if (memory == nullptr) return -1;
    // Value-initialisation leaves crit null, which the failure path below depends on.
    auto* state = new (memory) NetSslGlobalT{};
    state->groupId = groupId;
    state->groupData = groupData;
    state->maxVersion = 0x0304;
    state->minVersion = 0x0303;
    state->suiteMask = kNetSslAllSuites;
    state->groupMask = kNetSslAllGroups;
    if (TolmCritInit(&state->crit, "NetSSL Global State") != 0 || CryptRandCreate() != 0) {
        // A null crit means the lock itself failed; otherwise the random generator did, and the
        // finished lock must be undone.
        if (state->crit != nullptr) TolmCritKill(&state->crit);
        vel::foundation::sdkMemFree(state, kNetSslMemTag, groupId, groupData);
        return -1;
    }
    // Published only when complete, and before the roots are loaded, so netssl::global() already
    // returns it during that call.
    gGlobal.store(state);
    netssl::loadBuiltInRoots();
    return 0;
}

void NetSSLShutdown() {
    if (gGlobal.load() == nullptr) return;
    // The added CAs are cleared while the global pointer is still set; after the exchange below
    // netssl::global() returns null.
    NetSSLClearAddedCACerts();
    // The exchange hands the pointer to one caller only, so the state cannot be freed twice.
    NetSslGlobalT* state = gGlobal.exchange(nullptr);
    if (state == nullptr) return;
    CryptRandDestroy();
    TolmCritKill(&state->crit);
    vel::foundation::sdkMemFree(state, kNetSslMemTag, state->groupId, state->groupData);
}

std::int32_t NetSSLStarted() { return gGlobal.load() != nullptr ? 1 : 0; }

// ---- Secure state, alerts, failures, pending operations.

NetSslSecureT* netssl::allocSecure(NetSSLRef* ref) {
    const CritGuard hold(&ref->crit);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(NetSslSecureT), kNetSslMemTag, ref->groupId, ref->groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(NetSslSecureT));
    auto* secure = static_cast<NetSslSecureT*>(memory);
    static constexpr CryptHashType kTypes[5] = {CRYPT_HASH_MD5, CRYPT_HASH_SHA1, CRYPT_HASH_SHA256, CRYPT_HASH_SHA384,
                                                CRYPT_HASH_SHA512};
    for (int i = 0; i < 5; ++i) CryptHashInit(&secure->transcript[i], kTypes[i]);
    secure->isServer = ref->serverRole;
    ref->secure = secure;
    return secure;
}

void netssl::freeSecure(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    if (secure == nullptr) return;
    // The crypto contexts are released first, since their handles lie inside the block that is
    // wiped below. The active flags tell which were set up.
    kexRelease(secure);
    if (secure->rsaActive != 0) CryptRsaRelease(&secure->rsa);
    if (secure->sigCheck.active != 0) secure->sigCheck.ops->release(&secure->sigCheck.ctx);
    if (secure->signerActive != 0) {
        // A curve marks an elliptic-curve signer; without one the signer holds an RSA context.
        if (secure->signer.curve != nullptr) secure->signer.curve->release(&secure->signer.ec.ctx);
        else CryptRsaRelease(&secure->signer.rsa);
    }
    // Keys, secrets and plaintext live in the block: wipe it before it goes back.
    volatile std::uint8_t* bytes = reinterpret_cast<volatile std::uint8_t*>(secure);
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as a store to
    // memory about to be freed.
    for (std::size_t i = 0; i < sizeof(NetSslSecureT); ++i) bytes[i] = 0;
    vel::foundation::sdkMemFree(secure, kNetSslMemTag, ref->groupId, ref->groupData);
    ref->secure = nullptr;
}

// Best effort: without a secure block or socket, or while an earlier record is still going out,
// the alert is dropped and the stored alert fields stay unchanged.
void netssl::sendAlert(NetSSLRef* ref, std::uint8_t level, std::uint8_t description) {
    NetSslSecureT* secure = ref->secure;
    if (secure == nullptr || ref->socket == nullptr) return;
    if (secure->sendPos < secure->sendLength) return;
    ref->alertLevel = level;
    ref->alertDescription = description;
    ref->alertSent = 1;
    const std::uint8_t body[2] = {level, description};
    // 21 is the TLS content type for alerts.
    if (writeRecord(ref, 21, body, 2, nullptr, 0) != 0) return;
    flush(ref);
}

// A negative description fails the connection silently, with no alert and no session removal. The
// alert goes out before the state changes, and unread input is thrown away last.
void netssl::fail(NetSSLRef* ref, std::int32_t description) {
    if (description >= 0) {
        sendAlert(ref, kAlertFatal, static_cast<std::uint8_t>(description));
        sessionRemove(ref);
    }
    setFailure(ref);
    if (ref->secure != nullptr) clearReceive(ref->secure);
}

// Starts work that may take several updates. The step runs once at once: 0 finishes it, a negative
// result fails with the given alert, and a positive one leaves the state pending for NetSSLUpdate
// to call the step again.
void netssl::startPending(NetSSLRef* ref, NetSslStepT step, std::int32_t successState, std::uint8_t alert) {
    ref->pendingStep = step;
    ref->pendingSuccess = successState;
    ref->pendingFailure = kNetSSLFailHandshake;
    ref->pendingAlert = alert;
    ref->state = kNetSSLPending;
    const std::int32_t result = step(ref);
    if (result == 0) ref->state = successState;
    else if (result < 0) fail(ref, alert);
}

// ---- Records.

NetSSLRef* NetSSLCreate() {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    return newRecord(groupId, groupData);
}

void NetSSLDestroy(NetSSLRef* ref) {
    if (ref == nullptr) return;
    // Only the last reference goes on to tear the record down.
    if (--ref->refCount > 0) return;
    resetRecord(ref, false);
    if (ref->serverCert != nullptr)
        vel::foundation::sdkMemFree(ref->serverCert, kNetSslMemTag, ref->groupId, ref->groupData);
    // Unlike its neighbours, this block goes back under the 'cert' tag.
    if (ref->serverCertDer != nullptr)
        vel::foundation::sdkMemFree(ref->serverCertDer, TolmFourCc("cert"), ref->groupId, ref->groupData);
    if (ref->serverKey != nullptr) {
        // The private key and the password are cleared before their memory returns to the
        // allocator, where the bytes could otherwise linger.
        TolmMemClear(ref->serverKey, ref->serverKeyLength);
        vel::foundation::sdkMemFree(ref->serverKey, kNetSslMemTag, ref->groupId, ref->groupData);
    }
    TolmMemClear(ref->serverPass, sizeof ref->serverPass);
    TolmCritKill(&ref->crit);
    vel::foundation::sdkMemFree(ref, kNetSslMemTag, ref->groupId, ref->groupData);
}

void NetSSLReset(NetSSLRef* ref) {
    if (ref != nullptr) resetRecord(ref, false);
}

std::int32_t NetSSLBind(NetSSLRef* ref, const sockaddr* address, std::int32_t addressLength) {
    // Binding again replaces the earlier socket, and the stored options are applied to the new
    // one.
    closeSocket(ref);
    ref->socket = openSocket(ref);
    if (ref->socket == nullptr) return -7;
    return SocketBind(ref->socket, address, addressLength);
}

std::int32_t NetSSLListen(NetSSLRef* ref, std::int32_t backlog) {
    if (ref->socket == nullptr) return -1;
    return SocketListen(ref->socket, backlog);
}

NetSSLRef* NetSSLAccept(NetSSLRef* ref, std::int32_t secure, sockaddr* address, std::int32_t* addressLength) {
    if (ref->socket == nullptr) return nullptr;
    sockaddr_in peer{};
    std::int32_t peerLength = sizeof peer;
    SocketT* accepted = SocketAccept(ref->socket, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (accepted == nullptr) return nullptr;
    // The new record inherits the listener's memory group but not its options; it starts from the
    // defaults.
    NetSSLRef* record = newRecord(ref->groupId, ref->groupData);
    if (record == nullptr) {
        SocketClose(accepted);
        return nullptr;
    }
    // Set before the reset, which copies the role into the secure block.
    record->serverRole = 1;
    if (resetRecord(record, secure != 0) != 0) {
        SocketClose(accepted);
        NetSSLDestroy(record);
        return nullptr;
    }
    // Attached only after the reset, which closes any socket on the record. Until here the failure
    // paths must close the accepted socket themselves.
    record->socket = accepted;
    std::memcpy(&record->peer, &peer, sizeof peer);
    // A buffer below 16 bytes receives nothing, and the accept still succeeds.
    if (address != nullptr && addressLength != nullptr && *addressLength >= 16) {
        std::memcpy(address, &peer, 16);
        *addressLength = 16;
    }
    SocketStatus(accepted, sel("bind"), 0, &record->local, sizeof record->local);
    record->closed = 0;
    if (secure != 0) {
        record->state = kNetSSLWaitPeer;
        // Counted here because NetSSLUpdate counts only records that enter the handshake from a
        // state below it, and this one starts inside.
        netssl::countHandshake(1);
    } else {
        record->state = kNetSSLPlain;
    }
    return record;
}

std::int32_t NetSSLConnect(NetSSLRef* ref, std::int32_t secure, const char* hostText, std::uint32_t address,
                           std::int32_t port) {
    if (resetRecord(ref, secure != 0) != 0) return -8;
    if (secure != 0 && TolmCertStatus(sel("snam"), nullptr, 0) != 0) return -11;
    ref->socket = openSocket(ref);
    if (ref->socket == nullptr) return -9;
    std::memset(&ref->peer, 0, sizeof ref->peer);
    ref->peer.sin_family = AF_INET;
    ref->certInfoFilled = 0;
    std::memset(&ref->certInfo, 0, sizeof ref->certInfo);

    if (hostText == nullptr) hostText = "";
    const char* colon = std::strchr(hostText, ':');
    // For "example.com:8443" the name length is 11 and the port 8443. Without a colon, 255 stands
    // for the whole text and the port argument is used.
    const std::int32_t nameLength = colon != nullptr ? static_cast<std::int32_t>(colon - hostText) : 255;
    TolmStrSubCopy(ref->host, sizeof ref->host, hostText, nameLength);
    std::uint32_t target = SocketInetParse(ref->host);
    // An address in the text wins over the argument. Only when both give 0 is the name looked up.
    if (target == 0) target = address;
    if (colon != nullptr) port = std::atoi(colon + 1);
    ref->peer.sin_port = htons(static_cast<std::uint16_t>(port));
    ref->peer.sin_addr.s_addr = htonl(target);
    if (target != 0) {
        ref->state = kNetSSLConnect;
    } else {
        ref->lookup = SocketLookup(ref->host, 30000);
        // A lookup that cannot start still returns 0 from this function; the caller sees the
        // failure in the state.
        ref->state = ref->lookup != nullptr ? kNetSSLLookup : kNetSSLFailDns;
    }
    return 0;
}

std::int32_t NetSSLDisconnect(NetSSLRef* ref) {
    if (ref->socket != nullptr) {
        // The close notice is sent only on an established TLS connection, and before the socket is
        // shut down or closed.
        if (ref->secure != nullptr && ref->state == kNetSSLSecure) {
            const CritGuard hold(&ref->crit);
            netssl::sendAlert(ref, kAlertWarning, kAlertCloseNotify);
        }
        if (ref->serverRole != 0) {
            // A server-role socket is only shut down and stays on the record until a reset or the
            // last NetSSLDestroy closes it.
            SocketShutdown(ref->socket, 3);
        } else {
            closeSocket(ref);
        }
    }
    leaveHandshake(ref);
    ref->state = kNetSSLIdle;
    ref->closed = 1;
    releaseCaRequest(ref);
    return 0;
}

namespace {

// The CA-certificate client answered (or not yet) for the saved chain.
void pollCaFetch(NetSSLRef* ref) {
    const CritGuard hold(&ref->crit);
    // 0 means no answer yet, 1 a usable answer, and anything else a failed fetch.
    const std::int32_t status = TolmCertFetchStatus(ref->caRequest);
    if (status == 0) return;
    releaseCaRequest(ref);
    if (status == 1) {
        if (netssl::verifyAgain(ref) == 0) {
            // The handshake resumes on the next NetSSLUpdate, since this runs after its loop.
            ref->state = kNetSSLWaitPeer;
        } else {
            ref->state = kNetSSLFailUntrusted;
            ref->closed = 1;
        }
    } else {
        ref->state = kNetSSLFailCaFetch;
        ref->closed = 1;
    }
    // Details are filled only on failure, and only if the chain check has not stored its own. The
    // identity is the issuer, the name that could not be resolved.
    if (ref->state >= kNetSSLFailUnknown && ref->certInfoFilled == 0 && ref->caFetchCert != nullptr) {
        std::memcpy(&ref->certInfo.issuer, &ref->caFetchCert->issuer, sizeof(X509NameT));
        std::memcpy(&ref->certInfo.subject, &ref->caFetchCert->subject, sizeof(X509NameT));
        std::memcpy(&ref->certInfo.identity, &ref->caFetchCert->issuer, sizeof(X509NameT));
        ref->certInfo.validFrom = ref->caFetchCert->validFrom;
        ref->certInfo.validUntil = ref->caFetchCert->validUntil;
        ref->certInfo.signatureLength = static_cast<std::uint32_t>(ref->caFetchCert->signatureLength);
        ref->certInfoFilled = 1;
    }
    // Comes last, because the block above still copies from the saved certificate.
    freeCaFetchCert(ref);
}

}  // namespace

void NetSSLUpdate(NetSSLRef* ref) {
    if (ref == nullptr) return;
    // Remembers the state before this call, so that entering the handshake is counted once. The
    // blocks below fall through, letting one call pass several states.
    std::int32_t before = ref->state;
    if (ref->state == kNetSSLLookup && ref->lookup != nullptr) {
        const std::int32_t done = ref->lookup->done(ref->lookup);
        if (done != 0) {
            // A positive result carries an address in host order; a negative one is treated like
            // address 0, as not found.
            const std::uint32_t found = done > 0 ? ref->lookup->address : 0;
            ref->lookup->free(ref->lookup);
            ref->lookup = nullptr;
            if (found == 0) {
                ref->state = kNetSSLFailDns;
                ref->closed = 1;
            } else {
                ref->peer.sin_addr.s_addr = htonl(found);
                ref->state = kNetSSLConnect;
            }
        }
    }
    if (ref->state == kNetSSLConnect) {
        if (SocketConnect(ref->socket, reinterpret_cast<const sockaddr*>(&ref->peer), 16) < 0) {
            ref->state = kNetSSLFailTcp;
            ref->closed = 1;
        } else {
            ref->state = kNetSSLWaitTcp;
        }
    }
    if (ref->state == kNetSSLWaitTcp) {
        const std::int32_t status = SocketStatus(ref->socket, sel("stat"), 0, nullptr, 0);
        if (status > 0) {
            // The secure block made by NetSSLConnect decides here between a TLS handshake and
            // plain TCP.
            ref->state = ref->secure != nullptr ? kNetSSLSendHello : kNetSSLPlain;
            ref->closed = 0;
            SocketStatus(ref->socket, sel("bind"), 0, &ref->local, sizeof ref->local);
        } else if (status < 0) {
            ref->state = kNetSSLFailTcp;
            ref->closed = 1;
        }
    }
    // Repeats while a pass makes progress, so several records can be handled in one call. It ends
    // at once for plain connections, failures and the CA wait.
    while (ref->socket != nullptr && ref->secure != nullptr && ref->state >= kNetSSLSendHello &&
           ref->state <= kNetSSLSecure) {
        if (before < kNetSSLSendHello && inHandshake(ref->state)) netssl::countHandshake(1);
        const std::int32_t passStart = ref->state;
        bool moved = false;
        {
            // NetSSLSend and NetSSLRecv call in with this lock already held, so it must allow the
            // same thread to enter again.
            const CritGuard hold(&ref->crit);
            NetSslSecureT* secure = ref->secure;
            if (ref->state == kNetSSLPending) {
                const std::int32_t result = ref->pendingStep(ref);
                // Still working: nothing is sent or read until a later call finds the step done.
                if (result > 0) return;
                if (result == 0) {
                    ref->state = ref->pendingSuccess;
                    // Handles handshake messages left over from before the slow step, ahead of
                    // reading anything new.
                    netssl::handshakeLeftover(ref);
                    moved = true;
                } else {
                    netssl::fail(ref, ref->pendingAlert);
                }
            }
            // A new handshake message is built only once the previous record has left the send
            // buffer completely.
            if (ref->state >= kNetSSLSendHello && ref->state < kNetSSLSecure && secure->sendPos >= secure->sendLength)
                netssl::handshakeSend(ref);
            if (ref->state <= kNetSSLSecure && netssl::flush(ref) > 0) moved = true;
            // Nothing is read while slow work is pending: the messages behind it wait.
            if (ref->state <= kNetSSLSecure && ref->state != kNetSSLPending && netssl::readRecord(ref) > 0)
                moved = true;
        }
        // Leaving for secure (30 to 36) or for a failure (30 to 0x100e) takes the connection off
        // the count.
        if (inHandshake(passStart) && ref->state > kNetSSLPending) netssl::countHandshake(-1);
        before = ref->state;
        if (!moved) break;
    }
    if (ref->state == kNetSSLWaitCa) pollCaFetch(ref);
}

std::int32_t NetSSLSend(NetSSLRef* ref, const void* data, std::int32_t length) {
    if (ref == nullptr) return -1;
    if (length < 0)
        length = data != nullptr ? static_cast<std::int32_t>(std::strlen(static_cast<const char*>(data))) : 0;
    if (data == nullptr && length > 0) return -1;
    if (ref->state == kNetSSLSecure && ref->secure != nullptr) {
        const CritGuard hold(&ref->crit);
        NetSslSecureT* secure = ref->secure;
        // One record at a time: 0 asks the caller to try again with the same data.
        if (secure->sendPos < secure->sendLength) return 0;
        // With 40000 bytes the first call takes 16000, and the caller sends the rest in later
        // calls.
        const std::int32_t taken = length < kRecordPayloadMax ? length : kRecordPayloadMax;
        if (netssl::writeRecord(ref, 23, data, taken, nullptr, 0) != 0) return -1;
        // Tries to push the record out now. What the socket does not take stays buffered, so the
        // bytes count as taken either way.
        NetSSLUpdate(ref);
        return taken;
    }
    if (ref->state == kNetSSLPlain) {
        const std::int32_t sent = SocketSendto(ref->socket, data, length, 0, nullptr, 0);
        if (sent < 0) {
            ref->closed = 1;
            return -1;
        }
        return sent;
    }
    return -1;
}

std::int32_t NetSSLRecv(NetSSLRef* ref, void* buffer, std::int32_t size) {
    if (ref == nullptr) return -1;
    std::int32_t result = -1;
    if (ref->state == kNetSSLSecure && ref->secure != nullptr) {
        const CritGuard hold(&ref->crit);
        NetSslSecureT* secure = ref->secure;
        // A record not fully read yet is served first; otherwise one update tries to bring in the
        // next.
        if ((secure->recvFlags & kRecvComplete) == 0) NetSSLUpdate(ref);
        secure = ref->secure;
        if (secure != nullptr && (secure->recvFlags & kRecvComplete) != 0 && secure->recvType == 23) {
            // With a 1000-byte body and a 600-byte buffer, the first call returns 600 and the
            // second 400. Only then is the record cleared to make room for another.
            const std::int32_t left = secure->recvBodyLength - secure->recvPos;
            result = size < left ? size : left;
            if (result < 0) result = 0;
            std::memcpy(buffer, secure->recvBuffer + secure->recvKeep + secure->recvPos,
                        static_cast<std::size_t>(result));
            secure->recvPos += result;
            if (secure->recvPos >= secure->recvBodyLength) netssl::clearReceive(secure);
        } else {
            // Reached only when no application data is waiting, so data already received is
            // delivered before a close is reported.
            result = ref->closed != 0 ? -1 : 0;
        }
    } else if (ref->state == kNetSSLPlain) {
        result = SocketRecvfrom(ref->socket, buffer, size, 0, nullptr, nullptr);
        if (result < 0) {
            ref->closed = 1;
            result = -1;
        }
    }
    if (ref->state >= kNetSSLFailUnknown) result = -1;
    // The terminator is written only if it fits: a read that fills the buffer, or returns 0 or -1,
    // adds none.
    if (result > 0 && result < size) static_cast<char*>(buffer)[result] = 0;
    return result;
}

// ---- Alerts received, from the record layer.
namespace netssl {
// Gives the record layer access to the handler above, which is local to this source.
void alertReceived(NetSSLRef* ref, std::uint8_t level, std::uint8_t description) {
    receiveAlert(ref, level, description);
}
}  // namespace netssl
