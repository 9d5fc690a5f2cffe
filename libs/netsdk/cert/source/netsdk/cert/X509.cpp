/*
 * Turns a DER or PEM certificate into a flat X509CertificateT record and answers questions about
 * names, extensions and blocked keys. X509LoadCertificate copies or decodes the input into its own
 * buffer and hands it to X509ParseCertificate, which walks the structure once from front to back
 * and stops at the first error with a negative code. Signatures are not checked here: the parse
 * leaves the digest, signature, key and algorithm ids in the record for that. The subjectAlt and
 * nameConstraints fields point into the parsed bytes, so those bytes must outlive the record. The
 * SPKI blocklist is the one piece of global state, and a list set before a parse makes that parse
 * refuse the listed keys.
 */
#include <netsdk/cert/Asn.h>
#include <netsdk/cert/X509.h>

#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmDate.h>
#include <netsdk/core/TolmFormat.h>
#include <netsdk/crypt/CryptHash.h>
#include <vel/foundation/memory/SdkMemoryHooks.h>

#include <algorithm>
#include <cstring>

namespace {

// Passed to both the allocation and the free of every buffer here, so the two calls agree on the
// tag.
constexpr int32_t kMemCert = TolmFourCc("cert");

// A sorted table of SHA-256 values without duplicates, in one block. Lookup is a binary search, so
// the memcmp order must hold whenever the table is replaced.
struct Blocklist {
    uint8_t (*values)[32] = nullptr;
    int32_t count = 0;
    // The memory group that was current at allocation. It is kept with the block because another
    // group may be current when the block is freed.
    int32_t group = 0;
    void* groupData = nullptr;
};
Blocklist gBlocklist;

// Appends or replaces a field; false when the value holds a NUL character.
// cut, when given, tells whether the value did not fit.
bool StoreName(char* field, size_t size, const uint8_t* value, int32_t length, int32_t tag, bool append,
               bool* cut = nullptr) {
    // A BMPString has two bytes per character, high byte first, so characters are counted in
    // pairs.
    const bool wide = tag == ASN_TYPE_BMPSTRING;
    const int32_t chars = wide ? length / 2 : length;
    for (int32_t i = 0; i < chars; ++i) {
        const uint32_t c = wide ? (uint32_t(value[2 * i]) << 8) | value[2 * i + 1] : value[i];
        // The whole value is scanned before the field is touched. Fields are read back as C
        // strings, so a NUL inside would hide the text after it from strcmp and printing.
        if (c == 0) return false;
    }
    size_t at = 0;
    if (append) {
        at = strlen(field);
        // The separator goes in only when both bytes and the terminator still fit, so a full field
        // is left without a half-written one.
        if (at > 0 && at + 2 < size) {
            memcpy(field + at, ", ", 2);
            at += 2;
        }
    }
    int32_t i = 0;
    // One byte stays reserved for the terminator. With a size of 4 and the value "abcdef", the
    // loop stores "abc", stops at i = 3, and cut becomes true because 3 < 6.
    for (; i < chars && at + 1 < size; ++i) field[at++] = char(wide ? value[2 * i + 1] : value[i]);
    field[at] = 0;
    if (cut != nullptr) *cut = i < chars;
    return true;
}

// 0, -1 when the structure does not read, -2 for a NUL character.
int ParseNameWalk(const uint8_t* p, const uint8_t* end, X509NameT* name, int32_t* pending, int depth, bool* commonCut) {
    // Flattens the nested SET and SEQUENCE levels: an OBJECT sets *pending, and the next string
    // value is stored under that id. *pending is shared by all recursion levels, so the pair is
    // matched by order alone.
    while (p < end) {
        int32_t tag = 0, length = 0;
        const uint8_t* content = AsnParseHeader(p, end, &tag, &length);
        if (content == nullptr) return -1;
        // Limits recursion on deeply nested input. At depth 8 a further SET or SEQUENCE is stepped
        // over like an unknown element, without an error.
        if ((tag == ASN_TYPE_SET || tag == ASN_TYPE_SEQUENCE) && depth < 8) {
            const int r = ParseNameWalk(content, content + length, name, pending, depth + 1, commonCut);
            if (r != 0) return r;
        } else if (tag == ASN_TYPE_OBJECT) {
            *pending = AsnParseObject(content, length);
        } else if (tag == ASN_TYPE_UTF8STRING || tag == ASN_TYPE_PRINTSTRING || tag == ASN_TYPE_T61STRING ||
                   tag == ASN_TYPE_BMPSTRING) {
            bool ok = true;
            switch (*pending) {
            case ASN_OBJ_COUNTRY:
                // Stored without append, so when an attribute occurs more than once the last value
                // replaces the earlier ones. The unit is the exception and collects its values,
                // separated by commas.
                ok = StoreName(name->country, sizeof(name->country), content, length, tag, false);
                break;
            case ASN_OBJ_STATE: ok = StoreName(name->state, sizeof(name->state), content, length, tag, false); break;
            case ASN_OBJ_CITY: ok = StoreName(name->city, sizeof(name->city), content, length, tag, false); break;
            case ASN_OBJ_ORGANIZATION:
                ok = StoreName(name->organization, sizeof(name->organization), content, length, tag, false);
                break;
            case ASN_OBJ_UNIT:
                // A unit in BMPString form is left out of the text field but still uses up the
                // pending id. The canonical form does include it.
                if (tag != ASN_TYPE_BMPSTRING)
                    ok = StoreName(name->unit, sizeof(name->unit), content, length, tag, true);
                break;
            case ASN_OBJ_COMMON:
                // commonCut is rewritten for each common name, so it describes the value that ends
                // up in the field.
                ok = StoreName(name->common, sizeof(name->common), content, length, tag, false, commonCut);
                break;
            default: break;
            }
            if (!ok) return -2;
            *pending = 0;
        }
        p = content + length;
    }
    return 0;
}

int ParseName(const uint8_t* content, int32_t length, X509NameT* name, bool* commonCut = nullptr) {
    // Clearing first makes absent attributes empty strings and gives the appending unit field a
    // terminator to start from.
    memset(name, 0, sizeof(*name));
    int32_t pending = 0;
    bool cut = false;
    const int r = ParseNameWalk(content, content + length, name, &pending, 0, &cut);
    if (commonCut != nullptr) *commonCut = cut;
    return r;
}

// ---- Names in their compared form.

bool IsFoldedString(int32_t tag) {
    // All of these types are written under one tag, so the same text as a PrintableString and as a
    // UTF8String compares equal. A value of another type keeps its own tag and bytes and matches
    // only when identical.
    return tag == ASN_TYPE_UTF8STRING || tag == ASN_TYPE_PRINTSTRING || tag == ASN_TYPE_T61STRING ||
           tag == ASN_TYPE_IA5STRING || tag == 0x1a || tag == ASN_TYPE_BMPSTRING || tag == 0x1c;
}

// Space plus the range from tab to carriage return. The test runs on the decoded character, so it
// also works for two-byte and four-byte strings.
bool IsWhite(uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bounded output for the canonical form. Bytes past the end are dropped and set full, so the
// writers need no checks of their own and the caller tests full once at the end.
struct CanonOut {
    uint8_t* out;
    int32_t size;
    int32_t at = 0;
    bool full = false;
    void put(uint8_t b) {
        if (at < size) out[at++] = b;
        else full = true;
    }
    // Encodes one code point in one to four bytes. For example 0xE9 gives 0xC0 | 3 = C3 and 0x80 |
    // 0x29 = A9, the same bytes a UTF8String would hold for that letter.
    void putUtf8(uint32_t c) {
        if (c < 0x80) {
            put(uint8_t(c));
        } else if (c < 0x800) {
            put(uint8_t(0xc0 | c >> 6));
            put(uint8_t(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            put(uint8_t(0xe0 | c >> 12));
            put(uint8_t(0x80 | (c >> 6 & 0x3f)));
            put(uint8_t(0x80 | (c & 0x3f)));
        } else {
            put(uint8_t(0xf0 | c >> 18));
            put(uint8_t(0x80 | (c >> 12 & 0x3f)));
            put(uint8_t(0x80 | (c >> 6 & 0x3f)));
            put(uint8_t(0x80 | (c & 0x3f)));
        }
    }
};

// One string value folded: its characters by the string type (UTF-8 bytes
// pass as they are, T61 as Latin-1, BMP and Universal as UCS-2 and UCS-4).
bool FoldString(CanonOut& o, int32_t tag, const uint8_t* v, int32_t length) {
    const int32_t width = tag == ASN_TYPE_BMPSTRING ? 2 : tag == 0x1c ? 4 : 1;
    // A value that ends in the middle of a character is refused, for example a BMPString of 3
    // bytes.
    if (length % width != 0) return false;
    // Two bytes are reserved for the length and filled in at the end, because folding changes the
    // size: spaces shrink it and UTF-8 encoding can grow it.
    const int32_t lengthAt = o.at;
    o.put(0);
    o.put(0);
    const int32_t start = o.at;
    bool pendingSpace = false;
    for (int32_t i = 0; i < length; i += width) {
        uint32_t c = 0;
        for (int32_t k = 0; k < width; ++k) c = c << 8 | v[i + k];
        if (IsWhite(c)) {
            // White space is only remembered, and written as one space when another character
            // follows. Leading space is ignored because nothing has been written yet, and trailing
            // space is never emitted: "  Foo   Bar " becomes "foo bar".
            pendingSpace = o.at > start;
            continue;
        }
        if (pendingSpace) o.put(' ');
        pendingSpace = false;
        // Only ASCII letters are folded. Bytes of a multi-byte UTF-8 sequence are above 0x7F and
        // so cannot be hit by this.
        if (c >= 'A' && c <= 'Z') c += 32;
        if (width == 1 && tag != ASN_TYPE_T61STRING) o.put(uint8_t(c));
        else o.putUtf8(c);
    }
    const int32_t written = o.at - start;
    // When the output ran full, the reserved length bytes may lie past its end, so they are not
    // written. The result is discarded in that case anyway.
    if (!o.full) {
        o.out[lengthAt] = uint8_t(written >> 8);
        o.out[lengthAt + 1] = uint8_t(written);
    }
    return true;
}

}  // namespace

// Writes the compared form of a Name: per RDN a 0x31, its attributes in the order found, and a 0
// byte. An attribute is 06, the OID length and bytes, a type tag, a two-byte length and the value.
// The returned length is needed for a comparison, since the form may contain zero bytes. Malformed
// input gives -1 and an output too small gives -2.
int32_t X509NameCanonical(const uint8_t* content, int32_t length, uint8_t* out, int32_t size) {
    if (content == nullptr || out == nullptr || length < 0 || size < 0) return -1;
    CanonOut o{out, size};
    const uint8_t* end = content + length;
    for (const uint8_t* p = content; p < end;) {
        int32_t setLength = 0;
        const uint8_t* set = AsnParseTag(p, end, ASN_TYPE_SET, &setLength);
        if (set == nullptr || setLength == 0) return -1;
        o.put(0x31);
        const uint8_t* setEnd = set + setLength;
        for (const uint8_t* q = set; q < setEnd;) {
            int32_t avaLength = 0;
            const uint8_t* ava = AsnParseTag(q, setEnd, ASN_TYPE_SEQUENCE, &avaLength);
            if (ava == nullptr) return -1;
            const uint8_t* avaEnd = ava + avaLength;
            int32_t oidLength = 0, tag = 0, valueLength = 0;
            const uint8_t* oid = AsnParseTag(ava, avaEnd, ASN_TYPE_OBJECT, &oidLength);
            // The length is written as a single byte below, so an OID must fit in 255 bytes.
            if (oid == nullptr || oidLength < 1 || oidLength > 255) return -1;
            const uint8_t* value = AsnParseHeader(oid + oidLength, avaEnd, &tag, &valueLength);
            // The value must end exactly where its SEQUENCE ends, so extra bytes in an attribute
            // cannot be lost from the comparison. The 0xffff limit matches the two-byte length
            // field.
            if (value == nullptr || value + valueLength != avaEnd || valueLength > 0xffff) return -1;
            o.put(0x06);
            o.put(uint8_t(oidLength));
            for (int32_t i = 0; i < oidLength; ++i) o.put(oid[i]);
            if (IsFoldedString(tag)) {
                o.put(ASN_TYPE_UTF8STRING);
                if (!FoldString(o, tag, value, valueLength)) return -1;
            } else {
                o.put(uint8_t(tag));
                o.put(uint8_t(valueLength >> 8));
                o.put(uint8_t(valueLength));
                for (int32_t i = 0; i < valueLength; ++i) o.put(value[i]);
            }
            q = avaEnd;
        }
        o.put(0);  // the end of the RDN
        p = setEnd;
    }
    return o.full ? -2 : o.at;
}

// Checks the form of a nameConstraints value and calls visit for each subtree, with excluded as 0
// or 1. A non-zero answer from visit ends the walk and is returned unchanged, so an answer of -1
// would look like a format error. Subtrees before a malformed one have already been visited when
// -1 comes back. With a null visit only the form is checked.
int32_t X509WalkNameConstraints(const uint8_t* content, int32_t length,
                                int32_t (*visit)(void* user, int32_t excluded, int32_t tag, const uint8_t* base,
                                                 int32_t baseLength),
                                void* user) {
    if (content == nullptr || length < 0) return -1;
    const uint8_t* end = content + length;
    int32_t size = 0;
    const uint8_t* seq = AsnParseTag(content, end, ASN_TYPE_SEQUENCE, &size);
    if (seq == nullptr || seq + size != end) return -1;
    // Taken now because size is reused for each list of subtrees below.
    const uint8_t* stop = seq + size;
    int32_t lastTag = 0;
    for (const uint8_t* p = seq; p < stop;) {
        int32_t tag = 0;
        const uint8_t* trees = AsnParseHeader(p, stop, &tag, &size);
        // The tags must rise strictly, which allows one permitted list (0xa0) followed by one
        // excluded list (0xa1), and refuses repeats or the reverse order. An empty list is refused
        // too.
        if (trees == nullptr || (tag != 0xa0 && tag != 0xa1) || tag <= lastTag || size == 0) return -1;
        lastTag = tag;
        const uint8_t* treesEnd = trees + size;
        for (const uint8_t* q = trees; q < treesEnd;) {
            int32_t treeLength = 0, nameTag = 0, nameLength = 0;
            const uint8_t* tree = AsnParseTag(q, treesEnd, ASN_TYPE_SEQUENCE, &treeLength);
            if (tree == nullptr) return -1;
            const uint8_t* base = AsnParseHeader(tree, tree + treeLength, &nameTag, &nameLength);
            // The base of a subtree is a GeneralName, whose alternatives all carry
            // context-specific tags, so bit 0x80 must be set.
            if (base == nullptr || (nameTag & 0x80) == 0) return -1;
            // minimum and maximum: only the defaults mean anything for these names.
            for (const uint8_t* r = base + nameLength; r < tree + treeLength;) {
                int32_t t = 0, l = 0;
                const uint8_t* v = AsnParseHeader(r, tree + treeLength, &t, &l);
                if (v == nullptr || (t != 0x80 && t != 0x81)) return -1;
                r = v + l;
            }
            if (visit != nullptr) {
                const int32_t answer = visit(user, tag == 0xa1 ? 1 : 0, nameTag, base, nameLength);
                if (answer != 0) return answer;
            }
            q = tree + treeLength;
        }
        p = treesEnd;
    }
    return 0;
}

// Compares the canonical names, so differences in case, spacing or string type do not matter. This
// is a match of names alone and says nothing about who signed; that takes
// X509VerifyIssuerSignature.
int32_t X509IssuedBy(const X509CertificateT* cert, const X509CertificateT* issuer) {
    if (cert == nullptr || issuer == nullptr) return 0;
    return cert->issuerCanonLength == issuer->subjectCanonLength &&
                           memcmp(cert->issuerCanon, issuer->subjectCanon, size_t(cert->issuerCanonLength)) == 0
                   ? 1
                   : 0;
}

namespace {

// OID contents of the extensions read here, and of the purposes looked for.
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1d, 0x13};
constexpr uint8_t kOidSubjectAlt[] = {0x55, 0x1d, 0x11};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1d, 0x0f};
constexpr uint8_t kOidExtKeyUsage[] = {0x55, 0x1d, 0x25};
constexpr uint8_t kOidNameConstraints[] = {0x55, 0x1d, 0x1e};
constexpr uint8_t kOidCertificatePolicies[] = {0x55, 0x1d, 0x20};
constexpr uint8_t kOidServerAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr uint8_t kOidClientAuth[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
constexpr uint8_t kOidAnyExtKeyUsage[] = {0x55, 0x1d, 0x25, 0x00};

// The expected length comes from the array type. Length and bytes must both match, which matters
// because kOidExtKeyUsage is a prefix of kOidAnyExtKeyUsage.
template <size_t N>
bool OidIs(const uint8_t* oid, int32_t length, const uint8_t (&want)[N]) {
    return length == int32_t(N) && memcmp(oid, want, N) == 0;
}

// basicConstraints: SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER OPTIONAL }.
int ParseBasicConstraints(const uint8_t* p, const uint8_t* end, X509CertificateT* r) {
    int32_t length = 0;
    const uint8_t* seq = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    // Errors from this extension keep their own code, -17, where the other extensions report
    // X509_ERR_EXTENSION_FORM.
    if (seq == nullptr || seq + length != end) return -17;
    const uint8_t* q = seq;
    const uint8_t* stop = seq + length;
    int32_t tag = 0;
    const uint8_t* content = q < stop ? AsnParseHeader(q, stop, &tag, &length) : nullptr;
    if (content != nullptr && tag == ASN_TYPE_BOOLEAN) {
        if (length != 1) return -17;
        r->isCA = content[0] != 0 ? 1 : 0;
        q = content + length;
        content = q < stop ? AsnParseHeader(q, stop, &tag, &length) : nullptr;
    }
    if (content != nullptr && tag == ASN_TYPE_INTEGER) {
        // pathLength holds the constraint plus one, so that 0 can mean no limit was given: a
        // constraint of 0 is stored as 1 and 3 as 4. Without the CA flag the number is stepped
        // over and not stored.
        if (r->isCA) {
            if (length == 0) r->pathLength += 1;
            else if (length > 4 || (content[0] & 0x80) != 0) return -17;
            else r->pathLength = int32_t(AsnParseValue(content, length)) + 1;
        }
        q = content + length;
    } else if (q < stop) {
        return -17;
    }
    // Anything left after the two optional fields makes the extension invalid.
    return q == stop ? 0 : -17;
}

int ParseKeyUsage(const uint8_t* p, const uint8_t* end, X509CertificateT* r) {
    int32_t length = 0;
    const uint8_t* bits = AsnParseTag(p, end, ASN_TYPE_BITSTRING, &length);
    // The first content byte counts the unused bits, so it is at most 7. At most two bytes of
    // flags may follow, which is enough for the nine defined usages.
    if (bits == nullptr || bits + length != end || length < 1 || length > 3 || bits[0] > 7) return -1;
    uint32_t value = 0;
    // ASN.1 numbers bits from the most significant one, and the record puts usage n at bit n. A
    // flags byte of 0x06 sets b = 5 and b = 6, giving 0x60: keyCertSign and cRLSign.
    for (int32_t i = 1; i < length; ++i)
        for (int b = 0; b < 8; ++b)
            if (bits[i] & (0x80 >> b)) value |= 1u << ((i - 1) * 8 + b);
    r->keyUsage = value;
    return 0;
}

int ParseExtKeyUsage(const uint8_t* p, const uint8_t* end, X509CertificateT* r) {
    int32_t length = 0;
    const uint8_t* seq = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    // An empty list is refused, so a certificate with this extension names at least one purpose.
    if (seq == nullptr || seq + length != end || length == 0) return -1;
    const uint8_t* stop = seq + length;
    for (const uint8_t* q = seq; q < stop;) {
        int32_t oidLength = 0;
        const uint8_t* oid = AsnParseTag(q, stop, ASN_TYPE_OBJECT, &oidLength);
        if (oid == nullptr || oidLength == 0) return -1;
        // Purposes that match none of the three are accepted but leave no flag. A list of only
        // such purposes therefore gives the extension bit with no usage bits, which differs from
        // having no extension.
        if (OidIs(oid, oidLength, kOidServerAuth)) r->extKeyUsage |= X509_EKU_SERVER_AUTH;
        if (OidIs(oid, oidLength, kOidClientAuth)) r->extKeyUsage |= X509_EKU_CLIENT_AUTH;
        if (OidIs(oid, oidLength, kOidAnyExtKeyUsage)) r->extKeyUsage |= X509_EKU_ANY;
        q = oid + oidLength;
    }
    return 0;
}

// certificatePolicies: SEQUENCE OF PolicyInformation { policyIdentifier, qualifiers OPTIONAL }.
int ParsePolicies(const uint8_t* p, const uint8_t* end) {
    int32_t length = 0;
    const uint8_t* seq = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    if (seq == nullptr || seq + length != end || length == 0) return -1;
    const uint8_t* stop = seq + length;
    for (const uint8_t* q = seq; q < stop;) {
        int32_t infoLength = 0, oidLength = 0;
        const uint8_t* info = AsnParseTag(q, stop, ASN_TYPE_SEQUENCE, &infoLength);
        if (info == nullptr || AsnParseTag(info, info + infoLength, ASN_TYPE_OBJECT, &oidLength) == nullptr) return -1;
        q = info + infoLength;
    }
    return 0;
}

// Extensions SEQUENCE: each Extension { extnID, critical DEFAULT FALSE, extnValue }
// once; what is read here is read whole, anything else may not be critical.
int ParseExtensions(const uint8_t* p, const uint8_t* end, X509CertificateT* r) {
    int32_t length = 0;
    const uint8_t* list = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    if (list == nullptr || list + length != end || length == 0) return X509_ERR_EXTENSION_FORM;
    const uint8_t* stop = list + length;
    for (const uint8_t* q = list; q < stop;) {
        int32_t extLength = 0, oidLength = 0, tag = 0, size = 0;
        const uint8_t* ext = AsnParseTag(q, stop, ASN_TYPE_SEQUENCE, &extLength);
        if (ext == nullptr) return X509_ERR_EXTENSION_FORM;
        const uint8_t* extEnd = ext + extLength;
        const uint8_t* oid = AsnParseTag(ext, extEnd, ASN_TYPE_OBJECT, &oidLength);
        if (oid == nullptr || oidLength == 0) return X509_ERR_EXTENSION_FORM;
        const uint8_t* next = oid + oidLength;
        bool critical = false;
        bool explicitFalse = false;
        // The element after the OID is either the optional critical flag or already the value.
        // next moves on only for a BOOLEAN; otherwise the OCTET STRING is read from the same
        // place.
        const uint8_t* content = AsnParseHeader(next, extEnd, &tag, &size);
        if (content != nullptr && tag == ASN_TYPE_BOOLEAN) {
            if (size != 1) return X509_ERR_EXTENSION_FORM;
            critical = content[0] != 0;
            explicitFalse = !critical;
            next = content + size;
        }
        int32_t valueLength = 0;
        const uint8_t* value = AsnParseTag(next, extEnd, ASN_TYPE_OCTETSTRING, &valueLength);
        // The value must be the last element of its Extension, so nothing can hide behind it.
        if (value == nullptr || value + valueLength != extEnd) return X509_ERR_EXTENSION_FORM;
        const uint8_t* valueEnd = value + valueLength;
        // Once each: the earlier extensions are walked again (the list is short).
        for (const uint8_t* e = list; e < q;) {
            int32_t l = 0, ol = 0;
            const uint8_t* x = AsnParseTag(e, q, ASN_TYPE_SEQUENCE, &l);
            const uint8_t* o = x != nullptr ? AsnParseTag(x, x + l, ASN_TYPE_OBJECT, &ol) : nullptr;
            if (o == nullptr) return X509_ERR_EXTENSION_FORM;
            // Without this, a second copy of an extension could overwrite or add to what the first
            // one set in the record.
            if (ol == oidLength && memcmp(o, oid, size_t(ol)) == 0) return X509_ERR_EXTENSION_DUPLICATE;
            e = x + l;
        }
        if (OidIs(oid, oidLength, kOidBasicConstraints)) {
            if (explicitFalse) return -17;  // an encoded default
            const int e = ParseBasicConstraints(value, valueEnd, r);
            if (e != 0) return e;
            r->extensions |= X509_EXT_BASIC_CONSTRAINTS;
        } else if (OidIs(oid, oidLength, kOidSubjectAlt)) {
            int32_t namesLength = 0;
            const uint8_t* names = AsnParseTag(value, valueEnd, ASN_TYPE_SEQUENCE, &namesLength);
            if (names == nullptr || names + namesLength != valueEnd) return X509_ERR_EXTENSION_FORM;
            // Points into the parsed DER, tag and length of the SEQUENCE included; nothing is
            // copied.
            r->subjectAlt = value;
            r->subjectAltLength = valueLength;
            r->extensions |= X509_EXT_SUBJECT_ALT;
        } else if (OidIs(oid, oidLength, kOidKeyUsage)) {
            if (ParseKeyUsage(value, valueEnd, r) != 0) return X509_ERR_EXTENSION_FORM;
            r->extensions |= X509_EXT_KEY_USAGE;
        } else if (OidIs(oid, oidLength, kOidExtKeyUsage)) {
            if (ParseExtKeyUsage(value, valueEnd, r) != 0) return X509_ERR_EXTENSION_FORM;
            r->extensions |= X509_EXT_EXT_KEY_USAGE;
        } else if (OidIs(oid, oidLength, kOidNameConstraints)) {
            // A null visitor checks the form up front, so a later walk over the stored bytes does
            // not fail for a format error.
            if (X509WalkNameConstraints(value, valueLength, nullptr, nullptr) != 0) return X509_ERR_EXTENSION_FORM;
            r->nameConstraints = value;
            r->nameConstraintsLength = valueLength;
            r->extensions |= X509_EXT_NAME_CONSTRAINTS;
        } else if (OidIs(oid, oidLength, kOidCertificatePolicies)) {
            // No policy is asked for, so every policy listed is acceptable; only the form is checked.
            if (ParsePolicies(value, valueEnd) != 0) return X509_ERR_EXTENSION_FORM;
        } else if (critical) {
            // An unknown extension is skipped unless it is critical, since X.509 requires a
            // certificate with an unrecognised critical extension to be rejected.
            return X509_ERR_EXTENSION_CRITICAL;
        }
        q = extEnd;
    }
    return 0;
}

// Reads an AlgorithmIdentifier SEQUENCE whole; gives its OID's id and the SEQUENCE's end.
const uint8_t* ReadAlgorithm(const uint8_t* p, const uint8_t* end, int32_t* id, const uint8_t** afterOid) {
    // Two positions matter to callers: *afterOid is where the parameters begin, and the return
    // value is the end of the whole SEQUENCE, where the next element starts.
    int32_t length = 0;
    const uint8_t* content = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    if (content == nullptr) return nullptr;
    const uint8_t* oidEnd = AsnParseAlgorithm(p, end, id);
    if (oidEnd == nullptr) return nullptr;
    if (afterOid != nullptr) *afterOid = oidEnd;
    return content + length;
}

// RSASSA-PSS parameters: [0] hash, [1] MGF1 with its hash, [2] salt length, each optional.
bool ParsePssParams(const uint8_t* p, const uint8_t* end, X509CertificateT* r) {
    int32_t length = 0;
    const uint8_t* content = AsnParseTag(p, end, ASN_TYPE_SEQUENCE, &length);
    if (content == nullptr) return false;
    const uint8_t* q = content;
    const uint8_t* stop = content + length;
    int32_t tag = 0;
    // Each field is looked at first and consumed only when its tag matches. An absent one leaves
    // the record alone, so the caller must have stored the defaults beforehand.
    if (q < stop && AsnParseHeader(q, stop, &tag, nullptr) != nullptr && tag == 0xa0) {
        const uint8_t* inner = AsnParseTag(q, stop, 0xa0, &length);
        int32_t id = 0;
        if (ReadAlgorithm(inner, inner + length, &id, nullptr) == nullptr) return false;
        r->digestAlgorithm = id;
        q = inner + length;
    }
    if (q < stop && AsnParseHeader(q, stop, &tag, nullptr) != nullptr && tag == 0xa1) {
        const uint8_t* inner = AsnParseTag(q, stop, 0xa1, &length);
        int32_t id = 0, hash = 0;
        const uint8_t* afterOid = nullptr;
        const uint8_t* algEnd = ReadAlgorithm(inner, inner + length, &id, &afterOid);
        if (algEnd == nullptr || id != ASN_OBJ_MGF1) return false;
        // The parameters of MGF1 are an AlgorithmIdentifier of their own, naming the hash, so it
        // is read from just after the MGF1 OID.
        if (ReadAlgorithm(afterOid, algEnd, &hash, nullptr) == nullptr) return false;
        r->pssMaskDigest = hash;
        q = inner + length;
    }
    if (q < stop && AsnParseHeader(q, stop, &tag, nullptr) != nullptr && tag == 0xa2) {
        const uint8_t* inner = AsnParseTag(q, stop, 0xa2, &length);
        int32_t saltLength = 0;
        const uint8_t* salt = AsnParseTag(inner, inner + length, ASN_TYPE_INTEGER, &saltLength);
        // One to three bytes with the top bit clear give a non-negative value of at most 0x7FFFFF.
        // A single byte 0x20 means a salt of 32 bytes.
        if (salt == nullptr || saltLength < 1 || saltLength > 3 || (salt[0] & 0x80) != 0) return false;
        r->pssSaltLength = int32_t(AsnParseValue(salt, saltLength));
    }
    return true;
}

// Copies a validity time; 0, or -1 for a tag that is no time or a time not in
// its exact DER form.
int ReadTime(const uint8_t** p, const uint8_t* end, char* text, int64_t* seconds) {
    int32_t tag = 0, length = 0;
    const uint8_t* content = AsnParseHeader(*p, end, &tag, &length);
    if (content == nullptr || (tag != ASN_TYPE_UTCTIME && tag != ASN_TYPE_GENERALIZEDTIME)) return -1;
    // The text copy is cut to 31 characters plus the terminator, so text needs room for 32 bytes.
    // The conversion below reads the full, uncut value.
    const int32_t copy = std::min<int32_t>(length, 31);
    memcpy(text, content, size_t(copy));
    text[copy] = 0;
    if (TolmParseCertTime(reinterpret_cast<const char*>(content), length,
                          tag == ASN_TYPE_UTCTIME ? kTolmTimeUtcTime : kTolmTimeGeneralized, seconds) != 0)
        return -1;
    *p = content + length;
    return 0;
}

}  // namespace

// Fills the text fields only, without the canonical form. A malformed name and one containing a
// NUL both give null; success returns the position just past the name.
const uint8_t* X509ParseName(const uint8_t* content, int32_t length, X509NameT* name) {
    if (content == nullptr || name == nullptr || length < 0) return nullptr;
    if (ParseName(content, length, name) != 0) return nullptr;
    return content + length;
}

// Returns 0, or a negative code that tells which step failed. On failure the record keeps whatever
// was filled in before that step, so its contents count only after a 0.
int32_t X509ParseCertificate(X509CertificateT* r, const uint8_t* der, int32_t length) {
    if (r == nullptr) return -1;
    // Later steps rely on zeroed fields: extension flags are combined with OR, and an absent path
    // length or extension is recognised by its 0.
    memset(r, 0, sizeof(*r));
    if (der == nullptr || length <= 0) return -1;
    const uint8_t* end = der + length;
    {
        // Hashes the whole input. The check further down that the certificate ends where the input
        // ends makes this, on success, the fingerprint of exactly one certificate.
        CryptHashCtxT sha1;
        CryptHashInit(&sha1, CRYPT_HASH_SHA1);
        CryptHashUpdate(&sha1, der, length);
        CryptHashFinal(&sha1);
        memcpy(r->fingerprint, sha1.digest, 20);
    }
    int32_t size = 0;
    const uint8_t* cert = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (cert == nullptr) return -1;
    const uint8_t* certEnd = cert + size;
    const uint8_t* tbsStart = cert;
    const uint8_t* tbs = AsnParseTag(tbsStart, certEnd, ASN_TYPE_SEQUENCE, &size);
    if (tbs == nullptr) return -2;
    const uint8_t* tbsEnd = tbs + size;
    const uint8_t* p = tbs;

    int32_t tag = 0;
    const uint8_t* content = AsnParseHeader(p, tbsEnd, &tag, &size);
    if (content == nullptr) return -3;
    // The version is optional and comes in a context tag. An INTEGER in first place is already the
    // serial number.
    if (tag != ASN_TYPE_INTEGER) p = content + size;
    content = AsnParseHeader(p, tbsEnd, &tag, &size);
    if (content == nullptr || size > 32) return -4;
    memcpy(r->serial, content, size_t(size));
    r->serialLength = size;
    p = content + size;

    // Start and end of the inner AlgorithmIdentifier are kept for the byte comparison with the
    // outer one.
    const uint8_t* innerAlgorithm = p;
    content = AsnParseTag(p, tbsEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -5;
    const uint8_t* innerAlgorithmEnd = content + size;
    if (AsnParseAlgorithm(p, tbsEnd, &r->signatureAlgorithm) == nullptr) return -6;
    if (r->signatureAlgorithm == 0) return -7;
    p = innerAlgorithmEnd;

    content = AsnParseTag(p, tbsEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -8;
    const int issuer = ParseName(content, size, &r->issuer);
    if (issuer == -2) return X509_ERR_NAME_NUL;
    if (issuer != 0) return -8;
    // issuerCanon and subjectCanon are what X509IssuedBy compares. The text fields are not fit for
    // that, as they may be cut and drop unknown attributes.
    r->issuerCanonLength = X509NameCanonical(content, size, r->issuerCanon, kX509NameCanonMax);
    if (r->issuerCanonLength == -2) return X509_ERR_NAME_TOO_LONG;
    if (r->issuerCanonLength < 0) return -8;
    p = content + size;

    content = AsnParseTag(p, tbsEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -9;
    p = content + size;
    // p already stands behind the validity, while v moves through the two times inside it, with p
    // as their limit.
    const uint8_t* v = content;
    if (ReadTime(&v, p, r->validFromText, &r->validFrom) != 0) return -10;
    if (ReadTime(&v, p, r->validUntilText, &r->validUntil) != 0) return -11;

    content = AsnParseTag(p, tbsEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -12;
    bool commonCut = false;
    const int subject = ParseName(content, size, &r->subject, &commonCut);
    if (subject == -2) return X509_ERR_NAME_NUL;
    if (subject != 0) return -12;
    // Records that subject.common holds just the beginning of the name, which the text itself does
    // not show.
    r->subjectCommonCut = commonCut ? 1 : 0;
    r->subjectCanonLength = X509NameCanonical(content, size, r->subjectCanon, kX509NameCanonMax);
    if (r->subjectCanonLength == -2) return X509_ERR_NAME_TOO_LONG;
    if (r->subjectCanonLength < 0) return -12;
    p = content + size;

    const uint8_t* spki = p;
    content = AsnParseTag(p, tbsEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -13;
    const uint8_t* spkiEnd = content + size;
    {
        CryptHashCtxT sha256;
        CryptHashInit(&sha256, CRYPT_HASH_SHA256);
        // The hash covers the complete SubjectPublicKeyInfo, its SEQUENCE header included.
        // Blocklist entries must be computed over the same bytes to match.
        CryptHashUpdate(&sha256, spki, int(spkiEnd - spki));
        CryptHashFinal(&sha256);
        if (X509CheckSpkiBlocklist(sha256.digest) != 0) return X509_ERR_BLOCKLISTED;
    }
    const uint8_t* afterOid = nullptr;
    const uint8_t* keyAlgEnd = nullptr;
    if (AsnParseTag(content, spkiEnd, ASN_TYPE_SEQUENCE, &size) == nullptr) return -14;
    keyAlgEnd = ReadAlgorithm(content, spkiEnd, &r->keyType, &afterOid);
    if (keyAlgEnd == nullptr) return -15;
    // Ed25519 has no curve parameter, so its own id fills the curve field.
    if (r->keyType == ASN_OBJ_ED25519) r->curve = ASN_OBJ_ED25519;
    if (r->keyType == ASN_OBJ_ECDSA_KEY) {
        const uint8_t* oid = nullptr;
        int32_t oidLength = 0;
        // For an EC key the parameters must be an OID that names the curve. Parameters given in
        // another form are refused.
        if (AsnParseElement(afterOid, keyAlgEnd, ASN_TYPE_OBJECT, &oid, &oidLength) == nullptr) return -15;
        r->curve = AsnParseObject(oid, oidLength);
    }
    int32_t keyBitsLength = 0;
    const uint8_t* keyBits = AsnParseTag(keyAlgEnd, spkiEnd, ASN_TYPE_BITSTRING, &keyBitsLength);
    if (keyBits == nullptr || keyBitsLength < 1) return -16;
    p = spkiEnd;

    // Extensions sit in context tag 3 after the key. Without them the extensions mask stays 0.
    if (p < tbsEnd && p[0] == 0xa3) {
        content = AsnParseHeader(p, tbsEnd, &tag, &size);
        if (content == nullptr) return X509_ERR_EXTENSION_FORM;
        const int e = ParseExtensions(content, content + size, r);
        if (e != 0) return e;
    }

    // signatureAlgorithm after the TBS must repeat the one inside it.
    p = tbsEnd;
    content = AsnParseTag(p, certEnd, ASN_TYPE_SEQUENCE, &size);
    if (content == nullptr) return -18;
    const uint8_t* outerAlgorithmEnd = content + size;
    if (AsnParseAlgorithm(p, certEnd, &r->signatureAlgorithm) == nullptr) return -19;
    // The signature covers the inner identifier but not this one. Comparing the bytes, parameters
    // included, ties the outer algorithm used from here on to the signed one.
    if (outerAlgorithmEnd - p != innerAlgorithmEnd - innerAlgorithm ||
        memcmp(p, innerAlgorithm, size_t(outerAlgorithmEnd - p)) != 0)
        return X509_ERR_ALGORITHM_MISMATCH;
    const int32_t alg = r->signatureAlgorithm;
    if (alg >= ASN_OBJ_RSA_PKCS_MD5 && alg <= ASN_OBJ_RSA_PKCS_SHA512) {
        r->digestAlgorithm = AsnObjectDigest(alg);
    } else if (alg == ASN_OBJ_RSASSA_PSS) {
        // The defaults of RSASSA-PSS: SHA-1, MGF1 with SHA-1 and a 20-byte salt. They must be set
        // before ParsePssParams, which overwrites only the fields present.
        r->digestAlgorithm = ASN_OBJ_SHA1;
        r->pssSaltLength = 20;
        r->pssMaskDigest = ASN_OBJ_SHA1;
        const uint8_t* afterAlgOid = nullptr;
        int32_t id = 0;
        ReadAlgorithm(p, certEnd, &id, &afterAlgOid);
        if (!ParsePssParams(afterAlgOid, outerAlgorithmEnd, r)) return -19;
    } else if (alg == ASN_OBJ_ECDSA_SHA256) {
        r->digestAlgorithm = ASN_OBJ_SHA256;
    } else if (alg == ASN_OBJ_ECDSA_SHA384) {
        r->digestAlgorithm = ASN_OBJ_SHA384;
    } else if (alg == ASN_OBJ_ED25519) {
        // Ed25519 names no separate digest. The 0 leads to the branch below that stores the TBS
        // bytes themselves.
        r->digestAlgorithm = 0;
    } else {
        return -19;
    }
    p = outerAlgorithmEnd;

    const uint8_t* sigEnd = nullptr;
    int32_t sigLength = 0;
    const uint8_t* sig = AsnParseTag(p, certEnd, ASN_TYPE_BITSTRING, &sigLength);
    if (alg == ASN_OBJ_ECDSA_SHA256 || alg == ASN_OBJ_ECDSA_SHA384) {
        if (sig == nullptr || sigLength < 1) return -20;
        sigEnd = sig + sigLength;
        int32_t seqLength = 0;
        // The first byte of a BIT STRING is its count of unused bits, so the signature starts at
        // sig + 1.
        const uint8_t* seq = AsnParseTag(sig + 1, sigEnd, ASN_TYPE_SEQUENCE, &seqLength);
        if (seq == nullptr) return -21;
        // The SEQUENCE header must take two bytes, which means a one-byte length of at most 127,
        // and the SEQUENCE must fill the BIT STRING. That bounds the copy below to 129 bytes; a
        // P-384 signature needs at most 2 + 2 * 51 = 104.
        if (seq != sig + 3 || seq + seqLength != sigEnd) return -22;
        memcpy(r->signature, sig + 1, size_t(sigLength - 1));
        r->signatureLength = sigLength - 1;
    } else if (alg == ASN_OBJ_ED25519) {
        if (sig == nullptr || sigLength < 1) return -20;
        if (sigLength - 1 > int32_t(sizeof(r->signature))) return X509_ERR_TOO_LONG;
        sigEnd = sig + sigLength;
        memcpy(r->signature, sig + 1, size_t(sigLength - 1));
        r->signatureLength = sigLength - 1;
    } else {
        if (sig == nullptr || sigLength < 1 || sigLength - 1 > int32_t(sizeof(r->signature))) return -23;
        sigEnd = sig + sigLength;
        memcpy(r->signature, sig + 1, size_t(sigLength - 1));
        r->signatureLength = sigLength - 1;
    }
    // The signature must be the last element of the certificate, and the certificate must fill the
    // input. Trailing bytes are an error.
    if (sigEnd != end || certEnd != end) return -24;

    const uint8_t* keyData = keyBits + 1;
    const int32_t keyDataLength = keyBitsLength - 1;
    if (r->keyType == ASN_OBJ_RSA_PKCS_KEY || r->keyType == ASN_OBJ_RSASSA_PSS) {
        const uint8_t* keyEnd = keyData + keyDataLength;
        int32_t seqLength = 0;
        const uint8_t* seq = AsnParseTag(keyData, keyEnd, ASN_TYPE_SEQUENCE, &seqLength);
        if (seq == nullptr) return -25;
        // An RSA key is a SEQUENCE of modulus and exponent. Each is copied into its own array,
        // with the array size passed as the limit.
        const uint8_t* next =
                AsnParseElementCopy(seq, seq + seqLength, ASN_TYPE_INTEGER, r->key, sizeof(r->key), &r->keyLength);
        if (next == nullptr || AsnParseElementCopy(next, seq + seqLength, ASN_TYPE_INTEGER, r->exponent,
                                                   sizeof(r->exponent), &r->exponentLength) == nullptr)
            return -25;
    } else if (r->keyType == ASN_OBJ_ECDSA_KEY || r->keyType == ASN_OBJ_ED25519) {
        if (keyDataLength > int32_t(sizeof(r->key))) return X509_ERR_TOO_LONG;
        // Curve keys are stored as the raw bytes of the BIT STRING, the encoded point or the
        // Ed25519 key, without further decoding.
        memcpy(r->key, keyData, size_t(keyDataLength));
        r->keyLength = keyDataLength;
    } else {
        return -26;
    }

    r->hashType = AsnObjectHashType(r->digestAlgorithm);
    const int32_t tbsLength = int32_t(tbsEnd - tbsStart);
    if (r->hashType != 0 && CryptHashGet(r->hashType) != nullptr) {
        CryptHashCtxT ctx;
        CryptHashInit(&ctx, r->hashType);
        // The digest is taken over the TBS with its own header, from tbsStart and not from tbs,
        // because those are the bytes that were signed.
        CryptHashUpdate(&ctx, tbsStart, tbsLength);
        CryptHashFinal(&ctx);
        memcpy(r->digest, ctx.digest, size_t(ctx.digest_size));
        r->digestLength = ctx.digest_size;
    } else if (alg == ASN_OBJ_ED25519) {
        // Ed25519 signs the message and not a digest of it, so the whole TBS is kept in the digest
        // field. That field's size therefore limits how large such a certificate may be.
        if (tbsLength > int32_t(sizeof(r->digest))) return X509_ERR_TOO_LONG;
        memcpy(r->digest, tbsStart, size_t(tbsLength));
        r->digestLength = tbsLength;
    } else {
        return -27;
    }
    return 0;
}

// Returns buffer in every case, so the call can stand inside a print statement. With a null name
// or a size below 1 the buffer is left as it was.
char* X509NameToText(const X509NameT* name, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0 || name == nullptr) return buffer;
    TolmSnprintf(buffer, size, "C=%s, ST=%s, L=%s, O=%s, OU=%s, CN=%s", name->country, name->state, name->city,
                 name->organization, name->unit, name->common);
    return buffer;
}

// Returns how many fields differ, so 0 means equal: names that differ in organization and common
// name give 2. The comparison is exact and case-sensitive on the stored text, unlike X509IssuedBy,
// which uses the canonical form.
int32_t X509NameCompare(const X509NameT* a, const X509NameT* b, int32_t withUnit) {
    // Fields never hold a NUL of their own (the parse refuses them), so the text ends them.
    int32_t differ = 0;
    differ += strcmp(a->country, b->country) != 0;
    differ += strcmp(a->state, b->state) != 0;
    differ += strcmp(a->city, b->city) != 0;
    differ += strcmp(a->organization, b->organization) != 0;
    differ += strcmp(a->common, b->common) != 0;
    if (withUnit) differ += strcmp(a->unit, b->unit) != 0;
    return differ;
}

// Searches the raw DER without a record. The result is the content of the matching Extension
// SEQUENCE, beginning at its OID, and *extensionLength is the length of that content, so the
// caller still has to step over the OID and any critical flag. When nothing is found the length is
// left unset.
const uint8_t* X509FindExtension(const uint8_t* der, int32_t length, const AsnObjectT* table, int32_t id,
                                 int32_t* extensionLength) {
    if (der == nullptr || length <= 0) return nullptr;
    const uint8_t* end = der + length;
    int32_t size = 0, tag = 0;
    const uint8_t* cert = AsnParseTag(der, end, ASN_TYPE_SEQUENCE, &size);
    if (cert == nullptr) return nullptr;
    const uint8_t* tbs = AsnParseTag(cert, cert + size, ASN_TYPE_SEQUENCE, &size);
    if (tbs == nullptr) return nullptr;
    const uint8_t* tbsEnd = tbs + size;
    for (const uint8_t* p = tbs; p < tbsEnd;) {
        const uint8_t* content = AsnParseHeader(p, tbsEnd, &tag, &size);
        if (content == nullptr) return nullptr;
        // Fields of the TBS are stepped over one by one until the extensions tag appears, whatever
        // comes before it.
        if (tag == 0xa3) {
            const uint8_t* exts = AsnParseTag(content, content + size, ASN_TYPE_SEQUENCE, &size);
            if (exts == nullptr) return nullptr;
            const uint8_t* extsEnd = exts + size;
            for (const uint8_t* e = exts; e < extsEnd;) {
                int32_t extLength = 0;
                const uint8_t* ext = AsnParseTag(e, extsEnd, ASN_TYPE_SEQUENCE, &extLength);
                if (ext == nullptr) return nullptr;
                const uint8_t* oid = nullptr;
                int32_t oidLength = 0;
                if (AsnParseElement(ext, ext + extLength, ASN_TYPE_OBJECT, &oid, &oidLength) == nullptr) return nullptr;
                // An id of 0 matches nothing, so a lookup that yields 0 for an unlisted OID cannot
                // count as a hit.
                if (id != 0 && AsnFindObject(oid, oidLength, table) == id) {
                    if (extensionLength != nullptr) *extensionLength = extLength;
                    return ext;
                }
                e = ext + extLength;
            }
            return nullptr;
        }
        p = content + size;
    }
    return nullptr;
}

// Meant to be called twice: with a null buffer it asks for the decoded size, then it decodes into
// a buffer of that size. A result of 0 means that no PEM block was found.
int32_t PemDecodeCertificate(const char* text, int32_t length, uint8_t* buffer, int32_t size) {
    const char *start = nullptr, *stop = nullptr;
    const int32_t body = PemFindBlock(text, length, &start, &stop, nullptr, nullptr);
    if (body <= 0) return 0;
    if (buffer == nullptr) return Base64Decode(start, body, nullptr, 0);
    return Base64Decode(start, body, buffer, size);
}

// Accepts either form: input with a PEM block is decoded, anything else is taken as DER. Returns
// the DER size or a negative error. On success with derOut given, the buffer passes to the caller,
// who must keep it as long as the record is used.
int32_t X509LoadCertificate(const uint8_t* data, int32_t length, uint8_t** derOut, X509CertificateT* record) {
    if (derOut != nullptr) *derOut = nullptr;
    if (data == nullptr || length <= 0 || record == nullptr) return -1;
    const char* text = reinterpret_cast<const char*>(data);
    const int32_t pemSize = PemDecodeCertificate(text, length, nullptr, 0);
    const int32_t size = pemSize > 0 ? pemSize : length;
    int32_t group = 0;
    void* groupData = nullptr;
    // Read once and used for both the allocation and the free below.
    TolmMemGroupGet(&group, &groupData);
    auto* buffer = static_cast<uint8_t*>(vel::foundation::sdkMemAlloc(size, kMemCert, group, groupData));
    if (buffer == nullptr) return -1;
    if (pemSize > 0) PemDecodeCertificate(text, length, buffer, size);
    else memcpy(buffer, data, size_t(size));
    // The parse runs on the new buffer and not on data, so the pointers in the record do not
    // depend on the caller's input.
    const int32_t result = X509ParseCertificate(record, buffer, size);
    if (result == 0 && derOut != nullptr) {
        *derOut = buffer;
    } else {
        // The record must not point into a freed buffer.
        record->subjectAlt = nullptr;
        // The copied fields stay valid after the free. Without derOut a successful parse also ends
        // here, so such a record has no alternative names or name constraints to read, although
        // the extension bits remain set.
        record->subjectAltLength = 0;
        record->nameConstraints = nullptr;
        record->nameConstraintsLength = 0;
        vel::foundation::sdkMemFree(buffer, kMemCert, group, groupData);
    }
    return result < 0 ? result : size;
}

int32_t X509SetSpkiBlocklist(const uint8_t (*values)[32], int32_t count) {
    // 67108863 * 32 = 2147483616 is the largest multiple of 32 that an int32_t can hold. One more
    // entry would overflow the size passed to the allocator.
    if (count < 0 || (values == nullptr && count > 0) || count > 67108863) return -2;
    // The new table is completed here before the old one is touched, so a failed allocation leaves
    // the current list in force. A count of 0 keeps this empty and clears the list.
    Blocklist next;
    if (count > 0) {
        TolmMemGroupGet(&next.group, &next.groupData);
        void* block = vel::foundation::sdkMemAlloc(count * 32, kMemCert, next.group, next.groupData);
        if (block == nullptr) return -3;
        next.values = static_cast<uint8_t(*)[32]>(block);
        memcpy(next.values, values, size_t(count) * 32);
        // Arrays cannot be assigned, which std::sort and std::unique need, so each 32-byte value
        // is wrapped in a struct of the same size.
        struct Row {
            uint8_t v[32];
        };
        Row* rows = reinterpret_cast<Row*>(next.values);
        auto less = [](const Row& a, const Row& b) { return memcmp(a.v, b.v, 32) < 0; };
        std::sort(rows, rows + count, less);
        auto same = [](const Row& a, const Row& b) { return memcmp(a.v, b.v, 32) == 0; };
        // Duplicates are dropped from the count while the block keeps its full size. Three values
        // with two alike give a count of 2.
        next.count = int32_t(std::unique(rows, rows + count, same) - rows);
    }
    if (gBlocklist.values != nullptr)
        vel::foundation::sdkMemFree(gBlocklist.values, kMemCert, gBlocklist.group, gBlocklist.groupData);
    // The list now owns the new block. The old one is already freed and no lock is taken, so no
    // lookup or certificate parse may run during this call.
    gBlocklist = next;
    return 0;
}

// Returns -1 for a listed hash and 0 otherwise, also for a null hash or when no list is set.
int32_t X509CheckSpkiBlocklist(const uint8_t* sha256) {
    if (sha256 == nullptr || gBlocklist.values == nullptr) return 0;
    int32_t low = 0, high = gBlocklist.count - 1;
    // Binary search over the sorted values. With three entries it starts at index 1 and then needs
    // at most one more comparison.
    while (low <= high) {
        const int32_t mid = low + (high - low) / 2;
        const int c = memcmp(gBlocklist.values[mid], sha256, 32);
        if (c == 0) return -1;
        if (c < 0) low = mid + 1;
        else high = mid - 1;
    }
    return 0;
}
