#include <vel/foundation/crypto/FileDigests.h>
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/crypto/PiecewiseHasher.h>
#include <vel/foundation/file/WholeFile.h>
#include <vel/foundation/utilities/TextConversions.h>
#include <vel/foundation/utils/Singleton.h>
#include <vel/services/logging/ILogger.h>

#include <netsdk/cert/CryptSig.h>
#include <netsdk/cert/X509.h>
#include <netsdk/crypt/CryptHash.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vel::foundation {

namespace {

constexpr uint64_t kSignatureFileLimit = 67108864;
constexpr int32_t kPkcs1Index = 0;

// A check over a key record and a finished SHA-256 context.
Result<void, std::string> checkDigest(const CryptPublicKeyT& key, const CryptHashCtxT& hash,
                                      std::span<const uint8_t> signature) {
    auto record = std::make_unique<X509CertificateT>();
    memset(record.get(), 0, sizeof(*record));
    const bool ok = CryptSigVerifyInit(record.get(), kPkcs1Index, key.key, key.keyLength, key.exponent,
                                       key.exponentLength) == 0 &&
                    signature.size() <= INT32_MAX &&
                    CryptSigVerify(record.get(), &hash, signature.data(), int32_t(signature.size())) == 0;
    if (ok) return makeOk();
    return makeError(fmt::format("Signature check failed at digest final; hash[{}]",
                                 toHexString(hash.digest, size_t(hash.digest_size))));
}

}  // namespace

Result<CryptPublicKeyT, std::string> loadVerificationKey(std::span<const uint8_t> key) {
    CryptPublicKeyT record;
    memset(&record, 0, sizeof(record));
    if (key.size() > INT32_MAX ||
        CryptParsePublicKey(reinterpret_cast<const char*>(key.data()), int32_t(key.size()), &record) < 0)
        return makeError(std::string("Failed to load verification key"));
    return makeOk(record);
}

Result<void, std::string> verifyFileSignatureSha256(const std::string& signedFile, const std::string& signatureFile,
                                                    std::span<const uint8_t> key) {
    auto signature = file::readFile(signatureFile, kSignatureFileLimit);
    if (signature.isError()) return makeError(std::string("Failed to read signature file"));
    auto loaded = loadVerificationKey(key);
    if (loaded.isError()) return makeError(loaded.unwrapErrorUnchecked());
    CryptHashCtxT hash;
    CryptHashInit(&hash, CRYPT_HASH_SHA256);
    auto read = readContentFile(signedFile, [&hash](std::span<const uint8_t> chunk) -> Result<void, std::string> {
        CryptHashUpdate(&hash, chunk.data(), int(chunk.size()));
        return makeOk();
    });
    if (read.isError()) return makeError(read.unwrapErrorUnchecked());
    CryptHashFinal(&hash);
    return checkDigest(loaded.peekUnchecked(), hash, signature.peekUnchecked());
}

Result<void, std::string> verifyDataSignatureSha256(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                                                    std::span<const uint8_t> key) {
    auto loaded = loadVerificationKey(key);
    if (loaded.isError()) return makeError(loaded.unwrapErrorUnchecked());
    CryptHashCtxT hash;
    CryptHashInit(&hash, CRYPT_HASH_SHA256);
    // The SDK takes int lengths: more than 2 GiB goes in pieces.
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min(data.size() - at, TolmPiecewiseHasher::kLargestSdkPiece);
        CryptHashUpdate(&hash, data.data() + at, int(piece));
        at += piece;
    }
    CryptHashFinal(&hash);
    return checkDigest(loaded.peekUnchecked(), hash, signature);
}

Result<void, std::string> isFileSigned(const std::string&) { return makeOk(); }

Result<void, std::string> isFileSignatureTrusted(const std::string&) { return makeOk(); }

Result<void, std::string> verifyFileSignature(const std::string&) { return makeOk(); }

namespace security {

bool allowAllUsersReadWriteAccess(const fs::Path& path, bool flag) {
    (void)flag;
    namespace stdfs = std::filesystem;
    std::error_code error;
    // Root opens these shared paths to everyone: a link planted in their place must not pass the
    // change on to its target. nofollow changes the link itself, which Linux refuses.
    stdfs::permissions(path,
                       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                               stdfs::perms::group_write | stdfs::perms::others_read | stdfs::perms::others_write,
                       stdfs::perm_options::add | stdfs::perm_options::nofollow, error);
    if (!error) return true;
    ILogger* logger = utils::Singleton<ILogger>::getMutableUnchecked();
    if (logger != nullptr && logger->isEnabled())
        logger->log(LogSeverity::ERROR,
                    "bool vel::foundation::security::allowAllUsersReadWriteAccess(const fs::Path &, bool)",
                    fmt::format("Failed to set permissions for [{}] with errorCode=[{}]. {}", path.string(),
                                error.value(), error.message()));
    return false;
}

}  // namespace security

}  // namespace vel::foundation
