// The handshake's entry points as the pump and the record layer call them,
// through a table that tests may replace. The flights themselves (hellos,
// certificates, key exchange, Finished) are not built yet: a secure
// connection that reaches them ends with an internal_error alert, and
// handshake records arriving are unexpected.
#include <netsdk/tls/NetSslInternal.h>

#include <atomic>

using netssl::NetSslHandshakeOpsT;

namespace {

void sendNothingYet(NetSSLRef* ref) {
    switch (ref->state) {
    case kNetSSLWaitPeer:
    case kNetSSLWaitChangeCipher:
    case kNetSSLWaitFinished: return;
    default: netssl::fail(ref, kAlertInternalError); return;
    }
}

std::int32_t unexpectedMessage(NetSSLRef* ref, const std::uint8_t*, std::int32_t) {
    netssl::fail(ref, kAlertUnexpectedMessage);
    return -1;
}

void unexpectedChangeCipher(NetSSLRef* ref) { netssl::fail(ref, kAlertUnexpectedMessage); }

std::int32_t untrusted(NetSSLRef*) { return -1; }

constexpr NetSslHandshakeOpsT kDefault = {sendNothingYet, unexpectedMessage, unexpectedChangeCipher, untrusted};

std::atomic<const NetSslHandshakeOpsT*> gOps{&kDefault};

}  // namespace

namespace netssl {

const NetSslHandshakeOpsT* setHandshakeOps(const NetSslHandshakeOpsT* ops) {
    return gOps.exchange(ops != nullptr ? ops : &kDefault);
}

void handshakeSend(NetSSLRef* ref) { gOps.load()->send(ref); }

std::int32_t handshakeMessage(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    return gOps.load()->message(ref, message, length);
}

void handshakeChangeCipher(NetSSLRef* ref) { gOps.load()->changeCipher(ref); }

std::int32_t verifyAgain(NetSSLRef* ref) { return gOps.load()->verifyAgain(ref); }

}  // namespace netssl
