// Certificate verification: the process-wide CA store (the maker's CAs and
// the public root built in, CAs added at run time behind them), the chain
// check of a Certificate message with its cache, host-name matching and the
// missing-CA fetch.
#include <netsdk/cacert/TolmCert.h>
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/tls/NetSslInternal.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

using tolm::detail::CritGuard;

namespace {

constexpr std::uint32_t kFlagMakerOnly = 1;
constexpr std::uint32_t kFlagServiceHosts = 2;
constexpr std::uint32_t kChainLifetimeMs = 7200000;
constexpr std::int32_t kPemBodyMax = 4096;
// Where Debian's ca-certificates keeps the public root built in here.
constexpr const char* kPublicRootFile = "/usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt";

struct CaEntryT {
    X509NameT subject;
    std::uint32_t flags;
    std::int32_t keyType;
    std::int32_t curve;
    std::int32_t keyLength;
    std::uint8_t key[512];
    std::int32_t exponentLength;
    std::uint8_t exponent[16];
    std::int64_t validFrom;
    std::int64_t validUntil;
    std::int32_t groupId;
    void* groupData;
    // Added without a check and not checked since; freed with the entry.
    X509CertificateT* unchecked;
    std::atomic<std::int32_t> checked;
    CaEntryT* next;
};

// The store: readers are chain checks, writers the add, clear and set
// calls. Every field below is guarded by gStoreLock.
std::shared_mutex gStoreLock;
CaEntryT* gMaker[2];
CaEntryT* gPublicRoot;
CaEntryT* gAdded;
char gPatterns[2][256];
char gServiceHosts[3][256];
std::once_flag gRootsLoaded;

template <class Visit>
void forEachEntry(Visit visit) {
    for (CaEntryT* entry : gMaker)
        if (entry != nullptr && !visit(entry)) return;
    if (gPublicRoot != nullptr && !visit(gPublicRoot)) return;
    for (CaEntryT* entry = gAdded; entry != nullptr; entry = entry->next)
        if (!visit(entry)) return;
}

bool isRsa(std::int32_t keyType) { return keyType == ASN_OBJ_RSA_PKCS_KEY || keyType == ASN_OBJ_RSASSA_PSS; }

bool outsideValidity(std::int64_t from, std::int64_t until, std::int64_t now) {
    if (now <= 0) return false;
    return (from != 0 && now < from) || (until != 0 && now > until);
}

CaEntryT* newEntry(const X509CertificateT& cert, std::uint32_t flags) {
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    void* memory = vel::foundation::sdkMemAlloc(sizeof(CaEntryT), kNetSslMemTag, groupId, groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(CaEntryT));
    auto* entry = new (memory) CaEntryT;
    entry->subject = cert.subject;
    entry->flags = flags;
    entry->keyType = cert.keyType;
    entry->curve = cert.curve;
    entry->keyLength = cert.keyLength;
    std::memcpy(entry->key, cert.key, sizeof entry->key);
    entry->exponentLength = cert.exponentLength;
    std::memcpy(entry->exponent, cert.exponent, sizeof entry->exponent);
    entry->validFrom = cert.validFrom;
    entry->validUntil = cert.validUntil;
    entry->groupId = groupId;
    entry->groupData = groupData;
    entry->checked.store(1);
    return entry;
}

void freeEntry(CaEntryT* entry) {
    if (entry == nullptr) return;
    if (entry->unchecked != nullptr)
        vel::foundation::sdkMemFree(entry->unchecked, kNetSslMemTag, entry->groupId, entry->groupData);
    const std::int32_t groupId = entry->groupId;
    void* groupData = entry->groupData;
    entry->~CaEntryT();
    vel::foundation::sdkMemFree(entry, kNetSslMemTag, groupId, groupData);
}

bool sameEntry(const CaEntryT* entry, const X509CertificateT& cert) {
    return X509NameCompare(&entry->subject, &cert.subject, 1) == 0 && entry->keyLength == cert.keyLength &&
           std::memcmp(entry->key, cert.key, static_cast<std::size_t>(cert.keyLength)) == 0;
}

bool makerPatternMatches(const char* common) {
    for (const char* pattern : gPatterns)
        if (pattern[0] != '\0' && TolmStrMatchNoCase(common, pattern) == 0) return true;
    return false;
}

bool isServiceHost(const char* common) {
    for (const char* host : gServiceHosts)
        if (host[0] != '\0' && TolmStricmp(common, host) == 0) return true;
    return false;
}

// Results of checking one certificate against the store.
enum : std::int32_t {
    kCaOk = 0,
    kCaBadSelfSignature = -50,
    kCaNotFound = -51,
    kCaMakerRefused = -100,
    kCaServiceHostRefused = -102,
};

// With the store lock held (shared). selfCheck lets a self-signed
// certificate stand on its own: only for a CA that was put into the store
// unchecked, never for what a peer or a verified add presents. expired is
// set when the anchoring CA is outside its validity.
std::int32_t checkAgainstStore(const X509CertificateT& cert, bool selfCheck, bool* expired, std::int32_t depth) {
    if (selfCheck && X509NameCompare(&cert.issuer, &cert.subject, 1) == 0)
        return X509VerifySignature(&cert, cert.keyType, cert.curve, cert.key, cert.keyLength, cert.exponent,
                                   cert.exponentLength) == 0
                       ? kCaOk
                       : kCaBadSelfSignature;
    if (depth > 8) return kCaNotFound;
    const std::int64_t now = TolmTimeSeconds();
    std::int32_t result = kCaNotFound;
    forEachEntry([&](CaEntryT* entry) {
        if (X509NameCompare(&entry->subject, &cert.issuer, selfCheck || cert.isCA != 0 ? 1 : 0) != 0) return true;
        if (isRsa(entry->keyType) && entry->keyLength != cert.signatureLength) return true;
        if (X509VerifySignature(&cert, entry->keyType, entry->curve, entry->key, entry->keyLength, entry->exponent,
                                entry->exponentLength) != 0)
            return true;
        if ((entry->flags & kFlagMakerOnly) != 0 && !makerPatternMatches(cert.subject.common)) {
            result = kCaMakerRefused;
            return false;
        }
        if (isServiceHost(cert.subject.common) && (entry->flags & kFlagServiceHosts) == 0) {
            result = kCaServiceHostRefused;
            return false;
        }
        if (entry->checked.load() == 0) {
            bool anchorExpired = false;
            if (checkAgainstStore(*entry->unchecked, true, &anchorExpired, depth + 1) != kCaOk) return true;
            if (anchorExpired && expired != nullptr) *expired = true;
            entry->checked.store(1);
        }
        if (expired != nullptr && outsideValidity(entry->validFrom, entry->validUntil, now)) *expired = true;
        result = kCaOk;
        return false;
    });
    return result;
}

void recordFailure(NetSSLRef* ref, const X509CertificateT& cert, const X509NameT& identity) {
    if (ref->certInfoFilled != 0) return;
    ref->certInfo.identity = identity;
    ref->certInfo.issuer = cert.issuer;
    ref->certInfo.subject = cert.subject;
    ref->certInfo.validFrom = cert.validFrom;
    ref->certInfo.validUntil = cert.validUntil;
    ref->certInfo.signatureLength = static_cast<std::uint32_t>(cert.signatureLength);
    ref->certInfoFilled = 1;
}

// ---- Host names (RFC 6125).

bool labelEqual(const char* a, const char* b, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

// A DNS name of a certificate against the host: a wildcard only as the
// whole left-most label, standing for exactly one label, with at least two
// labels after it.
bool dnsNameMatches(const char* name, std::size_t length, const char* host) {
    if (length == 0 || std::memchr(name, 0, length) != nullptr) return false;
    const std::size_t hostLength = std::strlen(host);
    if (length >= 2 && name[0] == '*' && name[1] == '.') {
        const char* rest = name + 2;
        const std::size_t restLength = length - 2;
        const char* dot = static_cast<const char*>(std::memchr(rest, '.', restLength));
        if (dot == nullptr || dot == rest || dot == rest + restLength - 1) return false;
        if (std::memchr(rest, '*', restLength) != nullptr) return false;
        const char* hostDot = std::strchr(host, '.');
        if (hostDot == nullptr || hostDot == host) return false;
        const std::size_t tailLength = hostLength - static_cast<std::size_t>(hostDot + 1 - host);
        return tailLength == restLength && labelEqual(hostDot + 1, rest, restLength);
    }
    if (std::memchr(name, '*', length) != nullptr) return false;
    return length == hostLength && labelEqual(name, host, length);
}

// Walks the GeneralNames of a subjectAltName: visit(tag, bytes, length)
// until it answers true.
template <class Visit>
bool walkAltNames(const X509CertificateT* cert, Visit visit) {
    if (cert->subjectAlt == nullptr || cert->subjectAltLength <= 0) return false;
    const std::uint8_t* end = cert->subjectAlt + cert->subjectAltLength;
    std::int32_t length = 0;
    const std::uint8_t* names = AsnParseTag(cert->subjectAlt, end, ASN_TYPE_SEQUENCE, &length);
    if (names == nullptr) return false;
    const std::uint8_t* stop = names + length;
    for (const std::uint8_t* p = names; p < stop;) {
        std::int32_t tag = 0;
        const std::uint8_t* content = AsnParseHeader(p, stop, &tag, &length);
        if (content == nullptr) return false;
        if (visit(tag, content, length)) return true;
        p = content + length;
    }
    return false;
}

std::int32_t addCertificates(const void* data, std::int32_t length, bool verify);

}  // namespace

namespace netssl {

std::int32_t hostMatches(const X509CertificateT* cert, const char* host) {
    if (host == nullptr || host[0] == '\0') return 0;
    std::uint8_t address[16];
    std::int32_t addressLength = 0;
    if (inet_pton(AF_INET, host, address) == 1) addressLength = 4;
    else if (inet_pton(AF_INET6, host, address) == 1) addressLength = 16;
    if (addressLength != 0) {
        return walkAltNames(cert,
                            [&](std::int32_t tag, const std::uint8_t* bytes, std::int32_t size) {
                                return tag == 0x87 && size == addressLength &&
                                       std::memcmp(bytes, address, static_cast<std::size_t>(size)) == 0;
                            })
                       ? 1
                       : 0;
    }
    if (cert->subjectAlt != nullptr && cert->subjectAltLength > 0) {
        return walkAltNames(cert,
                            [&](std::int32_t tag, const std::uint8_t* bytes, std::int32_t size) {
                                return tag == 0x82 && dnsNameMatches(reinterpret_cast<const char*>(bytes),
                                                                     static_cast<std::size_t>(size), host);
                            })
                       ? 1
                       : 0;
    }
    return dnsNameMatches(cert->subject.common, std::strlen(cert->subject.common), host) ? 1 : 0;
}

void loadBuiltInRoots() {
    std::call_once(gRootsLoaded, [] {
        const int fd = open(kPublicRootFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        close(fd);
        X509CertificateT cert;
        if (X509LoadCertificate(reinterpret_cast<const std::uint8_t*>(text.data()),
                                static_cast<std::int32_t>(text.size()), nullptr, &cert) <= 0 ||
            cert.isCA == 0)
            return;
        CaEntryT* entry = newEntry(cert, 0);
        const std::unique_lock hold(gStoreLock);
        gPublicRoot = entry;
    });
}

std::int32_t checkCertificateMessage(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    std::int32_t at = 0;
    if (secure->version >= 0x0304) {
        if (length < 1 || 1 + body[0] > length) return fail(ref, kAlertDecodeError), -1;
        at = 1 + body[0];
    }
    if (length - at < 3) return fail(ref, kAlertDecodeError), -1;
    const std::int32_t listLength = body[at] << 16 | body[at + 1] << 8 | body[at + 2];
    at += 3;
    if (listLength != length - at) {
        fail(ref, kAlertBadCertificate);
        ref->state = kNetSSLFailBadCert;
        return -1;
    }
    if (listLength < 4) return 1;
    const std::uint8_t* list = body + at;

    CryptHashCtxT sha1;
    CryptHashInit(&sha1, CRYPT_HASH_SHA1);
    CryptHashUpdate(&sha1, list, listLength);
    CryptHashFinal(&sha1);
    bool cached = false;
    if (NetSslGlobalT* state = global(); state != nullptr) {
        const CritGuard hold(&state->crit);
        const std::uint32_t now = TolmGetTickMs();
        for (NetSslChainT& chain : state->chains) {
            if (chain.length == 0) continue;
            if (now - chain.added >= kChainLifetimeMs) {
                chain = NetSslChainT{};
                continue;
            }
            if (chain.length == static_cast<std::uint32_t>(listLength) && std::memcmp(chain.sha1, sha1.digest, 20) == 0)
                cached = true;
        }
    }

    auto* scratch = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(2 * sizeof(X509CertificateT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (scratch == nullptr) return fail(ref, kAlertInternalError), -1;
    struct Free {
        NetSSLRef* ref;
        X509CertificateT* scratch;
        ~Free() { vel::foundation::sdkMemFree(scratch, kNetSslMemTag, ref->groupId, ref->groupData); }
    } release{ref, scratch};

    const std::int64_t now = TolmTimeSeconds();
    const bool client = secure->isServer == 0;
    bool expired = false;
    std::int32_t outcome = kCaNotFound;
    const X509CertificateT* top = &secure->peerCert;  // the last certificate of the path so far
    std::int32_t pathCount = 0;
    std::int32_t failState = 0;
    std::int32_t failAlert = 0;
    {
        const std::shared_lock hold(gStoreLock);
        std::int32_t position = 0;
        for (std::int32_t index = 0; position < listLength && outcome != kCaOk; ++index) {
            if (listLength - position < 3) {
                failAlert = kAlertBadCertificate;
                break;
            }
            const std::int32_t certLength = list[position] << 16 | list[position + 1] << 8 | list[position + 2];
            position += 3;
            if (certLength > listLength - position) {
                failAlert = kAlertBadCertificate;
                break;
            }
            const std::uint8_t* der = list + position;
            position += certLength;
            if (secure->version >= 0x0304) {
                if (listLength - position < 2) {
                    failAlert = kAlertBadCertificate;
                    break;
                }
                position += 2 + (list[position] << 8 | list[position + 1]);
            }
            // Never the slot that holds the top of the path.
            X509CertificateT* cert = index == 0 ? &secure->peerCert : (top == &scratch[0] ? &scratch[1] : &scratch[0]);
            const std::int32_t parsed = X509ParseCertificate(cert, der, certLength);
            if (parsed != 0) {
                if (index == 0) secure->peerCertValid = 0;
                failAlert = parsed == X509_ERR_BLOCKLISTED ? kAlertCertificateRevoked : kAlertBadCertificate;
                break;
            }
            if (index == 0) {
                secure->peerCertValid = 1;
                if (ref->skipCertCheck != 0) {
                    secure->peerCert.subjectAlt = nullptr;
                    return 0;
                }
                if (client && hostMatches(cert, ref->host) == 0) {
                    recordFailure(ref, *cert, cert->subject);
                    failAlert = kAlertCertificateUnknown;
                    failState = kNetSSLFailHost;
                    break;
                }
                if (outsideValidity(cert->validFrom, cert->validUntil, now)) expired = true;
                pathCount = 1;
                if (!cached) outcome = checkAgainstStore(*cert, false, &expired, 0);
                continue;
            }
            if (cached) {
                // Known chain: no signatures to check, but its dates are.
                if (outsideValidity(cert->validFrom, cert->validUntil, now)) expired = true;
                continue;
            }
            if (outcome == kCaMakerRefused) break;
            const bool issuer = X509NameCompare(&cert->subject, &top->issuer, 1) == 0 &&
                                (cert->keyLength == top->signatureLength || !isRsa(cert->keyType)) && cert->isCA != 0 &&
                                (cert->pathLength == 0 || cert->pathLength >= pathCount) &&
                                X509VerifyIssuerSignature(top, cert) == 0;
            if (!issuer) continue;
            if (outsideValidity(cert->validFrom, cert->validUntil, now)) expired = true;
            ++pathCount;
            top = cert;
            outcome = checkAgainstStore(*cert, false, &expired, 0);
        }
        if (cached && failAlert == 0 && failState == 0) outcome = kCaOk;
        if (failAlert == 0 && outcome != kCaOk && outcome != kCaMakerRefused) recordFailure(ref, *top, top->issuer);
    }
    // Asked outside the store lock: the CA client adds to the store under its own lock.
    if (failAlert == 0 && outcome != kCaOk && outcome != kCaMakerRefused && client && ref->fetchCa != 0 &&
        ref->caRequest == 0 && ref->certInfoFilled != 0) {
        const std::int32_t request =
                TolmCertFetchCA(&ref->certInfo, ref->host, static_cast<std::int32_t>(ntohs(ref->peer.sin_port)));
        if (request > 0) {
            ref->caRequest = request;
            ref->caFetchCert = static_cast<X509CertificateT*>(vel::foundation::sdkMemAlloc(
                    sizeof(X509CertificateT), kNetSslMemTag, ref->groupId, ref->groupData));
            if (ref->caFetchCert != nullptr) {
                std::memcpy(ref->caFetchCert, top, sizeof(X509CertificateT));
                ref->caFetchCert->subjectAlt = nullptr;
                secure->peerCert.subjectAlt = nullptr;
                ref->state = kNetSSLWaitCa;
                return 0;
            }
        }
    }
    secure->peerCert.subjectAlt = nullptr;
    if (failAlert != 0) {
        fail(ref, failAlert);
        ref->state = failState != 0 ? failState : kNetSSLFailBadCert;
        return -1;
    }
    if (outcome != kCaOk) {
        fail(ref, kAlertUnknownCa);
        ref->state = kNetSSLFailUntrusted;
        return -1;
    }
    if (expired) {
        recordFailure(ref, secure->peerCert, secure->peerCert.subject);
        fail(ref, kAlertCertificateExpired);
        ref->state = kNetSSLFailExpired;
        return -1;
    }
    if (!cached) {
        if (NetSslGlobalT* state = global(); state != nullptr) {
            const CritGuard hold(&state->crit);
            NetSslChainT* slot = nullptr;
            const std::uint32_t tick = TolmGetTickMs();
            for (NetSslChainT& chain : state->chains) {
                if (chain.length == 0) {
                    slot = &chain;
                    break;
                }
                if (slot == nullptr || tick - chain.added > tick - slot->added) slot = &chain;
            }
            slot->added = tick;
            slot->length = static_cast<std::uint32_t>(listLength);
            std::memcpy(slot->sha1, sha1.digest, 20);
        }
    }
    secure->peerVerified = 1;
    ref->state = kNetSSLWaitPeer;
    return 0;
}

void chainCacheClear() {
    NetSslGlobalT* state = global();
    if (state == nullptr) return;
    const CritGuard hold(&state->crit);
    for (NetSslChainT& chain : state->chains) chain = NetSslChainT{};
}

}  // namespace netssl

namespace {

// Checks the saved certificate after the CA-certificate client answered.
std::int32_t verifySavedCertificate(NetSSLRef* ref) {
    if (ref->caFetchCert == nullptr || ref->secure == nullptr) return -1;
    bool expired = outsideValidity(ref->caFetchCert->validFrom, ref->caFetchCert->validUntil, TolmTimeSeconds());
    std::int32_t result;
    {
        const std::shared_lock hold(gStoreLock);
        result = checkAgainstStore(*ref->caFetchCert, false, &expired, 0);
    }
    if (result != kCaOk || expired) return -1;
    ref->secure->peerVerified = 1;
    return 0;
}

std::int32_t addCertificates(const void* data, std::int32_t length, bool verify) {
    if (data == nullptr || length <= 0) return -1;
    netssl::loadBuiltInRoots();
    const char* text = static_cast<const char*>(data);
    const char* end = text + length;
    auto findBegin = [&](const char* from) -> const char* {
        static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
        for (const char* p = from; end - p >= static_cast<std::ptrdiff_t>(sizeof kBegin - 1); ++p)
            if (std::memcmp(p, kBegin, sizeof kBegin - 1) == 0) return p;
        return nullptr;
    };
    const char* block = findBegin(text);
    const bool pem = block != nullptr;

    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    auto* buffer =
            static_cast<std::uint8_t*>(vel::foundation::sdkMemAlloc(kPemBodyMax, kNetSslMemTag, groupId, groupData));
    if (buffer == nullptr) return -112;
    auto* cert = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(sizeof(X509CertificateT), kNetSslMemTag, groupId, groupData));
    if (cert == nullptr) {
        vel::foundation::sdkMemFree(buffer, kNetSslMemTag, groupId, groupData);
        return -113;
    }

    std::int32_t added = 0;
    std::int32_t result = 0;
    std::int32_t firstFailure = 0;
    for (std::int32_t index = 0;; ++index) {
        std::int32_t derLength = 0;
        std::int32_t failure = 0;
        const char* next = end;
        if (pem) {
            if (block == nullptr) break;
            const char* bodyStart = nullptr;
            const char* bodyEnd = nullptr;
            const std::int32_t bodyLength =
                    PemFindBlock(block, static_cast<std::int32_t>(end - block), &bodyStart, &bodyEnd, nullptr, nullptr);
            next = bodyEnd != nullptr && bodyEnd < end ? bodyEnd + 1 : end;
            const std::int32_t decoded = bodyLength > 0 ? Base64Decode(bodyStart, bodyLength, nullptr, 0) : 0;
            if (decoded > kPemBodyMax) failure = -111;
            else if (decoded <= 0) failure = -1;
            else derLength = Base64Decode(bodyStart, bodyLength, buffer, kPemBodyMax);
            if (failure == 0 && derLength <= 0) failure = -1;
        } else {
            if (index > 0) break;
            if (length > kPemBodyMax) failure = -111;
            else {
                std::memcpy(buffer, text, static_cast<std::size_t>(length));
                derLength = length;
            }
        }
        if (failure == 0) {
            const std::int32_t parsed = X509ParseCertificate(cert, buffer, derLength);
            cert->subjectAlt = nullptr;
            if (parsed == X509_ERR_BLOCKLISTED) failure = -103;
            else if (parsed != 0 || cert->isCA == 0) failure = -1;
        }
        if (failure == 0) {
            std::unique_lock hold(gStoreLock);
            bool duplicate = false;
            forEachEntry([&](CaEntryT* entry) {
                duplicate = sameEntry(entry, *cert);
                return !duplicate;
            });
            if (!duplicate && verify) {
                bool expired = outsideValidity(cert->validFrom, cert->validUntil, TolmTimeSeconds());
                const std::int32_t check = checkAgainstStore(*cert, false, &expired, 0);
                if (check == kCaMakerRefused || check == kCaServiceHostRefused) failure = -103;
                else if (check != kCaOk || expired) failure = -1;
            }
            if (failure == 0 && !duplicate) {
                CaEntryT* entry = newEntry(*cert, 0);
                if (entry != nullptr && !verify) {
                    entry->unchecked = static_cast<X509CertificateT*>(vel::foundation::sdkMemAlloc(
                            sizeof(X509CertificateT), kNetSslMemTag, entry->groupId, entry->groupData));
                    if (entry->unchecked == nullptr) {
                        freeEntry(entry);
                        entry = nullptr;
                    } else {
                        std::memcpy(entry->unchecked, cert, sizeof(X509CertificateT));
                        entry->checked.store(0);
                    }
                }
                if (entry == nullptr) {
                    failure = -113;
                } else {
                    CaEntryT** tail = &gAdded;
                    while (*tail != nullptr) tail = &(*tail)->next;
                    *tail = entry;
                    ++added;
                }
            }
        }
        if (failure != 0) {
            if (firstFailure == 0) firstFailure = failure;
            if (index == 0 && (!pem || verify)) {
                result = failure;
                break;
            }
            // A bundle of roots added unchecked goes on past one bad block.
            if (!verify) {
                if (!pem) break;
                block = findBegin(next);
                continue;
            }
            if (failure == -103) result = -103;
            break;
        }
        if (!pem) break;
        block = findBegin(next);
    }
    TolmMemClear(buffer, kPemBodyMax);
    vel::foundation::sdkMemFree(buffer, kNetSslMemTag, groupId, groupData);
    vel::foundation::sdkMemFree(cert, kNetSslMemTag, groupId, groupData);
    if (added == 0 && firstFailure != 0) return result != 0 ? result : firstFailure;
    return added;
}

}  // namespace

namespace netssl {
std::int32_t verifyAgainAfterFetch(NetSSLRef* ref) { return verifySavedCertificate(ref); }
}  // namespace netssl

std::int32_t NetSSLAddCACerts(const void* data, std::int32_t length) { return addCertificates(data, length, true); }

std::int32_t NetSSLAddCACertsUnverified(const void* data, std::int32_t length) {
    return addCertificates(data, length, false);
}

std::int32_t NetSSLCheckAddedCACerts() {
    netssl::loadBuiltInRoots();
    const std::shared_lock hold(gStoreLock);
    std::int32_t failed = 0;
    for (CaEntryT* entry = gAdded; entry != nullptr; entry = entry->next) {
        if (entry->checked.load() != 0) continue;
        bool expired = false;
        if (checkAgainstStore(*entry->unchecked, true, &expired, 0) == kCaOk) entry->checked.store(1);
        else ++failed;
    }
    return failed;
}

void NetSSLClearAddedCACerts() {
    CaEntryT* list;
    {
        const std::unique_lock hold(gStoreLock);
        list = gAdded;
        gAdded = nullptr;
    }
    while (list != nullptr) {
        CaEntryT* next = list->next;
        freeEntry(list);
        list = next;
    }
    netssl::chainCacheClear();
}

std::int32_t NetSSLVerifyRsaDigest(const std::uint8_t* signature, std::int32_t signatureLength,
                                   const std::uint8_t* digest, std::int32_t digestLength, std::int32_t hashType,
                                   const std::uint8_t* modulus, std::int32_t modulusLength,
                                   const std::uint8_t* exponent, std::int32_t exponentLength) {
    if (digest == nullptr || digestLength <= 0 || digestLength > 64) return -1;
    auto* record = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(sizeof(X509CertificateT), kNetSslMemTag, 0, nullptr));
    if (record == nullptr) return -1;
    std::memset(record, 0, sizeof *record);
    std::int32_t result = CryptSigVerifyInit(record, 0, modulus, modulusLength, exponent, exponentLength);
    if (result == 0) {
        CryptHashCtxT hash;
        CryptHashInit(&hash, static_cast<CryptHashType>(hashType));
        std::memcpy(hash.digest, digest, static_cast<std::size_t>(digestLength));
        hash.digest_size = digestLength;
        result = CryptSigVerify(record, &hash, signature, signatureLength);
    }
    vel::foundation::sdkMemFree(record, kNetSslMemTag, 0, nullptr);
    return result;
}

std::int32_t NetSSLSetMakerTrust(const NetSSLMakerTrustT* trust) {
    CaEntryT* made[2] = {};
    if (trust != nullptr) {
        for (int i = 0; i < 2; ++i) {
            if (trust->caCertificates[i] == nullptr || trust->caLengths[i] <= 0) continue;
            X509CertificateT cert;
            const std::int32_t loaded = X509LoadCertificate(static_cast<const std::uint8_t*>(trust->caCertificates[i]),
                                                            trust->caLengths[i], nullptr, &cert);
            if (loaded > 0 && cert.isCA != 0) made[i] = newEntry(cert, kFlagMakerOnly | kFlagServiceHosts);
            if (made[i] == nullptr) {
                freeEntry(made[0]);
                return -1;
            }
        }
    }
    CaEntryT* old[2];
    {
        const std::unique_lock hold(gStoreLock);
        for (int i = 0; i < 2; ++i) {
            old[i] = gMaker[i];
            gMaker[i] = made[i];
            TolmStrCopy(gPatterns[i],
                        trust != nullptr && trust->domainPatterns[i] != nullptr ? trust->domainPatterns[i] : "",
                        sizeof gPatterns[i]);
        }
        for (int i = 0; i < 3; ++i)
            TolmStrCopy(gServiceHosts[i],
                        trust != nullptr && trust->serviceHosts[i] != nullptr ? trust->serviceHosts[i] : "",
                        sizeof gServiceHosts[i]);
    }
    freeEntry(old[0]);
    freeEntry(old[1]);
    netssl::chainCacheClear();
    return 0;
}
