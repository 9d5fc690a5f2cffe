#include <vel/foundation/crypto/Certificates.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/crypto/Digests.h>
#include <vel/foundation/utilities/Encodings.h>
#include <vel/platform/Keychain.h>
#include <vel/services/logging/Log.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vel {

namespace {

// A fingerprint's bytes as the store reported them.
struct Data {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// Copies what fits; a length that differs was reported by the caller.
template <size_t N>
void copyInto(std::array<uint8_t, N>& target, Data data) {
    std::memcpy(target.data(), data.bytes, std::min(N, data.length));
}

std::optional<CertInfo> getCertInfo(const std::string& der) {
    platform::CertificateValues values;
    std::string error;
    if (!platform::copyCertificateValues(der, values, error)) {
        VEL_LOG(ERROR, "Failed to copy cert values, errors: [{}]", error.empty() ? "no error msg" : error);
        return std::nullopt;
    }
    if (values.commonNames.empty()) {
        VEL_LOG(ERROR, "No common names");
        return std::nullopt;
    }
    const std::string& name = values.commonNames.front();
    if (name.empty()) {
        VEL_LOG(ERROR, "No common name");
        return std::nullopt;
    }
    if (values.fingerprints.empty()) {
        VEL_LOG(ERROR, "Failed to find fingerprints");
        return std::nullopt;
    }
    // A later item with the same label replaces an earlier one.
    std::optional<Data> foundSha1, foundSha256;
    for (const auto& [label, value] : values.fingerprints) {
        if (label == "SHA-1") foundSha1 = Data{value.data(), value.size()};
        else if (label == "SHA-256") foundSha256 = Data{value.data(), value.size()};
    }
    if (!foundSha1) {
        VEL_LOG(ERROR, "Failed to find SHA-1");
        return std::nullopt;
    }
    if (!foundSha256) {
        VEL_LOG(ERROR, "Failed to find SHA-256");
        return std::nullopt;
    }

    CertInfo result;
    const std::vector<uint8_t> hash = foundation::hashBytes(foundation::HashType::SHA1, name.data(), name.size());
    VEL_ASSERT(Error, hash.size() == result.nameHash.size());
    const Data sha1 = *foundSha1;
    const Data sha256 = *foundSha256;
    VEL_ASSERT(Error, sha1.length == result.thumbprint.size());
    VEL_ASSERT(Error, sha256.length == result.sha256Hash.size());
    copyInto(result.nameHash, Data{hash.data(), hash.size()});
    copyInto(result.thumbprint, sha1);
    copyInto(result.sha256Hash, sha256);
    return result;
}

}  // namespace

std::vector<CertInfo> getCertificates(std::string_view label) {
    std::vector<CertInfo> records;
    if (!foundation::isValidUtf8(label)) {
        VEL_LOG(ERROR, "name is empty");
        return records;
    }
    std::vector<std::string> certificates;
    const int32_t status = platform::copyCertificatesWithLabel(label, certificates);
    if (status != platform::kKeychainOk) {
        VEL_LOG(ERROR, "Failed to get certificates, error: [{}]", status);
        return records;
    }
    for (const std::string& der : certificates) {
        if (auto info = getCertInfo(der)) records.push_back(*info);
    }
    return records;
}

std::vector<std::string> getRootCertificates() {
    std::vector<std::string> roots;
    std::vector<std::optional<std::string>> anchors;
    const int32_t status = platform::copyAnchorCertificates(anchors);
    if (status != platform::kKeychainOk) {
        VEL_LOG(ERROR, "Failed to get certificates, error: [{}]", status);
        return roots;
    }
    for (auto& anchor : anchors) {
        if (!anchor) {
            VEL_LOG(ERROR, "Failed to get cert data");
        } else if (anchor->empty()) {
            VEL_LOG(ERROR, "Failed to convert data to string");
        } else {
            roots.push_back(std::move(*anchor));
        }
    }
    return roots;
}

}  // namespace vel
