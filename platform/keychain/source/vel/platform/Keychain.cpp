#include <vel/platform/Keychain.h>

#include <vel/platform/Folders.h>

#include <netsdk/cert/Asn.h>
#include <netsdk/cert/X509.h>
#include <netsdk/crypt/CryptHash.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vel::platform {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

struct Paths {
    std::mutex mutex;
    std::string folder;  // guarded by mutex
    std::string bundle;  // guarded by mutex
};

Paths& paths() {
    static Paths p;
    return p;
}

// The whole file, or the errno that stopped the read.
int readSmallFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    int result = 0;
    if (::fstat(fd, &st) != 0) result = errno;
    else if (S_ISDIR(st.st_mode)) result = EISDIR;
    else if (!S_ISREG(st.st_mode)) result = EINVAL;
    else if (size_t(st.st_size) > kKeychainFileLimit) result = EFBIG;
    char buffer[65536];
    while (result == 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = errno;
        if (n <= 0) break;
        if (out.size() + size_t(n) > kKeychainFileLimit) result = EFBIG;
        else out.append(buffer, size_t(n));
    }
    ::close(fd);
    if (result != 0) out.clear();
    return result;
}

bool isPlainLabel(std::string_view label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string_view::npos &&
           label.find('\0') == std::string_view::npos;
}

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xc0 | (c >> 6));
        out += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += char(0xe0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    } else {
        out += char(0xf0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3f));
        out += char(0x80 | ((c >> 6) & 0x3f));
        out += char(0x80 | (c & 0x3f));
    }
}

// A directory string as UTF-8; false for a form that is not text or does not read.
bool stringToUtf8(int32_t tag, const uint8_t* p, int32_t length, std::string& out) {
    out.clear();
    switch (tag) {
    case ASN_TYPE_UTF8STRING:
    case ASN_TYPE_PRINTSTRING:
    case ASN_TYPE_IA5STRING:
    case 0x1a:  // VisibleString
        out.assign(reinterpret_cast<const char*>(p), size_t(length));
        return true;
    case ASN_TYPE_T61STRING:  // read as Latin-1, as the common tools do
        for (int32_t i = 0; i < length; ++i) appendUtf8(out, p[i]);
        return true;
    case ASN_TYPE_BMPSTRING: {
        if (length % 2 != 0) return false;
        for (int32_t i = 0; i < length; i += 2) {
            uint32_t c = uint32_t(p[i]) << 8 | p[i + 1];
            if (c >= 0xd800 && c < 0xdc00 && i + 3 < length) {
                const uint32_t low = uint32_t(p[i + 2]) << 8 | p[i + 3];
                if (low < 0xdc00 || low >= 0xe000) return false;
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            } else if (c >= 0xd800 && c < 0xe000) {
                return false;
            }
            appendUtf8(out, c);
        }
        return true;
    }
    case 0x1c: {  // UniversalString
        if (length % 4 != 0) return false;
        for (int32_t i = 0; i < length; i += 4) {
            const uint32_t c = uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3];
            if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) return false;
            appendUtf8(out, c);
        }
        return true;
    }
    default: return false;
    }
}

// The content of the element at p with the given tag; *contentEnd is where the element ends.
const uint8_t* enter(const uint8_t* p, const uint8_t* end, int32_t tag, const uint8_t** contentEnd) {
    int32_t length = 0;
    const uint8_t* content = AsnParseTag(p, end, tag, &length);
    if (content != nullptr) *contentEnd = content + length;
    return content;
}

bool readCommonNames(const uint8_t* der, int32_t length, std::vector<std::string>& names, std::string& error) {
    const uint8_t* end = der + length;
    const uint8_t* certEnd = nullptr;
    const uint8_t* cert = enter(der, end, ASN_TYPE_SEQUENCE, &certEnd);
    if (cert == nullptr || certEnd != end) {
        error = "not a DER certificate";
        return false;
    }
    const uint8_t* tbsEnd = nullptr;
    const uint8_t* p = enter(cert, certEnd, ASN_TYPE_SEQUENCE, &tbsEnd);
    if (p == nullptr) {
        error = "no certificate body";
        return false;
    }
    const uint8_t* next = nullptr;
    // version [0] is optional.
    if (p < tbsEnd && *p == 0xa0) {
        if (enter(p, tbsEnd, 0xa0, &next) == nullptr) p = nullptr;
        else p = next;
    }
    // serial, signature algorithm, issuer, validity.
    for (int32_t tag : {ASN_TYPE_INTEGER, ASN_TYPE_SEQUENCE, ASN_TYPE_SEQUENCE, ASN_TYPE_SEQUENCE}) {
        if (p == nullptr || enter(p, tbsEnd, tag, &next) == nullptr) {
            p = nullptr;
            break;
        }
        p = next;
    }
    const uint8_t* subjectEnd = nullptr;
    const uint8_t* rdn = p == nullptr ? nullptr : enter(p, tbsEnd, ASN_TYPE_SEQUENCE, &subjectEnd);
    if (rdn == nullptr) {
        error = "no subject name";
        return false;
    }
    static constexpr uint8_t kCommonNameOid[] = {0x55, 0x04, 0x03};
    while (rdn < subjectEnd) {
        const uint8_t* setEnd = nullptr;
        const uint8_t* attribute = enter(rdn, subjectEnd, ASN_TYPE_SET, &setEnd);
        if (attribute == nullptr) {
            error = "subject name does not read";
            return false;
        }
        while (attribute < setEnd) {
            const uint8_t* pairEnd = nullptr;
            const uint8_t* oid = enter(attribute, setEnd, ASN_TYPE_SEQUENCE, &pairEnd);
            const uint8_t* oidContent = nullptr;
            int32_t oidLength = 0;
            const uint8_t* value =
                    oid == nullptr ? nullptr : AsnParseElement(oid, pairEnd, ASN_TYPE_OBJECT, &oidContent, &oidLength);
            int32_t tag = 0, valueLength = 0;
            const uint8_t* text = value == nullptr ? nullptr : AsnParseHeader(value, pairEnd, &tag, &valueLength);
            if (text == nullptr) {
                error = "subject name does not read";
                return false;
            }
            if (oidLength == int32_t(sizeof kCommonNameOid) &&
                std::memcmp(oidContent, kCommonNameOid, sizeof kCommonNameOid) == 0) {
                std::string name;
                if (stringToUtf8(tag, text, valueLength, name)) names.push_back(std::move(name));
            }
            attribute = pairEnd;
        }
        rdn = setEnd;
    }
    return true;
}

std::vector<uint8_t> digestOf(int type, const uint8_t* data, int32_t length) {
    CryptHashCtxT hash;
    CryptHashInit(&hash, type);
    CryptHashUpdate(&hash, data, length);
    CryptHashFinal(&hash);
    return std::vector<uint8_t>(hash.digest, hash.digest + CryptHashGetSize(type));
}

}  // namespace

void setKeychainFolder(std::string folder) {
    std::lock_guard lock(paths().mutex);
    paths().folder = std::move(folder);
}

std::string keychainFolder() {
    {
        std::lock_guard lock(paths().mutex);
        if (!paths().folder.empty()) return paths().folder;
    }
    const std::string data = xdgDataHome(effectiveUserHome());
    return data.empty() ? std::string() : data + "/" + kDefaultKeychainSubfolder;
}

void setAnchorBundle(std::string path) {
    std::lock_guard lock(paths().mutex);
    paths().bundle = std::move(path);
}

std::string anchorBundle() {
    {
        std::lock_guard lock(paths().mutex);
        if (!paths().bundle.empty()) return paths().bundle;
    }
    // The variable OpenSSL and curl read for the same bundle.
    const char* fromEnvironment = std::getenv("SSL_CERT_FILE");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
    return kDefaultAnchorBundle;
}

std::vector<std::optional<std::string>> splitPemCertificates(std::string_view text) {
    std::vector<std::optional<std::string>> blocks;
    size_t at = 0;
    while (true) {
        const size_t begin = text.find(kBegin, at);
        if (begin == std::string_view::npos) break;
        const size_t stop = text.find(kEnd, begin + kBegin.size());
        if (stop == std::string_view::npos) break;
        at = stop + kEnd.size();
        const std::string_view body = text.substr(begin + kBegin.size(), stop - begin - kBegin.size());
        if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            blocks.emplace_back(std::string());
            continue;
        }
        const std::string_view block = text.substr(begin, at - begin);
        if (block.size() > size_t(INT32_MAX)) break;
        const int32_t size = PemDecodeCertificate(block.data(), int32_t(block.size()), nullptr, 0);
        std::string der(size_t(size > 0 ? size : 0), '\0');
        if (size <= 0 || PemDecodeCertificate(block.data(), int32_t(block.size()),
                                              reinterpret_cast<uint8_t*>(der.data()), size) != size) {
            blocks.emplace_back(std::nullopt);
            continue;
        }
        blocks.emplace_back(std::move(der));
    }
    return blocks;
}

int32_t copyCertificatesWithLabel(std::string_view label, std::vector<std::string>& certificates) {
    certificates.clear();
    const std::string folder = keychainFolder();
    if (!isPlainLabel(label) || folder.empty()) return kKeychainItemNotFound;
    std::string text;
    const int error = readSmallFile(folder + "/" + std::string(label), text);
    // No folder yet, or no file by that name: nothing carries the label.
    if (error == ENOENT || error == ENOTDIR) return kKeychainItemNotFound;
    if (error != 0) return error;
    for (auto& block : splitPemCertificates(text)) certificates.push_back(block ? std::move(*block) : std::string());
    return certificates.empty() ? kKeychainItemNotFound : kKeychainOk;
}

bool copyCertificateValues(std::string_view der, CertificateValues& values, std::string& error) {
    values = {};
    error.clear();
    if (der.empty() || der.size() > size_t(INT32_MAX)) {
        error = "not a DER certificate";
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(der.data());
    const auto length = int32_t(der.size());
    if (!readCommonNames(bytes, length, values.commonNames, error)) {
        values = {};
        return false;
    }
    values.fingerprints.emplace_back("SHA-1", digestOf(CRYPT_HASH_SHA1, bytes, length));
    values.fingerprints.emplace_back("SHA-256", digestOf(CRYPT_HASH_SHA256, bytes, length));
    return true;
}

int32_t copyAnchorCertificates(std::vector<std::optional<std::string>>& certificates) {
    certificates.clear();
    std::string text;
    const int error = readSmallFile(anchorBundle(), text);
    if (error != 0) return error;
    certificates = splitPemCertificates(text);
    return kKeychainOk;
}

}  // namespace vel::platform
