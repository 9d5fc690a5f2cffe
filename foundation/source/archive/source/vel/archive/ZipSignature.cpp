/*
 * Checks that a zip file was signed with the holder's RSA key, using only the file and the
 * signature in its end record's comment. The tail of the file gives the end record, whose comment
 * splits into a marker and a Base64 signature. The end record's totals then show where the archive
 * starts and how many bytes are signed. Those bytes are hashed in a second pass over the same open
 * file and the digest is checked against the signature. Each step relies on values the one before
 * has validated, so their order matters.
 */
#include <vel/archive/ZipCentralDirectory.h>
#include <vel/archive/ZipSignature.h>
#include <vel/fs/Filesystem.h>
#include <vel/services/logging/Log.h>

#include <netsdk/cert/Asn.h>
#include <netsdk/cert/CryptKey.h>
#include <netsdk/cert/CryptSig.h>
#include <netsdk/cert/X509.h>
#include <netsdk/crypt/CryptHash.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vel::archive {

namespace {

// An end record takes 22 bytes plus a comment of at most 65535, so the window holds the longest
// one and leaves room for bytes after it.
constexpr uint64_t kSearchWindow = 131072;
constexpr uint64_t kHashBuffer = 65536;
// 256 bytes are 2048 bits.
constexpr int32_t kMinimumModulusBytes = 256;
constexpr const char* kMarker = "zs/1";

Result<void, std::string> fail(std::string text) { return makeError(std::move(text)); }

}  // namespace

// "a\n\nb" gives three fields with an empty one in the middle, "a\n" gives one, and an empty
// comment gives none.
std::vector<std::string> splitSignatureBlock(const std::string& comment) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < comment.size()) {
        const size_t lf = comment.find('\n', start);
        if (lf == std::string::npos) {
            fields.push_back(comment.substr(start));
            break;
        }
        fields.push_back(comment.substr(start, lf - start));
        start = lf + 1;
    }
    return fields;
}

Result<void, std::string> verifyEmbeddedZipSignature(const fs::Path& path, std::span<const uint8_t> key) {
    auto opened = fs::openFile(path, fs::Access::Read, fs::CreateDisposition::OpenExisting, fs::Sharing::Read);
    if (opened.isError())
        return fail(fmt::format("Failed to open zip file for verification err[{}]", opened.peekErrorUnchecked()));
    std::unique_ptr<fs::IFileStream> file = opened.unwrapUnchecked();

    // The end record: in the last 128 KiB.
    const uint64_t size = file->size();
    // A file shorter than the window is read whole.
    const uint64_t window = std::min(size, kSearchWindow);
    if (size == UINT64_MAX || file->setPosition(int64_t(size - window), fs::SeekFrom::Begin).isError())
        return fail("Failed to seek to EOCD search region");
    ByteVec tail(window);
    const auto got = file->read(tail);
    // One read has to fill the window, because trailingBytes is counted up to the window's end and
    // must mean the end of the file.
    if (!got || *got != window) return fail("Failed to read EOCD search region");
    auto parsed = parseEndOfCentralDir(tail);
    if (parsed.isError()) return fail("Failed to parse central directory record");
    const EndOfCentralDir end = parsed.unwrapUnchecked();
    // Together the two tests prove that archiveEnd + trailingBytes fits in the file, so the
    // subtraction for archiveStart cannot wrap.
    if (size < end.archiveEnd || size - end.archiveEnd < end.trailingBytes)
        return fail(fmt::format("Original fileSize ({}) exceeds actual file size ({})", end.archiveEnd, size));

    // The block in the comment.
    const std::vector<std::string> fields = splitSignatureBlock(end.comment);
    // Fields after the second are ignored.
    if (fields.size() < 2)
        return fail(fmt::format("Signature block has {} fields, expected at least {}", fields.size(), 2));
    if (fields[0] != kMarker)
        return fail(fmt::format("Signature marker mismatch: expected '{}', got '{}'", kMarker, fields[0]));
    const std::string& text = fields[1];
    // The call without an output buffer yields the size to allocate; the second call decodes into
    // that buffer.
    const int32_t decodedLength = Base64Decode(text.data(), int32_t(text.size()), nullptr, 0);
    if (decodedLength < 1) return fail("base64 decode failed");
    ByteVec signature(static_cast<size_t>(decodedLength));
    if (Base64Decode(text.data(), int32_t(text.size()), signature.data(), decodedLength) < 1)
        return fail("base64 decode failed");

    // Offsets inside the archive count from its first byte, and every reader takes them from
    // the file's first byte: unsigned bytes in front could carry a directory of their own.
    const uint64_t archiveStart = size - (end.archiveEnd + end.trailingBytes);
    if (archiveStart != 0) return fail("Unexpected data before zip archive");
    // The signature sits in the comment and cannot cover itself, so hashing stops before the
    // 2-byte comment length. With archiveEnd 1000 and a comment of 350 bytes, 648 bytes are
    // signed.
    const uint64_t signedLength = end.archiveEnd - end.comment.size() - 2;

    CryptPublicKeyT publicKey;
    memset(&publicKey, 0, sizeof(publicKey));
    if (CryptParsePublicKey(reinterpret_cast<const char*>(key.data()), int32_t(key.size()), &publicKey) < 0 ||
        publicKey.keyType != ASN_OBJ_RSA_PKCS_KEY)
        return fail("Failed to decode PEM public key");
    if (publicKey.keyLength < kMinimumModulusBytes)
        return fail(fmt::format("RSA key too small: {} bits", publicKey.keyLength * 8));
    auto record = std::make_unique<X509CertificateT>();
    memset(record.get(), 0, sizeof(*record));
    // keyLength counts bytes, as the message above shows by multiplying by 8.
    if (CryptSigVerifyInit(record.get(), 1, publicKey.key, publicKey.keyLength, publicKey.exponent,
                           publicKey.exponentLength) != 0)
        return fail("Failed to decode PEM public key");

    CryptHashCtxT hash;
    if (CryptHashInit(&hash, CRYPT_HASH_SHA256) != 0) return fail("Failed to initialize SHA-256 hash");
    if (file->setPosition(int64_t(archiveStart), fs::SeekFrom::Begin).isError())
        return fail("Failed to seek to zip start");
    ByteVec buffer(kHashBuffer);
    // Short reads are fine, as only the bytes received are hashed and counted. A file that ends
    // before signedLength fails here instead of giving a digest of less data.
    for (uint64_t remaining = signedLength; remaining > 0;) {
        const auto n = file->read(std::span<uint8_t>(buffer.data(), std::min(remaining, kHashBuffer)));
        if (!n || *n == 0) return fail("Failed to read zip data for hashing");
        CryptHashUpdate(&hash, buffer.data(), int(*n));
        remaining -= *n;
    }
    CryptHashFinal(&hash);

    if (CryptSigVerify(record.get(), &hash, signature.data(), int32_t(signature.size())) != 0)
        return fail("RSA-PSS signature verification failed");
    VEL_LOG(INFO, "Zip signature verified successfully");
    return makeOk();
}

}  // namespace vel::archive
