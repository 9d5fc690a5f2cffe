// Hello messages and negotiation: the ClientHello with its extensions, the
// ServerHello and HelloRetryRequest as a client reads them, the
// EncryptedExtensions, and the choices of version, suite, group, signature
// scheme and application protocol.
#include <netsdk/cert/Asn.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/crypt/CryptRand.h>
#include <netsdk/tls/NetSslInternal.h>

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

namespace {

// Ties the group number sent on the wire to the single bit that stands for it in groupMask and in
// stored sessions.
struct GroupRowT {
    std::int32_t id;
    std::uint32_t bit;
};
// The table order is the order of every supported_groups list sent.
constexpr GroupRowT kGroupRows[] = {{23, 1}, {29, 4}, {24, 2}, {30, 8}};

// One signature scheme: its wire number, the hash it signs with, and the key it needs. A curve of
// 0 marks the RSA rows, where no curve applies.
struct SchemeRowT {
    std::uint16_t id;
    // 0 for Ed25519, which hashes inside the signature algorithm and takes no separate digest.
    std::uint8_t hash;
    std::uint8_t family;  // 0 ECDSA, 1 EdDSA, 2 RSA
    std::uint8_t pkcs1;
    std::int32_t keyType;
    std::int32_t curve;
};
// The order is the preference order of the lists that clientHello and writeSchemeList send.
// clientHello writes the length as a fixed 26, which is 13 rows of 2 bytes, so a new row needs
// that number changed too.
constexpr SchemeRowT kSchemeRows[13] = {
        {0x0403, CRYPT_HASH_SHA256, 0, 0, ASN_OBJ_ECDSA_KEY, ASN_OBJ_SECP256R1},
        {0x0807, 0, 1, 0, ASN_OBJ_ED25519, ASN_OBJ_ED25519},
        {0x0809, CRYPT_HASH_SHA256, 2, 0, ASN_OBJ_RSASSA_PSS, 0},
        {0x0804, CRYPT_HASH_SHA256, 2, 0, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x0401, CRYPT_HASH_SHA256, 2, 1, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x0503, CRYPT_HASH_SHA384, 0, 0, ASN_OBJ_ECDSA_KEY, ASN_OBJ_SECP384R1},
        {0x080a, CRYPT_HASH_SHA384, 2, 0, ASN_OBJ_RSASSA_PSS, 0},
        {0x0805, CRYPT_HASH_SHA384, 2, 0, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x0501, CRYPT_HASH_SHA384, 2, 1, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x080b, CRYPT_HASH_SHA512, 2, 0, ASN_OBJ_RSASSA_PSS, 0},
        {0x0806, CRYPT_HASH_SHA512, 2, 0, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x0601, CRYPT_HASH_SHA512, 2, 1, ASN_OBJ_RSA_PKCS_KEY, 0},
        {0x0201, CRYPT_HASH_SHA1, 2, 1, ASN_OBJ_RSA_PKCS_KEY, 0},
};

// A linear search that returns a pointer into the constant table, or null for a scheme not
// supported here.
const SchemeRowT* schemeRow(std::int32_t id) {
    for (const SchemeRowT& row : kSchemeRows)
        if (row.id == id) return &row;
    return nullptr;
}

// SHA-256 of the ASCII text "HelloRetryRequest".
constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// A TLS 1.3 server that settles for TLS 1.2 puts these 8 bytes at the end of its random. The
// client looks for them to notice that its offer of TLS 1.3 was tampered with on the way.
constexpr std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};

// The message type readExtensions is given for a HelloRetryRequest.
constexpr std::int32_t kRetryType = 6;

constexpr std::uint32_t kTls13Suites = 0x4000 | 0x8000 | 0x10000;

// A bounded writer: once past the end it only remembers that it overflowed.
struct Out {
    std::uint8_t* data;
    std::int32_t size;
    std::int32_t at = 0;
    bool over = false;
    // The overflow flag stays set: once one write did not fit, later smaller ones are refused too.
    // This lets callers write a whole message and test over once at the end.
    bool room(std::int32_t n) {
        if (at + n > size) over = true;
        return !over;
    }
    void u8(std::uint32_t v) {
        if (room(1)) data[at++] = static_cast<std::uint8_t>(v);
    }
    void u16(std::uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(std::uint32_t v) {
        u8(v >> 16);
        u16(v);
    }
    void bytes(const void* p, std::int32_t n) {
        if (n > 0 && room(n)) {
            std::memcpy(data + at, p, static_cast<std::size_t>(n));
            at += n;
        }
    }
    // A 2-byte length in front of what follows, filled by end16.
    std::int32_t begin16() {
        const std::int32_t mark = at;
        u16(0);
        return mark;
    }
    void end16(std::int32_t mark) {
        // After an overflow the mark may point at a placeholder that was not written, so nothing
        // is patched.
        if (over) return;
        // The 2 bytes of the length field do not count themselves: a mark of 40 with at now 50
        // gives 8.
        const std::int32_t length = at - mark - 2;
        data[mark] = static_cast<std::uint8_t>(length >> 8);
        data[mark + 1] = static_cast<std::uint8_t>(length);
    }
};

// A bounded reader: a read past the end marks it bad and gives zeros.
struct In {
    const std::uint8_t* data;
    std::int32_t size;
    std::int32_t at = 0;
    bool bad = false;
    bool has(std::int32_t n) {
        // With size 10 and at 8, a request for 3 bytes marks the reader bad. The flag stays set,
        // so several reads can be made before one check.
        if (n < 0 || at + n > size) bad = true;
        return !bad;
    }
    std::uint32_t u8() { return has(1) ? data[at++] : 0; }
    std::uint32_t u16() {
        // The high byte is read in a statement of its own, because C++ does not fix the order in
        // which the two operands of the | would be evaluated.
        const std::uint32_t high = u8();
        return high << 8 | u8();
    }
    // Gives a pointer into the message and not a copy, so it is valid as long as the message
    // buffer is. After a failed read it is null and must not be used before bad has been tested.
    const std::uint8_t* take(std::int32_t n) {
        if (!has(n)) return nullptr;
        const std::uint8_t* p = data + at;
        at += n;
        return p;
    }
    std::int32_t left() const { return size - at; }
};

// The server_name extension carries DNS names and not addresses, so clientHello leaves it out when
// this is true.
bool isIpLiteral(const char* host) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, host, &v4) == 1 || inet_pton(AF_INET6, host, &v6) == 1;
}

// Follows the table order and not the size of the bits: a mask of 6 holds the bits 4 and 2 and
// gives group 29, which stands before 24. An empty mask gives 0.
std::int32_t firstEnabledGroup(std::uint32_t mask) {
    for (const GroupRowT& row : kGroupRows)
        if ((row.bit & mask) != 0) return row.id;
    return 0;
}

// ref->defaultGroup is a bit like those in the mask. When it is not enabled the first enabled
// group is used: mask 5 with default 2 gives group 23.
std::int32_t defaultGroup(const NetSSLRef* ref) {
    if ((ref->defaultGroup & ref->groupMask) != 0) return netssl::groupOfBit(ref->defaultGroup);
    return firstEnabledGroup(ref->groupMask);
}

// Fails with the alert (and, when named, enters a failure state of its own).
std::int32_t refuse(NetSSLRef* ref, std::int32_t alert, std::int32_t state = 0) {
    netssl::fail(ref, alert);
    if (state != 0) ref->state = state;
    return -1;
}

// The transcript becomes the message_hash form of the first ClientHello.
void transcriptToMessageHash(NetSslSecureT* secure) {
    // Both running hashes are converted, so whichever one the suite uses stays right. This has to
    // happen after the first ClientHello was added and before the HelloRetryRequest is.
    for (const std::int32_t index : {kTranscriptSha256, kTranscriptSha384}) {
        // The final value is taken from a copy; the context itself is then started afresh with the
        // replacement message.
        CryptHashCtxT copy = secure->transcript[index];
        CryptHashFinal(&copy);
        const std::int32_t size = copy.digest_size;
        CryptHashInit(&secure->transcript[index], index == kTranscriptSha256 ? CRYPT_HASH_SHA256 : CRYPT_HASH_SHA384);
        // Type 254 is message_hash, followed by a 3-byte length. With SHA-256 the header is fe 00
        // 00 20, and 32 bytes of digest follow.
        const std::uint8_t header[4] = {254, 0, 0, static_cast<std::uint8_t>(size)};
        CryptHashUpdate(&secure->transcript[index], header, 4);
        CryptHashUpdate(&secure->transcript[index], copy.digest, size);
    }
}

// The hash of no input at all, which the TLS 1.3 key schedule uses as context where there is no
// transcript yet.
void emptyHash(std::int32_t hashType, std::uint8_t* out) {
    CryptHashCtxT hash;
    CryptHashInit(&hash, hashType);
    CryptHashFinal(&hash);
    std::memcpy(out, hash.digest, static_cast<std::size_t>(hash.digest_size));
}

// The PSK and binder of a ticket over the ClientHello so far (the header
// carries the full length); the running transcript is continued after a
// HelloRetryRequest.
void computeBinder(NetSslSecureT* secure, const NetSslTicketT& ticket, const std::uint8_t* header,
                   const std::uint8_t* body, std::int32_t partialLength, std::uint8_t* binder) {
    const std::int32_t hashType = static_cast<std::int32_t>(ticket.hashType);
    const std::int32_t size = CryptHashGetSize(hashType);
    // The PSK is not stored with the ticket but made from the resumption secret and the ticket's
    // nonce. It is left in secure->psk, so the call has a lasting effect beyond the binder.
    netssl::hkdfExpandLabel(hashType, ticket.resumptionMaster, size, "resumption", ticket.nonce, ticket.nonceLength,
                            secure->psk, size);
    secure->pskLength = size;
    static const std::uint8_t kZeros[64] = {};
    std::uint8_t early[64], binderKey[64], finishedKey[64], empty[64], hash[64];
    // From here the chain is the one of the TLS 1.3 key schedule: PSK to early secret, early
    // secret to binder key, binder key to the finished key that the HMAC below uses. The salt is
    // one hash length of zeros.
    netssl::hkdfExtract(hashType, kZeros, size, secure->psk, size, early);
    emptyHash(hashType, empty);
    netssl::hkdfExpandLabel(hashType, early, size, "res binder", empty, size, binderKey, size);
    netssl::hkdfExpandLabel(hashType, binderKey, size, "finished", nullptr, 0, finishedKey, size);
    CryptHashCtxT running;
    // This branch serves a server reading the second ClientHello; a client offers no ticket after
    // a retry. The context is copied, so the running transcript itself is not advanced.
    if (secure->retryDone != 0) {
        running = secure->transcript[hashType == CRYPT_HASH_SHA256 ? kTranscriptSha256 : kTranscriptSha384];
    } else {
        CryptHashInit(&running, hashType);
    }
    // The header gives the length of the complete message although partialLength stops before the
    // binders. Both sides have to hash it in this form, or the binders would differ.
    CryptHashUpdate(&running, header, 4);
    CryptHashUpdate(&running, body, partialLength);
    CryptHashFinal(&running);
    std::memcpy(hash, running.digest, static_cast<std::size_t>(size));
    CryptHmacCalc(binder, size, hash, size, finishedKey, size, hashType);
    // These secrets are used up; the PSK itself stays in secure for the key schedule.
    TolmMemClear(early, sizeof early);
    TolmMemClear(binderKey, sizeof binderKey);
    TolmMemClear(finishedKey, sizeof finishedKey);
}

// The ALPN choice: this side's names in its order against the peer's list.
std::int32_t readAlpn(NetSSLRef* ref, In& in) {
    NetSslSecureT* secure = ref->secure;
    const std::int32_t listLength = static_cast<std::int32_t>(in.u16());
    const std::uint8_t* list = in.take(listLength);
    if (in.bad) return refuse(ref, kAlertDecodeError);
    if (listLength == 0) return refuse(ref, kAlertHandshakeFailure);
    // Nothing is chosen if no names are configured, and an earlier choice stands, as on the second
    // ClientHello after a retry.
    if (ref->alpnCount == 0 || secure->alpn[0] != '\0') return 0;
    for (std::int32_t mine = 0; mine < ref->alpnCount; ++mine) {
        const NetSslAlpnEntryT& entry = ref->alpnList[mine];
        // The peer's list is read again from its start for each of this side's names; that is what
        // makes this side's order decide.
        for (In names{list, listLength}; names.left() > 0;) {
            const std::int32_t length = static_cast<std::int32_t>(names.u8());
            const std::uint8_t* name = names.take(length);
            if (names.bad) return refuse(ref, kAlertDecodeError);
            // The lengths are compared first, so memcmp stays within the received name and h2 does
            // not match a longer name that begins the same way.
            if (length == entry.length && std::memcmp(name, entry.name, entry.length) == 0) {
                std::memcpy(secure->alpn, entry.name, entry.length);
                secure->alpn[entry.length] = '\0';
                return 0;
            }
        }
    }
    // Both sides have names but none in common, which is an error and not a silent fallback.
    return refuse(ref, kAlertNoApplicationProtocol);
}

}  // namespace

namespace netssl {

// An unknown group gives 0. Callers test the result against groupMask with &, so unknown and
// disabled groups are refused by the same check.
std::uint32_t groupBit(std::int32_t group) {
    for (const GroupRowT& row : kGroupRows)
        if (row.id == group) return row.bit;
    return 0;
}

// The argument must be exactly one bit of the table; a combination such as 3 gives 0.
std::int32_t groupOfBit(std::uint32_t bit) {
    for (const GroupRowT& row : kGroupRows)
        if (row.bit == bit) return row.id;
    return 0;
}

std::int32_t schemeKnown(std::int32_t scheme) { return schemeRow(scheme) != nullptr ? 1 : 0; }

// -1 marks an unknown scheme, as 0 is a valid answer: Ed25519 has no separate hash.
std::int32_t schemeHash(std::int32_t scheme) {
    const SchemeRowT* row = schemeRow(scheme);
    return row != nullptr ? row->hash : -1;
}

std::int32_t schemeIsPkcs1(std::int32_t scheme) {
    const SchemeRowT* row = schemeRow(scheme);
    return row != nullptr && row->pkcs1 != 0 ? 1 : 0;
}

// Puts the 4-byte handshake header in front of the body: type 1 with 300 bytes gives 01 00 01 2c.
// Header and body go to writeRecord as two pieces, so no joined copy is needed; 22 is the record
// type for handshake messages.
std::int32_t writeHandshake(NetSSLRef* ref, std::uint8_t type, const std::uint8_t* body, std::int32_t length) {
    const std::uint8_t header[4] = {type, static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    return writeRecord(ref, 22, header, 4, body, length);
}

// Chooses the scheme this side will sign with: the first one in the peer's order that is in the
// table and fits its own certificate's key. 0 means that none fits, and the callers answer with a
// handshake failure.
std::int32_t chooseOwnScheme(NetSSLRef* ref, const std::uint8_t* list, std::int32_t length) {
    const bool v13 = ref->secure->version >= 0x0304;
    const X509CertificateT* cert = ref->serverCert != nullptr && ref->serverCertLength > 0 ? ref->serverCert : nullptr;
    const std::int32_t count = length == 2 || length == 3 ? 1 : length / 2;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = list[2 * i] << 8 | list[2 * i + 1];
        const SchemeRowT* row = schemeRow(id);
        // Peers still list the PKCS #1 schemes for certificate signatures, but a TLS 1.3
        // CertificateVerify may not use them.
        if (row == nullptr || (v13 && row->pkcs1 != 0)) continue;
        // Without a certificate nothing will be signed, so the first known scheme is enough to
        // show that the list is usable.
        if (cert == nullptr) return id;
        const std::int32_t keyType = cert->keyType;
        if (keyType == ASN_OBJ_RSA_PKCS_KEY || keyType == ASN_OBJ_RSASSA_PSS) {
            // The key type in the certificate decides between the two PSS forms: a plain RSA key
            // takes 0x0804, one marked as PSS takes 0x0809, though the hash is the same.
            if (row->family == 2 && row->keyType == keyType) return id;
        } else if (keyType == ASN_OBJ_ECDSA_KEY) {
            // TLS 1.3 ties an ECDSA scheme to a curve, so 0x0403 needs a P-256 key. In TLS 1.2 the
            // scheme names just the hash, and any curve will do.
            if (row->family == 0 && (!v13 || row->curve == cert->curve)) return id;
        } else if (keyType == ASN_OBJ_ED25519) {
            if (row->family == 1) return id;
        } else {
            return id;
        }
    }
    return 0;
}

// Gives 0 when the hello was sent, 1 while the key pair is still being made, and -1 after a
// failure. It can be called again after a 1, since nothing has been written by then; after a
// HelloRetryRequest it builds the second hello.
std::int32_t clientHello(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    const std::uint16_t maxVersion = ref->maxVersion;
    const std::uint16_t minVersion = ref->minVersion;
    const bool v13 = maxVersion >= 0x0304;
    NetSslSessionT* entry = static_cast<NetSslSessionT*>(
            vel::foundation::sdkMemAlloc(sizeof(NetSslSessionT), kNetSslMemTag, ref->groupId, ref->groupData));
    if (entry == nullptr) return refuse(ref, kAlertInternalError);
    // The entry may hold a master or resumption secret. The destructor clears and frees it on each
    // of the many return paths below.
    struct Wipe {
        NetSSLRef* ref;
        NetSslSessionT* entry;
        ~Wipe() {
            TolmMemClear(entry, sizeof *entry);
            vel::foundation::sdkMemFree(entry, kNetSslMemTag, ref->groupId, ref->groupData);
        }
    } wipe{ref, entry};

    // The group of a stored ticket is tried first, as that server has already used it, which makes
    // a HelloRetryRequest less likely. After a retry the group is set already and this block is
    // skipped.
    if (v13 && secure->group == 0) {
        std::int32_t group = 0;
        if (sessionFind(ref, kSessionTicket, entry, 0) != 0 && (entry->groupBit & ref->groupMask) != 0)
            group = groupOfBit(entry->groupBit);
        if (group == 0) group = defaultGroup(ref);
        secure->group = group;
    }
    // One key pair is made for one group. kexActive and keyShareMade let a repeated call continue
    // the work instead of starting it again.
    if (v13 && secure->group != 0 && secure->keyShareMade == 0) {
        if (secure->kexActive == 0 && kexStart(secure, secure->group) != 0) return refuse(ref, -1);
        const std::int32_t made = kexMakeKeyPair(secure);
        if (made > 0) return 1;
        if (made < 0) return refuse(ref, -1);
    }

    // A TLS 1.3 hello still says 0x0303 in its old version field; the real offer is in the
    // supported_versions extension further down.
    const std::uint16_t legacy = v13 ? 0x0303 : maxVersion;
    secure->version = v13 ? 0x0304 : maxVersion;
    secure->offeredVersion = legacy;
    // The second hello after a retry must repeat the random and the session id of the first, so
    // they are made once.
    if (secure->retryDone == 0) {
        CryptRandGet(secure->clientRandom, 32);
        // TLS 1.2 and older put the time in the first 4 bytes of the random, highest byte first;
        // the shifts are 24, 16, 8 and 0. TLS 1.3 keeps all 32 bytes random.
        if (!v13) {
            const std::uint32_t now = static_cast<std::uint32_t>(TolmTimeSeconds());
            for (int i = 0; i < 4; ++i) secure->clientRandom[i] = static_cast<std::uint8_t>(now >> (24 - 8 * i));
        }
        secure->legacyIdLength = 0;
        // A session is offered only with its suite among those offered.
        std::uint32_t offer = ref->suiteMask;
        if (v13 && (offer & kTls13Suites) == 0) offer |= kTls13Suites;
        // A stored TLS 1.2 session is offered even in a TLS 1.3 hello, since the server may still
        // settle for the older version. Its version has to lie within the configured range.
        if (ref->resumption != 0 && sessionFind(ref, kSessionTls12, entry, 0) != 0 && entry->version >= minVersion &&
            entry->version <= maxVersion && (entry->suiteBit & offer) != 0) {
            std::memcpy(secure->legacyId, entry->id, 32);
            secure->legacyIdLength = 32;
            // Loaded ahead of the answer. If the server does not resume, clientServerHello clears
            // it again.
            std::memcpy(secure->masterSecret, entry->master, 48);
            secure->sentSessionId = 1;
            secure->pskSuiteBit = entry->suiteBit;
            secure->pskVersion = entry->version;
        } else if (v13) {
            // With no session to offer, a TLS 1.3 hello carries a random id, so that it looks like
            // a resumption to middleboxes. The server has to echo it, which clientServerHello
            // checks.
            CryptRandGet(secure->legacyId, 32);
            secure->legacyIdLength = 32;
        }
    }

    static constexpr std::int32_t kBodyMax = 4096;
    std::uint8_t body[kBodyMax];
    Out out{body, kBodyMax};
    out.u16(legacy);
    out.bytes(secure->clientRandom, 32);
    out.u8(secure->legacyIdLength);
    out.bytes(secure->legacyId, secure->legacyIdLength);
    std::uint32_t mask = ref->suiteMask;
    if (v13 && (mask & kTls13Suites) == 0) mask |= kTls13Suites;
    bool groupsForced = v13;
    const std::int32_t suitesMark = out.begin16();
    secure->offeredMask = 0;
    for (const NetSslSuiteT& suite : kNetSslSuites) {
        if (suite.minVersion > maxVersion || (suite.bit & mask) == 0) continue;
        out.u16(suite.id);
        // Remembers what was really offered; clientServerHello refuses a suite outside this set.
        secure->offeredMask |= suite.bit;
        // ECDHE needs a group both sides know, so such a suite makes the group extension
        // compulsory whatever ref->extensions says.
        if (suite.kex == kKexEcdhe) groupsForced = true;
    }
    out.end16(suitesMark);
    // An empty suite list would be malformed, so the call fails before anything has been sent.
    if (secure->offeredMask == 0) return refuse(ref, -1);
    // One compression method, the null method.
    out.u8(1);
    out.u8(0);

    // Bit 1 asks for the server name, 2 for the signature schemes, 4 for ALPN and 8 for the
    // groups.
    const std::uint32_t extensions = ref->extensions | (groupsForced ? 8u : 0u);
    NetSslTicketT* offered = nullptr;
    if (extensions != 0) {
        const std::int32_t extMark = out.begin16();
        if ((extensions & 1) != 0 && ref->host[0] != '\0' && !isIpLiteral(ref->host)) {
            const std::int32_t length = static_cast<std::int32_t>(std::strlen(ref->host));
            out.u16(0);
            // Three nested lengths: a host of 11 characters gives 16 for the extension, 14 for the
            // list and 11 for the name. The list adds the type byte and the name length, the
            // extension adds the list length.
            out.u16(length + 5);
            out.u16(length + 3);
            out.u8(0);
            out.u16(length);
            out.bytes(ref->host, length);
        }
        if ((extensions & 8) != 0 && (ref->groupMask & kNetSslAllGroups) != 0) {
            out.u16(10);
            const std::int32_t mark = out.begin16();
            const std::int32_t list = out.begin16();
            for (const GroupRowT& row : kGroupRows)
                if ((row.bit & ref->groupMask) != 0) out.u16(row.id);
            out.end16(list);
            out.end16(mark);
            // The ec_point_formats extension (11) as finished bytes: extension length 2, one
            // format, and that is 0, the uncompressed form.
            const std::uint8_t formats[] = {0, 11, 0, 2, 1, 0};
            out.bytes(formats, sizeof formats);
        }
        if ((extensions & 4) != 0 && ref->alpnCount > 0) {
            out.u16(16);
            const std::int32_t mark = out.begin16();
            const std::int32_t list = out.begin16();
            for (std::int32_t i = 0; i < ref->alpnCount; ++i) {
                out.u8(ref->alpnList[i].length);
                out.bytes(ref->alpnList[i].name, ref->alpnList[i].length);
            }
            out.end16(list);
            out.end16(mark);
        }
        // An empty renegotiation_info says that this is a first handshake. A hello that offers
        // nothing below TLS 1.3 has no use for it, as that version has no renegotiation.
        if (minVersion < 0x0304) {
            const std::uint8_t renegotiation[] = {0xff, 0x01, 0, 1, 0};
            out.bytes(renegotiation, sizeof renegotiation);
        }
        if (v13) {
            out.u16(51);
            const std::int32_t mark = out.begin16();
            const std::int32_t list = out.begin16();
            // Without a key pair the list stays empty, which is allowed; a server can then name
            // the group it wants in a HelloRetryRequest.
            if (secure->group != 0 && secure->keyShareMade != 0) {
                out.u16(static_cast<std::uint32_t>(secure->group));
                out.u16(static_cast<std::uint32_t>(secure->ownPublicLength));
                out.bytes(secure->ownPublic, secure->ownPublicLength);
            }
            out.end16(list);
            out.end16(mark);
            out.u16(43);
            const std::int32_t versionsMark = out.begin16();
            // One byte counts the list in bytes. A range from 0x0303 to 0x0304 gives 4, followed
            // by 0304 and 0303, the newest first.
            out.u8(2 * (maxVersion - minVersion + 1));
            for (std::int32_t version = maxVersion; version >= minVersion; --version) out.u16(version);
            out.end16(versionsMark);
            if (secure->cookieLength > 0) {
                out.u16(44);
                out.u16(secure->cookieLength + 2u);
                out.u16(secure->cookieLength);
                out.bytes(secure->cookie, secure->cookieLength);
                // The cookie from a HelloRetryRequest is returned once and then counts as used.
                secure->cookieLength = 0;
            }
        }
        if ((extensions & 2) != 0 || v13) {
            out.u16(13);
            // Two bytes for the list length and 26 for the 13 rows of kSchemeRows.
            out.u16(2 + 26);
            out.u16(26);
            for (const SchemeRowT& row : kSchemeRows) out.u16(row.id);
        }
        // psk_key_exchange_modes with the single mode 1: a PSK is used together with a fresh key
        // exchange. This fits clientServerHello, which demands a key share on resumption too.
        const std::uint8_t modes[] = {0, 45, 0, 2, 1, 1};
        out.bytes(modes, sizeof modes);

        // A ticket goes last, offered once; after a HelloRetryRequest none is.
        if (v13 && ref->resumption != 0 && secure->retryDone == 0 && sessionFind(ref, kSessionTicket, entry, 1) != 0 &&
            (entry->suiteBit & secure->offeredMask) != 0 &&
            (entry->ticket.hashType == CRYPT_HASH_SHA256 || entry->ticket.hashType == CRYPT_HASH_SHA384)) {
            offered = &entry->ticket;
            const std::int32_t size = CryptHashGetSize(static_cast<std::int32_t>(offered->hashType));
            out.u16(41);
            // For a ticket of 32 bytes and SHA-256 the extension is 2 + 2 + 32 + 4 + 2 + 1 + 32 =
            // 75 bytes, the identity list 38 and the binder list 33.
            out.u16(2 + 2 + offered->ticketLength + 4 + 2 + 1 + size);
            out.u16(2 + offered->ticketLength + 4);
            out.u16(offered->ticketLength);
            out.bytes(offered->ticket, offered->ticketLength);
            // The age in milliseconds plus the server's offset, wrapping at 32 bits as the
            // protocol wants. The offset hides the true age from anyone watching several
            // connections.
            const std::uint32_t age =
                    static_cast<std::uint32_t>(TolmTimeSeconds() - offered->issued) * 1000u + offered->ageAdd;
            out.u8(age >> 24);
            out.u8(age >> 16);
            out.u8(age >> 8);
            out.u8(age);
            out.u16(1 + size);
            out.u8(size);
            const std::int32_t binderAt = out.at;
            // Zeros hold the place of the binder. The whole hello has to have its final length
            // first, because the binder covers the length fields in front of it.
            for (std::int32_t i = 0; i < size; ++i) out.u8(0);
            // Closed before the binder is computed, since the extension length is part of the
            // hashed bytes.
            out.end16(extMark);
            if (!out.over) {
                const std::uint8_t header[4] = {1, static_cast<std::uint8_t>(out.at >> 16),
                                                static_cast<std::uint8_t>(out.at >> 8),
                                                static_cast<std::uint8_t>(out.at)};
                // The hash stops 3 bytes before the binder: the 2-byte length of the binder list
                // and the 1-byte binder length are left out. The result then replaces the zeros.
                computeBinder(secure, *offered, header, body, binderAt - 3, body + binderAt);
                secure->pskOffered = 1;
                secure->pskSuiteBit = entry->suiteBit;
            }
        } else {
            out.end16(extMark);
        }
    }
    if (out.over) return refuse(ref, -1);

    if (v13) {
        const std::uint8_t header[4] = {1, static_cast<std::uint8_t>(out.at >> 16),
                                        static_cast<std::uint8_t>(out.at >> 8), static_cast<std::uint8_t>(out.at)};
        // A digest of the complete hello, kept to compare the second one with. A retry that led to
        // the very same hello would achieve nothing, so it is refused.
        CryptHashCtxT hash;
        CryptHashInit(&hash, CRYPT_HASH_SHA256);
        CryptHashUpdate(&hash, header, 4);
        CryptHashUpdate(&hash, body, out.at);
        CryptHashFinal(&hash);
        if (secure->retryDone != 0 && std::memcmp(hash.digest, secure->firstHelloHash, 32) == 0)
            return refuse(ref, kAlertIllegalParameter);
        std::memcpy(secure->firstHelloHash, hash.digest, 32);
    }
    if (writeHandshake(ref, 1, body, out.at) != 0) return refuse(ref, -1);
    // Sets the starting point for the order tables, where {1, 2} allows a ServerHello as the first
    // answer.
    secure->lastType = 1;
    return 0;
}

// Reads the extension block of several messages for both roles and puts the results into secure.
// secure->version has to be set before the call, because the group and key share rules depend on
// it. Extensions not listed in the switch are skipped.
std::int32_t readExtensions(NetSSLRef* ref, std::int32_t messageType, const std::uint8_t* data, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    const bool server = secure->isServer != 0;
    In in{data, length};
    while (in.left() > 0) {
        const std::uint32_t type = in.u16();
        const std::int32_t extLength = static_cast<std::int32_t>(in.u16());
        const std::uint8_t* ext = in.take(extLength);
        if (in.bad) return refuse(ref, kAlertDecodeError);
        In e{ext, extLength};
        switch (type) {
        case 10:
            if (!server) break;
            {
                const std::int32_t listLength = static_cast<std::int32_t>(e.u16());
                const std::uint8_t* list = e.take(listLength);
                if (e.bad || listLength < 2 || (listLength & 1) != 0) return refuse(ref, kAlertHandshakeFailure);
                std::int32_t chosen = 0;
                // Takes the first group of the client's list that is enabled here, so the client's
                // order decides.
                for (std::int32_t i = 0; i < listLength && chosen == 0; i += 2) {
                    const std::int32_t group = list[i] << 8 | list[i + 1];
                    if ((groupBit(group) & ref->groupMask) != 0) chosen = group;
                }
                // TLS 1.2 can go on without a common group, as chooseSuite then passes over the
                // ECDHE suites. TLS 1.3 here needs a key exchange.
                if (chosen == 0 && secure->version >= 0x0304) return refuse(ref, kAlertHandshakeFailure);
                // A key share names the group instead.
                if (secure->peerPublicLength == 0) secure->group = chosen;
            }
            break;
        case 45:
            if (!server) break;
            {
                const std::int32_t count = static_cast<std::int32_t>(e.u8());
                const std::uint8_t* modes = e.take(count);
                if (e.bad) return refuse(ref, kAlertDecodeError);
                // Mode 1 is a PSK with a fresh key exchange. serverClientHello accepts a ticket
                // when this flag is set and otherwise does a full handshake.
                for (std::int32_t i = 0; i < count; ++i)
                    if (modes[i] == 1) secure->pskDheKe = 1;
            }
            break;
        case 16:
            if (readAlpn(ref, e) < 0) return -1;
            secure->alpnSeen = 1;
            break;
        case 0xff01: secure->renegInfo = 1; break;
        case 13: {
            const std::int32_t listLength = static_cast<std::int32_t>(e.u16());
            const std::uint8_t* list = e.take(listLength);
            if (e.bad) return refuse(ref, kAlertDecodeError);
            secure->ownSigAlg = chooseOwnScheme(ref, list, listLength);
            if (secure->ownSigAlg == 0) return refuse(ref, kAlertHandshakeFailure);
            break;
        }
        case 51:
            // An older version does not use key shares, so a share from a client that offers both
            // versions is left alone.
            if (secure->version < 0x0304) break;
            if (server) {
                const std::int32_t listLength = static_cast<std::int32_t>(e.u16());
                In shares{e.take(listLength), listLength};
                if (e.bad) return refuse(ref, kAlertDecodeError);
                while (shares.left() > 0) {
                    const std::int32_t group = static_cast<std::int32_t>(shares.u16());
                    const std::int32_t keyLength = static_cast<std::int32_t>(shares.u16());
                    const std::uint8_t* key = shares.take(keyLength);
                    if (shares.bad) return refuse(ref, kAlertDecodeError);
                    // A share for an unknown or disabled group, or with an unfit length, is passed
                    // over and the next one is tried. The first usable share sets both the group
                    // and the peer's key.
                    if ((groupBit(group) & ref->groupMask) == 0 || keyLength == 0 ||
                        keyLength > static_cast<std::int32_t>(sizeof secure->peerPublic))
                        continue;
                    secure->group = group;
                    std::memcpy(secure->peerPublic, key, static_cast<std::size_t>(keyLength));
                    secure->peerPublicLength = keyLength;
                    break;
                }
                break;
            }
            {
                const std::int32_t group = static_cast<std::int32_t>(e.u16());
                if (e.bad) return refuse(ref, kAlertDecodeError);
                // The server may name just a group that this client has enabled.
                if ((groupBit(group) & ref->groupMask) == 0) return refuse(ref, kAlertIllegalParameter);
                if (messageType == kRetryType) {
                    // A HelloRetryRequest names the group only.
                    secure->group = group;
                    break;
                }
                // The server's key must belong to the group the client made its own key for, or no
                // shared secret could be computed.
                if (group != secure->group) return refuse(ref, kAlertIllegalParameter);
                const std::int32_t keyLength = static_cast<std::int32_t>(e.u16());
                const std::uint8_t* key = e.take(keyLength);
                if (e.bad || keyLength == 0 || keyLength > static_cast<std::int32_t>(sizeof secure->peerPublic))
                    return refuse(ref, kAlertDecodeError);
                std::memcpy(secure->peerPublic, key, static_cast<std::size_t>(keyLength));
                secure->peerPublicLength = keyLength;
            }
            break;
        case 44:
            if (server) break;
            {
                const std::int32_t cookieLength = static_cast<std::int32_t>(e.u16());
                const std::uint8_t* cookie = e.take(cookieLength);
                if (e.bad || cookieLength == 0 || cookieLength > static_cast<std::int32_t>(sizeof secure->cookie))
                    return refuse(ref, kAlertDecodeError);
                // Kept until clientHello sends it back in the second hello.
                std::memcpy(secure->cookie, cookie, static_cast<std::size_t>(cookieLength));
                secure->cookieLength = static_cast<std::uint16_t>(cookieLength);
            }
            break;
        case 41:
            // On a server acceptTicket reads this extension instead, as it needs the place of the
            // binders within the whole message.
            if (server) break;
            {
                const std::uint32_t selected = e.u16();
                if (e.bad) return refuse(ref, kAlertDecodeError);
                // clientHello offers one ticket, so 0 is its index. Setting resumed here makes the
                // later steps expect no certificate.
                if (selected == 0 && secure->pskOffered != 0) secure->resumed = 1;
                else if (secure->pskOffered == 0) return refuse(ref, kAlertIllegalParameter);
            }
            break;
        default: break;
        }
    }
    return 0;
}

// Returns the next state, or -1 after a failure. The steps build on one another: read the fixed
// fields, find the version, treat a HelloRetryRequest apart, check version and suite, and then
// read the other extensions in the light of both.
std::int32_t clientServerHello(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    In in{message + 4, length - 4};
    const std::uint32_t version = in.u16();
    const std::uint8_t* random = in.take(32);
    if (in.bad) return refuse(ref, kAlertDecodeError);
    // A HelloRetryRequest has the message type and layout of a ServerHello and is known by this
    // fixed random alone.
    const bool retry = std::memcmp(random, kRetryRandom, 32) == 0;
    const std::int32_t idLength = static_cast<std::int32_t>(in.u8());
    if (idLength > 32) return refuse(ref, kAlertIllegalParameter);
    const std::uint8_t* id = in.take(idLength);
    const std::uint16_t suiteId = static_cast<std::uint16_t>(in.u16());
    const std::uint32_t compression = in.u8();
    std::int32_t extLength = 0;
    const std::uint8_t* ext = nullptr;
    // A ServerHello of TLS 1.2 may end without an extension block, so its absence is not an error.
    if (in.left() > 0) {
        extLength = static_cast<std::int32_t>(in.u16());
        ext = in.take(extLength);
    }
    if (in.bad || in.left() != 0) return refuse(ref, kAlertDecodeError);

    // supported_versions first.
    std::uint32_t selected = 0;
    // This first pass finds the version alone. readExtensions cannot be used yet, as it needs
    // secure->version to decide what to do with a key share.
    for (In e{ext, extLength}; e.left() > 0;) {
        const std::uint32_t type = e.u16();
        const std::int32_t size = static_cast<std::int32_t>(e.u16());
        const std::uint8_t* data = e.take(size);
        if (e.bad) return refuse(ref, kAlertDecodeError);
        if (type == 43) {
            if (size != 2) return refuse(ref, kAlertDecodeError);
            selected = static_cast<std::uint32_t>(data[0] << 8 | data[1]);
        }
    }
    const NetSslSuiteT* suite = NetSslSuiteById(suiteId);

    if (retry) {
        // A second HelloRetryRequest in one handshake is not allowed, which also rules out an
        // endless exchange of hellos.
        if (secure->retryDone != 0) return refuse(ref, kAlertUnexpectedMessage);
        if (version != 0x0303 || selected != 0x0304 || ref->maxVersion < 0x0304)
            return refuse(ref, kAlertIllegalParameter);
        // The server has to echo the session id exactly, whether it was random or that of a stored
        // session.
        if (idLength != secure->legacyIdLength || std::memcmp(id, secure->legacyId, idLength) != 0)
            return refuse(ref, kAlertIllegalParameter);
        if (suite == nullptr || (suite->bit & secure->offeredMask) == 0 || suite->minVersion < 0x0304 ||
            compression != 0)
            return refuse(ref, kAlertIllegalParameter);
        // The ServerHello after the retry has to name the same suite; this is checked further
        // down.
        secure->retrySuiteBit = suite->bit;
        transcriptToMessageHash(secure);
        // Taken before keyShareMade is cleared, because it has to tell which group the first hello
        // carried a key for.
        const std::int32_t sentGroup = secure->keyShareMade != 0 ? secure->group : 0;
        kexRelease(secure);
        // Makes clientHello create a key pair for the group that the retry names.
        secure->keyShareMade = 0;
        secure->peerPublicLength = 0;
        secure->retryDone = 1;
        secure->pskOffered = 0;
        if (readExtensions(ref, kRetryType, ext, extLength) < 0) return -1;
        if (secure->group == 0 || secure->group == sentGroup) return refuse(ref, kAlertIllegalParameter);
        return kNetSSLSendHello;
    }

    if (compression != 0) return refuse(ref, kAlertIllegalParameter);
    std::uint32_t negotiated = version;
    if (selected != 0) {
        // supported_versions in a ServerHello serves TLS 1.3 and later; an older version has to be
        // given in the version field itself.
        if (selected < ref->minVersion || selected > ref->maxVersion || selected < 0x0304)
            return refuse(ref, kAlertIllegalParameter);
        negotiated = selected;
    }
    if (negotiated != ref->maxVersion && (negotiated < ref->minVersion || negotiated > ref->maxVersion))
        return refuse(ref, kAlertProtocolVersion,
                      negotiated < ref->minVersion ? kNetSSLFailMinVersion : kNetSSLFailMaxVersion);
    // The last 8 of the 32 random bytes start at offset 24. The check applies when TLS 1.3 was
    // offered and a lower version came back.
    if (negotiated < 0x0304 && ref->maxVersion >= 0x0304 && std::memcmp(random + 24, kDowngrade12, 8) == 0)
        return refuse(ref, kAlertIllegalParameter);
    secure->version = static_cast<std::uint16_t>(negotiated);
    std::memcpy(secure->serverRandom, random, 32);
    const bool v13 = negotiated >= 0x0304;
    // The suite must have been offered, must belong to the negotiated version and, after a retry,
    // must be the one named there.
    if (suite == nullptr || (suite->bit & secure->offeredMask) == 0 || (suite->minVersion >= 0x0304) != v13 ||
        (secure->retrySuiteBit != 0 && suite->bit != secure->retrySuiteBit))
        return refuse(ref, kAlertIllegalParameter, kNetSSLFailCipher);
    secure->suite = suite;
    if (!v13) {
        // A TLS 1.2 answer: key shares of a TLS 1.3 offer are not used.
        kexRelease(secure);
        secure->keyShareMade = 0;
        secure->group = 0;
    }
    // Comes after version and suite are set and, for TLS 1.2, after the group has been reset,
    // since these extensions are judged by them.
    if (readExtensions(ref, 2, ext, extLength) < 0) return -1;

    if (!v13) {
        // An echo of the offered id means that the server resumes. sentSessionId is needed as
        // well, because a TLS 1.3 offer may carry a random id that stands for no session.
        if (secure->sentSessionId != 0 && idLength == 32 && std::memcmp(id, secure->legacyId, 32) == 0) {
            // A resumed session has to keep its suite and version, as its master secret belongs to
            // them.
            if (suite->bit != secure->pskSuiteBit || negotiated != secure->pskVersion)
                return refuse(ref, kAlertIllegalParameter);
            secure->resumed = 1;
            // No certificate comes in a resumed handshake. The flag can be set because
            // storeSession12 keeps a client session only if its peer was verified.
            secure->peerVerified = 1;
            std::memcpy(secure->sessionId, id, 32);
            secure->sessionIdLength = 32;
            return kNetSSLWaitChangeCipher;
        }
        // The server chose a full handshake, so the master secret loaded by clientHello must not
        // stay behind.
        if (secure->sentSessionId != 0) TolmMemClear(secure->masterSecret, sizeof secure->masterSecret);
        std::memcpy(secure->sessionId, id, static_cast<std::size_t>(idLength));
        secure->sessionIdLength = static_cast<std::uint8_t>(idLength);
        return kNetSSLWaitPeer;
    }
    if (idLength != secure->legacyIdLength || std::memcmp(id, secure->legacyId, idLength) != 0)
        return refuse(ref, kAlertIllegalParameter);
    // The handshake cannot go on without the server's key share, in a resumed handshake either.
    if (secure->group == 0 || secure->peerPublicLength == 0) return refuse(ref, kAlertIllegalParameter);
    if (secure->resumed != 0) {
        // TLS 1.3 lets the server resume with a different suite, provided that the hash is the
        // same, since the PSK is bound to the hash. The ticket's suite is looked up by its bit to
        // compare the two.
        if (suite->bit != secure->pskSuiteBit) {
            const NetSslSuiteT* ticketSuite = nullptr;
            for (const NetSslSuiteT& row : kNetSslSuites)
                if (row.bit == secure->pskSuiteBit) ticketSuite = &row;
            if (ticketSuite == nullptr || ticketSuite->hash != suite->hash) return refuse(ref, kAlertIllegalParameter);
        }
        secure->peerVerified = 1;
    }
    return kNetSSLWaitPeer;
}

// The block must fill the message exactly. What it brings in here is mainly the ALPN answer, which
// TLS 1.3 sends encrypted and not in the ServerHello.
std::int32_t clientEncryptedExtensions(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    In in{body, length};
    const std::int32_t extLength = static_cast<std::int32_t>(in.u16());
    const std::uint8_t* ext = in.take(extLength);
    if (in.bad || in.left() != 0) return refuse(ref, kAlertDecodeError);
    return readExtensions(ref, 8, ext, extLength);
}

// ---- Server.

namespace {

// The suite for the client's list, or null: the client's order, this side's
// mask, the version's suites, the certificate's key; a resumed session's or
// a retry's suite first.
const NetSslSuiteT* chooseSuite(NetSSLRef* ref, const std::uint8_t* list, std::int32_t length, std::uint32_t required) {
    NetSslSecureT* secure = ref->secure;
    const bool tls13 = secure->version >= 0x0304;
    const X509CertificateT* cert = ref->serverCert != nullptr && ref->serverCertLength > 0 ? ref->serverCert : nullptr;
    const std::int32_t keyType = cert != nullptr ? cert->keyType : 0;
    const bool rsaKey = keyType == ASN_OBJ_RSA_PKCS_KEY || keyType == ASN_OBJ_RSASSA_PSS;
    for (std::int32_t i = 0; i + 1 < length; i += 2) {
        const NetSslSuiteT* suite = NetSslSuiteById(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1]));
        if (suite == nullptr || (suite->bit & ref->suiteMask) == 0) continue;
        if (required != 0 && suite->bit != required) continue;
        if (tls13) {
            if (suite->minVersion != 0x0304) continue;
        } else {
            if (suite->minVersion != 0x0303) continue;
            // An ECDHE suite needs a group from the client's supported_groups; without one only
            // the RSA key exchange is left.
            if (suite->kex != kKexRsa && secure->group == 0) continue;
            // In TLS 1.2 the suite names the kind of signature, so it has to fit this side's
            // certificate. TLS 1.3 suites say nothing about the key, which is why the branch above
            // has no such test.
            if (suite->auth == kAuthRsa ? !rsaKey : keyType != ASN_OBJ_ECDSA_KEY) continue;
        }
        return suite;
    }
    return nullptr;
}

// pre_shared_key of a ClientHello: the first identity that is a ticket of
// ours for the suite's hash, with its binder checked. 0 (resumed or not),
// -1 a bad binder.
std::int32_t acceptTicket(NetSSLRef* ref, const std::uint8_t* message, std::int32_t extOffset, std::int32_t extLength) {
    NetSslSecureT* secure = ref->secure;
    In in{message + extOffset, extLength};
    const std::int32_t identitiesLength = static_cast<std::int32_t>(in.u16());
    In identities{in.take(identitiesLength), identitiesLength};
    // The offset in the message at which the binder list starts with its length. The binder covers
    // everything before it, so this is where computeBinder has to stop.
    const std::int32_t bindersAt = extOffset + in.at;
    const std::int32_t bindersLength = static_cast<std::int32_t>(in.u16());
    In binders{in.take(bindersLength), bindersLength};
    if (in.bad) return refuse(ref, kAlertDecodeError);
    NetSslSessionT* entry = static_cast<NetSslSessionT*>(
            vel::foundation::sdkMemAlloc(sizeof(NetSslSessionT), kNetSslMemTag, ref->groupId, ref->groupData));
    // Without memory the ticket is ignored and a full handshake follows.
    if (entry == nullptr) return 0;
    std::int32_t result = 0;
    for (std::int32_t index = 0; identities.left() > 0; ++index) {
        const std::int32_t idLength = static_cast<std::int32_t>(identities.u16());
        const std::uint8_t* id = identities.take(idLength);
        identities.take(4);
        // A binder is read along with each identity, even one that is passed over, so that the two
        // lists stay in step.
        const std::int32_t binderLength = static_cast<std::int32_t>(binders.u8());
        const std::uint8_t* binder = binders.take(binderLength);
        if (identities.bad || binders.bad) break;
        // Tickets are the 32-byte ids of stored sessions, so any other length cannot be one of
        // them. The hash has to match too, as PSK and binder are computed with the hash of the
        // chosen suite.
        if (idLength != 32 || sessionFindById(id, entry) == 0 || entry->isTicket == 0 ||
            entry->ticket.hashType != secure->suite->hash)
            continue;
        const std::int32_t size = CryptHashGetSize(secure->suite->hash);
        std::uint8_t expected[64];
        // The 4 taken off is the handshake header, which is passed on its own. As a side effect
        // this leaves the ticket's PSK in secure, ready for the key schedule.
        computeBinder(secure, entry->ticket, message, message + 4, bindersAt - 4, expected);
        if (binderLength != size || std::memcmp(binder, expected, static_cast<std::size_t>(size)) != 0) {
            // A wrong binder ends the handshake without an alert.
            fail(ref, -1);
            result = -1;
        } else {
            secure->resumed = 1;
        }
        break;
    }
    TolmMemClear(entry, sizeof *entry);
    vel::foundation::sdkMemFree(entry, kNetSslMemTag, ref->groupId, ref->groupData);
    return result;
}

}  // namespace

// Returns the next send state, or -1. The version is settled first, then the extensions are read,
// then the suite is chosen, and last comes the choice between resuming, asking for a retry and a
// full handshake.
std::int32_t serverClientHello(NetSSLRef* ref, const std::uint8_t* message, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    In in{message + 4, length - 4};
    const std::uint32_t legacy = in.u16();
    const std::uint8_t* random = in.take(32);
    const std::int32_t idLength = static_cast<std::int32_t>(in.u8());
    if (in.bad) return refuse(ref, kAlertDecodeError);
    if (legacy > 0x0303 || idLength > 32) return refuse(ref, kAlertIllegalParameter);
    const std::uint8_t* id = in.take(idLength);
    const std::int32_t suitesLength = static_cast<std::int32_t>(in.u16());
    const std::uint8_t* suites = in.take(suitesLength);
    const std::int32_t compressionLength = static_cast<std::int32_t>(in.u8());
    const std::uint8_t* compression = in.take(compressionLength);
    std::int32_t extLength = 0;
    const std::uint8_t* ext = nullptr;
    std::int32_t extOffset = 0;
    if (in.left() > 0) {
        extLength = static_cast<std::int32_t>(in.u16());
        // Counted from the start of the message with its 4-byte header, because acceptTicket works
        // on the whole message.
        extOffset = 4 + in.at;
        ext = in.take(extLength);
    }
    if (in.bad || in.left() != 0 || suitesLength < 2 || (suitesLength & 1) != 0) return refuse(ref, kAlertDecodeError);
    if (compressionLength == 0) return refuse(ref, kAlertIllegalParameter);
    // The renegotiation SCSV stands for an empty renegotiation_info (RFC 5746).
    for (std::int32_t i = 0; i + 1 < suitesLength; i += 2)
        if (suites[i] == 0x00 && suites[i + 1] == 0xff) secure->renegInfo = 1;
    // serverRetryRequest sets retryDone, so this is the client's answer to it. It must stay with
    // TLS 1.3 and gets no second retry.
    const bool second = secure->retryDone != 0;
    if (second && secure->version < 0x0304) return refuse(ref, kAlertUnexpectedMessage);

    std::uint32_t working = legacy;
    std::int32_t pskAt = -1;
    std::int32_t pskLength = 0;
    for (In e{ext, extLength}; e.left() > 0;) {
        const std::uint32_t type = e.u16();
        const std::int32_t size = static_cast<std::int32_t>(e.u16());
        const std::int32_t at = e.at;
        const std::uint8_t* data = e.take(size);
        if (e.bad) return refuse(ref, kAlertDecodeError);
        if (type == 41) {
            pskAt = extOffset + at;
            pskLength = size;
        }
        // The list is read when the old version field says 0x0303, as TLS 1.3 clients send it. The
        // bytes 04 03 04 03 03 give a list length of 4 and then 0x0304 and 0x0303; the first one
        // within this side's range is taken.
        if (type == 43 && ref->maxVersion > 0x0303 && working == 0x0303 && size >= 1) {
            for (std::int32_t i = 1; i + 1 < size && i <= data[0]; i += 2) {
                const std::uint32_t version = static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
                if (version >= ref->minVersion && version <= ref->maxVersion) {
                    working = version;
                    break;
                }
            }
        }
    }
    // A client may offer more than is enabled here; it is then answered with this side's highest
    // version.
    if (working > ref->maxVersion) working = ref->maxVersion;
    if (working < ref->minVersion) return refuse(ref, kAlertProtocolVersion, kNetSSLFailMinVersion);
    if (second && working != 0x0304) return refuse(ref, kAlertIllegalParameter);
    const bool tls13 = working >= 0x0304;
    secure->version = static_cast<std::uint16_t>(working);
    secure->offeredVersion = static_cast<std::uint16_t>(legacy);
    std::memcpy(secure->clientRandom, random, 32);
    // Cleared before the extensions are read, since readExtensions takes a length above 0 as the
    // sign that a key share has already set the group. A share from a first hello must not count
    // for the second.
    secure->peerPublicLength = 0;
    if (readExtensions(ref, 1, ext, extLength) < 0) return -1;

    NetSslSessionT* entry = nullptr;
    // After a retry the suite that was named there is binding. For a first hello this is 0, which
    // leaves the choice free.
    std::uint32_t required = secure->retrySuiteBit;
    if (tls13) {
        std::memcpy(secure->legacyId, id, static_cast<std::size_t>(idLength));
        secure->legacyIdLength = static_cast<std::uint8_t>(idLength);
    } else if (ref->resumption != 0 && idLength == 32) {
        entry = static_cast<NetSslSessionT*>(
                vel::foundation::sdkMemAlloc(sizeof(NetSslSessionT), kNetSslMemTag, ref->groupId, ref->groupData));
        // A stored session asks for its own suite. Setting the version to 0 on an unfit entry
        // makes the comparison with the working version below fail, so it cannot be resumed.
        if (entry != nullptr && sessionFindById(id, entry) != 0 && entry->isTicket == 0) required = entry->suiteBit;
        else if (entry != nullptr) entry->version = 0;
    }
    const NetSslSuiteT* suite = chooseSuite(ref, suites, suitesLength, required);
    // The client no longer offers the session's suite, or it is disabled here: the choice is made
    // again without it and a full handshake follows. After a retry there is no such second try.
    if (suite == nullptr && required != 0 && !second) suite = chooseSuite(ref, suites, suitesLength, 0);
    std::int32_t next = kNetSSLSendHello;
    if (suite == nullptr) {
        next = refuse(ref, kAlertHandshakeFailure, kNetSSLFailCipher);
    } else {
        secure->suite = suite;
        secure->offeredMask = suite->bit;
        if (tls13) {
            // A TLS 1.3 hello must list exactly one compression method, the null method.
            if (compressionLength != 1 || compression[0] != 0) {
                next = refuse(ref, kAlertIllegalParameter);
            } else if (pskAt >= 0 && secure->pskDheKe != 0 && ref->resumption != 0 &&
                       acceptTicket(ref, message, pskAt, pskLength) < 0) {
                next = -1;
            } else if (secure->group == 0 || secure->peerPublicLength == 0) {
                if (second) {
                    next = refuse(ref, kAlertIllegalParameter);
                } else {
                    secure->group = secure->group != 0 ? secure->group : defaultGroup(ref);
                    next = secure->group != 0 ? kNetSSLSendRetry
                                              : refuse(ref, kAlertHandshakeFailure, kNetSSLFailCurve);
                }
            }
        } else {
            secure->peerPublicLength = 0;
            if (entry != nullptr && entry->version == working && entry->suiteBit == suite->bit) {
                secure->resumed = 1;
                // The stored master secret takes the place of a key exchange, and the stored id is
                // echoed to tell the client so.
                std::memcpy(secure->masterSecret, entry->master, 48);
                std::memcpy(secure->sessionId, entry->id, 32);
            } else {
                // A new id for this session; storeSession12 later files the master secret under
                // it.
                CryptRandGet(secure->sessionId, 32);
            }
            secure->sessionIdLength = 32;
        }
    }
    // The paths that follow the allocation all come through here and do not return early, so the
    // secret in the entry is wiped and the memory freed.
    if (entry != nullptr) {
        TolmMemClear(entry, sizeof *entry);
        vel::foundation::sdkMemFree(entry, kNetSslMemTag, ref->groupId, ref->groupData);
    }
    return next;
}

// Gives 1 and keeps the state while the key pair is being made, 0 when the message was sent, and
// -1 after a failure. The random is drawn after the waiting part, so repeated calls do not change
// it.
std::int32_t serverHello(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    const bool tls13 = secure->version >= 0x0304;
    if (tls13 && secure->keyShareMade == 0) {
        if (secure->kexActive == 0 && kexStart(secure, secure->group) != 0) return refuse(ref, kAlertInternalError);
        const std::int32_t made = kexMakeKeyPair(secure);
        if (made > 0) return 1;
        if (made < 0) return refuse(ref, kAlertInternalError);
    }
    std::uint8_t body[1024];
    Out out{body, sizeof body};
    // The old version field stops at 0x0303; TLS 1.3 is announced in supported_versions below.
    out.u16(secure->version > 0x0303 ? 0x0303 : secure->version);
    CryptRandGet(secure->serverRandom, 32);
    // This side could do TLS 1.3 but the handshake is an older one. The mark in the last 8 bytes
    // lets a TLS 1.3 client notice if its offer was changed on the way.
    if (!tls13 && ref->maxVersion >= 0x0304) std::memcpy(secure->serverRandom + 24, kDowngrade12, 8);
    out.bytes(secure->serverRandom, 32);
    if (tls13) {
        out.u8(secure->legacyIdLength);
        out.bytes(secure->legacyId, secure->legacyIdLength);
    } else if (ref->resumption == 0) {
        // An empty id tells the client that this session cannot be resumed.
        out.u8(0);
    } else {
        out.u8(32);
        out.bytes(secure->sessionId, 32);
    }
    out.u16(secure->suite->id);
    out.u8(0);
    const std::int32_t extMark = out.begin16();
    // In TLS 1.3 the protocol name goes out encrypted, in serverEncryptedExtensions.
    if (!tls13 && secure->alpn[0] != '\0') {
        const std::int32_t nameLength = static_cast<std::int32_t>(std::strlen(secure->alpn));
        out.u16(16);
        // For the name h2 the three lengths are 5, 3 and 2: the extension, the list and the name.
        out.u16(nameLength + 3);
        out.u16(nameLength + 1);
        out.u8(nameLength);
        out.bytes(secure->alpn, nameLength);
    }
    if (!tls13 && secure->renegInfo != 0) {
        const std::uint8_t renegotiation[] = {0xff, 0x01, 0, 1, 0};
        out.bytes(renegotiation, sizeof renegotiation);
    }
    if (tls13) {
        out.u16(51);
        out.u16(4 + secure->ownPublicLength);
        out.u16(secure->group);
        out.u16(secure->ownPublicLength);
        out.bytes(secure->ownPublic, secure->ownPublicLength);
        // supported_versions (43) with 2 bytes of content, the chosen version 0x0304.
        const std::uint8_t versions[] = {0, 43, 0, 2, 3, 4};
        out.bytes(versions, sizeof versions);
        if (secure->resumed != 0) {
            const std::uint8_t psk[] = {0, 41, 0, 2, 0, 0};
            out.bytes(psk, sizeof psk);
        }
    }
    out.end16(extMark);
    if (out.over || writeHandshake(ref, 2, body, out.at) != 0) return refuse(ref, kAlertInternalError);
    // TLS 1.3 goes on with the encrypted part. In TLS 1.2 a resumed session skips the certificate
    // and the key exchange and goes straight to ChangeCipherSpec.
    if (tls13) ref->state = kNetSSLSendExtensions;
    else ref->state = secure->resumed != 0 ? kNetSSLSendChangeCipher : kNetSSLSendCertificate;
    return 0;
}

std::int32_t serverRetryRequest(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // Has to run before the message is written: the transcript must hold the hash of the first
    // ClientHello and then this request.
    transcriptToMessageHash(secure);
    std::uint8_t body[128];
    Out out{body, sizeof body};
    out.u16(0x0303);
    out.bytes(kRetryRandom, 32);
    out.u8(secure->legacyIdLength);
    out.bytes(secure->legacyId, secure->legacyIdLength);
    out.u16(secure->suite->id);
    out.u8(0);
    // Two extensions of 6 bytes each, with 2 bytes for type, 2 for length and 2 for content: the
    // wanted group and the version 0x0304.
    out.u16(12);
    out.u16(51);
    out.u16(2);
    out.u16(secure->group);
    const std::uint8_t versions[] = {0, 43, 0, 2, 3, 4};
    out.bytes(versions, sizeof versions);
    if (out.over || writeHandshake(ref, 2, body, out.at) != 0) return refuse(ref, kAlertInternalError);
    // Binds the second hello to the suite named here; serverClientHello passes it to chooseSuite
    // as required.
    secure->retrySuiteBit = secure->suite->bit;
    secure->retryDone = 1;
    // A ticket accepted in the first hello no longer counts, because its binder has to be checked
    // again over the second one.
    secure->resumed = 0;
    // Together with the pair {1, 1} of the server's table this lets another ClientHello come next.
    secure->lastType = 1;
    return 0;
}

std::int32_t serverEncryptedExtensions(NetSSLRef* ref) {
    NetSslSecureT* secure = ref->secure;
    // Write protection that is still off means that the handshake secrets have yet to be made;
    // they are needed because this message is the first encrypted one. A result above 0 keeps the
    // state for another call.
    if (secure->writeProtect == 0) {
        const std::int32_t derived = handshakeSecretsStep(ref);
        if (derived > 0) return 1;
        if (derived < 0) return refuse(ref, kAlertInternalError);
    }
    // A protocol name has a one-byte length, so the largest body is 2 + 2 + 2 + 2 + 1 + 255 = 264
    // bytes.
    std::uint8_t body[300];
    Out out{body, sizeof body};
    // The list is sent even when it is empty, since the message itself is compulsory in TLS 1.3.
    const std::int32_t extMark = out.begin16();
    if (secure->alpn[0] != '\0') {
        const std::int32_t nameLength = static_cast<std::int32_t>(std::strlen(secure->alpn));
        out.u16(16);
        out.u16(nameLength + 3);
        out.u16(nameLength + 1);
        out.u8(nameLength);
        out.bytes(secure->alpn, nameLength);
    }
    out.end16(extMark);
    if (out.over || writeHandshake(ref, 8, body, out.at) != 0) return refuse(ref, kAlertInternalError);
    // A resumed handshake proves the server by the PSK, so the certificate messages are left out
    // and Finished follows.
    if (secure->resumed != 0) ref->state = kNetSSLSendFinished;
    else ref->state = ref->clientCert > 0 ? kNetSSLSendCertRequest : kNetSSLSendCertificate;
    return 0;
}

// Writes the scheme numbers without a length in front and returns the bytes used, 26 for the 13
// rows. There is no bounds check, so the caller has to provide that much room.
std::int32_t writeSchemeList(std::uint8_t* out) {
    std::int32_t at = 0;
    for (const SchemeRowT& row : kSchemeRows) {
        out[at++] = static_cast<std::uint8_t>(row.id >> 8);
        out[at++] = static_cast<std::uint8_t>(row.id);
    }
    return at;
}

}  // namespace netssl
