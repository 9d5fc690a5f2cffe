// The server role's hello steps.
#include <netsdk/tls/NetSslInternal.h>

namespace netssl {

std::int32_t serverClientHello(NetSSLRef* ref, const std::uint8_t*, std::int32_t) {
    fail(ref, kAlertHandshakeFailure);
    return -1;
}

std::int32_t serverHello(NetSSLRef* ref) {
    fail(ref, kAlertInternalError);
    return -1;
}

std::int32_t serverRetryRequest(NetSSLRef* ref) {
    fail(ref, kAlertInternalError);
    return -1;
}

std::int32_t serverEncryptedExtensions(NetSSLRef* ref) {
    fail(ref, kAlertInternalError);
    return -1;
}

}  // namespace netssl
