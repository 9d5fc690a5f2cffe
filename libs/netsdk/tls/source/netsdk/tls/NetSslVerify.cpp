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

// Decides whether a peer's certificate list leads to a CA in a process-wide store, and lets
// callers fill, check and clear that store. checkCertificateMessage unpacks the message and has
// judgeCertificateList parse the list, match the host, ask the chain cache and, failing a hit, run
// extendPath, a backtracking search under the shared store lock. Adding, clearing and replacing
// CAs take the lock exclusively, and the last two also empty the cache, which remembers accepted
// lists. CAs added unchecked are verified when a chain first needs them. When an issuer is
// missing, a client may save the list, have the CA fetched and judge the list again.
constexpr std::uint32_t kFlagMakerOnly = 1;
// An entry with this flag may sign certificates for the configured service hosts. makerRules
// refuses those names under other CAs, even ones that would otherwise be trusted.
constexpr std::uint32_t kFlagServiceHosts = 2;
constexpr std::uint32_t kChainLifetimeMs = 7200000;
// Limits the decoded certificate, not its text: 4096 bytes of DER take 5464 characters of Base64.
// The same limit applies to a certificate passed in as DER.
constexpr std::int32_t kPemBodyMax = 4096;
// Where Debian's ca-certificates keeps the public root built in here.
constexpr const char* kPublicRootFile = "/usr/share/ca-certificates/mozilla/DigiCert_Global_Root_CA.crt";

// One trusted CA, copied out of its certificate so that the parsed record can go. It is a single
// allocation with any name constraints placed behind the struct, so freeing the entry frees them
// too. Fields other than checked and the list link stay as they were once the entry is in the
// store.
struct CaEntryT {
    X509NameT subject;  // for display and the failure information
    std::int32_t subjectCanonLength;
    // Names are compared in this canonical form, not through subject.
    std::uint8_t subjectCanon[kX509NameCanonMax];
    std::uint32_t flags;
    std::int32_t keyType;
    std::int32_t curve;
    std::int32_t keyLength;
    std::uint8_t key[512];
    std::int32_t exponentLength;
    std::uint8_t exponent[16];
    std::int64_t validFrom;
    std::int64_t validUntil;
    // The CA's own limits, kept from its certificate.
    std::uint32_t extensions;
    std::uint32_t keyUsage;
    std::uint32_t extKeyUsage;
    // 0 means no limit, and n allows n - 1 CAs below this one. A certificate that permits no CA
    // below it is therefore held as 1.
    std::int32_t pathLength;
    // Limits of the CAs above a CA added with a check, carried along: CAs
    // below it that they still allow (encoded as pathLength, 0 none), and
    // their name constraints behind its own.
    std::int32_t pathBudget;
    // One or more nameConstraints values back to back (its own first),
    // behind the entry in its allocation.
    std::int32_t nameConstraintsLength;
    const std::uint8_t* nameConstraints;
    // The memory group the entry was allocated in, kept because a different group may be current
    // when it is freed.
    std::int32_t groupId;
    void* groupData;
    // Added without a check and not checked since; freed with the entry.
    X509CertificateT* unchecked;
    // Atomic because chain checks set it while holding the store lock only shared. Two threads may
    // check the same entry at once and both store 1, which does no harm.
    std::atomic<std::int32_t> checked;
    CaEntryT* next;
};

// The store: readers are chain checks, writers the add, clear and set
// calls. Every field below is guarded by gStoreLock.
std::shared_mutex gStoreLock;
// The maker's two CAs, looked at before the others. An empty slot is null.
CaEntryT* gMaker[2];
CaEntryT* gPublicRoot;
CaEntryT* gAdded;
char gPatterns[2][256];
char gServiceHosts[3][256];
// Covers one attempt per process at loading the public root.
std::once_flag gRootsLoaded;

// Visits the maker's CAs, then the public root, then the added ones in the order they came. The
// visitor returns true to go on and false to stop, the opposite of walkAltNames. The caller holds
// the store lock.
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
    // A time of 0 or less means that the clock isn't known, and validity isn't judged then. Both
    // ends of the period count as valid.
    if (now <= 0) return false;
    return now < from || now > until;
}

// The limit on CAs below an entry (pathLength encoding), its own and the
// inherited one together.
std::int32_t effectivePath(const CaEntryT* entry) {
    // 0 stands for no limit, so it can't simply go into a minimum. An own limit of 3 and an
    // inherited one of 2 give 2, one CA below; an own limit of 0 and an inherited one of 2 also
    // give 2.
    if (entry->pathLength == 0) return entry->pathBudget;
    if (entry->pathBudget == 0) return entry->pathLength;
    return entry->pathLength < entry->pathBudget ? entry->pathLength : entry->pathBudget;
}

// parent: the CA of the store that vouched for a certificate added with a
// check, whose limits the new entry carries on.
CaEntryT* newEntry(const X509CertificateT& cert, std::uint32_t flags, const CaEntryT* parent = nullptr,
                   bool belowParent = true) {
    // The group current now owns the entry, and it is stored in the entry for freeEntry.
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    const std::int32_t own = cert.nameConstraints != nullptr ? cert.nameConstraintsLength : 0;
    const std::int32_t inherited = parent != nullptr ? parent->nameConstraintsLength : 0;
    const std::size_t size = sizeof(CaEntryT) + static_cast<std::size_t>(own + inherited);
    void* memory = vel::foundation::sdkMemAlloc(static_cast<std::int32_t>(size), kNetSslMemTag, groupId, groupData);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, size);
    auto* entry = new (memory) CaEntryT;
    entry->subject = cert.subject;
    entry->subjectCanonLength = cert.subjectCanonLength;
    std::memcpy(entry->subjectCanon, cert.subjectCanon, sizeof entry->subjectCanon);
    entry->extensions = cert.extensions;
    entry->keyUsage = cert.keyUsage;
    entry->extKeyUsage = cert.extKeyUsage;
    entry->pathLength = cert.pathLength;
    if (own + inherited > 0) {
        auto* behind = static_cast<std::uint8_t*>(memory) + sizeof(CaEntryT);
        // The entry's own constraints and the parent's lie back to back as separate DER values,
        // which constraintsAllow walks one by one. Without the inherited part, an added CA would
        // escape limits set above it.
        if (own > 0) std::memcpy(behind, cert.nameConstraints, static_cast<std::size_t>(own));
        if (inherited > 0) std::memcpy(behind + own, parent->nameConstraints, static_cast<std::size_t>(inherited));
        entry->nameConstraints = behind;
        entry->nameConstraintsLength = own + inherited;
    }
    if (parent != nullptr) {
        // A CA below its parent uses up one level: a parent limit of 3 leaves a budget of 2. The
        // budget stops at 1, since 0 would turn "none below" into "no limit". A self-issued
        // certificate doesn't use up a level and takes the limit as it is.
        const std::int32_t limit = effectivePath(parent);
        // The add was refused had the parent allowed no CA below it.
        entry->pathBudget = limit == 0 ? 0 : belowParent ? (limit > 1 ? limit - 1 : 1) : limit;
    }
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
    // Entries start as checked. The unverified add sets this back to 0 before it links the entry
    // into the list.
    entry->checked.store(1);
    return entry;
}

void freeEntry(CaEntryT* entry) {
    if (entry == nullptr) return;
    if (entry->unchecked != nullptr)
        vel::foundation::sdkMemFree(entry->unchecked, kNetSslMemTag, entry->groupId, entry->groupData);
    // Read out first, because the destructor and the free below end the entry's life.
    const std::int32_t groupId = entry->groupId;
    void* groupData = entry->groupData;
    entry->~CaEntryT();
    vel::foundation::sdkMemFree(entry, kNetSslMemTag, groupId, groupData);
}

// Frees the DER that X509LoadCertificate handed out.
void freeLoaded(std::uint8_t* der) {
    if (der == nullptr) return;
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    vel::foundation::sdkMemFree(der, TolmFourCc("cert"), groupId, groupData);
}

bool sameName(std::int32_t aLength, const std::uint8_t* a, std::int32_t bLength, const std::uint8_t* b) {
    return aLength == bLength && std::memcmp(a, b, static_cast<std::size_t>(aLength)) == 0;
}

// Same subject and same key make a duplicate; dates and extensions aren't compared. Adding a
// renewed certificate for a key already in the store therefore changes nothing.
bool sameEntry(const CaEntryT* entry, const X509CertificateT& cert) {
    return sameName(entry->subjectCanonLength, entry->subjectCanon, cert.subjectCanonLength, cert.subjectCanon) &&
           entry->keyLength == cert.keyLength &&
           std::memcmp(entry->key, cert.key, static_cast<std::size_t>(cert.keyLength)) == 0;
}

// Unset patterns are skipped, so with none configured a maker-only CA can vouch for nothing.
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

// Results of checking certificates against the store and their path.
enum : std::int32_t {
    // Outcomes of the store and path checks, turned into a connection state by refusalState and
    // into an alert by refusalAlert. The two maker refusals also end a path search at once, where
    // the others let it try another way.
    kCaOk = 0,
    kCaBadSelfSignature = -50,
    kCaNotFound = -51,
    kCaMakerRefused = -100,
    kCaServiceHostRefused = -102,
    kPathCaUsage = -60,         // a CA whose keyUsage lacks keyCertSign
    kPathPurpose = -61,         // keyUsage or extKeyUsage forbids a server's use
    kPathNameConstraint = -62,  // a name outside a CA's subtrees
    kPathLength = -63,          // more CAs below a CA than it allows
};

// What a CA (an intermediate or an anchor) must allow to stand above
// 'below' other CAs.
std::int32_t caAllows(std::uint32_t extensions, std::uint32_t keyUsage, std::uint32_t extKeyUsage,
                      std::int32_t pathLength, std::int32_t below, std::uint32_t purpose = X509_EKU_SERVER_AUTH) {
    // A certificate without the extension is not restricted by it, so each test first asks whether
    // the extension was present.
    if ((extensions & X509_EXT_KEY_USAGE) != 0 && (keyUsage & X509_KU_KEY_CERT_SIGN) == 0) return kPathCaUsage;
    if ((extensions & X509_EXT_EXT_KEY_USAGE) != 0 && (extKeyUsage & (purpose | X509_EKU_ANY)) == 0)
        return kPathPurpose;
    // With a limit of 1 no CA may stand below, so below = 1 fails the test 1 > 0. With a limit of
    // 2 it passes.
    if (pathLength != 0 && below > pathLength - 1) return kPathLength;
    return kCaOk;
}

// Tells by name alone that subject and issuer are the same. It doesn't show that the certificate
// signed itself; X509VerifySelfSignature is needed for that.
bool selfIssued(const X509CertificateT& cert) {
    return sameName(cert.issuerCanonLength, cert.issuerCanon, cert.subjectCanonLength, cert.subjectCanon);
}

// Checks a CA that was put into the store unchecked, now that it is needed:
// a self-signed one by its own signature (whatever its digest: it is an
// anchor), any other against the rest of the store.
std::int32_t checkAgainstStore(const X509CertificateT& cert, bool selfCheck, bool* expired, std::int64_t now,
                               std::int32_t depth, CaEntryT** anchor = nullptr);
bool constraintsAllow(const CaEntryT* entry, const X509CertificateT& cert, bool leaf, const char* host);

// Runs the check that an unverified add put off, and remembers success so that it runs once. A CA
// that fails stays unchecked and is tried again next time, when its issuer may have been added.
bool entryUsable(CaEntryT* entry, std::int64_t now, bool* expired, std::int32_t depth) {
    if (entry->checked.load() != 0) return true;
    bool anchorExpired = false;
    // The depth grows with each unchecked CA that leans on another. Two that had signed each other
    // would otherwise recurse without end; checkAgainstStore gives up past 8.
    if (checkAgainstStore(*entry->unchecked, true, &anchorExpired, now, depth + 1) != kCaOk) return false;
    if (anchorExpired && expired != nullptr) *expired = true;
    entry->checked.store(1);
    return true;
}

// The maker's rules for what a CA of the store signed: kCaOk or the refusal.
std::int32_t makerRules(const CaEntryT* entry, const X509CertificateT& cert) {
    // Both rules look at the certificate's common name: what a maker-only CA signed must match a
    // pattern, and a service host's name needs a CA flagged for it.
    if ((entry->flags & kFlagMakerOnly) != 0 && !makerPatternMatches(cert.subject.common)) return kCaMakerRefused;
    if (isServiceHost(cert.subject.common) && (entry->flags & kFlagServiceHosts) == 0) return kCaServiceHostRefused;
    return kCaOk;
}

bool entrySigned(const CaEntryT* entry, const X509CertificateT& cert) {
    // The name and the RSA length are compared first, so the costly signature check runs only for
    // a CA that could be the issuer.
    if (!sameName(entry->subjectCanonLength, entry->subjectCanon, cert.issuerCanonLength, cert.issuerCanon))
        return false;
    if (isRsa(entry->keyType) && entry->keyLength != cert.signatureLength) return false;
    return X509VerifySignature(&cert, entry->keyType, entry->curve, entry->key, entry->keyLength, entry->exponent,
                               entry->exponentLength) == 0;
}

// With the store lock held (shared). One CA certificate (an added or an
// unchecked one) against the store; selfCheck lets a self-signed
// certificate stand on its own: only for a CA that was put into the store
// unchecked, never for what a peer or a verified add presents. expired is
// set when the anchoring CA is outside its validity.
std::int32_t checkAgainstStore(const X509CertificateT& cert, bool selfCheck, bool* expired, std::int64_t now,
                               std::int32_t depth, CaEntryT** anchor) {
    if (selfCheck && selfIssued(cert)) return X509VerifySelfSignature(&cert) == 0 ? kCaOk : kCaBadSelfSignature;
    if (depth > 8) return kCaNotFound;
    std::int32_t result = kCaNotFound;
    // Goes on to the next CA when this one didn't sign or can't be used itself, and stops at the
    // first real verdict, good or bad.
    forEachEntry([&](CaEntryT* entry) {
        if (!entrySigned(entry, cert)) return true;
        result = makerRules(entry, cert);
        if (result != kCaOk) return false;
        if (!entryUsable(entry, now, expired, depth)) {
            // result holds kCaOk from makerRules at this point. Without the reset, a scan that
            // found no further CA would end as a success.
            result = kCaNotFound;
            return true;
        }
        // The certificate itself counts as one CA below the entry, unless it is self-issued.
        result = caAllows(entry->extensions, entry->keyUsage, entry->extKeyUsage, effectivePath(entry),
                          cert.isCA != 0 && !selfIssued(cert) ? 1 : 0);
        if (result == kCaOk && !constraintsAllow(entry, cert, false, nullptr)) result = kPathNameConstraint;
        if (result != kCaOk) return false;
        if (anchor != nullptr) *anchor = entry;
        if (expired != nullptr && outsideValidity(entry->validFrom, entry->validUntil, now)) *expired = true;
        return false;
    });
    return result;
}

// Keeps the first failure of a connection; later ones don't overwrite it. identity is the name the
// failure is about: the missing issuer, or the leaf's own subject. A null ref is allowed and
// records nothing.
void recordFailure(NetSSLRef* ref, const X509CertificateT& cert, const X509NameT& identity) {
    if (ref == nullptr || ref->certInfoFilled != 0) return;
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
    // A name with a zero byte inside is refused, because C string functions would read it as a
    // shorter name than the one that was signed.
    if (length == 0 || std::memchr(name, 0, length) != nullptr) return false;
    const std::size_t hostLength = std::strlen(host);
    if (length >= 2 && name[0] == '*' && name[1] == '.') {
        const char* rest = name + 2;
        const std::size_t restLength = length - 2;
        const char* dot = static_cast<const char*>(std::memchr(rest, '.', restLength));
        // The part after the wildcard needs a dot inside it, so "*.com" is refused, and so is a
        // rest that begins or ends with its first dot.
        if (dot == nullptr || dot == rest || dot == rest + restLength - 1) return false;
        if (std::memchr(rest, '*', restLength) != nullptr) return false;
        const char* hostDot = std::strchr(host, '.');
        if (hostDot == nullptr || hostDot == host) return false;
        const std::size_t tailLength = hostLength - static_cast<std::size_t>(hostDot + 1 - host);
        return tailLength == restLength && labelEqual(hostDot + 1, rest, restLength);
    }
    // A star anywhere else, as in "w*.example.com", matches nothing.
    if (std::memchr(name, '*', length) != nullptr) return false;
    return length == hostLength && labelEqual(name, host, length);
}

// Walks the GeneralNames of a subjectAltName: visit(tag, bytes, length)
// until it answers true.
template <class Visit>
bool walkAltNames(const X509CertificateT* cert, Visit visit) {
    // A certificate without alternative names gives false, the same answer as when no name
    // satisfied the visitor.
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

// ---- Name constraints (RFC 5280 4.2.1.10): DNS names and IP addresses.

// A DNS name within a DNS subtree: the subtree itself or a name below it;
// a subtree written with a leading '.' holds only the names below it.
bool dnsWithin(const char* name, std::size_t length, const std::uint8_t* base, std::int32_t baseLength) {
    const auto size = static_cast<std::size_t>(baseLength);
    const char* tree = reinterpret_cast<const char*>(base);
    if (size == 0) return true;
    // The name has to end with the subtree, so a shorter one can't lie within it. This also keeps
    // the bare "example.com" out of ".example.com".
    if (length < size) return false;
    const char* tail = name + (length - size);
    if (!labelEqual(tail, tree, size)) return false;
    if (length == size) return tree[0] != '.';
    // The byte before the tail has to be a label boundary. Under "example.com" this admits
    // "a.example.com" and refuses "badexample.com", which ends in the same letters.
    return tree[0] == '.' || tail[-1] == '.';
}

// One name and what the walk over the constraints has found out about it so far. visitSubtree
// fills it in, and nameAllowed draws the conclusion after the last subtree.
struct NameUnderTest {
    std::int32_t tag;  // 0x82 dNSName or 0x87 iPAddress
    const std::uint8_t* bytes;
    std::int32_t length;
    bool permittedOfTag;
    bool permitted;
    bool excluded;
};

std::int32_t visitSubtree(void* user, std::int32_t excluded, std::int32_t tag, const std::uint8_t* base,
                          std::int32_t length) {
    auto* name = static_cast<NameUnderTest*>(user);
    if (tag != name->tag) return 0;
    bool within;
    if (tag == 0x82) {
        within = dnsWithin(reinterpret_cast<const char*>(name->bytes), static_cast<std::size_t>(name->length), base,
                           length);
    } else {
        within = length == 2 * name->length;
        for (std::int32_t i = 0; within && i < name->length; ++i)
            within = ((name->bytes[i] ^ base[i]) & base[name->length + i]) == 0;
    }
    if (excluded != 0) {
        name->excluded = name->excluded || within;
    } else {
        // Set even when the name lies outside: one permitted subtree of a type is enough to make
        // names of that type need a match.
        name->permittedOfTag = true;
        name->permitted = name->permitted || within;
    }
    return 0;
}

// An excluded subtree wins over a permitted one, and a type without permitted subtrees isn't
// restricted. Constraints that can't be walked to their end refuse the name.
bool nameAllowed(const std::uint8_t* constraints, std::int32_t constraintsLength, std::int32_t tag,
                 const std::uint8_t* bytes, std::int32_t length) {
    NameUnderTest name{tag, bytes, length, false, false, false};
    if (X509WalkNameConstraints(constraints, constraintsLength, visitSubtree, &name) != 0) return false;
    return !name.excluded && (!name.permittedOfTag || name.permitted);
}

// A common name that a host check may read as a DNS name.
bool commonLooksLikeHost(const char* common) {
    // Common names of people or organisations, such as "Example Device", aren't host names and
    // must not be measured against DNS subtrees.
    if (std::strchr(common, '.') == nullptr) return false;
    for (const char* p = common; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '*'))
            return false;
    }
    return true;
}

bool hasDnsAltName(const X509CertificateT* cert) {
    return walkAltNames(cert, [](std::int32_t tag, const std::uint8_t*, std::int32_t) { return tag == 0x82; });
}

// Every DNS name and IP address of the certificate (and, for the leaf, the
// host and the common name a host check would read) inside the constraints.
bool namesAllowed(const X509CertificateT& cert, bool leaf, const char* host, const std::uint8_t* constraints,
                  std::int32_t constraintsLength) {
    bool allowed = true;
    // Returning true ends the walk, so it stops at the first name outside the constraints.
    walkAltNames(&cert, [&](std::int32_t tag, const std::uint8_t* bytes, std::int32_t length) {
        if ((tag == 0x82 || tag == 0x87) && !nameAllowed(constraints, constraintsLength, tag, bytes, length))
            allowed = false;
        return !allowed;
    });
    if (!allowed || !leaf) return allowed;
    // The common name is tested under the conditions in which hostMatches would fall back to it:
    // no DNS alternative name is present and the name wasn't cut short.
    if (!hasDnsAltName(&cert) && cert.subjectCommonCut == 0 && commonLooksLikeHost(cert.subject.common) &&
        !nameAllowed(constraints, constraintsLength, 0x82, reinterpret_cast<const std::uint8_t*>(cert.subject.common),
                     static_cast<std::int32_t>(std::strlen(cert.subject.common))))
        return false;
    // The name the caller connects to must lie inside too. This matters for a wildcard
    // certificate, whose listed name covers hosts that a constraint may exclude.
    if (host == nullptr || host[0] == '\0') return true;
    std::uint8_t address[16];
    if (inet_pton(AF_INET, host, address) == 1) return nameAllowed(constraints, constraintsLength, 0x87, address, 4);
    if (inet_pton(AF_INET6, host, address) == 1) return nameAllowed(constraints, constraintsLength, 0x87, address, 16);
    return nameAllowed(constraints, constraintsLength, 0x82, reinterpret_cast<const std::uint8_t*>(host),
                       static_cast<std::int32_t>(std::strlen(host)));
}

// Every nameConstraints value an entry holds (its own and those it carries).
bool constraintsAllow(const CaEntryT* entry, const X509CertificateT& cert, bool leaf, const char* host) {
    // Every value has to allow the certificate, so inherited constraints can only narrow what the
    // entry's own permit. With none, the pointer is null and the loop doesn't run.
    const std::uint8_t* end = entry->nameConstraints + entry->nameConstraintsLength;
    for (const std::uint8_t* p = entry->nameConstraints; p != nullptr && p < end;) {
        std::int32_t tag = 0, length = 0;
        const std::uint8_t* content = AsnParseHeader(p, end, &tag, &length);
        if (content == nullptr) return false;
        // namesAllowed wants the complete DER value, so the length includes the header before
        // content.
        const auto whole = static_cast<std::int32_t>(content + length - p);
        if (!namesAllowed(cert, leaf, host, p, whole)) return false;
        p = content + length;
    }
    return true;
}

// ---- The path search: from the leaf up through the list's CAs (each used
// once, in any order) to a CA of the store.

using netssl::kChainDepthMax;
using netssl::kChainListMax;

// The state of one search, passed by reference through the recursion in extendPath. After success,
// path and length describe the accepted chain from the leaf upwards, without the anchor, which is
// a store entry and valid only under the store lock.
struct PathSearch {
    const X509CertificateT* certs;
    std::int32_t count;
    const char* host;
    std::int64_t now;
    std::int32_t path[kChainDepthMax];  // indexes into certs, path[0] = 0 (the leaf)
    std::int32_t length = 0;
    bool used[kChainListMax] = {};
    // Signature of certs[i] by certs[j]: 0 not tried, 1 good, 2 bad.
    std::uint8_t signedBy[kChainListMax][kChainListMax] = {};
    // Bounds the issuer attempts over the whole search. A list of CAs that share names could
    // otherwise make the backtracking very long.
    std::int32_t budget = 4 * kChainListMax * kChainListMax;
    CaEntryT* anchor = nullptr;
    bool expired = false;
    std::int32_t deepest = 0;  // the top of the longest path tried
    std::int32_t deepestLength = 0;
};

// The rules of a whole path ending at the anchor.
std::int32_t pathAllowed(const PathSearch& s, const CaEntryT* anchor) {
    // A server's certificate signs or exchanges a key; a client's only signs.
    // Judged without a host, the chain is a client's.
    const X509CertificateT& leaf = s.certs[0];
    const bool server = s.host != nullptr;
    const std::uint32_t usage = server ? X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT | X509_KU_KEY_AGREEMENT
                                       : X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_AGREEMENT;
    const std::uint32_t purpose = (server ? X509_EKU_SERVER_AUTH : X509_EKU_CLIENT_AUTH) | X509_EKU_ANY;
    // The leaf has to allow at least one of the usages wanted, not all of them. Missing extensions
    // restrict nothing.
    if ((leaf.extensions & X509_EXT_KEY_USAGE) != 0 && (leaf.keyUsage & usage) == 0) return kPathPurpose;
    if ((leaf.extensions & X509_EXT_EXT_KEY_USAGE) != 0 && (leaf.extKeyUsage & purpose) == 0) return kPathPurpose;
    std::int32_t below = 0;  // CAs below the one looked at, self-issued ones not counted
    for (std::int32_t i = 1; i < s.length; ++i) {
        const X509CertificateT& ca = s.certs[s.path[i]];
        // For the path leaf, A, B the first CA is judged with 0 below it, B with 1 and the anchor
        // with 2. An anchor limited to 2, one CA below, refuses that path.
        const std::int32_t r = caAllows(ca.extensions, ca.keyUsage, ca.extKeyUsage, ca.pathLength, below, purpose);
        if (r != kCaOk) return r;
        if (!selfIssued(ca)) ++below;
    }
    const std::int32_t r =
            caAllows(anchor->extensions, anchor->keyUsage, anchor->extKeyUsage, effectivePath(anchor), below, purpose);
    if (r != kCaOk) return r;
    // Constraints of each CA on every certificate below it; a self-issued
    // intermediate is not held to them (RFC 5280 6.1.3 b).
    for (std::int32_t j = 1; j <= s.length; ++j) {
        for (std::int32_t i = 0; i < j; ++i) {
            const X509CertificateT& cert = s.certs[s.path[i]];
            if (i > 0 && selfIssued(cert)) continue;
            // j equal to the length stands for the anchor, which isn't part of path and may carry
            // several constraint values. Lower values of j are CAs from the list with one value
            // each.
            if (j == s.length) {
                if (!constraintsAllow(anchor, cert, i == 0, s.host)) return kPathNameConstraint;
            } else if (const X509CertificateT& ca = s.certs[s.path[j]]; ca.nameConstraints != nullptr) {
                // i == 0 marks the leaf, for which the host and the common name are tested as
                // well.
                if (!namesAllowed(cert, i == 0, s.host, ca.nameConstraints, ca.nameConstraintsLength))
                    return kPathNameConstraint;
            }
        }
    }
    return kCaOk;
}

bool listSigned(PathSearch& s, std::int32_t child, std::int32_t parent) {
    // The result is remembered per pair, because backtracking can reach the same pair by several
    // routes and each signature check is costly.
    std::uint8_t& known = s.signedBy[child][parent];
    if (known == 0) known = X509VerifyIssuerSignature(&s.certs[child], &s.certs[parent]) == 0 ? 1 : 2;
    return known == 1;
}

// Extends the path at its top: a CA of the store first, then each unused CA
// of the list that issued the top. kCaOk with s.anchor set, or the first
// refusal met (kCaNotFound when nothing issued the top).
std::int32_t extendPath(PathSearch& s) {
    const std::int32_t topIndex = s.path[s.length - 1];
    const X509CertificateT& top = s.certs[topIndex];
    // Remembers how far the search got. If no path works, the top of the longest one names the
    // issuer that is missing.
    if (s.length > s.deepestLength) {
        s.deepestLength = s.length;
        s.deepest = topIndex;
    }
    std::int32_t result = kCaNotFound;
    bool stop = false;
    // Tries to end the path at a CA of the store. A maker refusal stops the whole search, while an
    // entry that signed but doesn't allow the path lets the scan go on, as another entry may hold
    // the same name with other limits.
    forEachEntry([&](CaEntryT* entry) {
        if (!entrySigned(entry, top)) return true;
        const std::int32_t rules = makerRules(entry, top);
        if (rules != kCaOk) {
            result = rules;
            stop = true;
            return false;
        }
        bool anchorExpired = false;
        if (!entryUsable(entry, s.now, &anchorExpired, 0)) return true;
        const std::int32_t allowed = pathAllowed(s, entry);
        if (allowed == kCaOk) {
            s.anchor = entry;
            s.expired = anchorExpired;
            result = kCaOk;
            return false;
        }
        // The first reason is kept for the report. A later success overwrites it with kCaOk.
        if (result == kCaNotFound) result = allowed;
        return true;
    });
    // The length test also protects path, which has kChainDepthMax places, from the append below.
    if (result == kCaOk || stop || s.length >= kChainDepthMax) return result;
    for (std::int32_t i = 1; i < s.count; ++i) {
        const X509CertificateT& candidate = s.certs[i];
        // The scan starts at 1 as the leaf can't be an issuer, and used keeps a CA from appearing
        // twice, which would let two that signed each other go round in a loop.
        if (s.used[i] || candidate.isCA == 0 || !X509IssuedBy(&top, &candidate)) continue;
        if (isRsa(candidate.keyType) && candidate.keyLength != top.signatureLength) continue;
        // Paid before the signature check, which is the expensive part. When the budget is gone,
        // the best reason so far is returned.
        if (s.budget-- <= 0) break;
        if (!listSigned(s, topIndex, i)) continue;
        // The candidate joins the path for the recursive call and is taken off again if that
        // fails. On success it stays, so the caller can read the full path.
        s.used[i] = true;
        s.path[s.length++] = i;
        const std::int32_t r = extendPath(s);
        // The maker refusals aren't retried by another route: a different chain must not get round
        // a rule about who may sign a name.
        if (r == kCaOk || r == kCaMakerRefused || r == kCaServiceHostRefused) return r;
        --s.length;
        s.used[i] = false;
        if (result == kCaNotFound) result = r;
    }
    return result;
}

// A missing issuer and both maker refusals share the default and appear as untrusted; the path
// rules have states of their own.
std::int32_t refusalState(std::int32_t outcome) {
    switch (outcome) {
    case kPathCaUsage: return kNetSSLFailCaUsage;
    case kPathPurpose: return kNetSSLFailPurpose;
    case kPathNameConstraint: return kNetSSLFailNameConstraint;
    case kPathLength: return kNetSSLFailPathLength;
    default: return kNetSSLFailUntrusted;
    }
}

std::int32_t refusalAlert(std::int32_t outcome) {
    switch (outcome) {
    case kPathPurpose: return kAlertUnsupportedCertificate;
    case kPathNameConstraint: return kAlertBadCertificate;
    default: return kAlertUnknownCa;
    }
}

void listHash(const std::uint8_t* list, std::int32_t length, const char* host, std::uint8_t* sha1) {
    CryptHashCtxT hash;
    CryptHashInit(&hash, CRYPT_HASH_SHA1);
    // The raw list is hashed as received, so any change in order, content or extensions misses the
    // cache.
    CryptHashUpdate(&hash, list, length);
    // The verdict depends on the host too (its name and the constraints).
    const char* name = host != nullptr ? host : "";
    // A null host hashes like an empty one. The two don't get mixed up, because an empty host has
    // already failed hostMatches before the list is hashed.
    CryptHashUpdate(&hash, name, static_cast<int>(std::strlen(name) + 1));
    CryptHashFinal(&hash);
    std::memcpy(sha1, hash.digest, 20);
}

std::int32_t addCertificates(const void* data, std::int32_t length, bool verify);

}  // namespace

namespace netssl {

// Returns 1 when the certificate is for the host. A null or empty host matches nothing.
std::int32_t hostMatches(const X509CertificateT* cert, const char* host) {
    if (host == nullptr || host[0] == '\0') return 0;
    std::uint8_t address[16];
    std::int32_t addressLength = 0;
    if (inet_pton(AF_INET, host, address) == 1) addressLength = 4;
    else if (inet_pton(AF_INET6, host, address) == 1) addressLength = 16;
    // A host written as an address is compared in binary with the certificate's address entries
    // and nothing else, so neither a DNS name nor the common name can stand in for it.
    if (addressLength != 0) {
        return walkAltNames(cert,
                            [&](std::int32_t tag, const std::uint8_t* bytes, std::int32_t size) {
                                return tag == 0x87 && size == addressLength &&
                                       std::memcmp(bytes, address, static_cast<std::size_t>(size)) == 0;
                            })
                       ? 1
                       : 0;
    }
    // The common name only stands in when no DNS name is listed (IP
    // addresses alone do not count), and only whole.
    if (hasDnsAltName(cert)) {
        return walkAltNames(cert,
                            [&](std::int32_t tag, const std::uint8_t* bytes, std::int32_t size) {
                                return tag == 0x82 && dnsNameMatches(reinterpret_cast<const char*>(bytes),
                                                                     static_cast<std::size_t>(size), host);
                            })
                       ? 1
                       : 0;
    }
    // A common name that didn't fit was cut, and the remainder might match a host the certificate
    // was not made for.
    if (cert->subjectCommonCut != 0) return 0;
    return dnsNameMatches(cert->subject.common, std::strlen(cert->subject.common), host) ? 1 : 0;
}

// Must be called without the store lock, which it takes exclusively itself. A missing or
// unreadable file leaves the public root null and isn't tried again, since the once flag is spent
// when the function returns.
void loadBuiltInRoots() {
    std::call_once(gRootsLoaded, [] {
        const int fd = open(kPublicRootFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        close(fd);
        X509CertificateT cert;
        std::uint8_t* der = nullptr;
        const std::int32_t loaded = X509LoadCertificate(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                        static_cast<std::int32_t>(text.size()), &der, &cert);
        // newEntry copies what it needs, so the DER can be freed right after it.
        CaEntryT* entry = loaded > 0 && cert.isCA != 0 ? newEntry(cert, 0) : nullptr;
        freeLoaded(der);
        if (entry == nullptr) return;
        // File access and parsing are done before the lock is taken, so chain checks wait only for
        // the pointer to be set.
        const std::unique_lock hold(gStoreLock);
        gPublicRoot = entry;
    });
}

void judgeCertificateList(NetSSLRef* ref, const std::uint8_t* list, std::int32_t listLength, bool tls13,
                          const char* host, std::int64_t now, X509CertificateT* scratch, ChainVerdictT* verdict) {
    *verdict = ChainVerdictT{kNetSSLFailBadCert, kAlertBadCertificate, 0, 0, -1};
    // The verdict starts out as a bad certificate, so each early return while the list is read is
    // already a refusal.
    std::int32_t count = 0;
    // Certificates beyond kChainListMax are not read: no path is that long.
    for (std::int32_t position = 0; position < listLength && count < kChainListMax;) {
        if (listLength - position < 3) return;
        const std::int32_t certLength = list[position] << 16 | list[position + 1] << 8 | list[position + 2];
        position += 3;
        // Compared with what is left, not with a sum, so the length the peer sent can't carry the
        // position past the list.
        if (certLength > listLength - position) return;
        const std::uint8_t* der = list + position;
        position += certLength;
        if (tls13) {
            if (listLength - position < 2) return;
            // In TLS 1.3 each certificate is followed by its extensions behind a two-byte length.
            // They are skipped: 00 05 moves the position on by 7.
            position += 2 + (list[position] << 8 | list[position + 1]);
        }
        const std::int32_t parsed = X509ParseCertificate(&scratch[count], der, certLength);
        if (parsed != 0) {
            if (parsed == X509_ERR_BLOCKLISTED) verdict->alert = kAlertCertificateRevoked;
            return;
        }
        // From here the leaf in scratch[0] can be read. checkCertificateMessage takes a top of 0
        // or more as the sign for that.
        if (count == 0) verdict->top = 0;
        ++count;
    }
    if (count == 0) return;
    const X509CertificateT& leaf = scratch[0];
    // A null host means that a client's certificate is judged, and there is no name to compare.
    if (host != nullptr && hostMatches(&leaf, host) == 0) {
        recordFailure(ref, leaf, leaf.subject);
        verdict->state = kNetSSLFailHost;
        verdict->alert = kAlertCertificateUnknown;
        return;
    }
    // path has one bit per position in the list: 5 is binary 101, the leaf and the third
    // certificate. Certificates sent along but not used in the chain may be expired without harm.
    auto expiredAt = [&](std::uint32_t path, std::int64_t anchorFrom, std::int64_t anchorUntil) {
        if (outsideValidity(anchorFrom, anchorUntil, now)) return true;
        for (std::int32_t i = 0; i < count; ++i)
            if ((path >> i & 1) != 0 && outsideValidity(scratch[i].validFrom, scratch[i].validUntil, now)) return true;
        return false;
    };
    auto refuseExpired = [&] {
        recordFailure(ref, leaf, leaf.subject);
        verdict->state = kNetSSLFailExpired;
        verdict->alert = kAlertCertificateExpired;
    };

    std::uint8_t sha1[20];
    listHash(list, listLength, host, sha1);
    NetSslGlobalT* state = global();
    if (state != nullptr) {
        bool hit = false;
        // A copy, so the validity check after the lock is released doesn't read a slot that
        // another thread is changing.
        NetSslChainT found{};
        {
            const CritGuard hold(&state->crit);
            // Ages are unsigned differences, which stay right when the tick wraps. Entries that
            // are too old are cleared in passing.
            const std::uint32_t tick = TolmGetTickMs();
            for (NetSslChainT& chain : state->chains) {
                if (chain.length == 0) continue;
                // An entry lives two hours at most, and no longer than its anchor.
                if (tick - chain.added >= kChainLifetimeMs || (now > 0 && now > chain.anchorUntil)) {
                    chain = NetSslChainT{};
                    continue;
                }
                if (chain.length == static_cast<std::uint32_t>(listLength) && std::memcmp(chain.sha1, sha1, 20) == 0) {
                    hit = true;
                    found = chain;
                }
            }
        }
        if (hit) {
            verdict->cached = 1;
            // The cache vouches for signatures and rules, not for time. A certificate may have
            // expired since the list was accepted, so the dates are looked at again on each hit.
            if (expiredAt(found.path, found.anchorFrom, found.anchorUntil)) return refuseExpired();
            verdict->state = kNetSSLWaitPeer;
            verdict->alert = -1;
            return;
        }
    }

    PathSearch search;
    search.certs = scratch;
    search.count = count;
    search.host = host;
    search.now = now;
    // The leaf is the fixed bottom of each path and is marked as used, so the search begins one
    // certificate long.
    search.path[0] = 0;
    search.length = 1;
    search.used[0] = true;
    std::int32_t outcome;
    std::int64_t anchorFrom = 0, anchorUntil = 0;
    {
        const std::shared_lock hold(gStoreLock);
        outcome = extendPath(search);
        if (outcome == kCaOk) {
            // Copied while the shared lock is held, because the anchor may be freed by another
            // thread once it is released.
            anchorFrom = search.anchor->validFrom;
            anchorUntil = search.anchor->validUntil;
        }
    }
    verdict->top = search.deepest;
    if (outcome == kCaOk) {
        std::uint32_t path = 0;
        for (std::int32_t i = 0; i < search.length; ++i) path |= 1u << search.path[i];
        if (search.expired || expiredAt(path, anchorFrom, anchorUntil)) return refuseExpired();
        if (state != nullptr) {
            const CritGuard hold(&state->crit);
            NetSslChainT* slot = nullptr;
            const std::uint32_t tick = TolmGetTickMs();
            for (NetSslChainT& chain : state->chains) {
                if (chain.length == 0) {
                    slot = &chain;
                    break;
                }
                // Takes the first free slot, or else the one with the greatest age: with ages of
                // 10 and 90 minutes the second gives way.
                if (slot == nullptr || tick - chain.added > tick - slot->added) slot = &chain;
            }
            slot->added = tick;
            slot->length = static_cast<std::uint32_t>(listLength);
            std::memcpy(slot->sha1, sha1, 20);
            // The path is stored with the list's hash, so a later hit knows which certificates'
            // dates to look at without searching again.
            slot->path = path;
            slot->anchorFrom = anchorFrom;
            slot->anchorUntil = anchorUntil;
        }
        verdict->state = kNetSSLWaitPeer;
        verdict->alert = -1;
        return;
    }
    verdict->state = refusalState(outcome);
    verdict->alert = refusalAlert(outcome);
    // A maker refusal leaves neither a failure record nor missingIssuer, so no CA is fetched on
    // account of it.
    if (outcome == kCaMakerRefused) return;
    if (outcome == kCaNotFound || outcome == kCaServiceHostRefused) {
        // The search got stuck at this certificate, so its issuer is the CA to look for. Path rule
        // failures below are reported under the leaf's own name instead.
        const X509CertificateT& top = scratch[search.deepest];
        recordFailure(ref, top, top.issuer);
        verdict->missingIssuer = 1;
        return;
    }
    recordFailure(ref, leaf, leaf.subject);
}

// Returns 0 when the list was accepted, its checking was skipped or a CA is being fetched, 1 when
// the peer sent no certificate, and -1 after failing the connection. The ref's state tells the
// cases of 0 apart.
std::int32_t checkCertificateMessage(NetSSLRef* ref, const std::uint8_t* body, std::int32_t length) {
    NetSslSecureT* secure = ref->secure;
    std::int32_t at = 0;
    const bool tls13 = secure->version >= 0x0304;
    if (tls13) {
        // A TLS 1.3 message begins with a request context, one length byte and its content. An
        // empty context moves the list's start to 1.
        if (length < 1 || 1 + body[0] > length) return fail(ref, kAlertDecodeError), -1;
        at = 1 + body[0];
    }
    if (length - at < 3) return fail(ref, kAlertDecodeError), -1;
    const std::int32_t listLength = body[at] << 16 | body[at + 1] << 8 | body[at + 2];
    at += 3;
    if (listLength != length - at) {
        fail(ref, kAlertBadCertificate);
        // Set after fail, so that the specific reason is the state that remains.
        ref->state = kNetSSLFailBadCert;
        return -1;
    }
    // Three length bytes and at least one byte of certificate are needed, so less than 4 counts as
    // an empty list. Whether that is acceptable is left to the caller.
    if (listLength < 4) return 1;
    const std::uint8_t* list = body + at;

    if (ref->skipCertCheck != 0) {
        // Only the peer's own certificate is read.
        const std::int32_t certLength = list[0] << 16 | list[1] << 8 | list[2];
        const std::int32_t parsed =
                certLength <= listLength - 3 ? X509ParseCertificate(&secure->peerCert, list + 3, certLength) : -1;
        secure->peerCert.subjectAlt = nullptr;
        secure->peerCert.nameConstraints = nullptr;
        secure->peerCertValid = parsed == 0 ? 1 : 0;
        if (parsed == 0) return 0;
        fail(ref, parsed == X509_ERR_BLOCKLISTED ? kAlertCertificateRevoked : kAlertBadCertificate);
        ref->state = kNetSSLFailBadCert;
        return -1;
    }

    const auto scratchSize = static_cast<std::int32_t>(kChainListMax * sizeof(X509CertificateT));
    auto* scratch = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(scratchSize, kNetSslMemTag, ref->groupId, ref->groupData));
    if (scratch == nullptr) return fail(ref, kAlertInternalError), -1;
    // Frees the scratch records on every return from here on. Whatever is to outlast the call has
    // to be copied out of them.
    struct Free {
        NetSSLRef* ref;
        X509CertificateT* scratch;
        ~Free() { vel::foundation::sdkMemFree(scratch, kNetSslMemTag, ref->groupId, ref->groupData); }
    } release{ref, scratch};

    const bool client = secure->isServer == 0;
    ChainVerdictT verdict;
    // A client judges the chain for its host. A server passes null, which makes the path rules ask
    // for a client's certificate.
    judgeCertificateList(ref, list, listLength, tls13, client ? ref->host : nullptr, TolmTimeSeconds(), scratch,
                         &verdict);
    // Says that the peer's key can be read, not that it is trusted; peerVerified below says that.
    secure->peerCertValid = verdict.top >= 0 ? 1 : 0;
    if (verdict.top >= 0) {
        std::memcpy(&secure->peerCert, &scratch[0], sizeof(X509CertificateT));
        // Both point into the message, which goes.
        secure->peerCert.subjectAlt = nullptr;
        secure->peerCert.nameConstraints = nullptr;
    }
    if (verdict.state == kNetSSLWaitPeer) {
        secure->peerVerified = 1;
        ref->state = kNetSSLWaitPeer;
        return 0;
    }
    // Asked outside the store lock: the CA client adds to the store under its own lock.
    if (verdict.missingIssuer != 0 && client && ref->fetchCa != 0 && ref->caRequest == 0 && ref->certInfoFilled != 0) {
        // Tried by clients that allow it, at most once per connection because caRequest then stays
        // set, and only with a recorded failure that names the issuer.
        const std::int32_t request =
                TolmCertFetchCA(&ref->certInfo, ref->host, static_cast<std::int32_t>(ntohs(ref->peer.sin_port)));
        if (request > 0) {
            ref->caRequest = request;
            ref->caFetchCert = static_cast<X509CertificateT*>(vel::foundation::sdkMemAlloc(
                    sizeof(X509CertificateT), kNetSslMemTag, ref->groupId, ref->groupData));
            ref->caFetchList = static_cast<std::uint8_t*>(
                    vel::foundation::sdkMemAlloc(listLength, kNetSslMemTag, ref->groupId, ref->groupData));
            if (ref->caFetchCert != nullptr && ref->caFetchList != nullptr) {
                // The message buffer won't be there when the answer comes, so the list is copied
                // whole for verifySavedCertificate, along with the certificate whose issuer is
                // missing.
                std::memcpy(ref->caFetchCert, &scratch[verdict.top], sizeof(X509CertificateT));
                ref->caFetchCert->subjectAlt = nullptr;
                ref->caFetchCert->nameConstraints = nullptr;
                std::memcpy(ref->caFetchList, list, static_cast<std::size_t>(listLength));
                ref->caFetchListLength = listLength;
                ref->state = kNetSSLWaitCa;
                return 0;
            }
            if (ref->caFetchList != nullptr)
                vel::foundation::sdkMemFree(ref->caFetchList, kNetSslMemTag, ref->groupId, ref->groupData);
            ref->caFetchList = nullptr;
        }
    }
    fail(ref, verdict.alert);
    ref->state = verdict.state;
    return -1;
}

// Needed whenever a CA leaves the store, or lists accepted through it would stay accepted for up
// to two hours. Adding a CA doesn't need it, as refusals aren't cached.
void chainCacheClear() {
    NetSslGlobalT* state = global();
    if (state == nullptr) return;
    const CritGuard hold(&state->crit);
    for (NetSslChainT& chain : state->chains) chain = NetSslChainT{};
}

}  // namespace netssl

namespace {

// Judges the saved list again, whole, after the CA-certificate client answered.
std::int32_t verifySavedCertificate(NetSSLRef* ref) {
    // Goes through the full judgement, host and dates included, with the CA the fetch may have
    // added now in the store. Returns 0 and marks the peer as verified, or -1.
    if (ref->caFetchList == nullptr || ref->secure == nullptr) return -1;
    const auto scratchSize = static_cast<std::int32_t>(netssl::kChainListMax * sizeof(X509CertificateT));
    auto* scratch = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(scratchSize, kNetSslMemTag, ref->groupId, ref->groupData));
    if (scratch == nullptr) return -1;
    netssl::ChainVerdictT verdict;
    netssl::judgeCertificateList(ref, ref->caFetchList, ref->caFetchListLength, ref->secure->version >= 0x0304,
                                 ref->secure->isServer == 0 ? ref->host : nullptr, TolmTimeSeconds(), scratch,
                                 &verdict);
    vel::foundation::sdkMemFree(scratch, kNetSslMemTag, ref->groupId, ref->groupData);
    if (verdict.state != kNetSSLWaitPeer) return -1;
    ref->secure->peerVerified = 1;
    return 0;
}

std::int32_t addCertificates(const void* data, std::int32_t length, bool verify) {
    if (data == nullptr || length <= 0) return -1;
    // The built-in root has to be there before the checks below, both to vouch for a new CA and to
    // be recognised as a duplicate. It comes before the store lock is taken, which it needs
    // itself.
    netssl::loadBuiltInRoots();
    const char* text = static_cast<const char*>(data);
    const char* end = text + length;
    auto findBegin = [&](const char* from) -> const char* {
        static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
        for (const char* p = from; end - p >= static_cast<std::ptrdiff_t>(sizeof kBegin - 1); ++p)
            if (std::memcmp(p, kBegin, sizeof kBegin - 1) == 0) return p;
        return nullptr;
    };
    // Text with a begin marker is read as a series of PEM blocks. Without one the data is taken as
    // a single DER certificate.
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
            // The first call has no buffer and only yields the decoded size, so an oversized block
            // is refused before anything is written.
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
            // Would point into buffer, which the next block overwrites. nameConstraints is kept
            // for now because newEntry still copies it.
            cert->subjectAlt = nullptr;
            if (parsed == X509_ERR_BLOCKLISTED) failure = -103;
            else if (parsed != 0 || cert->isCA == 0) failure = -1;
        }
        if (failure == 0) {
            // Held from the duplicate test to the linking, so no other thread can add the same CA
            // or free the parent in between.
            std::unique_lock hold(gStoreLock);
            CaEntryT* parent = nullptr;
            bool duplicate = false;
            forEachEntry([&](CaEntryT* entry) {
                duplicate = sameEntry(entry, *cert);
                return !duplicate;
            });
            if (!duplicate && verify) {
                bool expired = outsideValidity(cert->validFrom, cert->validUntil, TolmTimeSeconds());
                // Self-checking is off: a self-signed certificate whose issuer isn't already in
                // the store ends as kCaNotFound, so a verified add can't bring in a new root.
                const std::int32_t check = checkAgainstStore(*cert, false, &expired, TolmTimeSeconds(), 0, &parent);
                if (check == kCaMakerRefused || check == kCaServiceHostRefused) failure = -103;
                else if (check != kCaOk || expired) failure = -1;
            }
            if (failure == 0 && !duplicate) {
                CaEntryT* entry = newEntry(*cert, 0, parent, !selfIssued(*cert));
                if (entry != nullptr && !verify) {
                    // The full record is kept because the later check needs the signed data, which
                    // the entry itself doesn't hold.
                    entry->unchecked = static_cast<X509CertificateT*>(vel::foundation::sdkMemAlloc(
                            sizeof(X509CertificateT), kNetSslMemTag, entry->groupId, entry->groupData));
                    if (entry->unchecked == nullptr) {
                        freeEntry(entry);
                        entry = nullptr;
                    } else {
                        std::memcpy(entry->unchecked, cert, sizeof(X509CertificateT));
                        entry->unchecked->nameConstraints = nullptr;  // the entry keeps its own copy
                        entry->checked.store(0);
                    }
                }
                if (entry == nullptr) {
                    failure = -113;
                } else {
                    // Appended at the end, so forEachEntry looks at added CAs in the order they
                    // were given.
                    CaEntryT** tail = &gAdded;
                    while (*tail != nullptr) tail = &(*tail)->next;
                    *tail = entry;
                    ++added;
                }
            }
        }
        if (failure != 0) {
            if (firstFailure == 0) firstFailure = failure;
            // A bad first certificate ends the call with its code, except in an unchecked bundle.
            // With a good, a bad and a good block, the verified add stops at the second and
            // returns 1, while the unverified one passes over it and returns 2.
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
    // An error is returned only if nothing was added. A bundle of CAs that are all in the store
    // already returns 0.
    if (added == 0 && firstFailure != 0) return result != 0 ? result : firstFailure;
    return added;
}

}  // namespace

namespace netssl {
std::int32_t verifyAgainAfterFetch(NetSSLRef* ref) { return verifySavedCertificate(ref); }
}  // namespace netssl

std::int32_t NetSSLAddCACerts(const void* data, std::int32_t length) { return addCertificates(data, length, true); }

// Takes CAs on without checking them, self-signed roots included. Each is checked when a chain
// first needs it or by NetSSLCheckAddedCACerts.
std::int32_t NetSSLAddCACertsUnverified(const void* data, std::int32_t length) {
    return addCertificates(data, length, false);
}

// Returns how many added CAs still don't check out. Those stay in the list and may pass later. The
// shared lock is enough, since checked, the one field written, is atomic.
std::int32_t NetSSLCheckAddedCACerts() {
    netssl::loadBuiltInRoots();
    const std::shared_lock hold(gStoreLock);
    std::int32_t failed = 0;
    for (CaEntryT* entry = gAdded; entry != nullptr; entry = entry->next) {
        if (entry->checked.load() != 0) continue;
        bool expired = false;
        if (checkAgainstStore(*entry->unchecked, true, &expired, TolmTimeSeconds(), 0) == kCaOk)
            entry->checked.store(1);
        else ++failed;
    }
    return failed;
}

void NetSSLClearAddedCACerts() {
    CaEntryT* list;
    {
        const std::unique_lock hold(gStoreLock);
        // The list is taken off under the exclusive lock and freed outside it. Chain checks hold
        // the lock shared for as long as they use an entry, so none can still be looking at these.
        list = gAdded;
        gAdded = nullptr;
    }
    while (list != nullptr) {
        CaEntryT* next = list->next;
        freeEntry(list);
        list = next;
    }
    // Cleared after the CAs are gone, so that lists accepted through them are judged anew.
    netssl::chainCacheClear();
}

std::int32_t NetSSLVerifyRsaDigest(const std::uint8_t* signature, std::int32_t signatureLength,
                                   const std::uint8_t* digest, std::int32_t digestLength, std::int32_t hashType,
                                   const std::uint8_t* modulus, std::int32_t modulusLength,
                                   const std::uint8_t* exponent, std::int32_t exponentLength) {
    // 64 bytes is the length of a SHA-512 digest, and the digest is copied into the hash context
    // below.
    if (digest == nullptr || digestLength <= 0 || digestLength > 64) return -1;
    auto* record = static_cast<X509CertificateT*>(
            vel::foundation::sdkMemAlloc(sizeof(X509CertificateT), kNetSslMemTag, 0, nullptr));
    if (record == nullptr) return -1;
    std::memset(record, 0, sizeof *record);
    std::int32_t result = CryptSigVerifyInit(record, 0, modulus, modulusLength, exponent, exponentLength);
    if (result == 0) {
        // The digest is already made, so the context is only filled with it, and its size is set
        // by hand to what the caller gave.
        CryptHashCtxT hash;
        CryptHashInit(&hash, static_cast<CryptHashType>(hashType));
        std::memcpy(hash.digest, digest, static_cast<std::size_t>(digestLength));
        hash.digest_size = digestLength;
        result = CryptSigVerify(record, &hash, signature, signatureLength);
    }
    vel::foundation::sdkMemFree(record, kNetSslMemTag, 0, nullptr);
    return result;
}

// Replaces the maker's whole configuration at once; a null trust clears it. A CA slot left out
// becomes empty and doesn't keep its former CA.
std::int32_t NetSSLSetMakerTrust(const NetSSLMakerTrustT* trust) {
    CaEntryT* made[2] = {};
    if (trust != nullptr) {
        for (int i = 0; i < 2; ++i) {
            if (trust->caCertificates[i] == nullptr || trust->caLengths[i] <= 0) continue;
            X509CertificateT cert;
            std::uint8_t* der = nullptr;
            const std::int32_t loaded = X509LoadCertificate(static_cast<const std::uint8_t*>(trust->caCertificates[i]),
                                                            trust->caLengths[i], &der, &cert);
            if (loaded > 0 && cert.isCA != 0) made[i] = newEntry(cert, kFlagMakerOnly | kFlagServiceHosts);
            freeLoaded(der);
            if (made[i] == nullptr) {
                // The store hasn't been touched yet, so a failure leaves the former configuration
                // in force. Only the first new entry can exist here, and freeEntry accepts null.
                freeEntry(made[0]);
                return -1;
            }
        }
    }
    CaEntryT* old[2];
    {
        const std::unique_lock hold(gStoreLock);
        // CAs, patterns and service hosts change under one lock, so no chain check sees new CAs
        // with old rules.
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
    // Freed after the swap, when no reader can reach them any more.
    freeEntry(old[0]);
    freeEntry(old[1]);
    // Lists accepted under the former CAs or rules must not stay valid through the cache.
    netssl::chainCacheClear();
    return 0;
}
