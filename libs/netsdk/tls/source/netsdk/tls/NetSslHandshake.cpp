// The handshake's entry points as the pump and the record layer call them.
// The flights themselves (hellos, certificates, key exchange, Finished) are
// not built yet: a secure connection that reaches them ends with an
// internal_error alert, and handshake records arriving are unexpected.
#include <netsdk/tls/NetSslInternal.h>

namespace netssl {

void handshakeSend(NetSSLRef* ref) {
    switch (ref->state) {
    case kNetSSLWaitPeer:
    case kNetSSLWaitChangeCipher:
    case kNetSSLWaitFinished: return;
    default: fail(ref, kAlertInternalError); return;
    }
}

std::int32_t handshakeMessage(NetSSLRef* ref, const std::uint8_t*, std::int32_t) {
    fail(ref, kAlertUnexpectedMessage);
    return -1;
}

void handshakeChangeCipher(NetSSLRef* ref) { fail(ref, kAlertUnexpectedMessage); }

std::int32_t verifyAgain(NetSSLRef*) { return -1; }

}  // namespace netssl
