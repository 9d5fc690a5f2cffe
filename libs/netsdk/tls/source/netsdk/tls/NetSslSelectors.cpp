// NetSSL's Control and Status selectors, its failure texts and alert names.
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/cert/Asn.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/tls/NetSslInternal.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

constexpr std::int32_t kFacilitySocket = 128;
constexpr std::int32_t kFacilitySsl = 130;

struct FailureT {
    std::int32_t state;
    std::int32_t code;
    const char* text;
};

constexpr FailureT kFailures[] = {
        {kNetSSLFailDns, -1, "a dns failure occurred; hostname may be invalid"},
        {kNetSSLFailTcp, -10, "the tcp connection to the server could not be established"},
        {kNetSSLFailSsl2, -11, "an ssl2 connection attempt was received; protocol is unsupported"},
        {kNetSSLFailNotTls, -12, "a connection attempt was received that is not recognized as tls"},
        {kNetSSLFailMinVersion, -13,
         "a connection attempt was received by a tls version that is less than the minimum supported version"},
        {kNetSSLFailMaxVersion, -14,
         "a connection attempt was received by a tls version that is greater than the minimum supported version"},
        {kNetSSLFailCipher, -15, "no matching cipher was found"},
        {kNetSSLFailCurve, -16, "no matching elliptic curve was found"},
        {kNetSSLFailNoCert, -23, "no certificate was found in the certificates message"},
        {kNetSSLFailBadCert, -20, "an invalid certificate was found in the certificates message"},
        {kNetSSLFailHost, -21, "the certificate in the certificates message was not issued to this host"},
        {kNetSSLFailUntrusted, -22, "the certificate in the certificates message is not trusted"},
        {kNetSSLFailExpired, -24, "the certificate in the certificates message is expired"},
        {kNetSSLFailHandshake, -30, "the connection attempt failed in secure handshaking"},
        {kNetSSLFailSecure, -31, "the connection failed in a secure state"},
        {kNetSSLFailCaFetch, -25, nullptr},
        {kNetSSLFailCaUsage, -26, "a ca certificate in the certificates message may not sign certificates"},
        {kNetSSLFailPurpose, -27, "the certificate in the certificates message may not be used for this purpose"},
        {kNetSSLFailNameConstraint, -28,
         "a name in the certificates message is outside the names its issuing ca may certify"},
        {kNetSSLFailPathLength, -29,
         "the certificates message has more ca certificates below a ca than that ca allows"},
};
constexpr FailureT kFailureUnknown = {kNetSSLFailUnknown, -32, "an unknown failure occurred"};

const FailureT& failureOf(std::int32_t state) {
    for (const FailureT& failure : kFailures)
        if (failure.state == state) return failure;
    return kFailureUnknown;
}

struct AlertNameT {
    std::uint8_t description;
    const char* text;
};

constexpr AlertNameT kAlertNames[] = {
        {0, "close notify"},
        {10, "unexpected message"},
        {20, "bad record mac"},
        {21, "decryption failed"},
        {22, "record overflow"},
        {30, "decompression failure"},
        {40, "handshake failure"},
        {41, "no certificate"},
        {42, "bad certificate"},
        {43, "unsupported certificate"},
        {44, "certificate revoked"},
        {45, "certificate expired"},
        {46, "certificate unknown"},
        {47, "illegal parameter"},
        {48, "unknown ca"},
        {49, "access denied"},
        {50, "decode error"},
        {51, "decrypt error"},
        {60, "export restriction"},
        {70, "protocol version"},
        {71, "insufficient security"},
        {80, "internal error"},
        {86, "inappropriate fallback"},
        {90, "user cancelled"},
        {100, "no renegotiation"},
        {109, "missing extension"},
        {110, "unsupported extension"},
        {111, "certificate unobtainable"},
        {112, "unrecognized name"},
        {113, "bad certificate status"},
        {114, "bad certificate hash"},
        {115, "unknown psk identify"},
        {116, "certificate required"},
        {120, "no application protocol"},
};

struct GroupNameT {
    std::int32_t group;
    std::uint32_t bit;
    const char* name;
};

constexpr GroupNameT kGroups[] = {
        {23, 1, "SECP256R1"},
        {29, 4, "X25519"},
        {24, 2, "SECP384R1"},
        {30, 8, "X448"},
};

const char* signatureName(std::int32_t algorithm) {
    switch (algorithm) {
    case ASN_OBJ_RSA_PKCS_MD5: return "md5WithRSAEncryption";
    case ASN_OBJ_RSA_PKCS_SHA1: return "sha1WithRSAEncryption";
    case ASN_OBJ_RSA_PKCS_SHA256: return "sha256WithRSAEncryption";
    case ASN_OBJ_RSA_PKCS_SHA384: return "sha384WithRSAEncryption";
    case ASN_OBJ_RSA_PKCS_SHA512: return "sha512WithRSAEncryption";
    case ASN_OBJ_RSASSA_PSS: return "rsassa-pss";
    case ASN_OBJ_ECDSA_SHA256: return "ecdsa-with-SHA256";
    case ASN_OBJ_ECDSA_SHA384: return "ecdsa-with-SHA384";
    case ASN_OBJ_ECDSA_SHA512: return "ecdsa-with-SHA512";
    case ASN_OBJ_ED25519: return "eddsa-ed25519";
    default: return nullptr;
    }
}

void copyText(void* buffer, std::int32_t size, const char* text) {
    if (buffer != nullptr && size > 0) TolmStrCopy(static_cast<char*>(buffer), text, size);
}

// A certificate's record as NetSSLCertInfo (the identity left alone), or
// its extended form when the buffer has exactly that size. 1, or -1 for a
// buffer too small.
std::int32_t copyCertificate(const X509CertificateT* cert, void* buffer, std::int32_t size) {
    if (buffer == nullptr || size < static_cast<std::int32_t>(sizeof(NetSSLCertInfo))) return -1;
    auto* info = static_cast<NetSSLCertInfo*>(buffer);
    std::memcpy(&info->issuer, &cert->issuer, sizeof(X509NameT));
    std::memcpy(&info->subject, &cert->subject, sizeof(X509NameT));
    info->validFrom = cert->validFrom;
    info->validUntil = cert->validUntil;
    if (size != kNetSSLCertInfoExtended) {
        info->signatureLength = static_cast<std::uint32_t>(cert->signatureLength);
        return 1;
    }
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t keyLength = static_cast<std::uint32_t>(cert->keyLength);
    const std::uint32_t exponentLength = static_cast<std::uint32_t>(cert->exponentLength);
    constexpr std::size_t kAt = offsetof(NetSSLCertInfo, signatureLength);
    std::memcpy(bytes + kAt, &keyLength, 4);
    std::memcpy(bytes + kAt + 4, &exponentLength, 4);
    std::memcpy(bytes + kAt + 8, cert->key, sizeof cert->key);
    std::memcpy(bytes + kAt + 8 + sizeof cert->key, cert->exponent, sizeof cert->exponent);
    std::memcpy(bytes + kAt + 8 + sizeof cert->key + sizeof cert->exponent, cert->fingerprint,
                sizeof cert->fingerprint);
    return 1;
}

std::int32_t socketError(const NetSSLRef* ref) {
    return ref->socket != nullptr ? SocketStatus(ref->socket, sel("serr"), 0, nullptr, 0) : ref->lastSocketError;
}

std::uint16_t clampMax(std::int32_t value, std::uint16_t minimum) {
    if (value > 0x0304) value = 0x0304;
    if (value < minimum) value = minimum;
    return static_cast<std::uint16_t>(value);
}

std::uint16_t clampMin(std::int32_t value) {
    if (value < 0x0303) value = 0x0303;
    if (value > 0x0304) value = 0x0304;
    return static_cast<std::uint16_t>(value);
}

std::int32_t parseAlpn(NetSSLRef* ref, const char* text) {
    ref->alpnCount = 0;
    ref->alpnLength = 0;
    std::memset(ref->alpnList, 0, sizeof ref->alpnList);
    if (text == nullptr) return -1;
    while (*text != '\0' && ref->alpnCount < 4) {
        const char* end = std::strchr(text, ',');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - text) : std::strlen(text);
        if (length > 0) {
            NetSslAlpnEntryT& entry = ref->alpnList[ref->alpnCount++];
            entry.length = static_cast<std::uint8_t>(length > 255 ? 255 : length);
            std::memcpy(entry.name, text, entry.length);
            entry.name[entry.length] = '\0';
            ref->alpnLength = static_cast<std::uint16_t>(ref->alpnLength + entry.length + 1);
        }
        if (end == nullptr) break;
        text = end + 1;
    }
    return 0;
}

std::int32_t setServerCertificate(NetSSLRef* ref, const void* data, std::int32_t length) {
    if (ref->serverCertDer != nullptr)
        vel::foundation::sdkMemFree(ref->serverCertDer, TolmFourCc("cert"), ref->groupId, ref->groupData);
    ref->serverCertDer = nullptr;
    ref->serverCertLength = 0;
    if (data == nullptr || length <= 0) return 0;
    if (ref->serverCert == nullptr) {
        ref->serverCert = static_cast<X509CertificateT*>(
                vel::foundation::sdkMemAlloc(sizeof(X509CertificateT), kNetSslMemTag, ref->groupId, ref->groupData));
        if (ref->serverCert == nullptr) return -1;
    }
    std::memset(ref->serverCert, 0, sizeof(X509CertificateT));
    std::uint8_t* der = nullptr;
    const std::int32_t result =
            X509LoadCertificate(static_cast<const std::uint8_t*>(data), length, &der, ref->serverCert);
    if (result > 0 && der != nullptr) {
        ref->serverCertDer = der;
        ref->serverCertLength = result;
    }
    return 0;
}

std::int32_t setServerKey(NetSSLRef* ref, const void* text, std::int32_t length) {
    if (ref->serverKey != nullptr) {
        TolmMemClear(ref->serverKey, ref->serverKeyLength);
        vel::foundation::sdkMemFree(ref->serverKey, kNetSslMemTag, ref->groupId, ref->groupData);
    }
    ref->serverKey = nullptr;
    ref->serverKeyLength = 0;
    if (text == nullptr || length <= 0) return 0;
    ref->serverKey =
            static_cast<char*>(vel::foundation::sdkMemAlloc(length + 1, kNetSslMemTag, ref->groupId, ref->groupData));
    if (ref->serverKey == nullptr) return -1;
    std::memcpy(ref->serverKey, text, static_cast<std::size_t>(length));
    ref->serverKey[length] = '\0';
    ref->serverKeyLength = length;
    return 0;
}

std::int32_t processDefaults(std::int32_t selector, std::int32_t value) {
    NetSslGlobalT* global = netssl::global();
    if (global == nullptr) return -1;
    if (selector == sel("gcph")) global->suiteMask = static_cast<std::uint32_t>(value);
    if (selector == sel("gcrv")) global->groupMask = static_cast<std::uint32_t>(value);
    // The defaults get the clamps of 'vers' and 'vmin': a lower minimum would
    // reach every connection made afterwards.
    if (selector == sel("gver")) global->maxVersion = clampMax(value, static_cast<std::uint16_t>(global->minVersion));
    if (selector == sel("gvmn")) {
        global->minVersion = clampMin(value);
        if (global->maxVersion < global->minVersion) global->maxVersion = global->minVersion;
    }
    return 0;
}

std::int32_t socketControl(NetSSLRef* ref, std::int32_t selector, std::int32_t value, void* pointer) {
    return ref->socket != nullptr ? SocketControl(ref->socket, selector, value, pointer, nullptr) : -1;
}

}  // namespace

const char* NetSSLAlertText(std::int32_t description) {
    for (const AlertNameT& alert : kAlertNames)
        if (alert.description == description) return alert.text;
    return nullptr;
}

std::int32_t NetSSLControl(NetSSLRef* ref, std::int32_t selector, std::int32_t value, std::int32_t value2,
                           void* pointer) {
    if (selector == sel("gcph") || selector == sel("gcrv") || selector == sel("gver") || selector == sel("gvmn"))
        return processDefaults(selector, value);
    if (ref == nullptr) return -1;
    const auto flag = [&](std::uint8_t& option) {
        option = value != 0 ? 1 : 0;
        return 0;
    };
    if (selector == sel("alpn")) return parseAlpn(ref, static_cast<const char*>(pointer));
    if (selector == sel("arcv")) return flag(ref->asyncRecv);
    if (selector == sel("ccrt")) {
        ref->clientCert = static_cast<std::uint8_t>(value);
        return 0;
    }
    if (selector == sel("ciph")) {
        ref->suiteMask = static_cast<std::uint32_t>(value);
        return 0;
    }
    if (selector == sel("crvd")) {
        if (value != 0 && value != 1 && value != 2 && value != 4 && value != 8) return -1;
        if (value != 0 && (ref->groupMask & static_cast<std::uint32_t>(value)) == 0) return -1;
        ref->defaultGroup = static_cast<std::uint16_t>(value);
        return 0;
    }
    if (selector == sel("curv")) {
        ref->groupMask = static_cast<std::uint32_t>(value);
        return 0;
    }
    if (selector == sel("tcrt")) return flag(ref->fetchCa);
    if (selector == sel("extn")) {
        ref->extensions = static_cast<std::uint8_t>(value);
        return 0;
    }
    if (selector == sel("host")) {
        TolmStrCopy(ref->host, pointer != nullptr ? static_cast<const char*>(pointer) : "", sizeof ref->host);
        return 0;
    }
    if (selector == sel("hreq") && ref->serverRole != 0 && ref->state == kNetSSLSecure) {
        ref->state = kNetSSLSendHelloRequest;
        return 0;
    }
    if (selector == sel("maxr") || selector == sel("maxs")) {
        (selector == sel("maxr") ? ref->maxRecv : ref->maxSend) = value;
        if (ref->socket != nullptr) SocketControl(ref->socket, selector, value, nullptr, nullptr);
        return 0;
    }
    if (selector == sel("ncrt")) return flag(ref->skipCertCheck);
    if (selector == sel("radr")) {
        ref->reuseAddress = 1;
        return 0;
    }
    if (selector == sel("rbuf")) {
        ref->recvBufferSize = value;
        return 0;
    }
    if (selector == sel("sbuf")) {
        ref->sendBufferSize = value;
        return 0;
    }
    if (selector == sel("refc")) {
        ++ref->refCount;
        return 0;
    }
    if (selector == sel("resu")) return flag(ref->resumption);
    if (selector == sel("scrt")) return setServerCertificate(ref, pointer, value);
    if (selector == sel("secu")) {
        if (ref->state != kNetSSLPlain || netssl::allocSecure(ref) == nullptr) return -1;
        ref->state = kNetSSLSendHello;
        netssl::countHandshake(1);
        return 0;
    }
    if (selector == sel("skep")) {
        ref->keepAlive = value != 0 ? 1 : 0;
        ref->keepAliveTime = value2;
        return 0;
    }
    if (selector == sel("skey")) return setServerKey(ref, pointer, value);
    if (selector == sel("snod")) return flag(ref->noDelay);
    if (selector == sel("spam")) {
        ref->verbosity = static_cast<std::uint8_t>(value);
        return 0;
    }
    if (selector == sel("spas")) {
        if (value > 128) return -1;
        TolmMemClear(ref->serverPass, sizeof ref->serverPass);
        if (pointer != nullptr)
            TolmStrSubCopy(ref->serverPass, sizeof ref->serverPass, static_cast<const char*>(pointer),
                           value > 0 ? value : 128);
        return 0;
    }
    if (selector == sel("tick")) return flag(ref->tickets);
    if (selector == sel("vers")) {
        ref->maxVersion = clampMax(value, ref->minVersion);
        return 0;
    }
    if (selector == sel("vmin")) {
        ref->minVersion = clampMin(value);
        if (ref->maxVersion < ref->minVersion) ref->maxVersion = ref->minVersion;
        return 0;
    }
    return socketControl(ref, selector, value, pointer);
}

std::int32_t NetSSLStatus(NetSSLRef* ref, std::int32_t selector, void* buffer, std::int32_t size) {
    if (selector == sel("hshk")) return netssl::handshakeCount() > 0 ? 1 : 0;
    if (ref == nullptr) return SocketStatus(nullptr, selector, 0, buffer, size);
    const NetSslSecureT* secure = ref->secure;
    const std::int32_t state = ref->state;
    if (selector == sel("addr")) {
        if (buffer != nullptr && size == 16) std::memcpy(buffer, &ref->peer, 16);
        return static_cast<std::int32_t>(ntohl(ref->peer.sin_addr.s_addr));
    }
    if (selector == sel("alpn")) {
        if (secure == nullptr) return -1;
        copyText(buffer, size, secure->alpn);
        return 0;
    }
    if (selector == sel("alrt")) {
        if (buffer == nullptr || size != 16) return -1;
        if (ref->alertLevel == 0) return 0;
        const char* text = NetSSLAlertText(ref->alertDescription);
        if (text == nullptr) return 0;
        const std::int32_t description = ref->alertDescription;
        std::memcpy(buffer, &description, 4);
        std::memcpy(static_cast<std::uint8_t*>(buffer) + 8, &text, sizeof text);
        return ref->alertSent != 0 ? 2 : 1;
    }
    if (selector == sel("cert")) {
        if (secure == nullptr) return -1;
        if (ref->certInfoFilled != 0) {
            if (buffer == nullptr || size < static_cast<std::int32_t>(sizeof(NetSSLCertInfo))) return -1;
            std::memcpy(buffer, &ref->certInfo, sizeof(NetSSLCertInfo));
            return 1;
        }
        if (state < kNetSSLSecure) return 0;
        if (secure->peerCertValid == 0) return -1;
        return copyCertificate(&secure->peerCert, buffer, size);
    }
    if (selector == sel("cfip")) return state == kNetSSLWaitCa ? 1 : 0;
    if (selector == sel("ciph")) {
        if (secure == nullptr || secure->suite == nullptr) return -1;
        copyText(buffer, size, secure->suite->name);
        return static_cast<std::int32_t>(secure->suite->bit);
    }
    if (selector == sel("crpt") || selector == sel("rsao")) {
        switch (state) {
        case kNetSSLSendHello:
        case kNetSSLSendExtensions:
        case kNetSSLSendKeyExchange:
        case kNetSSLSendCertVerify:
        case kNetSSLSendChangeCipher:
        case kNetSSLWaitChangeCipher:
        case kNetSSLPending: return 1;
        default: return 0;
        }
    }
    if (selector == sel("curv")) {
        if (secure == nullptr) return -1;
        for (const GroupNameT& group : kGroups) {
            if (group.group != secure->group) continue;
            copyText(buffer, size, group.name);
            return static_cast<std::int32_t>(group.bit);
        }
        return -1;
    }
    if (selector == sel("fail")) {
        if (state < kNetSSLFailUnknown) {
            copyText(buffer, size, "");
            return 0;
        }
        const FailureT& failure = failureOf(state);
        if (failure.text != nullptr) {
            copyText(buffer, size, failure.text);
        } else if (buffer != nullptr && size > 0) {
            char* out = static_cast<char*>(buffer);
            TolmStrCopy(out, "the request to acquire a trusted signing certificate from ", size);
            TolmStrCat(out, TolmCertServiceHost(), size);
            TolmStrCat(out, " failed", size);
        }
        return failure.code;
    }
    if (selector == sel("hres")) {
        const std::int32_t error = socketError(ref);
        std::uint32_t result;
        if (error >= -1)
            result = state >= kNetSSLFailUnknown ? TolmErrMake(kFacilitySsl, failureOf(state).code, 1)
                                                 : TolmErrMake(kFacilitySsl, 0, 0);
        else result = TolmErrMake(kFacilitySocket, error, 1);
        return static_cast<std::int32_t>(result);
    }
    if (selector == sel("htim")) return secure != nullptr ? static_cast<std::int32_t>(secure->cryptMs) : 0;
    if (selector == sel("ladd")) {
        if (buffer == nullptr || size < 16) return -1;
        std::memcpy(buffer, &ref->local, 16);
        return 0;
    }
    if (selector == sel("maxr")) return ref->maxRecv;
    if (selector == sel("maxs")) return ref->maxSend;
    if (selector == sel("recv")) return secure != nullptr ? secure->recvTotal - secure->recvHave : 0;
    if (selector == sel("resu")) return secure != nullptr && secure->resumed != 0 ? 1 : 0;
    if (selector == sel("salg")) {
        if (secure == nullptr || secure->peerCertValid == 0) return -1;
        const char* name = signatureName(secure->peerCert.signatureAlgorithm);
        if (name == nullptr) return -1;
        copyText(buffer, size, name);
        return 1;
    }
    if (selector == sel("scrt")) {
        if (ref->serverCert == nullptr || ref->serverCertLength == 0) return -1;
        return copyCertificate(ref->serverCert, buffer, size);
    }
    if (selector == sel("send")) return secure != nullptr ? secure->sendLength - secure->sendPos : 0;
    if (selector == sel("serr")) return socketError(ref);
    if (selector == sel("sock")) {
        if (buffer == nullptr || size != 8) return -1;
        std::memcpy(buffer, &ref->socket, sizeof ref->socket);
        return 0;
    }
    if (selector == sel("stat")) {
        if (state >= kNetSSLFailUnknown) return -1;
        if (state <= kNetSSLPending) return 0;
        return ref->socket != nullptr ? SocketStatus(ref->socket, sel("stat"), 0, nullptr, 0) : -1;
    }
    if (selector == sel("vers")) {
        if (secure == nullptr || secure->version == 0) return -1;
        static constexpr const char* kNames[] = {"SSLv3", "TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
        const std::uint32_t minor = secure->version & 0xff;
        if (minor < 5) copyText(buffer, size, kNames[minor]);
        return secure->version;
    }
    return ref->socket != nullptr ? SocketStatus(ref->socket, selector, 0, buffer, size) : -1;
}
